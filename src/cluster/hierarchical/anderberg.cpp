/*
 * Repeatedly merges the closest pair of clusters in a triangular working matrix, where row r holds
 * the values to slots c < r and a cached minimum per row spares a full matrix search. Each step
 * picks the row with the best cached minimum, records the merge in the state, rewrites the
 * surviving slot's values and then repairs the minima those values touch. The matrix, slots,
 * minima and gate describe the same set of live clusters, so a merge must retire a slot in the
 * state before any row is rescanned.
 */
#include "cluster/hierarchical/anderberg.hpp"

#include <limits>

#include "api/interrupt.hpp"
#include "cluster/hierarchical/matrix_run.hpp"
#include "cluster/hierarchical/scan.hpp"

namespace cluster::hierarchical {

template <math::Float T>
AnderbergState<T>::AnderbergState(WorkingMatrix<T> values, std::uint64_t n, bool keep_merge_values)
    : AnderbergState(std::move(values), std::vector<RowMinimum<T>>(static_cast<std::size_t>(n)), n,
                     keep_merge_values) {
    // The delegated constructor has already opened every gate, so these scans see all slots as
    // active.
    for (std::size_t r = 1; r < static_cast<std::size_t>(n); ++r) row_min_[r] = row_scan(r);
}

template <math::Float T>
AnderbergState<T>::AnderbergState(WorkingMatrix<T> values, std::vector<RowMinimum<T>> minima, std::uint64_t n,
                                  bool keep_merge_values)
    : values_(std::move(values)),
      slots_(static_cast<std::size_t>(n), keep_merge_values),
      builder_(MergeHistoryBuilder<T>::for_points(n)),
      row_min_(std::move(minima)),
      gate_(static_cast<std::size_t>(n), T(0)),
      end_(static_cast<std::size_t>(n)) {
    // pair_index(n, 0) is where a row n would start, which equals the number of values in rows 0
    // to n - 1: for n = 4, 0 + 1 + 2 + 3 = 6.
    VN_CHECK(values_.size() >= (n < 2 ? 0 : pair_index(static_cast<std::size_t>(n), 0)),
             "working matrix shorter than its points");
    VN_CHECK(row_min_.size() == n, "one row minimum per point");
}

template <math::Float T>
RowMinimum<T> AnderbergState<T>::row_scan(std::size_t r) const {
    if (r == 0) return {};
    // In lanes over the whole row, the columns of inactive slots shut.
    const Minimum<T> m = last_minimum(values_.data() + pair_index(r, 0), r, gate_.data());
    return m.found ? RowMinimum<T>{m.value, static_cast<std::uint32_t>(m.index)} : RowMinimum<T>{};
}

template <math::Float T>
std::pair<std::uint64_t, std::uint64_t> AnderbergState<T>::merge(std::size_t dying, std::size_t surviving,
                                                                 std::uint64_t prototype, T height, T x) {
    VN_CHECK(dying < row_min_.size() && surviving < row_min_.size(), "slot out of range");
    // Both sizes are read before slots_.merge, so that the caller gets those from before the
    // merge.
    const std::uint64_t size_dying = slots_.sizes[dying];
    const std::uint64_t size_surviving = slots_.sizes[surviving];
    slots_.merge(builder_, dying, surviving, prototype, height, x);
    row_min_[dying] = {};
    // The dead slot's values stay in the matrix; the NaN gate is what keeps later row scans from
    // choosing its column.
    gate_[dying] = std::numeric_limits<T>::quiet_NaN();
    if (dying + 1 == end_) end_ = slots_.end();
    return {size_dying, size_surviving};
}

template <math::Float T>
std::optional<std::vector<std::uint32_t>> AnderbergState<T>::compact() {
    // Maps old slots to new ones: active slots 0, 2, 5 become 0, 1, 2 and the others stay
    // kInactive. It is filled before slots_.pack() renumbers the active list.
    std::vector<std::uint32_t> renumbered(row_min_.size(), kInactive);
    for (std::size_t s = 0; s < slots_.active.size(); ++s) renumbered[slots_.active[s]] = static_cast<std::uint32_t>(s);
    if (!values_.pack(slots_.active)) return std::nullopt;
    std::vector<std::uint32_t> keep = slots_.pack();
    std::vector<RowMinimum<T>> minima(keep.size());
    for (std::size_t s = 0; s < keep.size(); ++s) {
        RowMinimum<T> m = row_min_[keep[s]];
        // Cached partners are still old slot numbers and must be translated. Because renumbering
        // keeps the order, a partner stays below its row.
        if (m.partner != kInactive) {
            VN_CHECK(renumbered[m.partner] != kInactive, "row minimum with an inactive partner");
            m.partner = renumbered[m.partner];
        }
        minima[s] = m;
    }
    row_min_ = std::move(minima);
    gate_.assign(keep.size(), T(0));
    end_ = slots_.end();
    return keep;
}

namespace {

template <math::Float T, Linkage L>
api::Result<MergeHistory<T>> anderberg_loop(WorkingMatrix<T>&& matrix, std::vector<RowMinimum<T>>&& minima,
                                            std::uint64_t n, bool squared) {
    std::unique_ptr<api::parallel::Team> team = make_team(n);
    AnderbergState<T> state(std::move(matrix), std::move(minima), n, keeps_merge_values(L));
    for (std::uint64_t step = 0; step + 1 < n; ++step) {
        if (auto e = api::interruption()) return *e;
        VN_CHECK(state.end() >= 2, "no merge candidate found");
        // The row with the smallest cached minimum; the last of equal ones.
        std::size_t row = 0;
        bool found = false;
        T best = math::Traits<T>::infinity();
        for (std::uint32_t r : state.slots().active) {
            const RowMinimum<T>& m = state.row_min(r);
            if (r == 0 || m.partner == kInactive) continue;
            // Using <= lets a minimum of +inf be chosen and gives ties to the later row: minima 2,
            // 1, 1 in rows 1, 2, 3 select row 3.
            if (m.distance <= best) {
                best = m.distance;
                row = r;
                found = true;
            }
        }
        VN_CHECK(found, "no merge candidate found");
        const std::size_t c = state.row_min(row).partner;
        const T x = best;
        const Slots<T>& slots = state.slots();
        // Built before state.merge, while the slots still describe the two clusters separately.
        const MergeUpdate<T, L> update(x, slots.sizes[c], slots.sizes[row], slots.own_of(c), slots.own_of(row));
        // The larger slot dies, since a partner is always below its row. This precedes the update
        // because it shuts the column of `row`; a rescan triggered below could otherwise pick the
        // dead slot again.
        state.merge(row, c, kNoPrototype, merge_height(L, x, squared), x);
        // `slots` is a reference, so the active list passed here is the one after the merge. With
        // c = 1 and row = 3, row 2 gets a new value in column 1 and its minimum is checked against
        // it, while the pair with slot 0 lies in row 1 itself and leaves row 0 empty.
        update_merged_row<int>(
            team.get(), state.values().data(), slots.active, c, row,
            [&](T c_k, T row_k, std::size_t k) { return update(c_k, row_k, slots.sizes[k], slots.own_of(k)); },
            [&](int&, std::uint32_t k, T u) { state.update_row_minimum(row, c, k, u); });
        // The values in row c have been replaced, so its old minimum means nothing and is found
        // afresh once the update is complete. Slot 0 has no earlier columns to scan.
        if (c > 0) state.set_row_min(c, state.row_scan(c));
    }
    return state.take_history();
}

}  // namespace

template <math::Float T>
api::Result<MergeHistory<T>> run_anderberg(Linkage linkage, const MatrixInput<T>& input) {
    // The linkage reaches the lambda as a type whose `value` is a constant, so the loop is
    // compiled separately for each linkage and its update formula is fixed at compile time.
    return run_row_minimum_algorithm<T>(
        linkage, input,
        [](auto l, WorkingMatrix<T>&& w, std::vector<RowMinimum<T>>&& minima, std::uint64_t n, bool squared) {
            return anderberg_loop<T, decltype(l)::value>(std::move(w), std::move(minima), n, squared);
        });
}

// The template bodies are defined in this source file, so other sources can link only against the
// float and double versions instantiated here.
template class AnderbergState<float>;
template class AnderbergState<double>;
template api::Result<MergeHistory<float>> run_anderberg(Linkage, const MatrixInput<float>&);
template api::Result<MergeHistory<double>> run_anderberg(Linkage, const MatrixInput<double>&);

}  // namespace cluster::hierarchical
