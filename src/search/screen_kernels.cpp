// Reference: the *_plain forms of this file (tile_bounds_plain, positions_at_most_plain, pair_hits_plain, ...).
// Forced by: math::cpu::force_tier(Tier::Plain) (below the AVX2 tier the plain forms run).
// Differential test: tests/native/tiers_test.cpp, screen_kernels_equal_their_plain_form_on_every_tier.
#include "search/screen_kernels.hpp"

#include "math/cpu.hpp"

namespace search::screen_kernels {

namespace {

// Turns rows of dot products into distance bounds and picks or counts the values that pass a
// threshold, each operation once as a plain loop and once eight lanes at a time with AVX2. The
// dispatching functions at the end ask for the CPU tier on each call and run one of the two forms,
// while vector_bounds goes straight to AVX2. Both forms take their bounds from Margin, and the
// AVX2 loops hand the last n mod 8 elements to scalar code. Nothing is kept between calls; results
// go into the caller's buffers.
bool use_avx2() { return math::cpu::at_least(math::cpu::Tier::Avx2); }

// The set bits of an eight-lane comparison mask as positions base + lane.
inline std::size_t append_positions(unsigned mask, std::size_t base, std::uint32_t* out, std::size_t c) {
    // Takes the lowest set bit first, so positions come out ascending: mask 10100100 in binary
    // with base 8 appends 10, 13 and 15. The loop test also keeps zero away from __builtin_ctz,
    // whose result is undefined there.
    while (mask != 0) {
        out[c++] = static_cast<std::uint32_t>(base + static_cast<std::size_t>(__builtin_ctz(mask)));
        mask &= mask - 1;
    }
    // The running total including the c passed in, not just the number added, so calls can be
    // chained.
    return c;
}

__attribute__((target("avx2"))) unsigned at_most_mask(__m256 v, __m256 t) {
    // The ordered comparison is false for a NaN on either side, as the scalar <= is.
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v, t, _CMP_LE_OQ)));
}

void tile_bounds_plain(const float* g, const float* xn, std::size_t n, float qn, const Margin& margin, bool upper,
                       float* out) {
    for (std::size_t j = 0; j < n; ++j) {
        // With qn = xn = 1, g = 0.75 and a margin of 0.125, a is 0.5 and the bounds are 0.375 and
        // 0.625.
        const Margin::Bounds b = margin.bounds(qn, xn[j], g[j]);
        out[j] = upper ? b.upper : b.lower;
    }
}

__attribute__((target("avx2"))) void tile_bounds_avx2(const float* g, const float* xn, std::size_t n, float qn,
                                                      const Margin& margin, bool upper, float* out) {
    const __m256 vq = _mm256_set1_ps(qn);
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const Margin::Bounds8 b = margin.bounds8(vq, _mm256_loadu_ps(xn + j), _mm256_loadu_ps(g + j));
        _mm256_storeu_ps(out + j, upper ? b.upper : b.lower);
    }
    // For n = 19 the vector loop stops at j = 16 and the plain form does the last three; g, xn and
    // out must all move by j together.
    tile_bounds_plain(g + j, xn + j, n - j, qn, margin, upper, out + j);
}

std::size_t positions_at_most_plain(const float* v, std::size_t n, float thr, std::uint32_t* out) {
    std::size_t c = 0;
    for (std::size_t j = 0; j < n; ++j) {
        // Written before the test, and c moves on only for a hit, so a miss is overwritten: values
        // 1, 5, 2 with thr 2 leave 0, 2 and return 2. A miss can still write at out[c], so out
        // needs room for n entries.
        out[c] = static_cast<std::uint32_t>(j);
        c += v[j] <= thr ? 1 : 0;
    }
    return c;
}

// Eight comparisons give one mask whose set bits are the positions.
__attribute__((target("avx2"))) std::size_t positions_at_most_avx2(const float* v, std::size_t n, float thr,
                                                                   std::uint32_t* out) {
    std::size_t c = 0, j = 0;
    const __m256 t = _mm256_set1_ps(thr);
    for (; j + 8 <= n; j += 8) c = append_positions(at_most_mask(_mm256_loadu_ps(v + j), t), j, out, c);
    // The tail keeps the absolute j; the plain form called on v + j would number its positions
    // from 0.
    for (; j < n; ++j)
        if (v[j] <= thr) out[c++] = static_cast<std::uint32_t>(j);
    return c;
}

std::size_t count_at_most_plain(const float* v, std::size_t n, float t) {
    std::size_t c = 0;
    for (std::size_t j = 0; j < n; ++j) c += v[j] <= t ? 1 : 0;
    return c;
}

__attribute__((target("avx2"))) std::size_t count_at_most_avx2(const float* v, std::size_t n, float t) {
    std::size_t c = 0, j = 0;
    const __m256 vt = _mm256_set1_ps(t);
    for (; j + 8 <= n; j += 8)
        c += static_cast<std::size_t>(__builtin_popcount(at_most_mask(_mm256_loadu_ps(v + j), vt)));
    // A count does not depend on positions, so here the plain form can take the shifted tail.
    return c + count_at_most_plain(v + j, n - j, t);
}

// The scalar step of pair_hits for position j.
inline void pair_hit(const float* g, const float* xn, std::size_t j, float qn, const Margin& margin, float thr,
                     const float* col_thr, std::uint32_t* rows, std::uint32_t* cols, HitCounts& c) {
    const float lo = margin.lower(qn, xn[j], g[j]);
    if (lo <= thr) rows[c.rows++] = static_cast<std::uint32_t>(j);
    // col_thr is read only when cols is given, so it may be null together with cols.
    if (cols != nullptr && lo <= col_thr[j]) cols[c.cols++] = static_cast<std::uint32_t>(j);
}

HitCounts pair_hits_plain(const float* g, const float* xn, std::size_t n, float qn, const Margin& margin, float thr,
                          const float* col_thr, std::uint32_t* rows, std::uint32_t* cols) {
    HitCounts c;
    for (std::size_t j = 0; j < n; ++j) pair_hit(g, xn, j, qn, margin, thr, col_thr, rows, cols, c);
    return c;
}

__attribute__((target("avx2"))) HitCounts pair_hits_avx2(const float* g, const float* xn, std::size_t n, float qn,
                                                         const Margin& margin, float thr, const float* col_thr,
                                                         std::uint32_t* rows, std::uint32_t* cols) {
    HitCounts c;
    const __m256 vq = _mm256_set1_ps(qn), vthr = _mm256_set1_ps(thr);
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m256 lo = margin.bounds8(vq, _mm256_loadu_ps(xn + j), _mm256_loadu_ps(g + j)).lower;
        // Passing the count in and storing it back makes each group of eight continue the list
        // where the last one ended.
        c.rows = append_positions(at_most_mask(lo, vthr), j, rows, c.rows);
        if (cols != nullptr) c.cols = append_positions(at_most_mask(lo, _mm256_loadu_ps(col_thr + j)), j, cols, c.cols);
    }
    for (; j < n; ++j) pair_hit(g, xn, j, qn, margin, thr, col_thr, rows, cols, c);
    return c;
}

}  // namespace

__attribute__((target("avx2"))) void vector_bounds(const Margin& margin, float qn, const float* xn, const float* g,
                                                   float* lower, float* upper) {
    // Reads exactly eight floats from xn and g, with no alignment needed and no tier check first.
    const Margin::Bounds8 b = margin.bounds8(_mm256_set1_ps(qn), _mm256_loadu_ps(xn), _mm256_loadu_ps(g));
    _mm256_storeu_ps(lower, b.lower);
    _mm256_storeu_ps(upper, b.upper);
}

void tile_bounds(const float* g, const float* xn, std::size_t n, float qn, const Margin& margin, bool upper,
                 float* out) {
    if (use_avx2()) return tile_bounds_avx2(g, xn, n, qn, margin, upper, out);
    tile_bounds_plain(g, xn, n, qn, margin, upper, out);
}

std::size_t positions_at_most(const float* v, std::size_t n, float thr, std::uint32_t* out) {
    // Only entries below the returned count are meaningful, since the plain form may leave a
    // rejected position just after them.
    return use_avx2() ? positions_at_most_avx2(v, n, thr, out) : positions_at_most_plain(v, n, thr, out);
}

std::size_t count_at_most(const float* v, std::size_t n, float t) {
    return use_avx2() ? count_at_most_avx2(v, n, t) : count_at_most_plain(v, n, t);
}

HitCounts pair_hits(const float* g, const float* xn, std::size_t n, float qn, const Margin& margin, float thr,
                    const float* col_thr, std::uint32_t* rows, std::uint32_t* cols) {
    if (use_avx2()) return pair_hits_avx2(g, xn, n, qn, margin, thr, col_thr, rows, cols);
    return pair_hits_plain(g, xn, n, qn, margin, thr, col_thr, rows, cols);
}

}  // namespace search::screen_kernels
