// Dot products of dense rows with all centres at once, vectorised across
// centres and exact: every value is bit for bit the `dot` of the row with the
// centre.
//
// The centres are packed in groups of W (the vector width of the machine's
// best instruction set, as the Euclidean kernels choose it): group g holds,
// for every coordinate t, the values of centres gW ... gW + W - 1 side by
// side, zero beyond the last centre. One vector lane then carries the scalar
// arithmetic of one centre in the order `dot` prescribes (eight partial sums
// over the whole blocks of eight coordinates, added left to right, then the
// remaining coordinates one by one; for d < 4 the products left to right from
// the first), with every product and sum rounded on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "math/traits.hpp"

// Calls M(attributes, name, T, W) for every instruction-set tier of the
// vector kernels: W values of T per vector of 16 (plain x86-64), 32 (AVX2)
// or 64 (AVX-512) bytes.
#define VN_SPHERICAL_TIERS(M)                                 \
    M(, f64_w2, double, 2)                                    \
    M(, f32_w4, float, 4)                                     \
    M(__attribute__((target("avx2"))), f64_w4, double, 4)     \
    M(__attribute__((target("avx2"))), f32_w8, float, 8)      \
    M(__attribute__((target("avx512f"))), f64_w8, double, 8)  \
    M(__attribute__((target("avx512f"))), f32_w16, float, 16)

namespace cluster::kmeans::spherical {

template <math::Float T>
class CentreDots {
public:
    // Packs k centres of d values from a row-major k x d block.
    void pack(const T* centers, std::size_t k, std::size_t d);

    std::size_t k() const noexcept { return k_; }

    // out[p * k + j] = dot(xs[p], centre j) for p < count, j < k.
    void dots(const T* const* xs, std::size_t count, T* out) const;

private:
    std::vector<T> values_;
    std::size_t k_ = 0, d_ = 0, width_ = 1;
};

// Dot products of sparse rows (stored columns strictly increasing) with all
// centres at once, exactly as the eight-lane sum over the stored values
// computes them: lane c mod 8 takes the products of the stored columns c
// below the last whole block of eight, in column order, the lanes are added
// left to right, then the products of the remaining stored columns one by
// one. The centres are kept by column: column t holds the values of all
// centres side by side (zero-padded to whole vectors), so that one stored
// value meets all centres in a few vector operations.
template <math::Float T>
class CentreColumns {
public:
    void pack(const T* centers, std::size_t k, std::size_t d);

    // out[j] for j < k from the row's `count` stored (column, value) pairs;
    // `lanes` is scratch of lane_values() values, all zero on entry and left
    // all zero.
    void dots(const std::uint64_t* columns, const T* values, std::size_t count, T* lanes, T* out) const;
    std::size_t lane_values() const noexcept { return 8 * padded_; }

private:
    std::vector<T> values_;
    std::size_t k_ = 0, d_ = 0, padded_ = 0, width_ = 1;
};

}  // namespace cluster::kmeans::spherical
