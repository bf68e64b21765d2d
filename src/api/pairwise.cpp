// Reference: the row-by-row form of this file (Form::Rows, RowBatch); the blocked forms reproduce it bit for bit.
// Forced by: DOVARURI_PAIRWISE_FORM=rows (the reference), =lanes (blocked, no 32-byte registers) or =wide (blocked,
// no 64-byte registers), read at each call.
// Differential test: tests/test_pairwise.py, test_blocked_forms_equal_the_row_by_row_form (and _at_pool_size).
#include "api/pairwise.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/parallel.hpp"
#include "api/settings.hpp"
#include "math/cpu.hpp"

#if defined(__GNUC__) && defined(__x86_64__)
#define VN_PAIRWISE_AVX2 1
#include <immintrin.h>
#else
#define VN_PAIRWISE_AVX2 0
#endif

namespace api {

namespace {

// How the distances are computed (all forms give the same values; see the
// header for NaN results).
enum class Form : std::uint8_t {
    Rows,   // row by row through the batch kernels: the reference
    Lanes,  // blocked, eight pairs in 16-byte vector lanes
    Wide,   // blocked, with 32-byte registers for the kernels that have them
    Widest, // blocked, with 64-byte registers (AVX-512) for the kernels that have them
};

// The form asked for by the test switch DOVARURI_PAIRWISE_FORM ("rows",
// "lanes" or "wide"), else the fastest form the kernels' tier allows. A form
// the tier does not allow is never taken: "wide" on a processor without AVX2
// runs in lanes.
Form chosen_form() noexcept {
    const std::string_view asked = settings::pairwise_form();
    if (asked == "rows") return Form::Rows;
    if (asked == "lanes") return Form::Lanes;
#if VN_PAIRWISE_AVX2
    if (math::cpu::at_least(math::cpu::Tier::Avx512) && asked != "wide") return Form::Widest;
    if (math::cpu::at_least(math::cpu::Tier::Avx2)) return Form::Wide;
#endif
    return Form::Lanes;
}

// ---------------------------------------------------------------------------
// The row-by-row form: for each row, one call of the batch kernels over the
// rows it is paired with; the square then mirrors each row's values down its
// column. Kept as the reference of the blocked form below.

// Calls fn(i, x, count, out) to fill out[0 .. count) with the distances of
// row `x` to `count` consecutive rows starting at row i — bit for bit the
// kernel's per-pair values, computed by the batch kernels (cosine-family
// kernels with the squared norms of all rows computed once).
template <class T, class K>
struct RowBatch {
    const View2D<T>& x;
    std::vector<T> norms;

    explicit RowBatch(const View2D<T>& rows) : x(rows) {
        if constexpr (requires { requires K::separable_norms; }) {
            norms.resize(rows.rows);
            parallel::for_each_index(rows.rows, [&](std::size_t i) {
                norms[i] = sequential_sq_norm(rows.row_start(i), rows.cols);
            });
        }
    }

    // Distances of row i to rows first .. first + count - 1.
    void operator()(std::size_t i, std::size_t first, std::size_t count, T* out) const {
        if (count == 0) return;
        if constexpr (requires { requires K::separable_norms; }) {
            distances_one_to_many_with_norms<T, K>(x.row_start(i), norms[i], x.row_start(first), norms.data() + first,
                                                   count, x.cols, x.row_stride, out);
        } else {
            distances_one_to_many<T, K>(x.row_start(i), x.row_start(first), count, x.cols, x.row_stride, out);
        }
    }
};

// Both forms stop at an interruption, checked before every row or tile,
// and return it.
template <class T, class K>
std::optional<Error> square_by_rows(const View2D<T>& x, T* res) {
    const std::size_t n = x.rows;
    const RowBatch<T, K> batch(x);
    // Row i computes its pairs j >= i once and mirrors them below the
    // diagonal; no other row writes those cells.
    return parallel::for_each_index_until<parallel::NoScratch, Error>(n, [&](std::size_t i, parallel::NoScratch&) {
        if (auto e = interruption()) return e;
        T* row = res + i * n;
        batch(i, i, n - i, row + i);
        for (std::size_t j = i + 1; j < n; ++j) res[j * n + i] = row[j];
        return std::optional<Error>();
    });
}

// What the condensed forms call with each block they finish (none: no call).
using Written = std::function<void(std::size_t, std::size_t, std::size_t, std::size_t)>;

template <class T, class K>
std::optional<Error> condensed_by_rows(const View2D<T>& x, T* res, const Written& written) {
    const std::size_t n = x.rows;
    // Row i (1 ≤ i < n) writes its i values at offset i(i-1)/2.
    const RowBatch<T, K> batch(x);
    using parallel::NoScratch;
    return parallel::for_each_index_until<NoScratch, Error>(n - 1, [&](std::size_t item, NoScratch&) {
        if (auto e = interruption()) return e;
        const std::size_t i = item + 1;
        batch(i, 0, i, res + i * (i - 1) / 2);
        if (written) written(i, 1, 0, i);
        return std::optional<Error>();
    });
}

// ---------------------------------------------------------------------------
// The blocked form. Pairs are computed in square tiles of kTile × kTile,
// each into a buffer that stays in cache; the tile is then copied into the
// result by rows (and, for the square, by columns into the mirrored tile),
// so that every write to the result is a run of kTile consecutive values.
// Within a tile, eight pairs (one row against eight consecutive rows) are
// computed together, one pair per lane, from a copy of the data in panels
// of eight rows in which the eight rows' values at one column are
// consecutive. Each lane performs exactly the operations of the kernel's
// eval for its pair, in the same order: only whole pairs are spread over
// lanes, never the terms of one sum.

constexpr std::size_t kTile = 64;
static_assert(kTile % math::kLanes == 0);

template <class T, class K>
inline constexpr bool kEightLaneSum = std::is_base_of_v<dist::EightLaneKernel<T, K>, K>;
template <class T, class K>
inline constexpr bool kSeparableNorms = requires { requires K::separable_norms; };
template <class T, class K>
inline constexpr bool kHellinger = std::is_same_v<K, dist::Hellinger<T>>;
template <class T, class K>
inline constexpr bool kChebyshev = std::is_same_v<K, dist::Chebyshev<T>>;
// Sequential sums whose terms run in lanes (Bray-Curtis, chi, chi-squared,
// histogram intersection).
template <class T, class K>
inline constexpr bool kSequentialLanes =
    K::batch_shape == dist::BatchShape::RowBlock && !kSeparableNorms<T, K>;
// The eight-lane kernels whose term is the squared difference ((squared)
// Euclidean) or the absolute difference (Manhattan): they also run in
// 32-byte registers.
template <class T, class K>
inline constexpr bool kWideSum = std::is_same_v<K, dist::Euclidean<T>> || std::is_same_v<K, dist::SqEuclidean<T>> ||
                                 std::is_same_v<K, dist::Manhattan<T>>;

// Kernels computed eight pairs at a time; the others (whose terms call the
// logarithm) run pair by pair through eval.
template <class T, class K>
inline constexpr bool kInLanes =
    kEightLaneSum<T, K> || kSeparableNorms<T, K> || kHellinger<T, K> || kChebyshev<T, K> || kSequentialLanes<T, K>;

// The Hellinger kernel's per-value part sqrt(max(v, 0)), NaN counted as 0:
// it depends on one side of a pair only, so it is taken once per value.
template <class T>
inline T hellinger_root(T v) noexcept {
    return std::sqrt(math::max_num(v, T(0)));
}

// The data as the tiles read it: rows (row-major, `d` values each) and, for
// kernels that run in lanes, a copy in panels of eight rows, panel g holding
// the values of rows 8g .. 8g + 7 column by column (row 8g + r, column c at
// g * 8d + 8c + r; rows past n are 0), so that the eight rows' values at one
// column are consecutive and a panel is read front to back. For Hellinger both hold
// hellinger_root of the values; for the cosine family `norms` holds each
// row's norm, the square root of its sequential squared norm (padding 0).
template <class T, class K>
struct Prepared {
    std::size_t n = 0, d = 0, padded = 0;  // padded: n rounded up to whole panels
    bool wide = false;     // the 32-byte kernel serves K (and the processor has it)
    bool widest = false;   // the 64-byte kernel serves K (and the processor has it)
    const T* row_values = nullptr;
    std::ptrdiff_t row_stride = 0;
    std::vector<T> own_rows;
    std::vector<T> cols;
    std::vector<T> norms;

    Prepared(const View2D<T>& x, Form form)
        : n(x.rows), d(x.cols), wide((form == Form::Wide || form == Form::Widest) && (kWideSum<T, K> || kSeparableNorms<T, K>)),
          widest(wide && form == Form::Widest), row_values(x.ptr),
          row_stride(x.row_stride) {
        const std::size_t work = n * d;
        if constexpr (kHellinger<T, K>) {
            own_rows.resize(n * d);
            parallel::for_each_index_sized(n, work, [&](std::size_t i) {
                const T* src = x.row_start(i);
                for (std::size_t c = 0; c < d; ++c) own_rows[i * d + c] = hellinger_root(src[c]);
            });
            row_values = own_rows.data();
            row_stride = static_cast<std::ptrdiff_t>(d);
        }
        if constexpr (kInLanes<T, K>) {
            constexpr std::size_t lanes = math::kLanes;
            padded = (n + lanes - 1) / lanes * lanes;
            cols.resize(padded * d);
            parallel::for_each_index_sized(padded / lanes, work, [&](std::size_t g) {
                T* panel = cols.data() + g * lanes * d;
                for (std::size_t r = 0; r < lanes && g * lanes + r < n; ++r) {
                    const T* src = row(g * lanes + r);
                    for (std::size_t c = 0; c < d; ++c) panel[c * lanes + r] = src[c];
                }
            });
        }
        if constexpr (kSeparableNorms<T, K>) {
            norms.assign(padded, T(0));
            parallel::for_each_index_sized(n, work, [&](std::size_t i) { norms[i] = std::sqrt(sequential_sq_norm(row(i), d)); });
        }
    }

    const T* row(std::size_t i) const noexcept { return row_values + static_cast<std::ptrdiff_t>(i) * row_stride; }
};

// One value in every element of a vector register.
template <class T>
struct Splat {
    typename math::Lanes<T>::V v;
};

// Fills splats[c] with a[c] for c < d.
template <class T>
void splat_row(const T* a, std::size_t d, Splat<T>* splats) noexcept {
    using V = typename math::Lanes<T>::V;
    for (std::size_t c = 0; c < d; ++c) {
        V v;
        if constexpr (math::Lanes<T>::per_reg == 2)
            v = V{a[c], a[c]};
        else
            v = V{a[c], a[c], a[c], a[c]};
        splats[c].v = v;
    }
}

// out[r] = distance(a, row j + r) for r < 8, with a the row values of one
// point given as splats (a_splat[c] holds a[c] in every element) and `panel`
// the panel of rows j .. j + 7; a_norm and b_norms are the norms for the
// cosine family.
template <class T, class K>
inline void eight_pairs(const Splat<T>* a_splat, const T* panel, std::size_t d, T a_norm,
                        const T* b_norms, T* out) noexcept {
    using L = math::Lanes<T>;
    constexpr std::size_t lanes = math::kLanes;
    auto at = [&](std::size_t c) { return L::load(panel + c * lanes); };
    auto a = [&](std::size_t c) {
        L r;
        for (auto& v : r.reg) v = a_splat[c].v;
        return r;
    };
    if constexpr (kEightLaneSum<T, K>) {
        // Partial sum k of every pair takes its columns c = k (mod 8) in
        // increasing order; the partial sums are added to the total in the
        // order k = 0, 1, ..., 7, then the columns past the whole groups one
        // by one: the eight-lane order of each pair.
        const std::size_t whole = d - d % lanes;
        L total = L::zero();
        for (std::size_t k = 0; k < lanes; ++k) {
            L part = L::zero();
            for (std::size_t c = k; c < whole; c += lanes) part += K::term(a(c), at(c));
            if (k == 0)
                total = part;
            else
                total += part;
        }
        for (std::size_t c = whole; c < d; ++c) total += K::term(a(c), at(c));
        for (std::size_t r = 0; r < lanes; ++r) out[r] = K::finish(total[r]);
    } else if constexpr (kChebyshev<T, K>) {
        // The maximum of non-negative, non-NaN values from 0 does not depend
        // on the order in which they are taken.
        L best = L::zero();
        for (std::size_t c = 0; c < d; ++c) best = K::keep_max(best, math::abs_of(a(c) - at(c)));
        best.store(out);
    } else if constexpr (kSeparableNorms<T, K>) {
        L dot = L::zero();
        for (std::size_t c = 0; c < d; ++c) dot += a(c) * at(c);
        for (std::size_t r = 0; r < lanes; ++r) out[r] = K::finish_norms(dot[r], a_norm, b_norms[r]);
    } else if constexpr (kHellinger<T, K>) {
        L sum = L::zero();
        for (std::size_t c = 0; c < d; ++c) {
            const L diff = a(c) - at(c);
            sum += diff * diff;
        }
        for (std::size_t r = 0; r < lanes; ++r) out[r] = K::finish(std::array<T, 1>{sum[r]});
    } else {
        static_assert(kSequentialLanes<T, K>);
        constexpr std::size_t m = K::sum_count;
        std::array<L, m> sums;
        for (auto& s : sums) s = L::zero();
        for (std::size_t c = 0; c < d; ++c) K::step(sums, a(c), at(c));
        for (std::size_t r = 0; r < lanes; ++r) {
            std::array<T, m> own;
            for (std::size_t q = 0; q < m; ++q) own[q] = sums[q][r];
            out[r] = K::finish(own);
        }
    }
}

#if VN_PAIRWISE_AVX2
// Eight values of T in 32-byte registers: `regs` vectors V of `per_reg`.
// Unaligned is V read from any address of a T.
template <class T>
struct Wide {
    typedef T V __attribute__((vector_size(32)));
    typedef T Unaligned __attribute__((vector_size(32), aligned(alignof(T)), may_alias));
    static constexpr std::size_t per_reg = 32 / sizeof(T);
    static constexpr std::size_t regs = math::kLanes / per_reg;
};

// x in every element of a 32-byte vector V of T.
template <class V, class T>
__attribute__((target("avx2"), always_inline)) inline V broadcast_avx2(T x) noexcept {
    if constexpr (sizeof(T) == 8)
        return V{x, x, x, x};
    else
        return V{x, x, x, x, x, x, x, x};
}

// sum += the term of a difference: its absolute value (the sign bit cleared,
// as fabs does) or its square, in vector registers of any width (inlined
// into the 32- and 64-byte kernels, which give the instruction set; taken
// and given by reference, so no vector crosses a call).
template <bool absolute, class V>
__attribute__((always_inline)) inline void add_difference_term(V& sum, const V& diff) noexcept {
    if constexpr (absolute) {
        using T = std::remove_cvref_t<decltype(diff[0])>;
        using Bits = std::conditional_t<sizeof(T) == 8, std::int64_t, std::int32_t>;
        typedef Bits M __attribute__((vector_size(sizeof(V))));
        using Unsigned = std::make_unsigned_t<Bits>;
        constexpr Bits magnitude = static_cast<Bits>(~(Unsigned(1) << (8 * sizeof(Bits) - 1)));
        sum += (V)((M)diff & magnitude);
    } else {
        sum += diff * diff;
    }
}

// Terms of the differences summed in the eight-lane order, for eight pairs,
// in 32-byte registers, then their square roots when `root`: the values of
// eight_pairs for the squared Euclidean, Euclidean and Manhattan kernels.
// Two partial sums advance together (k and k + 1) so that the additions of
// one do not wait for the other's.
template <class T, bool absolute, bool root>
__attribute__((target("avx2"))) void eight_pairs_sum_avx2(const T* a, const T* panel, std::size_t d, T* out) noexcept {
    using V = typename Wide<T>::V;
    using Unaligned = typename Wide<T>::Unaligned;
    constexpr std::size_t per_reg = Wide<T>::per_reg, regs = Wide<T>::regs, lanes = math::kLanes;
    const std::size_t whole = d - d % lanes;
    V total[regs], part0[regs], part1[regs];
    for (std::size_t k = 0; k < lanes; k += 2) {
        for (std::size_t r = 0; r < regs; ++r) part0[r] = part1[r] = V{};
        for (std::size_t c = k; c < whole; c += lanes) {
            const V s0 = broadcast_avx2<V>(a[c]), s1 = broadcast_avx2<V>(a[c + 1]);
            const T* p0 = panel + c * lanes;
            const T* p1 = p0 + lanes;
            for (std::size_t r = 0; r < regs; ++r) {
                const V diff0 = s0 - *reinterpret_cast<const Unaligned*>(p0 + r * per_reg);
                const V diff1 = s1 - *reinterpret_cast<const Unaligned*>(p1 + r * per_reg);
                add_difference_term<absolute>(part0[r], diff0);
                add_difference_term<absolute>(part1[r], diff1);
            }
        }
        for (std::size_t r = 0; r < regs; ++r) {
            total[r] = k == 0 ? part0[r] : total[r] + part0[r];
            total[r] += part1[r];
        }
    }
    for (std::size_t c = whole; c < d; ++c) {
        const V s = broadcast_avx2<V>(a[c]);
        for (std::size_t r = 0; r < regs; ++r) {
            const V diff = s - *reinterpret_cast<const Unaligned*>(panel + c * lanes + r * per_reg);
            add_difference_term<absolute>(total[r], diff);
        }
    }
    for (std::size_t r = 0; r < regs; ++r) {
        if constexpr (root) {
            // The correctly rounded square root of each element, as std::sqrt.
            if constexpr (sizeof(T) == 8)
                total[r] = _mm256_sqrt_pd(total[r]);
            else
                total[r] = _mm256_sqrt_ps(total[r]);
        }
        *reinterpret_cast<Unaligned*>(out + r * per_reg) = total[r];
    }
}

// out[8g + r] = the sequential dot product of a and row r of panel g, for
// g < groups (panels follow each other): the dot products of eight_pairs for
// the cosine family, in 32-byte registers. Each register holds its own
// sums, so 2 × groups sums advance independently.
template <class T, std::size_t groups>
__attribute__((target("avx2"))) void dot_pairs_avx2(const T* a, const T* panel, std::size_t d, T* out) noexcept {
    using V = typename Wide<T>::V;
    using Unaligned = typename Wide<T>::Unaligned;
    constexpr std::size_t per_reg = Wide<T>::per_reg, regs = Wide<T>::regs, lanes = math::kLanes;
    V dot[groups][regs];
    for (auto& g : dot)
        for (auto& v : g) v = V{};
    for (std::size_t c = 0; c < d; ++c) {
        const V s = broadcast_avx2<V>(a[c]);
        for (std::size_t g = 0; g < groups; ++g)
            for (std::size_t r = 0; r < regs; ++r)
                dot[g][r] += s * *reinterpret_cast<const Unaligned*>(panel + g * lanes * d + c * lanes + r * per_reg);
    }
    for (std::size_t g = 0; g < groups; ++g)
        for (std::size_t r = 0; r < regs; ++r)
            *reinterpret_cast<Unaligned*>(out + g * lanes + r * per_reg) = dot[g][r];
}

// The 64-byte (AVX-512) forms: up to four panels (32 pairs) at a time, so
// that enough independent sums advance to hide the additions' latency. A
// register holds the eight lanes of one panel (double) or of two panels
// (float; with an odd number of panels the last register's upper half
// repeats the last panel and is not stored). Each lane performs exactly the
// operations of the 32-byte form for its pair, in the same order.
template <class T>
struct Widest {
    typedef T V __attribute__((vector_size(64)));
    typedef T Unaligned __attribute__((vector_size(64), aligned(alignof(T)), may_alias));
    static constexpr std::size_t panels_per_reg = 64 / sizeof(T) / math::kLanes;
    static constexpr std::size_t regs(std::size_t groups) { return (groups + panels_per_reg - 1) / panels_per_reg; }
};

template <class T>
__attribute__((target("avx512f"), always_inline)) inline typename Widest<T>::V broadcast_avx512(T x) noexcept {
    using V = typename Widest<T>::V;
    if constexpr (sizeof(T) == 8)
        return (V)_mm512_set1_pd(x);
    else
        return (V)_mm512_set1_ps(x);
}

// The values at column c of the panels held by register r (panels follow
// each other, `d` columns each), for `groups` panels.
template <class T, std::size_t groups>
__attribute__((target("avx512f"), always_inline)) inline typename Widest<T>::V load_avx512(const T* panel, std::size_t d,
                                                                                         std::size_t r,
                                                                                         std::size_t c) noexcept {
    constexpr std::size_t lanes = math::kLanes;
    if constexpr (sizeof(T) == 8) {
        return *reinterpret_cast<const typename Widest<T>::Unaligned*>(panel + r * lanes * d + c * lanes);
    } else {
        const std::size_t low = 2 * r, high = std::min(2 * r + 1, groups - 1);
        using Half = typename Wide<T>::Unaligned;
        const auto lo = *reinterpret_cast<const Half*>(panel + low * lanes * d + c * lanes);
        const auto hi = *reinterpret_cast<const Half*>(panel + high * lanes * d + c * lanes);
        return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    }
}

// Stores register r's lanes at out (the pairs of its panels, consecutive).
template <class T, std::size_t groups>
__attribute__((target("avx512f"), always_inline)) inline void store_avx512(T* out, std::size_t r,
                                                                         typename Widest<T>::V v) noexcept {
    constexpr std::size_t per_reg = Widest<T>::panels_per_reg * math::kLanes;
    if (sizeof(T) == 4 && 2 * r + 1 >= groups) {
        T all[per_reg];
        *reinterpret_cast<typename Widest<T>::Unaligned*>(all) = v;
        std::copy(all, all + math::kLanes, out + r * per_reg);
    } else {
        *reinterpret_cast<typename Widest<T>::Unaligned*>(out + r * per_reg) = v;
    }
}

// The correctly rounded square root of each element, as std::sqrt, taken
// in two 32-byte halves.
template <class V>
__attribute__((target("avx512f"), always_inline)) inline V sqrt_avx512(V v) noexcept {
    using T = std::remove_cvref_t<decltype(v[0])>;
    using Half = typename Wide<T>::V;
    Half lo, hi;
    if constexpr (sizeof(T) == 8) {
        lo = (Half)_mm256_sqrt_pd((__m256d)__builtin_shufflevector(v, v, 0, 1, 2, 3));
        hi = (Half)_mm256_sqrt_pd((__m256d)__builtin_shufflevector(v, v, 4, 5, 6, 7));
        return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
    } else {
        lo = (Half)_mm256_sqrt_ps((__m256)__builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7));
        hi = (Half)_mm256_sqrt_ps((__m256)__builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15));
        return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    }
}

// eight_pairs_sum_avx2 for `groups` panels (8 × groups pairs) at once.
template <class T, bool absolute, bool root, std::size_t groups>
__attribute__((target("avx512f"))) void pairs_sum_avx512(const T* a, const T* panel, std::size_t d, T* out) noexcept {
    using V = typename Widest<T>::V;
    constexpr std::size_t regs = Widest<T>::regs(groups), lanes = math::kLanes;
    const std::size_t whole = d - d % lanes;
    V total[regs], part0[regs], part1[regs];
    for (std::size_t k = 0; k < lanes; k += 2) {
        for (std::size_t r = 0; r < regs; ++r) part0[r] = part1[r] = V{};
        for (std::size_t c = k; c < whole; c += lanes) {
            const V s0 = broadcast_avx512(a[c]), s1 = broadcast_avx512(a[c + 1]);
            for (std::size_t r = 0; r < regs; ++r) {
                add_difference_term<absolute>(part0[r], s0 - load_avx512<T, groups>(panel, d, r, c));
                add_difference_term<absolute>(part1[r], s1 - load_avx512<T, groups>(panel, d, r, c + 1));
            }
        }
        for (std::size_t r = 0; r < regs; ++r) {
            total[r] = k == 0 ? part0[r] : total[r] + part0[r];
            total[r] += part1[r];
        }
    }
    for (std::size_t c = whole; c < d; ++c) {
        const V s = broadcast_avx512(a[c]);
        for (std::size_t r = 0; r < regs; ++r)
            add_difference_term<absolute>(total[r], s - load_avx512<T, groups>(panel, d, r, c));
    }
    for (std::size_t r = 0; r < regs; ++r) {
        if constexpr (root) total[r] = sqrt_avx512(total[r]);
        store_avx512<T, groups>(out, r, total[r]);
    }
}

// dot_pairs_avx2 for `groups` panels at once.
template <class T, std::size_t groups>
__attribute__((target("avx512f"))) void dot_pairs_avx512(const T* a, const T* panel, std::size_t d, T* out) noexcept {
    using V = typename Widest<T>::V;
    constexpr std::size_t regs = Widest<T>::regs(groups);
    V dot[regs];
    for (auto& v : dot) v = V{};
    for (std::size_t c = 0; c < d; ++c) {
        const V s = broadcast_avx512(a[c]);
        for (std::size_t r = 0; r < regs; ++r) dot[r] += s * load_avx512<T, groups>(panel, d, r, c);
    }
    for (std::size_t r = 0; r < regs; ++r) store_avx512<T, groups>(out, r, dot[r]);
}

// f(std::integral_constant<groups>) for the panels left from jj up to nj, at
// most four at a time; returns the pairs done.
template <class F>
inline std::size_t with_panel_groups(std::size_t left, F&& f) {
    const std::size_t panels = (left + math::kLanes - 1) / math::kLanes;
    switch (panels >= 4 ? 4 : panels) {
        case 4: f(std::integral_constant<std::size_t, 4>{}); return 4 * math::kLanes;
        case 3: f(std::integral_constant<std::size_t, 3>{}); return 3 * math::kLanes;
        case 2: f(std::integral_constant<std::size_t, 2>{}); return 2 * math::kLanes;
        default: f(std::integral_constant<std::size_t, 1>{}); return math::kLanes;
    }
}
#endif

// out[jj] = distance(a, row jj) for jj < nj (entries past nj up to the
// next multiple of 8 hold values of the padding), the rows given in panels
// of eight from `cols` on (row jj at column c: cols[(jj / 8) 8d + 8c + jj % 8]),
// in the widest registers `wide` and `widest` allow. a_norm and norms (from
// row 0 of the panels on) serve the cosine family; splats holds d entries.
template <class T, class K>
    requires kInLanes<T, K>
void row_against_panels(const T* a, const T* cols, std::size_t d, std::size_t nj, bool wide, bool widest, T a_norm,
                        const T* norms, Splat<T>* splats, T* out) noexcept {
    // The panel of rows jj (none without columns).
    auto panel = [&](std::size_t jj) { return d == 0 ? nullptr : cols + jj * d; };
#if VN_PAIRWISE_AVX2
    if constexpr (kWideSum<T, K>) {
        constexpr bool absolute = std::is_same_v<K, dist::Manhattan<T>>;
        constexpr bool root = std::is_same_v<K, dist::Euclidean<T>>;
        if (widest) {
            for (std::size_t jj = 0; jj < nj;)
                jj += with_panel_groups(nj - jj, [&](auto groups) {
                    pairs_sum_avx512<T, absolute, root, groups()>(a, panel(jj), d, out + jj);
                });
            return;
        }
        if (wide) {
            for (std::size_t jj = 0; jj < nj; jj += math::kLanes)
                eight_pairs_sum_avx2<T, absolute, root>(a, panel(jj), d, out + jj);
            return;
        }
    }
    if constexpr (kSeparableNorms<T, K>) {
        if (widest) {
            for (std::size_t jj = 0; jj < nj;)
                jj += with_panel_groups(nj - jj, [&](auto groups) {
                    dot_pairs_avx512<T, groups()>(a, panel(jj), d, out + jj);
                });
            for (std::size_t jj = 0; jj < nj; ++jj) out[jj] = K::finish_norms(out[jj], a_norm, norms[jj]);
            return;
        }
        if (wide) {
            // Two panels at a time where there are two (16 pairs).
            for (std::size_t jj = 0; jj < nj; jj += 2 * math::kLanes) {
                if (nj - jj > math::kLanes)
                    dot_pairs_avx2<T, 2>(a, panel(jj), d, out + jj);
                else
                    dot_pairs_avx2<T, 1>(a, panel(jj), d, out + jj);
            }
            for (std::size_t jj = 0; jj < nj; ++jj) out[jj] = K::finish_norms(out[jj], a_norm, norms[jj]);
            return;
        }
    }
#endif
    splat_row(a, d, splats);
    for (std::size_t jj = 0; jj < nj; jj += math::kLanes)
        eight_pairs<T, K>(splats, panel(jj), d, a_norm, norms ? norms + jj : nullptr, out + jj);
}

// tile[ii * kTile + jj] = distance(x_(i0 + ii), x_(j0 + jj)) for ii < ni,
// jj < nj (entries past nj up to the next multiple of 8 hold values of the
// padding). j0 is a multiple of kTile.
template <class T, class K>
void fill_tile(const Prepared<T, K>& p, std::size_t i0, std::size_t ni, std::size_t j0, std::size_t nj, T* tile) {
    std::vector<Splat<T>> splats(kInLanes<T, K> ? p.d : 0);
    for (std::size_t ii = 0; ii < ni; ++ii) {
        const T* a = p.row(i0 + ii);
        T* out = tile + ii * kTile;
        if constexpr (kInLanes<T, K>) {
            const T a_norm = kSeparableNorms<T, K> ? p.norms[i0 + ii] : T(0);
            const T* norms = kSeparableNorms<T, K> ? p.norms.data() + j0 : nullptr;
            row_against_panels<T, K>(a, p.cols.data() + j0 * p.d, p.d, nj, p.wide, p.widest, a_norm, norms,
                                     splats.data(), out);
        } else {
            for (std::size_t jj = 0; jj < nj; ++jj) out[jj] = K::eval(a, p.row(j0 + jj), p.d);
        }
    }
}

// The tiles (I, J) of an n-row problem with I ≤ J (upper) or J ≤ I (lower),
// in row-major tile order.
std::vector<std::pair<std::size_t, std::size_t>> triangle_tiles(std::size_t n, bool upper) {
    const std::size_t t = (n + kTile - 1) / kTile;
    std::vector<std::pair<std::size_t, std::size_t>> tiles;
    tiles.reserve(t * (t + 1) / 2);
    for (std::size_t a = 0; a < t; ++a)
        for (std::size_t b = upper ? a : 0; b < (upper ? t : a + 1); ++b) tiles.emplace_back(a, b);
    return tiles;
}

// Computes the tiles of one triangle (with the diagonal tiles) over the pool
// and hands each to place(i0, ni, j0, nj, tile, scratch) with the tile's
// values as fill_tile leaves them and room for kTile² more values. The
// buffers are on the heap (one pair per piece of the loop), not on the
// worker's stack, whose size the environment may set small.
template <class T>
struct TileBuffers {
    std::vector<T> values = std::vector<T>(2 * kTile * kTile);
};

template <class T, class K, class Place>
std::optional<Error> for_each_tile(const View2D<T>& x, Form form, bool upper, Place&& place) {
    const std::size_t n = x.rows;
    const Prepared<T, K> p(x, form);
    const auto tiles = triangle_tiles(n, upper);
    // The pairs' coordinate terms (n·n·d / 2 at most, in range for any
    // result that could be held).
    const std::size_t work = tiles.size() * kTile * kTile * std::max<std::size_t>(x.cols, 1);
    return parallel::for_each_index_until<TileBuffers<T>, Error>(tiles.size(), [&](std::size_t k, TileBuffers<T>& b) {
        if (auto e = interruption()) return e;
        T* tile = b.values.data();
        const std::size_t i0 = tiles[k].first * kTile, ni = std::min(kTile, n - i0);
        const std::size_t j0 = tiles[k].second * kTile, nj = std::min(kTile, n - j0);
        fill_tile(p, i0, ni, j0, nj, tile);
        place(i0, ni, j0, nj, static_cast<const T*>(tile), tile + kTile * kTile);
        return std::optional<Error>();
    }, work);
}

template <class T, class K>
std::optional<Error> square_by_tiles(const View2D<T>& x, Form form, T* out) {
    const std::size_t n = x.rows;
    return for_each_tile<T, K>(x, form, true, [&](std::size_t i0, std::size_t ni, std::size_t j0, std::size_t nj,
                                           const T* tile, T* mirrored) {
        const bool diagonal = i0 == j0;
        // Pairs i ≤ j at (i, j), then the same values at (j, i) for i < j.
        for (std::size_t ii = 0; ii < ni; ++ii) {
            const std::size_t from = diagonal ? ii : 0;
            std::copy(tile + ii * kTile + from, tile + ii * kTile + nj, out + (i0 + ii) * n + j0 + from);
        }
        // The mirrored tile is transposed in cache first, so that the writes
        // to the result are block copies as above.
        for (std::size_t ii = 0; ii < ni; ++ii)
            for (std::size_t jj = 0; jj < nj; ++jj) mirrored[jj * kTile + ii] = tile[ii * kTile + jj];
        for (std::size_t jj = 0; jj < nj; ++jj) {
            const std::size_t to = diagonal ? jj : ni;
            std::copy(mirrored + jj * kTile, mirrored + jj * kTile + to, out + (j0 + jj) * n + i0);
        }
    });
}

template <class T, class K>
std::optional<Error> condensed_by_tiles(const View2D<T>& x, Form form, T* out, const Written& written) {
    return for_each_tile<T, K>(x, form, false, [&](std::size_t i0, std::size_t ni, std::size_t j0, std::size_t nj,
                                            const T* tile, T*) {
        // Row i holds the pairs j < i.
        for (std::size_t ii = 0; ii < ni; ++ii) {
            const std::size_t i = i0 + ii;
            const std::size_t to = i0 == j0 ? ii : nj;
            std::copy(tile + ii * kTile, tile + ii * kTile + to, out + i * (i - 1) / 2 + j0);
        }
        if (written) written(i0, ni, j0, nj);
    });
}

}  // namespace

template <class T>
Status square_distances_into(const View2D<T>& view, DistanceKind kind, T* out) {
    if (view.rows == 0) return Ok{};
    // Every kernel reads contiguous rows, whatever the input layout.
    MaybeOwned<T> rows = ensure_contiguous(view);
    const View2D<T> x = rows.view();
    const Form form = chosen_form();
    auto stopped = with_distance<T>(kind, [&](auto kernel) {
        using K = decltype(kernel);
        return form == Form::Rows ? square_by_rows<T, K>(x, out) : square_by_tiles<T, K>(x, form, out);
    });
    if (stopped) return std::move(*stopped);
    return Ok{};
}

template <class T>
Status condensed_distances_into(const View2D<T>& view, DistanceKind kind, T* out, const Written& written) {
    if (view.rows <= 1) return Ok{};
    MaybeOwned<T> rows = ensure_contiguous(view);
    const View2D<T> x = rows.view();
    const Form form = chosen_form();
    auto stopped = with_distance<T>(kind, [&](auto kernel) {
        using K = decltype(kernel);
        return form == Form::Rows ? condensed_by_rows<T, K>(x, out, written)
                                  : condensed_by_tiles<T, K>(x, form, out, written);
    });
    if (stopped) return std::move(*stopped);
    return Ok{};
}

template <class T>
Status condensed_distances_into(const View2D<T>& view, DistanceKind kind, T* out) {
    return condensed_distances_into(view, kind, out, Written{});
}

template Status square_distances_into(const View2D<float>&, DistanceKind, float*);
template Status square_distances_into(const View2D<double>&, DistanceKind, double*);
template <class T>
std::optional<PanelDistances<T>> PanelDistances<T>::of(DistanceKind kind) {
    const bool plain = with_distance<T>(kind, [](auto kernel) {
        using K = decltype(kernel);
        return kInLanes<T, K> && !kSeparableNorms<T, K> && !kHellinger<T, K>;
    });
    if (!plain) return std::nullopt;
    const Form form = chosen_form();
    PanelDistances p;
    p.kind_ = kind;
    p.wide_ = form == Form::Wide || form == Form::Widest;
    p.widest_ = form == Form::Widest;
    return p;
}

template <class T>
void PanelDistances<T>::operator()(const T* a, const T* panels, std::size_t count, std::size_t d, T* out) const {
    with_distance<T>(kind_, [&](auto kernel) {
        using K = decltype(kernel);
        if constexpr (kInLanes<T, K> && !kSeparableNorms<T, K> && !kHellinger<T, K>) {
            // Splats only for the forms that read them.
            std::vector<Splat<T>> splats(kWideSum<T, K> && wide_ ? 0 : d);
            row_against_panels<T, K>(a, panels, d, count, wide_, widest_, T(0), nullptr, splats.data(), out);
        } else {
            fail_check("panel distances for a kernel that needs more than its rows' values", __FILE__, __LINE__);
        }
    });
}

template class PanelDistances<float>;
template class PanelDistances<double>;
template Status condensed_distances_into(const View2D<float>&, DistanceKind, float*);
template Status condensed_distances_into(const View2D<double>&, DistanceKind, double*);
template Status condensed_distances_into(const View2D<float>&, DistanceKind, float*, const Written&);
template Status condensed_distances_into(const View2D<double>&, DistanceKind, double*, const Written&);

}  // namespace api
