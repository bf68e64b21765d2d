// What a query reads: the data rows and the distance (SearchContext), one
// query (SearchQuery), and the distance policies the tree searches are
// compiled against.
//
// Every search is a template on a distance policy `Dist` with
//   T operator()(std::size_t i) const   // distance(query, data row i)
// so the kernel is chosen once per query (with_distance) and the inner loops
// pay no dispatch. The query point is always the first argument of the
// distance, the data row the second.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

#include "api/distance.hpp"
#include "api/result.hpp"
#include "api/view.hpp"

namespace search {

// The data view (rows contiguous) and the distance that queries read. The
// distance may be absent for the Euclidean searchers, which need only rows.
template <class T>
struct SearchContext {
    api::View2D<T> data;
    const api::DistanceFunction<T>* distance = nullptr;
    // Where not null: the rows of the vantage-point tree the queries search,
    // copied in the order of its positions (the row of indices[k] at k, each
    // `data.cols` long). Its searchers then read a node's row next to the
    // rows of its subtree instead of wherever the point's id puts it; the
    // values, and so every distance, are the same.
    const T* vp_rows = nullptr;

    SearchContext(api::View2D<T> rows, const api::DistanceFunction<T>* dist) : data(rows), distance(dist) {
        VN_CHECK(rows.rows == 0 || rows.rows_contiguous(), "search context rows must be contiguous");
    }
};

// One query: an explicit point, or row `row` of the context's data. `row` is
// also the key under which a neighbour cache is consulted. Callers may reuse
// one query for many rows by changing `row`.
template <class T>
struct SearchQuery {
    const SearchContext<T>* context = nullptr;
    std::size_t row = 0;
    std::optional<std::span<const T>> point;

    static SearchQuery of_row(const SearchContext<T>& c, std::size_t row) { return {&c, row, std::nullopt}; }
    static SearchQuery of_point(const SearchContext<T>& c, std::span<const T> p, std::size_t row = 0) {
        return {&c, row, p};
    }

    // The query point; a row query reads its row ("assertion failed: index <
    // dim" when the row is beyond the data).
    std::span<const T> query_point() const { return point ? *point : api::row(context->data, row); }
};

// The pruning margin. The triangle-inequality and per-axis bounds of the
// trees are computed from rounded distances and can exceed the bound that
// exact arithmetic gives by a few units in the last place; pruning on such a
// bound would lose points at exactly the k-th distance or the radius (the
// query's own point at radius 0 among them). Every bound is therefore
// lowered by a relative margin of the magnitudes it was computed from before
// it is compared: a search then visits the subtrees whose bound lies within
// the margin of the limit as well, and finds everything exact arithmetic
// would. Results are filtered by the distances themselves, so the margin
// changes no result, only the work.
template <class T>
inline constexpr T kPruneMargin = std::is_same_v<T, float> ? T(0x1p-16) : T(0x1p-40);

// `bound` lowered by the margin of `scale` (the sum of the non-negative
// distances it was computed from); unchanged when scale is not finite, so
// that infinite and NaN bounds compare as they are.
template <class T>
inline T loosen(T bound, T scale) noexcept {
    return std::isfinite(scale) ? bound - kPruneMargin<T> * scale : bound;
}

// The reduced distance (M's axis terms summed) between the box [qlo, qhi]
// of d columns (a point when qlo = qhi) and the box [lo, hi], lowered like
// loosen(): the kd-tree walks' bound on every row inside [lo, hi].
template <class M, class T>
[[gnu::always_inline]] inline T box_gap_bound(const T* lo, const T* hi, const T* qlo, const T* qhi, std::size_t d) noexcept {
    // At most one of the two gaps is positive (both boxes hold rows, or one
    // is the empty box, whose gaps are +inf), so their positive parts add
    // up to the gap; written without branches, which the walks of data in
    // several columns mispredicted.
    auto positive = [](T x) { return x > T(0) ? x : T(0); };
    T sum = T(0);
    for (std::size_t j = 0; j < d; ++j) sum += M::axis_term(positive(lo[j] - qhi[j]) + positive(qlo[j] - hi[j]));
    return loosen(sum, sum);
}

// A triangle-inequality bound of the metric trees, `bound` computed from
// distances whose sum is `scale`, lowered like loosen(). A distance of +inf
// may be a finite distance whose kernel overflowed (squares beyond the
// largest value), so a bound computed from one, or from distances whose sum
// overflows, says nothing: NaN, which prunes nothing.
template <class T>
inline T triangle_bound(T bound, T scale) noexcept {
    return std::isfinite(scale) ? bound - kPruneMargin<T> * scale : std::numeric_limits<T>::quiet_NaN();
}

// K::eval compiled into the caller: the searches call it once per visited
// point, and the kernel's lane sum is otherwise left out of line.
template <class K, class T>
[[gnu::always_inline, gnu::flatten]] inline T eval_inline(const T* a, const T* b, std::size_t n) noexcept {
    return K::eval(a, b, n);
}

// distance(query, row i) with the kernel K over a contiguous-rows view.
template <class T, class K>
struct KernelRowDistance {
    const T* query;
    std::size_t length;  // min(query length, columns)
    api::View2D<T> rows;

    KernelRowDistance(std::span<const T> q, const api::View2D<T>& r)
        : query(q.data()), length(std::min(q.size(), r.cols)), rows(r) {}

    T operator()(std::size_t i) const {
        VN_CHECK(i < rows.rows, "assertion failed: index < dim");
        return of_row(rows.row_start(i));
    }

    // The distance to `row`, a copy of one of the rows.
    T of_row(const T* row) const {
        if constexpr (std::is_base_of_v<api::dist::EightLaneKernel<T, K>, K>) {
            // Below eight columns the eight-lane sum is the plain sum from 0
            // in column order: written out for the short rows, the same
            // operations in the same order without the loop.
            const T* q = query;
            switch (length) {
                case 1: return K::finish(T(0) + K::term(q[0], row[0]));
                case 2: return K::finish((T(0) + K::term(q[0], row[0])) + K::term(q[1], row[1]));
                case 3:
                    return K::finish(((T(0) + K::term(q[0], row[0])) + K::term(q[1], row[1])) +
                                     K::term(q[2], row[2]));
                case 4:
                    return K::finish((((T(0) + K::term(q[0], row[0])) + K::term(q[1], row[1])) +
                                      K::term(q[2], row[2])) +
                                     K::term(q[3], row[3]));
                default: break;
            }
        }
        return eval_inline<K>(query, row, length);
    }
};

// Calls f(dist) with the row-distance policy of `kind` for query point q
// against the rows of `data`.
template <class T, class F>
decltype(auto) with_row_distance(api::DistanceKind kind, std::span<const T> q, const api::View2D<T>& data, F&& f) {
    return api::with_distance<T>(kind, [&](auto kernel) -> decltype(auto) {
        using K = decltype(kernel);
        return f(KernelRowDistance<T, K>(q, data));
    });
}

// ---- the kd-tree metrics ----
//
// A kd-tree metric is a distance whose value is a sum over the coordinates
// of per-axis terms (after a monotone transform): it prunes with per-axis
// bounds in "reduced" form, where the axis terms add up.
//   axis_term(x): contribution of one coordinate difference
//   to_reduced(r) / from_reduced(r): true distance <-> reduced form
//   update_bound(a, b, c) = (a - b) + c: bound a with term b replaced by c

template <class T>
struct KdEuclidean {
    using Kernel = api::dist::Euclidean<T>;
    static T axis_term(T x) noexcept { return x * x; }
    static T to_reduced(T r) noexcept { return r * r; }
    static T from_reduced(T r) noexcept { return std::sqrt(r); }
};

template <class T>
struct KdSqEuclidean {
    using Kernel = api::dist::SqEuclidean<T>;
    static T axis_term(T x) noexcept { return x * x; }
    static T to_reduced(T r) noexcept { return r; }
    static T from_reduced(T r) noexcept { return r; }
};

template <class T>
struct KdManhattan {
    using Kernel = api::dist::Manhattan<T>;
    static T axis_term(T x) noexcept { return std::fabs(x); }
    static T to_reduced(T r) noexcept { return r; }
    static T from_reduced(T r) noexcept { return r; }
};

template <class T>
inline T update_bound(T a, T b, T c) noexcept {
    const T without = a - b;
    return without + c;
}

// The kd-tree metric of a distance name (lower-cased): euclidean/l2,
// sqeuclidean/squared_euclidean, manhattan/l1/cityblock; the result is the
// kernel kind. Any other name gives ValueError "KdTree does not support
// distance '<name>'; supported: euclidean, sqeuclidean, manhattan".
api::Result<api::DistanceKind> kd_tree_metric(std::string_view lowered);

// True for the three kinds a kd-tree can search with.
constexpr bool is_kd_metric(api::DistanceKind kind) noexcept {
    return kind == api::DistanceKind::Euclidean || kind == api::DistanceKind::SqEuclidean ||
           kind == api::DistanceKind::Manhattan;
}

// Calls f(M{}) with the kd metric policy of a kd kind.
template <class T, class F>
decltype(auto) with_kd_metric(api::DistanceKind kind, F&& f) {
    switch (kind) {
        case api::DistanceKind::Euclidean: return f(KdEuclidean<T>{});
        case api::DistanceKind::SqEuclidean: return f(KdSqEuclidean<T>{});
        case api::DistanceKind::Manhattan: return f(KdManhattan<T>{});
        default: break;
    }
    api::fail_check("internal error: entered unreachable code: not a kd-tree metric", __FILE__, __LINE__);
}

}  // namespace search
