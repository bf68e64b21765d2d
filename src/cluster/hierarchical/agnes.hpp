// AGNES: agglomerative nesting over the full working matrix.
#pragma once

#include "api/result.hpp"
#include "cluster/hierarchical/input.hpp"
#include "cluster/hierarchical/linkage/linkage.hpp"
#include "cluster/hierarchical/merge_history.hpp"

namespace cluster::hierarchical {

// Merges, n - 1 times, the pair of active clusters with the smallest working
// value and updates the merged cluster's values by the linkage's rule.
// Search order: slots i ascending, then j < i ascending; the first pair with
// a value strictly below the best so far wins, so among equal values the
// pair with the smallest larger slot, then the smallest smaller slot, is
// merged, and NaN and +inf are never taken. When no pair below +inf is
// left, the first pair at +inf in that order is merged at height +inf; when
// only NaN values are left the run fails the internal assertion "no merge
// candidate found". The merged cluster takes the smaller slot. The history
// lists the merges in the order made, smaller id first, with the linkage's
// heights (see linkage.hpp). n = 0 is the internal assertion "number of
// points must be positive". Checks for interruption before every merge.
// Every active row keeps its first minimum in that order, brought up to date
// after each merge; a row is read again only when its minimum sat in one of
// the two merged columns and the merged value there is larger (or NaN).
// O(n^2) time plus those rescans (O(n^3) at worst), one working matrix of
// n(n-1)/2 values and O(n) besides. Single linkage reads the same merges off
// a spanning tree instead (agnes_single_tree.hpp): O(n^2) time, with a second copy
// of the values from data rows; when it cannot settle the order, its matrix
// loop (kept in SciPy's condensed order, never reading a row again: a
// merge never raises a row's minimum) runs as above.
template <math::Float T>
api::Result<MergeHistory<T>> run_agnes(Linkage linkage, const MatrixInput<T>& input);

}  // namespace cluster::hierarchical
