// Fast path: HDBSCAN's Boruvka passes read ahead what the next step will
// touch. The first searches take the points in tree order, so the next
// point's row and the slots its search fills would each be a miss
// (read_ahead); the joins of the first pass (one per point) wait on the
// loads of their sets, so the sets of the proposal kJoinsAhead on are read
// in the meantime (read_sets_ahead); the limits' walks of kd-tree groups
// take their points in the tree's order, and read each point's flat entries
// and its core distances' list (read_entries_ahead). Included by
// boruvka.cpp only.
// Reference: the same loops without the reads ahead (HdbscanPasses::
// first_searches and join, and KdLimits::walk_groups, with the calls left
// out).
// Forced by: no switch. A read ahead is a hint to the processor and changes
// no value, so no run could tell the two forms apart.
// Differential test: none for the same reason; the digests
// (tools/digests.py) hold the results, and bench/ the time they save.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cluster::search_mst {

// How far ahead of its join a proposal's sets are read.
inline constexpr std::size_t kJoinsAhead = 8;

// Reads ahead a point's row and core distance, and the slots its first
// search fills (for writing).
template <class T, class... Slot>
void read_ahead(const T* row, const T* core, const Slot*... slots) {
    __builtin_prefetch(row);
    __builtin_prefetch(core);
    (__builtin_prefetch(slots, 1), ...);
}

// How far ahead of its turn a kd-tree group's point has its entries read
// (read_entries_ahead), and the points its core distances' search listed
// (their roots and core distances) half as far.
inline constexpr std::size_t kGroupPointsAhead = 8;

// Reads ahead the entries at each address: a point's flat entries of a pass,
// indexed by its id, which the walks of kd-tree groups take in the tree's
// order.
template <class... Entry>
void read_entries_ahead(const Entry*... entries) {
    (__builtin_prefetch(entries), ...);
}

// Reads ahead the sets of the proposal kJoinsAhead after the `taken`-th
// (its point's and its first candidate's, `top_point` of the point).
template <class Sets, class Proposals, class TopPoints>
void read_sets_ahead(Sets& sets, const Proposals& proposals, std::size_t taken, const TopPoints& top_point) {
    if (taken + kJoinsAhead < proposals.size()) {
        const std::uint64_t ahead = proposals[taken + kJoinsAhead].point;
        sets.prefetch(ahead);
        sets.prefetch(top_point[ahead]);
    }
}

}  // namespace cluster::search_mst
