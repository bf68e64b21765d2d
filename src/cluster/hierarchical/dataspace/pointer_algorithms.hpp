// SLINK and CLINK: single- and complete-link hierarchies built point by point
// in the pointer representation, with O(n) working memory and each pairwise
// distance evaluated (or read) exactly once.
#pragma once

#include "api/result.hpp"
#include "cluster/hierarchical/input.hpp"
#include "cluster/hierarchical/merge_history.hpp"

namespace cluster::hierarchical {

// Sibson's algorithm: the exact single-linkage hierarchy. NaN distances
// never become heights (two points at a NaN distance join at +inf). n = 0
// fails "number of points must be positive"; an interrupt gives the error
// text "interrupted".
template <math::Float T>
api::Result<MergeHistory<T>> slink(const MatrixInput<T>& input);

// Defays' algorithm: a complete-link-style hierarchy that depends on the
// order of the points (it need not equal the exhaustive complete linkage).
template <math::Float T>
api::Result<MergeHistory<T>> clink(const MatrixInput<T>& input);

}  // namespace cluster::hierarchical
