// Helpers the hierarchical algorithms share: the disjoint-set forest, the
// condensed index of a pair of slots.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/parallel.hpp"
#include "api/result.hpp"

namespace cluster::hierarchical {

// Index of the pair (hi, lo), lo < hi, in a condensed matrix in lower-triangle
// row order: hi(hi-1)/2 + lo.
inline std::size_t pair_index(std::size_t hi, std::size_t lo) noexcept { return hi * (hi - 1) / 2 + lo; }

// Disjoint sets over the ids 0..n-1, joined by size with full path
// compression. Id is std::uint32_t or std::uint64_t; sizes are 64-bit in both.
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

    Id parent(Id x) const {
        VN_CHECK(x < parent_.size(), "union-find id out of range");
        return parent_[x];
    }
    std::uint64_t size(Id x) const {
        VN_CHECK(x < size_.size(), "union-find id out of range");
        return size_[x];
    }

private:
    std::vector<Id> parent_;
    std::vector<std::uint64_t> size_;
};

}  // namespace cluster::hierarchical
