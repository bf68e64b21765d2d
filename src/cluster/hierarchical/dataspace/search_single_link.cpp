#include "cluster/hierarchical/dataspace/search_single_link.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/atomic_min.hpp"
#include "api/interrupt.hpp"
#include "api/parallel.hpp"
#include "search/covertree.hpp"
#include "search/neighbors.hpp"
#include "search/outside_reach.hpp"
#include "search/screened.hpp"

namespace cluster::hierarchical {

namespace {

// The candidate heaps and queues: a four-ary min-heap in the (distance,
// point) order. The streams report no NaN distance and every entry a heap
// holds at once is a different point (or the same entry), so the order is
// total and entries come out exactly in it, as from any other heap.
template <class T>
using Heap = search::CoverCandidates<T>;
template <class T>
using Searcher = std::unique_ptr<search::PrioritySearcher<T>>;

template <class T>
constexpr T kInf = std::numeric_limits<T>::infinity();

// The lower end of a bounded restart: x, or 0 for a negative or NaN x.
template <class T>
T floor_of(T x) {
    return x > T(0) ? x : T(0);
}

template <class T>
T top_distance(const Heap<T>& heap) {
    return heap.empty() ? kInf<T> : heap.top().distance;
}

template <class T>
std::optional<api::Error> interrupted() {
    if (auto text = api::check_interrupted()) return api::Error::runtime(*text);
    return std::nullopt;
}

// Hides the query point and its component, with every point's root read
// from `roots`: for components that stay fixed while searches of several
// points run at once. Node cache entries are read and written with relaxed
// atomic accesses; every entry any thread writes holds for the fixed
// components.
struct FrozenRootsFilter {
    const std::uint32_t* roots;
    std::uint32_t* cache;
    std::size_t cache_len;
    std::uint64_t query;
};

// The node question over components that stay fixed while several
// searches run at once: whether every point of `ids` (at least one) lies in
// one component whose root `hidden` accepts, with `root_of` giving a point's
// root. The cache entry `cached` of the points is read and written with
// relaxed atomic accesses; every entry any thread writes holds for the fixed
// components (and for any later, coarser ones).
template <class RootOf, class Hidden>
bool frozen_skip_ids(std::uint32_t& cached, std::span<const std::uint32_t> ids, RootOf&& root_of,
                     Hidden&& hidden) {
    const std::uint32_t key = ids[0];
    std::atomic_ref<std::uint32_t> slot(cached);
    const std::uint32_t entry = slot.load(std::memory_order_relaxed);
    const std::uint64_t first = root_of(key);
    if (entry != kNodeUnknown) {
        if ((entry & kNodeMixed) == 0) return hidden(root_of(entry));
        if (first != root_of(entry & ~kNodeMixed)) return false;
    }
    for (std::uint32_t id : ids) {
        if (root_of(id) != first) {
            slot.store(id | kNodeMixed, std::memory_order_relaxed);
            return false;
        }
    }
    slot.store(static_cast<std::uint32_t>(first), std::memory_order_relaxed);
    return hidden(first);
}

class FrozenRootsFilterOps final : public search::SearchFilter {
public:
    using Context = FrozenRootsFilter;

    // The node question about the points `ids` with their cache entry.
    static bool skip_ids(const FrozenRootsFilter& c, std::uint32_t& cached, std::span<const std::uint32_t> ids) {
        const std::uint32_t target = c.roots[c.query];
        return frozen_skip_ids(
            cached, ids, [&](std::uint64_t p) { return c.roots[p]; }, [&](std::uint64_t r) { return r == target; });
    }
    bool skip_node(const void* context, std::span<const std::uint32_t> ids) const override {
        const auto& c = *static_cast<const FrozenRootsFilter*>(context);
        VN_CHECK(!ids.empty() && ids[0] < c.cache_len, "node key out of range");
        return skip_ids(c, c.cache[ids[0]], ids);
    }
    bool skip_point(const void* context, std::uint64_t point) const override {
        const auto& c = *static_cast<const FrozenRootsFilter*>(context);
        if (point == c.query) return true;
        return c.roots[point] == c.roots[c.query];
    }
};

// Root of p in a parent array without compressing the path: a read that
// several threads may make at once while nobody joins.
inline std::uint64_t root_without_compression(const std::vector<std::uint64_t>& parent, std::uint64_t p) {
    VN_CHECK(p < parent.size(), "union-find id out of range");
    while (parent[p] != p) p = parent[p];
    return p;
}

// Hides the points of two components (the query's and the one it is about
// to join; the same root twice hides one) of a union-find nobody changes
// while the filter is in use.
struct TwoComponentsFilter {
    const std::vector<std::uint64_t>* parent;
    std::uint32_t* cache;
    std::size_t cache_len;
    std::uint64_t first_root, second_root;
};

class TwoComponentsFilterOps final : public search::SearchFilter {
public:
    using Context = TwoComponentsFilter;

    // The node question about the points `ids` with their cache entry.
    static bool skip_ids(const TwoComponentsFilter& c, std::uint32_t& cached, std::span<const std::uint32_t> ids) {
        return frozen_skip_ids(
            cached, ids, [&](std::uint64_t p) { return root_without_compression(*c.parent, p); },
            [&](std::uint64_t r) { return r == c.first_root || r == c.second_root; });
    }
    bool skip_node(const void* context, std::span<const std::uint32_t> ids) const override {
        const auto& c = *static_cast<const TwoComponentsFilter*>(context);
        VN_CHECK(!ids.empty() && ids[0] < c.cache_len, "node key out of range");
        return skip_ids(c, c.cache[ids[0]], ids);
    }
    bool skip_point(const void* context, std::uint64_t point) const override {
        const auto& c = *static_cast<const TwoComponentsFilter*>(context);
        const std::uint64_t r = root_without_compression(*c.parent, point);
        return r == c.first_root || r == c.second_root;
    }
};

// One of the filters above (`Ops` over its context), and whole cover-tree
// subtrees whose points it would all hide: `subtree_cache` holds one entry
// per cover-tree node, of the node cache's kinds, read and written like the
// node cache. With `Exact` the dropped subtrees are set aside and still
// count in the searcher's lower bound (for searches that read it as they
// go); without, they no longer count (for complete searches).
template <class Ops>
struct SubtreesOf {
    typename Ops::Context points;
    const search::CoverSubtrees* subtrees;
    std::uint32_t* subtree_cache;
};

template <class Ops, bool Exact>
class SubtreeFilterOps final : public search::SearchFilter {
public:
    bool skip_node(const void* context, std::span<const std::uint32_t> ids) const override {
        return Ops().skip_node(&static_cast<const SubtreesOf<Ops>*>(context)->points, ids);
    }
    bool skip_point(const void* context, std::uint64_t point) const override {
        return Ops().skip_point(&static_cast<const SubtreesOf<Ops>*>(context)->points, point);
    }
    bool skip_subtree(const void* context, std::uint32_t node) const override {
        const auto& c = *static_cast<const SubtreesOf<Ops>*>(context);
        const std::span<const std::uint32_t> ids = c.subtrees->of(node);
        if (ids.empty()) return false;
        return Ops::skip_ids(c.points, c.subtree_cache[node], ids);
    }
    bool drops_subtrees() const override { return true; }
    bool exact_lower_bound() const override { return Exact; }
};

// The state every construction starts from: the components, the node cache
// and the query that names one row of the context at a time.
template <class T>
struct Run {
    const search::SearchIndex<T>& index;
    search::SearchQuery<T> query;
    SingleLinkComponents<T> components;
    NodeCache cache;
    search::CoverSubtrees subtrees;
    NodeCache subtree_cache;  // empty unless searches drop subtrees
    bool exact_bound = false;  // dropped subtrees still count in lower_bound()

    Run(const search::SearchIndex<T>& idx, const search::SearchContext<T>& context)
        : index(idx),
          query(search::SearchQuery<T>::of_row(context, 0)),
          components(context.data.rows),
          cache(context.data.rows, kNodeUnknown) {
        VN_CHECK(context.data.rows < (std::uint64_t{1} << 31), "too many points for the node cache");
    }

    std::uint64_t n() const noexcept { return components.n; }

    // The next point outside i's component (root read now) from searcher s.
    std::optional<search::Neighbor<T>> next_outside(search::PrioritySearcher<T>& s, std::uint64_t i) {
        query.row = i;
        return next_outside_root(s, components.find_root(i));
    }

    // Complete searches over a cover tree (each one's answer is certain only
    // at its end) drop whole subtrees of the query's component where that
    // keeps the order of what they report.
    void drop_subtrees(const search::SearchContext<T>& context) {
        if (!search::cover_subtree_drops_keep_order(index, context)) return;
        subtrees = search::cover_subtrees(index.cover);
        subtree_cache.assign(index.cover.size(), kNodeUnknown);
    }

    // The same for searches that read the searcher's lower bound as they go
    // (never narrowing its upper limit): the dropped subtrees are set aside
    // and still count in the bound, so the searches see the same points and
    // the same bounds as without the drops.
    void set_aside_subtrees(const search::SearchContext<T>& context) {
        drop_subtrees(context);
        exact_bound = true;
    }

    // The next point outside the component of root `r` from searcher s, for
    // the query row set in `query`; whole subtrees of that component are
    // dropped when drop_subtrees() allowed it.
    std::optional<search::Neighbor<T>> next_outside_root(search::PrioritySearcher<T>& s, std::uint64_t r) {
        const ComponentFilter<T> filter{&components, &cache, r};
        if (subtree_cache.empty()) return s.next_neighbor_filtered(query, &filter, component_filter_ops<T>());
        const ComponentSubtreeFilter<T> subtree_filter{filter, &subtrees, &subtree_cache};
        return s.next_neighbor_filtered(query, &subtree_filter, component_subtree_filter_ops<T>(exact_bound));
    }

    // Calls step(searcher, i, next, scratch) for every point i on the pool
    // while every point is still its own component and nothing joins them:
    // next() is the searcher's next point other than i, through a filter
    // that reads no union-find and gives the answers the component filter
    // would give. One searcher and one
    // scratch vector serve a range of points; with `own`, point i searches
    // instead with a new searcher of its own, kept in own[i], through the
    // subtree filter where the searches drop subtrees (set aside, as
    // next_outside_root would). The error of an interruption when one
    // stopped it.
    template <class Step>
    std::optional<api::Error> every_point_alone(Step&& step, std::vector<Searcher<T>>* own = nullptr) {
        std::vector<std::uint32_t> identity(n());
        for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<std::uint32_t>(i);
        const FrozenRootsFilterOps ops;
        const SubtreeFilterOps<FrozenRootsFilterOps, true> subtree_ops;
        const bool drop = own != nullptr && !subtree_cache.empty();
        VN_CHECK(!drop || exact_bound, "own searchers drop subtrees only to set them aside");
        const auto stopped = for_each_range(n(), 64, [&](std::size_t begin, std::size_t end) {
            Searcher<T> shared = own == nullptr ? search::priority_searcher(index) : nullptr;
            search::SearchQuery<T> q = query;
            std::vector<std::size_t> scratch;
            for (std::size_t i = begin; i < end; ++i) {
                if (auto text = api::check_interrupted()) return text;
                q.row = i;
                if (own != nullptr && !(*own)[i]) (*own)[i] = search::priority_searcher(index);
                search::PrioritySearcher<T>& searcher = own == nullptr ? *shared : *(*own)[i];
                const FrozenRootsFilter filter{identity.data(), cache.data(), cache.size(), i};
                const SubtreesOf<FrozenRootsFilterOps> subtree_filter{filter, &subtrees, subtree_cache.data()};
                step(searcher, static_cast<std::uint64_t>(i),
                     [&] {
                         return drop ? searcher.next_neighbor_filtered(q, &subtree_filter, subtree_ops)
                                     : searcher.next_neighbor_filtered(q, &filter, ops);
                     },
                     scratch);
            }
            return std::optional<std::string>();
        });
        if (stopped) return api::Error::runtime(*stopped);
        return std::nullopt;
    }

    // Removes from the top of `heap` every candidate inside i's component.
    void skip_inner(Heap<T>& heap, std::uint64_t i) {
        if (heap.empty()) return;
        const std::uint64_t r = components.find_root(i);
        search::Neighbor<T> dropped;
        while (!heap.empty() && components.find_root(heap.top().index) == r) heap.pop(dropped);
    }

    // The same for a heap whose entries inside i's component are never read
    // again: after a few such entries came to the top, all of them are
    // dropped in one sweep, which leaves the same entries on top.
    void prune_inner(Heap<T>& heap, std::uint64_t i) {
        if (heap.empty()) return;
        const std::uint64_t r = components.find_root(i);
        search::Neighbor<T> dropped;
        for (int k = 0; k < 16; ++k) {
            if (heap.empty() || components.find_root(heap.top().index) != r) return;
            heap.pop(dropped);
        }
        if (heap.empty() || components.find_root(heap.top().index) != r) return;
        heap.remove_if([&](const search::Neighbor<T>& c) { return components.find_root(c.index) == r; });
    }

    MergeHistory<T> finish() { return edges_to_merge_history(std::move(components)); }
};

}  // namespace

// ---------------------------------------------------------------- Boruvka

namespace {

template <class T>
using FoundEdge = typename SingleLinkComponents<T>::Edge;

// A point's first search from its searcher s: next() gives the searcher's
// next neighbour (or none), counts(p) whether neighbour p is a candidate;
// candidates at distance 0 go to zero(p), which returns false to end the
// search there, the others to `heap`, until the searcher's lower bound
// (read after every neighbour) reaches the nearest in the heap.
template <class T, class Next, class Counts, class Zero>
void first_candidates(search::PrioritySearcher<T>& s, Heap<T>& heap, Next&& next, Counts&& counts, Zero&& zero) {
    const T lb0 = s.lower_bound();
    if (std::isinf(lb0) || std::isnan(lb0)) return;
    T top = kInf<T>;
    for (;;) {
        auto nb = next();
        if (!nb) break;
        if (counts(nb->index)) {
            if (nb->distance == T(0)) {
                if (!zero(nb->index)) return;
            } else {
                heap.push(*nb);
                top = heap.top().distance;
            }
        }
        if (!(s.lower_bound() < top)) break;
    }
}

// The first searches of the constructions that keep a searcher and a heap of
// candidates per point, made on the pool as if every point were alone, each
// until it met a point at distance 0 (`met_zero`), settled in point order: a
// point joined at 0 by an earlier one drops its search and candidates; a
// point that met a distance 0 drops its candidates and searches again with
// redo(j), joining as it goes (redo sets its searcher); then keep(j) for a
// point left with candidates, and its searcher is dropped otherwise. The
// error of an interruption when one stopped it.
template <class T, class Redo, class Keep>
std::optional<api::Error> settle_first_searches(Run<T>& run, std::vector<Searcher<T>>& searchers,
                                                std::vector<Heap<T>>& heaps, const std::vector<char>& met_zero,
                                                Redo&& redo, Keep&& keep) {
    for (std::uint64_t j = 0; j < run.n(); ++j) {
        if (auto e = interrupted<T>()) return e;
        if (run.components.component_size(j) >= 2) {
            searchers[j].reset();
            heaps[j] = Heap<T>();
            continue;
        }
        if (met_zero[j]) {
            heaps[j] = Heap<T>();
            redo(j);
        }
        if (!heaps[j].empty()) {
            keep(j);
        } else {
            searchers[j].reset();
        }
    }
    return std::nullopt;
}

// The candidate of a component in a Boruvka pass: its nearest outside
// distance and the point with the smallest id at that distance.
template <class T>
struct Proposal {
    T distance;
    std::uint64_t point;
};

// The proposals of a pass in the order they are tried: ascending distance,
// equal distances by point id.
template <class T>
void sort_proposals(std::vector<Proposal<T>>& proposals) {
    std::stable_sort(proposals.begin(), proposals.end(), [](const Proposal<T>& a, const Proposal<T>& b) {
        if (search::distance_before(a.distance, b.distance)) return true;
        if (search::distance_before(b.distance, a.distance)) return false;
        return a.point < b.point;
    });
}

// Replays the edges the passes found into the components, in ascending
// weight, then first point, then second point, and builds the history.
template <class T>
MergeHistory<T> replay_found(Run<T>& run, std::vector<FoundEdge<T>>& found) {
    std::stable_sort(found.begin(), found.end(), [](const FoundEdge<T>& a, const FoundEdge<T>& b) {
        if (search::distance_before(a.weight, b.weight)) return true;
        if (search::distance_before(b.weight, a.weight)) return false;
        if (a.i != b.i) return a.i < b.i;
        return a.j < b.j;
    });
    for (const FoundEdge<T>& e : found) {
        if (run.components.union_and_record(e.i, e.j, e.weight) && run.components.complete()) break;
    }
    return run.finish();
}

// Every point's root in `sets` (one entry per point), as read by the filters
// and walks of a pass over fixed components.
inline void read_roots(UnionFind<std::uint64_t>& sets, std::vector<std::uint32_t>& roots) {
    for (std::size_t k = 0; k < roots.size(); ++k) roots[k] = static_cast<std::uint32_t>(sets.find(k));
}

// Distances without core values: the reach of two points is their distance.
template <class T>
struct PlainReach {
    T operator()(T, T, T d) const noexcept { return d; }
};

// Whether the Boruvka passes can be computed over a kd-tree built for the
// call instead of the points' streams. Over a vantage-point tree built with
// the call's distance on finite data (no distance overflows), every bound a
// stream holds lies strictly below the distances of the points it has not
// reported yet (the bounds are loosened by a margin far above the rounding
// of the distances), except a bound of 0. A stream that stops once its
// bound reaches its nearest candidate outside the component, at a distance
// w > 0, has therefore reported every point at distance w: each point's
// candidates at its nearest outside distance are all of the points at that
// distance, whatever order the stream took. The passes then depend only on
// the distances, which the kd-tree measures with the same kernel.
//
// A cover-tree stream may stop at its nearest outside distance w with other
// points at w still held back, so which of them a proposer joins follows
// its order. Its nearest outside distances are exact all the same: passes in
// which no proposer has two points outside its component at its distance
// depend only on the distances there too. Over a cover tree the kd-tree
// passes therefore serve rows that are all different, and are given up for
// the streams at the first proposal that meets such a tie.
template <class T>
bool passes_over_kd(const search::SearchIndex<T>& index, const search::SearchContext<T>& context) {
    const bool tree = index.kind == search::IndexKind::VPTree || index.kind == search::IndexKind::CoverTree;
    return tree && !index.measure_all && context.data.rows >= 2 &&
           context.data.cols > 0 && context.distance != nullptr && context.distance->kind() == index.distance &&
           search::finite_kd_distances(context);
}

// The Boruvka construction with the nearest outside distances of every pass
// taken from a kd-tree (see passes_over_kd): the same joins, in the same
// order, as the searchers' passes. Nothing when a pair of different rows
// lies at distance 0 (squares that underflow): the preparation's joins then
// follow the streams' order, and the caller runs the streams instead. Over
// a cover tree, also nothing when two rows are equal or a proposal meets a
// tie (see passes_over_kd).
template <class T>
std::optional<api::Result<MergeHistory<T>>> boruvka_over_kd(const search::SearchIndex<T>& index,
                                                            const search::SearchContext<T>& context) {
    Run<T> run(index, context);
    const std::uint64_t n = run.n();
    const bool ties_follow_stream = index.kind == search::IndexKind::CoverTree;
    const api::View2D<T>& data = context.data;
    const std::size_t d = data.cols;

    // Rows at distance 0 are equal rows: the first of each group of equal
    // rows is prepared and joins the others at 0 (in any order, the edges
    // replay the same); the others never propose.
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    auto row_before = [&](std::uint32_t a, std::uint32_t b) {
        const T* x = data.row_start(a);
        const T* y = data.row_start(b);
        for (std::size_t j = 0; j < d; ++j) {
            if (x[j] < y[j]) return true;
            if (y[j] < x[j]) return false;
        }
        return false;
    };
    std::stable_sort(order.begin(), order.end(), row_before);
    std::vector<std::uint32_t> first(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t p = order[k];
        first[p] = (k > 0 && !row_before(order[k - 1], p)) ? first[order[k - 1]] : p;
    }
    std::vector<std::uint32_t> proposers;
    for (std::uint32_t p = 0; p < n; ++p)
        if (first[p] == p) proposers.push_back(p);
    if (ties_follow_stream && proposers.size() < n) return std::nullopt;

    UnionFind<std::uint64_t> sets(n);
    for (std::uint64_t p = 0; p < n; ++p)
        if (first[p] != p) sets.join(first[p], p);

    const std::vector<T> zero_core(n, T(0));
    using Outside = search::OutsideReach<T, PlainReach<T>>;
    using Query = typename Outside::Query;
    using Scratch = typename Outside::GroupScratch;
    Outside outside(context, zero_core);
    const auto& groups = outside.groups();
    constexpr std::uint32_t kNoPoint = ~std::uint32_t{0};
    std::vector<std::uint32_t> roots(n);
    read_roots(sets, roots);
    outside.label(roots);

    // For every group of neighbouring rows, on the pool: a query for each
    // proposer p of the group with want(p), walk(qs, scratch) over them,
    // then settle(x) for each query. The interruption's text when one
    // stopped it.
    auto group_walks = [&](auto&& want, auto&& walk, auto&& settle) {
        return for_each_range(groups.size(), 4, [&](std::size_t begin, std::size_t end) {
            Scratch scratch;
            std::vector<Query> qs;
            for (std::size_t g = begin; g < end; ++g) {
                if (auto text = api::check_interrupted()) return text;
                qs.clear();
                for (std::uint32_t m = groups[g].first; m < groups[g].second; ++m) {
                    const std::uint32_t p = outside.point_at(m);
                    if (first[p] == p && want(p)) qs.push_back({p, roots[p], kInf<T>, kInf<T>, kInf<T>, kNoPoint});
                }
                if (qs.empty()) continue;
                walk(std::span<Query>(qs), scratch);
                for (const Query& x : qs) settle(x);
            }
            return std::optional<std::string>();
        });
    };

    // The nearest kList points of every proposer outside its group of equal
    // rows, ascending by (distance, id). A point outside the proposer's
    // component that comes first in the list gives its nearest outside
    // distance; when that distance lies below the last one listed (or the
    // list holds every point), the list holds every point at it.
    constexpr std::size_t kList = 8;
    constexpr std::size_t kScreenColumns = 5;
    constexpr std::size_t kScreenRows = 64;
    std::vector<T> list_dist(api::require_buffer<T>(n, kList), kInf<T>);
    std::vector<std::uint32_t> list_point(n * kList, kNoPoint);
    std::vector<std::uint8_t> list_len(n, 0);
    // Enters (reach, id) into p's list when it belongs there; the last
    // distance listed once the list is full, +inf before.
    auto enter = [&](std::uint32_t p, std::uint32_t id, T reach) {
        T* dist = list_dist.data() + std::size_t{p} * kList;
        std::uint32_t* point = list_point.data() + std::size_t{p} * kList;
        std::size_t len = list_len[p];
        auto before = [&](std::size_t at) { return reach < dist[at] || (reach == dist[at] && id < point[at]); };
        if (len == kList && !before(kList - 1)) return dist[kList - 1];
        std::size_t at = len == kList ? kList - 1 : len;
        if (len < kList) list_len[p] = static_cast<std::uint8_t>(++len);
        for (; at > 0 && before(at - 1); --at) {
            dist[at] = dist[at - 1];
            point[at] = point[at - 1];
        }
        dist[at] = reach;
        point[at] = id;
        return len == kList ? dist[kList - 1] : kInf<T>;
    };
    // With no two rows equal, a proposer's list is its kList + 1 nearest rows
    // in (distance, id) order less itself. The symmetric matrix-product
    // screen gives those lists exactly as a scan with the same kernel orders
    // them, and from kScreenColumns columns in a fraction of the time of the
    // scans below, which serve whatever it cannot bound.
    bool screened = false;
    if (proposers.size() == n && d >= kScreenColumns && n >= kScreenRows) {
        if (const auto rows = search::ScreenedRows<T>::prepare(data, nullptr, context.distance->kind())) {
            auto emit = [&](std::uint64_t p, search::NeighborList<T>& list) {
                std::size_t len = 0;
                for (const search::Neighbor<T>& e : list) {
                    if (len == kList) break;
                    if (e.index == p) continue;
                    list_dist[p * kList + len] = e.distance;
                    list_point[p * kList + len] = static_cast<std::uint32_t>(e.index);
                    ++len;
                }
                list_len[p] = static_cast<std::uint8_t>(len);
            };
            if (auto failed = search::screened_all_points(*rows, kList + 1, emit))
                return api::Result<MergeHistory<T>>(std::move(*failed));
            screened = true;
        }
    }
    std::optional<std::string> listed;
    const bool few_leaves =
        std::ldexp(double{search::kKdBucket}, static_cast<int>(std::min<std::size_t>(d + 2, 60))) >
        static_cast<double>(n);
    if (!screened && few_leaves) {
        // Fewer than about 2^(d + 2) leaves: the tree cannot split every axis
        // twice, its walks measure a large share of the points at a higher
        // cost per point than a plain scan, so every proposer measures all
        // points.
        listed = for_each_range(proposers.size(), 8, [&](std::size_t begin, std::size_t end) {
            return api::with_distance<T>(context.distance->kind(), [&](auto kernel) -> std::optional<std::string> {
                using K = decltype(kernel);
                for (std::size_t i = begin; i < end; ++i) {
                    if (auto text = api::check_interrupted()) return text;
                    const std::uint32_t p = proposers[i];
                    const search::KernelRowDistance<T, K> dist(std::span<const T>(data.row_start(p), d), data);
                    T last = kInf<T>;
                    for (std::uint32_t q = 0; q < n; ++q) {
                        if (roots[q] == roots[p]) continue;
                        const T reach = dist(q);
                        if (reach <= last) last = enter(p, q, reach);
                    }
                }
                return std::nullopt;
            });
        });
    } else if (!screened) {
        listed = group_walks(
            [](std::uint32_t) { return true; },
            [&](std::span<Query> qs, Scratch& s) {
                outside.walk(qs, [](std::uint32_t) { return kInf<T>; },
                             [&](Query& x, std::uint32_t id, T reach) {
                                 if (reach <= x.best) x.best = x.found = enter(x.p, id, reach);
                             },
                             s);
            },
            [](const Query&) {});
    }
    if (listed) return api::Result<MergeHistory<T>>(api::Error::runtime(*listed));
    for (const std::uint32_t p : proposers)
        if (list_len[p] > 0 && list_dist[std::size_t{p} * kList] == T(0)) return std::nullopt;
    for (std::uint64_t p = 0; p < n; ++p)
        if (first[p] != p) run.components.union_and_record(first[p], p, T(0));
    const std::uint64_t needed = n - 1 - run.components.merged;
    std::vector<FoundEdge<T>> found;
    found.reserve(needed);

    // least[p]: p's nearest outside distance when it is at most its
    // component's choice (+inf otherwise), near[p] the smallest id at that
    // distance, listed[p] whether p's list holds every point at it; floor[p]
    // stays below p's nearest outside distance from pass to pass (components
    // only grow). limit[r] falls to component r's choice as distances are
    // found.
    std::vector<T> least(n, kInf<T>), floor(n, T(0));
    std::vector<std::uint32_t> near(n, kNoPoint);
    std::vector<char> listed_ties(n, 0), walk(n, 0);
    std::vector<std::atomic<T>> limit(n);
    auto lower_limit = [&](std::uint32_t r, T key) { api::atomic_fetch_min(limit[r], key); };
    std::vector<T> best_dist(n, kInf<T>);
    std::vector<std::uint64_t> best_point(n, ~std::uint64_t{0});
    std::vector<Proposal<T>> proposals;
    std::vector<std::vector<std::uint32_t>> ties;
    for (bool first_pass = true; found.size() < needed; first_pass = false) {
        if (auto e = interrupted<T>()) return api::Result<MergeHistory<T>>(*e);
        if (!first_pass) {
            read_roots(sets, roots);
            outside.label(roots);
        }
        for (std::uint64_t k = 0; k < n; ++k) limit[k].store(kInf<T>, std::memory_order_relaxed);
        // From the lists first: they settle most points and give every
        // component a bound on its choice before any walk.
        for (const std::uint32_t p : proposers) {
            const std::size_t len = list_len[p];
            const T* dist = list_dist.data() + std::size_t{p} * kList;
            const std::uint32_t* point = list_point.data() + std::size_t{p} * kList;
            const std::uint32_t r = roots[p];
            least[p] = kInf<T>;
            near[p] = kNoPoint;
            listed_ties[p] = 0;
            walk[p] = 0;
            std::size_t at = 0;
            while (at < len && roots[point[at]] == r) ++at;
            if (at < len) {
                least[p] = floor[p] = dist[at];
                near[p] = point[at];
                listed_ties[p] = len < kList || dist[at] < dist[kList - 1];
                lower_limit(r, dist[at]);
            } else if (len == kList) {
                floor[p] = std::fmax(floor[p], dist[kList - 1]);
                walk[p] = 1;
            }
        }
        // The others walk the kd-tree, within their component's bound.
        const auto stopped = group_walks(
            [&](std::uint32_t p) { return walk[p] && !(floor[p] > limit[roots[p]].load(std::memory_order_relaxed)); },
            [&](std::span<Query> qs, Scratch& s) {
                outside.least_group(
                    qs, [&](std::uint32_t r) { return limit[r].load(std::memory_order_relaxed); }, s);
            },
            [&](const Query& x) {
                least[x.p] = x.found;
                near[x.p] = x.near;
                floor[x.p] = x.found < kInf<T> ? x.found : std::fmax(floor[x.p], x.floor);
                lower_limit(x.r, x.found);
            });
        if (stopped) return api::Result<MergeHistory<T>>(api::Error::runtime(*stopped));
        // Each component proposes its nearest outside distance, from the
        // point of smallest id that has it.
        proposals.clear();
        for (const std::uint32_t p : proposers) {
            const std::uint32_t r = roots[p];
            if (least[p] < best_dist[r]) {
                if (best_point[r] == ~std::uint64_t{0}) proposals.push_back({kInf<T>, r});
                best_dist[r] = least[p];
                best_point[r] = p;
            }
        }
        for (auto& c : proposals) {
            const std::uint64_t r = c.point;
            c = {best_dist[r], best_point[r]};
            best_dist[r] = kInf<T>;
            best_point[r] = ~std::uint64_t{0};
        }
        if (proposals.empty()) break;
        sort_proposals(proposals);
        // The points at the proposed distance from each proposer outside its
        // component (the candidates it holds at that distance), in id order.
        ties.resize(proposals.size());
        const auto tied = for_each_range(proposals.size(), 8, [&](std::size_t begin, std::size_t end) {
            Scratch scratch;
            for (std::size_t c = begin; c < end; ++c) {
                if (auto text = api::check_interrupted()) return text;
                const auto p = static_cast<std::uint32_t>(proposals[c].point);
                const T w = proposals[c].distance;
                if (listed_ties[p]) {
                    ties[c].clear();
                    const std::size_t len = list_len[p];
                    for (std::size_t at = 0; at < len; ++at) {
                        const std::uint32_t q = list_point[std::size_t{p} * kList + at];
                        if (list_dist[std::size_t{p} * kList + at] == w && roots[q] != roots[p]) ties[c].push_back(q);
                    }
                } else {
                    outside.at_reach(p, roots[p], w, ties[c], scratch);
                }
            }
            return std::optional<std::string>();
        });
        if (tied) return api::Result<MergeHistory<T>>(api::Error::runtime(*tied));
        if (ties_follow_stream)
            for (const auto& t : ties)
                if (t.size() > 1) return std::nullopt;
        // A proposer joins the smallest id still outside its component at
        // its distance; none left (its component was joined earlier in the
        // pass) skips it.
        for (std::size_t c = 0; c < proposals.size(); ++c) {
            if (found.size() >= needed) break;
            const std::uint64_t p = proposals[c].point;
            const std::uint64_t r = sets.find(p);
            for (const std::uint32_t q : ties[c]) {
                if (sets.find(q) == r) continue;
                sets.join(p, q);
                found.push_back({p, q, proposals[c].distance});
                break;
            }
        }
    }
    return api::Result<MergeHistory<T>>(replay_found(run, found));
}

}  // namespace

template <math::Float T>
api::Result<MergeHistory<T>> boruvka_searchers_single_link(const search::SearchIndex<T>& index,
                                                           const search::SearchContext<T>& context) {
    if (passes_over_kd(index, context)) {
        if (auto out = boruvka_over_kd(index, context)) return std::move(*out);
    }
    Run<T> run(index, context);
    // The passes' searches read their lower bounds: subtrees of a point's
    // component are set aside, not dropped.
    run.drop_subtrees(context);
    const std::uint64_t n = run.n();
    UnionFind<std::uint64_t> sets(n);
    // Every point keeps a searcher, paused between its searches: a
    // cover-tree stream's pending work grows with the data.
    std::vector<Searcher<T>> searchers(n);
    const bool in_order = !run.subtree_cache.empty();
    std::vector<Heap<T>> heaps(n);
    std::vector<char> present(n, 0);

    // Preparation: every point's nearest candidates; points at distance 0
    // join at once and get no searcher of their own. The first searches run
    // on the pool as if every point were alone, each until it meets a point
    // at distance 0: up to there a point's search reads no component. Then,
    // in point order, a point joined at 0 by an earlier one drops its
    // search, and a point that met a distance 0 searches again here,
    // joining as it goes.
    std::vector<char> met_zero(n, 0);
    auto alone = [&](search::PrioritySearcher<T>& s, std::uint64_t j) {
        search::SearchQuery<T> query = run.query;
        query.row = j;
        first_candidates<T>(
            s, heaps[j], [&] { return s.next_neighbor(query); }, [&](std::uint64_t p) { return p != j; },
            [&](std::uint64_t) {
                met_zero[j] = 1;
                return false;
            });
    };
    if (n > 0) searchers[0] = search::priority_searcher(index);  // a refused index fails on this thread
    const auto stopped = for_each_range(n, 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) {
            if (auto text = api::check_interrupted()) return text;
            if (!searchers[j]) searchers[j] = search::priority_searcher(index);
            alone(*searchers[j], j);
            searchers[j]->pause(in_order);
        }
        return std::optional<std::string>();
    });
    if (stopped) return api::Error::runtime(*stopped);
    const auto settled = settle_first_searches(
        run, searchers, heaps, met_zero,
        [&](std::uint64_t j) {
            auto s = search::priority_searcher(index);
            run.query.row = j;
            first_candidates<T>(
                *s, heaps[j], [&] { return s->next_neighbor(run.query); },
                [&](std::uint64_t p) { return p != j && sets.find(p) != sets.find(j); },
                [&](std::uint64_t p) {
                    sets.join(j, p);
                    run.components.union_and_record(j, p, T(0));
                    return true;
                });
            s->pause(in_order);
            searchers[j] = std::move(s);
        },
        [&](std::uint64_t j) { present[j] = 1; });
    if (settled) return *settled;

    const std::uint64_t needed = n - 1 - run.components.merged;
    std::vector<FoundEdge<T>> found;
    found.reserve(needed);
    std::vector<T> best_dist(n);
    std::vector<std::uint64_t> best_point(n);
    constexpr std::uint64_t kNone = ~std::uint64_t{0};
    std::vector<Proposal<T>> candidates;
    std::vector<std::uint32_t> roots(n);
    const FrozenRootsFilterOps frozen_ops;
    const SubtreeFilterOps<FrozenRootsFilterOps, true> frozen_subtree_ops;
    search::Neighbor<T> dropped;
    auto clean = [&](std::uint64_t k, std::uint64_t r) {
        while (!heaps[k].empty() && sets.find(heaps[k].top().index) == r) heaps[k].pop(dropped);
    };
    while (found.size() < needed) {
        if (auto e = interrupted<T>()) return *e;
        std::fill(best_dist.begin(), best_dist.end(), kInf<T>);
        std::fill(best_point.begin(), best_point.end(), kNone);
        // Every point's searches touch only its own searcher and heap and
        // read the components fixed for the pass: they run in parallel; the
        // best of every component is then taken in point order.
        read_roots(sets, roots);
        auto pass = [&](std::uint64_t k) {
            if (!present[k]) return;
            const std::uint32_t r = roots[k];
            search::Neighbor<T> gone;
            while (!heaps[k].empty() && roots[heaps[k].top().index] == r) heaps[k].pop(gone);
            bool refill = true;
            if (!heaps[k].empty()) {
                VN_CHECK(searchers[k] != nullptr, "searcher must exist for active heap");
                refill = heaps[k].top().distance > searchers[k]->lower_bound();
            }
            if (refill && searchers[k]) {
                auto& s = *searchers[k];
                T t = top_distance(heaps[k]);
                if (s.lower_bound() < t) {
                    search::SearchQuery<T> query = run.query;
                    query.row = k;
                    const FrozenRootsFilter filter{roots.data(), run.cache.data(), run.cache.size(), k};
                    const SubtreesOf<FrozenRootsFilterOps> subtree_filter{filter, &run.subtrees, run.subtree_cache.data()};
                    for (;;) {
                        auto nb = run.subtree_cache.empty()
                                      ? s.next_neighbor_filtered(query, &filter, frozen_ops)
                                      : s.next_neighbor_filtered(query, &subtree_filter, frozen_subtree_ops);
                        if (!nb) break;
                        heaps[k].push(*nb);
                        t = heaps[k].top().distance;
                        if (!(s.lower_bound() < t)) break;
                    }
                }
            }
            if (heaps[k].empty()) {
                present[k] = 0;
                searchers[k].reset();
                heaps[k] = Heap<T>();
            } else if (searchers[k]) {
                searchers[k]->pause(in_order);
            }
        };
        if (n > 0) pass(0);  // a failed check raises on the calling thread
        std::atomic<bool> stop{false};
        std::mutex stop_mutex;
        std::optional<std::string> stop_text;
        api::parallel::for_each_index((n + 7) / 8, [&](std::size_t piece) {
            const std::uint64_t end = std::min<std::uint64_t>(n, piece * 8 + 8);
            for (std::uint64_t k = std::max<std::uint64_t>(1, piece * 8); k < end; ++k) {
                if (stop.load(std::memory_order_relaxed)) return;
                if (auto text = api::check_interrupted()) {
                    std::lock_guard<std::mutex> lock(stop_mutex);
                    if (!stop_text) stop_text = std::move(text);
                    stop.store(true, std::memory_order_relaxed);
                    return;
                }
                pass(k);
            }
        });
        if (stop_text) return api::Error::runtime(*stop_text);
        for (std::uint64_t k = 0; k < n; ++k) {
            if (!present[k]) continue;
            const std::uint64_t r = roots[k];
            if (heaps[k].top().distance < best_dist[r]) {
                best_dist[r] = heaps[k].top().distance;
                best_point[r] = k;
            }
        }
        candidates.clear();
        for (std::uint64_t r = 0; r < n; ++r)
            if (best_point[r] != kNone) candidates.push_back({best_dist[r], best_point[r]});
        if (candidates.empty()) break;
        sort_proposals(candidates);
        for (const Proposal<T>& c : candidates) {
            if (found.size() >= needed) break;
            const std::uint64_t p = c.point;
            if (!present[p]) continue;
            clean(p, sets.find(p));
            if (heaps[p].empty() || heaps[p].top().distance != c.distance) continue;
            search::Neighbor<T> q;
            heaps[p].pop(q);
            sets.join(p, q.index);
            found.push_back({p, q.index, c.distance});
        }
    }
    return replay_found(run, found);
}

// ---------------------------------------------------------------- heap of searchers

template <math::Float T>
api::Result<MergeHistory<T>> heap_of_searchers_single_link(const search::SearchIndex<T>& index,
                                                           const search::SearchContext<T>& context) {
    Run<T> run(index, context);
    run.set_aside_subtrees(context);
    const std::uint64_t n = run.n();
    std::vector<Searcher<T>> searchers(n);
    std::vector<Heap<T>> heaps(n);
    Heap<T> global;

    // Pulls from p's searcher until its lower bound reaches the nearest held
    // candidate.
    auto advance = [&](std::uint64_t p) {
        auto& s = *searchers[p];
        T t = top_distance(heaps[p]);
        if (!(s.lower_bound() < t)) return;
        for (;;) {
            auto nb = run.next_outside(s, p);
            if (!nb) return;
            heaps[p].push(*nb);
            t = heaps[p].top().distance;
            if (!(s.lower_bound() < t)) return;
        }
    };

    // The first searches run on the pool as if every point were alone, each
    // with its own searcher, until it meets a point at distance 0: up to
    // there a point's search sees only its own point hidden, as it would in
    // turn. Then, in point order, a point joined at 0 by an earlier one
    // drops its search, and a point that met a distance 0 searches again
    // here, joining as it goes.
    std::vector<char> met_zero(n, 0);
    // j's first search from its new searcher s with next() its next point
    // outside j's component: candidates until the searcher's lower bound
    // reaches the nearest; a point at distance 0 joins j at once, or, when
    // `alone`, stops the search and marks j.
    auto first_search = [&](search::PrioritySearcher<T>& s, std::uint64_t j, bool alone, auto&& next) {
        first_candidates<T>(
            s, heaps[j], next, [](std::uint64_t) { return true; },
            [&](std::uint64_t p) {
                if (alone) {
                    met_zero[j] = 1;
                    return false;
                }
                run.components.union_and_record(j, p, T(0));
                return true;
            });
    };
    if (n > 0) searchers[0] = search::priority_searcher(index);  // a refused index fails on this thread
    if (auto e = run.every_point_alone(
            [&](auto& s, std::uint64_t j, auto&& next, auto&) { first_search(s, j, true, next); }, &searchers))
        return *e;
    const auto settled = settle_first_searches(
        run, searchers, heaps, met_zero,
        [&](std::uint64_t j) {
            searchers[j] = search::priority_searcher(index);
            first_search(*searchers[j], j, false, [&] { return run.next_outside(*searchers[j], j); });
        },
        [&](std::uint64_t j) { global.push({j, heaps[j].top().distance}); });
    if (settled) return *settled;

    while (!run.components.complete()) {
        if (auto e = interrupted<T>()) return *e;
        search::Neighbor<T> entry;
        if (!global.pop(entry)) break;
        const std::uint64_t p = entry.index;
        run.skip_inner(heaps[p], p);
        if (!heaps[p].empty() && heaps[p].top().distance <= entry.distance) {
            search::Neighbor<T> q;
            heaps[p].pop(q);
            if (run.components.union_and_record(p, q.index, q.distance) && run.components.complete()) break;
        }
        if (searchers[p] && (heaps[p].empty() || heaps[p].top().distance > searchers[p]->lower_bound())) {
            run.skip_inner(heaps[p], p);
            advance(p);
        }
        if (!heaps[p].empty()) {
            global.push({p, heaps[p].top().distance});
        } else {
            searchers[p].reset();
        }
    }
    return run.finish();
}

// ---------------------------------------------------------------- restarting search

template <math::Float T>
api::Result<MergeHistory<T>> restarting_search_single_link(const search::SearchIndex<T>& index,
                                                           const search::SearchContext<T>& context) {
    Run<T> run(index, context);
    run.drop_subtrees(context);
    const std::uint64_t n = run.n();
    std::vector<std::optional<search::Neighbor<T>>> nearest(n);
    Heap<T> queue;
    auto s = search::priority_searcher(index);

    // The nearest point outside i's component at distance >= x from
    // searcher `s`, with next() the searcher's next point outside it.
    auto nearest_with = [&](search::PrioritySearcher<T>& s, std::uint64_t i, T x, auto&& next) {
        nearest[i].reset();
        s.restart_bounded(kInf<T>, floor_of(x));
        const T lb = s.lower_bound();
        if (std::isinf(lb) || std::isnan(lb)) return;
        T best = kInf<T>;
        for (;;) {
            auto nb = next();
            if (!nb) break;
            if (nb->distance < best) {
                nearest[i] = *nb;
                s.shrink_radius(nb->distance);
                best = nb->distance;
            }
            if (!(s.lower_bound() < best)) break;
        }
    };
    // Searches ahead. The answer of a search is the first point its stream
    // reports at the smallest distance outside i's component; when no other
    // point outside it lies at that distance, the answer is that nearest
    // point whatever the stream's order. Components only grow: a search run
    // on the components of an earlier moment, with the join the queued
    // entry is about to make already counted (its candidate's component
    // hidden too), sees every point the later search sees. So its nearest
    // point is the later answer when it was the only one at its distance,
    // the searches are exact (finite data whose distances cannot overflow)
    // and the point is still outside i's component when i's turn comes. The
    // first queued entries without a guess are searched on the pool while
    // the components stand still; a guess that fails the check is redone in
    // turn.
    struct Guess {
        T floor;
        bool unique;
        std::optional<search::Neighbor<T>> nearest;
    };
    const std::size_t ahead = 4 * api::parallel::current_pool_size();
    // The searches ahead drop whole subtrees of the two hidden components:
    // a cover-tree search that walked them point by point would cost more
    // than it saves, so over a cover tree they run only where its searches
    // drop subtrees.
    const bool drops = index.kind == search::IndexKind::VPTree || !run.subtree_cache.empty();
    const bool speculate = drops && ahead > 4 && n >= 2 * ahead && search::finite_kd_distances(context);
    std::vector<Guess> guesses(speculate ? n : 0);
    std::vector<char> guessed(speculate ? n : 0, 0);
    std::vector<search::Neighbor<T>> batch, taken;
    std::vector<Searcher<T>> ahead_searchers;
    const TwoComponentsFilterOps two_ops;
    const SubtreeFilterOps<TwoComponentsFilterOps, false> two_subtree_ops;
    // The guess of queued entry e = (i, x) from searcher `ps`: the nearest
    // point at distance >= x outside the components of i and of its
    // candidate, and whether another point lies at the same distance (the
    // search goes on while the lower bound does not exceed the best).
    auto guess_for = [&](search::PrioritySearcher<T>& ps, const search::Neighbor<T>& e) {
        const std::uint64_t i = e.index;
        Guess g{e.distance, true, std::nullopt};
        const auto& parent = run.components.parent;
        const std::uint64_t ri = root_without_compression(parent, i);
        const std::uint64_t rc = nearest[i] ? root_without_compression(parent, nearest[i]->index) : ri;
        const TwoComponentsFilter filter{&parent, run.cache.data(), run.cache.size(), ri, rc};
        const SubtreesOf<TwoComponentsFilterOps> subtree_filter{filter, &run.subtrees, run.subtree_cache.data()};
        search::SearchQuery<T> q = run.query;
        q.row = i;
        ps.restart_bounded(kInf<T>, floor_of(e.distance));
        const T lb = ps.lower_bound();
        if (std::isinf(lb) || std::isnan(lb)) return g;
        T best = kInf<T>;
        for (;;) {
            auto nb = run.subtree_cache.empty() ? ps.next_neighbor_filtered(q, &filter, two_ops)
                                                : ps.next_neighbor_filtered(q, &subtree_filter, two_subtree_ops);
            if (!nb) break;
            if (nb->distance < best) {
                g.nearest = *nb;
                g.unique = true;
                ps.shrink_radius(nb->distance);
                best = nb->distance;
            } else if (nb->distance == best) {
                g.unique = false;
            }
            if (!(ps.lower_bound() <= best)) break;
        }
        return g;
    };
    // Guesses for the first queued entries that have none (the queue's
    // order is total, so taking entries out and putting them back changes
    // nothing it pops later).
    auto guess_ahead = [&]() -> std::optional<api::Error> {
        batch.clear();
        taken.clear();
        search::Neighbor<T> e;
        while (batch.size() < ahead && taken.size() < 4 * ahead && queue.pop(e)) {
            taken.push_back(e);
            if (!guessed[e.index]) batch.push_back(e);
        }
        for (const auto& t : taken) queue.push(t);
        if (ahead_searchers.size() < batch.size()) ahead_searchers.resize(batch.size());
        for (std::size_t k = 0; k < batch.size(); ++k)
            if (!ahead_searchers[k]) ahead_searchers[k] = search::priority_searcher(index);
        const auto stopped = for_each_range(batch.size(), 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
                if (auto text = api::check_interrupted()) return text;
                guesses[batch[k].index] = guess_for(*ahead_searchers[k], batch[k]);
            }
            return std::optional<std::string>();
        });
        if (stopped) return api::Error::runtime(*stopped);
        for (const auto& b : batch) guessed[b.index] = 1;
        return std::nullopt;
    };
    // The same from the shared searcher (or i's guess when it holds),
    // pushed onto the queue when there is one.
    auto search_from = [&](std::uint64_t i, T x) {
        const std::uint64_t r = run.components.find_root(i);
        if (speculate && guessed[i]) {
            guessed[i] = 0;
            const Guess& g = guesses[i];
            if (g.unique && std::memcmp(&g.floor, &x, sizeof(T)) == 0 &&
                (!g.nearest || run.components.find_root(g.nearest->index) != r)) {
                nearest[i] = g.nearest;
                if (nearest[i]) queue.push({i, nearest[i]->distance});
                return;
            }
        }
        run.query.row = i;
        nearest_with(*s, i, x, [&] { return run.next_outside_root(*s, r); });
        if (nearest[i]) queue.push({i, nearest[i]->distance});
    };

    // Every point starts alone: the first searches are independent.
    if (auto e = run.every_point_alone([&](auto& ps, std::uint64_t i, auto&& next, auto&) {
            nearest_with(ps, i, T(0), next);
        }))
        return *e;
    for (std::uint64_t i = 0; i < n; ++i)
        if (nearest[i]) queue.push({i, nearest[i]->distance});
    while (!run.components.complete()) {
        if (auto e = interrupted<T>()) return *e;
        search::Neighbor<T> entry;
        if (!queue.pop(entry)) break;
        if (speculate && !guessed[entry.index]) {
            queue.push(entry);
            if (auto e = guess_ahead()) return *e;
            queue.pop(entry);
        }
        const std::uint64_t i = entry.index;
        VN_CHECK(nearest[i].has_value(), "queued point without a candidate");
        const search::Neighbor<T> c = *nearest[i];
        const std::uint64_t rj = run.components.find_root(c.index);
        const std::uint64_t ri = run.components.find_root(i);
        if (rj == ri) {
            search_from(i, entry.distance);
        } else {
            nearest[i].reset();
            run.components.union_and_record(i, c.index, c.distance);
            if (run.components.complete()) break;
            search_from(i, c.distance);
        }
    }
    return run.finish();
}

// ---------------------------------------------------------------- buffered search

template <math::Float T>
api::Result<MergeHistory<T>> buffered_search_single_link(const search::SearchIndex<T>& index,
                                                         const search::SearchContext<T>& context,
                                                         std::uint64_t slack) {
    VN_CHECK(context.data.rows > 0, "number of points must be positive");
    VN_CHECK(slack > 0, "slack must be positive");
    if (auto fits = search::check_stream_buffers(context.data.rows, slack, sizeof(search::Neighbor<T>)); !fits)
        return std::move(fits).error();
    Run<T> run(index, context);
    run.drop_subtrees(context);
    const std::uint64_t n = run.n();
    // A search returns each point once, so no buffer holds more than n - 1.
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(slack, n - 1 > 0 ? n - 1 : 1));
    std::vector<std::vector<search::Neighbor<T>>> buffers(n);
    std::vector<T> floor(n, T(0));
    Heap<T> queue;
    auto s = search::priority_searcher(index);
    std::vector<std::size_t> shared_worst;
    auto worse = [](const search::Neighbor<T>& a, const search::Neighbor<T>& b) {
        return a.distance < b.distance || (a.distance == b.distance && a.index < b.index);
    };

    // Refills i's buffer with the `keep` best points outside its component
    // at distance >= x, sorted by decreasing distance (stable), from
    // searcher `s` with next() its next point outside the component;
    // `worst` is scratch for a max-heap of buffer positions by (distance,
    // point).
    auto fill_with = [&](search::PrioritySearcher<T>& s, std::vector<std::size_t>& worst, std::uint64_t i, T x,
                         auto&& next) {
        auto& buf = buffers[i];
        buf.clear();
        worst.clear();
        s.restart_bounded(kInf<T>, floor_of(x));
        T radius = kInf<T>;
        auto by_position = [&](std::size_t a, std::size_t b) { return worse(buf[a], buf[b]); };
        for (;;) {
            if (!(s.lower_bound() < radius)) break;
            auto nb = next();
            if (!nb) break;
            if (nb->distance < x) continue;
            if (buf.size() < keep) {
                buf.push_back(*nb);
                if (buf.size() == keep) {
                    for (std::size_t k = 0; k < buf.size(); ++k) worst.push_back(k);
                    std::make_heap(worst.begin(), worst.end(), by_position);
                    radius = buf[worst.front()].distance;
                    s.shrink_radius(radius);
                }
            } else if (worse(*nb, buf[worst.front()])) {
                std::pop_heap(worst.begin(), worst.end(), by_position);
                buf[worst.back()] = *nb;
                std::push_heap(worst.begin(), worst.end(), by_position);
                radius = buf[worst.front()].distance;
                s.shrink_radius(radius);
            }
        }
        std::stable_sort(buf.begin(), buf.end(), [](const search::Neighbor<T>& a, const search::Neighbor<T>& b) {
            return a.distance > b.distance;
        });
    };
    auto fill = [&](std::uint64_t i, T x) {
        const std::uint64_t r = run.components.find_root(i);
        run.query.row = i;
        fill_with(*s, shared_worst, i, x, [&] { return run.next_outside_root(*s, r); });
    };

    // Every point starts alone: the first fills are independent.
    if (auto e = run.every_point_alone([&](auto& ps, std::uint64_t i, auto&& next, auto& worst) {
            buffers[i].reserve(keep);
            fill_with(ps, worst, i, floor[i], next);
        }))
        return *e;
    for (std::uint64_t i = 0; i < n; ++i)
        if (!buffers[i].empty()) queue.push({i, buffers[i].back().distance});
    while (!run.components.complete()) {
        if (auto e = interrupted<T>()) return *e;
        search::Neighbor<T> entry;
        if (!queue.pop(entry)) break;
        const std::uint64_t i = entry.index;
        auto& buf = buffers[i];
        const std::uint64_t r = run.components.find_root(i);
        std::erase_if(buf, [&](const search::Neighbor<T>& c) { return run.components.find_root(c.index) == r; });
        if (buf.empty()) {
            fill(i, floor[i]);
            if (buf.empty()) continue;
        }
        const search::Neighbor<T> c = buf.back();
        if (c.distance > entry.distance) {
            queue.push({i, c.distance});
            continue;
        }
        buf.pop_back();
        run.components.union_and_record(i, c.index, c.distance);
        if (run.components.complete()) break;
        floor[i] = c.distance;
        if (buf.empty()) {
            fill(i, c.distance);
            if (buf.empty()) continue;
        }
        queue.push({i, buf.back().distance});
    }
    return run.finish();
}

// ---------------------------------------------------------------- lazy buffered search

template <math::Float T>
api::Result<MergeHistory<T>> lazy_buffered_search_single_link(const search::SearchIndex<T>& index,
                                                              const search::SearchContext<T>& context,
                                                              std::uint64_t slack) {
    VN_CHECK(context.data.rows > 0, "number of points must be positive");
    VN_CHECK(slack > 0, "slack must be positive");
    Run<T> run(index, context);
    run.set_aside_subtrees(context);
    const std::uint64_t n = run.n();
    std::vector<Heap<T>> heaps(n);
    std::vector<T> bound(n, kInf<T>);
    Heap<T> queue;
    auto s = search::priority_searcher(index);

    // Pulls candidates of i at distance >= x from searcher `s` until the
    // nearest held one is certain (not beyond the searcher's lower bound),
    // with next() the searcher's next point outside i's component.
    auto refill_with = [&](search::PrioritySearcher<T>& s, std::uint64_t i, T x, auto&& next) {
        T c = top_distance(heaps[i]);
        s.restart_bounded(kInf<T>, floor_of(x));
        for (;;) {
            if (!(c > s.lower_bound())) break;
            auto nb = next();
            if (!nb) break;
            if (nb->distance < x) continue;
            heaps[i].push(*nb);
            c = heaps[i].top().distance;
        }
        bound[i] = s.lower_bound();
    };
    auto refill = [&](std::uint64_t i, T x) {
        const std::uint64_t r = run.components.find_root(i);
        run.query.row = i;
        refill_with(*s, i, x, [&] { return run.next_outside_root(*s, r); });
    };
    auto refill_and_queue = [&](std::uint64_t i) {
        refill(i, bound[i]);
        if (!heaps[i].empty()) queue.push({i, heaps[i].top().distance});
    };

    // Every point starts alone: the first refills are independent.
    if (auto e = run.every_point_alone([&](auto& ps, std::uint64_t i, auto&& next, auto&) {
            refill_with(ps, i, T(0), next);
        }))
        return *e;
    for (std::uint64_t i = 0; i < n; ++i)
        if (!heaps[i].empty()) queue.push({i, heaps[i].top().distance});
    while (!run.components.complete()) {
        if (auto e = interrupted<T>()) return *e;
        search::Neighbor<T> entry;
        if (!queue.pop(entry)) break;
        const std::uint64_t i = entry.index;
        run.prune_inner(heaps[i], i);
        if (heaps[i].empty()) {
            refill_and_queue(i);
            continue;
        }
        T w = heaps[i].top().distance;
        if (w <= entry.distance) {
            search::Neighbor<T> c;
            heaps[i].pop(c);
            run.components.union_and_record(i, c.index, c.distance);
            if (run.components.complete()) break;
            run.prune_inner(heaps[i], i);
            if (heaps[i].empty()) {
                refill_and_queue(i);
                continue;
            }
            w = heaps[i].top().distance;
        }
        if (w > bound[i]) {
            refill_and_queue(i);
        } else {
            queue.push({i, w});
        }
    }
    return run.finish();
}

#define VN_SEARCH_SINGLE_LINK(T)                                                                            \
    template api::Result<MergeHistory<T>> boruvka_searchers_single_link<T>(const search::SearchIndex<T>&,   \
                                                                           const search::SearchContext<T>&); \
    template api::Result<MergeHistory<T>> heap_of_searchers_single_link<T>(const search::SearchIndex<T>&,   \
                                                                           const search::SearchContext<T>&); \
    template api::Result<MergeHistory<T>> restarting_search_single_link<T>(const search::SearchIndex<T>&,   \
                                                                           const search::SearchContext<T>&); \
    template api::Result<MergeHistory<T>> buffered_search_single_link<T>(                                   \
        const search::SearchIndex<T>&, const search::SearchContext<T>&, std::uint64_t);                      \
    template api::Result<MergeHistory<T>> lazy_buffered_search_single_link<T>(                              \
        const search::SearchIndex<T>&, const search::SearchContext<T>&, std::uint64_t);
VN_SEARCH_SINGLE_LINK(float)
VN_SEARCH_SINGLE_LINK(double)
#undef VN_SEARCH_SINGLE_LINK

}  // namespace cluster::hierarchical
