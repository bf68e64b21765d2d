// Entries of the set-linkage hierarchical algorithms: set_agnes_f32/f64,
// set_anderberg_f32/f64, set_muellner_f32/f64 and set_nn_chain_f32/f64, each
// (data, linkage, distance), returning a MergeHistoryF32/F64.
#pragma once
#include "classes.hpp"

namespace py {

template <class T>
PyResult<PyRef> set_agnes(Call& call);
template <class T>
PyResult<PyRef> set_anderberg(Call& call);
template <class T>
PyResult<PyRef> set_muellner(Call& call);
template <class T>
PyResult<PyRef> set_nn_chain(Call& call);

}  // namespace py
