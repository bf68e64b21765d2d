// Fast path: a HDBSCAN Boruvka point's candidates far beyond its first are
// held as ids, not in its heap. A filtered vantage-point stream reports far
// points early (the children of a hidden vantage point keep its bound), and
// a few points' heaps held thousands of them, more the more rows: while a
// point has far candidates its heap holds only those up to their horizon,
// the far ones come back (their reaches measured again) only once the heap
// is empty, and they are packed after each search that adds some, in about
// a byte each. Serves over a plain vantage-point tree whose distances stay
// finite (HdbscanPasses::start): every reach is then a number, the heap's
// order is total, and a reach measured again is the one the stream
// measured. Included by boruvka.cpp only.
// Reference: every candidate in its point's heap. Forced by
// DOVARURI_SPANNING_KD_PASSES=uncut (with the cut searches and the searchers
// made again), read at each call.
// Differential test: tests/test_hdbscan.py,
// test_boruvka_kd_limits_and_cut_searches_give_the_hierarchy_of_the_full_searches (the "cuts" rows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "api/view.hpp"
#include "cluster/search_mst/engine.hpp"
#include "cluster/search_mst/packed_ids.hpp"
#include "search/arena_heap.hpp"
#include "search/context.hpp"

namespace cluster::search_mst {

template <class T>
class FarCandidates {
public:
    using Nb = search::Neighbor<T>;
    using Heap = search::ArenaCandidateHeap<T>;

    // A heap of kFarFrom entries moves out those beyond kFarHorizon times
    // its first reach.
    static constexpr std::size_t kFarFrom = 32;
    static constexpr T kFarHorizon = T(1.5);

    // Serves (`ok`) for the n points of a run, or not at all.
    void start(bool ok, std::size_t n) {
        far_ok_ = ok;
        if (far_ok_) far_.resize(n);
    }
    bool ok() const noexcept { return far_ok_; }

    // Adds candidate c to p's heap, or to p's far candidates when it lies
    // beyond their horizon. A heap that grows to kFarFrom entries moves
    // out its candidates beyond kFarHorizon times its first reach.
    void push(Heap& heap, std::uint64_t p, const Nb& c) {
        if (far_ok_) {
            if (Far* far = far_[p].get(); far != nullptr) {
                if (c.distance > far->horizon) {
                    far->ids.add(static_cast<std::uint32_t>(c.index));
                    return;
                }
            } else if (heap.size() + 1 >= kFarFrom) {
                heap.push(c);
                move_far(heap, p);
                return;
            }
        }
        heap.push(c);
    }

    // Puts p's far candidates back into its heap once the heap is empty:
    // their reaches (reach(q, distance)) are measured again, with the
    // distance of p's stream.
    template <class ReachOf>
    void settle_far(Heap& heap, std::uint64_t p, const search::SearchContext<T>& context, ReachOf&& reach) {
        if (!far_ok_) return;
        Far* far = far_[p].get();
        if (far == nullptr) return;
        if (!heap.empty()) return;
        search::with_row_distance<T>(context.distance->kind(), api::row(context.data, p), context.data,
                                     [&](const auto& dist) {
                                         far->ids.each([&](std::uint32_t q) { heap.push({q, reach(q, dist(q))}); });
                                     });
        far_[p].reset();
    }

    // Packs the far ids p's last search or pop added.
    void pack_far(std::uint64_t p) {
        if (far_ok_ && far_[p] != nullptr) far_[p]->ids.pack();
    }

    // Lets go of p's far candidates (p searches no more).
    void drop_far(std::uint64_t p) {
        if (far_ok_) far_[p].reset();
    }

private:
    // Moves p's candidates beyond kFarHorizon times its first reach to its
    // far candidates. The heap's order is total on such data (no NaN
    // reach, no two candidates of one point), so the candidates come out in
    // the same order whatever the order they went in.
    void move_far(Heap& heap, std::uint64_t p) {
        const T first = heap.top().distance;
        const T horizon = first * kFarHorizon;
        if (!(horizon < kInf<T>)) return;
        auto far = std::make_unique<Far>();
        far->horizon = horizon;
        Heap near;
        Nb c{};
        while (heap.pop(c)) {
            if (c.distance > horizon) {
                far->ids.add(static_cast<std::uint32_t>(c.index));
            } else {
                near.push(c);
            }
        }
        heap = std::move(near);
        far_[p] = std::move(far);
    }

    // A point's candidates whose reach lies beyond `horizon`: only their
    // ids. While a point has them, its heap holds only candidates up to the
    // horizon, so the far ones come up only once the heap is empty.
    struct Far {
        T horizon;
        PackedIds ids;
    };
    std::vector<std::unique_ptr<Far>> far_;
    bool far_ok_ = false;
};

}  // namespace cluster::search_mst
