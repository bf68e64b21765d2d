// Entry bodies of spherical k-means on dense arrays and on CSR matrices.
#pragma once

#include "args.hpp"
#include "cluster/kmeans/spherical/common.hpp"

namespace py {

using cluster::kmeans::spherical::SphericalAlgorithm;

// (data, params) on a dense 2-D array of T.
template <class T, cluster::kmeans::spherical::SphericalAlgorithm A>
PyResult<PyRef> spherical_entry(Call& call);

// (data, params) on a SciPy CSR matrix whose values are T.
template <class T, cluster::kmeans::spherical::SphericalAlgorithm A>
PyResult<PyRef> spherical_sparse_entry(Call& call);

}  // namespace py
