// The two inputs of the matrix-based hierarchical algorithms: distances the
// caller computed beforehand, or data rows with a distance function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "api/distance.hpp"
#include "api/result.hpp"
#include "api/view.hpp"
#include "cluster/hierarchical/common.hpp"
#include "math/traits.hpp"

namespace cluster::hierarchical {

// The number of points n >= 2 of a condensed vector of `length` values
// (length = n(n-1)/2), or nothing when no such n exists. n is found as
// floor((floor(sqrt(8 length + 1)) + 1) / 2), the root taken in double.
std::optional<std::uint64_t> condensed_points(std::uint64_t length) noexcept;

// The distances between every pair of n points. The values stay where the
// caller keeps them (a condensed vector in SciPy's order, or the part of a
// square matrix strictly below its diagonal, read through its strides), or
// are owned in lower-triangle row order; the pair (hi, lo), lo < hi, is
// read with at(). Values are taken as they are: NaN, infinities, negative
// values and asymmetry are neither detected nor changed. A borrowing matrix
// is valid while the caller's array is.
template <math::Float T>
class CondensedDistanceMatrix {
public:
    enum class Layout : std::uint8_t {
        LowerRows,   // owned: pair (hi, lo) at hi(hi-1)/2 + lo
        ScipyUpper,  // borrowed: pair (lo, hi) at n lo - lo(lo+1)/2 + (hi - lo - 1)
        Square,      // borrowed: element (hi, lo) of an n x n view
    };

    static CondensedDistanceMatrix from_lower(std::vector<T> values, std::uint64_t n, bool squared = false) {
        VN_CHECK(values.size() == (n < 2 ? 0 : pair_index(n, 0)), "condensed length does not match n");
        CondensedDistanceMatrix m;
        m.owned_ = std::move(values);
        m.n_ = n;
        m.squared_ = squared;
        m.layout_ = Layout::LowerRows;
        return m;
    }

    // `values` holds n(n-1)/2 values in SciPy's condensed order, `stride`
    // elements apart (negative when the vector runs backwards in memory).
    static CondensedDistanceMatrix borrow_scipy(const T* values, std::uint64_t n, std::ptrdiff_t stride = 1) {
        CondensedDistanceMatrix m;
        m.view_ = {values, 0, 0, 0, stride};
        m.n_ = n;
        m.layout_ = Layout::ScipyUpper;
        return m;
    }

    // A square view; only the part strictly below the diagonal is read.
    static CondensedDistanceMatrix borrow_square(const api::View2D<T>& square) {
        VN_CHECK(square.rows == square.cols, "precomputed distance matrix must be square");
        CondensedDistanceMatrix m;
        m.view_ = square;
        m.n_ = square.rows;
        m.layout_ = Layout::Square;
        return m;
    }

    std::uint64_t n() const noexcept { return n_; }
    bool squared() const noexcept { return squared_; }
    Layout layout() const noexcept { return layout_; }

    // The distance of points hi and lo, lo < hi < n (not checked).
    T at(std::size_t hi, std::size_t lo) const noexcept {
        switch (layout_) {
            case Layout::LowerRows: return owned_[pair_index(hi, lo)];
            case Layout::ScipyUpper: return scipy_value(scipy_index(hi, lo));
            case Layout::Square: break;
        }
        return view_(hi, lo);
    }

    // Where the pair (hi, lo) lies in SciPy's order.
    std::size_t scipy_index(std::size_t hi, std::size_t lo) const noexcept {
        return scipy_pair_index(static_cast<std::size_t>(n_), lo, hi);
    }

    // The value at position k of SciPy's order (ScipyUpper only).
    T scipy_value(std::size_t k) const noexcept {
        return view_.ptr[static_cast<std::ptrdiff_t>(k) * view_.col_stride];
    }
    // The distance between values of the borrowed SciPy vector, in elements.
    std::ptrdiff_t scipy_stride() const noexcept { return view_.col_stride; }

    const T* lower_values() const noexcept { return owned_.data(); }
    const api::View2D<T>& square() const noexcept { return view_; }

private:
    CondensedDistanceMatrix() = default;

    std::vector<T> owned_;
    api::View2D<T> view_{};
    std::uint64_t n_ = 0;
    bool squared_ = false;
    Layout layout_ = Layout::LowerRows;
};

// Data rows with the distance chosen by name. Rows may have any strides; the
// distance of two rows is that of their contiguous copies.
template <math::Float T>
struct RowsWithDistance {
    api::View2D<T> rows;
    api::DistanceKind kind = api::DistanceKind::Euclidean;

    std::uint64_t n() const noexcept { return rows.rows; }
    bool squared() const noexcept { return api::distance_is_squared(kind); }
};

// The input of a matrix-based run: precomputed distances or data rows.
template <math::Float T>
using MatrixInput = std::variant<CondensedDistanceMatrix<T>, RowsWithDistance<T>>;

template <math::Float T>
std::uint64_t input_points(const MatrixInput<T>& input) noexcept {
    return std::visit([](const auto& in) { return in.n(); }, input);
}

// True when the input's values are squared distances (only data rows with
// sqeuclidean; never precomputed input).
template <math::Float T>
bool input_squared(const MatrixInput<T>& input) noexcept {
    return std::visit([](const auto& in) { return in.squared(); }, input);
}

}  // namespace cluster::hierarchical
