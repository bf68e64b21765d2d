// Entry bodies of the angle-based, subspace and correlation outlier
// detectors.
#pragma once

#include "frame.hpp"

namespace py {

template <class T> PyResult<PyRef> abod_detector(Call& call);
template <class T> PyResult<PyRef> fast_abod_detector(Call& call);
template <class T> PyResult<PyRef> lb_abod_detector(Call& call);
template <class T> PyResult<PyRef> lb_abod_kernel_detector(Call& call);
template <class T> PyResult<PyRef> sod_detector(Call& call);
template <class T> PyResult<PyRef> cop_detector(Call& call);
template <class T> PyResult<PyRef> loci_detector(Call& call);
template <class T> PyResult<PyRef> aloci_detector(Call& call);

}  // namespace py
