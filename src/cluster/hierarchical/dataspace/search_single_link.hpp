// Single linkage from best-first searches of a prebuilt SearchIndex: the
// five constructions of the search-driven spanning-tree engine (Boruvka
// searchers, heap of searchers, restarting search, buffered search, lazy
// buffered search) over plain distances.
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
#include "cluster/hierarchical/edges_to_history.hpp"
#include "cluster/hierarchical/merge_history.hpp"
#include "cluster/search_mst/search_mst.hpp"
#include "search/index.hpp"
#include "search/priority.hpp"

namespace cluster::hierarchical {

// The node cache of the same-component filters (see search_mst).
using search_mst::kNodeMixed;
using search_mst::kNodeUnknown;
using search_mst::NodeCache;
using search_mst::skip_node_with;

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
