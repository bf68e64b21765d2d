// Cophenetic distances of hierarchies given as SciPy-style linkage matrices.
#pragma once

#include <cstddef>

#include "api/result.hpp"
#include "api/view.hpp"
#include "cluster/hierarchical/merge_history.hpp"

namespace evaluation {

// Rows [idx1, idx2, distance, size]: ids and sizes truncated toward zero to
// unsigned integers (negative and NaN give 0, too large the largest value).
// A matrix with rows and fewer than four columns fails an internal assertion.
cluster::hierarchical::MergeHistory<double> linkage_to_merges(const api::View2D<double>& linkage);

// Height of the first merge that joins each pair of points, condensed in
// lower-triangle row order (pair i < j at j(j - 1)/2 + i), written to `out`,
// which holds n(n - 1)/2 values and need not be initialised. A merge naming
// an id that does not exist, a cluster twice or a cluster already merged
// fails an internal assertion. The hierarchy is checked before anything is
// written; the rows are filled in parallel, each row after an interruption
// check (an interrupted fill leaves `out` partly written). An interrupted
// run returns the interruption's text as a runtime error.
api::Status cophenetic_distances_into(const cluster::hierarchical::MergeHistory<double>& merges, std::size_t n,
                                      double* out);

// Pearson correlation between the cophenetic distances of two hierarchies of
// the same n points (1 for fewer than two points, 0 when either set of
// distances has no spread). Stops at an interruption and returns it.
api::Result<double> cophenetic_correlation(const cluster::hierarchical::MergeHistory<double>& first,
                                           const cluster::hierarchical::MergeHistory<double>& second, std::size_t n);

}  // namespace evaluation
