// The heaps of the searches and of the algorithms built on them, named for
// what they are. Where two algorithms must give out entries in the same
// order, ties included, they share one heap: its pop rule is part of their
// results.
//
//   KnnHeap          bounded max-heap of the k nearest plus the ties of the
//                    k-th distance (every k-nearest search)
//   BinaryHeap       binary min-heap with a fixed pop rule (bottom-up sift,
//                    the right child unless the left strictly precedes)
//   SplitBinaryHeap  BinaryHeap's pop order for entries keyed by a bound,
//                    bounds kept apart from payloads
//   QuadHeap         four-ary min-heap, branch-free sift
//   PointKeyHeap     binary min-heap of (point, key), classic swap sift
//   CandidateHeap    QuadHeap of the spanning trees' candidates, (reach,
//                    point) order
//   WorstPositionHeap  binary max-heap of a full buffer's positions
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "search/neighbors.hpp"

namespace search {

// The candidate collector of one k-nearest search: a binary max-heap of at
// most k entries under the (distance, index) order, plus the entries tied
// with the k-th distance (NaN ties with NaN). push() returns the pruning
// bound: +inf until k entries are held, then the k-th distance, or +inf
// again while the k-th distance is NaN (every point still comes before it or
// ties with it, so nothing may be pruned). A collector is reused across
// queries with reset(), keeping its storage.
template <class T>
class KnnHeap {
public:
    KnnHeap() = default;

    // Starts a new search for k. `reserve` caps the room set aside up front
    // (callers pass min(k, points offered)), so a huge k allocates nothing.
    void reset(std::uint64_t k, std::size_t reserve) {
        heap_.clear();
        ties_.clear();
        in_order_ = false;
        k_ = k;
        bound_ = kInfinity<T>;
        prune_ = kInfinity<T>;
        if (heap_.capacity() < reserve) heap_.reserve(reserve);
    }

    std::uint64_t k() const noexcept { return k_; }
    bool full() const noexcept { return k_ != 0 && heap_.size() == k_; }
    std::size_t size() const noexcept { return heap_.size(); }

    // +inf while fewer than k entries are held or the k-th distance is NaN,
    // else the k-th distance.
    T bound() const noexcept { return prune_; }

    T push(std::uint64_t index, T distance) {
        if (k_ == 0) return kInfinity<T>;
        const Neighbor<T> e{index, distance};
        if (heap_.size() < k_) {
            sift_up(e);
            if (heap_.size() == k_) set_bound(heap_[0].distance);
            return prune_;
        }
        // The plain comparisons decide numbers; NaN needs the second terms.
        if (distance < bound_ || (std::isnan(bound_) && !std::isnan(distance))) {
            const Neighbor<T> removed = heap_[0];
            replace_top(e);
            const T t = heap_[0].distance;
            if (t < bound_ || (std::isnan(bound_) && !std::isnan(t))) {
                ties_.clear();
            } else {
                ties_.push_back(removed);  // the k-th distance stays: the displaced entry ties
            }
            set_bound(t);
        } else if (distance == bound_ || (std::isnan(distance) && std::isnan(bound_))) {
            ties_.push_back(e);  // equal to the k-th distance (NaN with NaN)
        }
        return prune_;
    }

    // The k-nearest list: the held entries and the ties, sorted by
    // (distance, index). The collector is left empty; the returned span
    // stays valid until the next reset or push.
    std::span<Neighbor<T>> sort_in_place() {
        heap_.insert(heap_.end(), ties_.begin(), ties_.end());
        ties_.clear();
        if (!in_order_) sort_by_distance_then_index(std::span<Neighbor<T>>(heap_));
        in_order_ = false;
        k_ = 0;
        prune_ = kInfinity<T>;
        return heap_;
    }

    NeighborList<T> into_sorted() {
        std::span<Neighbor<T>> s = sort_in_place();
        NeighborList<T> out(s.begin(), s.end());
        heap_.clear();
        return out;
    }

    // Takes points 0 .. n-1 at distances dist(i), every one NaN (k > 0):
    // each ties with the k-th, so the list is all of them, and their
    // (distance, index) order is index order. What n pushes give, without
    // the sort.
    template <class Dist>
    void take_all_at_nan(std::size_t n, const Dist& dist) {
        heap_.clear();
        ties_.clear();
        heap_.reserve(n);
        for (std::size_t i = 0; i < n; ++i) heap_.push_back({i, dist(i)});
        in_order_ = true;
    }

    // Takes points 0 .. n-1 at distances dist(i), each +inf or NaN (k > 0),
    // up to the list's first `read` entries: what n pushes give, cut there,
    // without the sort. The points at +inf come first, in index order, and
    // tie with the k-th distance when at least k of them exist; else the
    // k-th distance is NaN and every point at NaN ties with it, after them
    // in index order. Points past the first `read` at +inf are not measured.
    template <class Dist>
    void take_all_at_infinity(std::size_t n, std::size_t read, const Dist& dist) {
        heap_.clear();
        ties_.clear();
        heap_.reserve(std::min(n, read));
        for (std::size_t i = 0; i < n && heap_.size() < read; ++i) {
            const T d = dist(i);
            (std::isnan(d) ? ties_ : heap_).push_back({i, d});
        }
        if (heap_.size() < k_)
            heap_.insert(heap_.end(), ties_.begin(),
                         ties_.begin() + static_cast<std::ptrdiff_t>(std::min(ties_.size(), read - heap_.size())));
        ties_.clear();
        in_order_ = true;
    }

private:
    void set_bound(T kth) noexcept {
        bound_ = kth;
        prune_ = std::isnan(kth) ? kInfinity<T> : kth;
    }

    // a comes after b in the (distance, index) order: the heap's top is the
    // entry that comes last.
    static bool after(const Neighbor<T>& a, const Neighbor<T>& b) noexcept { return neighbor_before(b, a); }

    void sift_up(const Neighbor<T>& e) {
        std::size_t m = heap_.size();
        heap_.push_back(e);
        while (m > 0) {
            const std::size_t parent = (m - 1) / 2;
            if (!after(e, heap_[parent])) break;
            heap_[m] = heap_[parent];
            m = parent;
        }
        heap_[m] = e;
    }

    void replace_top(const Neighbor<T>& e) {
        const std::size_t n = heap_.size();
        std::size_t pos = 0;
        for (;;) {
            std::size_t child = 2 * pos + 1;
            if (child >= n) break;
            if (child + 1 < n && after(heap_[child + 1], heap_[child])) ++child;
            if (!after(heap_[child], e)) break;
            heap_[pos] = heap_[child];
            pos = child;
        }
        heap_[pos] = e;
    }

    std::vector<Neighbor<T>> heap_;
    std::vector<Neighbor<T>> ties_;
    std::uint64_t k_ = 0;
    T bound_ = kInfinity<T>;  // the k-th distance once k entries are held
    T prune_ = kInfinity<T>;  // what bound() returns
    bool in_order_ = false;   // heap_ holds the whole list in order (take_all_at_nan, _at_infinity)
};

// A binary min-heap stored in heap order (children of i at 2i+1, 2i+2) with
// the pop rule the best-first searches fix: the last entry is taken out, the
// hole at the root sinks to the bottom along the child that comes first (the
// right child unless the left one strictly precedes it), and the taken entry
// rises from there. `Precedes(a, b)` need not be a strict weak order: the
// heap calls it only on its own entries.
template <class E, class Precedes>
class BinaryHeap {
public:
    void clear() noexcept { a_.clear(); }
    bool empty() const noexcept { return a_.empty(); }
    std::size_t size() const noexcept { return a_.size(); }
    const E& top() const noexcept { return a_[0]; }
    void reserve(std::size_t n) { a_.reserve(n); }

    void push(const E& e) {
        std::size_t m = a_.size();
        a_.push_back(e);
        rise(e, m);
    }

    // Removes and returns the first entry; false when the heap is empty.
    bool pop(E& out) {
        if (a_.empty()) return false;
        E e = a_.back();
        a_.pop_back();
        if (a_.empty()) {
            out = e;
            return true;
        }
        out = a_[0];
        const std::size_t len = a_.size();
        std::size_t pos = 0;
        while (2 * pos + 2 <= len - 1) {
            std::size_t c = 2 * pos + 2;
            if (precedes_(a_[2 * pos + 1], a_[c])) c = 2 * pos + 1;
            a_[pos] = a_[c];
            pos = c;
        }
        if (2 * pos + 1 == len - 1) {
            a_[pos] = a_[len - 1];
            pos = len - 1;
        }
        rise(e, pos);
        return true;
    }

private:
    void rise(const E& e, std::size_t m) {
        while (m > 0) {
            const std::size_t parent = (m - 1) / 2;
            if (!precedes_(e, a_[parent])) break;
            a_[m] = a_[parent];
            m = parent;
        }
        a_[m] = e;
    }

    std::vector<E> a_;
    [[no_unique_address]] Precedes precedes_{};
};

// BinaryHeap's pop rule for entries ordered by a bound alone (an entry comes
// first when its bound is strictly smaller), with the bounds kept apart from
// the payloads: the sinking hole reads bounds only and picks its child
// without a branch, two levels at a time. Given the same pushes and pops it
// gives out the same entries in the same order as BinaryHeap, equal bounds
// included.
template <class T, class Payload>
class SplitBinaryHeap {
public:
    void clear() noexcept {
        bounds_.clear();
        payloads_.clear();
    }
    bool empty() const noexcept { return bounds_.empty(); }
    std::size_t size() const noexcept { return bounds_.size(); }
    T top_bound() const noexcept { return bounds_[0]; }
    // Lets go of the room beyond the entries.
    void shrink_to_fit() {
        bounds_.shrink_to_fit();
        payloads_.shrink_to_fit();
    }

    void push(T bound, const Payload& payload) {
        const std::size_t m = bounds_.size();
        bounds_.push_back(bound);
        payloads_.push_back(payload);
        rise(bound, payload, m);
    }

    // Removes the first entry into (bound, payload); false when the heap is
    // empty.
    bool pop(T& bound, Payload& payload) {
        const std::size_t size = bounds_.size();
        if (size == 0) return false;
        const T last_bound = bounds_[size - 1];
        const Payload last_payload = payloads_[size - 1];
        bounds_.pop_back();
        payloads_.pop_back();
        if (size == 1) {
            bound = last_bound;
            payload = last_payload;
            return true;
        }
        bound = bounds_[0];
        payload = payloads_[0];
        const std::size_t len = size - 1;
        T* b = bounds_.data();
        Payload* p = payloads_.data();
        std::size_t pos = 0;
        // While all four grandchildren exist their bounds are read before the
        // first choice is known, which halves the chain of dependent loads.
        while (4 * pos + 6 <= len - 1) {
            const T* g = b + 4 * pos + 3;
            const T g0 = g[0], g1 = g[1], g2 = g[2], g3 = g[3];
            const bool left = b[2 * pos + 1] < b[2 * pos + 2];
            const std::size_t c = 2 * pos + 2 - static_cast<std::size_t>(left);
            const T first = left ? g0 : g2;
            const T second = left ? g1 : g3;
            const std::size_t c2 = 2 * c + 2 - static_cast<std::size_t>(first < second);
            b[pos] = b[c];
            p[pos] = p[c];
            b[c] = b[c2];
            p[c] = p[c2];
            pos = c2;
        }
        while (2 * pos + 2 <= len - 1) {
            const std::size_t c = 2 * pos + 2 - static_cast<std::size_t>(b[2 * pos + 1] < b[2 * pos + 2]);
            b[pos] = b[c];
            p[pos] = p[c];
            pos = c;
        }
        if (2 * pos + 1 == len - 1) {
            b[pos] = b[len - 1];
            p[pos] = p[len - 1];
            pos = len - 1;
        }
        rise(last_bound, last_payload, pos);
        return true;
    }

private:
    void rise(T bound, const Payload& payload, std::size_t m) noexcept {
        T* b = bounds_.data();
        Payload* p = payloads_.data();
        while (m > 0) {
            const std::size_t parent = (m - 1) / 2;
            if (!(bound < b[parent])) break;
            b[m] = b[parent];
            p[m] = p[parent];
            m = parent;
        }
        b[m] = bound;
        p[m] = payload;
    }

    std::vector<T> bounds_;
    std::vector<Payload> payloads_;
};

// The candidate heap of the cover-tree searches: smallest distance first
// (NaN last); equal distances by smaller index.
struct NeighborPrecedes {
    template <class T>
    bool operator()(const Neighbor<T>& a, const Neighbor<T>& b) const noexcept {
        return neighbor_before(a, b);
    }
};

template <class T>
using NeighborHeap = BinaryHeap<Neighbor<T>, NeighborPrecedes>;

// A four-ary min-heap in the order `Before`: four children per node halve
// the depth of a binary heap, and the sift compares without branches.
template <class E, class Before>
class QuadHeap {
public:
    void clear() noexcept { a_.clear(); }
    bool empty() const noexcept { return a_.empty(); }
    std::size_t size() const noexcept { return a_.size(); }
    const E& top() const noexcept { return a_[0]; }

    void push(const E& e) {
        a_.push_back(e);
        rise(a_.data(), e, a_.size() - 1);
    }

    // Drops every entry `pred` names. The kept entries are re-heaped in
    // place, each risen into the heap of those before it; in a total order
    // the entries then come out exactly as they would have.
    template <class Pred>
    void remove_if(Pred&& pred) {
        std::erase_if(a_, pred);
        for (std::size_t m = 1; m < a_.size(); ++m) rise(a_.data(), a_[m], m);
    }

    bool pop(E& out) {
        if (a_.empty()) return false;
        out = a_[0];
        const E e = a_.back();
        a_.pop_back();
        const std::size_t len = a_.size();
        if (len == 0) return true;
        sink(a_.data(), len, e);
        return true;
    }

    // The sift rules on an array a of heap entries, for heaps that keep
    // their entries elsewhere (ArenaCandidateHeap).
    //
    // rise: moves the hole at m up until its parent comes before e, and puts
    // e there.
    static void rise(E* a, const E e, std::size_t m) noexcept {
        while (m > 0) {
            const std::size_t parent = (m - 1) / 4;
            if (!Before{}(e, a[parent])) break;
            a[m] = a[parent];
            m = parent;
        }
        a[m] = e;
    }

    // sink: moves the hole at the root of the len entries down along the
    // first child until no child comes before e, and puts e there.
    static void sink(E* a, std::size_t len, const E e) noexcept {
        std::size_t pos = 0;
        for (;;) {
            const std::size_t first = 4 * pos + 1;
            if (first >= len) break;
            std::size_t best = first;
            const std::size_t last = std::min(first + 4, len);
            for (std::size_t j = first + 1; j < last; ++j) best = Before{}(a[j], a[best]) ? j : best;
            if (!Before{}(a[best], e)) break;
            a[pos] = a[best];
            pos = best;
        }
        a[pos] = e;
    }

private:
    std::vector<E> a_;
};

// A binary min-heap of (point, key) ordered by key, ties by the smaller
// point; keys that do not compare count as equal and fall to the point.
template <class T>
class PointKeyHeap {
public:
    struct Entry {
        std::uint64_t point;
        T key;
    };
    bool empty() const noexcept { return items_.empty(); }
    std::size_t size() const noexcept { return items_.size(); }
    const Entry& top() const { return items_.front(); }
    void push(std::uint64_t point, T key) {
        items_.push_back({point, key});
        std::size_t i = items_.size() - 1;
        while (i > 0) {
            std::size_t parent = (i - 1) / 2;
            if (!before(items_[i], items_[parent])) break;
            std::swap(items_[i], items_[parent]);
            i = parent;
        }
    }
    Entry pop() {
        Entry out = items_.front();
        items_.front() = items_.back();
        items_.pop_back();
        std::size_t i = 0;
        const std::size_t n = items_.size();
        for (;;) {
            std::size_t l = 2 * i + 1, r = l + 1, best = i;
            if (l < n && before(items_[l], items_[best])) best = l;
            if (r < n && before(items_[r], items_[best])) best = r;
            if (best == i) break;
            std::swap(items_[i], items_[best]);
            i = best;
        }
        return out;
    }
    void clear() noexcept { items_.clear(); }
    void release() noexcept { std::vector<Entry>().swap(items_); }

private:
    static bool before(const Entry& a, const Entry& b) noexcept {
        if (a.key < b.key) return true;
        if (b.key < a.key) return false;
        return a.point < b.point;
    }
    std::vector<Entry> items_;
};

// A max-heap of float bounds in caller storage, whose top h[0] is the
// largest bound held: kept full at k values, it holds the k smallest bounds
// offered and its top is the k-th smallest (the screen's threshold). A
// parent moves down only when a child is strictly larger, the right child
// only when strictly larger than the left.
//
// bound_heap_push: adds v to the n values held (room for n + 1).
inline void bound_heap_push(float* h, std::size_t n, float v) {
    std::size_t m = n;
    while (m > 0) {
        const std::size_t parent = (m - 1) / 2;
        if (!(v > h[parent])) break;
        h[m] = h[parent];
        m = parent;
    }
    h[m] = v;
}

// bound_heap_replace_top: puts v in place of the top of the n values held
// and sinks it to its place.
inline void bound_heap_replace_top(float* h, std::size_t n, float v) {
    std::size_t pos = 0;
    for (;;) {
        std::size_t c = 2 * pos + 1;
        if (c >= n) break;
        if (c + 1 < n && h[c + 1] > h[c]) ++c;
        if (!(h[c] > v)) break;
        h[pos] = h[c];
        pos = c;
    }
    h[pos] = v;
}
// The (distance, index) order of measured points without NaN: the cover
// tree's candidates, and the candidates of the search-driven spanning trees
// by (reach, point). Where every entry one heap holds at once is a different
// point (or the same entry), the order is total.
struct DistanceThenIndex {
    template <class T>
    bool operator()(const Neighbor<T>& a, const Neighbor<T>& b) const noexcept {
        return (a.distance < b.distance) | ((a.distance == b.distance) & (a.index < b.index));
    }
};

// CandidateHeap: the candidate heaps and queues of the search-driven
// spanning trees, a QuadHeap in the (reach, point) order; in that total
// order the entries come out exactly as from any other heap.
template <class T>
using CandidateHeap = QuadHeap<Neighbor<T>, DistanceThenIndex>;

// WorstPositionHeap: the positions of a full buffer of entries as a binary
// max-heap under `before` (the standard library's heap rules), so the
// position of the entry last in the order is on top. The entries stay where
// they are: an entry that replaces the last one takes its position.
class WorstPositionHeap {
public:
    void clear() noexcept { positions_.clear(); }
    std::size_t top() const noexcept { return positions_.front(); }

    // Heaps the positions 0 .. count - 1.
    template <class Before>
    void build(std::size_t count, Before before) {
        positions_.clear();
        for (std::size_t k = 0; k < count; ++k) positions_.push_back(k);
        std::make_heap(positions_.begin(), positions_.end(), before);
    }

    // Takes the top position out, calls put(position) to write the new
    // entry there, and heaps the position again.
    template <class Before, class Put>
    void replace_top(Before before, Put&& put) {
        std::pop_heap(positions_.begin(), positions_.end(), before);
        put(positions_.back());
        std::push_heap(positions_.begin(), positions_.end(), before);
    }

private:
    std::vector<std::size_t> positions_;
};

}  // namespace search
