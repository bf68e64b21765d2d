#include "cluster/hierarchical/nn_chain.hpp"

#include <cstdio>

#include "api/interrupt.hpp"
#include "cluster/hierarchical/matrix_run.hpp"

namespace cluster::hierarchical {

namespace {

constexpr const char* kInversion =
    "Detected an inversion in the clustering. NNChain on irreducible linkages may yield different results.\n";

// A slot's nearest neighbour: the first active slot i != s, in ascending
// order, whose value (s, i) is strictly below every value before it and
// below +inf (NaN and +inf are never taken); slot kInactive when none.
template <math::Float T>
struct Nearest {
    T value = math::Traits<T>::infinity();
    std::uint32_t slot = kInactive;

    // Offers candidate i with value v, candidates arriving in ascending order.
    void offer(T v, std::uint32_t i) noexcept {
        if (v < value) {
            value = v;
            slot = i;
        }
    }
    // Folds in the result over later candidates.
    void then(const Nearest& later) noexcept { offer(later.value, later.slot); }
};

// The nearest neighbour of every active slot, kept up to date across merges,
// so that a step of the chain reads it instead of scanning. The chain's rule
// (the previous chain entry c first, then the others in ascending order,
// strictly smaller values only) gives the cached slot when its value is
// strictly below the value of c, and c otherwise, exactly as a scan would.
//
// Beside it, the same search restricted to the slots below each slot (its
// row of the matrix) is kept for every slot. A full search of slot s starts
// from that row minimum and then walks the column of s, the slots i above
// it; the value (i, s) lies in row i, so it is at least row i's minimum and
// is read only when that minimum is below the best so far. Column reads are
// the expensive ones (one cache line each), and most are skipped.
template <math::Float T>
class NearestCache {
public:
    NearestCache(const T* w, const std::vector<std::uint32_t>& active, std::size_t n)
        : w_(w), nearest_(n), left_(n), stale_(n, 0) {
        build(active, n);
    }

    // The neighbour of active slot s, searched now when it went stale.
    const Nearest<T>& get(Team* team, std::uint32_t s, const std::vector<std::uint32_t>& active) {
        if (stale_[s]) {
            const std::vector<std::uint32_t> which{s};
            rescan(team, which, active);
            stale_[s] = 0;
        }
        return nearest_[s];
    }

    // Full searches for the slots `which` over the active slots: the row
    // minimum, then the column. The part of the active list above each slot
    // is cut into pieces; all (slot, piece) searches run in parallel, each
    // bounded by the row minimum, and each slot's pieces are folded in order.
    void rescan(Team* team, const std::vector<std::uint32_t>& which, const std::vector<std::uint32_t>& active) {
        if (which.empty()) return;
        const std::size_t len = active.size();
        const std::size_t per_slot =
            team == nullptr || len < kParallelSlots ? 1 : std::min(team->size() * 2, len / (kParallelSlots / 8));
        std::vector<Nearest<T>> parts(which.size() * per_slot);
        auto job = [&](std::size_t task) {
            const std::uint32_t s = which[task / per_slot];
            const std::size_t above =
                static_cast<std::size_t>(std::upper_bound(active.begin(), active.end(), s) - active.begin());
            const std::size_t step = (len - above + per_slot - 1) / per_slot;
            const std::size_t first = std::min(len, above + (task % per_slot) * step);
            const std::size_t last = std::min(len, first + step);
            parts[task] = search_column(s, active, first, last, left_[s].value);
        };
        if (team == nullptr || len < kParallelSlots) {
            for (std::size_t task = 0; task < parts.size(); ++task) job(task);
        } else {
            team->run(parts.size(), job);
        }
        for (std::size_t q = 0; q < which.size(); ++q) {
            Nearest<T> best = left_[which[q]];
            for (std::size_t p = 0; p < per_slot; ++p) best.then(parts[q * per_slot + p]);
            nearest_[which[q]] = best;
        }
    }

    // After the merge of lo and hi, the value (k, lo) became u and (k, hi) is
    // gone. Updates k's entry where that is decided locally, and marks it
    // stale (searched again when the chain asks for it) when its neighbour
    // was lo or hi and u is not below the old value. Touches only k's entry.
    void merged(std::size_t k, T u, std::uint32_t lo, std::uint32_t hi, const std::vector<std::uint32_t>& active) {
        if (k > lo && !refresh(left_[k], u, lo, hi)) left_[k] = search_row(k, active);
        if (!stale_[k] && !refresh(nearest_[k], u, lo, hi)) stale_[k] = 1;
    }

    // The results for the merged slot lo, found while its values were
    // updated: over all active slots, and over those below lo.
    void set(std::size_t lo, const Nearest<T>& all, const Nearest<T>& below) noexcept {
        nearest_[lo] = all;
        left_[lo] = below;
        stale_[lo] = 0;
    }

    void clear(std::size_t s) noexcept {
        nearest_[s] = {};
        left_[s] = {};
        stale_[s] = 0;
    }

private:
    // The new value u of lo in a search result e that covered lo (and hi,
    // when hi was among its candidates): updates e and returns true when the
    // result is decided without a new search.
    static bool refresh(Nearest<T>& e, T u, std::uint32_t lo, std::uint32_t hi) noexcept {
        if (u < e.value) {
            e = {u, lo};
        } else if (e.slot == lo || e.slot == hi) {
            // Equal: no slot before the old result had this value, so lo
            // (below hi) is now the first slot that has it.
            if (!(u == e.value)) return false;
            e = {u, lo};
        } else if (e.slot != kInactive && u == e.value && lo < e.slot) {
            e = {u, lo};
        }
        return true;
    }

    // The search over the active slots below k (row k, adjacent values).
    Nearest<T> search_row(std::size_t k, const std::vector<std::uint32_t>& active) const {
        const T* row = w_ + k * (k - 1) / 2;
        Nearest<T> best;
        for (std::uint32_t c : active) {
            if (c >= k) break;
            best.offer(row[c], c);
        }
        return best;
    }

    // The first slot i at positions [first, last) of the active list, all
    // above s, whose value (i, s) is below `bound` and below the values before
    // it.
    Nearest<T> search_column(std::size_t s, const std::vector<std::uint32_t>& active, std::size_t first,
                             std::size_t last, T bound) const {
        Nearest<T> best{bound, kInactive};
        for (std::size_t r = first; r < last; ++r) {
            if (r + kPrefetchAhead < last) {
                const std::size_t ahead = active[r + kPrefetchAhead];
                if (left_[ahead].value < best.value) __builtin_prefetch(w_ + ahead * (ahead - 1) / 2 + s);
            }
            const std::uint32_t i = active[r];
            if (!(left_[i].value < best.value)) continue;
            best.offer(w_[std::size_t{i} * (i - 1) / 2 + s], i);
        }
        return best;
    }

    // One sweep over the triangle in storage order offers every slot its
    // candidates in ascending order: row s (the slots below s) comes before
    // the rows above s, which hold the pairs with the slots above s. The rows
    // are cut into pieces of about equal size; each piece keeps its own
    // offers, and the pieces are folded in order.
    void build(const std::vector<std::uint32_t>& active, std::size_t n) {
        (void)active;  // every slot is active at the start
        const std::size_t total = n * (n - 1) / 2;
        const std::size_t pieces = std::min(api::parallel::current_pool_size(), total / (kParallelSlots * 64) + 1);
        std::vector<std::size_t> first_row(pieces + 1, n);
        first_row[0] = 0;
        for (std::size_t p = 1, i = 0, acc = 0; p < pieces && i < n; ++i) {
            acc += i;
            if (acc * pieces >= total * p) first_row[p++] = i + 1;
        }
        auto parts = api::parallel::collect(pieces, [&](std::size_t p) {
            std::vector<Nearest<T>> part(n);
            for (std::size_t i = std::max<std::size_t>(first_row[p], 1); i < first_row[p + 1]; ++i) {
                const T* row = w_ + i * (i - 1) / 2;
                Nearest<T>& own_row = part[i];
                for (std::size_t j = 0; j < i; ++j) {
                    own_row.offer(row[j], static_cast<std::uint32_t>(j));
                    part[j].offer(row[j], static_cast<std::uint32_t>(i));
                }
                left_[i] = own_row;  // row i is the whole part below i
            }
            return part;
        });
        for (const auto& part : parts)
            for (std::size_t s = 0; s < n; ++s) nearest_[s].then(part[s]);
    }

    const T* w_;
    std::vector<Nearest<T>> nearest_;
    std::vector<Nearest<T>> left_;
    std::vector<std::uint8_t> stale_;
};

template <math::Float T, Linkage L>
api::Result<MergeHistory<T>> chain_loop(WorkingMatrix<T>&& matrix, std::uint64_t n, bool squared) {
    MergeHistoryBuilder<T> builder = MergeHistoryBuilder<T>::for_points(n);
    Slots<T> slots(n, keeps_merge_values(L));
    T* w = matrix.data();
    NearestCache<T> nearest(w, slots.active, n);
    std::unique_ptr<Team> team = make_team(n);
    std::vector<std::uint32_t> chain;
    chain.reserve(std::max<std::size_t>(n / 4, 2));
    bool inversion_reported = false;
    std::uint64_t merges = 0;

    while (merges + 1 < n) {
        if (auto text = api::check_interrupted()) return api::Error::runtime(*text);
        std::size_t t = 0;
        std::size_t c = 0;
        if (chain.size() >= 2) {
            t = chain[chain.size() - 2];
            if (!slots.is_active(t)) {
                if (!inversion_reported) {
                    std::fputs(kInversion, stderr);
                    inversion_reported = true;
                }
                chain.resize(chain.size() - 2);
                continue;
            }
            c = chain.back();
            chain.pop_back();
            VN_CHECK(slots.is_active(c), "chain top is not an active cluster");
        } else {
            VN_CHECK(!slots.active.empty(), "at least one active cluster");
            VN_CHECK(slots.active.size() >= 2, "at least two active clusters");
            t = slots.active[0];
            c = slots.active[1];
            chain.assign(1, static_cast<std::uint32_t>(t));
        }
        T m = matrix(t, c);
        std::size_t b = 0;
        for (;;) {
            b = c;
            const Nearest<T>& near = nearest.get(team.get(), static_cast<std::uint32_t>(t), slots.active);
            if (near.value < m) {
                b = near.slot;
                m = near.value;
            }
            chain.push_back(static_cast<std::uint32_t>(b));
            const std::size_t p = chain.size() - 1;
            if (p >= 2 && b == chain[p - 2]) break;
            c = t;
            t = b;
            m = matrix(t, c);
        }
        const T x = m;
        const auto lo = static_cast<std::uint32_t>(std::min(t, b));
        const auto hi = static_cast<std::uint32_t>(std::max(t, b));
        const MergeUpdate<T, L> update(x, slots.sizes[lo], slots.sizes[hi], slots.own_of(lo), slots.own_of(hi));
        slots.merge(builder, hi, lo, kNoPrototype, merge_height(L, x, squared), x);
        // The new values of lo arrive in ascending order of k: they give lo's
        // neighbour on the way.
        struct OfLo {
            Nearest<T> all, below;
        };
        auto pieces = update_merged_row<OfLo>(
            team.get(), w, slots.active, lo, hi,
            [&](T lo_k, T hi_k, std::size_t k) { return update(lo_k, hi_k, slots.sizes[k], slots.own_of(k)); },
            [&](OfLo& of_lo, std::uint32_t k, T u) {
                of_lo.all.offer(u, k);
                if (k < lo) of_lo.below.offer(u, k);
                nearest.merged(k, u, lo, hi, slots.active);
            });
        OfLo of_lo;
        for (const auto& piece : pieces) {
            of_lo.all.then(piece.all);
            of_lo.below.then(piece.below);
        }
        nearest.set(lo, of_lo.all, of_lo.below);
        nearest.clear(hi);
        chain.resize(chain.size() - 3);
        chain.push_back(lo);
        ++merges;
    }
    sort_merges_by_height(builder);
    return std::move(builder.history);
}

}  // namespace

template <math::Float T>
api::Result<MergeHistory<T>> run_nn_chain(Linkage linkage, const MatrixInput<T>& input) {
    return run_matrix_algorithm<T>(linkage, input, [](auto l, WorkingMatrix<T>&& w, std::uint64_t n, bool squared) {
        return chain_loop<T, decltype(l)::value>(std::move(w), n, squared);
    });
}

template api::Result<MergeHistory<float>> run_nn_chain(Linkage, const MatrixInput<float>&);
template api::Result<MergeHistory<double>> run_nn_chain(Linkage, const MatrixInput<double>&);

}  // namespace cluster::hierarchical
