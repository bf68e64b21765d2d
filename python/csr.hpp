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
// An object that is no sparse matrix at all (a dense array, a list, None, a
// number) or one of the wrong element type keeps the exception it raises and
// carries notes that name `data`, what it must be and what to do instead;
// `dense_entry` names the entry that takes dense rows (nullptr: there is none).
template <class T>
PyResult<CsrArg<T>> extract_csr_matrix(PyObject* obj, const char* dense_entry);

// The dense entry beside a sparse one: "spherical_lloyd_sparse_f64()" gives
// "spherical_lloyd_f64".
std::string dense_entry_of(const std::string& call_name);

}  // namespace py
