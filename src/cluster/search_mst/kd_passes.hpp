// The Boruvka passes of single link with every component's least distance
// to another component taken from a kd-tree built for the call instead of
// the points' streams (a fast path: see the head of kd_passes.cpp).
#pragma once

#include <cstdint>

#include "api/result.hpp"
#include "cluster/search_mst/search_mst.hpp"
#include "search/index.hpp"

namespace cluster::search_mst {

// What the kd-tree passes did: built the whole tree, or found a tie whose
// joins follow the streams' order (the streams must build it instead).
enum class KdOutcome : std::uint8_t { Done, StreamsNeeded };

// Whether the test switch DOVARURI_SPANNING_KD_PASSES=off (read at each
// call) turns the kd-tree off for the Boruvka passes of both families: the
// single-link passes then search the index's streams, and HDBSCAN's passes
// take their limits from the streams alone. The results stay the same.
// "uncut" does the same and more (boruvka_cuts_forced_off,
// hdbscan_cut_searches.hpp).
bool kd_passes_forced_off();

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
bool kd_passes_apply(const search::SearchIndex<T>& index, const search::SearchContext<T>& context);

// The Boruvka construction of single link with the nearest outside
// distances of every pass taken from a kd-tree (see kd_passes_apply): the
// edges of the same joins as the searchers' passes, into `out` (empty) when
// Done. Within a pass the edges may be recorded in another order (the merge
// history sorts them by a total key). The passes keep their components
// themselves: they run before the searchers' passes make theirs, which the
// kd passes would not read. StreamsNeeded (with `out` untouched) when a pair of different rows lies at distance 0
// (squares that underflow: the joins then follow the streams' order), and
// over a cover tree when two rows are equal or a proposal meets a tie.
template <class T>
api::Result<KdOutcome> kd_boruvka(const search::SearchIndex<T>& index, const search::SearchContext<T>& context,
                                  EdgeList<T>& out);

}  // namespace cluster::search_mst
