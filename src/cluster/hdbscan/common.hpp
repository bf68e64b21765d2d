// HDBSCAN: the hierarchy record, core distances, the mutual reachability
// distance and the pieces the minimum-spanning-tree constructions share.
//
// Every construction computes on the calling thread, polls
// for interruption (api::interruption()) once per point or main-loop step, and returns a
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
#include "cluster/hierarchical/edges_to_history.hpp"
#include "cluster/hierarchical/merge_history.hpp"
#include "cluster/search_mst/search_mst.hpp"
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

// The mutual reachability of two points (see search_mst).
using search_mst::fmax_inline;
using search_mst::mutual_reachability;

// The arguments every construction checks first, in this order.
void check_arguments(std::size_t n, std::uint64_t min_points);

// The distance of every point to its min_points-th nearest point (the point
// itself counted), from full distance rows; +inf for every point when
// n < min_points. `data` has contiguous rows.
template <math::Float T>
api::Result<std::vector<T>> core_distances_full(const api::View2D<T>& data, api::DistanceKind distance,
                                                std::uint64_t min_points);

// The same through k-nearest queries of `index` (answered from its cache
// where it has one). When the searches run over a kd-tree of their own and
// `core_lists` is given, the tree and the points the searches found (the
// core lists) are left there (search_mst::CoreSearch; the lists for
// min_points up to kCoreListsUpTo).
template <math::Float T>
api::Result<std::vector<T>> core_distances_knn(const search::SearchIndex<T>& index,
                                               const search::SearchContext<T>& context, std::uint64_t min_points,
                                               search_mst::CoreSearch<T>* core_lists = nullptr);

// The largest min_points for which the core distances' searches leave their
// points as core lists (n min_points ids).
inline constexpr std::uint64_t kCoreListsUpTo = 32;

// A tree edge: point a joined point b at weight w.
template <class T>
using MstEdge = search_mst::Edge<T>;

// The replay of a spanning tree's edges into merges (see edges_to_history).
using hierarchical::edges_to_merge_history;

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
