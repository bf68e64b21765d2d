// AGNES's single linkage from a spanning tree: the merges AGNES makes under
// single linkage, found without updating a working matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "api/result.hpp"
#include "cluster/hierarchical/common.hpp"
#include "cluster/hierarchical/merge_history.hpp"

namespace cluster::hierarchical {

// Every pair value of n points, read as two rows per point x: its pairs with
// the later points, (x, i) for i > x, in SciPy's condensed order (the pair
// at later[scipy_pair_index(n, x, i) * later_step]), and its pairs with the
// earlier points, (i, x) for i < x, at earlier[earlier_start(x) + i *
// earlier_step], where earlier_start(x) is x(x-1)/2 for a lower-triangle
// matrix (`earlier_triangle`) and x * earlier_rows for the rows of a square
// matrix. Both rows of a pair hold the same value. Nothing is owned.
template <math::Float T>
struct PointRows {
    std::uint64_t n = 0;
    const T* later = nullptr;
    std::ptrdiff_t later_step = 1;
    const T* earlier = nullptr;
    bool earlier_triangle = true;
    std::ptrdiff_t earlier_rows = 0;
    std::ptrdiff_t earlier_step = 1;

    std::ptrdiff_t earlier_start(std::size_t x) const noexcept {
        return earlier_triangle ? static_cast<std::ptrdiff_t>(x * (x - 1) / 2)
                                : static_cast<std::ptrdiff_t>(x) * earlier_rows;
    }
    // The value of the pair (lo, hi), lo < hi (not checked).
    T at(std::size_t lo, std::size_t hi) const noexcept {
        return later[static_cast<std::ptrdiff_t>(scipy_pair_index(n, lo, hi)) * later_step];
    }
};

// The merge history AGNES makes under single linkage over these values, n >=
// 1: merges in ascending order of value, each pair of clusters joined at the
// smallest value between them (NaN counts as no value; +inf only when
// nothing smaller is left), the equal values taken in AGNES's order.
//
// A spanning tree of the values (Prim's, from point 0: every point's
// smallest value to the tree is kept, and each step reads the new point's
// two rows once) fixes every merge whose value no other tree edge shares:
// the two clusters it joins are the same whatever tree is taken. Runs of
// equal values are settled as AGNES settles them: the clusters that the run
// joins are linked where any pair of their points holds the run's value,
// and the pair of clusters whose larger slot (smallest point), then smaller
// slot, comes first is merged first, over all groups of the run at once.
//
// The runs read at most n(n-1)/2 pairs in all (a pair of points is read
// only while its clusters are apart, and a run leaves each group it links
// as one cluster). Returns nothing when the matrix algorithm must decide
// instead: when a merge value is zero and a -0 is among the values (which
// sign of zero a merge records depends on the order in which AGNES meets
// them). Fails the internal assertion "no merge candidate found" when the
// values that are not NaN leave the points apart; returns "interrupted" once
// the interruption state is set (checked once per tree edge).
template <math::Float T>
api::Result<std::optional<MergeHistory<T>>> agnes_single_linkage_by_tree(const PointRows<T>& rows);

}  // namespace cluster::hierarchical
