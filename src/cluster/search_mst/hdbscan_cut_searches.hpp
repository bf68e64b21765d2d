// Fast path: HDBSCAN's Boruvka passes cut a point's search of a pass at its
// component's limit (HdbscanPasses::cut_at), and leave out the searches
// that cannot reach it: their searches cannot lower the limit, and go on in
// a later pass. Included by boruvka.cpp only.
//
// Where a search stops follows its filter. Over a vantage-point tree the
// order of a stream does too: the children of a vantage point the filter
// hides keep that node's bound, so they come up earlier than the same
// children of a vantage point measured. A cover-tree stream reports the
// points outside the component in one order under any filter, but a point
// a later filter hides is passed over where the earlier filter took it:
// with a bound loosened below the distances, a stream whose nearest
// candidate lies at w hands out one point at w before its bound reaches w,
// so the search of the earlier pass stops at the first point at w outside
// that pass's component, and the same search under a later filter goes on
// past the points at w that have joined since, to another point at w.
// The hierarchy is the one of every point searching in every pass until its
// bound reaches its nearest candidate; a point whose search a pass cuts or
// leaves out owes that pass's search (CutSearches, its phase), and makes it
// later, before its next search, under the roots and node cache of the pass
// it owes (catch_up, the owed passes), over either tree.
// Reference: every point searching fully in every pass. Forced by
// DOVARURI_SPANNING_KD_PASSES=uncut (boruvka_cuts_forced_off), read at each
// call; it also turns off the far candidates, the searchers made again and
// the first candidates' limit.
//
// A pass owed keeps a copy of its roots and node cache only while it is one
// of the last kCopiesKept passes; the searches owed from an older one read
// its roots from the history of the joins (the filter the searchers made
// again take their pulls under). Reference: every pass owed keeps its
// copies. DOVARURI_SPANNING_KD_PASSES=uncopied keeps none
// (owed_copies_forced_off), and the "uncopied" rows of the same test hold
// that form to the uncut one.
// Differential test: tests/test_hdbscan.py,
// test_boruvka_kd_limits_and_cut_searches_give_the_hierarchy_of_the_full_searches (the "cuts" rows).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "api/atomic_min.hpp"
#include "api/parallel.hpp"
#include "api/settings.hpp"
#include "cluster/search_mst/engine.hpp"

namespace cluster::search_mst {

// Whether DOVARURI_SPANNING_KD_PASSES=uncut (read at each call) makes
// HDBSCAN's passes search every point until its bound reaches its nearest
// candidate in every pass, cutting no search at its component's limit: the
// slow reference form of the same results. (It turns the kd-tree off too:
// kd_passes_forced_off.)
inline bool boruvka_cuts_forced_off() { return api::settings::spanning_kd_passes() == "uncut"; }

// Whether DOVARURI_SPANNING_KD_PASSES=uncopied (read at each call) makes
// every search HDBSCAN's passes owe from an earlier pass read that pass's
// roots from the history of the joins, no pass keeping a copy of its roots
// and node cache.
inline bool owed_copies_forced_off() { return api::settings::spanning_kd_passes() == "uncopied"; }

// Which pass each point's search has reached, and the filters of the
// passes some point still owes.
template <class T>
class CutSearches {
public:
    // The searches owed are made later under their own pass's filter;
    // `uncut`: no search is cut.
    void start(bool uncut, std::size_t n) {
        uncut_ = uncut;
        phase_.assign(n, 0);
    }

    // The passes owed that keep a copy of their roots and node cache where
    // the history of the joins serves the others, and the count that keeps
    // every pass's.
    static constexpr std::uint32_t kCopiesKept = 2;
    static constexpr std::uint32_t kAllCopies = ~std::uint32_t{0};

    // The pass under way, counted from 0.
    std::uint32_t pass() const noexcept { return pass_; }
    void next_pass() noexcept { ++pass_; }

    // Whether a search at `bound` stops at its component's limit.
    bool cut(T bound, const std::atomic<T>& limit) const {
        return !uncut_ && bound > limit.load(std::memory_order_relaxed);
    }

    // Whether p owes the searches of passes before this one.
    bool owes(std::uint64_t p) const { return phase_[p] < pass_; }

    // A search of this pass either finished it or was cut (and is owed).
    void searched(std::uint64_t p, bool cut) {
        phase_[p] = cut ? pass_ : pass_ + 1;
    }

    // Makes the searches p owes, pass by pass: search(k, roots, cache)
    // makes pass k's, under that pass's roots and node cache (roots null:
    // the pass kept no copy, its roots are read from the history of the
    // joins), false when p's stream ends with no candidate (p searches no
    // more: false).
    template <class Search>
    bool catch_up(std::uint64_t p, Search&& search) {
        for (std::uint32_t k = phase_[p]; k < pass_; ++k) {
            OwedPass& owed = owed_[k];
            VN_CHECK(owed.from_history || owed.roots.size() == phase_.size(), "a pass owed was let go");
            if (!search(k, owed.from_history ? nullptr : owed.roots.data(), owed.cache)) return false;
        }
        phase_[p] = pass_;
        return true;
    }

    // After a pass's searches (`streams`, true while a point searches,
    // taken `piece` points a task): keeps its filter (`roots`, `cache`)
    // while a point owes its search, and lets go of the filters of passes
    // nobody owes. Where the history of the joins serves (it gives every
    // point's root in every pass before PassRoots::kLastPass), only the last
    // `copies` passes owed keep copies: points left out in an early pass
    // (most of a large component's, which may never search again) held a
    // copy of every pass since, 8 bytes a point each. kAllCopies: every
    // pass owed keeps them.
    template <class Streams>
    void keep_owed(const Streams& streams, const std::vector<std::uint32_t>& roots, const NodeCache& cache,
                   std::size_t piece, std::uint32_t copies) {
        std::atomic<std::uint32_t> least_phase{pass_ + 1};
        api::parallel::for_each_piece(streams.size(), piece, [&](std::size_t begin, std::size_t end) {
            std::uint32_t least = pass_ + 1;
            for (std::size_t p = begin; p < end; ++p)
                if (streams[p]) least = std::min(least, phase_[p]);
            api::atomic_fetch_min(least_phase, least);
        });
        const std::uint32_t oldest = least_phase.load(std::memory_order_relaxed);
        if (owed_.size() <= pass_) owed_.resize(pass_ + 1);
        for (std::uint32_t k = 0; k < oldest && k < owed_.size(); ++k) owed_[k] = OwedPass();
        if (oldest > pass_) return;
        // The copies that go first, then this pass's: no more than `copies`
        // at a time.
        auto uncopied = [&](std::uint32_t k) {
            return copies != kAllCopies && k + copies <= pass_ && k < PassRoots::kLastPass;
        };
        for (std::uint32_t k = oldest; k < pass_ && uncopied(k); ++k)
            if (!owed_[k].from_history) owed_[k] = OwedPass{{}, {}, true};
        owed_[pass_] = uncopied(pass_) ? OwedPass{{}, {}, true} : OwedPass{roots, cache, false};
    }

private:
    // The filter of a pass that some point still owes a search of: the
    // pass's roots, and its node cache (an entry that a later pass found a
    // node wholly in one component may not hold for an earlier pass).
    struct OwedPass {
        std::vector<std::uint32_t> roots;
        NodeCache cache;
        bool from_history = false;  // no copy: the roots from the history
    };

    // Per point, the first pass whose search it has not finished; the pass
    // under way; the filters of the passes owed, by pass (empty where nobody
    // owes it). uncut_: no search is cut (the reference form).
    std::vector<std::uint32_t> phase_;
    std::uint32_t pass_ = 0;
    std::vector<OwedPass> owed_;
    bool uncut_ = false;
};

}  // namespace cluster::search_mst
