// Entries of the k-medoids family: clustering from a condensed or square
// dissimilarity matrix, and the silhouette evaluations. Every entry runs on
// the calling thread with the interpreter lock held; the parallel ones wait
// for a private pool of their own.
#pragma once

#include "numpy.hpp"

namespace py {

template <class T>
PyResult<PyRef> fasterpam_entry(Call& call);
template <class T>
PyResult<PyRef> rand_fasterpam_entry(Call& call);
template <class T>
PyResult<PyRef> par_fasterpam_entry(Call& call);
template <class T>
PyResult<PyRef> fastpam1_entry(Call& call);
template <class T>
PyResult<PyRef> pam_swap_entry(Call& call);
template <class T>
PyResult<PyRef> pam_build_entry(Call& call);
template <class T>
PyResult<PyRef> alternating_entry(Call& call);
template <class T>
PyResult<PyRef> silhouette_entry(Call& call);
template <class T>
PyResult<PyRef> par_silhouette_entry(Call& call);
template <class T>
PyResult<PyRef> medoid_silhouette_entry(Call& call);
template <class T>
PyResult<PyRef> fastmsc_entry(Call& call);
template <class T>
PyResult<PyRef> fastermsc_entry(Call& call);
template <class T>
PyResult<PyRef> dynmsc_entry(Call& call);
template <class T>
PyResult<PyRef> pamsil_swap_entry(Call& call);
template <class T>
PyResult<PyRef> pammedsil_swap_entry(Call& call);

}  // namespace py
