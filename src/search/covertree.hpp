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
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "math/random.hpp"
#include "search/context.hpp"
#include "search/heaps.hpp"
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

// The same tree laid out for the best-first streams, which walk it once per
// query: every node's child records (with the fields the walk reads of a
// child before it decides to measure it) in one contiguous run and its
// leaves in another, all nodes' runs in two shared arrays. Node ids are those
// of the node list.
template <class T>
struct CoverFlatChild {
    T parent_distance;
    T radius;
    std::uint32_t node;
    std::uint32_t point;
};

template <class T>
struct CoverFlatLeaf {
    std::uint32_t point;
    T distance;  // to the node's point
};

struct CoverFlatNode {
    std::uint32_t child_begin, child_end;
    std::uint32_t leaf_begin, leaf_end;
    std::uint32_t point;
};

template <class T>
struct CoverFlatTree {
    std::vector<CoverFlatNode> nodes;
    std::vector<CoverFlatChild<T>> children;
    std::vector<CoverFlatLeaf<T>> leaves;

    std::size_t size() const noexcept { return nodes.size(); }
};

// The flat layout of `nodes` (whose points and node counts fit in 32 bits).
template <class T>
CoverFlatTree<T> cover_flat_tree(const CoverTreeNodes<T>& nodes);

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
using CoverQueue = BinaryHeap<CoverQueueEntry<T>, CoverQueuePrecedes>;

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
// pending subtrees wait on an explicit stack, each with its own list. Long
// distance passes and small subtrees are spread over the current pool; the
// tree, node ids included, does not depend on the pool's size. Stops at an
// interruption (checked between subtrees and between the passes of a split,
// every million or so coordinates read) and returns it as the error.
template <class T>
api::Result<CoverTreeNodes<T>> cover_tree_new(const api::View2D<T>& data, api::DistanceKind distance, double expansion,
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

    // The points of node v's subtree (checked: v must be a node).
    std::span<const std::uint32_t> of(std::uint32_t v) const {
        VN_CHECK(v < begin.size(), "index out of bounds: cover tree node id");
        return {ids.data() + begin[v], end[v] - begin[v]};
    }
};

template <class T>
CoverSubtrees cover_subtrees(const CoverTreeNodes<T>& nodes);

// ---- searches ----
//
// The triangle-inequality bounds, each lowered by the pruning margin: the
// points below a node at distance d from the query lie at least d - radius
// away; those below a child, seen from its parent at distance d, at least
// |d - parent_distance| - radius; a leaf at least |d - leaf distance|. A
// bound from an infinite distance is NaN (see triangle_bound).

template <class T>
inline T subtree_bound(T d, T radius) noexcept {
    return triangle_bound(d - radius, d + radius);
}

template <class T, class Child>
inline T child_bound(T d, const Child& child) noexcept {
    return triangle_bound(std::fabs(d - child.parent_distance) - child.radius,
                          d + child.parent_distance + child.radius);
}

template <class T>
inline T leaf_bound(T d, T leaf_distance) noexcept {
    return triangle_bound(std::fabs(d - leaf_distance), d + leaf_distance);
}

// The distances of the points within `radius` of a point at distance d lie
// at most d + radius away, raised by the pruning margin; NaN when either
// operand is (which prunes nothing). The bound holds for the distances that
// do not overflow: one that does is +inf, above every finite bound.
template <class T>
inline T subtree_upper(T d, T radius) noexcept {
    return loosen(d + radius, -(d + radius));
}

// Whether points below `below` may be left out by their upper bounds: a
// finite floor above -inf. Below a floor of +inf lie the finite distances,
// and a point whose bound is finite may still lie at +inf (its kernel
// overflowed), so that floor prunes nothing.
template <class T>
inline bool prunes_below(T below) noexcept {
    return below > -kInfinity<T> && below < kInfinity<T>;
}

// A bound that is NaN (a bound from an infinite distance, or a NaN
// distance) says nothing: the enclosing bound `outer`, which holds for the
// whole subtree, takes its place.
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
                      CoverScratch<T>& s, bool sorted = true) {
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
    if (sorted) stable_sort_by_distance(std::span<Neighbor<T>>(out));
}

// A pending node of a best-first stream: the fields of CoverQueueEntry laid
// out without padding (24 bytes for double instead of 32), so that the
// frontier's sifts move less memory.
template <class T>
struct CoverPending {
    T bound;          // lower bound of the distances to the node's subtree
    T distance;       // query to the node's point; +-inf: not computed yet
    std::uint32_t node;
    bool report;      // the node's point has still to be offered
};

// The measured points of a stream waiting for release, in the (distance,
// index) order. Points are distinct and their distances never NaN (only
// points within the window enter), so the order is total and the entries
// come out in exactly that order whatever the heap's shape.
template <class T>
using CoverCandidates = QuadHeap<Neighbor<T>, DistanceThenIndex>;

// Pending nodes by bound alone: the order of the frontier, and of the nodes
// a stream keeps aside.
struct CoverPendingPrecedes {
    template <class T>
    bool operator()(const CoverPending<T>& a, const CoverPending<T>& b) const noexcept {
        return a.bound < b.bound;
    }
};

// The entries a stream keeps aside are keyed by one number alone (a node's
// bound, a point's distance): only which entries a store holds and its
// smallest key are ever read, never the order of equal keys.
struct CoverBoundKey {
    template <class T>
    T operator()(const CoverPending<T>& e) const noexcept {
        return e.bound;
    }
};

struct CoverDistanceKey {
    template <class T>
    T operator()(const Neighbor<T>& e) const noexcept {
        return e.distance;
    }
};

// A growable array of trivially copyable entries whose append is a store and
// an increment (the growth is out of line): the aside stores append in their
// innermost loops.
template <class E>
class CoverBuffer {
public:
    void clear() noexcept { n_ = 0; }
    bool empty() const noexcept { return n_ == 0; }
    std::size_t size() const noexcept { return n_; }
    const E* begin() const noexcept { return a_.data(); }
    const E* end() const noexcept { return a_.data() + n_; }
    const E& back() const noexcept { return a_[n_ - 1]; }
    void pop_back() noexcept { --n_; }

    void push_back(const E& e) {
        if (n_ == a_.size()) [[unlikely]]
            grow();
        a_[n_++] = e;
    }

private:
    [[gnu::noinline]] void grow() { a_.resize(a_.size() < 8 ? 16 : 2 * a_.size()); }

    std::vector<E> a_;
    std::size_t n_ = 0;
};

// The entries kept aside, by a key that is never NaN nor below 0: a radix
// heap. The keys are those of numbers >= 0, whose bit patterns order as the
// numbers do (a -0 is read as +0). Entries are bucketed by the highest bit in
// which their key differs from `last_`, a key no larger than any held: bucket
// b holds the keys that agree with last_ above bit b - 1 and have that bit
// set (bucket 0 those equal to it), so every key in a bucket lies below every
// key in a higher one. The settles take out everything up to a threshold
// that grows from one to the next: buckets below the threshold's go whole,
// its own is split, the ones above stay as they are, and each entry moves
// down at most once per bit. A key below last_ (which a stream over a tree
// whose bounds do not hold could bring) rebuilds the buckets from it.
template <class E, class T, class KeyOf>
class CoverAsideStore {
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    static constexpr int kBuckets = static_cast<int>(sizeof(T) * 8);

public:
    void clear() noexcept {
        for (Bits m = mask_; m != 0; m &= m - 1) bucket_[std::countr_zero(m)].clear();
        mask_ = 0;
        last_ = 0;
        least_ = kInfinity<T>;
    }

    bool empty() const noexcept { return mask_ == 0; }

    // The smallest key held (+inf when empty).
    T least() const noexcept { return least_; }

    [[gnu::always_inline]] void push(const E& e) {
        const T k = KeyOf{}(e);
        VN_CHECK(k >= T(0), "a key kept aside must be a number >= 0");
        const Bits bits = key_bits(k);
        if (bits < last_) rebase(bits);
        put(e, bits);
        if (k < least_) least_ = k;
    }

    // Takes out every entry whose key is <= `limit` (a number >= 0), calling
    // keep(entry) for each: the entries it returns true for stay (their keys
    // must then be >= limit). keep() may also see entries above the limit
    // (those sharing the limit's bucket): it must keep them.
    template <class Keep>
    void take_upto(T limit, Keep&& keep) {
        VN_CHECK(limit >= T(0), "a key kept aside must be a number >= 0");
        const Bits bound = key_bits(limit);
        if (bound < last_) {
            // Every key held lies above the limit.
            return;
        }
        const int split = std::bit_width(static_cast<Bits>(bound ^ last_));
        auto& scratch = scratch_;
        scratch.clear();
        for (Bits m = mask_ & low_mask(split + 1); m != 0; m &= m - 1) {
            const int b = std::countr_zero(m);
            auto& bucket = bucket_[b];
            for (const E& e : bucket)
                if (keep(e)) scratch.push_back(e);
            bucket.clear();
        }
        mask_ &= ~low_mask(split + 1);
        last_ = bound;
        for (const E& e : scratch) put(e, key_bits(KeyOf{}(e)));
        least_ = kInfinity<T>;
        if (mask_ != 0) {
            for (const E& e : bucket_[std::countr_zero(mask_)]) least_ = std::fmin(least_, KeyOf{}(e));
        }
    }

private:
    static Bits key_bits(T k) noexcept { return std::bit_cast<Bits>(static_cast<T>(k + T(0))); }

    // The buckets 0 .. count - 1.
    static Bits low_mask(int count) noexcept {
        return count >= kBuckets ? ~Bits{0} : static_cast<Bits>((Bits{1} << count) - 1);
    }

    [[gnu::always_inline]] void put(const E& e, Bits bits) {
        const int b = std::bit_width(static_cast<Bits>(bits ^ last_));
        bucket_[b].push_back(e);
        mask_ |= Bits{1} << b;
    }

    [[gnu::noinline]] void rebase(Bits bits) {
        auto& scratch = scratch_;
        scratch.clear();
        for (Bits m = mask_; m != 0; m &= m - 1) {
            auto& bucket = bucket_[std::countr_zero(m)];
            for (const E& e : bucket) scratch.push_back(e);
            bucket.clear();
        }
        mask_ = 0;
        last_ = bits;
        for (const E& e : scratch) put(e, key_bits(KeyOf{}(e)));
    }

    // A key of a number >= 0 has its top bit clear, so it differs from
    // last_ below the top bit: buckets 0 .. kBuckets - 1.
    std::array<CoverBuffer<E>, kBuckets> bucket_;
    CoverBuffer<E> scratch_;
    Bits mask_ = 0;  // the buckets that hold entries
    Bits last_ = 0;
    T least_ = kInfinity<T>;
};

// The state of a best-first stream over a cover tree. The frontier is a
// BinaryHeap: its pop rule decides which of two nodes of equal bound is
// expanded first, and with it the order of equal distances.
//
// A stream that drops subtrees may keep them aside instead (see
// cover_tree_settle_aside): `aside_queue` and `aside_candidates` hold the
// pending nodes and measured points of those subtrees, all hidden from the
// caller, which count in lower_bound() as they would in the main frontier.
template <class T>
struct CoverStream {
    BinaryHeap<CoverPending<T>, CoverPendingPrecedes> queue;
    CoverCandidates<T> candidates;
    CoverAsideStore<CoverPending<T>, T, CoverBoundKey> aside_queue;
    CoverAsideStore<Neighbor<T>, T, CoverDistanceKey> aside_candidates;
    CoverBuffer<CoverPending<T>> aside_stack;  // nodes aside that are due for expansion
    T max_distance = kInfinity<T>;
    T min_distance = T(0);

    void restart(T max, T min) {
        queue.clear();
        candidates.clear();
        clear_aside();
        max_distance = max;
        min_distance = min;
        queue.push({T(0), kInfinity<T>, 0, true});
    }

    void clear_aside() noexcept {
        aside_queue.clear();
        aside_candidates.clear();
    }

    bool has_aside() const noexcept { return !aside_queue.empty() || !aside_candidates.empty(); }

    bool within(T v) const noexcept { return v <= max_distance && (min_distance == T(0) || v >= min_distance); }

    // Below this distance points and whole subtrees are left out unmeasured:
    // min_distance when it is positive, nothing otherwise.
    T floor() const noexcept { return min_distance > T(0) ? min_distance : -kInfinity<T>; }
};

// Never drops a subtree.
struct KeepEverySubtree {
    bool operator()(std::uint32_t) const noexcept { return false; }
};

// Where an expansion sends a child subtree: into the main frontier, aside
// (a subtree the caller hides whole, kept for lower_bound()), among the
// subtrees aside (a part of one), or nowhere.
enum class CoverPlace { Keep, Aside, WithinAside, Drop };

// Asks the cache for the data rows of a node's leaves and children before
// they are measured (the rows lie scattered over the data): the loads then
// overlap instead of each waiting in turn. Only a hint: nothing is read.
template <class T, class Dist>
inline void cover_prefetch_rows(const Dist& dist, const CoverFlatTree<T>& tree, const CoverFlatNode& node) noexcept {
    if constexpr (requires { dist.rows.row_start(0); }) {
        const std::size_t rows = dist.rows.rows;
        for (std::uint32_t i = node.leaf_begin; i < node.leaf_end; ++i) {
            const std::uint32_t p = tree.leaves[i].point;
            if (p < rows) __builtin_prefetch(dist.rows.row_start(p));
        }
        for (std::uint32_t i = node.child_begin; i < node.child_end; ++i) {
            const std::uint32_t p = tree.children[i].point;
            if (p < rows) __builtin_prefetch(dist.rows.row_start(p));
        }
    }
}

// Expands the pending node `e` whose point lies at distance u: offers its
// own point (unless it repeats the parent's) and its leaves to `offer(point,
// distance)` and pushes its children into the frontier `place(c)` picks (the
// entries going aside to `set_aside(entry)`).
// Points, and whole subtrees, that lie below `below` are left out unmeasured.
// A subtree set aside keeps its bound only when that is positive, otherwise
// it goes to the main frontier (a bound of 0 may equal a distance in it).
template <class T, class Dist, class Offer, class Place, class SetAside>
void cover_stream_expand(CoverStream<T>& st, const CoverFlatTree<T>& tree, const Dist& dist,
                         const CoverPending<T>& e, T u, T below, Offer&& offer, Place&& place, SetAside&& set_aside) {
    const CoverFlatNode& node = tree.nodes[e.node];
    const CoverFlatLeaf<T>* leaves = tree.leaves.data();
    const CoverFlatChild<T>* children = tree.children.data();
    cover_prefetch_rows(dist, tree, node);
    if (e.report) offer(node.point, u);
    const bool prune = prunes_below(below);
    // Nothing lies beyond an infinite limit: no child bound is compared.
    const bool limited = st.max_distance < kInfinity<T>;
    for (std::uint32_t i = node.leaf_begin; i < node.leaf_end; ++i) {
        const CoverFlatLeaf<T>& leaf = leaves[i];
        if (prune && subtree_upper(u, leaf.distance) < below) continue;
        offer(leaf.point, dist(leaf.point));
    }
    for (std::uint32_t i = node.child_begin; i < node.child_end; ++i) {
        const CoverFlatChild<T>& child = children[i];
        const std::uint32_t c = child.node;
        if (limited && child_bound(u, child) > st.max_distance) continue;
        if (prune && subtree_upper(u, child.parent_distance + child.radius) < below) continue;
        const CoverPlace where = place(c);
        if (where == CoverPlace::Drop) continue;
        // A self child repeats the node's point: its distance is u.
        const T dc = child.point == node.point ? u : dist(child.point);
        if (prune && subtree_upper(dc, child.radius) < below) continue;
        const T bound = known_bound(subtree_bound(dc, child.radius), e.bound);
        if (!(bound <= st.max_distance)) continue;
        const CoverPending<T> entry{bound, dc, c, child.point != node.point};
        if (where == CoverPlace::WithinAside || (where == CoverPlace::Aside && bound > T(0))) {
            set_aside(entry);
        } else {
            st.queue.push(entry);
        }
    }
}

// One step of the stream: the next point in ascending distance (for a metric
// distance) within [min_distance, max_distance], or nothing when exhausted.
// A candidate is released only when no pending node has a smaller bound.
// `drop(node)` true leaves a node's whole subtree out before it is measured;
// with `Aside` it sets the subtree aside instead (the root is never set
// aside).
//
// Points, and whole subtrees, that lie below min_distance are left out
// unmeasured. That changes nothing a caller sees: such a point is never
// offered, and such a subtree's bound lies below min_distance, so the stream
// expands all of it before it offers any point; every point it offers, and
// lower_bound() after every offer, stay as they are.
template <class T, class Dist, class Drop = KeepEverySubtree, bool Aside = false>
std::optional<Neighbor<T>> cover_tree_priority_next(CoverStream<T>& st, const CoverFlatTree<T>& tree,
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
        CoverPending<T> e;
        st.queue.pop(e);
        if (e.bound > st.max_distance) continue;
        VN_CHECK(e.node < tree.size(), "index out of bounds: cover tree node id");
        if (!Aside && e.node == 0 && drop(0)) continue;
        T u = e.distance;
        if (std::isinf(u)) u = dist(tree.nodes[e.node].point);
        cover_stream_expand(
            st, tree, dist, e, u, st.floor(),
            [&](std::uint64_t p, T d) {
                if (st.within(d)) st.candidates.push({p, d});
            },
            [&](std::uint32_t c) {
                if (!drop(c)) return CoverPlace::Keep;
                return Aside ? CoverPlace::Aside : CoverPlace::Drop;
            },
            [&](const CoverPending<T>& entry) { st.aside_queue.push(entry); });
    }
}

// Brings the subtrees set aside to where the full stream (the one that
// never drops a subtree) stands when it offers `hit`, so that lower_bound()
// reads what that stream's would: nothing when the stream is exhausted, and
// otherwise, with h = hit, every pending node of bound below h's distance
// expanded and every measured point before h in the (distance, index) order
// released.
//
// This holds for a stream with no upper limit over a tree whose bounds lie
// strictly below every distance in their subtrees, 0 excepted
// (cover_subtree_drops_keep_order): there points come out in (distance,
// index) order, and a point h comes out once every node of bound below its
// distance is expanded and before any node of a larger or equal bound is (its
// ancestors' bounds lie below it), whatever order nodes of equal bound take;
// subtrees with a bound of 0 never go aside. Points and subtrees lying wholly
// below h's distance are passed over unmeasured: the full stream has
// expanded and released all of them.
//
// Where the points aside are hidden from the caller (`hidden`, a filter's
// subtrees), a point h at +inf lets them all go unexpanded: every bound is
// finite (one from an infinite distance takes its enclosing bound), so the
// full stream offers h only once it has expanded every node, and it holds
// only points at +inf: its lower bound reads +inf whatever lies aside.
template <class T, class Dist>
void cover_tree_settle_aside(CoverStream<T>& st, const CoverFlatTree<T>& tree, const Dist& dist,
                             const std::optional<Neighbor<T>>& hit, bool hidden = true) {
    if (!st.has_aside()) return;
    if (!hit || (hidden && hit->distance == kInfinity<T>)) {
        st.clear_aside();
        return;
    }
    const Neighbor<T> h = *hit;
    const auto after_hit = [&](std::uint64_t p, T d) {
        return (h.distance < d) | ((h.distance == d) & (h.index < p));
    };
    // Of the points aside up to h's distance, those after h stay.
    st.aside_candidates.take_upto(h.distance, [&](const Neighbor<T>& c) { return after_hit(c.index, c.distance); });
    const T below = std::fmax(st.floor(), h.distance);
    // Every pending node of bound below h's distance is expanded, and so is
    // every node such an expansion yields with a bound below it: which ones
    // does not depend on the order, so those yielded go onto a stack rather
    // than through the frontier, and only the nodes that stay pending enter
    // it. The nodes due are all taken out first: what the expansions put
    // back aside lies at or above h's distance.
    auto& stack = st.aside_stack;
    stack.clear();
    st.aside_queue.take_upto(h.distance, [&](const CoverPending<T>& p) {
        if (!(p.bound < h.distance)) return true;
        stack.push_back(p);
        return false;
    });
    CoverPending<T> e;
    while (!stack.empty()) {
        e = stack.back();
        stack.pop_back();
        if (e.bound > st.max_distance) continue;
        VN_CHECK(e.node < tree.size(), "index out of bounds: cover tree node id");
        T u = e.distance;
        if (std::isinf(u)) u = dist(tree.nodes[e.node].point);
        cover_stream_expand(
            st, tree, dist, e, u, below,
            [&](std::uint64_t p, T d) {
                if (st.within(d) && after_hit(p, d)) st.aside_candidates.push({p, d});
            },
            [](std::uint32_t) { return CoverPlace::WithinAside; },
            [&](const CoverPending<T>& entry) {
                if (entry.bound < h.distance) {
                    stack.push_back(entry);
                } else {
                    st.aside_queue.push(entry);
                }
            });
    }
}

// Brings a stream just restarted to where it stands after offering `hit`
// (a point it offers at a distance above 0), over a tree whose bounds lie
// strictly below every distance in their subtrees, 0 excepted (the
// condition of cover_tree_settle_aside): then the stream has offered every
// point before `hit` in the (distance, index) order and expanded every node
// of bound below its distance, and no other. Those nodes are expanded here in
// any order, passing over points and subtrees that lie wholly below the
// distance, by the settle of a stream whose root alone was set aside; what
// that leaves aside goes to the frontier and the measured points.
template <class T, class Dist>
void cover_tree_stream_seek(CoverStream<T>& st, const CoverFlatTree<T>& tree, const Dist& dist,
                            const Neighbor<T>& hit) {
    CoverPending<T> root;
    VN_CHECK(st.queue.pop(root) && st.queue.empty() && st.candidates.empty() && !st.has_aside(),
             "a stream seeks from its restart");
    VN_CHECK(hit.distance > T(0), "a stream seeks to a distance above 0");
    st.aside_queue.push(root);
    cover_tree_settle_aside(st, tree, dist, std::optional<Neighbor<T>>(hit), false);
    st.aside_queue.take_upto(kInfinity<T>, [&](const CoverPending<T>& e) {
        st.queue.push(e);
        return false;
    });
    st.aside_candidates.take_upto(kInfinity<T>, [&](const Neighbor<T>& c) {
        st.candidates.push(c);
        return false;
    });
}

}  // namespace search
