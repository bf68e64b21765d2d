// Heaps whose entries may live in a block of memory shared with other heaps,
// for callers that keep one heap for each of many points: one allocation
// for a block of heaps instead of one (and its growth) for every heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "search/heaps.hpp"

namespace search {

// A QuadHeap (its sift rules, so the same entries come out in the same
// order) whose entries live either in a slice of a block the caller owns
// (adopt) or in storage of its own. It pops in place and pushes into the
// room the pops left; a push into a full slice moves the entries into
// storage of its own, twice as large. The block must outlive the heap's use
// of the slice: until the heap is cleared of it (a new heap assigned, or
// the heap moved into its own storage).
template <class E, class Before>
class ArenaQuadHeap {
    using Sift = QuadHeap<E, Before>;

public:
    ArenaQuadHeap() = default;
    ArenaQuadHeap(ArenaQuadHeap&&) noexcept = default;
    ArenaQuadHeap& operator=(ArenaQuadHeap&&) noexcept = default;

    // Takes the `size` entries at `slice`, in heap order, as the heap.
    void adopt(E* slice, std::uint32_t size) noexcept {
        own_.reset();
        a_ = slice;
        size_ = capacity_ = size;
    }

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    const E& top() const noexcept { return a_[0]; }
    // The entries in heap order.
    std::span<const E> entries() const noexcept { return {a_, size_}; }
    // Empties the heap, keeping its room.
    void clear() noexcept { size_ = 0; }

    void push(const E& e) {
        if (size_ == capacity_) grow();
        Sift::rise(a_, e, size_);
        ++size_;
    }

    // Removes the first entry into `out`; false when the heap is empty.
    bool pop(E& out) noexcept {
        if (size_ == 0) return false;
        out = a_[0];
        --size_;
        if (size_ > 0) Sift::sink(a_, size_, a_[size_]);
        return true;
    }

private:
    void grow() {
        const std::uint32_t capacity = capacity_ < 4 ? 8 : 2 * capacity_;
        auto room = std::make_unique_for_overwrite<E[]>(capacity);
        for (std::uint32_t k = 0; k < size_; ++k) room[k] = a_[k];
        own_ = std::move(room);
        a_ = own_.get();
        capacity_ = capacity;
    }

    E* a_ = nullptr;
    std::unique_ptr<E[]> own_;
    std::uint32_t size_ = 0, capacity_ = 0;
};

// The candidate heap of the spanning trees (CandidateHeap) with its entries
// in an arena.
template <class T>
using ArenaCandidateHeap = ArenaQuadHeap<Neighbor<T>, DistanceThenIndex>;

}  // namespace search
