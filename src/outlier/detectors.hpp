// The baselines, isolation forest and the detectors that score points from
// their k nearest neighbours or their range neighbourhood.
#pragma once

#include <cstdint>

#include "api/distance.hpp"
#include "api/view.hpp"
#include "outlier/common.hpp"
#include "outlier/result.hpp"

namespace outlier {

// ---- baselines (rows contiguous) ----
template <class T>
OutlierResult<T> zero_scores(std::size_t n);
template <class T>
api::Result<OutlierResult<T>> random_scores(std::size_t n, std::uint64_t seed);
template <class T>
OutlierResult<T> distance_from_center(const api::View2D<T>& data, const api::DistanceFunction<T>& distance);
template <class T>
OutlierResult<T> distance_from_origin(const api::View2D<T>& data, const api::DistanceFunction<T>& distance);

// ---- isolation forest (rows contiguous; num_trees >= 1, subsample_size >= 2,
// fewer than 2^32 rows: the entry checks). A forest whose num_trees * (2 psi - 1)
// nodes could not be held at once is a MemoryError; "interrupted" after an
// interruption ----
template <class T>
api::Result<OutlierResult<T>> isolation_forest(const api::View2D<T>& data, std::uint64_t num_trees,
                                               std::uint64_t subsample_size, std::uint64_t seed);

// ---- neighbour based ----
template <class T>
api::Result<OutlierResult<T>> knn_outlier(const Neighbourhood<T>& nb, std::uint64_t k);
template <class T>
api::Result<OutlierResult<T>> weighted_knn(const Neighbourhood<T>& nb, std::uint64_t k);
template <class T>
api::Result<OutlierResult<T>> knn_distance_deviation(const Neighbourhood<T>& nb, std::uint64_t k);
template <class T>
api::Result<OutlierResult<T>> local_isolation_coefficient(const Neighbourhood<T>& nb, std::uint64_t k);
template <class T>
api::Result<OutlierResult<T>> db_outlier_score(const Neighbourhood<T>& nb, T d);
template <class T>
api::Result<OutlierResult<T>> db_outlier_detection(const Neighbourhood<T>& nb, T d, double p);
template <class T>
api::Result<OutlierResult<T>> odin(const Neighbourhood<T>& nb, std::uint64_t k);
// delta outside [-1, 1] after rounding to T (the entry checks): the windows
// then widen until the iterations stop.
template <class T>
api::Result<OutlierResult<T>> dwof(const Neighbourhood<T>& nb, std::uint64_t k, T delta);

}  // namespace outlier

namespace outlier {

// ---- density-based (local outlier factor family) ----
template <class T>
api::Result<OutlierResult<T>> lof(const Neighbourhood<T>& nb, std::uint64_t k);
template <class T>
api::Result<OutlierResult<T>> simplified_lof(const Neighbourhood<T>& nb, std::uint64_t k);
template <class T>
api::Result<OutlierResult<T>> flexible_lof(const Neighbourhood<T>& nb, std::uint64_t krefer, std::uint64_t kreach);
template <class T>
api::Result<OutlierResult<T>> ldof(const Neighbourhood<T>& nb, std::uint64_t k);

}  // namespace outlier
