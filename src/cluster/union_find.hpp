// The disjoint-set forests of the clustering families: UnionFind, joined by
// size on one thread (the hierarchical family, the spanning-tree
// constructions), and ConcurrentUnionFind, joined by many pool threads at
// once, its roots the lowest ids of their sets (DBSCAN). The join rules
// decide which id is a root, and so the ids of the clusters built on them.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "api/working_blocks.hpp"
#include "api/parallel.hpp"
#include "api/result.hpp"

namespace cluster {

// Disjoint sets over the ids 0..n-1, joined by size with full path
// compression. Id is std::uint32_t or std::uint64_t, and so are the sizes:
// a set of 2^32 ids (the most the 32-bit form holds) is the last join, after
// which no size is compared.
template <std::unsigned_integral Id>
class UnionFind {
public:
    struct Joined {
        bool joined;  // two different sets were joined
        Id root;      // root of the (joined) set
    };

    // n singletons. The 32-bit form holds at most 2^32 elements.
    explicit UnionFind(std::size_t n) : parent_(n), size_(n, 1) {
        VN_CHECK(n == 0 || n - 1 <= std::numeric_limits<Id>::max(), "too many elements for the id width");
        for (std::size_t i = 0; i < n; ++i) parent_[i] = static_cast<Id>(i);
    }

    std::size_t len() const noexcept { return parent_.size(); }

    // The root of x's set; every element on the path from x is re-pointed
    // at the root (elements already pointing at it are not written).
    Id find(Id x) {
        VN_CHECK(x < parent_.size(), "union-find id out of range");
        Id root = x;
        while (parent_[root] != root) root = parent_[root];
        while (parent_[x] != root) {
            const Id next = parent_[x];
            parent_[x] = root;
            x = next;
        }
        return root;
    }

    // The root of x's set, re-pointing nothing: threads may look up roots
    // at once while no thread joins.
    Id root_of(Id x) const {
        VN_CHECK(x < parent_.size(), "union-find id out of range");
        while (parent_[x] != x) x = parent_[x];
        return x;
    }

    // Joins the sets of a and b. The larger set's root stays root; at equal
    // sizes the root of a's set does.
    Joined join(Id a, Id b) {
        Id ra = find(a);
        Id rb = find(b);
        if (ra == rb) return {false, ra};
        if (size_[ra] < size_[rb]) std::swap(ra, rb);
        parent_[rb] = ra;
        size_[ra] += size_[rb];
        return {true, ra};
    }

    // The 32-bit users' form: the root of the joined set.
    Id unite(Id a, Id b) { return join(a, b).root; }

    // Starts reading x's entries, which a find or join will soon need.
    void prefetch(Id x) const noexcept {
        if (x < parent_.size()) {
            __builtin_prefetch(parent_.data() + x);
            __builtin_prefetch(size_.data() + x);
        }
    }

    Id parent(Id x) const {
        VN_CHECK(x < parent_.size(), "union-find id out of range");
        return parent_[x];
    }
    Id size(Id x) const {
        VN_CHECK(x < size_.size(), "union-find id out of range");
        return size_[x];
    }

private:
    std::vector<Id, api::BlockAllocator<Id>> parent_;
    std::vector<Id, api::BlockAllocator<Id>> size_;
};

// Disjoint sets over the ids 0..k-1 that several pool threads may join at
// once: a parent is never larger than its child, roots are linked with one
// compare-and-swap (the larger root under the smaller), and finds halve the
// paths they walk. Every root is the lowest id of its set, whatever order the
// joins came in. U is the id type (std::uint32_t or std::uint64_t).
template <std::unsigned_integral U>
class ConcurrentUnionFind {
public:
    // k ids, each its own root; the parents are written on the pool.
    explicit ConcurrentUnionFind(std::size_t k)
        : ConcurrentUnionFind(k, [k](U* parent) {
              api::parallel::for_each_range(k, [&](std::size_t begin, std::size_t end) {
                  for (std::size_t i = begin; i < end; ++i) parent[i] = static_cast<U>(i);
              });
          }) {}

    // k ids whose parents seed(parent) writes, every one of them: no parent
    // larger than its child, the roots their own parents. The parents are
    // left unwritten before, so that the pass that seeds them also touches
    // their pages.
    template <class Seed>
    ConcurrentUnionFind(std::size_t k, Seed&& seed) : parent_(std::make_unique_for_overwrite<U[]>(k)) {
        seed(parent_.get());
    }

    U find(U x) {
        for (;;) {
            U p = at(x).load(std::memory_order_acquire);
            if (p == x) return x;
            const U g = at(p).load(std::memory_order_acquire);
            if (g != p) at(x).compare_exchange_weak(p, g, std::memory_order_acq_rel);
            x = g;
        }
    }

    void unite(U a, U b) {
        for (;;) {
            a = find(a);
            b = find(b);
            if (a == b) return;
            if (a > b) std::swap(a, b);
            U expected = b;
            if (at(b).compare_exchange_strong(expected, a, std::memory_order_acq_rel)) return;
        }
    }

private:
    // Every access once the sets are shared goes through an atomic view.
    std::atomic_ref<U> at(U x) noexcept { return std::atomic_ref<U>(parent_[x]); }

    std::unique_ptr<U[]> parent_;
};

}  // namespace cluster
