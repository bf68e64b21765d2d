// The merge history: the result record of every hierarchical clustering.
//
// A history is five equal-length columns, one row per merge in the order the
// merges were recorded. With n points, point p has id p and the cluster made
// by row i has id n + i; a full hierarchy has n - 1 rows. The history does
// not store n: its builder (or the caller) does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "api/result.hpp"
#include "math/traits.hpp"

namespace cluster::hierarchical {

// All bits set: a merge without a prototype point.
inline constexpr std::uint64_t kNoPrototype = ~std::uint64_t{0};

// One merge as a value.
template <math::Float T>
struct MergeRow {
    std::uint64_t idx1 = 0;
    std::uint64_t idx2 = 0;
    T distance = 0;
    std::uint64_t size = 0;
    std::uint64_t prototype = kNoPrototype;
};

// Columns idx1, idx2 (cluster ids), distance (merge height, stored as given,
// NaN and infinities included), size (points in the new cluster) and an
// optional prototype column. The prototype column is absent until the first
// merge with a real prototype is pushed; from then on it is as long as the
// other columns, with kNoPrototype in the rows without one. Nothing here
// checks ids, heights or that a cluster is merged once: that is the
// recording algorithm's duty.
template <math::Float T>
struct MergeHistory {
    std::vector<std::uint64_t> idx1;
    std::vector<std::uint64_t> idx2;
    std::vector<T> distance;
    std::vector<std::uint64_t> size;
    std::optional<std::vector<std::uint64_t>> prototype;

    // An empty history with room for `capacity` rows in each of the four
    // mandatory columns, without a prototype column.
    static MergeHistory with_capacity(std::size_t capacity);

    std::size_t len() const noexcept { return idx1.size(); }

    // Appends a row. The prototype column is created (back-filled with
    // kNoPrototype, reserved to the capacity of idx1) by the first row whose
    // prototype is a real point index.
    void push(const MergeRow<T>& row);

    // Row i, or nothing when i is not below len(). The prototype is read
    // from its column when there is one. A column shorter than idx1 is a
    // failed internal assertion.
    std::optional<MergeRow<T>> get(std::size_t i) const;
};

// A history being recorded, with the number of points n that tells point ids
// (below n) from merge ids.
template <math::Float T>
struct MergeHistoryBuilder {
    MergeHistory<T> history;
    std::uint64_t n = 0;

    // A builder for n points with room for n - 1 merges.
    static MergeHistoryBuilder for_points(std::uint64_t n);

    // Points in cluster `id`: 1 for a point, else the size of its merge row;
    // an id with no row yet is a failed internal assertion.
    std::uint64_t cluster_size(std::uint64_t id) const;

    // Records the merge of clusters a and b (kept in the given order) at
    // `height` and returns the new cluster's id, n + (rows before the call).
    // Ids are 32 bits wide, so n must stay below 2^31.
    std::uint32_t record_merge(std::uint32_t a, std::uint32_t b, std::uint64_t prototype, T height);
};

// Reorders the rows of a history so that every merge comes after the merges
// that formed its two clusters and, within that constraint, the lowest
// available merge (height, then old row index; a NaN height compares equal
// to everything) comes next. Merge ids are renumbered to the new positions,
// each id staying in its own column, and prototypes stay with their merges.
// Returns nothing when no height is strictly below the one before it (the
// history is then untouched), otherwise the map old row -> new row.
// O(m log m). A history whose child relation is not a forest fails the
// internal assertion "merge history contains a cycle".
template <math::Float T>
std::optional<std::vector<std::uint64_t>> sort_merges_by_height(MergeHistoryBuilder<T>& builder);

}  // namespace cluster::hierarchical
