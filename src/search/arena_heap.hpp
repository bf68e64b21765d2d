// Heaps whose entries may live in a block of memory shared with other heaps,
// for callers that keep one heap for each of many points: one allocation
// for a block of heaps instead of one (and its growth) for every heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "search/heaps.hpp"

namespace search {

// The candidate heap of the spanning trees (CandidateHeap: a QuadHeap in the
// (reach, point) order, with its sift rules, so the same candidates come out
// in the same order) with each entry packed into 4 + sizeof(T) bytes (point
// ids below 2^32), and the entries either in a slice of a block the caller
// owns (adopt) or in storage of its own. It pops in place and pushes into
// the room the pops left; a push into a full slice moves the entries into
// storage of its own, twice as large. The block must outlive the heap's use
// of the slice: until the heap is cleared of it (a new heap assigned, or the
// heap moved into its own storage).
template <class T>
class ArenaCandidateHeap {
public:
    // A candidate as stored: its point and the bytes of its reach.
    struct Entry {
        std::uint32_t index;
        unsigned char reach[sizeof(T)];

        static Entry of(const Neighbor<T>& c) noexcept {
            Entry e;
            e.index = static_cast<std::uint32_t>(c.index);
            std::memcpy(e.reach, &c.distance, sizeof(T));
            return e;
        }
        T distance() const noexcept {
            T d;
            std::memcpy(&d, reach, sizeof(T));
            return d;
        }
        Neighbor<T> neighbor() const noexcept { return {index, distance()}; }
    };

    ArenaCandidateHeap() = default;
    ArenaCandidateHeap(ArenaCandidateHeap&& other) noexcept
        : a_(std::exchange(other.a_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          room_(std::exchange(other.room_, 0)) {}
    ArenaCandidateHeap& operator=(ArenaCandidateHeap&& other) noexcept {
        if (this != &other) {
            release();
            a_ = std::exchange(other.a_, nullptr);
            size_ = std::exchange(other.size_, 0);
            room_ = std::exchange(other.room_, 0);
        }
        return *this;
    }
    ArenaCandidateHeap(const ArenaCandidateHeap&) = delete;
    ArenaCandidateHeap& operator=(const ArenaCandidateHeap&) = delete;
    ~ArenaCandidateHeap() { release(); }

    // Takes the `size` entries at `slice`, in heap order, as the heap.
    void adopt(Entry* slice, std::uint32_t size) noexcept {
        release();
        a_ = slice;
        size_ = room_ = size;
    }

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    Neighbor<T> top() const noexcept { return a_[0].neighbor(); }
    // The entries in heap order.
    std::span<const Entry> entries() const noexcept { return {a_, size_}; }
    // Empties the heap, keeping its room.
    void clear() noexcept { size_ = 0; }

    void push(const Neighbor<T>& c) {
        if (size_ == capacity()) grow();
        Sift::rise(a_, Entry::of(c), size_);
        ++size_;
    }

    // Removes the first entry into `out`; false when the heap is empty.
    bool pop(Neighbor<T>& out) noexcept {
        if (size_ == 0) return false;
        out = a_[0].neighbor();
        --size_;
        if (size_ > 0) Sift::sink(a_, size_, a_[size_]);
        return true;
    }

private:
    // CandidateHeap's order, on the stored entries.
    struct Before {
        bool operator()(const Entry& a, const Entry& b) const noexcept {
            return DistanceThenIndex{}(a.neighbor(), b.neighbor());
        }
    };
    using Sift = QuadHeap<Entry, Before>;

    // The top bit of room_ marks entries in storage of the heap's own; the
    // other bits are the capacity. One heap is kept for each of many points:
    // 16 bytes instead of 24 with an owning pointer beside the entries'.
    static constexpr std::uint32_t kOwn = 0x80000000u;
    std::uint32_t capacity() const noexcept { return room_ & ~kOwn; }

    void grow() {
        const std::uint32_t old = capacity();
        const std::uint32_t capacity = old < 4 ? 8 : (old < kOwn / 2 ? 2 * old : kOwn - 1);
        Entry* room = std::make_unique_for_overwrite<Entry[]>(capacity).release();
        if (size_ > 0) std::memcpy(room, a_, std::size_t{size_} * sizeof(Entry));
        release();
        a_ = room;
        room_ = capacity | kOwn;
    }

    // Frees the heap's own storage, if it has any.
    void release() noexcept {
        if ((room_ & kOwn) != 0) delete[] a_;
        a_ = nullptr;
        room_ = 0;
    }

    Entry* a_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t room_ = 0;
};

}  // namespace search
