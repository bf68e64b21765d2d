// The nearest-neighbour-chain algorithm over the working matrix.
#pragma once

#include "api/result.hpp"
#include "cluster/hierarchical/input.hpp"
#include "cluster/hierarchical/linkage/linkage.hpp"
#include "cluster/hierarchical/merge_history.hpp"

namespace cluster::hierarchical {

// Follows a chain of nearest neighbours from the lowest active slot until its
// last two slots are each other's nearest neighbours, merges them (the
// smaller slot keeps the cluster), and continues from what is left of the
// chain. Nearest neighbour of the tip t: the chain entry below it first,
// then the other active slots in ascending order, a slot taken only when its
// value is strictly below the best so far (NaN never taken). When the entry
// below the top of the chain has been merged away (an inversion, possible
// with centroid and median), the line "Detected an inversion in the
// clustering. NNChain on irreducible linkages may yield different results."
// is written to standard error once per run and two chain entries are
// dropped. The merges are recorded in chain order and then reordered by
// height (sort_merges_by_height). n = 0 is the internal assertion "number
// of points must be positive". Checks for interruption before every step.
// O(n^2) time for the reducible linkages.
template <math::Float T>
api::Result<MergeHistory<T>> run_nn_chain(Linkage linkage, const MatrixInput<T>& input);

}  // namespace cluster::hierarchical
