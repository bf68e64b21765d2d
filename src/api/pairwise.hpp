// Every pairwise distance between the rows of a matrix.
#pragma once

#include <vector>

#include "api/distance.hpp"
#include "api/result.hpp"
#include "api/view.hpp"

namespace api {

// The n × n matrix, row-major: entries (i, j) and (j, i), i ≤ j, both hold
// distance(x_i, x_j), computed once with the smaller row index first; the
// diagonal is computed, not set to 0. Rows are spread over the pool.
// MemoryError when n² values cannot be represented.
template <class T>
Result<std::vector<T>> square_distance_rows(const View2D<T>& rows, DistanceKind kind);

// The n(n-1)/2 distances below the diagonal in lower-triangle row order: the
// pair j < i at i(i-1)/2 + j holds distance(x_i, x_j), larger index first.
template <class T>
Result<std::vector<T>> condensed_distance_rows(const View2D<T>& rows, DistanceKind kind);

}  // namespace api
