// Conversion of a pointer representation (SLINK, CLINK) into a merge history.
#pragma once

#include <cstdint>
#include <vector>

#include "cluster/hierarchical/merge_history.hpp"

namespace cluster::hierarchical {

// For every point, the point it joins and the height at which it joins; a
// point whose parent is itself joins nothing.
template <math::Float T>
struct PointerRepresentation {
    std::vector<std::uint64_t> parent;
    std::vector<T> height;
};

// The n - 1 merges of a pointer representation of n >= 1 points, appended in
// the order of the points sorted by (height, point id), NaN heights after all
// numbers. Each point p that is not its own parent joins the current cluster
// of its parent at height[p] unless both are already one cluster; the new
// cluster becomes the parent of both roots. Ids follow the merge-history
// conventions with the smaller id first; no prototypes. A representation
// that does not make exactly n - 1 merges fails the internal assertion
// "invalid pointer representation"; a parent outside 0..n-1 or a height
// list shorter than the parent list is an internal assertion too.
// O(n log n).
template <math::Float T>
MergeHistory<T> pointer_to_merge_history(const PointerRepresentation<T>& pointer);

}  // namespace cluster::hierarchical
