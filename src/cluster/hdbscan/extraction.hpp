// Clusters from an HDBSCAN hierarchy: the cluster tree selected by excess of
// mass with GLOSH scores, the simplified cluster tree, and flat clusters with
// noise. All walks use explicit stacks: the trees can be as deep as the
// number of points.
#pragma once

#include <cstdint>
#include <vector>

#include "cluster/hdbscan/common.hpp"

namespace cluster::hdbscan {

// One node of an extracted tree: the points it holds directly, the positions
// of its child nodes in the same list, and its height.
template <class T>
struct ExtractedNode {
    std::vector<std::uint64_t> members;
    std::vector<std::uint64_t> children;
    T distance;
};

template <class T>
struct ExtractedTree {
    std::vector<ExtractedNode<T>> nodes;
    std::vector<std::uint64_t> roots;
};

template <class T>
struct HdbscanExtraction {
    ExtractedTree<T> tree;
    std::vector<T> glosh;
};

// Fails "min_cluster_size must be positive" and "core_distances length must
// match points" (internal assertions) before any work.
template <math::Float T>
HdbscanExtraction<T> extract_hdbscan(const HdbscanHierarchy<T>& h, std::uint64_t min_cluster_size, bool hierarchical);

template <math::Float T>
ExtractedTree<T> extract_simplified(const HdbscanHierarchy<T>& h, std::uint64_t min_cluster_size);

// One label per point (clusters numbered from 0 by the position of their top
// merge, latest first; -1 for noise). Fails "num_clusters must be positive",
// then "min_cluster_size must be positive".
template <math::Float T>
std::vector<std::int64_t> extract_clusters_with_noise(const HdbscanHierarchy<T>& h, std::uint64_t num_clusters,
                                                      std::uint64_t min_cluster_size);

}  // namespace cluster::hdbscan
