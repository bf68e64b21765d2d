// Single linkage over data rows by way of the points' minimum spanning tree,
// without the working matrix.
#pragma once

#include <cstdint>
#include <optional>

#include "api/result.hpp"
#include "cluster/hierarchical/input.hpp"
#include "cluster/hierarchical/linkage/linkage.hpp"
#include "cluster/hierarchical/merge_history.hpp"

namespace cluster::hierarchical {

// The matrix algorithm whose merge list is to be reproduced.
enum class TreeOrder : std::uint8_t {
    Chain,   // the nearest-neighbour chain, reordered by height afterwards
    Greedy,  // the closest pair first (the candidate queue's order)
};

// Under single linkage the value of two clusters is the smallest distance
// between their points. When the data rows make every choice of the matrix
// algorithms unique, the clusters are subtrees of the one minimum spanning
// tree, each cluster's nearest neighbour lies across the lightest tree edge
// leaving it and the closest pair of clusters is the lightest tree edge not
// yet merged. The merge list then follows from the tree alone: this builds
// the tree by Prim's method from the rows (every distance computed once, by
// the kernels that fill the working matrix, so with the same bits) and
// replays the algorithm's steps on it.
//
// Taken only when the choices are provably unique: every row finite, a
// distance whose two orders give the same bits (euclidean, sqeuclidean,
// manhattan, chebyshev), at every step of Prim's method one lightest edge
// across the cut, met once (which makes the tree the only minimum spanning
// tree: every other pair is strictly heavier than the heaviest tree edge on
// its path), and no two tree edges of equal weight. Returns nothing where
// that does not hold (ties, non-finite values, other distances, n < 3): the
// caller then runs the matrix algorithm, whose tie rules decide. Returns
// "interrupted" when the interruption state is set while the tree is built.
template <math::Float T>
api::Result<std::optional<MergeHistory<T>>> single_linkage_by_tree(const RowsWithDistance<T>& input,
                                                                   TreeOrder order);

// The same for any matrix input: nothing unless the linkage is single and
// the input is data rows.
template <math::Float T>
api::Result<std::optional<MergeHistory<T>>> single_linkage_from_tree(Linkage linkage, const MatrixInput<T>& input,
                                                                     TreeOrder order) {
    const auto* rows = std::get_if<RowsWithDistance<T>>(&input);
    if (linkage != Linkage::Single || rows == nullptr) return std::optional<MergeHistory<T>>();
    return single_linkage_by_tree(*rows, order);
}

}  // namespace cluster::hierarchical
