// Single linkage from best-first searches of a prebuilt SearchIndex: the
// component bookkeeping, the same-component search filters and the replay
// of the spanning-tree edges that the five constructions share, and the
// constructions themselves (Boruvka searchers, heap of searchers, restarting
// search, buffered search, lazy buffered search).
//
// Every construction joins components through edges whose weights are the
// searcher's distances; the recorded edges are replayed into a merge history
// in ascending weight order. Components that no search connects (NaN rows,
// points reachable only at +inf) are joined at +inf at the end, so a history
// of n points always has n - 1 merges.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "api/result.hpp"
#include "cluster/hierarchical/common.hpp"
#include "cluster/hierarchical/merge_history.hpp"
#include "search/index.hpp"
#include "search/priority.hpp"

namespace cluster::hierarchical {

// Components of n points joined by size with full path compression, and the
// edges that joined them, in recording order.
template <math::Float T>
struct SingleLinkComponents {
    struct Edge {
        std::uint64_t i;
        std::uint64_t j;
        T weight;
    };
    std::vector<std::uint64_t> parent;
    std::vector<std::uint64_t> size;
    std::vector<Edge> edges;
    std::uint64_t n = 0;
    std::uint64_t merged = 0;

    // n >= 1 singletons ("number of points must be positive" for n = 0).
    explicit SingleLinkComponents(std::uint64_t points);

    std::uint64_t find_root(std::uint64_t i);
    std::uint64_t component_size(std::uint64_t i) { return size[find_root(i)]; }
    bool complete() const noexcept { return merged + 1 >= n; }

    // Joins the components of i and j and records (i, j, w); false (nothing
    // recorded) when they are one component already. At equal sizes j's root
    // goes under i's.
    bool union_and_record(std::uint64_t i, std::uint64_t j, T w);
};

// The merge history of the recorded edges: sorted by weight, then the smaller
// and the larger point id (stable), replayed into merges; then the components
// left over, in the order of their smallest point, are joined one by one at
// +inf.
template <math::Float T>
MergeHistory<T> edges_to_merge_history(SingleLinkComponents<T>&& components);

// The node cache of the same-component filters: per node key, nothing known,
// the root of a component holding the whole node, or (top bit) a point that
// lay in another component than the key.
using NodeCache = std::vector<std::uint32_t>;
inline constexpr std::uint32_t kNodeUnknown = 0xFFFFFFFFu;
inline constexpr std::uint32_t kNodeMixed = 0x80000000u;

// The node question of the filters over any find: a cached answer when the
// cache proves one (a known common root is handed to `skip_root`; a mixed
// node whose two witnesses are still apart is kept), else the node's points
// are examined and the cache rewritten.
// The same question about the points `ids` (at least one) with their cache
// entry `entry`.
template <class Find, class SkipRoot>
bool skip_ids_with(std::uint32_t& entry, std::span<const std::uint32_t> ids, Find&& find, SkipRoot&& skip_root) {
    const std::uint32_t key = ids[0];
    if (entry != kNodeUnknown) {
        if ((entry & kNodeMixed) == 0) return skip_root(find(entry));
        if (find(key) != find(entry & ~kNodeMixed)) return false;
    }
    const std::uint64_t first = find(key);
    for (std::uint32_t id : ids) {
        if (find(id) != first) {
            entry = id | kNodeMixed;
            return false;
        }
    }
    entry = static_cast<std::uint32_t>(first);
    return skip_root(first);
}

template <class Find, class SkipRoot>
bool skip_node_with(NodeCache& cache, std::span<const std::uint32_t> ids, Find&& find, SkipRoot&& skip_root) {
    VN_CHECK(!ids.empty() && ids[0] < cache.size(), "node key out of range");
    return skip_ids_with(cache[ids[0]], ids, find, skip_root);
}

// Hides the points of the query's component (root fixed when built).
template <math::Float T>
struct ComponentFilter {
    SingleLinkComponents<T>* components;
    NodeCache* cache;
    std::uint64_t root;
};

// The same, and whole cover-tree subtrees that lie in the query's component
// (`subtree_cache` holds one entry per cover-tree node, of the node cache's
// kinds).
template <math::Float T>
struct ComponentSubtreeFilter {
    ComponentFilter<T> component;
    const search::CoverSubtrees* subtrees;
    NodeCache* subtree_cache;
};

// Hides the query point and its set in a union-find.
struct UnionFindFilter {
    UnionFind<std::uint64_t>* sets;
    NodeCache* cache;
    std::uint64_t query;
};

// The SearchFilter operations of the contexts. With `exact_lower_bound` the
// subtree filter asks the cover-tree searcher to keep the dropped subtrees
// aside, so that its lower bound reads as if none were dropped (see
// SearchFilter::exact_lower_bound for the searches that may ask).
template <math::Float T>
const search::SearchFilter& component_filter_ops();
template <math::Float T>
const search::SearchFilter& component_subtree_filter_ops(bool exact_lower_bound = false);
const search::SearchFilter& union_find_filter_ops();

// The constructions. Each needs n >= 1 rows in the context ("number of
// points must be positive") and an index with a best-first searcher (the
// searcher's refusals are failed internal assertions); an interrupt gives
// the error text "interrupted" (checked once per point of the initial
// pass as well as once per step of the main loop, so that a long set-up stops
// promptly). `slack` (>= 1, "slack must be positive")
// bounds the candidates one buffered search keeps; the lazy buffered search
// pulls candidates until its nearest is certain whatever its value.
template <math::Float T>
api::Result<MergeHistory<T>> boruvka_searchers_single_link(const search::SearchIndex<T>& index,
                                                           const search::SearchContext<T>& context);
template <math::Float T>
api::Result<MergeHistory<T>> heap_of_searchers_single_link(const search::SearchIndex<T>& index,
                                                           const search::SearchContext<T>& context);
template <math::Float T>
api::Result<MergeHistory<T>> restarting_search_single_link(const search::SearchIndex<T>& index,
                                                           const search::SearchContext<T>& context);
template <math::Float T>
api::Result<MergeHistory<T>> buffered_search_single_link(const search::SearchIndex<T>& index,
                                                         const search::SearchContext<T>& context,
                                                         std::uint64_t slack);
template <math::Float T>
api::Result<MergeHistory<T>> lazy_buffered_search_single_link(const search::SearchIndex<T>& index,
                                                              const search::SearchContext<T>& context,
                                                              std::uint64_t slack);

}  // namespace cluster::hierarchical
