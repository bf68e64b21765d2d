// Steps the sequential runs (naive Lloyd, MacQueen, Hartigan-Wong) share:
// replacing centres by the means of their clusters, and the inertia of a
// partition.
#pragma once

#include <cstdint>
#include <span>

#include "api/view.hpp"
#include "cluster/kmeans/assign.hpp"
#include "math/traits.hpp"

namespace cluster::kmeans {

// Row c of `centers` = sums row c times 1 / counts[c] for every non-empty
// cluster; empty clusters keep their centre.
template <math::Float T>
void centers_from_sums(const api::OwnedMatrix<T>& sums, std::span<const std::uint64_t> counts,
                       api::OwnedMatrix<T>& centers);

// Recomputes the clusters of `labels` from scratch (sums in point order),
// sets every non-empty cluster's centre to its mean and returns the inertia of
// the partition: the squared distances of the points to their centres, added
// in point order.
template <math::Float T>
T means_of_partition(const api::View2D<T>& data, std::span<const std::uint64_t> labels,
                     api::OwnedMatrix<T>& centers);

// Rebuilds the counts and sums of the clusters of `labels` (all below k) on
// the pool, each cluster's sum adding its points in point order, so that the
// values equal those of one sequential pass. Every task streams over the
// points once, summing a band of columns of its share of the clusters.
template <math::Float T>
void cluster_sums_in_point_order(const api::View2D<T>& data, std::span<const std::uint64_t> labels,
                                 ClusterSums<T>& sums);

// One centre from its cluster's sum and count: sum * (1 / count), the
// reciprocal formed in T.
template <math::Float T>
void center_from_sum(const T* sum, std::uint64_t count, T* center, std::size_t d) {
    const T r = T(1) / static_cast<T>(count);
    for (std::size_t t = 0; t < d; ++t) center[t] = sum[t] * r;
}

}  // namespace cluster::kmeans
