/*
 * Sorts spanning edges by weight and replays them through a union-find in which every merge
 * creates a new id, so a root is itself the cluster id written to the history.
 */
#include <algorithm>
#include <limits>

#include "cluster/hierarchical/dataspace/search_single_link.hpp"
#include "search/neighbors.hpp"

namespace cluster::hierarchical {

namespace {

// Root of x in a parent array, with full path compression.
template <class Id>
Id find_in(std::vector<Id>& parent, Id x) {
    VN_CHECK(x < parent.size(), "union-find id out of range");
    Id root = x;
    while (parent[root] != root) root = parent[root];
    // Stops at a node already under the root, so a root passed in is left alone.
    while (parent[x] != root) {
        const Id next = parent[x];
        parent[x] = root;
        x = next;
    }
    return root;
}

}  // namespace

template <math::Float T>
MergeHistory<T> edges_to_merge_history(std::vector<search_mst::Edge<T>>&& edges, std::uint64_t n) {
    // Also keeps n - 1 and 2 * n - 1 below from wrapping at n = 0.
    if (n <= 1) return MergeHistory<T>::with_capacity(0);
    using Edge = search_mst::Edge<T>;
    std::stable_sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
        // Weights that come before each other in neither direction tie and fall through to the
        // ends, which keeps the order consistent with NaN present.
        if (search::distance_before(a.w, b.w)) return true;
        if (search::distance_before(b.w, a.w)) return false;
        const std::uint64_t amin = std::min(a.a, a.b), bmin = std::min(b.a, b.b);
        if (amin != bmin) return amin < bmin;
        return std::max(a.a, a.b) < std::max(b.a, b.b);
    });
    // Ids 0 to n - 1 are points and n + k is merge k. With n = 4, merging 0 with 1 gives 4, 2 with
    // 3 gives 5, and 4 with 5 gives 6, the last slot.
    std::vector<std::uint64_t> parent(2 * n - 1);
    std::vector<std::uint64_t> size(2 * n - 1, 1);
    for (std::uint64_t k = 0; k < parent.size(); ++k) parent[k] = k;
    MergeHistory<T> history = MergeHistory<T>::with_capacity(n - 1);
    auto join = [&](std::uint64_t a, std::uint64_t b, T w) {
        // Read before the push, which raises len(). Both arguments must be distinct roots.
        const std::uint64_t c = n + history.len();
        const std::uint64_t s = size[a] + size[b];
        history.push({std::min(a, b), std::max(a, b), w, s, kNoPrototype});
        parent[a] = c;
        parent[b] = c;
        size[c] = s;
        return c;
    };
    for (const Edge& e : edges) {
        if (history.len() == n - 1) break;
        const std::uint64_t a = find_in(parent, e.a);
        const std::uint64_t b = find_in(parent, e.b);
        if (a != b) join(a, b, e.w);
    }
    // Components no edge reached join at +inf, in the order of their
    // smallest point.
    std::uint64_t current = find_in(parent, std::uint64_t{0});
    for (std::uint64_t p = 1; p < n && history.len() < n - 1; ++p) {
        const std::uint64_t r = find_in(parent, p);
        if (r != current) current = join(current, r, std::numeric_limits<T>::infinity());
    }
    return history;
}

template MergeHistory<float> edges_to_merge_history<float>(std::vector<search_mst::Edge<float>>&&, std::uint64_t);
template MergeHistory<double> edges_to_merge_history<double>(std::vector<search_mst::Edge<double>>&&, std::uint64_t);

}  // namespace cluster::hierarchical
