// The kd-tree: an implicit balanced tree over the data rows for the three
// coordinate-wise distances (euclidean, squared euclidean, manhattan), which
// prunes with per-axis bounds instead of the triangle inequality.
//
// A node is a half-open range of positions [lo, hi) with its point at the
// median position m = floor((lo + hi) / 2), left subtree [lo, m), right
// subtree [m + 1, hi); every position holds exactly one point. The split axis
// of a node is the axis of largest variance over its points, and every point
// of the left subtree has a coordinate on that axis not greater than the
// split value, every point of the right one not less (for data without NaN).
//
// The tree keeps its own copy of the rows in position order, so a search
// walks memory that is laid out like the tree. The walks use explicit stacks
// (no recursion); both visit a node's own point, then the near subtree, then
// the far subtree.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "api/interrupt.hpp"
#include "api/parallel.hpp"
#include "math/kernels.hpp"
#include "search/context.hpp"
#include "search/heaps.hpp"
#include "search/neighbors.hpp"

namespace search {

template <class T>
struct KdTree {
    std::size_t n = 0;
    std::size_t d = 0;
    api::DistanceKind metric = api::DistanceKind::Euclidean;  // one of the kd metrics
    std::vector<T> points;                 // n * d: the row of perm[m] at position m
    std::vector<std::uint32_t> perm;       // point id at each position
    std::vector<std::uint32_t> axis;       // split axis at each position
    std::vector<T> split;                  // coordinate of perm[m] on axis[m]
    std::vector<std::uint32_t> position;   // position of each point id

    const T* row_at_position(std::size_t m) const noexcept { return points.data() + m * d; }

    // Row `id` of the tree's own copy ("assertion failed: index < dim" when
    // id is not a point of the tree).
    std::span<const T> own_row(std::size_t id) const {
        VN_CHECK(id < position.size() && position[id] < n, "assertion failed: index < dim");
        return {row_at_position(position[id]), d};
    }
};

// Names the points of a tree built over some of `count` rows by the ids of
// those rows: row k of the rows it was built over becomes point ids[k] (ids
// ascending, each below count). The ids not listed are no point of the tree
// (their position is n).
template <class T>
void kd_tree_renumber(KdTree<T>& tree, std::span<const std::uint32_t> ids, std::size_t count) {
    VN_CHECK(ids.size() == tree.n, "assertion failed: index < dim");
    for (std::uint32_t& id : tree.perm) id = ids[id];
    tree.position.assign(count, static_cast<std::uint32_t>(tree.n));
    for (std::size_t m = 0; m < tree.n; ++m) tree.position[tree.perm[m]] = static_cast<std::uint32_t>(m);
}

// Builds the tree over the rows of `data` (contiguous rows) for the metric
// kind. Fails "data size exceeds kdsize capacity" for 2^32 or more rows and
// "cannot index zero-dimensional points" for rows without columns. O(n d log n).
// Stops at an interruption (checked between nodes, every few thousand rows
// of work) and returns it as the error.
template <class T>
api::Result<KdTree<T>> kd_tree_build(const api::View2D<T>& data, api::DistanceKind metric);

// The argument checks of kd_tree_build, with its failure texts (a search
// index makes them when it is built, before the nodes).
template <class T>
void kd_tree_check(const api::View2D<T>& data, api::DistanceKind metric);

// Candidate rows read from the tree's own copy, by position.
template <class T>
struct KdOwnRows {
    const KdTree<T>* tree;
    std::size_t cols() const noexcept { return tree->d; }
    const T* at(std::size_t m) const noexcept { return tree->row_at_position(m); }
};

// Candidate rows read from a caller's matrix (contiguous rows), by the point
// id stored at the position.
template <class T>
struct KdViewRows {
    const KdTree<T>* tree;
    api::View2D<T> data;
    std::size_t cols() const noexcept { return data.cols; }
    const T* at(std::size_t m) const {
        const std::size_t id = tree->perm[m];
        VN_CHECK(id < data.rows, "assertion failed: index < dim");
        return data.row_start(id);
    }
};

// Work buffers of the walks, kept by callers that run many queries.
template <class T>
struct KdScratch {
    enum class Step : std::uint8_t { Far, Restore };
    struct Frame {
        std::uint32_t lo, hi;
        std::uint32_t axis;
        Step step;
        T x;     // Far: the parent's bound; Restore: the offset to put back
        T term;  // Far: the parent's axis term
    };
    // The walk's stack: a vector's operations on storage that only grows, so
    // that a push stays a store in the walk's loop (the storage is grown out
    // of line, rarely: the stack holds about two frames per tree level).
    struct Stack {
        std::vector<Frame> items;
        std::size_t top = 0;
        [[gnu::always_inline]] void push_back(const Frame& f) {
            if (top == items.size()) [[unlikely]]
                grow();
            items[top++] = f;
        }
        [[gnu::noinline]] void grow() { items.resize(items.empty() ? 64 : 2 * items.size()); }
        bool empty() const noexcept { return top == 0; }
        const Frame& back() const noexcept { return items[top - 1]; }
        void pop_back() noexcept { --top; }
        void clear() noexcept { top = 0; }
    };
    std::vector<T> offsets;
    Stack stack;
};

// The query must hold at least the tree's column count of values: the walks
// read it on every split axis.
template <class T>
inline void kd_check_query(const KdTree<T>& tree, std::span<const T> q, std::size_t cols) {
    VN_CHECK(q.size() >= tree.d && cols >= tree.d, "index out of bounds: the query is narrower than the kd-tree");
}

// Subtrees of at most this many positions are searched by measuring all of
// their points (they are consecutive positions, so consecutive rows of the
// tree's copy). A search only needs to offer every point within the final
// k-th distance (or the radius); offering more changes nothing, since the
// collector keeps exactly the points at or below the final k-th distance.
inline constexpr std::uint32_t kKdBucket = 12;

namespace detail {

// The squared euclidean sum of the kernel (math::eight_lane_sum of squared
// differences). Up to eight columns that sum is the plain left-to-right sum
// from +0 (below eight its lanes are all +0, their total +0; at eight each
// lane holds +0 plus one term and the lanes are added in column order),
// written out here so that the few terms of low-dimensional rows stay in the
// walk's loop.
template <class T>
[[gnu::always_inline]] inline T kd_squared_sum(const T* q, const T* row, std::size_t len) noexcept {
    if (len <= math::kLanes) {
        T total = T(0);
        for (std::size_t j = 0; j < len; ++j) {
            const T diff = q[j] - row[j];
            total += diff * diff;
        }
        return total;
    }
    return eval_inline<api::dist::SqEuclidean<T>>(q, row, len);
}

// The kernel's value for the rows q and row before its last step: the
// squared sum for the euclidean kind (whose square root kd_take takes only
// when the point can still enter), else the distance. The same value with
// q and row swapped (NaN payloads aside).
template <class T, class M>
[[gnu::always_inline]] inline T kd_partial(const T* q, const T* row, std::size_t len) noexcept {
    if constexpr (std::is_same_v<M, KdEuclidean<T>> || std::is_same_v<typename M::Kernel, api::dist::SqEuclidean<T>>) {
        return kd_squared_sum(q, row, len);
    } else {
        return eval_inline<typename M::Kernel>(q, row, len);
    }
}

// The kd_partial value above which kd_take turns a point away before any
// further step: the euclidean kind compares the squared sum with the
// squared bound, so that it takes the square root only when the point can
// still enter: with b the bound, beta = b * b rounded, and u the unit
// roundoff, a square root that rounds to <= b comes from a sum <= beta (1 +
// 4u), so a sum above beta (1 + 8u) cannot enter (beta must be a normal
// number for this margin to hold; +inf otherwise). The other kinds compare
// the distance itself with the bound. +inf while the heap is not full.
template <class T, class M, class Heap>
[[gnu::always_inline]] inline T kd_take_limit(const Heap& heap) noexcept {
    if (!heap.full()) return std::numeric_limits<T>::infinity();
    if constexpr (std::is_same_v<M, KdEuclidean<T>>) {
        const T beta = heap.bound() * heap.bound();
        constexpr T margin = T(1) + T(8) * std::numeric_limits<T>::epsilon() / T(2);
        return beta >= std::numeric_limits<T>::min() ? beta * margin : std::numeric_limits<T>::infinity();
    } else {
        return heap.bound();
    }
}

// Offers point `id` at kd_partial value `partial` to the heap (see
// kd_take_limit for the first test).
template <class T, class M, class Heap>
[[gnu::always_inline]] inline void kd_take(Heap& heap, std::uint32_t id, T partial) {
    if (partial > kd_take_limit<T, M>(heap)) return;
    T dist = partial;
    if constexpr (std::is_same_v<M, KdEuclidean<T>>) dist = std::sqrt(partial);
    if (heap.full() && dist > heap.bound()) return;
    heap.push(id, dist);
}

// Offers the point at position m to the heap.
template <class T, class M, class Rows, class Heap>
[[gnu::always_inline]] inline void kd_offer(const KdTree<T>& tree, const Rows& rows, const T* q, std::size_t len,
                                            std::size_t m, Heap& heap) {
    kd_take<T, M>(heap, tree.perm[m], kd_partial<T, M>(q, rows.at(m), len));
}

// Continues the walk in the near subtree of the node at position m and
// stacks its far subtree with the node's bound and this axis's term.
template <class T, class M>
inline void kd_descend(const KdTree<T>& tree, const T* q, std::uint32_t m, T bound, std::uint32_t& lo,
                       std::uint32_t& hi, KdScratch<T>& s) {
    const std::uint32_t ax = tree.axis[m];
    const T diff = q[ax] - tree.split[m];
    if (diff <= T(0)) {
        s.stack.push_back({m + 1, hi, ax, KdScratch<T>::Step::Far, bound, M::axis_term(diff)});
        hi = m;
    } else {
        s.stack.push_back({lo, m, ax, KdScratch<T>::Step::Far, bound, M::axis_term(diff)});
        lo = m + 1;
    }
}

// Takes the next stacked far subtree that `enter(bound)` accepts, its bound
// being the parent's with this axis's offset raised to the axis term (and
// lowered by the pruning margin); the raised offset holds until the
// subtree is done. False when the walk is over.
template <class T, class Enter>
inline bool kd_next_far(KdScratch<T>& s, Enter&& enter, std::uint32_t& lo, std::uint32_t& hi, T& x) {
    using Step = typename KdScratch<T>::Step;
    while (!s.stack.empty()) {
        const auto f = s.stack.back();
        s.stack.pop_back();
        if (f.step == Step::Restore) {
            s.offsets[f.axis] = f.x;
            continue;
        }
        const T old = s.offsets[f.axis];
        const T updated = f.term > old ? f.term : old;
        const T nb = update_bound(f.x, old, updated);
        if (!enter(loosen(nb, nb))) continue;
        if (!(updated == old)) {
            s.offsets[f.axis] = updated;
            s.stack.push_back({0, 0, f.axis, Step::Restore, old, T(0)});
        }
        lo = f.lo, hi = f.hi, x = nb;
        return true;
    }
    return false;
}

// The walk of kd_tree_knn into `heap` as it stands (not reset), passing
// over the subtree of positions [skip_lo, skip_hi) (none when empty): a
// caller that has offered that subtree's points already. Subtrees of at
// most `bucket` positions (kKdBucket for kd_tree_knn) are buckets:
// offer_bucket(lo, hi) offers every point of positions lo to hi - 1 to the
// heap (kd_offer's values, kd_take's rule).
template <class T, class M, class Rows, class Heap, class OfferBucket>
void kd_knn_walk(const KdTree<T>& tree, const Rows& rows, std::span<const T> q, Heap& heap, KdScratch<T>& s,
                 std::uint32_t skip_lo, std::uint32_t skip_hi, std::uint32_t bucket, OfferBucket&& offer_bucket) {
    const std::size_t len = std::min(q.size(), rows.cols());
    s.offsets.assign(rows.cols(), T(0));
    s.stack.clear();
    // A NaN bound (a difference of infinities) cannot prune.
    auto within = [&](T bound) { return !(bound > M::to_reduced(heap.bound())); };
    std::uint32_t lo = 0, hi = static_cast<std::uint32_t>(tree.n);
    T x = T(0);
    do {
        while (!(loosen(x, x) > M::to_reduced(heap.bound()))) {
            if (lo == skip_lo && hi == skip_hi) break;
            if (hi - lo <= bucket) {
                offer_bucket(lo, hi);
                break;
            }
            const std::uint32_t m = lo + (hi - lo) / 2;
            kd_offer<T, M>(tree, rows, q.data(), len, m, heap);
            kd_descend<T, M>(tree, q.data(), m, x, lo, hi, s);
        }
    } while (kd_next_far(s, within, lo, hi, x));
}

}  // namespace detail

// k-nearest search of point q with metric M into `heap` (reset here): the k
// nearest points and every further point at the k-th distance. The walk
// visits a node's own point, then its near subtree, then its far subtree
// when the far subtree's reduced bound (the node's bound with this axis's
// term raised to the query's distance from the split) is <= the reduced k-th
// distance; a subtree whose bound equals it is still searched, so all ties
// are found.
//
// `heap` is a KnnHeap<T> or a collector with the same reset(k, reserve),
// full(), bound() and push(index, distance): the walk prunes by its bound
// (+inf until full), so a collector whose bound is at least the k-th
// distance of the points offered so far is offered every point within its
// final bound.
template <class T, class M, class Rows, class Heap>
void kd_tree_knn(const KdTree<T>& tree, const Rows& rows, std::span<const T> q, std::uint64_t k,
                 Heap& heap, KdScratch<T>& s) {
    heap.reset(k, static_cast<std::size_t>(std::min<std::uint64_t>(k, tree.n)));
    if (k == 0 || tree.n == 0) return;
    kd_check_query(tree, q, rows.cols());
    const std::size_t len = std::min(q.size(), rows.cols());
    detail::kd_knn_walk<T, M>(tree, rows, q, heap, s, 0, 0, kKdBucket, [&](std::uint32_t lo, std::uint32_t hi) {
        for (std::uint32_t m = lo; m < hi; ++m) detail::kd_offer<T, M>(tree, rows, q.data(), len, m, heap);
    });
}

// The bucket a query falls in: the first position of the subtree of at
// most `bucket` positions that a descent from the root reaches, taking the
// left side where the query's coordinate is not above the split value (a
// NaN coordinate goes right).
template <class T>
std::uint32_t kd_bucket_of(const KdTree<T>& tree, const T* q, std::uint32_t bucket) noexcept {
    std::uint32_t lo = 0, hi = static_cast<std::uint32_t>(tree.n);
    while (hi - lo > bucket) {
        const std::uint32_t m = lo + (hi - lo) / 2;
        if (q[tree.axis[m]] - tree.split[m] <= T(0))
            hi = m;
        else
            lo = m + 1;
    }
    return lo;
}

// The query rows 0 .. count - 1 (row(i) gives the values of row i, at least
// the tree's column count of them; count below 2^32) in the order of the
// buckets they fall in, rows of one bucket in row order: searches run in
// this order walk nearly the same nodes one after the other, so they find
// them in cache. Done on the pool.
template <class T, class Row>
std::vector<std::uint64_t> kd_query_order(const KdTree<T>& tree, std::size_t count, Row&& row) {
    std::vector<std::uint64_t> order(count);
    api::parallel::for_each_range(count, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            order[i] = std::uint64_t{kd_bucket_of(tree, row(i), kKdBucket)} << 32 | i;
    });
    api::parallel::sort(order.begin(), order.end(), std::less<std::uint64_t>());
    for (std::uint64_t& key : order) key &= 0xffffffffu;
    return order;
}

// Range search of point q with metric M: appends every point at distance <=
// radius (a NaN distance never) to `out`, then sorts `out` by (distance,
// index) unless `sorted` is false (then the order is the walk's). A radius with its sign bit set (negative, -0.0) finds nothing. A
// subtree is searched when its reduced lower bound, the sum of the per-axis
// offsets, is <= the reduced radius.
template <class T, class M, class Rows>
void kd_tree_range(const KdTree<T>& tree, const Rows& rows, std::span<const T> q, T radius,
                   NeighborList<T>& out, KdScratch<T>& s, bool sorted = true) {
    using K = typename M::Kernel;
    out.clear();
    if (std::signbit(radius) || std::isnan(radius) || tree.n == 0) return;
    kd_check_query(tree, q, rows.cols());
    const std::size_t len = std::min(q.size(), rows.cols());
    const std::size_t dims = rows.cols();
    s.offsets.assign(dims, T(0));
    const T reduced_radius = M::to_reduced(radius);
    auto offer = [&](std::uint32_t m) {
        const T dist = eval_inline<K>(q.data(), rows.at(m), len);
        if (dist <= radius) out.push_back({tree.perm[m], dist});
    };
    auto within = [&](T bound) { return !(bound > reduced_radius); };
    s.stack.clear();
    std::uint32_t lo = 0, hi = static_cast<std::uint32_t>(tree.n);
    T x = T(0);
    do {
        for (;;) {
            T lb = T(0);
            for (std::size_t j = 0; j < dims; ++j) lb = update_bound(lb, T(0), s.offsets[j]);
            if (!within(loosen(lb, lb))) break;
            if (hi - lo <= kKdBucket) {
                for (std::uint32_t m = lo; m < hi; ++m) offer(m);
                break;
            }
            const std::uint32_t m = lo + (hi - lo) / 2;
            offer(m);
            detail::kd_descend<T, M>(tree, q.data(), m, lb, lo, hi, s);
        }
    } while (detail::kd_next_far(s, within, lo, hi, x));
    if (sorted) sort_by_distance_then_index(std::span<Neighbor<T>>(out));
}

}  // namespace search
