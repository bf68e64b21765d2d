// The full point-centre squared-distance matrix on the shared pool.
#pragma once

#include <span>

#include "api/view.hpp"
#include "math/traits.hpp"

namespace cluster::kmeans {

// out (n x k, row-major) = squared distances of every data row to every
// centre, each a running sum over the coordinates in order from zero (no
// fused multiply-add), so the values do not depend on how the work is cut.
// With at least as many points as pool threads the rows are cut into
// ceil(n / threads) per chunk, otherwise the centres into ceil(k / threads)
// per task. Data and centres may have any strides. k = 0 with n >= threads
// fails "chunk_size must not be zero"; mismatched shapes fail assertions.
template <math::Float T>
void sq_distance_matrix(const api::View2D<T>& data, const api::View2D<T>& centers, std::span<T> out);

}  // namespace cluster::kmeans
