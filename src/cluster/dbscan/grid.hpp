// Reference: cluster/dbscan/dbscan.cpp, Run::labels (DBSCAN by range queries of the index), same labels.
// Forced by: DOVARURI_DBSCAN_GRID=off (read at each call) sends every call to the range queries.
// Differential test: tests/test_dbscan_grid.py; the switch itself: tests/native/dbscan_test.cpp.
//
// DBSCAN over a kd-tree of data with one to three columns by a grid of cells
// (grid.cpp): dense cells settle the core test and the union of their points
// without range queries, so the cost follows the number of cells rather than
// the number of neighbour pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "api/result.hpp"
#include "cluster/dbscan/dbscan.hpp"
#include "search/index.hpp"

namespace cluster::grid {

// The labels of the n data rows of a kd-tree index by the grid, in the
// labelling of `rule`; nullopt when the grid does not serve the call (another
// index kind, more than three columns, min_points 0, eps not positive and
// finite, data the grid cannot lay out exactly, or the switch off), and the
// caller runs the range queries.
template <class T>
std::optional<api::Result<std::vector<std::int64_t>>> dbscan_by_cells(const search::SearchIndex<T>& index,
                                                                      std::size_t n, T eps,
                                                                      std::uint64_t min_points, BorderRule rule);

extern template std::optional<api::Result<std::vector<std::int64_t>>> dbscan_by_cells<float>(
    const search::SearchIndex<float>&, std::size_t, float, std::uint64_t, BorderRule);
extern template std::optional<api::Result<std::vector<std::int64_t>>> dbscan_by_cells<double>(
    const search::SearchIndex<double>&, std::size_t, double, std::uint64_t, BorderRule);

}  // namespace cluster::grid
