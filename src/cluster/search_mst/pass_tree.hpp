// The kd-tree of single link's Boruvka kd passes: buckets of up to
// kPassBucket rows, each node split at the middle of its box's widest side,
// every node's box kept, and per node the component all its points lie in
// (for the pass at hand). The walks measure with the same kernel as the
// points' streams, so every distance they report is the stream's value bit
// for bit; the boxes prune only what lies beyond a bound (lowered by the
// pruning margin), so a point at exactly the bound is still seen.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/allocation.hpp"
#include "api/interrupt.hpp"
#include "api/working_blocks.hpp"
#include "api/parallel.hpp"
#include "api/result.hpp"
#include "search/context.hpp"
#include "search/kdtree.hpp"

namespace cluster::search_mst {

// Rows a leaf holds at most (a leaf of equal rows may hold more: its box
// has no side to split).
inline constexpr std::uint32_t kPassBucket = 32;

template <class T>
class PassTree {
public:
    static constexpr std::uint32_t kMixed = ~std::uint32_t{0};

    struct Node {
        std::uint32_t lo, hi;
        std::uint32_t left, right;  // 0 for a leaf (the root is no one's child)
    };

    // One point of a walk: its component and the bound on its distances
    // (lowered as they are found). A nearest-outsider walk lists the
    // positions of the K nearest points outside the component in (distance,
    // position) order, and counts the points at the last listed distance
    // once the list is full.
    template <std::size_t K>
    struct QueryOf {
        std::uint32_t p;
        std::uint32_t at;  // p's position
        std::uint32_t r;
        T best;
        std::uint32_t len;
        std::uint32_t ties;  // points met at dist[K - 1] (a full list)
        T dist[K];
        std::uint32_t near[K];
    };
    using Query = QueryOf<1>;

    struct Scratch {
        std::vector<std::pair<std::uint32_t, T>> stack;
        std::vector<std::uint32_t> path;
        std::vector<T> gap;
        std::vector<T> pairs = std::vector<T>(std::size_t{kPassBucket} * kPassBucket);
    };

    // The tree over the rows of `data` (finite, at least one column), grown
    // on the pool; the interruption that stopped it, if one did.
    static api::Result<PassTree> build(const api::View2D<T>& data) {
        PassTree tree(data);
        if (auto e = with_cols(data.cols, [&](auto cols) { return tree.template grow<decltype(cols)::value>(); }))
            return std::move(*e);
        return tree;
    }

    const Node& node(std::uint32_t v) const noexcept { return nodes_[v]; }
    // The leaves in position order (the walks go a leaf at a time).
    const std::vector<std::uint32_t>& leaves() const noexcept { return leaves_; }
    std::uint32_t id_at(std::uint32_t m) const noexcept { return perm_[m]; }
    std::uint32_t position_of(std::uint32_t id) const noexcept { return position_[id]; }
    // The component of the point at position m (see label).
    std::uint32_t comp_at(std::uint32_t m) const noexcept { return comp_[m]; }

    // Takes the components for the walks that follow: root_at(m) gives the
    // root of the point at position m (called once for each position, on
    // the pool, a leaf's positions by one thread).
    template <class RootAt>
    void label(RootAt&& root_at) {
        api::parallel::for_each_piece(leaves_.size(), kLeavesPerPiece, [&](std::size_t a, std::size_t b) {
            for (std::size_t i = a; i < b; ++i) {
                const Node& leaf = nodes_[leaves_[i]];
                const std::uint32_t first = comp_[leaf.lo] = root_at(leaf.lo);
                std::uint32_t all = first;
                for (std::uint32_t m = leaf.lo + 1; m < leaf.hi; ++m) {
                    const std::uint32_t r = root_at(m);
                    comp_[m] = r;
                    if (r != first) all = kMixed;
                }
                label_[leaves_[i]] = all;
            }
        });
        // Children come after their parent: from the last node back.
        for (std::size_t v = nodes_.size(); v-- > 0;) {
            const Node& node = nodes_[v];
            if (node.left == 0) continue;
            const std::uint32_t a = label_[node.left], b = label_[node.right];
            label_[v] = a == b ? a : kMixed;
        }
    }

    // The rows equal to others (columns compare as numbers, so -0 equals
    // +0): returns how many rows are the first (the smallest id) of their
    // group of equal rows, and when that is not every row, makes `first`
    // with first[p] the first of row p's group (else leaves it unmade).
    // Every split sends equal values the same way, so equal rows share a
    // leaf. A leaf whose first column holds no value twice (a small table of
    // its values tells) has no equal rows; the others, few on most data,
    // sort their positions by row and read off the runs of equal rows. On
    // the pool.
    std::size_t first_equal(api::BlockArray<std::uint32_t>& first) const {
        const std::size_t pieces = (leaves_.size() + kLeavesPerPiece - 1) / kLeavesPerPiece;
        const auto shared = api::parallel::collect(pieces, [&](std::size_t k) {
            std::vector<std::uint32_t> some;
            for (std::size_t i = k * kLeavesPerPiece; i < std::min(leaves_.size(), (k + 1) * kLeavesPerPiece); ++i)
                if (may_share_rows(nodes_[leaves_[i]])) some.push_back(leaves_[i]);
            return some;
        });
        std::vector<std::uint32_t> listed;
        api::parallel::concat(shared, listed);
        if (listed.empty()) return n_;
        first.make(n_);
        api::parallel::for_each_piece(n_, 4096, [&](std::size_t a, std::size_t b) {
            for (std::size_t p = a; p < b; ++p) first[p] = static_cast<std::uint32_t>(p);
        });
        std::atomic<std::size_t> joined{0};
        api::parallel::for_each_piece(listed.size(), 8, [&](std::size_t a, std::size_t b) {
            const std::size_t d = d_;
            auto row = [&](std::uint32_t m) { return rows_.data() + std::size_t{m} * d; };
            std::vector<std::uint32_t> order;
            std::size_t mine = 0;
            for (std::size_t i = a; i < b; ++i) {
                const Node& leaf = nodes_[listed[i]];
                order.resize(leaf.hi - leaf.lo);
                for (std::uint32_t m = leaf.lo; m < leaf.hi; ++m) order[m - leaf.lo] = m;
                std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
                    return std::lexicographical_compare(row(x), row(x) + d, row(y), row(y) + d);
                });
                for (std::size_t u = 0, v; u < order.size(); u = v) {
                    std::uint32_t least = perm_[order[u]];
                    for (v = u + 1; v < order.size() && std::equal(row(order[u]), row(order[u]) + d, row(order[v])); ++v)
                        least = std::min(least, perm_[order[v]]);
                    for (std::size_t k = u; k < v; ++k) first[perm_[order[k]]] = least;
                    mine += v - u - 1;
                }
            }
            joined.fetch_add(mine, std::memory_order_relaxed);
        });
        return n_ - joined.load(std::memory_order_relaxed);
    }

    // Calls f(metric, cols) with the kd metric of `kind` and the column
    // count as a constant where the walks have a loop for it (0: any).
    template <class F>
    static decltype(auto) with_shape(api::DistanceKind kind, std::size_t d, F&& f) {
        return search::with_kd_metric<T>(kind, [&](auto metric) -> decltype(auto) {
            return with_cols(d, [&](auto cols) -> decltype(auto) { return f(metric, cols); });
        });
    }

    // Calls f(cols) with the column count as a constant where the tree has
    // a loop for it (0: any).
    template <class F>
    static decltype(auto) with_cols(std::size_t d, F&& f) {
        switch (d) {
            case 2: return f(std::integral_constant<std::size_t, 2>{});
            case 3: return f(std::integral_constant<std::size_t, 3>{});
            case 4: return f(std::integral_constant<std::size_t, 4>{});
            case 8: return f(std::integral_constant<std::size_t, 8>{});
            default: return f(std::integral_constant<std::size_t, 0>{});
        }
    }

    // The kernel's value for row q and the row at position m before its
    // last step, as the streams measure it: the squared sum for the
    // euclidean kind (whose square root gives the distance), else the
    // distance.
    template <class M, std::size_t D>
    T partial_distance(const T* q, std::uint32_t m) const noexcept {
        return search::detail::kd_partial<T, M>(q, rows_.data() + std::size_t{m} * dims<D>(), dims<D>());
    }

    // Offers take(x, m, dist) every point (at position m) of leaf v outside x's component
    // whose distance from `row` (x.p's row) is at most x.best (take may
    // lower x.best as it goes).
    template <class M, std::size_t D, class Q, class Take>
    void scan_leaf(Q& x, const T* row, std::uint32_t v, Take& take) const {
        const Node& node = nodes_[v];
        if constexpr (std::is_same_v<M, search::KdEuclidean<T>>) {
            // The square root only of the sums that can still come
            // within the bound b: with beta = b * b rounded and u the
            // unit roundoff, a square root that rounds to <= b comes
            // from a sum <= beta (1 + 4u), so a sum above beta (1 + 8u)
            // cannot (beta must be a normal number for this margin).
            constexpr T margin = T(1) + T(8) * std::numeric_limits<T>::epsilon() / T(2);
            T beta = x.best * x.best * margin;
            bool sure = x.best * x.best >= std::numeric_limits<T>::min();
            for (std::uint32_t m = node.lo; m < node.hi; ++m) {
                if (comp_[m] == x.r) continue;
                const T partial = partial_distance<M, D>(row, m);
                if (sure && partial > beta) continue;
                const T dist = std::sqrt(partial);
                if (dist <= x.best) {
                    take(x, m, dist);
                    beta = x.best * x.best * margin;
                    sure = x.best * x.best >= std::numeric_limits<T>::min();
                }
            }
        } else {
            for (std::uint32_t m = node.lo; m < node.hi; ++m) {
                if (comp_[m] == x.r) continue;
                const T dist = partial_distance<M, D>(row, m);
                if (dist <= x.best) take(x, m, dist);
            }
        }
    }

    // The walk of one point from its own leaf: take(x, m, dist) sees
    // every point (at position m) outside x's component whose distance
    // from x.p is at most x.best (x's bound, set by the caller; take may lower it).
    // The point's leaf first, then, climbing to the root, the other child
    // of each node on the way, its subtrees nearer first; a node whose box
    // lies beyond the bound, or whose points all lie in x's component, is
    // passed over, and in a leaf each row beyond the bound. With own_seen
    // the point's leaf is passed over (its points were taken already).
    template <class M, std::size_t D, class Q, class Take>
    void walk(Q& x, Take&& take, Scratch& s, bool own_seen = false) const {
        const std::size_t d = dims<D>();
        const std::uint32_t at = x.at;
        const T* row = rows_.data() + std::size_t{at} * d;
        auto scan = [&](std::uint32_t v) { scan_leaf<M, D>(x, row, v, take); };
        auto open = [&](std::uint32_t v, T box) {
            return !(box > M::to_reduced(x.best)) && label_[v] != x.r;
        };
        // The nodes from the point's leaf up to the root, and for each the
        // least gap from the row to a splitting plane above it: a point
        // outside the node lies beyond one of those planes, at least that
        // gap away, so once the gap (lowered by the pruning margin) exceeds
        // the bound nothing outside the node is left to see. The stack of a
        // descent holds at most one node a level and the node taken: depth
        // + 2 entries.
        const std::uint32_t own = leaf_[at];
        if (s.path.size() < depth_ + 2) {
            s.path.resize(depth_ + 2);
            s.gap.resize(depth_ + 2);
            s.stack.resize(depth_ + 2);
        }
        std::size_t top = 0;
        for (std::uint32_t v = own; v != 0; v = up_[v]) s.path[top++] = v;
        s.path[top] = 0;
        s.gap[top] = kInfinity;
        for (std::size_t k = top; k-- > 0;) {
            const std::uint32_t a = s.path[k + 1];
            const T g = std::fabs(row[axis_[a]] - plane_[a]);
            s.gap[k] = std::min(s.gap[k + 1], g);
        }
        auto enclosed = [&](std::size_t k) {
            const T term = M::axis_term(s.gap[k]);
            return search::loosen(term, term) > M::to_reduced(x.best);
        };
        if (!own_seen && label_[own] != x.r) scan(own);
        for (std::size_t k = 0; k < top; ++k) {
            if (enclosed(k)) break;
            const std::uint32_t v = s.path[k];
            const Node& parent = nodes_[s.path[k + 1]];
            const std::uint32_t other = parent.left == v ? parent.right : parent.left;
            auto* stack = s.stack.data();
            std::size_t held = 0;
            stack[held++] = {other, box_bound<M, D>(row, other)};
            while (held > 0) {
                const auto [u, box] = stack[--held];
                if (!open(u, box)) continue;
                const Node& node = nodes_[u];
                if (node.left == 0) {
                    scan(u);
                    continue;
                }
                const T bl = box_bound<M, D>(row, node.left), br = box_bound<M, D>(row, node.right);
                if (bl <= br) {
                    if (open(node.right, br)) stack[held++] = {node.right, br};
                    stack[held++] = {node.left, bl};
                } else {
                    if (open(node.left, bl)) stack[held++] = {node.left, bl};
                    stack[held++] = {node.right, br};
                }
            }
        }
    }

    // Enters the point at position `id` at distance `dist` (at most q.best)
    // into q's list of the K nearest: (distance, position) order, the last entry dropped when
    // full, the points at the last listed distance counted, and the bound
    // lowered to that distance once the list is full. The list and the
    // count depend only on the points entered, not on their order.
    template <std::size_t K>
    static void enter(QueryOf<K>& q, std::uint32_t id, T dist) noexcept {
        const T last = q.len == K ? q.dist[K - 1] : kInfinity;
        if (dist == last) {
            ++q.ties;
            if (!(id < q.near[K - 1])) return;
        }
        std::size_t k = q.len < K ? q.len++ : K - 1;
        for (; k > 0 && (dist < q.dist[k - 1] || (dist == q.dist[k - 1] && id < q.near[k - 1])); --k) {
            q.dist[k] = q.dist[k - 1];
            q.near[k] = q.near[k - 1];
        }
        q.dist[k] = dist;
        q.near[k] = id;
        if (q.len < K) return;
        const T now = q.dist[K - 1];
        if (!(now == last)) {
            // Every point met at a distance below the former last one
            // was listed, so those at the new last one are all listed.
            q.ties = 0;
            for (std::size_t j = 0; j < K; ++j) q.ties += q.dist[j] == now;
        }
        q.best = now;
    }

    // The positions of the K nearest points outside x.p's component at
    // distance at most `within` from it, in (distance, position) order
    // (fewer when fewer lie
    // there), and once K are listed, how many points lie at the last listed
    // distance.
    template <class M, std::size_t D, std::size_t K>
    void nearest(QueryOf<K>& x, Scratch& s, T within = kInfinity) const {
        x.best = within;
        x.len = 0;
        x.ties = 0;
        walk<M, D>(x, [](QueryOf<K>& q, std::uint32_t id, T dist) { enter(q, id, dist); }, s);
    }

    // The nearest of every point of leaf v (queries[i] for the point at
    // position lo + i), as nearest gives them: the pairs of the leaf's
    // points measured once for both (the kernel's value is the same either
    // way round), then each point's walk past its own leaf.
    template <class M, std::size_t D, std::size_t K>
    void nearest_of_leaf(std::uint32_t v, QueryOf<K>* queries, Scratch& s) const {
        const std::size_t d = dims<D>();
        const Node& leaf = nodes_[v];
        const std::uint32_t count = leaf.hi - leaf.lo;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t m = leaf.lo + i;
            queries[i] = QueryOf<K>{perm_[m], m, comp_[m], kInfinity, 0, 0, {}, {}};
        }
        // The kernel's values of the pairs, each measured once (the same
        // value either way round), then each point's row of them taken in
        // turn (see scan_leaf: the square root only of those that can
        // still enter).
        T* pairs = s.pairs.data();
        for (std::uint32_t i = 0; i < count; ++i) {
            const T* row = rows_.data() + std::size_t{leaf.lo + i} * d;
            pairs[i * kPassBucket + i] = T(0);
            for (std::uint32_t j = i + 1; j < count; ++j)
                pairs[i * kPassBucket + j] = pairs[j * kPassBucket + i] = partial_distance<M, D>(row, leaf.lo + j);
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            QueryOf<K>& a = queries[i];
            const T* partials = pairs + i * kPassBucket;
            if constexpr (std::is_same_v<M, search::KdEuclidean<T>>) {
                constexpr T margin = T(1) + T(8) * std::numeric_limits<T>::epsilon() / T(2);
                T beta = a.best * a.best * margin;
                bool sure = a.best * a.best >= std::numeric_limits<T>::min();
                for (std::uint32_t j = 0; j < count; ++j) {
                    if (j == i || queries[j].r == a.r) continue;
                    if (sure && partials[j] > beta) continue;
                    const T dist = std::sqrt(partials[j]);
                    if (dist <= a.best) {
                        enter(a, queries[j].at, dist);
                        beta = a.best * a.best * margin;
                        sure = a.best * a.best >= std::numeric_limits<T>::min();
                    }
                }
            } else {
                for (std::uint32_t j = 0; j < count; ++j) {
                    if (j == i || queries[j].r == a.r) continue;
                    if (partials[j] <= a.best) enter(a, queries[j].at, partials[j]);
                }
            }
        }
        for (std::uint32_t i = 0; i < count; ++i)
            walk<M, D>(queries[i], [](QueryOf<K>& q, std::uint32_t id, T dist) { enter(q, id, dist); }, s, true);
    }

    // Every point outside component r at distance exactly `w` from point
    // p, in ascending id order, into `out`.
    template <class M, std::size_t D>
    void at_distance(std::uint32_t p, std::uint32_t r, T w, std::vector<std::uint32_t>& out, Scratch& s) const {
        out.clear();
        Query q{p, position_[p], r, w, 0, 0, {}, {}};
        walk<M, D>(q, [this, &out, w](Query&, std::uint32_t m, T dist) {
                       if (dist == w) out.push_back(perm_[m]);
                   },
                   s);
        std::sort(out.begin(), out.end());
    }

private:
    static constexpr T kInfinity = std::numeric_limits<T>::infinity();
    // Leaves a task of the labelling takes: some 3,000 points (a leaf holds
    // 20-odd on average), so that 20k points make a task a thread.
    static constexpr std::size_t kLeavesPerPiece = 128;

    explicit PassTree(const api::View2D<T>& data) : data_(data), n_(data.rows), d_(data.cols) {}

    template <std::size_t D>
    std::size_t dims() const noexcept {
        if constexpr (D == 0) {
            return d_;
        } else {
            return D;
        }
    }

    const T* own_row(std::uint32_t id) const noexcept {
        return rows_.data() + std::size_t{position_[id]} * d_;
    }

    // The reduced distance between row q and node v's box, lowered by the
    // pruning margin.
    template <class M, std::size_t D>
    T box_bound(const T* q, std::uint32_t v) const noexcept {
        const std::size_t d = dims<D>();
        const T* lo = boxes_.data() + std::size_t{v} * 2 * d;
        return search::box_gap_bound<M>(lo, lo + d, q, q, d);
    }

    // Whether two rows of `leaf` may be equal: it holds more rows than a
    // bucket (its box has no width), or two of its rows have one first
    // value (-0 and +0 alike), as an open-addressed table of the first
    // values tells.
    bool may_share_rows(const Node& leaf) const noexcept {
        if (leaf.hi - leaf.lo > kPassBucket) return true;
        constexpr std::uint32_t kSlots = 4 * kPassBucket;  // a power of two
        std::uint8_t slot[kSlots] = {};  // 1 + the row's place in the leaf; 0: empty
        const T* rows = rows_.data();
        for (std::uint32_t m = leaf.lo; m < leaf.hi; ++m) {
            const T v = rows[std::size_t{m} * d_] + T(0);
            std::uint64_t bits;
            if constexpr (sizeof(T) == 8) {
                bits = std::bit_cast<std::uint64_t>(v);
            } else {
                bits = std::bit_cast<std::uint32_t>(v);
            }
            bits *= 0x9e3779b97f4a7c15ull;
            for (std::uint32_t h = static_cast<std::uint32_t>(bits >> 32) % kSlots;; h = (h + 1) % kSlots) {
                if (slot[h] == 0) {
                    slot[h] = static_cast<std::uint8_t>(m - leaf.lo + 1);
                    break;
                }
                if (rows[std::size_t{leaf.lo + slot[h] - 1} * d_] == v) return true;
            }
        }
        return false;
    }

    // Widens box (d lows, then d highs) to take in row.
    template <std::size_t D>
    void include(T* box, const T* row) const noexcept {
        const std::size_t d = dims<D>();
        for (std::size_t j = 0; j < d; ++j) {
            box[j] = std::min(box[j], row[j]);
            box[d + j] = std::max(box[d + j], row[j]);
        }
    }

    // The empty box (every low +inf, every high -inf).
    void clear(T* box) const noexcept {
        std::fill(box, box + d_, kInfinity);
        std::fill(box + d_, box + 2 * d_, -kInfinity);
    }

    // A part of the tree grown by one task: its nodes in the order they
    // were made, its top node first, with their boxes and splitting planes.
    // A node's children are two nodes of the part (left and right give
    // their places in it; 0 for a leaf), except for a top node split on the
    // pool, whose children are the tops of the parts `below`.
    struct Grown {
        std::vector<Node> nodes;
        std::vector<T> boxes;  // per node: d lows, then d highs
        std::vector<std::uint32_t> axis;
        std::vector<T> plane;
        std::unique_ptr<Grown> below[2];
    };

    // Rows of a node whose children grow as parts of their own, side by
    // side on the pool; a smaller node's subtree grows as one part, on one
    // thread.
    static constexpr std::uint32_t kGrowApart = 2048;
    // Leaves a task of the leaf numbering takes: some 50,000 rows, below
    // which the pool's start costs more than the loop.
    static constexpr std::size_t kLeavesPerTask = 2048;

    // The rows copied, then the nodes from the root down, the rows
    // reordered into position order as they split. Each node's box comes
    // with its rows: the root's from the copy, a child's from its parent's
    // split, which passes over the parent's rows once for both parts. The
    // two halves of a large node grow side by side on the pool, and a
    // smaller node's whole subtree on one thread, without waiting for the
    // other nodes of its level; the nodes are then numbered level by level
    // from the root (a parent before its children, the children of a node
    // next to each other), as the walks and the labels expect.
    template <std::size_t D>
    std::optional<api::Error> grow() {
        const std::size_t d = dims<D>();
        // The arrays of n values are filled on the pool (which also touches
        // their pages there), not zeroed first; each piece of the copy
        // takes its rows' box, and the root's joins them.
        constexpr std::size_t kPiece = 4096;
        perm_.make(n_);
        rows_.make(api::require_buffer<T>(n_, d));
        std::vector<T> piece_boxes(api::require_buffer<T>((n_ + kPiece - 1) / kPiece, 2 * d));
        api::parallel::for_each_piece(n_, kPiece, [&](std::size_t a, std::size_t b) {
            T* box = piece_boxes.data() + a / kPiece * 2 * d;
            clear(box);
            for (std::size_t k = a; k < b; ++k) {
                perm_[k] = static_cast<std::uint32_t>(k);
                const T* row = data_.row_start(k);
                std::copy(row, row + d, rows_.data() + k * d);
                include<D>(box, row);
            }
        });
        std::vector<T> root_box(2 * d);
        clear(root_box.data());
        for (std::size_t k = 0; k < piece_boxes.size(); k += 2 * d) {
            include<D>(root_box.data(), piece_boxes.data() + k);
            include<D>(root_box.data(), piece_boxes.data() + k + d);
        }
        // Each part, once grown, places its rows' ids.
        position_.make(n_);
        api::StopLatch stop;
        const auto top = grow_part<D>(0, static_cast<std::uint32_t>(n_), root_box.data(), stop);
        if (auto e = stop.error()) return e;
        number_levels(*top);
        up_.assign(nodes_.size(), 0);
        std::vector<std::uint32_t> level(nodes_.size(), 0);
        for (std::uint32_t v = 0; v < nodes_.size(); ++v) {
            const Node& node = nodes_[v];
            depth_ = std::max<std::size_t>(depth_, level[v]);
            if (node.left != 0) {
                up_[node.left] = up_[node.right] = v;
                level[node.left] = level[node.right] = level[v] + 1;
            } else {
                leaves_.push_back(v);
            }
        }
        std::sort(leaves_.begin(), leaves_.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return nodes_[a].lo < nodes_[b].lo; });
        leaf_.make(n_);
        api::parallel::for_each_piece(leaves_.size(), kLeavesPerTask, [&](std::size_t a, std::size_t b) {
            for (std::size_t i = a; i < b; ++i) {
                const Node& node = nodes_[leaves_[i]];
                for (std::uint32_t m = node.lo; m < node.hi; ++m) leaf_[m] = leaves_[i];
            }
        });
        // Written by label before any walk.
        comp_.make(n_);
        label_.assign(nodes_.size(), kMixed);
        return std::nullopt;
    }

    // The subtree of the node holding positions [lo, hi) with box `box`:
    // a node of more than kGrowApart rows splits here and its halves grow
    // side by side; a smaller node grows its whole subtree here, level by
    // level. Stops (leaving nodes unsplit) once an interruption is seen.
    template <std::size_t D>
    std::unique_ptr<Grown> grow_part(std::uint32_t lo, std::uint32_t hi, const T* box, api::StopLatch& stop) {
        const std::size_t d = dims<D>();
        auto part = std::make_unique<Grown>();
        part->nodes.push_back({lo, hi, 0, 0});
        part->boxes.assign(box, box + 2 * d);
        part->axis.push_back(0);
        part->plane.push_back(T(0));
        if (stop.stop()) return part;
        if (const auto axis = hi - lo > kGrowApart ? widest_side(lo, hi, box) : std::nullopt) {
            std::vector<T> halves(4 * d);
            const auto [cut, plane] = split<D>(lo, hi, *axis, box, halves.data(), halves.data() + 2 * d);
            part->axis[0] = *axis;
            part->plane[0] = plane;
            api::parallel::side_by_side(
                [&, cut = cut] { part->below[0] = grow_part<D>(lo, cut, halves.data(), stop); },
                [&, cut = cut] { part->below[1] = grow_part<D>(cut, hi, halves.data() + 2 * d, stop); });
            return part;
        }
        for (std::size_t v = 0; v < part->nodes.size(); ++v) {
            const Node node = part->nodes[v];
            const auto axis = widest_side(node.lo, node.hi, part->boxes.data() + v * 2 * d);
            if (!axis) continue;
            const auto left = static_cast<std::uint32_t>(part->nodes.size());
            part->nodes.push_back({node.lo, 0, 0, 0});
            part->nodes.push_back({0, node.hi, 0, 0});
            part->boxes.resize(part->nodes.size() * 2 * d);
            part->axis.resize(part->nodes.size(), 0);
            part->plane.resize(part->nodes.size(), T(0));
            T* boxes = part->boxes.data();
            const auto [cut, plane] = split<D>(node.lo, node.hi, *axis, boxes + v * 2 * d,
                                               boxes + std::size_t{left} * 2 * d, boxes + std::size_t{left + 1} * 2 * d);
            part->nodes[v].left = left;
            part->nodes[v].right = left + 1;
            part->nodes[left].hi = cut;
            part->nodes[left + 1].lo = cut;
            part->axis[v] = *axis;
            part->plane[v] = plane;
        }
        for (std::uint32_t m = lo; m < hi; ++m) position_[perm_[m]] = m;
        return part;
    }

    // The nodes of the parts numbered level by level from the root (the
    // children of a node next to each other, in the order of their
    // parents) into the tree's arrays.
    void number_levels(const Grown& top) {
        const std::size_t d = d_;
        std::vector<std::pair<const Grown*, std::uint32_t>> order{{&top, 0}};
        auto take = [&](const Grown* part, std::uint32_t v) {
            order.push_back({part, v});
            nodes_.push_back({part->nodes[v].lo, part->nodes[v].hi, 0, 0});
            const T* box = part->boxes.data() + std::size_t{v} * 2 * d;
            boxes_.insert(boxes_.end(), box, box + 2 * d);
        };
        nodes_.clear();
        boxes_.clear();
        nodes_.push_back({top.nodes[0].lo, top.nodes[0].hi, 0, 0});
        boxes_.assign(top.boxes.begin(), top.boxes.begin() + 2 * d);
        for (std::size_t u = 0; u < order.size(); ++u) {
            const auto [part, v] = order[u];
            const Node& node = part->nodes[v];
            const bool apart = v == 0 && part->below[0];
            if (!apart && node.left == 0) continue;
            nodes_[u].left = static_cast<std::uint32_t>(order.size());
            nodes_[u].right = nodes_[u].left + 1;
            if (apart) {
                take(part->below[0].get(), 0);
                take(part->below[1].get(), 0);
            } else {
                take(part, node.left);
                take(part, node.right);
            }
        }
        axis_.assign(order.size(), 0);
        plane_.assign(order.size(), T(0));
        for (std::size_t u = 0; u < order.size(); ++u) {
            if (nodes_[u].left == 0) continue;
            axis_[u] = order[u].first->axis[order[u].second];
            plane_[u] = order[u].first->plane[order[u].second];
        }
    }

    // The axis a node with rows [lo, hi) and box `box` splits on, if it
    // splits: it holds more than kPassBucket rows and its box has a side of
    // positive width; its axis is then the widest side (the first of equal
    // widths).
    std::optional<std::uint32_t> widest_side(std::uint32_t lo, std::uint32_t hi, const T* box) const {
        const std::size_t d = d_;
        if (hi - lo <= kPassBucket) return std::nullopt;
        std::size_t axis = 0;
        T width = T(0);
        for (std::size_t j = 0; j < d; ++j) {
            const T w = box[d + j] - box[j];
            if (w > width) width = w, axis = j;
        }
        if (!(width > T(0))) return std::nullopt;
        return static_cast<std::uint32_t>(axis);
    }

    // Splits the rows [lo, hi) of a node with box `box` at the middle of
    // `axis`: the rows partitioned (the rows at most the middle first), the
    // boxes of both parts taken; returns where the second part starts and
    // the splitting plane's value. When rounding puts the middle at the
    // side's top, the rows below the top come first, so both parts hold
    // rows. Every row of the first part lies on or below the plane, every
    // row of the other on or above it.
    template <std::size_t D>
    std::pair<std::uint32_t, T> split(std::uint32_t lo, std::uint32_t hi, std::size_t axis, const T* box, T* left,
                                      T* right) {
        const std::size_t d = d_;
        const T top = box[d + axis];
        const T middle = box[axis] / 2 + top / 2;
        std::uint32_t cut = partition<D>(lo, hi, axis, [&](T x) { return x <= middle; }, left, right);
        if (cut != lo && cut != hi) return {cut, middle};
        cut = partition<D>(lo, hi, axis, [&](T x) { return x < top; }, left, right);
        return {cut, top};
    }

    // Reorders positions [lo, hi) (ids and rows together) so that the rows
    // whose value on `axis` satisfies `first` come first, and takes the
    // boxes of both parts (each row is placed once); returns where the
    // others start.
    template <std::size_t D, class First>
    std::uint32_t partition(std::uint32_t lo, std::uint32_t hi, std::size_t axis, First&& first, T* first_box,
                            T* other_box) {
        const std::size_t d = dims<D>();
        T* rows = rows_.data();
        auto row = [&](std::uint32_t m) { return rows + std::size_t{m} * d; };
        clear(first_box);
        clear(other_box);
        for (;;) {
            while (lo < hi && first(row(lo)[axis])) include<D>(first_box, row(lo++));
            while (lo < hi && !first(row(hi - 1)[axis])) include<D>(other_box, row(--hi));
            if (hi - lo < 2) return lo;
            std::swap(perm_[lo], perm_[hi - 1]);
            T* a = row(lo);
            T* b = row(hi - 1);
            for (std::size_t j = 0; j < d; ++j) std::swap(a[j], b[j]);
            include<D>(first_box, row(lo++));
            include<D>(other_box, row(--hi));
        }
    }

    api::View2D<T> data_;
    std::size_t n_;
    std::size_t d_;
    api::BlockArray<std::uint32_t> perm_;  // point id at each position
    api::BlockArray<std::uint32_t> position_;  // position of each point id
    api::BlockArray<T> rows_;  // the row of perm[m] at position m
    std::vector<Node> nodes_;
    std::vector<T> boxes_;                 // per node: d lows, then d highs
    std::vector<std::uint32_t> leaves_;
    std::vector<std::uint32_t> up_;        // parent of each node (0 for the root)
    std::size_t depth_ = 0;                // levels below the root
    std::vector<std::uint32_t> axis_;      // splitting plane of each inner node: its axis
    std::vector<T> plane_;                 // and its value
    api::BlockArray<std::uint32_t> leaf_;  // leaf of each position
    api::BlockArray<std::uint32_t> comp_;  // root of the point at each position
    std::vector<std::uint32_t> label_;     // per node: the root of all its points, or kMixed
};

}  // namespace cluster::search_mst
