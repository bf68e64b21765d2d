// Muellner's generic algorithm over the row-minimum cache.
#pragma once

#include "api/result.hpp"
#include "cluster/hierarchical/input.hpp"
#include "cluster/hierarchical/linkage/linkage.hpp"
#include "cluster/hierarchical/merge_history.hpp"

namespace cluster::hierarchical {

// Like Anderberg's algorithm, but the closest pair comes from a priority
// queue of (row minimum, row) candidates, smallest distance first and the
// smallest row among equal distances. Every change of a row minimum pushes a
// new candidate; candidates that no longer describe their row's minimum (or
// whose row or partner died) are dropped when they reach the top. The merges
// stay in the order made. The queue running empty (only NaN values between
// the remaining clusters) is the internal assertion "no merge candidate
// found"; n = 0 is the internal assertion "number of points must be
// positive". Checks for interruption before every merge.
template <math::Float T>
api::Result<MergeHistory<T>> run_muellner(Linkage linkage, const MatrixInput<T>& input);

}  // namespace cluster::hierarchical
