// Flat clusterings cut from a merge history.
//
// Labels are dense, 0..c-1 for c clusters, numbered in order of first
// appearance over the points (point 0 has label 0). The cut rules take the
// number of points as (number of merges) + 1.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cluster/hierarchical/merge_history.hpp"

namespace cluster::hierarchical {

// The labels after applying merges 0..split-1 in row order. n must be the
// number of merges plus one ("history length does not match n") and split at
// most the number of merges ("split out of range"); both are internal
// assertions. Near-linear in n + split.
template <math::Float T>
std::vector<std::uint64_t> labels_after_merges(const MergeHistory<T>& history, std::uint64_t n, std::uint64_t split);

// Equal values get equal labels; labels are 0, 1, 2, ... in order of each
// value's first appearance.
std::vector<std::uint64_t> relabel_by_first_appearance(std::span<const std::uint64_t> values);

// The cut at `threshold`: walking back from the last merge, merges are left
// out while threshold <= height (compared in T; for float the threshold is
// first rounded to the nearest float). A merge at exactly the threshold is
// not applied; a NaN height stops the walk (that merge is applied); a NaN
// threshold applies every merge. On histories whose heights decrease
// somewhere the applied merges are a prefix in row order, so a merge above
// the threshold can be applied when a later one lies below it.
template <math::Float T>
std::vector<std::uint64_t> cut_by_height(const MergeHistory<T>& history, double threshold);

// A cut into at least `min_clusters` clusters: the first n - min_clusters
// merges, minus every merge at the end of that prefix whose height equals
// the height of the first merge left out (ties at the cut are never split).
// min_clusters = 0 is the internal assertion "min_clusters must be positive";
// min_clusters >= n gives every point alone, labelled by its index.
template <math::Float T>
std::vector<std::uint64_t> cut_by_number_of_clusters(const MergeHistory<T>& history, std::uint64_t min_clusters);

}  // namespace cluster::hierarchical
