// Agglomerative clustering of data rows under the centre-based linkages with
// the nearest-neighbour chain, without a distance matrix: the geometric form
// scans every active cluster at each chain step; the incremental form finds
// the nearest cluster with a best-first Euclidean search of a SearchIndex
// from the cluster's centre. Both end with the merges sorted by height.
// A NaN linkage value comes after every number and no merge is made at NaN:
// where the two clusters nearest to each other are at NaN (under Euclidean
// geometry, a row with a NaN coordinate has no other partner), the run stops
// on the failed check "no merge candidate found", as the matrix algorithms do.
#pragma once

#include "api/result.hpp"
#include "api/view.hpp"
#include "cluster/hierarchical/dataspace/geometric_linkage.hpp"
#include "cluster/hierarchical/merge_history.hpp"
#include "search/index.hpp"

namespace cluster::hierarchical {

// n >= 1 rows ("number of points must be positive"), rows contiguous, fewer
// than 2^31 rows. An interrupt gives the error text "interrupted".
template <math::Float T>
api::Result<MergeHistory<T>> geometric_nn_chain(GeometricLinkage linkage, const api::View2D<T>& data);

// The search compares the searcher's distances with the square roots of the
// linkage bounds, widened by the candidate cluster's spread where a point of
// the cluster can lie far from its centre, so it finds the cluster nearest
// under the linkage whatever order the index returns points in. The index
// must be a vantage-point or cover tree over the rows (the searcher's
// refusals are failed internal assertions).
template <math::Float T>
api::Result<MergeHistory<T>> incremental_nn_chain(GeometricLinkage linkage, const api::View2D<T>& data,
                                                  const search::SearchIndex<T>& index);

}  // namespace cluster::hierarchical
