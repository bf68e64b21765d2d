// HDBSCAN: the hierarchy record, core distances, the mutual reachability
// distance and the pieces the minimum-spanning-tree constructions share.
//
// Every construction computes on the calling thread, polls
// api::check_interrupted() once per point or main-loop step, and returns a
// hierarchy or an error text (as api::Error::runtime). Broken argument rules
// ("number of points must be positive", "min_points must be greater than 0",
// ...) are failed internal assertions.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/distance.hpp"
#include "api/interrupt.hpp"
#include "api/parallel.hpp"
#include "api/result.hpp"
#include "api/view.hpp"
#include "cluster/hierarchical/common.hpp"
#include "cluster/hierarchical/merge_history.hpp"
#include "search/heaps.hpp"
#include "search/index.hpp"
#include "search/priority.hpp"

namespace cluster::hdbscan {

using hierarchical::MergeHistory;

// The merge history of the points over mutual reachability distances (no
// prototype column) followed by the core distance of every point.
template <math::Float T>
struct HdbscanHierarchy {
    MergeHistory<T> history;
    std::vector<T> core_distances;
};

// std::fmax(a, b), with the ordered cases decided inline: only equal
// operands (signed zeros) and NaN reach the library call.
template <class T>
inline T fmax_inline(T a, T b) noexcept {
    if (a > b) return a;
    if (b > a) return b;
    return std::fmax(a, b);
}

// max(max(core_p, core_q), d); a NaN core distance is ignored. A NaN
// distance is never within reach: the pair's mutual reachability is +inf,
// so points with NaN distances join the hierarchy at +inf whichever
// construction builds it (the searches never report a NaN distance).
template <class T>
inline T mutual_reachability(T core_p, T core_q, T d) noexcept {
    if (std::isnan(d)) return std::numeric_limits<T>::infinity();
    return fmax_inline(fmax_inline(core_p, core_q), d);
}

using hierarchical::for_each_range;

// The arguments every construction checks first, in this order.
void check_arguments(std::size_t n, std::uint64_t min_points);

// The distance of every point to its min_points-th nearest point (the point
// itself counted), from full distance rows; +inf for every point when
// n < min_points. `data` has contiguous rows.
template <math::Float T>
api::Result<std::vector<T>> core_distances_full(const api::View2D<T>& data, api::DistanceKind distance,
                                                std::uint64_t min_points);

// The same through k-nearest queries of `index` (answered from its cache
// where it has one).
template <math::Float T>
api::Result<std::vector<T>> core_distances_knn(const search::SearchIndex<T>& index,
                                               const search::SearchContext<T>& context, std::uint64_t min_points);

// A tree edge: point a joined point b at weight w.
template <class T>
struct MstEdge {
    std::uint64_t a;
    std::uint64_t b;
    T w;
};

// Sorts `edges` stably by weight (equal or incomparable weights by the smaller
// endpoint, then the larger) and replays them through a union-find over the
// 2n - 1 cluster ids: every edge that joins two clusters becomes the merge
// (smaller root id, larger root id, w, size of the union). Stops after n - 1
// merges; fewer edges give fewer merges.
template <math::Float T>
MergeHistory<T> edges_to_merge_history(std::vector<MstEdge<T>> edges, std::size_t n);

// The components of a Kruskal-style construction and its accepted edges.
template <class T>
struct Components {
    hierarchical::UnionFind<std::uint64_t> sets;
    std::vector<MstEdge<T>> edges;

    explicit Components(std::size_t n) : sets(n) { edges.reserve(n > 0 ? n - 1 : 0); }

    std::uint64_t root(std::uint64_t p) { return sets.find(p); }
    bool singleton(std::uint64_t p) { return sets.size(sets.find(p)) == 1; }
    // Joins the components of i and j and records (i, j, w) when they differ.
    bool union_and_record(std::uint64_t i, std::uint64_t j, T w) {
        if (!sets.join(i, j).joined) return false;
        edges.push_back({i, j, w});
        return true;
    }
};

// The search filter that hides the query's own component: a point whose root
// is the query's root (and, in the `skip_self` form, the query point itself)
// and, for the vantage-point searcher, whole nodes that lie in that
// component. `node_cache` holds one entry per node (indexed by its first
// point): all ones when not yet examined; a root id when every point of the
// node lay in that root's component; the top bit and a point id when that
// point lay outside the component of the node's first point.
struct ComponentFilterContext {
    hierarchical::UnionFind<std::uint64_t>* sets;
    std::uint32_t* node_cache;
    std::size_t cache_len;
    std::uint64_t query_root;
    std::uint64_t query_point;
    bool skip_self;
};

class SameComponentFilter final : public search::SearchFilter {
public:
    bool skip_node(const void* context, std::span<const std::uint32_t> ids) const override;
    bool skip_point(const void* context, std::uint64_t point) const override;
};

using search::CoverSubtrees;
using search::cover_subtrees;

// The same-component filter that also drops whole cover-tree subtrees lying
// in the query's component. `subtree_cache` holds one entry per node, of the
// kinds the node cache above holds.
struct SubtreeFilterContext {
    ComponentFilterContext component;
    const CoverSubtrees* subtrees;
    std::uint32_t* subtree_cache;
};

// With `exact_lower_bound`, the searcher's lower bound still counts the
// dropped subtrees (for searches that read it as they go).
class SameComponentSubtreeFilter final : public search::SearchFilter {
public:
    explicit SameComponentSubtreeFilter(bool exact_lower_bound = false) : exact_(exact_lower_bound) {}
    bool skip_node(const void* context, std::span<const std::uint32_t> ids) const override;
    bool skip_point(const void* context, std::uint64_t point) const override;
    bool skip_subtree(const void* context, std::uint32_t node) const override;
    bool drops_subtrees() const override { return true; }
    bool exact_lower_bound() const override { return exact_; }

private:
    bool exact_;
};

// The same filter over components that stay fixed while it is in use: the
// root of every point read from `roots` (one entry per point) instead of the
// union-find, so that searches of several points can run at once. The node
// cache holds the same kinds of entries as above and is read and written
// with relaxed atomic accesses: every entry any thread writes is valid for
// the fixed components.
struct FrozenFilterContext {
    const std::uint32_t* roots;
    std::uint32_t* node_cache;
    std::size_t cache_len;
    std::uint32_t query_root;
    std::uint64_t query_point;
    bool skip_self;
};

class FrozenComponentFilter final : public search::SearchFilter {
public:
    bool skip_node(const void* context, std::span<const std::uint32_t> ids) const override;
    bool skip_point(const void* context, std::uint64_t point) const override;
};

// The search constructions' queues (search/heaps.hpp).
template <class T>
using KeyHeap = search::PointKeyHeap<T>;

// ---- the constructions ----

template <math::Float T>
api::Result<HdbscanHierarchy<T>> hdbscan_prim(const api::View2D<T>& data, api::DistanceKind distance,
                                              std::uint64_t min_points);

template <math::Float T>
api::Result<HdbscanHierarchy<T>> slink_hdbscan(const api::View2D<T>& data, api::DistanceKind distance,
                                               std::uint64_t min_points);

// The search-driven constructions over a vantage-point or cover-tree index
// built on the context's data.
enum class SearchConstruction : std::uint8_t { Buffered, LazyBuffered, Boruvka, HeapOfSearchers, Restarting };

template <math::Float T>
api::Result<HdbscanHierarchy<T>> search_hdbscan(SearchConstruction kind, const search::SearchIndex<T>& index,
                                                const search::SearchContext<T>& context, std::uint64_t min_points,
                                                std::uint64_t slack);

}  // namespace cluster::hdbscan
