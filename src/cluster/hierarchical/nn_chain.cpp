// NN-chain: the merges of a working matrix by chains of nearest neighbours.
//
// Fast path: each active cluster's nearest neighbour is kept across merges
// in two halves (NearestCache), so that a step of the chain reads it; a
// merge computes the merged cluster's values alone (update_merged_values)
// and then refreshes the cache from them, and the matrix is packed to the
// active clusters as they thin out.
// References: the scan of the active clusters' values for the first
// smallest one at every step (scan_nearest), which gives the same neighbour;
// the cache refreshed value by value inside the update, matrix never packed.
// Forced by: DOVARURI_NEAREST_CACHE=off and =joined (read at each call).
// Differential tests: tests/test_hierarchical.py,
// test_nn_chain_nearest_cache_equals_the_scan,
// test_nn_chain_update_forms_agree.
#include "cluster/hierarchical/nn_chain.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <type_traits>

#include "api/interrupt.hpp"
#include "api/settings.hpp"
#include "cluster/hierarchical/matrix_run.hpp"
#include "cluster/hierarchical/scan.hpp"
#include "cluster/hierarchical/single_tree.hpp"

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

// The nearest neighbour of every active slot, kept in two halves across
// merges so that a step of the chain reads it instead of scanning:
// - below: the search over the active slots c < s, which is row s of the
//   matrix (adjacent values); always exact, searched again when needed;
// - above: the search over the active slots i > s, which is column s (one
//   cache line per value). It is exact, or, after its slot died or its value
//   grew, only a lower bound of the values above s.
// The neighbour of s is the half with the smaller value, the half below on
// ties (its slots come first in ascending order). A bound above that is not
// below the row minimum therefore still decides the neighbour; otherwise the
// column is searched, reading value (i, s) only where row i's own minimum is
// below the best so far (the value lies in row i, so it is at least that
// minimum). The chain's rule (the previous chain entry c first, then the
// others in ascending order, strictly smaller values only) gives the cached
// slot when its value is strictly below the value of c, and c otherwise,
// exactly as a scan would.
template <math::Float T>
class NearestCache {
public:
    NearestCache(const T* w, std::size_t n)
        : w_(w), gate_(n, T(0)), below_(n), above_(n), above_exact_(n, 1), hint_(n) {
        build(n);
    }

    // The neighbour of active slot s.
    Nearest<T> get(api::parallel::Team* team, std::uint32_t s, const std::vector<std::uint32_t>& active) {
        const Nearest<T>& below = below_[s];
        Nearest<T>& above = above_[s];
        if (!above_exact_[s] && !(below.value <= above.value)) {
            const Search found = search_column(team, s, active, below.value, hint_[s]);
            above = found.best;
            // Found: the first minimum above s. Not found: no value above s is
            // below the row minimum, which becomes the bound, and the
            // smallest value read is a value above s, which the next search
            // of the column need not beat.
            above_exact_[s] = above.slot != kInactive || below.value == math::Traits<T>::infinity();
            if (!above_exact_[s]) {
                above.value = below.value;
                hint_[s] = found.seen;
            }
        }
        return below.value <= above.value ? below : above;
    }

    // After the merge of lo and hi (lo < hi), the value (k, lo) became u and
    // (k, hi) is gone. Touches only k's entries. Runs once per active slot
    // and merge, so it is kept inline in the update's loop; the rare search
    // of a row is not.
    [[gnu::always_inline]] void merged(std::size_t k, T u, std::uint32_t lo, std::uint32_t hi) {
        if (k < lo) {
            merged_below(k, u, lo, hi);
        } else {
            merged_above(k, u, lo, hi);
        }
    }

    // merged() for the active slots slots[p], p in [first, last), whose new
    // values are fresh[p], all below lo (Below) or all above it.
    template <bool Below>
    void merged_run(const std::uint32_t* slots, const T* fresh, std::size_t first, std::size_t last, std::uint32_t lo,
                    std::uint32_t hi) {
        for (std::size_t p = first; p < last; ++p) {
            if constexpr (Below) {
                merged_below(slots[p], fresh[p], lo, hi);
            } else {
                merged_above(slots[p], fresh[p], lo, hi);
            }
        }
    }

    // The halves of the merged slot lo, found while its values were updated.
    void set(std::size_t lo, const Nearest<T>& below, const Nearest<T>& above) noexcept {
        below_[lo] = below;
        above_[lo] = above;
        above_exact_[lo] = 1;
    }

    // The matrix was packed to the active slots: new slot s is old slot
    // keep[s], and renumbered[old slot] is its new slot (kInactive for the
    // slots merged away).
    void pack(const std::vector<std::uint32_t>& keep, const std::vector<std::uint32_t>& renumbered) {
        auto moved = [&](Nearest<T> e) {
            if (e.slot != kInactive) e.slot = renumbered[e.slot];
            return e;
        };
        // keep[s] >= s: each entry moves down or stays.
        for (std::size_t s = 0; s < keep.size(); ++s) {
            below_[s] = moved(below_[keep[s]]);
            above_[s] = moved(above_[keep[s]]);
            above_exact_[s] = above_exact_[keep[s]];
            hint_[s] = moved(hint_[keep[s]]);
            VN_CHECK((below_[s].slot != kInactive || below_[s].value == math::Traits<T>::infinity()) &&
                         (!above_exact_[s] || above_[s].slot != kInactive ||
                          above_[s].value == math::Traits<T>::infinity()),
                     "nearest neighbour merged away");
            // A hint whose slot was merged away holds no value of the column.
            if (hint_[s].slot == kInactive) hint_[s] = {};
        }
        below_.resize(keep.size());
        above_.resize(keep.size());
        above_exact_.resize(keep.size());
        hint_.resize(keep.size());
        gate_.assign(keep.size(), T(0));
    }

    // Slot s became inactive.
    void clear(std::size_t s) noexcept {
        gate_[s] = std::numeric_limits<T>::quiet_NaN();
        below_[s] = {};
        above_[s] = {};
        above_exact_[s] = 1;
        hint_[s] = {};
    }

private:
    // A result of a column search: the first minimum below the bound, and the
    // first smallest value read (NaN never), each with its slot.
    struct Search {
        Nearest<T> best, seen;
    };

    // merged() for k < lo: lo and hi both lie above k.
    [[gnu::always_inline]] void merged_below(std::size_t k, T u, std::uint32_t lo, std::uint32_t hi) {
        Nearest<T>& above = above_[k];
        if (above_exact_[k]) {
            if (!refresh(above, u, lo, hi)) {
                // The old minimum bounds the new one; lo's value is a value
                // above k.
                above_exact_[k] = 0;
                hint_[k] = u == u ? Nearest<T>{u, lo} : Nearest<T>{};
            }
        } else if (u < above.value) {
            above = {u, lo};
            above_exact_[k] = 1;
        } else {
            Nearest<T>& hint = hint_[k];
            if (hint.slot == lo || hint.slot == hi) {
                hint = u == u ? Nearest<T>{u, lo} : Nearest<T>{};
            } else if (u < hint.value) {
                hint = {u, lo};
            }
        }
    }

    // merged() for k > lo: the value lies in row k, whose half above loses hi
    // when k < hi.
    [[gnu::always_inline]] void merged_above(std::size_t k, T u, std::uint32_t lo, std::uint32_t hi) {
        if (!refresh(below_[k], u, lo, hi)) [[unlikely]]
            below_[k] = search_row(k);
        if (k < hi) {
            if (above_exact_[k]) {
                if (above_[k].slot == hi) {
                    above_exact_[k] = 0;
                    hint_[k] = {};
                }
            } else if (hint_[k].slot == hi) {
                hint_[k] = {};
            }
        }
    }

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

    // The search over the active slots below k (row k, adjacent values,
    // read in lanes through the gate of the active slots).
    [[gnu::noinline]] Nearest<T> search_row(std::size_t k) const {
        return nearest_of(first_minimum(w_ + k * (k - 1) / 2, k, gate_.data()));
    }

    static Nearest<T> nearest_of(const Minimum<T>& m) noexcept {
        return m.found ? Nearest<T>{m.value, static_cast<std::uint32_t>(m.index)} : Nearest<T>{};
    }

    // The first active slot i > s whose value (i, s) is below `bound` and
    // below the values before it; none when no value is below `bound`. The
    // active slots above s are cut into pieces, searched in parallel on the
    // team when there are many, and folded in order.
    Search search_column(api::parallel::Team* team, std::uint32_t s, const std::vector<std::uint32_t>& active, T bound,
                         const Nearest<T>& hint) {
        const std::size_t first =
            static_cast<std::size_t>(std::upper_bound(active.begin(), active.end(), s) - active.begin());
        const std::size_t len = active.size() - first;
        const std::size_t pieces =
            team == nullptr || len < kParallelSlots ? 1 : std::min(team->size() * 2, len / (kParallelSlots / 8));
        const std::size_t step = (len + pieces - 1) / pieces;
        std::vector<Search> parts(pieces);
        auto job = [&](std::size_t p) {
            const std::size_t from = first + std::min(len, p * step);
            parts[p] = search_column_piece(s, active, from, std::min(first + len, from + step), bound, hint.value);
        };
        if (pieces == 1) {
            job(0);
        } else {
            team->run(pieces, job);
        }
        Search out{{bound, kInactive}, {}};
        for (const auto& part : parts) {
            out.best.then(part.best);
            out.seen.then(part.seen);
        }
        return out;
    }

    // The search over the active slots active[first, last), all above s.
    // Value (i, s) lies in row i, so it is at least row i's minimum: it is
    // read only where that minimum is below the best so far, and not above
    // `known`, a value of the column (a slot whose minimum exceeds it cannot
    // hold the column's minimum).
    Search search_column_piece(std::size_t s, const std::vector<std::uint32_t>& active, std::size_t first,
                               std::size_t last, T bound, T known) const {
        Search out{{bound, kInactive}, {}};
        Nearest<T>& best = out.best;
        auto wanted = [&](std::size_t i) { return below_[i].value < best.value && below_[i].value <= known; };
        for (std::size_t r = first; r < last; ++r) {
            if (r + kPrefetchAhead < last) {
                const std::size_t ahead = active[r + kPrefetchAhead];
                if (wanted(ahead)) __builtin_prefetch(w_ + ahead * (ahead - 1) / 2 + s);
            }
            const std::uint32_t i = active[r];
            if (!wanted(i)) continue;
            const T v = w_[std::size_t{i} * (i - 1) / 2 + s];
            best.offer(v, i);
            out.seen.offer(v, i);
        }
        return out;
    }

    // One sweep over the triangle in storage order: row i gives the half
    // below i (its first minimum), and offers each slot j < i the candidate
    // i of its half above, in ascending order of i. The rows are cut into
    // pieces of about equal size; each piece keeps its own offers above,
    // folded in order.
    void build(std::size_t n) {
        const std::size_t total = n * (n - 1) / 2;
        const std::size_t pieces = std::min(api::parallel::current_pool_size(), total / (kParallelSlots * 64) + 1);
        std::vector<std::size_t> first_row(pieces + 1, n);
        first_row[0] = 0;
        for (std::size_t p = 1, i = 0, acc = 0; p < pieces && i < n; ++i) {
            acc += i;
            if (acc * pieces >= total * p) first_row[p++] = i + 1;
        }
        auto parts = api::parallel::collect(pieces, [&](std::size_t p) {
            ColumnOffers offers(first_row[p + 1]);
            for (std::size_t i = std::max<std::size_t>(first_row[p], 1); i < first_row[p + 1]; ++i) {
                const T* row = w_ + i * (i - 1) / 2;
                below_[i] = nearest_of(first_minimum(row, i));  // every slot is active
                offers.offer(row, i);
            }
            return offers;
        });
        for (const auto& part : parts)
            for (std::size_t s = 0; s < part.value.size(); ++s)
                above_[s].offer(part.value[s], static_cast<std::uint32_t>(part.slot[s]));
    }

    // The best offer so far to each slot j of a range 0 .. width, as values
    // and slots in arrays of their own with slots as wide as the values, so
    // that a row's offers run in vector lanes.
    struct ColumnOffers {
        using Slot = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
        std::vector<T> value;
        std::vector<Slot> slot;

        explicit ColumnOffers(std::size_t width) : value(width, math::Traits<T>::infinity()), slot(width, kInactive) {}

        // Offers row i's values to the slots j < i (strictly smaller values
        // only, so the first of equal rows is kept; NaN never).
        void offer(const T* row, std::size_t i) noexcept {
            T* v = value.data();
            Slot* s = slot.data();
            const Slot candidate = static_cast<Slot>(i);
            for (std::size_t j = 0; j < i; ++j) {
                const bool take = row[j] < v[j];
                v[j] = take ? row[j] : v[j];
                s[j] = take ? candidate : s[j];
            }
        }
    };

    const T* w_;
    std::vector<T> gate_;  // 0 for an active slot, NaN for one merged away
    std::vector<Nearest<T>> below_;
    std::vector<Nearest<T>> above_;
    std::vector<std::uint8_t> above_exact_;
    // Per slot whose half above is only bounded: a slot above it and its
    // value, or none (+inf).
    std::vector<Nearest<T>> hint_;
};

// The neighbour of active slot s by a scan of the active slots in ascending
// order, the rule of Nearest: what NearestCache::get keeps without the scan.
template <math::Float T>
Nearest<T> scan_nearest(const WorkingMatrix<T>& matrix, std::uint32_t s, const std::vector<std::uint32_t>& active) {
    Nearest<T> best;
    for (std::uint32_t i : active)
        if (i != s) best.offer(matrix(s, i), i);
    return best;
}

template <math::Float T, Linkage L>
api::Result<MergeHistory<T>> chain_loop(WorkingMatrix<T>&& matrix, std::uint64_t n, bool squared) {
    MergeHistoryBuilder<T> builder = MergeHistoryBuilder<T>::for_points(n);
    Slots<T> slots(n, keeps_merge_values(L));
    T* w = matrix.data();
    // Without the cache (the test switch DOVARURI_NEAREST_CACHE=off) every
    // step scans for its neighbour.
    std::optional<NearestCache<T>> nearest;
    if (api::settings::nearest_cache() != "off") nearest.emplace(w, n);
    const bool joined = api::settings::nearest_cache() == "joined";
    std::vector<T> fresh(joined ? 0 : n);  // the new values of a merged slot, by active position
    std::unique_ptr<api::parallel::Team> team = make_team(n);
    std::vector<std::uint32_t> chain;
    chain.reserve(std::max<std::size_t>(n / 4, 2));
    bool inversion_reported = false;
    std::uint64_t merges = 0;

    while (merges + 1 < n) {
        if (auto e = api::interruption()) return *e;
        // A matrix whose slots are mostly inactive is packed to the active
        // ones, renumbered in the same order (so every tie is decided as
        // before): the column walks then read lines of live values only,
        // from a matrix that keeps to fewer cache lines and pages.
        if (!joined && nearest && slots.ids.size() >= kCompactFrom && slots.active.size() * 2 <= slots.ids.size()) {
            std::vector<std::uint32_t> renumbered(slots.ids.size(), kInactive);
            for (std::size_t s = 0; s < slots.active.size(); ++s)
                renumbered[slots.active[s]] = static_cast<std::uint32_t>(s);
            if (!matrix.pack(slots.active)) {
                if (auto e = api::interruption()) return *e;
                return api::Error::interrupted();
            }
            const std::vector<std::uint32_t> keep = slots.pack();
            nearest->pack(keep, renumbered);
            // A slot of the chain merged away (an inversion) stays inactive.
            for (std::uint32_t& entry : chain)
                if (entry != kInactive) entry = renumbered[entry];
        }
        std::size_t t = 0;
        std::size_t c = 0;
        if (chain.size() >= 2) {
            t = chain[chain.size() - 2];
            if (t == kInactive || !slots.is_active(t)) {
                if (!inversion_reported) {
                    std::fputs(kInversion, stderr);
                    inversion_reported = true;
                }
                chain.resize(chain.size() - 2);
                continue;
            }
            c = chain.back();
            chain.pop_back();
            VN_CHECK(c != kInactive && slots.is_active(c), "chain top is not an active cluster");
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
            const Nearest<T> near = nearest ? nearest->get(team.get(), static_cast<std::uint32_t>(t), slots.active)
                                            : scan_nearest(matrix, static_cast<std::uint32_t>(t), slots.active);
            if (near.value < m || (std::isnan(m) && near.slot != kInactive)) {
                b = near.slot;
                m = near.value;
            } else if (std::isnan(m)) {
                // A NaN is never nearer than a number: with no value below
                // +inf, the first slot at +inf, if any, is the neighbour.
                for (std::uint32_t k : slots.active) {
                    if (k != t && matrix(t, k) == math::Traits<T>::infinity()) {
                        b = k;
                        m = matrix(t, k);
                        break;
                    }
                }
            }
            chain.push_back(static_cast<std::uint32_t>(b));
            const std::size_t p = chain.size() - 1;
            if (p >= 2 && b == chain[p - 2]) break;
            c = t;
            t = b;
            m = matrix(t, c);
        }
        // t and b are nearest to each other at NaN: every value between
        // them and the other clusters is NaN, now and after any merge, so no
        // order of merges completes the hierarchy. The matrix algorithms stop
        // at that point with the same failure.
        VN_CHECK(!std::isnan(m), "no merge candidate found");
        const T x = m;
        const auto lo = static_cast<std::uint32_t>(std::min(t, b));
        const auto hi = static_cast<std::uint32_t>(std::max(t, b));
        const MergeUpdate<T, L> update(x, slots.sizes[lo], slots.sizes[hi], slots.own_of(lo), slots.own_of(hi));
        slots.merge(builder, hi, lo, kNoPrototype, merge_height(L, x, squared), x);
        if (nearest) nearest->clear(hi);  // before the rows below are searched again
        auto rule = [&](T lo_k, T hi_k, std::size_t k) {
            return update(lo_k, hi_k, slots.sizes[k], slots.own_of(k));
        };
        if (joined) {
            // The new values of lo arrive in ascending order of k: they give
            // lo's neighbour on the way.
            struct OfLo {
                Nearest<T> below, above;
            };
            auto pieces = update_merged_row<OfLo>(team.get(), w, slots.active, lo, hi, rule,
                                                  [&](OfLo& of_lo, std::uint32_t k, T u) {
                                                      (k < lo ? of_lo.below : of_lo.above).offer(u, k);
                                                      if (nearest) nearest->merged(k, u, lo, hi);
                                                  });
            OfLo of_lo;
            for (const auto& piece : pieces) {
                of_lo.below.then(piece.below);
                of_lo.above.then(piece.above);
            }
            if (nearest) nearest->set(lo, of_lo.below, of_lo.above);
        } else {
            const std::uint32_t* active = slots.active.data();
            const std::size_t len = slots.active.size();
            // lo's position in the active list splits its new values into the
            // halves below and above it.
            const std::size_t at = static_cast<std::size_t>(
                std::lower_bound(slots.active.begin(), slots.active.end(), lo) - slots.active.begin());
            // Each piece refreshes the cache of its own slots from the values
            // it has just computed (a search of row k reads only k's values).
            update_merged_values(team.get(), w, slots.active, lo, hi, rule, fresh.data(),
                                 [&](std::size_t first, std::size_t last) {
                                     if (!nearest) return;
                                     nearest->template merged_run<true>(active, fresh.data(), first,
                                                                        std::min(at, last), lo, hi);
                                     nearest->template merged_run<false>(active, fresh.data(),
                                                                         std::max(at + 1, first), last, lo, hi);
                                 });
            if (nearest) {
                const auto in_active = [&](const Minimum<T>& m, std::size_t from) {
                    return m.found ? Nearest<T>{m.value, active[from + m.index]} : Nearest<T>{};
                };
                nearest->set(lo, in_active(first_minimum(fresh.data(), at), 0),
                             in_active(first_minimum(fresh.data() + at + 1, len - at - 1), at + 1));
            }
        }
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
    VN_TRY(by_tree, single_linkage_from_tree(linkage, input, TreeOrder::Chain));
    if (by_tree) return std::move(*by_tree);
    return run_matrix_algorithm<T>(linkage, input, [](auto l, WorkingMatrix<T>&& w, std::uint64_t n, bool squared) {
        return chain_loop<T, decltype(l)::value>(std::move(w), n, squared);
    });
}

template api::Result<MergeHistory<float>> run_nn_chain(Linkage, const MatrixInput<float>&);
template api::Result<MergeHistory<double>> run_nn_chain(Linkage, const MatrixInput<double>&);

}  // namespace cluster::hierarchical
