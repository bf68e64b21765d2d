// Row-compressed sparse matrices as plain pointer-and-length descriptions.
//
// The binding layer fills a CsrMatrix from a SciPy csr_matrix after it has
// validated the structure (indptr starts at 0, is non-decreasing and at most
// nnz; every column index of a covered position lies in 0 .. cols - 1) and
// keeps the three arrays alive for the call. Nothing here owns storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "api/view.hpp"

namespace api {

enum class IndexWidth : std::uint8_t { I32, I64 };

// A read-only array of signed integers of either width.
struct IndexArray {
    const void* ptr = nullptr;  // aligned for its width
    std::size_t len = 0;
    IndexWidth width = IndexWidth::I64;

    std::int64_t operator[](std::size_t i) const noexcept {
        return width == IndexWidth::I32 ? static_cast<const std::int32_t*>(ptr)[i]
                                        : static_cast<const std::int64_t*>(ptr)[i];
    }
    std::size_t size() const noexcept { return len; }
};

template <class T>
struct CsrMatrix {
    IndexArray indices;  // column of every stored value (length nnz)
    IndexArray indptr;   // row starts (length rows + 1)
    std::span<const T> data;  // the nnz stored values
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;

    std::size_t nnz() const noexcept { return data.size(); }
};

// The dense rows x cols matrix of a CSR matrix: for every row in order and
// every stored position p of it in increasing order, dense[i][indices[p]] =
// data[p]. A later entry for the same column overwrites an earlier one
// (assignment, not addition). Throws std::bad_alloc when rows * cols values
// do not fit; a structure that breaks the invariants above fails an internal
// assertion instead of reading out of bounds. O(rows * cols + nnz).
template <class T>
OwnedMatrix<T> csr_to_dense(const CsrMatrix<T>& csr);

// Row i alone, into dst (cols values, zeroed first); the same assignment
// rule. Lets callers expand one row at a time instead of the whole matrix.
template <class T>
void csr_row_to_dense(const CsrMatrix<T>& csr, std::size_t i, std::span<T> dst);

}  // namespace api
