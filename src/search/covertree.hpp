// The cover tree: nodes of point ids and distances built by a batch
// construction over (point, distance) lists, with its k-nearest search, its
// range walk and the step of its best-first stream. Like the vantage-point
// tree it holds no coordinates and prunes with the triangle inequality, so it
// is exact for metric distances; every query brings the data and distance.
//
// Levels are integers; level L stands for the distance scale b^L, b the
// expansion base (> 1). A node holds a routing point, the largest distance
// from it to any point below it (`radius`), its distance to the parent's
// point, child node ids and leaf entries (points stored directly under it
// with their distance to its point). A child may repeat its parent's point
// (a self child, always the first child). Each point is either a leaf entry
// or the point of the root or of a node that is not a self child.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "math/random.hpp"
#include "search/context.hpp"
#include "search/neighbors.hpp"

namespace search {

template <class T>
struct CoverLeaf {
    std::uint64_t point;
    T distance;  // to the node's point
};

template <class T>
struct CoverTreeNode {
    std::vector<std::uint32_t> children;
    std::vector<CoverLeaf<T>> leaves;
    std::uint64_t point = 0;
    T radius = T(0);
    T parent_distance = T(0);
};

template <class T>
using CoverTreeNodes = std::vector<CoverTreeNode<T>>;

// A pending node of the best-first searches; a min-heap by bound alone (NaN
// bounds neither precede nor are preceded).
template <class T>
struct CoverQueueEntry {
    T bound;          // lower bound of the distances to the node's subtree
    std::uint32_t node;
    T distance;       // query to the node's point; +-inf: not computed yet
    bool report;      // the node's point has still to be offered
};

struct CoverQueuePrecedes {
    template <class T>
    bool operator()(const CoverQueueEntry<T>& a, const CoverQueueEntry<T>& b) const noexcept {
        return a.bound < b.bound;
    }
};

template <class T>
using CoverQueue = SiftHeap<CoverQueueEntry<T>, CoverQueuePrecedes>;

// b^L by square-and-multiply over the bits of |L| in double: the rounding of
// this product decides which distances lie within a scale.
double cover_tree_power(double base, std::int64_t level) noexcept;

// The lowest level: ceil(-708.3964185322641 / ln b) as a saturated 32-bit
// integer (b^min_level is about the smallest normal double).
std::int32_t cover_tree_min_level(double expansion) noexcept;

// The expansion base 1.5^(1/sqrt(d)) of data of d columns.
double cover_tree_expansion(std::size_t d) noexcept;

// Builds the tree over the rows of `data` (contiguous rows) under `distance`
// with the given root. Fails "Data set must contain at least one point.",
// "Expansion must be > 1" and "root_idx must be in [0, size)". No recursion:
// pending subtrees wait on an explicit stack, each with its own list.
template <class T>
CoverTreeNodes<T> cover_tree_new(const api::View2D<T>& data, api::DistanceKind distance, double expansion,
                                 std::uint64_t root);

// The root the builders use: a sample of distinct points drawn with the
// generator; the point whose sum of distances to the sampled rows is
// smallest (a later point replaces the choice only when strictly smaller; a
// NaN sum never wins over a number).
template <class T>
std::uint64_t cover_tree_choose_root(const api::View2D<T>& data, api::DistanceKind distance, math::Pcg32& rng);

// The points each cover-tree node's expansion can report (its own point
// unless it repeats its parent's, its leaves and its children's subtrees):
// `ids[begin[v] .. end[v])` for node v, all in one array in walk order.
struct CoverSubtrees {
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> begin;
    std::vector<std::uint32_t> end;
};

template <class T>
CoverSubtrees cover_subtrees(const CoverTreeNodes<T>& nodes);

// ---- searches ----
//
// The triangle-inequality bounds, each lowered by the pruning margin: the
// points below a node at distance d from the query lie at least d - radius
// away; those below a child, seen from its parent at distance d, at least
// |d - parent_distance| - radius; a leaf at least |d - leaf distance|.

template <class T>
inline T subtree_bound(T d, T radius) noexcept {
    return loosen(d - radius, d + radius);
}

template <class T>
inline T child_bound(T d, const CoverTreeNode<T>& child) noexcept {
    return loosen(std::fabs(d - child.parent_distance) - child.radius, d + child.parent_distance + child.radius);
}

template <class T>
inline T leaf_bound(T d, T leaf_distance) noexcept {
    return loosen(std::fabs(d - leaf_distance), d + leaf_distance);
}

// The distances of the points within `radius` of a point at distance d lie
// at most d + radius away, raised by the pruning margin; NaN when either
// operand is (which prunes nothing).
template <class T>
inline T subtree_upper(T d, T radius) noexcept {
    return loosen(d + radius, -(d + radius));
}

// A bound that is NaN (a difference of infinities, or a NaN distance) says
// nothing: the enclosing bound `outer`, which holds for the whole subtree,
// takes its place.
template <class T>
inline T known_bound(T bound, T outer) noexcept {
    return std::isnan(bound) ? outer : bound;
}

template <class T>
struct CoverScratch {
    CoverQueue<T> queue;
    std::vector<std::pair<std::uint32_t, bool>> stack;  // range walk: node, report flag
};

// k-nearest search, best-first by the nodes' lower bounds, into `heap`
// (reset here; at most min(k, n_points) entries reserved). The search stops
// when the smallest pending bound exceeds the k-th distance.
template <class T, class Dist>
void cover_tree_knn(const CoverTreeNodes<T>& nodes, const Dist& dist, std::uint64_t k, std::size_t n_points,
                    KnnHeap<T>& heap, CoverScratch<T>& s) {
    heap.reset(k, static_cast<std::size_t>(std::min<std::uint64_t>(k, n_points)));
    if (k == 0) return;
    VN_CHECK(!nodes.empty(), "index out of bounds: the cover tree has no nodes");
    auto& queue = s.queue;
    queue.clear();
    const T d0 = dist(nodes[0].point);
    queue.push({known_bound(subtree_bound(d0, nodes[0].radius), T(0)), 0, d0, true});
    CoverQueueEntry<T> e;
    // A point is offered unless its distance is beyond the pruning bound;
    // a NaN distance is offered too (the collector places it after every
    // number), and a NaN bound never prunes.
    while (queue.pop(e)) {
        const T w = heap.bound();
        if (e.bound > w) break;
        const CoverTreeNode<T>& node = nodes[e.node];
        const T d = e.distance;
        if (e.report && !(d > w)) heap.push(node.point, d);
        for (const CoverLeaf<T>& leaf : node.leaves) {
            if (leaf_bound(d, leaf.distance) > w) continue;
            const T dp = dist(leaf.point);
            if (!(dp > w)) heap.push(leaf.point, dp);
        }
        const T w2 = heap.bound();
        for (std::uint32_t c : node.children) {
            VN_CHECK(c < nodes.size(), "index out of bounds: cover tree child id");
            const CoverTreeNode<T>& child = nodes[c];
            if (child_bound(d, child) > w2) continue;
            const T dc = dist(child.point);
            const T bound = known_bound(subtree_bound(dc, child.radius), e.bound);
            if (bound <= w2) queue.push({bound, c, dc, child.point != node.point});
        }
    }
}

// Every point at distance <= radius, in the walk's order, then sorted stably
// by distance: a node's own point first, then its qualifying leaves in list
// order; its qualifying children are stacked in list order, so the last one
// is walked first.
template <class T, class Dist>
void cover_tree_range(const CoverTreeNodes<T>& nodes, const Dist& dist, T radius, NeighborList<T>& out,
                      CoverScratch<T>& s) {
    out.clear();
    if (nodes.empty() || std::isnan(radius)) return;
    auto& stack = s.stack;
    stack.clear();
    stack.push_back({0, true});
    while (!stack.empty()) {
        const auto [id, report] = stack.back();
        stack.pop_back();
        VN_CHECK(id < nodes.size(), "index out of bounds: cover tree node id");
        const CoverTreeNode<T>& node = nodes[id];
        const T t = dist(node.point);
        if (subtree_bound(t, node.radius) > radius) continue;
        if (t <= radius && report) out.push_back({node.point, t});
        for (std::uint32_t c : node.children) {
            VN_CHECK(c < nodes.size(), "index out of bounds: cover tree child id");
            const CoverTreeNode<T>& child = nodes[c];
            if (!(child_bound(t, child) > radius)) stack.push_back({c, child.point != node.point});
        }
        for (const CoverLeaf<T>& leaf : node.leaves) {
            if (leaf_bound(t, leaf.distance) > radius) continue;
            const T d = dist(leaf.point);
            if (d <= radius) out.push_back({leaf.point, d});
        }
    }
    stable_sort_by_distance(std::span<Neighbor<T>>(out));
}

// The state of a best-first stream over a cover tree.
template <class T>
struct CoverStream {
    CoverQueue<T> queue;
    NeighborHeap<T> candidates;
    T max_distance = kInfinity<T>;
    T min_distance = T(0);

    void restart(T max, T min) {
        queue.clear();
        candidates.clear();
        max_distance = max;
        min_distance = min;
        queue.push({T(0), 0, kInfinity<T>, true});
    }

    bool within(T v) const noexcept { return v <= max_distance && (min_distance == T(0) || v >= min_distance); }
};

// Never drops a subtree.
struct KeepEverySubtree {
    bool operator()(std::uint32_t) const noexcept { return false; }
};

// One step of the stream: the next point in ascending distance (for a metric
// distance) within [min_distance, max_distance], or nothing when exhausted.
// A candidate is released only when no pending node has a smaller bound.
// `drop(node)` true leaves a node's whole subtree out before it is measured.
template <class T, class Dist, class Drop = KeepEverySubtree>
std::optional<Neighbor<T>> cover_tree_priority_next(CoverStream<T>& st, const CoverTreeNodes<T>& nodes,
                                                    const Dist& dist, const Drop& drop = {}) {
    for (;;) {
        Neighbor<T> cand;
        bool release = false;
        if (st.queue.empty()) {
            if (!st.candidates.pop(cand)) return std::nullopt;
            release = true;
        } else if (!st.candidates.empty() && st.candidates.top().distance <= st.queue.top().bound) {
            st.candidates.pop(cand);
            release = true;
        }
        if (release) {
            if (cand.distance > st.max_distance) return std::nullopt;
            if (st.min_distance != T(0) && cand.distance < st.min_distance) continue;
            return cand;
        }
        CoverQueueEntry<T> e;
        st.queue.pop(e);
        if (e.bound > st.max_distance) continue;
        VN_CHECK(e.node < nodes.size(), "index out of bounds: cover tree node id");
        if (e.node == 0 && drop(0)) continue;
        const CoverTreeNode<T>& node = nodes[e.node];
        T u = e.distance;
        if (std::isinf(u)) u = dist(node.point);
        if (e.report && st.within(u)) st.candidates.push({node.point, u});
        // Points, and whole subtrees, that lie below min_distance are left
        // out unmeasured. That changes nothing a caller sees: such a point is
        // never offered, and such a subtree's bound lies below min_distance,
        // so the stream expands all of it before it offers any point; every
        // point it offers, and lower_bound() after every offer, stay as they
        // are.
        const bool floor = st.min_distance > T(0);
        for (const CoverLeaf<T>& leaf : node.leaves) {
            if (floor && subtree_upper(u, leaf.distance) < st.min_distance) continue;
            const T dp = dist(leaf.point);
            if (st.within(dp)) st.candidates.push({leaf.point, dp});
        }
        for (std::uint32_t c : node.children) {
            VN_CHECK(c < nodes.size(), "index out of bounds: cover tree child id");
            const CoverTreeNode<T>& child = nodes[c];
            if (child_bound(u, child) > st.max_distance) continue;
            if (floor && subtree_upper(u, child.parent_distance + child.radius) < st.min_distance) continue;
            if (drop(c)) continue;
            const T dc = dist(child.point);
            if (floor && subtree_upper(dc, child.radius) < st.min_distance) continue;
            const T bound = known_bound(subtree_bound(dc, child.radius), e.bound);
            if (bound <= st.max_distance) st.queue.push({bound, c, dc, child.point != node.point});
        }
    }
}

}  // namespace search
