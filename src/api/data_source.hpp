// Row access to a matrix of points through one interface, for code that
// must serve owned and borrowed matrices alike (the batch neighbour queries).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "api/result.hpp"
#include "api/view.hpp"

namespace api {

// A read-only matrix of points, one point per row. Sources refer to a matrix
// and own nothing; they are immutable, so any number of threads may read one
// at once.
template <class T>
class DataSource {
public:
    virtual ~DataSource() = default;

    virtual std::uint64_t len() const = 0;         // number of rows
    virtual bool is_empty() const = 0;             // no rows
    virtual std::pair<std::size_t, std::size_t> index_range() const = 0;  // (0, rows)
    virtual std::uint64_t num_points() const = 0;  // number of rows
    virtual std::uint64_t dim() const = 0;         // number of columns
    virtual std::uint64_t num_features() const = 0;  // number of columns
    // Row i in place; "assertion failed: index < dim" when i >= rows.
    virtual std::span<const T> row(std::size_t i) const = 0;
    // Row i into dst, which must hold exactly dim() values.
    virtual void copy_row(std::size_t i, std::span<T> dst) const = 0;
    // The whole matrix as one sequence, when the source can offer it.
    virtual std::optional<std::span<const T>> flat_slice() const = 0;
    // A row-major copy of all rows (always a copy).
    virtual OwnedMatrix<T> to_dense() const = 0;
};

// The operations shared by every source kind: all of them read a view whose
// rows are contiguous.
template <class T>
class ViewBackedSource : public DataSource<T> {
public:
    std::uint64_t len() const final { return view_.rows; }
    bool is_empty() const final { return view_.rows == 0; }
    std::pair<std::size_t, std::size_t> index_range() const final { return {0, view_.rows}; }
    std::uint64_t num_points() const final { return view_.rows; }
    std::uint64_t dim() const final { return view_.cols; }
    std::uint64_t num_features() const final { return view_.cols; }
    std::span<const T> row(std::size_t i) const final { return api::row(view_, i); }
    void copy_row(std::size_t i, std::span<T> dst) const final { api::copy_row(view_, i, dst); }
    std::optional<std::span<const T>> flat_slice() const final { return std::nullopt; }
    OwnedMatrix<T> to_dense() const final { return api::to_dense(view_); }

    const View2D<T>& view() const noexcept { return view_; }

protected:
    // Only views with contiguous rows make sources: row() hands out a row in
    // place, which would otherwise read values of other rows.
    explicit ViewBackedSource(View2D<T> v) : view_(v) {
        VN_CHECK(v.rows_contiguous(), "data source rows must be contiguous");
    }

private:
    View2D<T> view_;
};

// A source over a matrix the index code owns; the matrix must outlive it.
template <class T>
class OwnedMatrixSource final : public ViewBackedSource<T> {
public:
    explicit OwnedMatrixSource(const OwnedMatrix<T>& m) : ViewBackedSource<T>(m.view()) {}
};

// A source over a caller's array; the array must outlive it.
template <class T>
class ViewSource final : public ViewBackedSource<T> {
public:
    explicit ViewSource(View2D<T> v) : ViewBackedSource<T>(v) {}
};

}  // namespace api
