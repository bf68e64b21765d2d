// The centre update of k-geometric clustering: Weiszfeld steps towards the
// geometric median of a cluster, with the Vardi-Zhang correction for members
// that coincide with the current estimate.
#pragma once

#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "api/parallel.hpp"
#include "cluster/kmeans/assign.hpp"
#include "cluster/kmeans/util.hpp"
#include "cluster/kmeans/variants/common.hpp"

namespace cluster::kmeans::variants {

// The coincidence threshold: the square root of the machine epsilon of T.
template <math::Float T>
constexpr T coincidence_threshold() {
    if constexpr (sizeof(T) == 4)
        return 3.4526698e-4f;
    else
        return 1.4901161193847656e-08;
}

// Runs `steps` Weiszfeld steps on the members of one cluster (points in
// increasing order) from the estimate y (d values, updated in place).
// first_delta(i) gives the Euclidean distance of member i to the starting
// estimate, used in the first step instead of a computed one.
//
// Every step after the first is a function of y alone, so in floating point
// the estimates end in a cycle (most often a fixed point, or two values one
// unit in the last place apart). Brent's cycle detection finds it; the steps
// left over then only go round the cycle, and the estimate after all of them
// is reached by taking the remainder modulo the cycle length: the result is
// bit for bit that of running every step, and a huge `steps` ends. Checks
// for interruption before every step; returns the error of an interruption.
template <math::Float T, class FirstDelta>
std::optional<api::Error> geometric_median_update(RowReader<T>& reader, std::span<const std::size_t> members,
                                                  std::span<T> y, std::uint64_t steps, FirstDelta&& first_delta) {
    const std::size_t d = y.size();
    const T theta = coincidence_threshold<T>();
    std::vector<T> s(d), r(d);
    auto step = [&](bool first) {
        std::fill(s.begin(), s.end(), T(0));
        std::fill(r.begin(), r.end(), T(0));
        T w_total = T(0);
        std::uint64_t eta = 0;
        for (std::size_t i : members) {
            const T* x = reader(i);
            const T delta = first ? first_delta(i) : std::sqrt(sq_distance(x, y.data(), d));
            if (delta <= theta) {
                ++eta;
                continue;
            }
            const T w = T(1) / delta;
            for (std::size_t j = 0; j < d; ++j) {
                s[j] += w * x[j];
                r[j] += w * (x[j] - y[j]);
            }
            w_total += w;
        }
        if (w_total == T(0)) return;
        const T q = T(1) / w_total;
        if (eta == 0) {
            for (std::size_t j = 0; j < d; ++j) y[j] = s[j] * q;
            return;
        }
        const T r_norm = std::sqrt(math::eight_lane_sum(r.data(), r.data(), d, SquareOfFirst{}));
        T g = T(1);
        if (r_norm > theta) {
            g = static_cast<T>(eta) / r_norm;
            if (!(g < T(1))) g = T(1);
        }
        const T one_minus = T(1) - g;
        for (std::size_t j = 0; j < d; ++j) {
            const T tj = s[j] * q;
            y[j] = one_minus * tj + g * y[j];
        }
    };
    if (steps == 0) return std::nullopt;
    if (auto e = api::interruption()) return e;
    step(true);
    // Brent: `saved` is an earlier estimate and `length` the number of steps
    // taken since it was saved; at `length` == `power` the current estimate
    // is saved instead and `power` doubles.
    std::vector<T> saved(y.begin(), y.end());
    std::uint64_t power = 1, length = 0;
    for (std::uint64_t done = 1; done < steps;) {
        if (auto e = api::interruption()) return e;
        step(false);
        ++done;
        ++length;
        // Bit patterns compared (memcmp must not see the null data of d = 0).
        if (d == 0 || std::memcmp(saved.data(), y.data(), d * sizeof(T)) == 0) {
            // The estimate after `done` steps repeats every `length` steps.
            for (std::uint64_t left = (steps - done) % length; left > 0; --left) {
                if (auto e = api::interruption()) return e;
                step(false);
            }
            break;
        }
        if (length == power) {
            std::copy(y.begin(), y.end(), saved.begin());
            power *= 2;
            length = 0;
        }
    }
    return std::nullopt;
}

// One chunk's label changes: points relabelled, and per cluster the arrivals
// minus the departures (wrapping).
struct ChunkDelta {
    std::uint64_t moved = 0;
    std::vector<std::uint64_t> counts;
};

// Runs chunk(start, labels) over all points, on the calling thread below
// 1024 points and in chunks on the shared pool from 1024 on (the outcome of a
// point does not depend on the chunking); adds the deltas to `counts` in
// chunk order and returns the number of relabelled points.
template <class Chunk>
std::uint64_t reassign_all(std::span<std::uint64_t> labels, std::span<std::uint64_t> counts, Chunk&& chunk) {
    const std::vector<ChunkDelta> parts = point_chunks_collect(labels, chunk);
    std::uint64_t moved = 0;
    for (const ChunkDelta& delta : parts) {
        for (std::size_t c = 0; c < counts.size(); ++c) counts[c] += delta.counts[c];
        moved += delta.moved;
    }
    return moved;
}

// The final pass: every point's nearest centre (lowest index on ties) as its
// label; returns the sum of the Euclidean distances in point order.
template <math::Float T>
T label_by_nearest(RowReader<T>& reader, const api::OwnedMatrix<T>& centers, std::span<std::uint64_t> labels) {
    T objective = T(0);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const auto [b, best] = nearest_sq(reader(i), centers);
        labels[i] = b;
        objective += std::sqrt(best);
    }
    return objective;
}

}  // namespace cluster::kmeans::variants
