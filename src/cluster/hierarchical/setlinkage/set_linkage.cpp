/*
 * Clusters points under linkages whose cluster distance is computed from the member lists and a
 * statistic per cluster. The input variant selects a distance source, the run-time linkage becomes
 * a template argument, and one of three loops runs: a full scan, cached row minima with or without
 * a heap, or a nearest-neighbour chain. The loops share one scheme: start from singletons and
 * their condensed distances, pick a pair, join its lists, record the merge, then recompute the
 * distances of the surviving slot. Joining must come before recomputing, because the new distances
 * are taken from the joined list and its statistic.
 */
#include "cluster/hierarchical/setlinkage/set_linkage.hpp"

#include <algorithm>
#include <queue>

#include "api/interrupt.hpp"
#include "cluster/hierarchical/anderberg.hpp"
#include "cluster/hierarchical/linkage/working_matrix.hpp"
#include "cluster/hierarchical/setlinkage/set_ops.hpp"

namespace cluster::hierarchical {

// Matches exactly, so the caller must pass lower-case text; anything else gives nullopt. Several
// linkages have two or more spellings that map to one enumerator.
std::optional<SetLinkage> set_linkage_from_lowered(std::string_view s) noexcept {
    using L = SetLinkage;
    if (s == "single") return L::Single;
    if (s == "complete") return L::Complete;
    if (s == "average" || s == "group_average") return L::Average;
    if (s == "ward" || s == "missq") return L::Ward;
    if (s == "minimum_sum_squares" || s == "mnssq") return L::MinimumSumSquares;
    if (s == "minimum_variance" || s == "mnvar") return L::MinimumVariance;
    if (s == "minimum_variance_increase" || s == "mivar") return L::MinimumVarianceIncrease;
    if (s == "minimax") return L::Minimax;
    if (s == "hausdorff") return L::Hausdorff;
    if (s == "medoid") return L::Medoid;
    if (s == "minimum_sum" || s == "mnsum") return L::MinimumSum;
    if (s == "minimum_sum_increase" || s == "misum") return L::MinimumSumIncrease;
    return std::nullopt;
}

template <math::Float T>
RowSource<T>::RowSource(const RowsWithDistance<T>& in)
    : rows_(in.rows.rows), cols_(in.rows.cols), squared_(in.squared()) {
    // The metric is resolved to a function pointer once, so later evaluations need no switch on
    // the kind.
    kernel_ = api::with_distance<T>(in.kind, [](auto k) -> Kernel { return &decltype(k)::eval; });
    // Contiguous rows are borrowed, not copied: the caller's data must outlive this source. The
    // stride is kept apart from the column count because rows may be spaced wider than they are
    // long.
    if (in.rows.rows_contiguous()) {
        base_ = in.rows.ptr;
        stride_ = in.rows.row_stride;
        return;
    }
    // Other layouts are packed row by row into an owned buffer, its size checked for overflow
    // first. With 3 columns, row 2 column 1 lands at 2 * 3 + 1 = 7.
    auto count = api::checked_mul(rows_, cols_);
    VN_CHECK(count.has_value(), "data too large");
    copy_.resize(*count);
    for (std::size_t r = 0; r < rows_; ++r)
        for (std::size_t c = 0; c < cols_; ++c) copy_[r * cols_ + c] = in.rows(r, c);
    // Taken only after the resize, which may move the buffer.
    base_ = copy_.data();
    stride_ = static_cast<std::ptrdiff_t>(cols_);
}

namespace {

using setops::List;

// Member lists, statistics, the condensed distances of the slots and the
// slot ids (kInactive once retired).
template <math::Float T>
struct SetState {
    // Indexed by slot. A retired slot has an empty list, so its distances must not be computed
    // again.
    std::vector<std::vector<std::uint32_t>> members;
    std::vector<SetStatistic<T>> stats;
    // Handed over to AnderbergState in cached_run, which then leaves only members and stats in use
    // here.
    WorkingMatrix<T> distances;
    std::vector<std::uint32_t> ids;
};

// Gives every point its own slot, with a zero statistic naming the point itself, and fills the
// lower triangle by evaluating n(n - 1)/2 pairs. An interruption between rows abandons the whole
// state.
template <SetLinkage L, math::Float T, class S>
api::Result<SetState<T>> init_state(const S& src) {
    const std::uint64_t n = src.n();
    SetState<T> st;
    VN_TRY(matrix, WorkingMatrix<T>::allocate(n));
    st.distances = std::move(matrix);
    st.members.resize(n);
    st.stats.resize(n);
    st.ids.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        st.members[i] = {static_cast<std::uint32_t>(i)};
        st.stats[i] = {T(0), static_cast<std::uint32_t>(i)};
        st.ids[i] = static_cast<std::uint32_t>(i);
    }
    T* out = st.distances.data();
    for (std::size_t i = 1; i < n; ++i) {
        if (auto e = api::interruption()) return *e;
        const List a(st.members[i]);
        for (std::size_t j = 0; j < i; ++j)
            out[pair_index(i, j)] = setops::set_distance<L, T>(src, a, List(st.members[j]), st.stats[i], st.stats[j]);
    }
    return st;
}

// Stores the set distance of slots row > col.
template <SetLinkage L, math::Float T, class S>
T recompute(const S& src, SetState<T>& st, std::size_t row, std::size_t col) {
    // The condensed matrix stores a pair once, under the larger slot, so equal or swapped slots
    // have no cell of their own.
    VN_CHECK(row < st.stats.size() && col < st.stats.size() && row < st.members.size() && col < st.members.size() &&
                 row > col,
             "index out of bounds");
    const T v =
        setops::set_distance<L, T>(src, List(st.members[row]), List(st.members[col]), st.stats[row], st.stats[col]);
    st.distances.data()[pair_index(row, col)] = v;
    return v;
}

// The merge of slot `dying` (list A) into slot `surviving` (list B): runs the
// linkage's merge step, appends A to B and stores the union's statistic.
// Returns the prototype.
template <SetLinkage L, math::Float T, class S>
std::uint64_t merge_lists(const S& src, SetState<T>& st, std::size_t dying, std::size_t surviving) {
    // Takes A out so that its storage is freed on return. The two slots must differ, since b
    // refers to a list in the same vector; the assignment below makes the moved-from list
    // definitely empty.
    std::vector<std::uint32_t> a = std::move(st.members[dying]);
    st.members[dying] = {};
    std::vector<std::uint32_t>& b = st.members[surviving];
    // Must run before the append and before the statistic is replaced: it needs both lists apart,
    // each with its own statistic.
    const auto out = setops::merge_step<L, T>(src, List(a), List(b), st.stats[dying], st.stats[surviving]);
    // B keeps its order and A follows: {1} joined by {4, 7} becomes {1, 4, 7}.
    b.insert(b.end(), a.begin(), a.end());
    st.stats[surviving] = out.stat;
    return out.prototype;
}

// Rescans the whole remaining triangle for each of the n - 1 merges, about n^3 / 6 reads at most,
// and keeps no cache that could go stale.
template <SetLinkage L, math::Float T, class S>
api::Result<MergeHistory<T>> agnes_run(const S& src) {
    const std::uint64_t n = src.n();
    VN_TRY(st, (init_state<L, T>(src)));
    MergeHistoryBuilder<T> builder = MergeHistoryBuilder<T>::for_points(n);
    // One past the highest slot that may be active; it bounds the scans and only shrinks.
    std::size_t end = n;
    const T* values = st.distances.data();
    for (std::uint64_t step = 0; step + 1 < n; ++step) {
        if (auto e = api::interruption()) return *e;
        // The first smallest pair below +inf in row-then-column order; when
        // none is left the first pair at +inf (components join at +inf).
        T best = setops::kInf<T>;
        // The best finite pair is (bi, bj); (ii, ij) is the fallback at +inf, which the strict
        // comparison with a best starting at +inf can't pick up.
        std::size_t bi = 0, bj = 0;
        bool found = false, found_inf = false;
        std::size_t ii = 0, ij = 0;
        for (std::size_t i = 1; i < end; ++i) {
            if (st.ids[i] == kInactive) continue;
            const T* row = values + pair_index(i, 0);
            for (std::size_t j = 0; j < i; ++j) {
                if (st.ids[j] == kInactive) continue;
                const T v = row[j];
                // Ties keep the earlier pair. NaN fails both this test and the equality below, so
                // it is never a candidate.
                if (v < best) {
                    best = v;
                    bi = i;
                    bj = j;
                    found = true;
                } else if (!found_inf && v == setops::kInf<T>) {
                    found_inf = true;
                    ii = i;
                    ij = j;
                }
            }
        }
        if (!found) {
            // Fails when every remaining distance is NaN. Otherwise best is still +inf, which is
            // the right distance for the fallback pair.
            VN_CHECK(found_inf, "no merge candidate found");
            bi = ii;
            bj = ij;
        }
        const T d = best;
        const std::uint64_t prototype = merge_lists<L, T>(src, st, bi, bj);
        const T height = setops::merge_height<L, T>(d, src.squared());
        // Slots and cluster ids are ordered independently: after a merge a low slot can carry a
        // high id, hence the min and max when recording. Both ids are read before the slot is
        // relabelled.
        const std::uint32_t a = st.ids[bi], b = st.ids[bj];
        st.ids[bj] = builder.record_merge(std::min(a, b), std::max(a, b), prototype, height);
        // Retire bi before the loops below: its list is now empty and they skip only inactive
        // slots.
        st.ids[bi] = kInactive;
        // Cells of bj against lower slots lie in row bj, those against higher slots in column bj,
        // hence two loops that keep the larger slot first.
        for (std::size_t k = 0; k < bj; ++k)
            if (st.ids[k] != kInactive) recompute<L, T>(src, st, bj, k);
        for (std::size_t k = bj + 1; k < end; ++k)
            if (st.ids[k] != kInactive) recompute<L, T>(src, st, k, bj);
        // Drops trailing retired slots, not just bi: with end = 6, slot 5 retiring now and slot 4
        // retired before, end becomes 4.
        if (bi + 1 == end)
            while (end > 0 && st.ids[end - 1] == kInactive) --end;
    }
    return std::move(builder.history);
}

// Offers the new value x of (r, c) to row r after slot `dead` retired: taken
// when c < r and x is at most the cached value; otherwise, when the cached
// partner was `dead` or c, the row is rescanned keeping the first strictly
// smaller value (the lowest column among equal ones; a row with only +inf
// left keeps its first +inf column, so that clusters at +inf still join).
template <math::Float T>
bool update_set_row_minimum(AnderbergState<T>& state, std::size_t dead, std::size_t c, T x, std::size_t r) {
    // A copy, because the cached entry may be overwritten before the comparison at the end.
    const RowMinimum<T> old = state.row_min(r);
    if (c < r && x <= old.distance) {
        state.set_row_min(r, {x, static_cast<std::uint32_t>(c)});
        return true;
    }
    // The cached partner's value did not change and x does not beat it, so the minimum stands.
    // With {2.0, partner 5}, slot 5 dying into slot 1: x = 1.5 is cached at once, x = 3.0 forces a
    // rescan, and a partner of 4 would have stayed.
    if (old.partner != static_cast<std::uint32_t>(dead) && old.partner != static_cast<std::uint32_t>(c)) return false;
    RowMinimum<T> best;
    const T* row = state.values().data() + pair_index(r, 0);
    for (std::uint32_t j : state.slots().active) {
        // The active slots are ascending, so the rest of them lie outside this row.
        if (j >= r) break;
        const T v = row[j];
        if (v < best.distance || (best.partner == kInactive && v == best.distance)) best = {v, j};
    }
    state.set_row_min(r, best);
    // Tells the heap variant whether a new entry is needed; with an unchanged minimum the entry
    // already queued still matches.
    return !(best.distance == old.distance) || best.partner != old.partner;
}

// Anderberg (no heap) and Muellner (a heap of row candidates with lazy
// deletion) share everything but the choice of the pair.
template <SetLinkage L, bool Heap, math::Float T, class S>
api::Result<MergeHistory<T>> cached_run(const S& src) {
    const std::uint64_t n = src.n();
    VN_TRY(st, (init_state<L, T>(src)));
    // From here the state tracks which slots are active, so the separate id list is dropped.
    st.ids = {};
    AnderbergState<T> state(std::move(st.distances), n, false);
    // Heap entries (distance, row), smallest distance then smallest row on top.
    using Entry = std::pair<T, std::uint32_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
    if constexpr (Heap) {
        // Building the heap from a full vector takes linear time, against n log n for single
        // pushes. Row 0 has no columns, and rows without a partner have nothing to offer.
        std::vector<Entry> initial;
        initial.reserve(n);
        for (std::size_t r = 1; r < n; ++r)
            if (state.row_min(r).partner != kInactive)
                initial.push_back({state.row_min(r).distance, static_cast<std::uint32_t>(r)});
        heap = decltype(heap)(std::greater<Entry>(), std::move(initial));
    }
    for (std::uint64_t step = 0; step + 1 < n; ++step) {
        if (auto e = api::interruption()) return *e;
        std::size_t j = 0;
        T d = setops::kInf<T>;
        if constexpr (Heap) {
            // Entries are never removed when a row changes, so a popped one counts only if its row
            // and partner are active and its value is still the cached minimum. If row 5 was
            // queued at 2.0 and later at 1.5, the 2.0 entry is discarded when it surfaces.
            for (;;) {
                VN_CHECK(!heap.empty(), "no merge candidate found");
                const auto [v, r] = heap.top();
                heap.pop();
                const RowMinimum<T>& m = state.row_min(r);
                if (!state.slots().is_active(r) || !(v == m.distance) || m.partner == kInactive ||
                    !state.slots().is_active(m.partner))
                    continue;
                j = r;
                d = v;
                break;
            }
        } else {
            bool found = false;
            for (std::size_t r = 1; r < state.end(); ++r) {
                const RowMinimum<T>& m = state.row_min(r);
                if (!state.slots().is_active(r) || m.partner == kInactive) continue;
                // Accepting equality lets a row at +inf be chosen, as d starts there. It also
                // gives ties to the highest row: with rows 3 and 6 both at 2.0 this scan takes 6,
                // while the heap takes 3.
                if (m.distance <= d) {
                    d = m.distance;
                    j = r;
                    found = true;
                }
            }
            VN_CHECK(found, "no merge candidate found");
        }
        // The partner is a column of row j, so i < j and the smaller slot survives. It is read
        // before the merge changes the state.
        const std::size_t i = state.row_min(j).partner;
        const std::uint64_t prototype = merge_lists<L, T>(src, st, j, i);
        state.merge(j, i, prototype, setops::merge_height<L, T>(d, src.squared()), d);
        st.distances = {};
        const std::vector<std::uint32_t>& active = state.slots().active;
        // recompute() writes into the state's matrix through `st`.
        T* values = state.values().data();
        // Writes straight into the state's matrix; st supplies only the lists and statistics.
        auto store = [&](std::size_t row, std::size_t col) {
            VN_CHECK(row < st.members.size() && col < st.members.size(), "index out of bounds");
            const T v = setops::set_distance<L, T>(src, List(st.members[row]), List(st.members[col]), st.stats[row],
                                                    st.stats[col]);
            values[pair_index(row, col)] = v;
            return v;
        };
        // These cells form row i itself, whose cached minimum is rebuilt in one go further down.
        for (std::uint32_t k : active) {
            if (k >= i) break;
            store(i, k);
        }
        const std::size_t end = state.end();
        // Each higher row has just one changed cell, in column i, so its minimum is patched and
        // rescanned only when necessary.
        for (std::uint32_t k : active) {
            if (k <= i) continue;
            if (k >= end) break;
            const T x = store(k, i);
            if (update_set_row_minimum(state, j, i, x, k)) {
                // The row's older entry stays queued and is rejected on popping.
                if constexpr (Heap)
                    if (state.row_min(k).partner != kInactive) heap.push({state.row_min(k).distance, k});
            }
        }
        // Every value in row i is new, so nothing of the old minimum can be reused. Slot 0 has no
        // row to scan.
        if (i > 0) state.set_row_min(i, state.row_scan(i));
        if constexpr (Heap)
            if (state.row_min(i).partner != kInactive)
                heap.push({state.row_min(i).distance, static_cast<std::uint32_t>(i)});
    }
    return state.take_history();
}

// Walks from cluster to nearest neighbour until two point at each other, merges them and resumes
// from the remaining chain, which avoids a search over all pairs for each merge.
template <SetLinkage L, math::Float T, class S>
api::Result<MergeHistory<T>> nn_chain_run(const S& src) {
    const std::uint64_t n = src.n();
    VN_TRY(st, (init_state<L, T>(src)));
    MergeHistoryBuilder<T> builder = MergeHistoryBuilder<T>::for_points(n);
    std::vector<std::uint32_t> chain;
    chain.reserve(std::max<std::size_t>(n / 4, 2));
    std::size_t bound = n;
    const T* values = st.distances.data();
    // Accepts slots in either order, but they must differ.
    auto dist = [&](std::size_t x, std::size_t y) { return x > y ? values[pair_index(x, y)] : values[pair_index(y, x)]; };
    auto active = [&](std::size_t s) { return st.ids[s] != kInactive; };
    std::uint64_t merges = 0;
    while (merges + 1 < n) {
        if (auto e = api::interruption()) return *e;
        std::size_t a = 0, b = 0;
        const std::size_t len = chain.size();
        // An entry retired by a merge can't be extended. Both are dropped, and the loop tries
        // again with what lies below.
        if (len >= 2 && (!active(chain[len - 2]) || !active(chain[len - 1]))) {
            chain.resize(len - 2);
            continue;
        }
        // Resumes at the second entry from the top, with the old top as the neighbour to beat; a
        // stays on the chain and b is pushed again if it wins.
        if (len >= 2) {
            b = chain.back();
            chain.pop_back();
            a = chain.back();
        } else {
            // Too short to resume: restarts from the two lowest active slots, the second being
            // only a first guess at the neighbour.
            chain.clear();
            a = 0;
            while (a < bound && !active(a)) ++a;
            VN_CHECK(a < bound, "at least one active cluster");
            b = a + 1;
            while (b < bound && !active(b)) ++b;
            VN_CHECK(b < bound, "at least two active clusters");
            chain.push_back(static_cast<std::uint32_t>(a));
        }
        T best = dist(a, b);
        for (;;) {
            // The incumbent's distance is already in best. Since others must be strictly nearer,
            // ties stay with the previous chain entry, which keeps equal distances from sending
            // the chain round in circles.
            const std::size_t skip = b;
            for (std::size_t k = 0; k < bound; ++k) {
                if (k == a || k == skip || !active(k)) continue;
                const T v = dist(a, k);
                // A NaN is never nearer than a number (+inf included).
                if (v < best || (std::isnan(best) && !std::isnan(v))) {
                    best = v;
                    b = k;
                }
            }
            chain.push_back(static_cast<std::uint32_t>(b));
            // The tip's neighbour is the entry before the tip, so the two are mutual. From slot 0
            // with neighbour 3, the chain grows [0], [0, 3], [0, 3, 0] and stops.
            if (chain.size() >= 3 && b == chain[chain.size() - 3]) break;
            // The neighbour becomes the new tip, and the old tip its first candidate.
            std::swap(a, b);
        }
        // a and b are nearest to each other at NaN: no order of merges joins
        // them, and the other algorithms stop with the same failure.
        VN_CHECK(!std::isnan(best), "no merge candidate found");
        const std::size_t s = std::min(a, b), r = std::max(a, b);
        const std::uint64_t prototype = merge_lists<L, T>(src, st, r, s);
        const T height = setops::merge_height<L, T>(best, src.squared());
        // Read the ids before the surviving slot gets the new one.
        const std::uint32_t ia = st.ids[s], ib = st.ids[r];
        st.ids[s] = builder.record_merge(std::min(ia, ib), std::max(ia, ib), prototype, height);
        st.ids[r] = kInactive;
        for (std::size_t k = 0; k < s; ++k)
            if (active(k)) recompute<L, T>(src, st, s, k);
        for (std::size_t k = s + 1; k < bound; ++k)
            if (active(k)) recompute<L, T>(src, st, k, s);
        if (r + 1 == bound)
            while (bound > 0 && !active(bound - 1)) --bound;
        // Removes the mutual pair, one of them listed twice, and puts the survivor on top: [2, 7,
        // 4, 7] becomes [2] and then [2, 4].
        chain.resize(chain.size() - 3);
        chain.push_back(static_cast<std::uint32_t>(s));
        ++merges;
    }
    // The chain finds merges out of height order, so they are sorted once all are recorded.
    sort_merges_by_height(builder);
    return std::move(builder.history);
}

enum class Algo { Agnes, Anderberg, Muellner, NnChain };

// Discarded branches are not instantiated, so each algorithm tag compiles just its own loop.
template <Algo A, SetLinkage L, math::Float T, class S>
api::Result<MergeHistory<T>> run_one(const S& src) {
    if constexpr (A == Algo::Agnes) return agnes_run<L, T>(src);
    if constexpr (A == Algo::Anderberg) return cached_run<L, false, T>(src);
    if constexpr (A == Algo::Muellner) return cached_run<L, true, T>(src);
    if constexpr (A == Algo::NnChain) return nn_chain_run<L, T>(src);
}

template <Algo A, math::Float T, class S>
api::Result<MergeHistory<T>> dispatch(SetLinkage linkage, const S& src) {
    const std::uint64_t n = src.n();
    VN_CHECK(n > 0, "number of points must be positive");
    // A single point has no pair to merge, so no matrix is built.
    if (n == 1) return MergeHistory<T>::with_capacity(0);
    // Keeps node ids within 32 bits: the largest allowed n, 2^31 - 1, has 2n - 1 nodes, the last
    // numbered 2^32 - 4.
    if (n >= (std::uint64_t{1} << 31)) return api::Error::memory("too many points");
    using SL = SetLinkage;
    // Fixes the linkage at compile time, so the inner distance loops carry no branch on it.
    switch (linkage) {
        case SL::Single: return run_one<A, SL::Single, T>(src);
        case SL::Complete: return run_one<A, SL::Complete, T>(src);
        case SL::Average: return run_one<A, SL::Average, T>(src);
        case SL::Ward: return run_one<A, SL::Ward, T>(src);
        case SL::MinimumSumSquares: return run_one<A, SL::MinimumSumSquares, T>(src);
        case SL::MinimumVariance: return run_one<A, SL::MinimumVariance, T>(src);
        case SL::MinimumVarianceIncrease: return run_one<A, SL::MinimumVarianceIncrease, T>(src);
        case SL::Minimax: return run_one<A, SL::Minimax, T>(src);
        case SL::Hausdorff: return run_one<A, SL::Hausdorff, T>(src);
        case SL::Medoid: return run_one<A, SL::Medoid, T>(src);
        case SL::MinimumSum: return run_one<A, SL::MinimumSum, T>(src);
        case SL::MinimumSumIncrease: return run_one<A, SL::MinimumSumIncrease, T>(src);
    }
    api::fail_check("internal error: entered unreachable code: validated above", __FILE__, __LINE__);
}

template <Algo A, math::Float T>
api::Result<MergeHistory<T>> run_input(SetLinkage linkage, const MatrixInput<T>& input) {
    if (const auto* m = std::get_if<CondensedDistanceMatrix<T>>(&input)) return dispatch<A, T>(linkage, MatrixSource<T>(*m));
    const auto& rows = std::get<RowsWithDistance<T>>(input);
    // Zero rows go through an empty matrix source, so the point-count check in dispatch reports
    // them without a RowSource being built.
    if (rows.n() == 0) return dispatch<A, T>(linkage, MatrixSource<T>(CondensedDistanceMatrix<T>::from_lower({}, 0)));
    return dispatch<A, T>(linkage, RowSource<T>(rows));
}

}  // namespace

template <math::Float T>
api::Result<MergeHistory<T>> run_set_agnes(SetLinkage linkage, const MatrixInput<T>& input) {
    return run_input<Algo::Agnes, T>(linkage, input);
}
template <math::Float T>
api::Result<MergeHistory<T>> run_set_anderberg(SetLinkage linkage, const MatrixInput<T>& input) {
    return run_input<Algo::Anderberg, T>(linkage, input);
}
template <math::Float T>
api::Result<MergeHistory<T>> run_set_muellner(SetLinkage linkage, const MatrixInput<T>& input) {
    return run_input<Algo::Muellner, T>(linkage, input);
}
template <math::Float T>
api::Result<MergeHistory<T>> run_set_nn_chain(SetLinkage linkage, const MatrixInput<T>& input) {
    return run_input<Algo::NnChain, T>(linkage, input);
}

// The template bodies live in this source file, so the float and double versions must be
// instantiated here for other files to link against.
template class RowSource<float>;
template class RowSource<double>;
#define VN_SET_INSTANTIATE(fn)                                                          \
    template api::Result<MergeHistory<float>> fn(SetLinkage, const MatrixInput<float>&); \
    template api::Result<MergeHistory<double>> fn(SetLinkage, const MatrixInput<double>&);
VN_SET_INSTANTIATE(run_set_agnes)
VN_SET_INSTANTIATE(run_set_anderberg)
VN_SET_INSTANTIATE(run_set_muellner)
VN_SET_INSTANTIATE(run_set_nn_chain)
#undef VN_SET_INSTANTIATE

}  // namespace cluster::hierarchical
