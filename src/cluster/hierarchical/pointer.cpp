/*
 * Turns per-point parent links into n - 1 cluster merges by a union-find pass over the points
 * sorted by height. Each link is resolved to the current roots of its two ends, which then hang
 * under a new node numbered after the points and the earlier merges.
 */
#include "cluster/hierarchical/pointer.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace cluster::hierarchical {

template <math::Float T>
MergeHistory<T> pointer_to_merge_history(const PointerRepresentation<T>& pointer) {
    const std::size_t n = pointer.parent.size();
    VN_CHECK(n > 0, "number of points must be positive");
    VN_CHECK(pointer.height.size() >= n, "height list shorter than parent list");
    for (std::uint64_t p : pointer.parent) VN_CHECK(p < n, "pointer parent out of range");

    // A total order: numbers ascending, then NaN; equal keys by point id.
    std::vector<std::uint64_t> order(n);
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    const auto& h = pointer.height;
    std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
        const bool nan_a = std::isnan(h[a]);
        const bool nan_b = std::isnan(h[b]);
        // Exactly one is NaN here, and a goes first only when b is that NaN; plain < on NaN would
        // break the ordering std::sort requires.
        if (nan_a != nan_b) return nan_b;
        if (!nan_a && h[a] != h[b]) return h[a] < h[b];
        return a < b;
    });

    // Forest over the 2n - 1 node ids: points, then one node per merge.
    std::vector<std::uint64_t> up(2 * n - 1);
    std::vector<std::uint64_t> count(2 * n - 1, 1);
    std::iota(up.begin(), up.end(), std::uint64_t{0});
    auto root_of = [&](std::uint64_t x) {
        std::uint64_t r = x;
        while (up[r] != r) r = up[r];
        // Second walk: hangs the passed nodes directly under r, which shortens later lookups.
        while (up[x] != r) {
            const std::uint64_t next = up[x];
            up[x] = r;
            x = next;
        }
        return r;
    };

    MergeHistory<T> history = MergeHistory<T>::with_capacity(n - 1);
    for (std::uint64_t p : order) {
        const std::uint64_t q = pointer.parent[p];
        if (q == p) continue;
        const std::uint64_t a = root_of(p);
        const std::uint64_t b = root_of(q);
        if (a == b) continue;
        VN_CHECK(history.len() < n - 1, "invalid pointer representation");
        // With parent {1, 2, 2} and heights 1 for point 1 and 5 for point 0, roots 1 and 2 form
        // node 3, then 0 and 3 form node 4 of size 3.
        const std::uint64_t c = n + history.len();
        history.push({std::min(a, b), std::max(a, b), h[p], count[a] + count[b], kNoPrototype});
        up[a] = c;
        up[b] = c;
        count[c] = count[a] + count[b];
    }
    VN_CHECK(history.len() == n - 1, "invalid pointer representation");
    return history;
}

template MergeHistory<float> pointer_to_merge_history(const PointerRepresentation<float>&);
template MergeHistory<double> pointer_to_merge_history(const PointerRepresentation<double>&);

}  // namespace cluster::hierarchical
