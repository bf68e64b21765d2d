// Cophenetic distances of hierarchies given as SciPy-style linkage matrices.
#pragma once

#include <cstddef>
#include <vector>

#include "api/result.hpp"
#include "api/view.hpp"
#include "cluster/hierarchical/merge_history.hpp"

namespace evaluation {

// Rows [idx1, idx2, distance, size]: ids and sizes truncated toward zero to
// unsigned integers (negative and NaN give 0, too large the largest value).
// A matrix with rows and fewer than four columns fails an internal assertion.
cluster::hierarchical::MergeHistory<double> linkage_to_merges(const api::View2D<double>& linkage);

// Height of the first merge that joins each pair of points, condensed in
// lower-triangle row order (pair i < j at j(j - 1)/2 + i). A merge naming an
// id that does not exist, a cluster twice or a cluster already merged fails
// an internal assertion. An interrupted run returns the interruption's text
// as a runtime error.
api::Result<std::vector<double>> cophenetic_distances(const cluster::hierarchical::MergeHistory<double>& merges,
                                                      std::size_t n);

// The same distances written to `out`, which holds n(n - 1)/2 values and
// need not be initialised. The hierarchy is checked before anything is
// written; the rows are filled in parallel, each row after an interruption
// check (an interrupted fill leaves `out` partly written).
api::Status cophenetic_distances_into(const cluster::hierarchical::MergeHistory<double>& merges, std::size_t n,
                                      double* out);

// Pearson correlation of two cophenetic vectors of equal length.
double cophenetic_correlation(const std::vector<double>& x, const std::vector<double>& y);

}  // namespace evaluation
