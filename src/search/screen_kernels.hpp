// The vector kernels of the matrix-product screen (see screen.hpp) and the
// one bound they all compute.
//
// Each kernel has a plain form, the reference, and an AVX2 form run when the
// tier in use (math/cpu.hpp) has AVX2; both give the same values and
// positions bit for bit, which the native tests check on every tier.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace search::screen_kernels {

// The screen's bound of one distance from the products: with sn = qn + xn
// (the two squared norms) and g the dot product, the approximation
// a = sn - 2 g and its margin m = rel sn + abs, so that the exact kernel's
// value lies in [a - m, a + m]. Scalar and vector forms side by side: the
// vector form is the scalar one lane by lane (the same operations in the same
// order, no fused multiply-add), so both round alike.
struct Margin {
    float rel;
    float abs;

    struct Bounds {
        float lower;
        float upper;
    };

    Bounds bounds(float qn, float xn, float g) const noexcept {
        const float sn = qn + xn;
        const float a = sn - 2.0f * g;
        const float m = rel * sn + abs;
        return {a - m, a + m};
    }
    float lower(float qn, float xn, float g) const noexcept { return bounds(qn, xn, g).lower; }
    float upper(float qn, float xn, float g) const noexcept { return bounds(qn, xn, g).upper; }

    // Eight lanes of bounds(qn, xn[l], g[l]).
    struct Bounds8 {
        __m256 lower;
        __m256 upper;
    };
    __attribute__((target("avx2"))) Bounds8 bounds8(__m256 qn, __m256 xn, __m256 g) const noexcept {
        const __m256 sn = _mm256_add_ps(qn, xn);
        const __m256 a = _mm256_sub_ps(sn, _mm256_mul_ps(_mm256_set1_ps(2.0f), g));
        const __m256 m = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(rel), sn), _mm256_set1_ps(abs));
        return {_mm256_sub_ps(a, m), _mm256_add_ps(a, m)};
    }
};

// Margin::bounds8 through memory, for the test of the two forms against each
// other: the bounds of the eight lanes xn[l], g[l] with query norm qn.
// Needs a processor with AVX2.
void vector_bounds(const Margin& margin, float qn, const float* xn, const float* g, float* lower, float* upper);

// out[j] = the lower bounds (upper false) or the upper bounds (upper true)
// of the n rows of a tile against one query: products g, data norms xn,
// query norm qn.
void tile_bounds(const float* g, const float* xn, std::size_t n, float qn, const Margin& margin, bool upper,
                 float* out);

// The positions j < n with v[j] <= thr (NaN never), in increasing order,
// into out; returns their count.
std::size_t positions_at_most(const float* v, std::size_t n, float thr, std::uint32_t* out);

// The number of values v[j] <= t among the first n (NaN never).
std::size_t count_at_most(const float* v, std::size_t n, float t);

// The positions j < n whose lower bound is <= thr, into rows, and those
// whose lower bound is <= col_thr[j], into cols (when cols is not null);
// returns the two counts. One pass computes the bounds and compares them
// with both thresholds.
struct HitCounts {
    std::size_t rows = 0;
    std::size_t cols = 0;
};
HitCounts pair_hits(const float* g, const float* xn, std::size_t n, float qn, const Margin& margin, float thr,
                    const float* col_thr, std::uint32_t* rows, std::uint32_t* cols);

}  // namespace search::screen_kernels
