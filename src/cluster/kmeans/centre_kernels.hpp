// Distances from points to all centres, vectorised across centres.
//
// The centres are packed in groups of `width` (the vector width of the
// machine, chosen once at first use): group g holds, for every coordinate t,
// the values of centres g*width ... g*width + width - 1 side by side, zero
// beyond the last centre. A vector lane then computes exactly the scalar
// arithmetic of its centre, so the results are bit for bit those of the scalar
// definitions below, whatever the width (no fused multiply-add anywhere).
//
// Points come in blocks of at most kMaxPoints; each centre group is measured
// against the whole block before the next, so that the group's values stay in
// the first-level cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "math/traits.hpp"

namespace cluster::kmeans {

// How a kernel sums the squared coordinate differences of one distance.
enum class SumOrder : std::uint8_t {
    EightLane,   // the order of math::squared_euclidean_distance
    Sequential,  // one running sum over the coordinates in order, from zero
};

// The terms of the error bound of an approximate squared distance
// a = (||x||^2 + ||c||^2) - 2 x.c, with s = ||x||^2 + ||c||^2: every exact sum
// of squared differences lies within m = relative * s + magnitude * |a| +
// absolute of a, as long as s is below `limit` (see CentreSearch).
template <math::Float T>
struct BoundTerms {
    T relative;
    T magnitude;
    T absolute;
    T limit;
};

template <math::Float T>
class PackedCenters {
public:
    static constexpr std::size_t kMaxPoints = 32;

    // Packs k centres of d values from a row-major k x d block.
    void pack(const T* centers, std::size_t k, std::size_t d);

    // Replaces centre j (d values) in place.
    void update(std::size_t j, const T* center);

    std::size_t k() const noexcept { return k_; }
    std::size_t d() const noexcept { return d_; }

    // For each of the `count` points xs[p] (d values each):
    // out[p * out_stride + j] = squared Euclidean distance to centre j.
    void distances(SumOrder order, const T* const* xs, std::size_t count, T* out, std::size_t out_stride) const;

    // The same for one point.
    void distances(SumOrder order, const T* x, T* out) const { distances(order, &x, 1, out, k_); }

    // For each point the nearest centre as a scan of the k distances in index
    // order would find it: the first centre whose distance is strictly below
    // all before it, starting from centre 0 (ties go to the lower index, NaN
    // never wins, a NaN at centre 0 keeps the point there). Writes the label
    // and that distance.
    void nearest(SumOrder order, const T* const* xs, std::size_t count, std::uint64_t* labels, T* dist) const;

    // For each point xs[p], its nearest centre and the two smallest squared
    // distances (eight lanes), as a scan that starts from centre prefer[p] at
    // prefer_value[p] (its own distance) and replaces it only by a strictly
    // smaller value finds them: ties go to prefer[p], then to the lowest
    // index; second_sq is the second smallest of all k distances (equal to
    // best_sq on a tie). NaN distances take part in nothing, so no
    // prefer_value may be NaN.
    void two_nearest(const T* const* xs, std::size_t count, const std::uint64_t* prefer, const T* prefer_value,
                     std::uint64_t* best, T* best_sq, T* second_sq) const;

    // Screens each point with approximate distances from dot products (fused
    // multiply-add where the machine has it): single[p] = 1 when exactly one
    // centre's lower bound a - m reaches the smallest upper bound a + m, and
    // labels[p] is that centre, which is then the nearest under every sum
    // order; single[p] = 0 when the point must be measured against all
    // centres (several candidates, or values for which the bound does not
    // hold).
    void screen(const T* const* xs, std::size_t count, const BoundTerms<T>& terms, std::uint64_t* labels,
                std::uint8_t* single) const;

private:
    std::vector<T> values_;
    std::vector<T> norms_;  // squared norm of every centre, +inf in the padding
    std::size_t k_ = 0;
    std::size_t d_ = 0;
    std::size_t width_ = 1;
};

// The bound pairs (upper, lower, interleaved) of `count` points loosened by
// the centres' movements: upper += movement[label]; lower -= the second
// largest movement for the points of centre argmax, the largest otherwise.
// need[r] = 1 unless upper <= lower or (with `half`) upper <= half[label].
template <math::Float T>
void loosen_bound_pairs(const std::uint64_t* labels, T* bounds, std::size_t count, const T* movement, const T* half,
                        std::uint64_t argmax, T largest, T second_largest, std::uint8_t* need);

// The nearest centre of each of `count` points from its inner products with
// the k centres (row p of the row-major count x k matrix `products`), as a
// scan of the expanded distances (point_norms[p] + centre_norms[j]) -
// 2 * products[p][j] in index order finds it: strictly smaller replaces, so
// ties go to the lower index, NaN never wins and a NaN at centre 0 keeps the
// point there. Writes the label and that distance (not clamped at 0).
template <math::Float T>
void nearest_by_products(const T* products, std::size_t count, std::size_t k, const T* point_norms,
                         const T* centre_norms, std::uint64_t* labels, T* dist);

// Adds `count` contiguous rows of d values, in order, to the sums of their
// clusters (row labels[p] of the row-major `sums`), counts each in `counts`,
// and returns `inertia` plus their distances `dist`, added in order.
template <math::Float T>
T add_rows_by_label(const T* rows, std::size_t count, std::size_t d, const std::uint64_t* labels, const T* dist,
                    T* sums, std::uint64_t* counts, T inertia);

// The group width used by PackedCenters<T> on this machine.
template <math::Float T>
std::size_t packed_width();

}  // namespace cluster::kmeans
