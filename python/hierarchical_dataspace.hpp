// Hierarchical clustering without a distance matrix from Python: SLINK and
// CLINK, the geometric and incremental NN-chains, and the single-link
// constructions over a SearchIndex.
#pragma once

#include "classes.hpp"

namespace py {

// slink_f32/f64(data, distance), clink_f32/f64(data, distance).
template <class T>
PyResult<PyRef> slink(Call& call);
template <class T>
PyResult<PyRef> clink(Call& call);

// geometric_nn_chain_f32/f64(data, linkage).
template <class T>
PyResult<PyRef> geometric_nn_chain(Call& call);

// incremental_nn_chain_f32/f64(data, linkage, index).
template <class T>
PyResult<PyRef> incremental_nn_chain(Call& call);

// The five single-link constructions over a SearchIndex:
// (data, index, distance), or (data, slack, index, distance) for the two
// buffered ones.
template <class T>
PyResult<PyRef> boruvka_searchers_single_link(Call& call);
template <class T>
PyResult<PyRef> heap_of_searchers_single_link(Call& call);
template <class T>
PyResult<PyRef> restarting_search_single_link(Call& call);
template <class T>
PyResult<PyRef> buffered_search_single_link(Call& call);
template <class T>
PyResult<PyRef> lazy_buffered_search_single_link(Call& call);

}  // namespace py
