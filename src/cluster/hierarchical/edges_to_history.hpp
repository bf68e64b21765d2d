// The replay of spanning edges into a merge history, shared by single link
// and HDBSCAN: every construction of either family that grows a spanning
// forest edge by edge (the search-driven engine, HDBSCAN's Prim) hands its
// edges here.
#pragma once

#include <cstdint>
#include <vector>

#include "cluster/hierarchical/merge_history.hpp"
#include "cluster/search_mst/search_mst.hpp"

namespace cluster::hierarchical {

// The merge history of the edges of a spanning forest over n points (no
// pair of points joined twice): sorted by weight (NaN last),
// then the smaller and the larger point id, and replayed into merges
// (smaller cluster id, larger cluster id, weight, size of the union; no
// prototype column); then the components left over, in the order of their
// smallest point, are joined one by one at +inf, so that there are always
// n - 1 merges.
//
// The key orders a forest's edges totally, so the order in which the edges
// come in never shows, whatever the pool size. One order serves both
// families: their ties of weight are settled by the ends alike, -0 and +0
// are equal weights, and HDBSCAN's weights (mutual reachabilities, +inf for
// a pair at a NaN distance) are never NaN.
template <math::Float T>
MergeHistory<T> edges_to_merge_history(search_mst::EdgeList<T>&& edges, std::uint64_t n);

}  // namespace cluster::hierarchical
