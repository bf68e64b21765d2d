// SciPy-style row-compressed sparse input: read the object's attributes,
// borrow its three arrays without copying and validate the whole structure,
// so that the sparse algorithms can index without checks.
#pragma once

#include "api/csr.hpp"
#include "numpy.hpp"

namespace py {

template <class T>
struct CsrArg {
    PyRef data_owner, indices_owner, indptr_owner;  // the borrowed arrays
    api::CsrMatrix<T> matrix;
};

// Checks, in order: format == "csr"; shape is a pair of sizes; data is a
// contiguous, aligned 1-D array of T; indices and indptr are contiguous int32
// or int64 arrays; lengths agree; indptr starts at 0, is monotonic and within
// nnz; every covered column index lies in [0, cols). Errors are returned
// unchanged to Python (ValueError for structure, TypeError for layout).
template <class T>
PyResult<CsrArg<T>> extract_csr_matrix(PyObject* obj);

}  // namespace py
