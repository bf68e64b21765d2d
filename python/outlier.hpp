// Entry bodies of the outlier detectors, and the conversion of their result
// into the Python pair (scores array, meta dictionary).
#pragma once

#include "frame.hpp"
#include "outlier/result.hpp"

namespace py {

// (scores array, dict) with the keys "label", "ascending", "baseline",
// "minimum", "maximum", "theoretical_minimum", "theoretical_maximum" in this
// order. The array takes over the scores without a copy.
template <class T>
PyResult<PyRef> outlier_result_to_tuple(outlier::OutlierResult<T>&& result);

template <class T> PyResult<PyRef> zero_detector(Call& call);
template <class T> PyResult<PyRef> random_detector(Call& call);
template <class T> PyResult<PyRef> distance_from_center_detector(Call& call);
template <class T> PyResult<PyRef> distance_from_origin_detector(Call& call);
template <class T> PyResult<PyRef> isolation_forest_detector(Call& call);
template <class T> PyResult<PyRef> knn_outlier_detector(Call& call);
template <class T> PyResult<PyRef> weighted_knn_detector(Call& call);
template <class T> PyResult<PyRef> knn_distance_deviation_detector(Call& call);
template <class T> PyResult<PyRef> local_isolation_coefficient_detector(Call& call);
template <class T> PyResult<PyRef> db_outlier_score_detector(Call& call);
template <class T> PyResult<PyRef> db_outlier_detection_detector(Call& call);
template <class T> PyResult<PyRef> odin_detector(Call& call);
template <class T> PyResult<PyRef> dwof_detector(Call& call);
template <class T> PyResult<PyRef> lof_detector(Call& call);
template <class T> PyResult<PyRef> simplified_lof_detector(Call& call);
template <class T> PyResult<PyRef> flexible_lof_detector(Call& call);
template <class T> PyResult<PyRef> ldof_detector(Call& call);

}  // namespace py
