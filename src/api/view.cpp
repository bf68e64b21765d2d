/*
 * Copies strided views into dense row-major matrices and computes squared distances from one
 * vector to the first n rows of a matrix. Both distance routines start with check_rows_call, which
 * fails, reports that there is no work, or establishes the bounds that the unchecked indexing
 * after it relies on. The general routine then picks a loop by memory layout: contiguous rows go
 * to the math kernel, and other layouts go through block_running_sums, read in place or from a
 * gathered buffer. The templates are instantiated at the end for float and double.
 */
#include "api/view.hpp"

#include <string>

#include "math/kernels.hpp"

namespace api {

[[noreturn]] void fail_slice_copy(std::size_t src_len, std::size_t dst_len) {
    fail_check("source slice length (" + std::to_string(src_len) +
                   ") does not match destination slice length (" + std::to_string(dst_len) + ")",
               __FILE__, __LINE__);
}

namespace {

// Expects dense to have the shape of m already; row i lands at offset i * cols, and copy_row deals
// with the strides of m.
template <class T>
void copy_rows_into(const View2D<T>& m, OwnedMatrix<T>& dense) {
    for (std::size_t i = 0; i < m.rows; ++i)
        copy_row(m, i, std::span<T>(dense.data.data() + i * m.cols, m.cols));
}

// Shape checks shared by the two distances-to-rows forms; true when there is
// nothing to compute.
template <class T>
bool check_rows_call(std::span<const T> v, const View2D<T>& m, std::size_t d, std::span<T> out,
                     std::size_t n) {
    if (out.size() != n)
        fail_check("assertion `left == right` failed\n  left: " + std::to_string(out.size()) +
                       "\n right: " + std::to_string(n),
                   __FILE__, __LINE__);
    // Comes before the length checks, so a request for no rows succeeds even when v is shorter
    // than d.
    if (n == 0) return true;
    if (v.size() < d || m.cols < d) {
        // A matrix that has rows fails here with the length message; one without rows passes and
        // fails on the next line as an index error, since n is above 0.
        VN_CHECK(m.rows == 0, "assertion failed: v1.len() >= d && v2.len() >= d");
        fail_check("assertion failed: index < dim", __FILE__, __LINE__);
    }
    // Once this holds, v[k] and m(j, k) are in range for every k < d and j < n, and out has a slot
    // for each j.
    VN_CHECK(n <= m.rows, "assertion failed: index < dim");
    return false;
}

constexpr std::size_t kBlockRows = 8;

// Distances of v to rows j0 .. j0 + count - 1 whose value k of block row r
// sits at block[k * k_step + r]; one running sum per row over k in order.
template <class T>
void block_running_sums(const T* v, const T* block, std::ptrdiff_t k_step, std::size_t d,
                        std::size_t count, T* out) {
    T sums[kBlockRows] = {};
    // The fixed row count gives the compiler a constant inner bound to unroll or vectorize. Both
    // branches add the same terms in the same order, so a row's sum does not depend on which one
    // ran.
    if (count == kBlockRows) {
        for (std::size_t k = 0; k < d; ++k) {
            const T* col = block + static_cast<std::ptrdiff_t>(k) * k_step;
            for (std::size_t r = 0; r < kBlockRows; ++r) {
                const T diff = v[k] - col[r];
                sums[r] += diff * diff;
            }
        }
    } else {
        for (std::size_t k = 0; k < d; ++k) {
            const T* col = block + static_cast<std::ptrdiff_t>(k) * k_step;
            for (std::size_t r = 0; r < count; ++r) {
                const T diff = v[k] - col[r];
                sums[r] += diff * diff;
            }
        }
    }
    // A short last block writes only its own count of results, so nothing past the end of out is
    // touched.
    for (std::size_t r = 0; r < count; ++r) out[r] = sums[r];
}

}  // namespace

template <class T>
MaybeOwned<T> ensure_contiguous(const View2D<T>& m) {
    // Views without rows or columns count as standard layout too, so they are borrowed and nothing
    // is allocated.
    if (m.standard_layout()) return MaybeOwned<T>::borrowed(m);
    return MaybeOwned<T>::owned(to_dense(m));
}

template <class T>
OwnedMatrix<T> to_dense(const View2D<T>& m) {
    auto dense = OwnedMatrix<T>::zeros(m.rows, m.cols);
    copy_rows_into(m, dense);
    return dense;
}

template <class T>
void squared_distances_to_rows_low_dim(std::span<const T> v, const View2D<T>& m, std::size_t d,
                                       std::span<T> out, std::size_t n) {
    VN_CHECK(d < 4, "assertion failed: d < 4");
    if (check_rows_call(v, m, d, out, n)) return;
    // Handled apart because the loop below reads v[0] and column 0, which need not exist when d is
    // 0.
    if (d == 0) {
        std::fill(out.begin(), out.end(), T(0));
        return;
    }
    // Elements are read through the strides, so any layout works. With d = 3, v = (1, 2, 3) and a
    // row (4, 6, 3), the sum is 9 + 16 + 0 = 25.
    for (std::size_t j = 0; j < n; ++j) {
        const T diff0 = v[0] - m(j, 0);
        T sum = diff0 * diff0;
        if (d >= 2) {
            const T diff1 = v[1] - m(j, 1);
            sum += diff1 * diff1;
        }
        if (d == 3) {
            const T diff2 = v[2] - m(j, 2);
            sum += diff2 * diff2;
        }
        out[j] = sum;
    }
}

template <class T>
void squared_distances_to_rows(std::span<const T> v, const View2D<T>& m, std::size_t d,
                               std::span<T> out, std::size_t n) {
    if (check_rows_call(v, m, d, out, n)) return;
    if (m.rows_contiguous()) {
        for (std::size_t j = 0; j < n; ++j)
            out[j] = math::squared_euclidean_distance(v.data(), m.row_start(j), d);
        return;
    }
    // Neighbouring rows are adjacent in memory here, as in Fortran order, so a block can be read
    // in place with the column stride as its step. In a 100 x 5 Fortran array, value k of row j0 +
    // r sits k * 100 + r elements after the start of row j0.
    if (m.row_stride == 1 && m.col_stride > 0) {
        for (std::size_t j0 = 0; j0 < n; j0 += kBlockRows)
            block_running_sums(v.data(), m.row_start(j0), m.col_stride, d,
                               std::min(kBlockRows, n - j0), out.data() + j0);
        return;
    }
    // One buffer of d * 8 values serves all blocks.
    const std::size_t gathered_size = require_buffer<T>(d, kBlockRows);
    std::vector<T> gathered(gathered_size, T(0));
    for (std::size_t j0 = 0; j0 < n; j0 += kBlockRows) {
        // For n = 20 the blocks hold 8, 8 and 4 rows. The last one leaves old values in the unused
        // slots, which count keeps from being read.
        const std::size_t count = std::min(kBlockRows, n - j0);
        for (std::size_t r = 0; r < count; ++r)
            for (std::size_t k = 0; k < d; ++k) gathered[k * kBlockRows + r] = m(j0 + r, k);
        block_running_sums(v.data(), gathered.data(), static_cast<std::ptrdiff_t>(kBlockRows), d,
                           count, out.data() + j0);
    }
}

#define VN_INSTANTIATE_VIEW(T)                                                                   \
    template MaybeOwned<T> ensure_contiguous(const View2D<T>&);                                  \
    template OwnedMatrix<T> to_dense(const View2D<T>&);                                          \
    template void squared_distances_to_rows_low_dim(std::span<const T>, const View2D<T>&,        \
                                                    std::size_t, std::span<T>, std::size_t);     \
    template void squared_distances_to_rows(std::span<const T>, const View2D<T>&, std::size_t,   \
                                            std::span<T>, std::size_t);

// The template bodies are visible only in this source file, so another element type needs its own
// line here to link.
VN_INSTANTIATE_VIEW(float)
VN_INSTANTIATE_VIEW(double)

#undef VN_INSTANTIATE_VIEW

}  // namespace api
