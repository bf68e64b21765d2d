// Declarations of the entry bodies that the registration table names.
#pragma once

#include "frame.hpp"

namespace py {

// pool.cpp
PyResult<PyRef> get_pool_parallelism(Call& call);

// pairwise.cpp
template <class T>
PyResult<PyRef> pairwise_square(Call& call);
template <class T>
PyResult<PyRef> pairwise_condensed(Call& call);

}  // namespace py
