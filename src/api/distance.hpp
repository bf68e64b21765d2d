// The fifteen named distance functions.
//
// Each kernel is a stateless type templated on the element type with
//   static T eval(const T* a, const T* b, std::size_t n)
// and the flags is_metric / is_squared. Hot loops pick the kernel once with
// with_distance() and then call K::eval (or the batch form
// distances_one_to_many) directly; DistanceFunction<T> wraps the same
// kernels behind a virtual interface for code that keeps a distance as a
// value.
//
// Every result is fixed bit for bit: products and quotients are rounded
// before they are added, and each kernel sums in one of two orders:
//  - eight-lane (euclidean, sqeuclidean, manhattan, canberra, clark): see
//    math::eight_lane_sum;
//  - sequential: the terms one by one in increasing index order into sums
//    starting at 0 (several independent sums may share the pass).
// The float kernels compute in float throughout, with the single-precision
// square root, logarithm and arc cosine.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "api/result.hpp"
#include "api/view.hpp"
#include "math/kernels.hpp"
#include "math/traits.hpp"

namespace api {

// In the order of the unknown-distance message.
enum class DistanceKind : std::uint8_t {
    Euclidean,
    SqEuclidean,
    Manhattan,
    Chebyshev,
    Cosine,
    ArcCosine,
    Canberra,
    BrayCurtis,
    Hellinger,
    Clark,
    Chi,
    ChiSquared,
    JensenShannon,
    Jeffrey,
    HistogramIntersection,
};

inline constexpr std::size_t kDistanceKindCount = 15;

// The kernel's own name ("euclidean", ..., "histogram_intersection").
std::string_view distance_name(DistanceKind kind) noexcept;

// The kernel of an accepted name. `lowered` must already be lower-cased by
// the full Unicode mapping (the binding layer uses Python's str.lower());
// the comparison here is byte for byte. Unknown names give ValueError
// "unknown distance '<lowered>', valid options are: euclidean, ...".
Result<DistanceKind> distance_kind_from_lowered(std::string_view lowered);

// True when `name` is "precomputed" under ASCII case folding (exactly 11
// bytes; no Unicode folding).
bool is_precomputed(std::string_view name) noexcept;

namespace dist {

// How a batch of distances from one vector to many rows is computed.
enum class BatchShape : std::uint8_t {
    PerRow,    // one eval per row (eight-lane kernels are vectorized within the row)
    RowBlock,  // the sequential sums of eight rows advanced together, one lane per row
};

// Kernels summed by eight lanes: D::term(a_i, b_i), then D::finish(sum).
// term() is a template over T and math::Lanes<T>.
template <math::Float T, class D>
struct EightLaneKernel {
    static constexpr BatchShape batch_shape = BatchShape::PerRow;

    static T eval(const T* a, const T* b, std::size_t n) noexcept {
        return D::finish(math::eight_lane_sum(a, b, n, [](const auto& x, const auto& y) { return D::term(x, y); }));
    }
};

// Kernels with M sequential sums: D::step(sums, a_i, b_i) for i = 0 .. n-1
// in order, then D::finish(sums). step() is a template over the operand type
// so that the batch form runs it on math::Lanes<T> holding eight rows; every
// row's sums then evolve exactly as in eval.
template <math::Float T, class D, std::size_t M>
struct SequentialKernel {
    static constexpr std::size_t sum_count = M;

    static T eval(const T* a, const T* b, std::size_t n) noexcept {
        std::array<T, M> sums{};
        for (std::size_t i = 0; i < n; ++i) D::step(sums, a[i], b[i]);
        return D::finish(sums);
    }
};

// Zero denominators below are replaced by 1 before the division and the
// quotient is then discarded (or is 0 anyway), so that the terms have no
// branches and run in vector lanes; the results equal the skip-the-term rules.

template <math::Float T>
struct SqEuclidean : EightLaneKernel<T, SqEuclidean<T>> {
    static constexpr DistanceKind kind = DistanceKind::SqEuclidean;
    static constexpr bool is_metric = false;
    static constexpr bool is_squared = true;
    template <class V>
    static V term(const V& a, const V& b) noexcept {
        return math::SquaredDifference{}(a, b);
    }
    static T finish(T sum) noexcept { return sum; }
};

template <math::Float T>
struct Euclidean : EightLaneKernel<T, Euclidean<T>> {
    static constexpr DistanceKind kind = DistanceKind::Euclidean;
    static constexpr bool is_metric = true;
    static constexpr bool is_squared = false;
    template <class V>
    static V term(const V& a, const V& b) noexcept {
        return math::SquaredDifference{}(a, b);
    }
    static T finish(T sum) noexcept { return std::sqrt(sum); }
};

template <math::Float T>
struct Manhattan : EightLaneKernel<T, Manhattan<T>> {
    static constexpr DistanceKind kind = DistanceKind::Manhattan;
    static constexpr bool is_metric = true;
    static constexpr bool is_squared = false;
    template <class V>
    static V term(const V& a, const V& b) noexcept {
        return math::abs_of(a - b);
    }
    static T finish(T sum) noexcept { return sum; }
};

// Running maximum of |a_i - b_i| from 0; a NaN difference is ignored
// (maxNum). The maximum does not depend on the order, so it runs in lanes.
template <math::Float T>
struct Chebyshev {
    static constexpr DistanceKind kind = DistanceKind::Chebyshev;
    static constexpr bool is_metric = true;
    static constexpr bool is_squared = false;
    static constexpr BatchShape batch_shape = BatchShape::PerRow;

    // The larger of best and diff, where best is never NaN.
    template <class V>
    static V keep_max(const V& best, const V& diff) noexcept {
        return math::select(diff > best, diff, best);
    }

    static T eval(const T* a, const T* b, std::size_t n) noexcept {
        using L = math::Lanes<T>;
        L lanes = L::zero();
        const std::size_t whole = n - n % math::kLanes;
        std::size_t i = 0;
        for (; i < whole; i += math::kLanes) lanes = keep_max(lanes, math::abs_of(L::load(a + i) - L::load(b + i)));
        T best = lanes[0];
        for (std::size_t k = 1; k < math::kLanes; ++k) best = keep_max(best, lanes[k]);
        for (; i < n; ++i) best = keep_max(best, std::fabs(a[i] - b[i]));
        return best;
    }
};

// |a_i - b_i| / (|a_i| + |b_i|), 0 when the denominator is 0 (then both
// entries are zeros and the numerator is 0 as well).
template <math::Float T, class V>
inline V canberra_term(const V& a, const V& b) noexcept {
    const V denom = math::abs_of(a) + math::abs_of(b);
    return math::abs_of(a - b) / math::select(denom == V{}, math::broadcast<V>(T(1)), denom);
}

template <math::Float T>
struct Canberra : EightLaneKernel<T, Canberra<T>> {
    static constexpr DistanceKind kind = DistanceKind::Canberra;
    static constexpr bool is_metric = true;
    static constexpr bool is_squared = false;
    template <class V>
    static V term(const V& a, const V& b) noexcept {
        return canberra_term<T>(a, b);
    }
    static T finish(T sum) noexcept { return sum; }
};

template <math::Float T>
struct Clark : EightLaneKernel<T, Clark<T>> {
    static constexpr DistanceKind kind = DistanceKind::Clark;
    static constexpr bool is_metric = true;
    static constexpr bool is_squared = false;
    template <class V>
    static V term(const V& a, const V& b) noexcept {
        const V t = canberra_term<T>(a, b);
        return t * t;
    }
    static T finish(T sum) noexcept { return std::sqrt(sum); }
};

// Sums: dot, |a|^2, |b|^2 in one pass. The two squared norms depend on one
// side each, so the batch forms compute them once per vector (the same
// sequential sums, hence the same bits) and only the dot per pair.
template <math::Float T, class D>
struct CosineSums : SequentialKernel<T, D, 3> {
    static constexpr bool is_squared = false;
    static constexpr BatchShape batch_shape = BatchShape::RowBlock;
    static constexpr bool separable_norms = true;
    template <class S, class V>
    static void step(S& s, const V& a, const V& b) noexcept {
        s[0] += a * b;
        s[1] += a * a;
        s[2] += b * b;
    }
    static T finish(const std::array<T, 3>& s) noexcept { return D::finish_parts(s[0], s[1], s[2]); }
};

// 1 - dot / (|a| |b|), no clamping; 0 when the norm product is 0.
// finish_norms takes the norms |a| and |b| themselves (the square roots of
// the squared norms), for callers that take each root once per vector.
template <math::Float T>
struct Cosine : CosineSums<T, Cosine<T>> {
    static constexpr DistanceKind kind = DistanceKind::Cosine;
    static constexpr bool is_metric = false;
    static T finish_parts(T dot, T a_sq_norm, T b_sq_norm) noexcept {
        return finish_norms(dot, std::sqrt(a_sq_norm), std::sqrt(b_sq_norm));
    }
    static T finish_norms(T dot, T a_norm, T b_norm) noexcept {
        const T c = a_norm * b_norm;
        return c == T(0) ? T(0) : T(1) - dot / c;
    }
};

// acos of the similarity dot / (|a| |b|) clamped to [-1, 1] (1 when the norm
// product is 0), so rounding never pushes it outside the domain of acos.
template <math::Float T>
struct ArcCosine : CosineSums<T, ArcCosine<T>> {
    static constexpr DistanceKind kind = DistanceKind::ArcCosine;
    static constexpr bool is_metric = true;
    static T finish_parts(T dot, T a_sq_norm, T b_sq_norm) noexcept {
        return finish_norms(dot, std::sqrt(a_sq_norm), std::sqrt(b_sq_norm));
    }
    static T finish_norms(T dot, T a_norm, T b_norm) noexcept {
        const T c = a_norm * b_norm;
        T sim = c == T(0) ? T(1) : dot / c;
        if (sim < T(-1)) sim = T(-1);
        if (sim > T(1)) sim = T(1);
        return std::acos(sim);
    }
};

// sum |a_i - b_i| / sum |a_i + b_i|, 0 when the denominator sum is 0. The two
// sums are independent, so one pass gives the bits of two.
template <math::Float T>
struct BrayCurtis : SequentialKernel<T, BrayCurtis<T>, 2> {
    static constexpr DistanceKind kind = DistanceKind::BrayCurtis;
    static constexpr bool is_metric = false;
    static constexpr bool is_squared = false;
    static constexpr BatchShape batch_shape = BatchShape::RowBlock;
    template <class S, class V>
    static void step(S& s, const V& a, const V& b) noexcept {
        s[0] += math::abs_of(a - b);
        s[1] += math::abs_of(a + b);
    }
    static T finish(const std::array<T, 2>& s) noexcept { return s[1] == T(0) ? T(0) : s[0] / s[1]; }
};

// sqrt(0.5 * sum (sqrt(max(a_i, 0)) - sqrt(max(b_i, 0)))^2); NaN and negative
// entries count as 0. The two square roots per element dominate, so rows
// are not batched.
template <math::Float T>
struct Hellinger : SequentialKernel<T, Hellinger<T>, 1> {
    static constexpr DistanceKind kind = DistanceKind::Hellinger;
    static constexpr bool is_metric = false;
    static constexpr bool is_squared = false;
    static constexpr BatchShape batch_shape = BatchShape::PerRow;
    template <class S>
    static void step(S& s, T a, T b) noexcept {
        const T diff = std::sqrt(math::max_num(a, T(0))) - std::sqrt(math::max_num(b, T(0)));
        s[0] += diff * diff;
    }
    static T finish(const std::array<T, 1>& s) noexcept { return std::sqrt(T(0.5) * s[0]); }
};

// sum over a_i + b_i != 0 of (a_i - b_i)^2 / (a_i + b_i). Adding +0 for a
// skipped index leaves the sum unchanged: it starts at +0 and so never is -0.
template <math::Float T, class D>
struct ChiSums : SequentialKernel<T, D, 1> {
    static constexpr bool is_squared = false;
    static constexpr BatchShape batch_shape = BatchShape::RowBlock;
    template <class S, class V>
    static void step(S& s, const V& a, const V& b) noexcept {
        const V sum = a + b;
        const V diff = a - b;
        const auto kept = sum != V{};
        const V quotient = (diff * diff) / math::select(kept, sum, math::broadcast<V>(T(1)));
        s[0] += math::select(kept, quotient, V{});
    }
};

template <math::Float T>
struct ChiSquared : ChiSums<T, ChiSquared<T>> {
    static constexpr DistanceKind kind = DistanceKind::ChiSquared;
    static constexpr bool is_metric = false;
    static T finish(const std::array<T, 1>& s) noexcept { return s[0]; }
};

template <math::Float T>
struct Chi : ChiSums<T, Chi<T>> {
    static constexpr DistanceKind kind = DistanceKind::Chi;
    static constexpr bool is_metric = false;
    static T finish(const std::array<T, 1>& s) noexcept { return std::sqrt(s[0]); }
};

// 0.5 * sum of a_i ln(a_i / m_i) and b_i ln(b_i / m_i) with m_i = (a_i + b_i)
// / 2, each term added on its own and only when its entry and m_i are > 0.
template <math::Float T>
struct JensenShannon : SequentialKernel<T, JensenShannon<T>, 1> {
    static constexpr DistanceKind kind = DistanceKind::JensenShannon;
    static constexpr bool is_metric = false;
    static constexpr bool is_squared = false;
    static constexpr BatchShape batch_shape = BatchShape::PerRow;
    template <class S>
    static void step(S& s, T a, T b) noexcept {
        const T m = (a + b) * T(0.5);
        if (a > T(0) && m > T(0)) s[0] += a * std::log(a / m);
        if (b > T(0) && m > T(0)) s[0] += b * std::log(b / m);
    }
    static T finish(const std::array<T, 1>& s) noexcept { return T(0.5) * s[0]; }
};

// sum over a_i > 0 and b_i > 0 of (a_i ln(a_i / b_i) + b_i ln(b_i / a_i)).
template <math::Float T>
struct Jeffrey : SequentialKernel<T, Jeffrey<T>, 1> {
    static constexpr DistanceKind kind = DistanceKind::Jeffrey;
    static constexpr bool is_metric = false;
    static constexpr bool is_squared = false;
    static constexpr BatchShape batch_shape = BatchShape::PerRow;
    template <class S>
    static void step(S& s, T a, T b) noexcept {
        if (a > T(0) && b > T(0)) s[0] += a * std::log(a / b) + b * std::log(b / a);
    }
    static T finish(const std::array<T, 1>& s) noexcept { return s[0]; }
};

// 1 - sum min(a_i, b_i) / sum max(a_i, b_i) by minNum/maxNum (a NaN entry
// yields the other one); 0 when the max sum is 0.
template <math::Float T>
struct HistogramIntersection : SequentialKernel<T, HistogramIntersection<T>, 2> {
    static constexpr DistanceKind kind = DistanceKind::HistogramIntersection;
    static constexpr bool is_metric = false;
    static constexpr bool is_squared = false;
    static constexpr BatchShape batch_shape = BatchShape::RowBlock;
    template <class S, class V>
    static void step(S& s, const V& a, const V& b) noexcept {
        s[0] += math::min_num(a, b);
        s[1] += math::max_num(a, b);
    }
    static T finish(const std::array<T, 2>& s) noexcept { return s[1] == T(0) ? T(0) : T(1) - s[0] / s[1]; }
};

}  // namespace dist

// Calls f(K{}) with the kernel type K of `kind` for element type T, so that
// the caller's loop is compiled once per kernel and pays no dispatch inside.
// Every instantiation of f must return the same type.
template <math::Float T, class F>
decltype(auto) with_distance(DistanceKind kind, F&& f) {
    switch (kind) {
        case DistanceKind::Euclidean: return f(dist::Euclidean<T>{});
        case DistanceKind::SqEuclidean: return f(dist::SqEuclidean<T>{});
        case DistanceKind::Manhattan: return f(dist::Manhattan<T>{});
        case DistanceKind::Chebyshev: return f(dist::Chebyshev<T>{});
        case DistanceKind::Cosine: return f(dist::Cosine<T>{});
        case DistanceKind::ArcCosine: return f(dist::ArcCosine<T>{});
        case DistanceKind::Canberra: return f(dist::Canberra<T>{});
        case DistanceKind::BrayCurtis: return f(dist::BrayCurtis<T>{});
        case DistanceKind::Hellinger: return f(dist::Hellinger<T>{});
        case DistanceKind::Clark: return f(dist::Clark<T>{});
        case DistanceKind::Chi: return f(dist::Chi<T>{});
        case DistanceKind::ChiSquared: return f(dist::ChiSquared<T>{});
        case DistanceKind::JensenShannon: return f(dist::JensenShannon<T>{});
        case DistanceKind::Jeffrey: return f(dist::Jeffrey<T>{});
        case DistanceKind::HistogramIntersection: return f(dist::HistogramIntersection<T>{});
    }
    fail_check("internal error: entered unreachable code: invalid distance kind", __FILE__, __LINE__);
}

constexpr bool distance_is_metric(DistanceKind kind) noexcept {
    switch (kind) {
        case DistanceKind::Euclidean:
        case DistanceKind::Manhattan:
        case DistanceKind::Chebyshev:
        case DistanceKind::ArcCosine:
        case DistanceKind::Canberra:
        case DistanceKind::Clark: return true;
        default: return false;
    }
}

constexpr bool distance_is_squared(DistanceKind kind) noexcept { return kind == DistanceKind::SqEuclidean; }

// out[j] = K::eval(x, row j, d) for j < n_rows, row j starting at
// rows + j * row_stride (signed, in elements) with d consecutive values.
// Bit for bit the values of K::eval; the sequential kernels whose terms
// vectorize advance eight rows together so that their sums run in parallel
// across rows instead of in one long dependency chain.
template <math::Float T, class K>
void distances_one_to_many(const T* x, const T* rows, std::size_t n_rows, std::size_t d,
                           std::ptrdiff_t row_stride, T* out) noexcept;

// The same over a view with contiguous rows: out[j] = distance of x and row
// j over min(len x, columns) values. out must hold one value per row.
template <math::Float T, class K>
void distances_one_to_many(std::span<const T> x, const View2D<T>& rows, std::span<T> out) {
    VN_CHECK(rows.rows_contiguous(), "row access needs a view with contiguous rows");
    VN_CHECK(out.size() == rows.rows, "assertion failed: out.len() == rows");
    distances_one_to_many<T, K>(x.data(), rows.ptr, rows.rows, std::min(x.size(), rows.cols),
                                rows.row_stride, out.data());
}

namespace dist {

// Sequential sums of M terms for x against n_rows rows, eight rows at a
// time with one lane per row: each column step gathers the eight rows'
// values at that column and advances all their sums with one lane operation
// per sum, step(sums, splat(x_c), rows_c). finish(j, sums) receives row j's
// sums. A short last block repeats its first row in the unused lanes and
// discards their sums.
template <math::Float T, std::size_t M, class Step, class Finish>
void row_block_sums(const T* x, const T* rows, std::size_t n_rows, std::size_t d,
                    std::ptrdiff_t row_stride, Step&& step, Finish&& finish) noexcept {
    using L = math::Lanes<T>;
    for (std::size_t j0 = 0; j0 < n_rows; j0 += math::kLanes) {
        const std::size_t count = std::min(math::kLanes, n_rows - j0);
        const T* block[math::kLanes];
        for (std::size_t r = 0; r < math::kLanes; ++r)
            block[r] = rows + static_cast<std::ptrdiff_t>(j0 + (r < count ? r : 0)) * row_stride;
        std::array<L, M> acc;
        for (auto& a : acc) a = L::zero();
        const std::size_t whole = d - d % L::per_reg;
        for (std::size_t c = 0; c < whole; c += L::per_reg) {
            L columns[L::per_reg];
            L::gather_columns(block, c, columns);
            for (std::size_t q = 0; q < L::per_reg; ++q) step(acc, L::splat(x[c + q]), columns[q]);
        }
        for (std::size_t c = whole; c < d; ++c) step(acc, L::splat(x[c]), L::gather(block, c));
        for (std::size_t r = 0; r < count; ++r) {
            std::array<T, M> sums;
            for (std::size_t m = 0; m < M; ++m) sums[m] = acc[m][r];
            finish(j0 + r, sums);
        }
    }
}

}  // namespace dist

// The sum of v_k * v_k for k < d in index order: the squared norm exactly as
// the cosine and arccosine kernels sum it.
template <math::Float T>
T sequential_sq_norm(const T* v, std::size_t d) noexcept {
    T sum = 0;
    for (std::size_t k = 0; k < d; ++k) sum += v[k] * v[k];
    return sum;
}

// Cosine-family batch with the squared norms supplied: row_sq_norms[j] =
// sequential_sq_norm(row j, d) and x_sq_norm = sequential_sq_norm(x, d).
// Callers that measure many vectors against the same rows compute the norms
// once; the results are bit for bit those of K::eval.
template <math::Float T, class K>
    requires K::separable_norms
void distances_one_to_many_with_norms(const T* x, T x_sq_norm, const T* rows, const T* row_sq_norms,
                                      std::size_t n_rows, std::size_t d, std::ptrdiff_t row_stride,
                                      T* out) noexcept {
    dist::row_block_sums<T, 1>(
        x, rows, n_rows, d, row_stride,
        [](auto& s, const auto& a, const auto& b) { s[0] += a * b; },
        [&](std::size_t j, const std::array<T, 1>& s) { out[j] = K::finish_parts(s[0], x_sq_norm, row_sq_norms[j]); });
}

template <math::Float T, class K>
void distances_one_to_many(const T* x, const T* rows, std::size_t n_rows, std::size_t d,
                           std::ptrdiff_t row_stride, T* out) noexcept {
    if constexpr (requires { K::separable_norms; }) {
        const T x_sq_norm = sequential_sq_norm(x, d);
        dist::row_block_sums<T, 2>(
            x, rows, n_rows, d, row_stride,
            [](auto& s, const auto& a, const auto& b) {
                s[0] += a * b;
                s[1] += b * b;
            },
            [&](std::size_t j, const std::array<T, 2>& s) { out[j] = K::finish_parts(s[0], x_sq_norm, s[1]); });
    } else if constexpr (K::batch_shape == dist::BatchShape::RowBlock) {
        dist::row_block_sums<T, K::sum_count>(
            x, rows, n_rows, d, row_stride, [](auto& s, const auto& a, const auto& b) { K::step(s, a, b); },
            [&](std::size_t j, const auto& s) { out[j] = K::finish(s); });
    } else {
        for (std::size_t j = 0; j < n_rows; ++j)
            out[j] = K::eval(x, rows + static_cast<std::ptrdiff_t>(j) * row_stride, d);
    }
}

// A distance kept as a value. Implementations are stateless (one class per
// kernel and element type), so one object may be shared by any number of
// threads.
template <math::Float T>
class DistanceFunction {
public:
    virtual ~DistanceFunction() = default;
    // The distance over the first min(len a, len b) values of each sequence;
    // never fails, never allocates.
    virtual T distance(std::span<const T> a, std::span<const T> b) const noexcept = 0;
    virtual bool is_metric() const noexcept = 0;
    virtual bool is_squared() const noexcept = 0;
    virtual DistanceKind kind() const noexcept = 0;
};

template <math::Float T, class K>
class KernelDistance final : public DistanceFunction<T> {
public:
    T distance(std::span<const T> a, std::span<const T> b) const noexcept override {
        return K::eval(a.data(), b.data(), std::min(a.size(), b.size()));
    }
    bool is_metric() const noexcept override { return K::is_metric; }
    bool is_squared() const noexcept override { return K::is_squared; }
    DistanceKind kind() const noexcept override { return K::kind; }
};

// A new owned distance object of the given kind.
template <math::Float T>
std::unique_ptr<const DistanceFunction<T>> make_distance(DistanceKind kind);

// The process-wide shared object of the given kind (never destroyed).
template <math::Float T>
const DistanceFunction<T>& shared_distance(DistanceKind kind);

}  // namespace api
