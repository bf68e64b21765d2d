// The set-up that every matrix algorithm shares.
#pragma once

#include <memory>
#include <vector>

#include "api/parallel.hpp"
#include "api/team.hpp"
#include "cluster/hierarchical/input.hpp"
#include "cluster/hierarchical/linkage/working_matrix.hpp"
#include "cluster/hierarchical/slots.hpp"

namespace cluster::hierarchical {

// The number of points of the input, checked to be positive ("number of
// points must be positive").
template <math::Float T>
std::uint64_t checked_points(const MatrixInput<T>& input) {
    const std::uint64_t n = input_points(input);
    VN_CHECK(n > 0, "number of points must be positive");
    return n;
}

// Checks n > 0 ("number of points must be positive"), builds the working
// matrix of the linkage and calls loop(linkage constant, matrix, n, squared)
// compiled for that linkage.
template <math::Float T, class Loop>
api::Result<MergeHistory<T>> run_matrix_algorithm(Linkage linkage, const MatrixInput<T>& input, Loop&& loop) {
    const std::uint64_t n = checked_points(input);
    const bool squared = input_squared(input);
    VN_TRY(working, prepare_linkage_matrix(linkage, input));
    return with_linkage(linkage, [&](auto l) { return loop(l, std::move(working), n, squared); });
}

// The same for the algorithms that keep row minima: the minimum of every
// row comes with the matrix, found while the rows are filled, and the loop
// is called as loop(linkage constant, matrix, minima, n, squared).
template <math::Float T, class Loop>
api::Result<MergeHistory<T>> run_row_minimum_algorithm(Linkage linkage, const MatrixInput<T>& input, Loop&& loop) {
    const std::uint64_t n = checked_points(input);
    const bool squared = input_squared(input);
    std::vector<RowMinimum<T>> minima;
    VN_TRY(working, prepare_linkage_matrix(linkage, input, minima));
    return with_linkage(linkage,
                        [&](auto l) { return loop(l, std::move(working), std::move(minima), n, squared); });
}

// A team of all other threads of the shared pool for a run over n points, or
// none when n is small or the pool has one thread.
inline std::unique_ptr<api::parallel::Team> make_team(std::uint64_t n) {
    if (n < kParallelSlots) return nullptr;
    const std::size_t helpers = api::parallel::shared_pool_size() - 1;
    return helpers > 0 ? std::make_unique<api::parallel::Team>(helpers) : nullptr;
}

}  // namespace cluster::hierarchical
