// The row-minimum cache of the matrix algorithms that search for the closest
// pair through cached row minima (Anderberg, Muellner and their set-linkage
// forms), and Anderberg's algorithm.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "api/result.hpp"
#include "cluster/hierarchical/input.hpp"
#include "cluster/hierarchical/linkage/linkage.hpp"
#include "cluster/hierarchical/linkage/working_matrix.hpp"
#include "cluster/hierarchical/merge_history.hpp"
#include "cluster/hierarchical/slots.hpp"

namespace cluster::hierarchical {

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
    AnderbergState(WorkingMatrix<T> values, std::uint64_t n, bool keep_merge_values);

    // The same with the row minima already known (`minima` holds n entries:
    // row_scan(r) of every row r with all slots active, as
    // prepare_linkage_matrix finds them while it fills the rows).
    AnderbergState(WorkingMatrix<T> values, std::vector<RowMinimum<T>> minima, std::uint64_t n,
                   bool keep_merge_values);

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

    // Renumbers the active slots 0, 1, ... in ascending order and packs the
    // working matrix, the slots and the row minima to them, so that later
    // passes walk only live values. Every choice among slots goes by their
    // order, which the renumbering keeps. Returns the old slot of every new
    // one, or nothing when an interruption stopped the packing (the state
    // is then unusable).
    std::optional<std::vector<std::uint32_t>> compact();

    // After the value (row, column) was set to `value` in a merge in which
    // slot `dead` died: takes the value when column < row and it is at most
    // the cached distance; otherwise rescans the row when its partner was
    // `dead` or `column`. Returns true when the row's minimum changed.
    // Called for every active row at every merge, so kept inline.
    bool update_row_minimum(std::size_t dead, std::size_t column, std::size_t row, T value) {
        RowMinimum<T>& m = row_min_[row];
        if (column < row && value <= m.distance) {
            m = {value, static_cast<std::uint32_t>(column)};
            return true;
        }
        if (m.partner != static_cast<std::uint32_t>(dead) && m.partner != static_cast<std::uint32_t>(column))
            return false;
        const RowMinimum<T> old = m;
        m = row_scan(row);
        return m.distance != old.distance || m.partner != old.partner;
    }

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
    std::vector<T> gate_;  // 0 for an active slot, NaN for one merged away: what row_scan reads through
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
