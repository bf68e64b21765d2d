// DBSCAN over a search index, in the sequential form's labelling and in the
// parallel form's.
//
// The neighbourhood of a point is every point within eps of it, the point
// itself included, as a range query of the index lists it. A point whose
// neighbourhood holds at least min_points points is a core point; core points
// that lie in each other's neighbourhoods, directly or through a chain of
// core points, form one cluster; clusters are numbered 0, 1, ... in the order
// of their lowest core point. A non-core point listed by a core point is a
// border point: the sequential form gives it the lowest cluster number among
// the core points that list it (what growing the clusters one after another
// in that order gives it), the parallel form the cluster of the first core
// point its own list names (the nearest). Every other point is noise, -1.
//
// Both forms run three passes over the points on the shared pool: the core
// test, the union of the components of core neighbours, and the labels of the
// border points (offered by the core points' lists in the sequential form,
// found from the non-core points' own lists in the parallel form). The
// neighbour lists found by the first pass are kept for the later ones while
// their total stays within a budget; beyond it the later passes query again.
// Either way the lists, and so the labels, are the same, whatever the pool
// size.
//
// Over a kd-tree of data with at most three columns (positive finite eps,
// min_points >= 1, eps not so small that the kernel's squares underflow at
// the cells' scale) the same labels come from a grid of cells instead
// (cluster/dbscan/grid.cpp; DOVARURI_DBSCAN_GRID=off turns it off): dense cells settle the core test and the union
// of their points without range queries, so the cost follows the number of
// cells rather than the number of neighbour pairs.
#pragma once

#include <cstdint>
#include <vector>

#include "api/result.hpp"
#include "search/index.hpp"

namespace cluster {

enum class BorderRule : std::uint8_t {
    LowestCluster,  // dbscan: the labelling of the sequential algorithm
    NearestCore,    // parallel_dbscan
};

// Labels of the context's data rows (n of them). Fails "eps must be
// non-negative" for a negative or NaN eps; the parallel form also "min_points
// must be greater than 0" (the sequential form takes 0: every point is then a
// core point, one with an empty neighbourhood a cluster of its own). Every
// neighbour id is checked against n. Returns "interrupted" when the run is
// interrupted (checked before every query).
template <class T>
api::Result<std::vector<std::int64_t>> dbscan(const search::SearchIndex<T>& index,
                                              const search::SearchContext<T>& context, T eps,
                                              std::uint64_t min_points, BorderRule rule);

}  // namespace cluster
