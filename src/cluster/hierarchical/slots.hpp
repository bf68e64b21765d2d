// Working state that the matrix algorithms share: the cluster held by each
// slot of the working matrix, the list of active slots, and the parallel
// passes over that list.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "api/parallel.hpp"
#include "api/team.hpp"
#include "cluster/hierarchical/linkage/linkage.hpp"
#include "cluster/hierarchical/merge_history.hpp"

namespace cluster::hierarchical {

// All 32 bits set: an inactive slot, or no partner.
inline constexpr std::uint32_t kInactive = ~std::uint32_t{0};

// Slot s starts out holding point s. When two slots merge, the cluster goes
// to the smaller slot under its new id and the larger slot becomes inactive
// for good. Sizes and merge values are kept per slot (equal to what the
// history records), so that updates need not look them up.
template <math::Float T>
struct Slots {
    std::vector<std::uint32_t> ids;     // cluster id per slot, kInactive when merged away
    std::vector<std::uint64_t> sizes;   // points in the slot's cluster
    std::vector<T> own;                 // merge values; only for the linkages that keep them
    std::vector<std::uint32_t> active;  // active slots, ascending

    explicit Slots(std::size_t n, bool keep_merge_values)
        : ids(n), sizes(n, 1), own(keep_merge_values ? n : 0, T(0)), active(n) {
        for (std::size_t s = 0; s < n; ++s) ids[s] = active[s] = static_cast<std::uint32_t>(s);
    }

    bool is_active(std::size_t s) const noexcept { return ids[s] != kInactive; }
    T own_of(std::size_t s) const noexcept { return own.empty() ? T(0) : own[s]; }

    // Records the merge of the clusters in `dying` and `surviving` (smaller
    // cluster id first) at `height`; the surviving slot takes the new
    // cluster and the merge value x, the dying slot becomes inactive.
    void merge(MergeHistoryBuilder<T>& builder, std::size_t dying, std::size_t surviving, std::uint64_t prototype,
               T height, T x) {
        VN_CHECK(dying < ids.size() && surviving < ids.size(), "slot out of range");
        const std::uint32_t a = ids[dying];
        const std::uint32_t b = ids[surviving];
        VN_CHECK(a != kInactive && b != kInactive && dying != surviving, "merge of an inactive slot");
        ids[surviving] = builder.record_merge(std::min(a, b), std::max(a, b), prototype, height);
        ids[dying] = kInactive;
        sizes[surviving] += sizes[dying];
        if (!own.empty()) {
            own[surviving] = x;
            own[dying] = std::numeric_limits<T>::quiet_NaN();
        }
        auto at = std::lower_bound(active.begin(), active.end(), static_cast<std::uint32_t>(dying));
        VN_CHECK(at != active.end() && *at == dying, "inactive slot in the active list");
        active.erase(at);
    }

    // Renumbers the active slots 0, 1, ... in ascending order (their
    // clusters, sizes and merge values move along) and drops the others;
    // returns the old slot of every new one.
    std::vector<std::uint32_t> pack() {
        std::vector<std::uint32_t> keep = active;
        for (std::size_t s = 0; s < keep.size(); ++s) {
            ids[s] = ids[keep[s]];
            sizes[s] = sizes[keep[s]];
            if (!own.empty()) own[s] = own[keep[s]];
            active[s] = static_cast<std::uint32_t>(s);
        }
        ids.resize(keep.size());
        sizes.resize(keep.size());
        if (!own.empty()) own.resize(keep.size());
        return keep;
    }

    // One past the largest active slot (0 when none is left).
    std::size_t end() const noexcept { return active.empty() ? 0 : std::size_t{active.back()} + 1; }
};

// How many slots ahead the passes over columns prefetch: each value lies on
// a cache line (and at large n a page) of its own, so the reads must be asked
// for well before the loop reaches them.
inline constexpr std::size_t kPrefetchAhead = 40;

// The matrix algorithms that pack their matrix to the active slots do so
// once it has this many slots and at most half of them are active.
inline constexpr std::size_t kCompactFrom = 1024;

// Active lists shorter than this are walked on the calling thread; longer
// ones are cut into pieces for the team.
inline constexpr std::size_t kParallelSlots = 2048;

// Calls piece(first, last) over [0, len) cut into contiguous pieces, on the
// team when there is one and len is large, and returns the results in piece
// order.
template <class Piece>
auto over_pieces(api::parallel::Team* team, std::size_t len, Piece&& piece)
    -> std::vector<decltype(piece(std::size_t{}, std::size_t{}))> {
    using R = decltype(piece(std::size_t{}, std::size_t{}));
    if (team == nullptr || len < kParallelSlots) return {piece(std::size_t{0}, len)};
    const std::size_t pieces = std::min(team->size() * 4, len / (kParallelSlots / 8));
    const std::size_t step = (len + pieces - 1) / pieces;
    std::vector<R> out(pieces);
    auto job = [&](std::size_t p) {
        const std::size_t first = std::min(len, p * step);
        out[p] = piece(first, std::min(len, first + step));
    };
    team->run(pieces, job);
    return out;
}

// Walks the active slots slots[first, last) other than the merged slots lo <
// hi, in ascending order, calling each(p, k, value (lo, k), value (hi, k))
// for the slot k at position p, the first value by reference.
//
// A piece is walked in three runs, each with one way of reaching its pair:
// k < lo reads rows lo and hi (adjacent values), lo < k < hi reads column lo
// and row hi, k > hi reads columns lo and hi. The values in a column lie one
// row apart, beyond what the hardware prefetcher follows: they are asked for
// a few slots ahead.
template <math::Float T, class Each>
[[gnu::always_inline]] inline void walk_merged_runs(T* w, const std::uint32_t* slots, std::size_t first,
                                                    std::size_t last, std::size_t lo, std::size_t hi, Each&& each) {
    const std::size_t base_lo = lo * (lo - 1) / 2;
    const std::size_t base_hi = hi * (hi - 1) / 2;
    auto row = [](std::size_t k) { return k * (k - 1) / 2; };
    const std::uint32_t* begin = slots + first;
    const std::uint32_t* end = slots + last;
    const std::uint32_t* mid = std::lower_bound(begin, end, static_cast<std::uint32_t>(lo));
    const std::uint32_t* tail = std::lower_bound(mid, end, static_cast<std::uint32_t>(hi));
    for (const std::uint32_t* at = begin; at < mid; ++at) {
        const std::size_t k = *at;
        each(static_cast<std::size_t>(at - slots), k, w[base_lo + k], w[base_hi + k]);
    }
    if (mid < tail && *mid == lo) ++mid;
    // The first columns are asked for before the walk reaches them.
    for (const std::uint32_t* at = mid; at < std::min(mid + kPrefetchAhead, tail); ++at)
        __builtin_prefetch(w + row(*at) + lo, 1);
    for (const std::uint32_t* at = mid; at < tail; ++at) {
        if (at + kPrefetchAhead < tail) __builtin_prefetch(w + row(at[kPrefetchAhead]) + lo, 1);
        const std::size_t k = *at;
        each(static_cast<std::size_t>(at - slots), k, w[row(k) + lo], w[base_hi + k]);
    }
    const std::uint32_t* first_other = tail < end && *tail == hi ? tail + 1 : tail;
    for (const std::uint32_t* at = first_other; at < std::min(first_other + kPrefetchAhead, end); ++at) {
        __builtin_prefetch(w + row(*at) + lo, 1);
        __builtin_prefetch(w + row(*at) + hi, 0);
    }
    for (const std::uint32_t* at = first_other; at < end; ++at) {
        if (at + kPrefetchAhead < end) {
            const std::size_t ahead = row(at[kPrefetchAhead]);
            __builtin_prefetch(w + ahead + lo, 1);
            __builtin_prefetch(w + ahead + hi, 0);
        }
        const std::size_t k = *at;
        const std::size_t base_k = row(k);
        each(static_cast<std::size_t>(at - slots), k, w[base_k + lo], w[base_k + hi]);
    }
}

// For every active slot k other than the merged slots lo < hi, in ascending
// order, replaces the working value (lo, k) by update(value (lo, k), value
// (hi, k), k) and then calls visit(piece, k, new value). Each k touches only
// its own pair, so the pieces of the active list run in parallel; visit()
// may change its piece's state and state of its own k only. Returns the
// piece states in order. The runs are those of walk_merged_runs.
template <class Piece, math::Float T, class Update, class Visit>
std::vector<Piece> update_merged_row(api::parallel::Team* team, T* w, const std::vector<std::uint32_t>& active,
                                     std::size_t lo, std::size_t hi, Update&& update, Visit&& visit) {
    return over_pieces(team, active.size(), [&](std::size_t first, std::size_t last) {
        Piece piece{};
        walk_merged_runs(w, active.data(), first, last, lo, hi, [&](std::size_t, std::size_t k, T& lo_k, T hi_k) {
            lo_k = update(lo_k, hi_k, k);
            visit(piece, static_cast<std::uint32_t>(k), lo_k);
        });
        return piece;
    });
}

// The new values of the merged slot lo < hi, alone: for the active slot k at
// position p of the active list (lo's own position and hi, no longer active,
// aside), fresh[p] = update(value (lo, k), value (hi, k), k), which also
// replaces value (lo, k). The runs of walk_merged_runs, each a loop that
// does nothing else, so that the reads along columns stream without waiting
// on other work; what depends on the new values reads them afterwards from
// `fresh`, in order: then(first, last) after each piece of positions [first,
// last) of the active list is done, on the same thread (so that it may read
// the values the piece wrote and change state of the piece's own slots).
// Pieces run in parallel on the team.
template <math::Float T, class Update, class Then>
void update_merged_values(api::parallel::Team* team, T* w, const std::vector<std::uint32_t>& active, std::size_t lo,
                          std::size_t hi, Update&& update, T* fresh, Then&& then) {
    over_pieces(team, active.size(), [&](std::size_t first, std::size_t last) {
        walk_merged_runs(w, active.data(), first, last, lo, hi, [&](std::size_t p, std::size_t k, T& lo_k, T hi_k) {
            lo_k = update(lo_k, hi_k, k);
            fresh[p] = lo_k;
        });
        then(first, last);
        return 0;
    });
}

}  // namespace cluster::hierarchical
