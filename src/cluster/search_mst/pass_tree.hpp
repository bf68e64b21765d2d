// The kd-tree of single link's Boruvka kd passes (kd_passes.cpp, its only
// user): the nodes of PassTreeNodes (pass_tree_nodes.hpp), per node the
// component all its points lie in (for the pass at hand), the rows equal to
// others, and the walks. The walks measure with the same kernel as the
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
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/parallel.hpp"
#include "api/result.hpp"
#include "api/working_blocks.hpp"
#include "cluster/search_mst/pass_tree_nodes.hpp"
#include "search/context.hpp"
#include "search/kdtree.hpp"

namespace cluster::search_mst {

template <class T>
class PassTree : public PassTreeNodes<T> {
    using Base = PassTreeNodes<T>;

public:
    using typename Base::Node;
    static constexpr std::uint32_t kMixed = ~std::uint32_t{0};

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
        // The parts the nodes grew in (some 10 bytes a row, freed in small
        // pieces) go back before the passes fill their arrays.
        api::give_back_freed();
        // Written by label before any walk.
        tree.comp_.make(tree.n_);
        tree.label_.assign(tree.nodes_.size(), kMixed);
        return tree;
    }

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
    // with first[m] the position of the first of the group of the row at
    // position m (else leaves it unmade).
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
            for (std::size_t m = a; m < b; ++m) first[m] = static_cast<std::uint32_t>(m);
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
                    std::uint32_t least = order[u];
                    for (v = u + 1; v < order.size() && std::equal(row(order[u]), row(order[u]) + d, row(order[v])); ++v)
                        if (perm_[order[v]] < perm_[least]) least = order[v];
                    for (std::size_t k = u; k < v; ++k) first[order[k]] = least;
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

    // The positions of the K nearest points outside x.p's component at
    // distance at most `within` from it, in (distance, position) order
    // (fewer when fewer lie
    // there), and once K are listed, how many points lie at the last listed
    // distance. `leaf` is the leaf of x.p's position.
    template <class M, std::size_t D, std::size_t K>
    void nearest(QueryOf<K>& x, std::uint32_t leaf, Scratch& s, T within = kInfinity) const {
        x.best = within;
        x.len = 0;
        x.ties = 0;
        walk<M, D>(x, [](QueryOf<K>& q, std::uint32_t id, T dist) { enter(q, id, dist); }, s, leaf);
    }

    // The nearest of every point of leaf v (queries[i] for the point at
    // position lo + i), as nearest gives them: the pairs of the leaf's
    // points measured once for both (the kernel's value is the same either
    // way round), then each point's walk past its own leaf.
    template <class M, std::size_t D, std::size_t K>
    void nearest_of_leaf(std::uint32_t v, QueryOf<K>* queries, Scratch& s) const {
        const std::size_t d = this->template dims<D>();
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
            walk<M, D>(queries[i], [](QueryOf<K>& q, std::uint32_t id, T dist) { enter(q, id, dist); }, s, v, true);
    }

    // The distance between the points at positions m and q as the walks
    // report it, from m's or from q's (the kernel's value is the same
    // either way round): the lists keep positions only, and their distances
    // are measured again when read.
    template <class M, std::size_t D>
    T distance_at(std::uint32_t m, std::uint32_t q) const noexcept {
        const T partial = partial_distance<M, D>(rows_.data() + std::size_t{m} * this->template dims<D>(), q);
        if constexpr (std::is_same_v<M, search::KdEuclidean<T>>) {
            return std::sqrt(partial);
        } else {
            return partial;
        }
    }

    // The positions of every point outside component r at distance exactly
    // `w` from the point at position `at`, in ascending id order, into `out`.
    template <class M, std::size_t D>
    void at_distance(std::uint32_t at, std::uint32_t r, T w, std::vector<std::uint32_t>& out, Scratch& s) const {
        out.clear();
        Query q{perm_[at], at, r, w, 0, 0, {}, {}};
        walk<M, D>(q, [&out, w](Query&, std::uint32_t m, T dist) {
                       if (dist == w) out.push_back(m);
                   },
                   s, this->leaf_of(at));
        std::sort(out.begin(), out.end(), [this](std::uint32_t a, std::uint32_t b) { return perm_[a] < perm_[b]; });
    }

private:
    // The kernel's value for row q and the row at position m before its
    // last step, as the streams measure it: the squared sum for the
    // euclidean kind (whose square root gives the distance), else the
    // distance.
    template <class M, std::size_t D>
    T partial_distance(const T* q, std::uint32_t m) const noexcept {
        const std::size_t d = this->template dims<D>();
        return search::detail::kd_partial<T, M>(q, rows_.data() + std::size_t{m} * d, d);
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

    // The walk of one point from its own leaf `own`: take(x, m, dist) sees
    // every point (at position m) outside x's component whose distance
    // from x.p is at most x.best (x's bound, set by the caller; take may lower it).
    // The point's leaf first, then, climbing to the root, the other child
    // of each node on the way, its subtrees nearer first; a node whose box
    // lies beyond the bound, or whose points all lie in x's component, is
    // passed over, and in a leaf each row beyond the bound. With own_seen
    // the point's leaf is passed over (its points were taken already).
    template <class M, std::size_t D, class Q, class Take>
    void walk(Q& x, Take&& take, Scratch& s, std::uint32_t own, bool own_seen = false) const {
        const std::size_t d = this->template dims<D>();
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

    using Base::kInfinity;
    using Base::with_cols;
    using Base::n_;
    using Base::d_;
    using Base::perm_;
    using Base::rows_;
    using Base::nodes_;
    using Base::boxes_;
    using Base::leaves_;
    using Base::up_;
    using Base::depth_;
    using Base::axis_;
    using Base::plane_;

    // Leaves a task of the labelling takes: some 3,000 points (a leaf holds
    // 20-odd on average), so that 20k points make a task a thread.
    static constexpr std::size_t kLeavesPerPiece = 128;

    explicit PassTree(const api::View2D<T>& data) : Base(data) {}

    // The reduced distance between row q and node v's box, lowered by the
    // pruning margin.
    template <class M, std::size_t D>
    T box_bound(const T* q, std::uint32_t v) const noexcept {
        const std::size_t d = this->template dims<D>();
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

    api::BlockArray<std::uint32_t> comp_;  // root of the point at each position
    std::vector<std::uint32_t> label_;     // per node: the root of all its points, or kMixed
};

}  // namespace cluster::search_mst
