// The vantage-point tree: point ids and distance intervals, no data. It
// prunes with the triangle inequality, so it is exact for metric distances;
// every query brings the data rows and the distance.
//
// A node is a half-open range of positions [start, end); its vantage point is
// the point at `start`. A node of more than one position has the children
// [start + 1, mid) (empty when start + 1 = mid) and [mid, end), mid =
// floor((start + end) / 2): the left child holds the points nearest to the
// vantage point, the right child the farthest. intervals[p] of a child's
// first position p holds the smallest and largest distance from the parent's
// vantage point to the child's points ((+inf, -inf) when all are NaN); the
// root's pair is (NaN, NaN) and never read. Ranges halve at every level; all
// walks use explicit stacks.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "math/random.hpp"
#include "search/context.hpp"
#include "search/heaps.hpp"
#include "search/neighbors.hpp"

namespace search {

template <class T>
struct VpInterval {
    T lo, hi;
};

template <class T>
struct VpTree {
    std::vector<std::uint32_t> indices;
    std::vector<VpInterval<T>> intervals;

    std::size_t size() const noexcept { return indices.size(); }
    static std::size_t middle(std::size_t start, std::size_t end) noexcept { return start + (end - start) / 2; }
};

// The walk stack of the searches, kept by callers that run many queries.
template <class T>
struct VpScratch {
    struct Frame {
        std::size_t start, end;
        T bound;  // the child's lower bound (k-nearest search only)
    };
    std::vector<Frame> stack;
};

// Builds the tree over the rows of `data` with the distance `dist(a, b)`
// (called vantage point or candidate first). The generator draws the
// vantage-point candidates of every node of six or more points, in the order
// node, left subtree, right subtree. Fails "Data set must contain at least
// one point." for no rows and "Data set size exceeds vpsize capacity" for
// 2^32 or more. About n log2 n distances. The work is split on the current
// pool; the tree (and the generator's state after it) does not depend on the
// pool's size. Stops at an interruption (checked between nodes, every few
// thousand points of work) and returns it as the error.
template <class T>
api::Result<VpTree<T>> vp_tree_build(const api::View2D<T>& data, api::DistanceKind distance, math::Pcg32& rng);

// k-nearest search with the distance policy `dist` (dist(i) = distance from
// the query to point i) into `heap` (reset here).
template <class T, class Dist>
void vp_tree_knn(const VpTree<T>& tree, const Dist& dist, std::uint64_t k, KnnHeap<T>& heap, VpScratch<T>& s);

// Every point at distance <= radius, appended to `out` in the walk's
// pre-order (vantage point, left subtree, right subtree) and then sorted
// stably by distance, so that equal distances keep the walk order.
template <class T, class Dist>
void vp_tree_range(const VpTree<T>& tree, const Dist& dist, T radius, NeighborList<T>& out, VpScratch<T>& s);

// ---- implementation of the searches ----

namespace detail {

// Lower bound of the distances to a child's points given the vantage
// distance d: lo - d when d < lo, d - hi when d > hi, else 0; lowered by the
// pruning margin. Where the bound cannot be known it is 0: d NaN, a bound
// from an infinite distance (see triangle_bound), or a child whose
// distances to the vantage point are all NaN (its interval is empty).
template <class T>
inline T vp_child_bound(const VpInterval<T>& iv, T d) noexcept {
    if (!(iv.lo <= iv.hi)) return T(0);
    T bound = T(0);
    if (d < iv.lo) bound = triangle_bound(iv.lo - d, iv.lo + d);
    else if (d > iv.hi) bound = triangle_bound(d - iv.hi, d + iv.hi);
    return std::isnan(bound) ? T(0) : bound;
}

// The child can hold a point within `radius`: lo <= d + radius and hi >= d -
// radius, each up to the pruning margin. Only a comparison that holds
// prunes: a NaN (unknown) bound keeps the child, as does an empty interval.
template <class T>
inline bool vp_child_reaches(const VpInterval<T>& iv, T d, T radius) noexcept {
    if (!(iv.lo <= iv.hi)) return true;
    return !(triangle_bound(iv.lo - d, iv.lo + d) > radius) && !(triangle_bound(d - iv.hi, d + iv.hi) > radius);
}

}  // namespace detail

template <class T, class Dist>
void vp_tree_knn(const VpTree<T>& tree, const Dist& dist, std::uint64_t k, KnnHeap<T>& heap, VpScratch<T>& s) {
    const std::size_t n = tree.size();
    heap.reset(k, static_cast<std::size_t>(std::min<std::uint64_t>(k, n)));
    if (k == 0 || n == 0) return;
    // A child is visited when its bound is <= the heap's bound at the time
    // it is taken off the stack, which is the bound after everything visited
    // before it (its sibling's whole subtree included).
    auto& stack = s.stack;
    stack.clear();
    stack.push_back({0, n, T(0)});
    while (!stack.empty()) {
        const auto f = stack.back();
        stack.pop_back();
        if (!(f.bound <= heap.bound())) continue;
        const std::uint32_t vp = tree.indices[f.start];
        const T d = dist(vp);
        const T bound = heap.push(vp, d);
        if (f.end - f.start == 1) continue;
        const std::size_t mid = VpTree<T>::middle(f.start, f.end);
        const T right_lb = detail::vp_child_bound(tree.intervals[mid], d);
        if (f.start + 1 == mid) {
            if (right_lb <= bound) stack.push_back({mid, f.end, right_lb});
            continue;
        }
        const T left_lb = detail::vp_child_bound(tree.intervals[f.start + 1], d);
        // The child with the smaller bound first; the left one on equal
        // bounds, the right one when NaN leaves the comparison undecided.
        const bool left_first = left_lb < right_lb || (!(right_lb < left_lb) && left_lb == right_lb);
        if (left_first) {
            stack.push_back({mid, f.end, right_lb});
            stack.push_back({f.start + 1, mid, left_lb});
        } else {
            stack.push_back({f.start + 1, mid, left_lb});
            stack.push_back({mid, f.end, right_lb});
        }
    }
}

template <class T, class Dist>
void vp_tree_range(const VpTree<T>& tree, const Dist& dist, T radius, NeighborList<T>& out, VpScratch<T>& s,
                   bool sorted = true) {
    out.clear();
    const std::size_t n = tree.size();
    if (n == 0 || std::isnan(radius)) return;
    auto& stack = s.stack;
    stack.clear();
    stack.push_back({0, n, T(0)});
    while (!stack.empty()) {
        const auto f = stack.back();
        stack.pop_back();
        const std::uint32_t vp = tree.indices[f.start];
        const T d = dist(vp);
        if (d <= radius) out.push_back({vp, d});
        if (f.end - f.start == 1) continue;
        const std::size_t mid = VpTree<T>::middle(f.start, f.end);
        // Pushed right first so that the left subtree is walked first.
        if (detail::vp_child_reaches(tree.intervals[mid], d, radius)) stack.push_back({mid, f.end, T(0)});
        if (f.start + 1 < mid && detail::vp_child_reaches(tree.intervals[f.start + 1], d, radius))
            stack.push_back({f.start + 1, mid, T(0)});
    }
    if (sorted) stable_sort_by_distance(std::span<Neighbor<T>>(out));
}

}  // namespace search
