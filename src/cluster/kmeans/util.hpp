// The measures of the convergence test: the Frobenius norm of a centre matrix
// and the total movement between two centre matrices, each summed row by row
// with the eight-lane order of the distance kernels, and the relative-shift
// test built on them.
#pragma once

#include <cmath>

#include "api/view.hpp"
#include "math/kernels.hpp"

namespace cluster::kmeans {

struct SquareOfFirst {
    template <class V>
    V operator()(const V& a, const V&) const noexcept {
        return a * a;
    }
};

// sqrt of the sum of squares of all entries; rows are added in order to a
// total that starts at +0.0, each row summed in eight lanes. 0 without rows.
template <math::Float T>
T frobenius_norm(const api::OwnedMatrix<T>& m) {
    T total = T(0);
    for (std::size_t i = 0; i < m.rows; ++i) {
        const T* row = m.data.data() + i * m.cols;
        total += math::eight_lane_sum(row, row, m.cols, SquareOfFirst{});
    }
    return std::sqrt(total);
}

// sqrt of the sum over rows of the squared Euclidean distance between row i
// of a and row i of b (eight lanes per row); b must be at least as large.
template <math::Float T>
T center_shift(const api::OwnedMatrix<T>& a, const api::OwnedMatrix<T>& b) {
    VN_CHECK(b.cols >= a.cols, "assertion failed: v1.len() >= d && v2.len() >= d");
    VN_CHECK(b.rows >= a.rows, "assertion failed: index < dim");
    T total = T(0);
    for (std::size_t i = 0; i < a.rows; ++i)
        total += math::squared_euclidean_distance(a.data.data() + i * a.cols, b.data.data() + i * b.cols, a.cols);
    return std::sqrt(total);
}

// True when the test is enabled (tol > 0) and the shift relative to the norm
// before the update (the absolute shift when that norm is 0) is at most tol;
// a NaN never passes.
template <math::Float T>
bool shift_within_tol(T shift, T norm, T tol) {
    if (!(tol > T(0))) return false;
    const T rel = norm == T(0) ? shift : shift / norm;
    return rel <= tol;
}

}  // namespace cluster::kmeans
