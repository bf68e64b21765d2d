// Entry bodies of the mixture fits by expectation-maximisation.
#pragma once

#include "args.hpp"

namespace py {

template <class T>
PyResult<PyRef> diagonal_em(Call& call);
template <class T>
PyResult<PyRef> spherical_em(Call& call);
template <class T>
PyResult<PyRef> multivariate_em(Call& call);
template <class T>
PyResult<PyRef> von_mises_fisher_em_sparse(Call& call);

}  // namespace py
