// Two-dimensional strided views, owned row-major matrices, and the routines
// that read rows out of them.
//
// A view never owns its values. Its strides are signed and counted in
// elements, so C order, Fortran order, slices and reversed axes all read
// through the same fields; `ptr` points at element (0, 0) and must be aligned
// for T (the binding layer copies unaligned or byte-strided arrays first).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "api/result.hpp"

namespace api {

template <class T>
struct View2D {
    const T* ptr = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 1;

    // A C-ordered rows x cols block starting at p.
    static View2D row_major(const T* p, std::size_t rows, std::size_t cols) noexcept {
        return {p, rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
    }

    // Row-major without gaps: no rows or no columns, or (one column or column
    // stride 1) and (one row or row stride = number of columns).
    bool standard_layout() const noexcept {
        if (rows == 0 || cols == 0) return true;
        const bool cols_ok = cols == 1 || col_stride == 1;
        const bool rows_ok = rows == 1 || row_stride == static_cast<std::ptrdiff_t>(cols);
        return cols_ok && rows_ok;
    }

    // The values of one row are consecutive in memory.
    bool rows_contiguous() const noexcept { return col_stride == 1 || cols < 2; }

    // The same values in the same layout as `other`: the same start, shape
    // and strides (so the same array, or a view of it read alike).
    bool same_layout(const View2D& other) const noexcept {
        return ptr == other.ptr && rows == other.rows && cols == other.cols && row_stride == other.row_stride &&
               col_stride == other.col_stride;
    }

    std::ptrdiff_t offset(std::size_t r, std::size_t c) const noexcept {
        return static_cast<std::ptrdiff_t>(r) * row_stride + static_cast<std::ptrdiff_t>(c) * col_stride;
    }

    // Element (r, c); the indices are not checked.
    const T& operator()(std::size_t r, std::size_t c) const noexcept { return ptr[offset(r, c)]; }

    // Address of element (r, 0); r is not checked.
    const T* row_start(std::size_t r) const noexcept {
        return ptr + static_cast<std::ptrdiff_t>(r) * row_stride;
    }
};

// A rows x cols row-major matrix that owns its values.
template <class T>
struct OwnedMatrix {
    std::vector<T> data;
    std::size_t rows = 0;
    std::size_t cols = 0;

    // A zero-filled matrix. Throws AllocationRefused when rows * cols values
    // do not fit in memory (the call frame reports MemoryError).
    static OwnedMatrix zeros(std::size_t rows, std::size_t cols) {
        const std::size_t count = require_buffer<T>(rows, cols);
        OwnedMatrix m;
        m.data.assign(count, T{});
        m.rows = rows;
        m.cols = cols;
        return m;
    }

    // zeros() in runs, calling stop(values) before each run: nothing once it
    // says stop (a large matrix takes a while to zero on a loaded machine,
    // and a computation stopping meanwhile has no use for it).
    template <class Stop>
    static std::optional<OwnedMatrix> zeros_until(std::size_t rows, std::size_t cols, Stop&& stop) {
        constexpr std::size_t kRun = std::size_t{1} << 16;
        const std::size_t count = require_buffer<T>(rows, cols);
        OwnedMatrix m;
        m.data.reserve(count);
        while (m.data.size() < count) {
            const std::size_t run = std::min(kRun, count - m.data.size());
            if (stop(run)) return std::nullopt;
            m.data.insert(m.data.end(), run, T{});
        }
        m.rows = rows;
        m.cols = cols;
        return m;
    }

    View2D<T> view() const noexcept { return View2D<T>::row_major(data.data(), rows, cols); }

    std::span<T> row(std::size_t i) {
        VN_CHECK(i < rows, "assertion failed: index < dim");
        return {data.data() + i * cols, cols};
    }
};

// The result of ensure_contiguous: the caller's view itself (borrowed; the
// caller's array must outlive this object) or an owned row-major copy.
template <class T>
class MaybeOwned {
public:
    static MaybeOwned borrowed(View2D<T> v) {
        MaybeOwned m;
        m.borrowed_ = v;
        return m;
    }
    static MaybeOwned owned(OwnedMatrix<T> matrix) {
        MaybeOwned m;
        m.owned_.emplace(std::move(matrix));
        return m;
    }

    // The readable view; computed on each call so that moving a MaybeOwned
    // never leaves a view into a moved-from buffer.
    View2D<T> view() const noexcept { return owned_ ? owned_->view() : borrowed_; }
    bool is_owned() const noexcept { return owned_.has_value(); }

private:
    MaybeOwned() = default;
    View2D<T> borrowed_{};
    std::optional<OwnedMatrix<T>> owned_;
};

// Row i of a view whose rows are contiguous, in place (no copy).
// Fails "assertion failed: index < dim" when i is not below the row count; a
// view with any other column stride fails too (read it with copy_row, or make
// it contiguous first) rather than reading values of other rows.
template <class T>
std::span<const T> row(const View2D<T>& m, std::size_t i) {
    VN_CHECK(i < m.rows, "assertion failed: index < dim");
    VN_CHECK(m.rows_contiguous(), "row access needs a view with contiguous rows");
    return {m.row_start(i), m.cols};
}

// Reports a block copy between slices of different lengths.
[[noreturn]] void fail_slice_copy(std::size_t src_len, std::size_t dst_len);

// Copies row i of m into dst, which must hold exactly as many values as m
// has columns. One block copy when the rows are contiguous, otherwise value
// by value along the column stride. Fails "assertion failed: index < dim"
// for a row index not below the row count.
template <class T>
void copy_row(const View2D<T>& m, std::size_t i, std::span<T> dst) {
    VN_CHECK(i < m.rows, "assertion failed: index < dim");
    if (dst.size() != m.cols) fail_slice_copy(m.cols, dst.size());
    const T* src = m.row_start(i);
    if (m.rows_contiguous()) {
        std::copy(src, src + m.cols, dst.data());
        return;
    }
    for (std::size_t k = 0; k < m.cols; ++k) dst[k] = src[static_cast<std::ptrdiff_t>(k) * m.col_stride];
}

// Returns the view unchanged (borrowed) when it is in standard layout;
// otherwise a row-major copy. O(rows * cols) for the copy, O(1) otherwise.
template <class T>
MaybeOwned<T> ensure_contiguous(const View2D<T>& m);

// A row-major copy of the view, made even when it is already row-major.
template <class T>
OwnedMatrix<T> to_dense(const View2D<T>& m);

// out[j] = sum over k < d of (v_k - m[j][k])^2 for j < n, for d in 0..3:
// (v_0 - m_j0)^2, then + (v_1 - m_j1)^2 when d >= 2, then + (v_2 - m_j2)^2
// when d = 3; d = 0 writes zeros. Any layout of m.
// Fails an equality assertion when out does not hold exactly n values,
// "assertion failed: v1.len() >= d && v2.len() >= d" when v or the rows of m
// are shorter than d, and "assertion failed: index < dim" when m has fewer
// than n rows (the shape checks come before any value is written).
template <class T>
void squared_distances_to_rows_low_dim(std::span<const T> v, const View2D<T>& m, std::size_t d,
                                       std::span<T> out, std::size_t n);

// The same for any d (callers use it for d >= 4), with the same checks.
// Rows contiguous: out[j] is bit for bit the eight-lane squared Euclidean
// distance of the first d values of v and row j. Other layouts go in blocks
// of eight rows, each row with one running sum over k = 0 .. d-1 (for d > 8
// the last bits can differ from the contiguous case).
template <class T>
void squared_distances_to_rows(std::span<const T> v, const View2D<T>& m, std::size_t d,
                               std::span<T> out, std::size_t n);

}  // namespace api
