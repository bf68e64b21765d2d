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
template <math::Float T>
class NearestCache {
public:
    NearestCache(const T* w, const std::vector<std::uint32_t>& active, std::size_t n)
        : w_(w), nearest_(n), stale_(n, 0) {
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

    // Full searches for the slots `which` over the active slots: row s for
    // the slots below s, column s for those above. The active list is cut
    // into pieces; all (slot, piece) searches run in parallel and each
    // slot's pieces are folded in order.
    void rescan(Team* team, const std::vector<std::uint32_t>& which, const std::vector<std::uint32_t>& active) {
        if (which.empty()) return;
        const std::size_t len = active.size();
        const std::size_t per_slot =
            team == nullptr || len < kParallelSlots ? 1 : std::min(team->size() * 2, len / (kParallelSlots / 8));
        const std::size_t step = (len + per_slot - 1) / per_slot;
        std::vector<Nearest<T>> parts(which.size() * per_slot);
        auto job = [&](std::size_t task) {
            const std::size_t s = which[task / per_slot];
            const std::size_t first = std::min(len, (task % per_slot) * step);
            const std::size_t last = std::min(len, first + step);
            parts[task] = search(s, active, first, last);
        };
        if (team == nullptr || len < kParallelSlots) {
            for (std::size_t task = 0; task < parts.size(); ++task) job(task);
        } else {
            team->run(parts.size(), job);
        }
        for (std::size_t q = 0; q < which.size(); ++q) {
            Nearest<T> best;
            for (std::size_t p = 0; p < per_slot; ++p) best.then(parts[q * per_slot + p]);
            nearest_[which[q]] = best;
        }
    }

    // After the merge of lo and hi, the value (k, lo) became u and (k, hi) is
    // gone. Updates k's entry where that is decided locally, and marks it
    // stale (searched again when the chain asks for it) when its neighbour
    // was lo or hi and u is not below the old value. Touches only k's entry.
    void merged(std::size_t k, T u, std::uint32_t lo, std::uint32_t hi) noexcept {
        if (stale_[k]) return;
        Nearest<T>& e = nearest_[k];
        if (u < e.value) {
            e = {u, lo};
        } else if (e.slot == lo || e.slot == hi) {
            // Equal: no slot before the old neighbour had this value, so lo
            // (below hi) is now the first slot that has it.
            if (u == e.value) {
                e = {u, lo};
            } else {
                stale_[k] = 1;
            }
        } else if (e.slot != kInactive && u == e.value && lo < e.slot) {
            e = {u, lo};
        }
    }

    void set(std::size_t s, const Nearest<T>& e) noexcept {
        nearest_[s] = e;
        stale_[s] = 0;
    }

private:
    // The search for slot s over the active slots at positions [first, last).
    Nearest<T> search(std::size_t s, const std::vector<std::uint32_t>& active, std::size_t first,
                      std::size_t last) const {
        const T* row = w_ + s * (s - 1) / 2;
        Nearest<T> best;
        const std::size_t split = static_cast<std::size_t>(
            std::lower_bound(active.begin() + first, active.begin() + last, static_cast<std::uint32_t>(s)) -
            active.begin());
        for (std::size_t r = first; r < split; ++r) best.offer(row[active[r]], active[r]);
        for (std::size_t r = split; r < last; ++r) {
            const std::size_t i = active[r];
            if (i != s) best.offer(w_[i * (i - 1) / 2 + s], static_cast<std::uint32_t>(i));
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
            }
            return part;
        });
        for (const auto& part : parts)
            for (std::size_t s = 0; s < n; ++s) nearest_[s].then(part[s]);
    }

    const T* w_;
    std::vector<Nearest<T>> nearest_;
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
        auto pieces = update_merged_row<Nearest<T>>(
            team.get(), w, slots.active, lo, hi,
            [&](T lo_k, T hi_k, std::size_t k) { return update(lo_k, hi_k, slots.sizes[k], slots.own_of(k)); },
            [&](Nearest<T>& of_lo, std::uint32_t k, T u) {
                of_lo.offer(u, k);
                nearest.merged(k, u, lo, hi);
            });
        Nearest<T> of_lo;
        for (const auto& piece : pieces) of_lo.then(piece);
        nearest.set(lo, of_lo);
        nearest.set(hi, {});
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
