// Entry bodies of the density detectors beyond the local outlier factor
// family: local outlier probabilities, influenced outlierness, the
// connectivity outlier factor, the variance of volume and the three
// kernel-density detectors.
#pragma once

#include "frame.hpp"

namespace py {

template <class T> PyResult<PyRef> local_outlier_probabilities_detector(Call& call);
template <class T> PyResult<PyRef> influence_outlier_detector(Call& call);
template <class T> PyResult<PyRef> connectivity_outlier_factor_detector(Call& call);
template <class T> PyResult<PyRef> variance_of_volume_detector(Call& call);
template <class T> PyResult<PyRef> simple_kernel_density_lof_detector(Call& call);
template <class T> PyResult<PyRef> local_density_factor_detector(Call& call);
template <class T> PyResult<PyRef> kdeos_detector(Call& call);

}  // namespace py
