// K-geometric clustering: centres moved towards the geometric medians of
// their clusters, points reassigned to the nearest centre.
#include <cmath>
#include <limits>

#include "cluster/kmeans/init.hpp"
#include "cluster/kmeans/variants.hpp"
#include "cluster/kmeans/variants/geometric_median.hpp"

namespace cluster::kmeans {

namespace {

// Reassigns points start .. start + labels.size() - 1: a point keeps its
// label unless another centre is strictly closer (the lowest such index on
// ties); writes each point's squared distance to its centre.
template <math::Float T>
variants::ChunkDelta reassign_chunk(const api::View2D<T>& data, const api::OwnedMatrix<T>& c, std::size_t start,
                          std::span<std::uint64_t> labels, std::span<T> dist) {
    const std::size_t k = c.rows, d = c.cols;
    variants::ChunkDelta delta;
    delta.counts.assign(k, 0);
    RowReader<T> reader(data);
    for (std::size_t q = 0; q < labels.size(); ++q) {
        const T* x = reader(start + q);
        const std::size_t r = labels[q];
        VN_CHECK(r < k, "assertion failed: index < dim");
        T best = variants::sq_distance(x, c.data.data() + r * d, d);
        std::size_t b = r;
        for (std::size_t j = 0; j < k; ++j) {
            if (j == r) continue;
            const T s = variants::sq_distance(x, c.data.data() + j * d, d);
            if (s < best) {
                best = s;
                b = j;
            }
        }
        dist[q] = best;
        if (b != r) {
            labels[q] = b;
            delta.counts[r] -= 1;
            delta.counts[b] += 1;
            ++delta.moved;
        }
    }
    return delta;
}

}  // namespace

template <math::Float T>
api::Result<KMeansResult<T>> kgeometric(KMeansRun<T>& run, std::uint64_t steps) {
    const api::View2D<T>& data = run.data;
    const std::size_t n = data.rows, d = data.cols;
    const std::size_t k = run.k;
    const T tol = run.tol;
    KMeansResult<T> out;
    auto seeded = variants::seed_centres(run, out);
    if (!seeded) return std::move(seeded).error();

    // The squared distance of every point to its centre as the last
    // assignment computed it: the first Weiszfeld step reads it instead of
    // measuring again (the values are the same either way).
    std::vector<T> member_sq(n);
    std::vector<std::uint64_t> counts(k, 0);
    out.labels.assign(n, 0);
    RowReader<T> reader(data);
    for (std::size_t i = 0; i < n; ++i) {
        const auto [b, best] = variants::nearest_sq(reader(i), out.centers);
        out.labels[i] = b;
        counts[b] += 1;
        member_sq[i] = best;
    }
    std::uint64_t iter = 1;
    if (run.max_iter >= 2) {
        api::OwnedMatrix<T> next = api::OwnedMatrix<T>::zeros(k, d);
        variants::ClusterMembers members;
        for (;;) {
            if (auto e = api::interruption()) return *e;
            const T norm = tol > T(0) ? frobenius_norm(out.centers) : T(0);
            std::fill(next.data.begin(), next.data.end(), T(0));
            members.build(out.labels, k);
            for (std::size_t c = 0; c < k; ++c) {
                if (counts[c] == 0) continue;  // an empty cluster's centre goes to the origin
                if (auto e = api::interruption()) return *e;
                std::span<T> y(next.data.data() + c * d, d);
                const T* start = out.centers.data.data() + c * d;
                std::copy(start, start + d, y.begin());
                if (auto e = variants::geometric_median_update(
                        reader, members.members(c), y, steps, [&](std::size_t i) { return std::sqrt(member_sq[i]); }))
                    return *e;
            }
            ++iter;
            if (tol > T(0) && shift_within_tol(center_shift(out.centers, next), norm, tol)) {
                std::swap(out.centers.data, next.data);
                break;
            }
            std::swap(out.centers.data, next.data);
            const std::uint64_t moved = variants::reassign_all(
                std::span<std::uint64_t>(out.labels), std::span<std::uint64_t>(counts),
                [&](std::size_t start, std::span<std::uint64_t> labels) {
                    return reassign_chunk(data, out.centers, start, labels,
                                      std::span<T>(member_sq).subspan(start, labels.size()));
                });
            if (moved == 0 || iter == run.max_iter) break;
        }
    }
    const T objective = variants::label_by_nearest(reader, out.centers, std::span<std::uint64_t>(out.labels));
    out.n_iter = iter;
    out.inertia = objective;
    return out;
}

template api::Result<KMeansResult<float>> kgeometric<float>(KMeansRun<float>&, std::uint64_t);
template api::Result<KMeansResult<double>> kgeometric<double>(KMeansRun<double>&, std::uint64_t);

}  // namespace cluster::kmeans
