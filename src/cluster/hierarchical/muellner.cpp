#include "cluster/hierarchical/muellner.hpp"

#include <algorithm>
#include <bit>
#include <queue>
#include <type_traits>

#include "api/interrupt.hpp"
#include "cluster/hierarchical/anderberg.hpp"
#include "cluster/hierarchical/matrix_run.hpp"
#include "cluster/hierarchical/single_tree.hpp"

namespace cluster::hierarchical {

namespace {

template <math::Float T>
using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

template <math::Float T>
struct Candidate {
    T distance;
    std::uint32_t row;
};

// Orders the queue so that its top is the smallest distance, then the
// smallest row. Cached minima are never NaN, so this is a strict weak order.
template <math::Float T>
struct LaterCandidate {
    bool operator()(const Candidate<T>& a, const Candidate<T>& b) const noexcept {
        if (a.distance < b.distance) return false;
        if (b.distance < a.distance) return true;
        return a.row > b.row;
    }
};

template <math::Float T>
using CandidateHeap = std::priority_queue<Candidate<T>, std::vector<Candidate<T>>, LaterCandidate<T>>;

// The queue names rows by a key that never changes: the slot a row had
// before any compaction. Compaction renumbers slots in the same order, so the
// queue compares exactly as it would with slot numbers, and its entries need
// no rewriting. `slot_of_key` gives each key's current slot (kInactive once
// the row was packed away).
//
// Removes candidates from the top until one names its row's current minimum
// with an active row and partner; returns (distance, row's slot, partner).
template <math::Float T>
Candidate<T> pop_candidate(CandidateHeap<T>& heap, const AnderbergState<T>& state,
                           const std::vector<std::uint32_t>& slot_of_key, std::uint32_t& partner) {
    for (;;) {
        VN_CHECK(!heap.empty(), "no merge candidate found");
        const Candidate<T> top = heap.top();
        heap.pop();
        VN_CHECK(top.row < slot_of_key.size(), "candidate row out of range");
        const std::uint32_t row = slot_of_key[top.row];
        if (row == kInactive) continue;
        VN_CHECK(row < state.slots().ids.size(), "candidate row out of range");
        const RowMinimum<T>& m = state.row_min(row);
        if (!state.slots().is_active(row) || !(top.distance == m.distance) || m.partner == kInactive) continue;
        VN_CHECK(m.partner < state.slots().ids.size(), "candidate partner out of range");
        if (!state.slots().is_active(m.partner)) continue;
        partner = m.partner;
        return {top.distance, row};
    }
}

// Whether a row whose minimum went from `old` to `now` needs a new candidate.
// Every change is announced, except one that keeps the distance bit for bit:
// the candidate pushed for that distance is still in the queue and valid
// (at every pop each active row's partner is active, so it could only have
// left the queue by being chosen), and a second, identical candidate would
// change nothing but the queue's length. Rows of single linkage keep their
// distance on most merges, which would otherwise flood the queue.
template <math::Float T>
bool needs_candidate(const RowMinimum<T>& old, const RowMinimum<T>& now) {
    if (now.partner == kInactive) return false;
    return old.partner == kInactive || std::bit_cast<Bits<T>>(old.distance) != std::bit_cast<Bits<T>>(now.distance);
}

template <math::Float T, Linkage L>
api::Result<MergeHistory<T>> muellner_loop(WorkingMatrix<T>&& matrix, std::vector<RowMinimum<T>>&& minima,
                                           std::uint64_t n, bool squared) {
    std::unique_ptr<api::parallel::Team> team = make_team(n);
    AnderbergState<T> state(std::move(matrix), std::move(minima), n, keeps_merge_values(L));
    std::vector<Candidate<T>> storage;
    storage.reserve(static_cast<std::size_t>(n));
    for (std::size_t r = 1; r < n; ++r)
        if (state.row_min(r).partner != kInactive) storage.push_back({state.row_min(r).distance, static_cast<std::uint32_t>(r)});
    CandidateHeap<T> heap(LaterCandidate<T>{}, std::move(storage));
    const Slots<T>& slots = state.slots();
    // The queue key of every slot, and the slot of every key.
    std::vector<std::uint32_t> key_of_slot(static_cast<std::size_t>(n)), slot_of_key(static_cast<std::size_t>(n));
    for (std::size_t s = 0; s < n; ++s) key_of_slot[s] = slot_of_key[s] = static_cast<std::uint32_t>(s);
    for (std::uint64_t step = 0; step + 1 < n; ++step) {
        if (auto e = api::interruption()) return *e;
        // A matrix whose slots are mostly inactive is packed to the active
        // ones: the passes then read only live values, from a matrix that
        // keeps to fewer cache lines and pages.
        if (slots.ids.size() >= kCompactFrom && slots.active.size() * 2 <= slots.ids.size()) {
            const std::optional<std::vector<std::uint32_t>> packed = state.compact();
            if (!packed) {
                if (auto e = api::interruption()) return *e;
                return api::Error::interrupted();
            }
            const std::vector<std::uint32_t>& keep = *packed;
            std::fill(slot_of_key.begin(), slot_of_key.end(), kInactive);
            for (std::size_t s = 0; s < keep.size(); ++s) {
                key_of_slot[s] = key_of_slot[keep[s]];
                slot_of_key[key_of_slot[s]] = static_cast<std::uint32_t>(s);
            }
            key_of_slot.resize(keep.size());
        }
        std::uint32_t j = 0;
        const Candidate<T> top = pop_candidate(heap, state, slot_of_key, j);
        const std::uint32_t i = top.row;
        const T x = top.distance;
        const MergeUpdate<T, L> update(x, slots.sizes[j], slots.sizes[i], slots.own_of(j), slots.own_of(i));
        state.merge(i, j, kNoPrototype, merge_height(L, x, squared), x);
        // Per piece: the rows whose minimum changed, in ascending order, and
        // the minimum of the new values of row j (the active slots k < j)
        // as the row scan takes it: a value at most the best so far, NaN
        // never, so that row j needs no scan of its own.
        struct Piece {
            std::vector<std::uint32_t> rows;
            RowMinimum<T> of_j;
        };
        auto changed = update_merged_row<Piece>(
            team.get(), state.values().data(), slots.active, j, i,
            [&](T j_k, T i_k, std::size_t k) { return update(j_k, i_k, slots.sizes[k], slots.own_of(k)); },
            [&](Piece& piece, std::uint32_t k, T u) {
                if (k < j && u <= piece.of_j.distance) piece.of_j = {u, k};
                const RowMinimum<T> old = state.row_min(k);
                if (state.update_row_minimum(i, j, k, u) && needs_candidate(old, state.row_min(k)))
                    piece.rows.push_back(k);
            });
        RowMinimum<T> of_j;
        for (const auto& piece : changed) {
            for (std::uint32_t k : piece.rows) heap.push({state.row_min(k).distance, key_of_slot[k]});
            if (piece.of_j.partner != kInactive && piece.of_j.distance <= of_j.distance) of_j = piece.of_j;
        }
        const RowMinimum<T> old_j = state.row_min(j);
        if (j > 0) state.set_row_min(j, of_j);
        if (needs_candidate(old_j, state.row_min(j))) heap.push({state.row_min(j).distance, key_of_slot[j]});
    }
    return state.take_history();
}

}  // namespace

template <math::Float T>
api::Result<MergeHistory<T>> run_muellner(Linkage linkage, const MatrixInput<T>& input) {
    VN_TRY(by_tree, single_linkage_from_tree(linkage, input, TreeOrder::Greedy));
    if (by_tree) return std::move(*by_tree);
    return run_row_minimum_algorithm<T>(
        linkage, input,
        [](auto l, WorkingMatrix<T>&& w, std::vector<RowMinimum<T>>&& minima, std::uint64_t n, bool squared) {
            return muellner_loop<T, decltype(l)::value>(std::move(w), std::move(minima), n, squared);
        });
}

template api::Result<MergeHistory<float>> run_muellner(Linkage, const MatrixInput<float>&);
template api::Result<MergeHistory<double>> run_muellner(Linkage, const MatrixInput<double>&);

}  // namespace cluster::hierarchical
