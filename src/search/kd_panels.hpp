// Reference: the kd-tree walks' one-point offers (detail::kd_offer in kdtree.hpp); the panel sums reproduce
// detail::kd_partial of every point bit for bit, on every tier.
// Forced by: math::cpu::force_tier (Tier::Plain runs the plain form of the kernel).
// Differential test: tests/native/kd_panels_test.cpp (the sums against kd_partial on every tier) and
// tests/native/kdtree_all_knn_test.cpp (kd_tree_knn_all against one kd_tree_knn search per point, every tier).
//
// A kd-tree's rows transposed in panels of kPanelLanes<T> consecutive
// positions, so that a bucket's points are measured against one query a
// panel at a time, one point per vector lane: each lane adds its point's
// terms in the order of the scalar kernel, so its sum is the scalar value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "search/kdtree.hpp"

namespace search {

// Points a panel holds: 32 bytes of T (one AVX2 register).
inline constexpr std::size_t kPanelBytes = 32;
template <class T>
inline constexpr std::size_t kPanelLanes = kPanelBytes / sizeof(T);

// The rows of a kd-tree, panel g holding positions [g L, g L + L) (L =
// kPanelLanes<T>): column c of position g L + l at g L d + c L + l. Lanes
// beyond the last position hold zeros.
template <class T>
struct KdPanels {
    std::size_t d = 0;
    std::vector<T> values;
};

// The panels of the tree's rows, filled on the pool (std::bad_alloc when
// they do not fit).
template <class T>
KdPanels<T> kd_panels_build(const KdTree<T>& tree);

// sums[i] for i < groups L: the eight-lane sum (math::eight_lane_sum) of the
// terms of q minus the row at position first L + i, the terms squared
// differences, or absolute differences when `absolute`: kd_partial's value
// for the squared euclidean, euclidean and manhattan kinds. q holds d values
// (the panels' width); groups L is at most 64. Returns the lanes whose sum
// is not above `limit` (bit i for sums[i]; a NaN sum is not above it).
template <class T, bool absolute>
using KdPanelSums = std::uint64_t (*)(const T* q, const KdPanels<T>& panels, std::size_t first, std::size_t groups,
                                      T limit, T* sums);

// The form of the panel sums for the tier in use (math::cpu::tier()).
template <class T, bool absolute>
KdPanelSums<T, absolute> kd_panel_sums();

}  // namespace search
