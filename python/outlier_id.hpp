// Entry bodies of the detectors built on intrinsic dimensionality and on
// stochastic outlier selection.
#pragma once

#include "frame.hpp"

namespace py {

template <class T> PyResult<PyRef> local_intrinsic_dimensionality_detector(Call& call);
template <class T> PyResult<PyRef> intrinsic_dimensionality_outlier_score_detector(Call& call);
template <class T> PyResult<PyRef> stochastic_outlier_selection_detector(Call& call);
template <class T> PyResult<PyRef> knn_sos_detector(Call& call);
template <class T> PyResult<PyRef> intrinsic_sos_detector(Call& call);

}  // namespace py
