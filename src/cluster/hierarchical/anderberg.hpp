// The row-minimum cache of the matrix algorithms that search for the closest
// pair through cached row minima (Anderberg, Muellner and their set-linkage
// forms), and Anderberg's algorithm.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "api/result.hpp"
#include "cluster/hierarchical/input.hpp"
#include "cluster/hierarchical/linkage/linkage.hpp"
#include "cluster/hierarchical/linkage/working_matrix.hpp"
#include "cluster/hierarchical/merge_history.hpp"
#include "cluster/hierarchical/slots.hpp"

namespace cluster::hierarchical {

// The cached minimum of the part of a row left of the diagonal: the smallest
// value over the active columns c < r, +inf with no partner when there is
// none. Never NaN.
template <math::Float T>
struct RowMinimum {
    T distance = math::Traits<T>::infinity();
    std::uint32_t partner = kInactive;
};

// The working matrix (taken over), the slots, the merge history being built
// and the minimum of every row. Invariants: row 0 and every inactive row hold
// (+inf, none); an active row r >= 1 holds an active partner c < r whose
// value is the cached distance (between an entry update and the
// update_row_minimum call for it excepted).
template <math::Float T>
class AnderbergState {
public:
    // n >= 1 points; `values` holds n(n-1)/2 working values. Every row is
    // scanned once.
    AnderbergState(WorkingMatrix<T> values, std::uint64_t n, bool keep_merge_values, Team* team = nullptr);

    // The row scan: the active columns c < r in ascending order, a value taken
    // when it is at most the best so far (so among equal values the largest
    // column wins; +inf is taken, NaN never).
    RowMinimum<T> row_scan(std::size_t r) const;

    // Records the merge of the clusters in slots `dying` and `surviving`
    // (smaller cluster id first, the given prototype and height); the
    // surviving slot takes the new id, the dying slot becomes inactive with
    // row minimum (+inf, none), and `end` drops past inactive slots when the
    // dying slot was the last. Returns the sizes (dying, surviving) before
    // the merge. The merge value x is kept for the linkages that read it.
    std::pair<std::uint64_t, std::uint64_t> merge(std::size_t dying, std::size_t surviving,
                                                  std::uint64_t prototype, T height, T x);

    // After the value (row, column) was set to `value` in a merge in which
    // slot `dead` died: takes the value when column < row and it is at most
    // the cached distance; otherwise rescans the row when its partner was
    // `dead` or `column`. Returns true when the row's minimum changed.
    bool update_row_minimum(std::size_t dead, std::size_t column, std::size_t row, T value);

    WorkingMatrix<T>& values() noexcept { return values_; }
    const Slots<T>& slots() const noexcept { return slots_; }
    const RowMinimum<T>& row_min(std::size_t r) const noexcept { return row_min_[r]; }
    void set_row_min(std::size_t r, const RowMinimum<T>& m) noexcept { row_min_[r] = m; }
    std::size_t end() const noexcept { return end_; }
    MergeHistory<T> take_history() { return std::move(builder_.history); }

private:
    WorkingMatrix<T> values_;
    Slots<T> slots_;
    MergeHistoryBuilder<T> builder_;
    std::vector<RowMinimum<T>> row_min_;
    std::size_t end_;
};

// Anderberg's algorithm: n - 1 times, merges the pair of the active row with
// the smallest cached minimum (at most the best so far, rows ascending, so
// the largest row wins ties) and its partner; the smaller slot keeps the
// cluster. No merge candidate left (only NaN values between the remaining
// clusters) is the internal assertion "no merge candidate found". The
// merges stay in the order made. n = 0 is the internal assertion "number of
// points must be positive". Checks for interruption before every merge.
template <math::Float T>
api::Result<MergeHistory<T>> run_anderberg(Linkage linkage, const MatrixInput<T>& input);

}  // namespace cluster::hierarchical
