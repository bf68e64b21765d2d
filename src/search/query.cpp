#include "search/query.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <type_traits>

#include "search/screened.hpp"

namespace search {

namespace {

// Distances from q to rows 0 .. n-1, computed in blocks (bit for bit the
// kernel's values) and offered to the heap in row order.
template <class T, class K>
void linear_knn(std::span<const T> q, const api::View2D<T>& rows, std::size_t n, std::uint64_t k,
                SearchScratch<T>& s) {
    s.heap.reset(k, static_cast<std::size_t>(std::min<std::uint64_t>(k, n)));
    if (k == 0 || n == 0) return;
    VN_CHECK(n <= rows.rows, "assertion failed: index < dim");
    constexpr std::size_t kBlock = 256;
    s.distances.resize(std::min(n, kBlock));
    const std::size_t len = std::min(q.size(), rows.cols);
    for (std::size_t j0 = 0; j0 < n; j0 += kBlock) {
        const std::size_t count = std::min(kBlock, n - j0);
        api::distances_one_to_many<T, K>(q.data(), rows.row_start(j0), count, len, rows.row_stride,
                                         s.distances.data());
        for (std::size_t j = 0; j < count; ++j) s.heap.push(j0 + j, s.distances[j]);
    }
}

template <class T, class K>
void linear_range(std::span<const T> q, const api::View2D<T>& rows, std::size_t n, T radius, SearchScratch<T>& s,
                  bool sorted) {
    s.list.clear();
    if (n == 0) return;
    VN_CHECK(n <= rows.rows, "assertion failed: index < dim");
    constexpr std::size_t kBlock = 256;
    s.distances.resize(std::min(n, kBlock));
    const std::size_t len = std::min(q.size(), rows.cols);
    for (std::size_t j0 = 0; j0 < n; j0 += kBlock) {
        const std::size_t count = std::min(kBlock, n - j0);
        api::distances_one_to_many<T, K>(q.data(), rows.row_start(j0), count, len, rows.row_stride,
                                         s.distances.data());
        for (std::size_t j = 0; j < count; ++j)
            if (s.distances[j] <= radius) s.list.push_back({j0 + j, s.distances[j]});
    }
    if (sorted) sort_by_distance_then_index(std::span<Neighbor<T>>(s.list));
}

// Starts the sweep of query q over the index's coordinate orders
// (coordinate_sweep.hpp): a tree query that measures every point, read
// with the index's own distance, where the index has orders and q a finite
// coordinate among them.
template <class T>
bool start_sweep(const SearchIndex<T>& index, std::span<const T> q, const RowSource<T>& src,
                 CoordinateSweep<T>& sw) {
    CoordinateOrders<T>* orders = coordinate_orders(index);
    return orders != nullptr && src.distance == index.distance && sw.start(*orders, *own_rows(index), q);
}

// Runs the kind's search through `op`, with the distance policy chosen once
// for this query: op.kd(metric, rows), op.linear(kernel), op.vp(dist),
// op.cover(dist), or op.all(dist) for a tree query that measures every
// point (tree_measures_all).
template <class T, class Op>
void with_kind(const SearchIndex<T>& index, std::span<const T> q, const RowSource<T>& src, Op&& op) {
    switch (index.kind) {
        case IndexKind::KdTree:
            with_kd_metric<T>(src.distance, [&](auto metric) {
                if (src.kd_own_rows)
                    op.kd(metric, KdOwnRows<T>{&searched_kd(index)});
                else
                    op.kd(metric, KdViewRows<T>{&searched_kd(index), src.rows});
            });
            return;
        case IndexKind::LinearScan: api::with_distance<T>(src.distance, [&](auto kernel) { op.linear(kernel); }); return;
        case IndexKind::VPTree:
        case IndexKind::CoverTree:
            with_row_distance<T>(src.distance, q, src.rows, [&](const auto& d) {
                if (tree_measures_all(index, q))
                    op.all(d);
                else if (index.kind == IndexKind::VPTree)
                    op.vp(d);
                else
                    op.cover(d);
            });
            return;
    }
}

// Candidate rows of a kd twin read from its own copy, counting the rows
// read (the points measured).
template <class T>
struct CountedRows {
    KdOwnRows<T> rows;
    std::uint64_t* count;
    std::size_t cols() const noexcept { return rows.cols(); }
    const T* at(std::size_t m) const noexcept {
        ++*count;
        return rows.at(m);
    }
};

// Answers a query of point q of a vantage-point or cover tree by the
// source's kd twin or by the walk, as the twin's choice routes it
// (TwinChoice): twin(rows) searches the twin with its rows read through
// `rows` and returns the points it listed; walk() walks the tree. Without
// a twin, or for a query the twin does not take, the walk. Probes and
// trials are timed (and a probe's points counted) for the choice.
template <class T, class Twin, class Walk>
void twin_or_walk(const RowSource<T>& src, std::span<const T> q, Twin&& twin, Walk&& walk) {
    if (src.twin == nullptr || !kd_twin_takes(q)) return walk();
    TwinChoice& choice = *src.twin->choice;
    const KdOwnRows<T> own{&src.twin->tree};
    using Clock = std::chrono::steady_clock;
    auto since = [](Clock::time_point t0) {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    };
    switch (choice.route()) {
        case TwinRoute::Twin: twin(own); return;
        case TwinRoute::Walk: walk(); return;
        case TwinRoute::Timed: {
            const auto t0 = Clock::now();
            twin(own);
            choice.timed(since(t0));
            return;
        }
        case TwinRoute::TrialWalk: {
            const auto t0 = Clock::now();
            walk();
            choice.walked(since(t0));
            return;
        }
        case TwinRoute::Probe: {
            std::uint64_t points = 0;
            const auto t0 = Clock::now();
            const std::uint64_t listed = twin(CountedRows<T>{own, &points});
            choice.probed(since(t0), points, listed);
            return;
        }
    }
}

template <class T>
struct KnnOp {
    const SearchIndex<T>& index;
    std::span<const T> q;
    const RowSource<T>& src;
    std::uint64_t k;
    SearchScratch<T>& s;
    std::size_t read;  // the caller reads no entry of the list past the first `read`

    // A query at NaN or +inf from every point under the kd metrics
    // (query_reach) takes its list without a walk, each point at the value
    // the walk would offer.
    template <class M, class Rows>
    void kd(M, const Rows& rows) {
        const KdTree<T>& tree = *rows.tree;
        if (k == 0 || tree.n == 0 || query_reach(src.distance, q) == QueryReach::Measured) {
            kd_tree_knn<T, M>(tree, rows, q, k, s.heap, s.kd);
            return;
        }
        kd_check_query(tree, q, rows.cols());
        const std::size_t len = std::min(q.size(), rows.cols());
        take_far(tree.n, [&](std::size_t id) {
            T d = detail::kd_partial<T, M>(q.data(), rows.at(tree.position[id]), len);
            if constexpr (std::is_same_v<M, KdEuclidean<T>>) d = std::sqrt(d);
            return d;
        });
    }
    template <class K>
    void linear(K) { linear_knn<T, K>(q, src.rows, index.n, k, s); }
    template <class D>
    void vp(const D& dist) {
        if (take_far(index.n, dist)) return;
        twin_or_walk(src, q, [&](const auto& rows) { return from_twin(dist, rows); }, [&] {
            if (walk_finds_little()) return all(dist);
            vp_tree_knn(searched_vp(index), dist, k, s.heap, s.vp);
            offer_outside(dist);
        });
    }
    template <class D>
    void cover(const D& dist) {
        if (take_far(index.n, dist)) return;
        twin_or_walk(src, q, [&](const auto& rows) { return from_twin(dist, rows); }, [&] {
            if (walk_finds_little()) return all(dist);
            cover_tree_knn(cover_nodes(index), dist, k, index.n, s.heap, s.cover);
            offer_outside(dist);
        });
    }
    // The list from the source's kd twin, its rows read through `rows`: its
    // search over the rows it holds, then the rows it sets apart (at NaN
    // distance from the query, after every number) while fewer than k
    // numbers are held. The heap keeps the k nearest and their ties
    // whatever the order of the offers, and every distance is the kernel's
    // value, so the list is the walk's. The points listed.
    template <class D, class Rows>
    std::uint64_t from_twin(const D& dist, const Rows& rows) {
        const KdTree<T>& tree = src.twin->tree;
        with_kd_metric<T>(src.distance,
                          [&](auto metric) { kd_tree_knn<T, decltype(metric)>(tree, rows, q, k, s.heap, s.kd); });
        if (k > 0 && !s.heap.full())
            for (const std::uint32_t i : src.twin->apart) s.heap.push(i, dist(i));
        return std::min<std::uint64_t>(k, index.n);
    }
    // Under chebyshev a query with an infinity lies at +inf from every row
    // finite at that coordinate and at a finite distance only from rows
    // holding the same infinity (or NaN) there, which the kernel passes
    // over: the tree's bounds from such rows are NaN or +inf, so the walk
    // opens most of the tree before it holds k finite distances. Every
    // point is measured instead (the heap keeps the same list whatever the
    // order of the offers).
    bool walk_finds_little() const noexcept {
        if (src.distance != api::DistanceKind::Chebyshev) return false;
        for (const T x : q)
            if (std::isinf(x)) return true;
        return false;
    }
    // The list of a query the tree would keep out for an infinity, under
    // chebyshev (the index's distance): it lies at +inf from every row
    // finite at one of its infinite coordinates or holding the opposite
    // infinity there (the tree's rows, and the rows kept out with another
    // pattern of infinities), so only the rows of its own pattern and the
    // other rows kept out are measured; then, unless k of them hold a k-th
    // distance below +inf, every other point follows at exactly +inf, in
    // index order, up to the first `read` entries. False, with nothing
    // done, for any other query.
    template <class D>
    bool take_group(const D& dist) {
        if (k == 0 || src.distance != api::DistanceKind::Chebyshev || src.distance != index.distance ||
            !query_kept_out_for_infinity(index, q))
            return false;
        s.heap.reset(k, static_cast<std::size_t>(std::min<std::uint64_t>(k, index.n)));
        s.outside.clear();  // the rows not at +inf, then in ascending order
        auto measure = [&](std::uint32_t i) {
            const T d = dist(i);
            if (d == kInfinity<T>) return;
            s.outside.push_back({i, d});
            s.heap.push(i, d);
        };
        for (const std::uint32_t i : same_infinities(index, q)) measure(i);
        for (const std::uint32_t i : bounded_outside_rows(index)) measure(i);
        if (s.heap.full() && s.heap.bound() < kInfinity<T>) return true;
        sort_by_index(std::span<Neighbor<T>>(s.outside));
        std::size_t listed = s.outside.size(), next = 0;
        for (std::size_t i = 0; i < index.n && listed < read; ++i) {
            if (next < s.outside.size() && s.outside[next].index == i) {
                ++next;
                continue;
            }
            s.heap.push(i, kInfinity<T>);
            ++listed;
        }
        return true;
    }
    // A query whose list follows from the kernel's arithmetic (query_reach)
    // takes points 0 .. n-1 at dist(i) as n pushes would list them, only the
    // first `read` entries (the rest would never be read): at NaN from every
    // point they all tie, in index order; at +inf or NaN the points at +inf
    // come first. False, with nothing done, for a query to be measured.
    template <class Dist>
    bool take_far(std::size_t n, const Dist& dist) {
        if (k == 0) return false;
        const QueryReach reach = query_reach(src.distance, q);
        if (reach == QueryReach::Measured) return false;
        s.heap.reset(k, static_cast<std::size_t>(std::min<std::uint64_t>(k, n)));
        if (reach == QueryReach::AtNan)
            s.heap.take_all_at_nan(std::min(n, read), dist);
        else
            s.heap.take_all_at_infinity(n, read, dist);
        return true;
    }
    // The rows the tree keeps out, offered after its walk: the heap keeps
    // the k nearest and their ties whatever the order of the offers, and
    // the walk found every held point within its own (larger or equal)
    // k-th distance.
    // Rows at NaN distance from every point (outside_at_nan), and the rows
    // kept out for an infinity, at +inf or NaN from a query the tree walks
    // (reach_of_infinite_rows), come after every number below +inf: a list
    // of k such numbers already holds its k nearest without them.
    template <class D>
    void offer_outside(const D& dist) {
        if (k == 0) return;
        const bool settled = s.heap.full() && s.heap.bound() < kInfinity<T>;
        if (!settled || !reach_of_infinite_rows<T>(src.distance))
            for (const std::uint32_t i : infinite_outside_rows(index)) s.heap.push(i, dist(i));
        if (outside_at_nan(index) && src.distance == index.distance && settled) return;
        // Under chebyshev a row whose gap on a coordinate passes the k-th
        // distance lies further (coordinate_sweep.hpp).
        if (const CoordinateOrders<T>* orders = coordinate_orders(index);
            orders != nullptr && src.distance == index.distance) {
            const T bound = s.heap.full() ? s.heap.bound() : kInfinity<T>;
            orders->outside.visit_within(q, bound, [&](std::uint32_t i) { s.heap.push(i, dist(i)); });
            return;
        }
        for (const std::uint32_t i : bounded_outside_rows(index)) s.heap.push(i, dist(i));
    }
    template <class D>
    void all(const D& dist) {
        if (take_far(index.n, dist) || take_group(dist)) return;
        s.heap.reset(k, static_cast<std::size_t>(std::min<std::uint64_t>(k, index.n)));
        if (k == 0) return;
        if (sweep(dist)) return;
        for (std::size_t i = 0; i < index.n; ++i) s.heap.push(i, dist(i));
    }
    // A query swept by a coordinate (coordinate_sweep.hpp) measures the rows
    // by their gap until the gap passes the k-th distance: the rest lie
    // further (the heap keeps the k nearest and their ties whatever the
    // order of the offers). False when the query cannot be swept.
    template <class D>
    bool sweep(const D& dist) {
        CoordinateSweep<T> sw;
        if (!start_sweep(index, q, src, sw)) return false;
        for (const std::uint32_t i : sw.others()) s.heap.push(i, dist(i));
        while (sw.left() && !(s.heap.full() && sw.gap() > s.heap.bound())) {
            const std::uint32_t i = sw.take();
            s.heap.push(i, dist(i));
        }
        return true;
    }
};

template <class T>
struct RangeOp {
    const SearchIndex<T>& index;
    std::span<const T> q;
    const RowSource<T>& src;
    T radius;
    SearchScratch<T>& s;
    bool sorted = true;

    template <class M, class Rows>
    void kd(M, const Rows& rows) { kd_tree_range<T, M>(*rows.tree, rows, q, radius, s.list, s.kd, sorted); }
    template <class K>
    void linear(K) { linear_range<T, K>(q, src.rows, index.n, radius, s, sorted); }
    template <class D>
    void vp(const D& dist) {
        if (range_twin_or_walk([&] { vp_tree_range(searched_vp(index), dist, radius, s.list, s.vp, sorted); }))
            merge_outside(dist);
    }
    template <class D>
    void cover(const D& dist) {
        if (range_twin_or_walk([&] { cover_tree_range(cover_nodes(index), dist, radius, s.list, s.cover, sorted); }))
            merge_outside(dist);
    }
    // The list from the source's kd twin where it answers (twin_or_walk), for
    // a radius >= +0 (the twin finds nothing within -0, the walk the points
    // at 0), else the walk's list, and true when the walk made it. The rows
    // the twin sets apart lie at NaN distance, never within. Its list is
    // taken when no two of its distances are equal (then the walk's list,
    // stably sorted by distance, is the same), or when the caller takes any
    // order; otherwise the walk makes the list.
    template <class Walk>
    bool range_twin_or_walk(Walk&& walk) {
        if (std::signbit(radius) || std::isnan(radius)) {
            walk();
            return true;
        }
        bool walked = false;
        twin_or_walk(src, q, [&](const auto& rows) -> std::uint64_t {
            const KdTree<T>& tree = src.twin->tree;
            with_kd_metric<T>(src.distance, [&](auto metric) {
                kd_tree_range<T, decltype(metric)>(tree, rows, q, radius, s.list, s.kd, true);
            });
            if (!sorted || distances_distinct(s.list)) return s.list.size();
            walk();
            walked = true;
            return s.list.size();
        }, [&] {
            walk();
            walked = true;
        });
        return walked;
    }
    // The rows the tree keeps out that lie within the radius, merged into
    // the walk's sorted list in index order. Under arccosine they come as if
    // the walk had visited them first: among equal distances they precede
    // the walk's points. Under a distance that skips NaN coordinates, where
    // these rows are the ones with a NaN, a row comes before the walk's
    // points of equal distance and higher index (a point at distance 0 from
    // itself, then the rows of NaN at distance 0 from everything, as a scan
    // of every point lists them).
    template <class D>
    void merge_outside(const D& dist) {
        // Rows at NaN distance from every point are never within a radius;
        // the rows kept out for an infinity, at +inf or NaN from a query the
        // tree walks, only within a radius of +inf.
        const bool bounded = !bounded_outside_rows(index).empty() &&
                             !(outside_at_nan(index) && src.distance == index.distance);
        const std::optional<T> far = reach_of_infinite_rows<T>(src.distance);
        const bool infinite = !infinite_outside_rows(index).empty() && !(far && !(*far <= radius));
        if (!bounded && !infinite) return;
        s.outside.clear();
        auto offer = [&](std::uint32_t i) {
            const T d = dist(i);
            if (d <= radius) s.outside.push_back({i, d});
        };
        // Under chebyshev only rows whose gap on a coordinate is within the
        // radius can be (coordinate_sweep.hpp); their hits in index order.
        const CoordinateOrders<T>* orders = coordinate_orders(index);
        const bool swept = orders != nullptr && src.distance == index.distance;
        if (bounded) {
            if (swept)
                orders->outside.visit_within(q, radius, offer);
            else
                for (const std::uint32_t i : bounded_outside_rows(index)) offer(i);
        }
        if (infinite)
            for (const std::uint32_t i : infinite_outside_rows(index)) offer(i);
        if (swept || (bounded && infinite))
            sort_by_index(std::span<Neighbor<T>>(s.outside));
        if (s.outside.empty()) return;
        if (!sorted) {
            s.list.insert(s.list.end(), s.outside.begin(), s.outside.end());
            return;
        }
        stable_sort_by_distance(std::span<Neighbor<T>>(s.outside));
        s.merged.clear();
        s.merged.reserve(s.outside.size() + s.list.size());
        if (index.distance == api::DistanceKind::ArcCosine)
            std::merge(s.outside.begin(), s.outside.end(), s.list.begin(), s.list.end(),
                       std::back_inserter(s.merged),
                       [](const Neighbor<T>& a, const Neighbor<T>& b) { return a.distance < b.distance; });
        else
            std::merge(s.outside.begin(), s.outside.end(), s.list.begin(), s.list.end(),
                       std::back_inserter(s.merged), [](const Neighbor<T>& a, const Neighbor<T>& b) {
                           return a.distance < b.distance || (a.distance == b.distance && a.index < b.index);
                       });
        s.list.swap(s.merged);
    }
    // In index order, so equal distances keep index order. A query with a
    // NaN, where NaN propagates, is at NaN distance from every point.
    template <class D>
    void all(const D& dist) {
        s.list.clear();
        if (nan_propagates(src.distance) && has_nan(q)) return;
        if (apart(dist)) return;
        if (sweep(dist)) return;
        for (std::size_t i = 0; i < index.n; ++i) {
            const T d = dist(i);
            if (d <= radius) s.list.push_back({i, d});
        }
        if (sorted) stable_sort_by_distance(std::span<Neighbor<T>>(s.list));
    }
    // A query the tree would keep out for an infinity, with a radius below
    // +inf: under the index's distance it lies at +inf or NaN from every
    // point (query_reach), so none is within; under chebyshev at +inf from
    // every point but the rows of its own pattern of infinities and the
    // other rows kept out, which alone are measured (their hits put in
    // index order, as above). False for any other query.
    template <class D>
    bool apart(const D& dist) {
        if (!query_kept_out_for_infinity(index, q) || src.distance != index.distance || radius >= kInfinity<T>)
            return false;
        if (query_reach(src.distance, q) != QueryReach::Measured) return true;
        if (src.distance != api::DistanceKind::Chebyshev) return false;
        auto offer = [&](std::uint32_t i) {
            const T d = dist(i);
            if (d <= radius) s.list.push_back({i, d});
        };
        for (const std::uint32_t i : same_infinities(index, q)) offer(i);
        for (const std::uint32_t i : bounded_outside_rows(index)) offer(i);
        sort_by_index(std::span<Neighbor<T>>(s.list));
        if (sorted) stable_sort_by_distance(std::span<Neighbor<T>>(s.list));
        return true;
    }
    // A query swept by a coordinate measures the rows whose gap is within
    // the radius; the hits are then put in index order, as above.
    template <class D>
    bool sweep(const D& dist) {
        CoordinateSweep<T> sw;
        if (!start_sweep(index, q, src, sw)) return false;
        auto offer = [&](std::uint32_t i) {
            const T d = dist(i);
            if (d <= radius) s.list.push_back({i, d});
        };
        for (const std::uint32_t i : sw.others()) offer(i);
        while (sw.left() && !(sw.gap() > radius)) offer(sw.take());
        sort_by_index(std::span<Neighbor<T>>(s.list));
        if (sorted) stable_sort_by_distance(std::span<Neighbor<T>>(s.list));
        return true;
    }
};

}  // namespace

template <class T>
void knn_of_point(const SearchIndex<T>& index, std::span<const T> q, const RowSource<T>& src, std::uint64_t k,
                  SearchScratch<T>& s, std::size_t read) {
    with_kind(index, q, src, KnnOp<T>{index, q, src, k, s, read});
}

template <class T>
void range_of_point(const SearchIndex<T>& index, std::span<const T> q, const RowSource<T>& src, T radius,
                    SearchScratch<T>& s, bool sorted) {
    with_kind(index, q, src, RangeOp<T>{index, q, src, radius, s, sorted});
}

template <class T>
NeighborList<T> search_knn_with(const SearchIndex<T>& index, const SearchQuery<T>& query, std::uint64_t k,
                                SearchScratch<T>& s, std::size_t read) {
    VN_CHECK(index.kind != IndexKind::LinearScan || index.has_cache(),
             "internal error: entered unreachable code: LinearScan SearchIndex cannot be used for outlier/HDBSCAN "
             "kNN; use VPTree or CoverTree");
    const SearchContext<T>& ctx = *query.context;
    const bool kd = index.kind == IndexKind::KdTree;
    VN_CHECK(kd || ctx.distance != nullptr, "the search context has no distance");
    if (index.has_cache()) {
        if (k == 0) return {};
        const KnnCache<T>& cache = *index.cache;
        const bool same_distance = kd || ctx.distance->kind() == index.distance;
        if (!query.point && same_distance && k <= cache.cache_k && !cache.lists.empty() &&
            query.row < cache.lists.size())
            return knn_with_ties<T>(k, cache.lists[query.row]);
    }
    if (kd) {
        const std::span<const T> q = query.point ? *query.point : own_row(index, query.row);
        knn_of_point(index, q, RowSource<T>{{}, index.distance, true}, k, s, read);
    } else {
        knn_of_point(index, query.query_point(), RowSource<T>{ctx.data, ctx.distance->kind(), false}, k, s, read);
    }
    return s.heap.into_sorted();
}

template <class T>
void search_range_into(const SearchIndex<T>& index, const SearchQuery<T>& query, T radius, SearchScratch<T>& s,
                       bool sorted) {
    VN_CHECK(index.kind != IndexKind::LinearScan || index.has_cache(),
             "internal error: entered unreachable code: LinearScan SearchIndex cannot be used for outlier/HDBSCAN "
             "range search; use VPTree or CoverTree");
    const SearchContext<T>& ctx = *query.context;
    if (index.kind == IndexKind::KdTree) {
        const std::span<const T> q = query.point ? *query.point : own_row(index, query.row);
        range_of_point(index, q, RowSource<T>{{}, index.distance, true}, radius, s, sorted);
    } else {
        VN_CHECK(ctx.distance != nullptr, "the search context has no distance");
        range_of_point(index, query.query_point(), RowSource<T>{ctx.data, ctx.distance->kind(), false}, radius, s,
                       sorted);
    }
}

template <class T>
NeighborList<T> search_range_with(const SearchIndex<T>& index, const SearchQuery<T>& query, T radius,
                                  SearchScratch<T>& s) {
    search_range_into(index, query, radius, s);
    return s.list;
}

#define VN_SEARCH_QUERY(T)                                                                                        \
    template NeighborList<T> search_knn_with<T>(const SearchIndex<T>&, const SearchQuery<T>&, std::uint64_t,      \
                                                SearchScratch<T>&, std::size_t);                                             \
    template NeighborList<T> search_range_with<T>(const SearchIndex<T>&, const SearchQuery<T>&, T, SearchScratch<T>&); \
    template void search_range_into<T>(const SearchIndex<T>&, const SearchQuery<T>&, T, SearchScratch<T>&, bool);
VN_SEARCH_QUERY(float)
VN_SEARCH_QUERY(double)
#undef VN_SEARCH_QUERY

template void knn_of_point<float>(const SearchIndex<float>&, std::span<const float>, const RowSource<float>&,
                                  std::uint64_t, SearchScratch<float>&, std::size_t);
template void knn_of_point<double>(const SearchIndex<double>&, std::span<const double>, const RowSource<double>&,
                                   std::uint64_t, SearchScratch<double>&, std::size_t);
template void range_of_point<float>(const SearchIndex<float>&, std::span<const float>, const RowSource<float>&, float,
                                    SearchScratch<float>&, bool);
template void range_of_point<double>(const SearchIndex<double>&, std::span<const double>, const RowSource<double>&,
                                     double, SearchScratch<double>&, bool);

}  // namespace search
