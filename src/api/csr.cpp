/*
 * Expands compressed rows into dense ones, a whole matrix or a single row at a time. Both ways
 * start from a zeroed destination and share one scatter step, which looks up the row's range of
 * stored positions and writes each value to its column. Ranges and columns are checked before they
 * serve as offsets.
 */
#include "api/csr.hpp"

#include <algorithm>

namespace api {

namespace {

// The stored positions of row i, checked against the structure's invariants.
template <class T>
std::pair<std::size_t, std::size_t> row_positions(const CsrMatrix<T>& csr, std::size_t i) {
    VN_CHECK(i < csr.rows, "assertion failed: index < dim");
    // Makes the read of indptr[i + 1] valid: i < rows gives i + 1 <= rows, which is below the
    // size.
    VN_CHECK(csr.indptr.size() > csr.rows, "csr indptr length must be nrows + 1");
    const std::int64_t start = csr.indptr[i];
    const std::int64_t end = csr.indptr[i + 1];
    // Signs are settled before the casts, since a negative end would become a huge unsigned
    // number. With indptr 0, 2, 5, row 1 yields positions 2 up to but excluding 5; an empty row
    // has start equal to end.
    VN_CHECK(start >= 0 && end >= start && static_cast<std::uint64_t>(end) <= csr.nnz() &&
                 static_cast<std::uint64_t>(end) <= csr.indices.size(),
             "csr indptr must be monotonic and within nnz range");
    return {static_cast<std::size_t>(start), static_cast<std::size_t>(end)};
}

template <class T>
void scatter_row(const CsrMatrix<T>& csr, std::size_t i, T* dst) {
    const auto [start, end] = row_positions(csr, i);
    for (std::size_t p = start; p < end; ++p) {
        const std::int64_t col = csr.indices[p];
        VN_CHECK(col >= 0 && static_cast<std::uint64_t>(col) < csr.cols,
                 "csr indices out of bounds for shape");
        dst[col] = csr.data[p];
    }
}

}  // namespace

template <class T>
OwnedMatrix<T> csr_to_dense(const CsrMatrix<T>& csr) {
    auto dense = OwnedMatrix<T>::zeros(csr.rows, csr.cols);
    for (std::size_t i = 0; i < csr.rows; ++i) scatter_row(csr, i, dense.data.data() + i * csr.cols);
    return dense;
}

template <class T>
void csr_row_to_dense(const CsrMatrix<T>& csr, std::size_t i, std::span<T> dst) {
    if (dst.size() != csr.cols) fail_slice_copy(csr.cols, dst.size());
    // Columns without a stored value would otherwise keep what a reused dst held before.
    std::fill(dst.begin(), dst.end(), T(0));
    scatter_row(csr, i, dst.data());
}

template OwnedMatrix<float> csr_to_dense(const CsrMatrix<float>&);
template OwnedMatrix<double> csr_to_dense(const CsrMatrix<double>&);
template void csr_row_to_dense(const CsrMatrix<float>&, std::size_t, std::span<float>);
template void csr_row_to_dense(const CsrMatrix<double>&, std::size_t, std::span<double>);

}  // namespace api
