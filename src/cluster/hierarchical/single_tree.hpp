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
// between their points. When the points have only one minimum spanning tree,
// every other pair is strictly longer than the longest tree edge on its path,
// so the clusters stay subtrees of that tree, a cluster's nearest clusters
// lie across its lightest leaving tree edges and the closest pairs are the
// lightest tree edges not yet merged. The merge list then follows from the
// tree alone: this builds the tree by Prim's method from the rows (every
// distance computed once, by the kernels that fill the working matrix, so
// with the same bits) and replays the algorithm's steps on it, its tie rules
// included: the chain's choice among equally near clusters, and the queue's
// order, for which no two tree edges may weigh the same (its cached row
// minima keep a history that the tree does not give).
//
// Taken only when that is proven: every row finite, a distance whose two
// orders give the same bits (euclidean, sqeuclidean, manhattan, chebyshev),
// and at every step of Prim's method one lightest edge across the cut, met
// once (which makes the tree the only one). Returns nothing where that does
// not hold (n < 3 too): the caller then runs the matrix algorithm. Returns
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
