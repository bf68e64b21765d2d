// The least reach from points to other components over a kd-tree built for
// the call: the step of the Boruvka constructions (single link, HDBSCAN)
// that tells every component the weight of its cheapest outgoing edge.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/allocation.hpp"
#include "api/parallel.hpp"
#include "search/context.hpp"
#include "search/kdtree.hpp"
#include "search/neighbors.hpp"

namespace search {

// For fixed components, the least reach from a point to any point of another
// component, where the reach of points p and q at distance d is
// Reach{}(core[p], core[q], d), never below either core value (mutual
// reachability; with all core values 0 it is the distance itself). The
// kd-tree's nodes carry the bounding box and the least core value of their
// points: a node is passed over when its box lies beyond the bound, when its
// least core value does, or when all its points lie in the query's
// component. Every distance is measured with the same kernel as the
// priority searchers' streams, so the value is exactly the one a complete
// search of the point would reach. Requires data whose distances the kd-tree
// serves (kd_tree_serves).
template <class T, class Reach>
class OutsideReach {
public:
    // Over a kd-tree built for the call; the interruption that stopped the
    // tree's build, if one did.
    static api::Result<OutsideReach> build(const SearchContext<T>& context, std::span<const T> core) {
        auto tree = kd_tree_build(context.data, context.distance->kind());
        if (!tree) return std::move(tree).error();
        return OutsideReach(context, core, std::move(*tree));
    }

    OutsideReach(const SearchContext<T>& context, std::span<const T> core, KdTree<T> tree)
        : context_(context),
          core_(core),
          tree_(std::move(tree)),
          comp_(tree_.n),
          run_end_(tree_.n) {
        // The walks prune by the nodes' boxes, never by the split planes:
        // the tree's split axes and values go (12 bytes a point in double
        // precision, held to the end of the run otherwise).
        tree_.axis = std::vector<std::uint32_t>();
        tree_.split = std::vector<T>();
        const std::size_t d = tree_.d;
        // Nodes level by level from the root: a parent always precedes its
        // children, and the nodes of a level are consecutive (level_ends).
        nodes_.push_back({0, static_cast<std::uint32_t>(tree_.n), 0, 0, T(0)});
        std::vector<std::size_t> level_ends;
        for (std::size_t v = 0; v < nodes_.size(); ++v) {
            if (level_ends.empty() || v == level_ends.back()) level_ends.push_back(nodes_.size());
            const std::uint32_t lo = nodes_[v].lo, hi = nodes_[v].hi;
            if (hi - lo <= kKdBucket) continue;
            const std::uint32_t m = lo + (hi - lo) / 2;
            nodes_[v].left = static_cast<std::uint32_t>(nodes_.size());
            nodes_.push_back({lo, m, 0, 0, T(0)});
            nodes_[v].right = static_cast<std::uint32_t>(nodes_.size());
            nodes_.push_back({m + 1, hi, 0, 0, T(0)});
        }
        // The groups: from each leaf's first position to the next leaf's
        // (the first from position 0), the leaves taken in position order.
        std::vector<std::uint32_t> starts;
        for (std::vector<std::uint32_t> todo{0}; !todo.empty();) {
            const Node& node = nodes_[todo.back()];
            todo.pop_back();
            if (node.left == 0) {
                starts.push_back(node.lo);
            } else {
                todo.push_back(node.right);
                todo.push_back(node.left);
            }
        }
        for (std::size_t i = 0; i < starts.size(); ++i) {
            const std::uint32_t lo = i == 0 ? 0 : starts[i];
            const std::uint32_t hi = i + 1 < starts.size() ? starts[i + 1] : static_cast<std::uint32_t>(tree_.n);
            groups_.push_back({lo, hi});
        }
        // The boxes and least core values from the leaves up, a level at a
        // time (each node's from its own points and its children's), the
        // nodes of a level on the pool.
        boxes_.assign(api::require_buffer<T>(nodes_.size(), 2 * d), T(0));
        auto sweep = [&](std::size_t v) {
            Node& node = nodes_[v];
            T* lo = boxes_.data() + v * 2 * d;
            T* hi = lo + d;
            std::fill(lo, hi, kInfinity<T>);
            std::fill(hi, hi + d, -kInfinity<T>);
            T least = kInfinity<T>;
            auto take = [&](std::uint32_t m) {
                const T* row = tree_.row_at_position(m);
                for (std::size_t j = 0; j < d; ++j) {
                    lo[j] = std::fmin(lo[j], row[j]);
                    hi[j] = std::fmax(hi[j], row[j]);
                }
                least = std::fmin(least, core_[tree_.perm[m]]);
            };
            if (node.left == 0) {
                for (std::uint32_t m = node.lo; m < node.hi; ++m) take(m);
            } else {
                take(node.lo + (node.hi - node.lo) / 2);
                for (const std::uint32_t c : {node.left, node.right}) {
                    const T* clo = boxes_.data() + std::size_t{c} * 2 * d;
                    for (std::size_t j = 0; j < d; ++j) {
                        lo[j] = std::fmin(lo[j], clo[j]);
                        hi[j] = std::fmax(hi[j], clo[d + j]);
                    }
                    least = std::fmin(least, nodes_[c].least_core);
                }
            }
            node.least_core = least;
        };
        for (std::size_t level = level_ends.size(); level-- > 0;) {
            const std::size_t begin = level == 0 ? 0 : level_ends[level - 1];
            api::parallel::for_each_piece(level_ends[level] - begin, 256, [&](std::size_t lo, std::size_t hi) {
                for (std::size_t v = begin + lo; v < begin + hi; ++v) sweep(v);
            });
        }
    }

    // Takes the components (the root of every point) for the searches that
    // follow.
    void label(const std::vector<std::uint32_t>& roots) {
        const std::size_t n = tree_.n;
        constexpr std::size_t kPiece = 8192;
        api::parallel::for_each_piece(n, kPiece, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t m = lo; m < hi; ++m) comp_[m] = roots[tree_.perm[m]];
        });
        // The ends of the runs, a piece at a time on the pool: a run that
        // goes on into the next piece is marked, then its end taken from
        // that piece's first position once every piece is done.
        constexpr std::uint32_t kOpen = ~std::uint32_t{0};
        api::parallel::for_each_piece(n, kPiece, [&](std::size_t lo, std::size_t hi) {
            run_end_[hi - 1] = hi < n && comp_[hi] == comp_[hi - 1] ? kOpen : static_cast<std::uint32_t>(hi);
            for (std::size_t m = hi - 1; m-- > lo;)
                run_end_[m] = comp_[m + 1] == comp_[m] ? run_end_[m + 1] : static_cast<std::uint32_t>(m + 1);
        });
        const std::size_t pieces = (n + kPiece - 1) / kPiece;
        if (pieces < 2) return;
        // The end of each piece's open run: the next piece's first end.
        std::vector<std::uint32_t> carried(pieces, kOpen);
        for (std::size_t k = pieces - 1; k-- > 0;) {
            const std::uint32_t next = run_end_[(k + 1) * kPiece];
            carried[k] = next == kOpen ? carried[k + 1] : next;
        }
        api::parallel::for_each_piece((pieces - 1) * kPiece, kPiece, [&](std::size_t lo, std::size_t hi) {
            const std::uint32_t end = carried[lo / kPiece];
            for (std::size_t m = hi; m-- > lo && run_end_[m] == kOpen;) run_end_[m] = end;
        });
    }

    // One point of a group search: its component, the bound on its least
    // reach (lowered as reaches are found), the least reach found (+inf
    // for none) with the smallest point id at that reach, and, when none was
    // found, a value below every reach from it to another component.
    struct Query {
        std::uint32_t p;
        std::uint32_t r;
        T best;
        T found;
        T floor;
        std::uint32_t near;
    };

    struct GroupScratch {
        std::vector<std::pair<std::uint32_t, T>> stack;
        std::vector<T> box;
    };

    // The point groups of the group searches: runs of consecutive
    // positions, one per leaf with the positions up to the next leaf, so
    // that the points of a group lie close together. Yields (lo, hi)
    // position ranges in position order.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& groups() const { return groups_; }

    std::uint32_t point_at(std::uint32_t m) const { return tree_.perm[m]; }

    // The least reach of each point of a group to a point outside its
    // component, when it is at most the component's bound `bound(r)` (read
    // again as the walk goes, it may fall meanwhile). One walk serves the
    // group, pruned by the distance between the box of the group's rows and
    // a node's box; within a leaf, by the distance from each point's row.
    template <class Bound>
    void least_group(std::span<Query> qs, Bound&& bound, GroupScratch& s) const {
        walk(qs, bound, [](Query& x, std::uint32_t id, T reach) {
            if (!(reach <= x.best)) return;
            if (reach < x.found || id < x.near) x.near = id;
            x.best = x.found = reach;
        }, s);
    }

    // Every point outside component r at reach exactly `w` from point p, in
    // ascending id order, into `out`.
    void at_reach(std::uint32_t p, std::uint32_t r, T w, std::vector<std::uint32_t>& out, GroupScratch& s) const {
        out.clear();
        Query q{p, r, w, w, w, 0};
        walk(std::span<Query>(&q, 1), [w](std::uint32_t) { return w; },
             [&out](Query& x, std::uint32_t id, T reach) {
                 if (reach == x.best) out.push_back(id);
             },
             s);
        std::sort(out.begin(), out.end());
    }

    // Whether every point outside component r lies at reach above `bound`
    // from every point of node v, all of whose points lie in r: the walks
    // of v's points cannot then find a reach at most `bound`. The reach
    // from any point of v to a point q is at least q's core value, v's
    // least core value and the gap between v's box and q's row, so one walk
    // from v's box settles all of its points; it stops at the first point
    // that the box does not set beyond the bound.
    bool node_clear(std::uint32_t v, std::uint32_t r, T bound, GroupScratch& s) const {
        if (nodes_[v].least_core > bound) return true;
        bool clear = true;
        with_kd_metric<T>(context_.distance->kind(), [&](auto metric) {
            using M = decltype(metric);
            const T reduced = M::to_reduced(bound);
            const std::size_t d = tree_.d;
            const T* vlo = boxes_.data() + std::size_t{v} * 2 * d;
            const T* vhi = vlo + d;
            auto beyond = [&](std::uint32_t m) {
                if (comp_[m] == r || core_[tree_.perm[m]] > bound) return true;
                const T* row = tree_.row_at_position(m);
                return box_gap_bound<M>(vlo, vhi, row, row, d) > reduced;
            };
            s.stack.clear();
            s.stack.push_back({0, box_bound<M>(vlo, vhi, 0)});
            while (!s.stack.empty()) {
                const auto [u, box] = s.stack.back();
                s.stack.pop_back();
                const Node& node = nodes_[u];
                if (box > reduced || node.least_core > bound || (comp_[node.lo] == r && run_end_[node.lo] >= node.hi))
                    continue;
                if (node.left == 0) {
                    for (std::uint32_t m = node.lo; m < node.hi; ++m) {
                        if (!beyond(m)) {
                            clear = false;
                            return;
                        }
                    }
                    continue;
                }
                if (!beyond(node.lo + (node.hi - node.lo) / 2)) {
                    clear = false;
                    return;
                }
                push_children(s, node, [&](std::uint32_t c) { return box_bound<M>(vlo, vhi, c); });
            }
        });
        return clear;
    }

    // The nodes of the tree, for walks over it from outside: node v's
    // positions [lo, hi), its children (0 for a leaf) and whether all its
    // points lie in one component (then that of its first position).
    std::uint32_t node_count() const { return static_cast<std::uint32_t>(nodes_.size()); }
    std::pair<std::uint32_t, std::uint32_t> node_span(std::uint32_t v) const { return {nodes_[v].lo, nodes_[v].hi}; }
    std::pair<std::uint32_t, std::uint32_t> children(std::uint32_t v) const { return {nodes_[v].left, nodes_[v].right}; }
    bool one_component(std::uint32_t v) const { return one_run(nodes_[v].lo, nodes_[v].hi); }
    std::uint32_t component_at(std::uint32_t m) const { return comp_[m]; }
    // Whether positions [lo, hi) all lie in one component.
    bool one_run(std::uint32_t lo, std::uint32_t hi) const { return run_end_[lo] >= hi; }

    // The walk behind both: take(x, id, reach) sees every point `id` outside
    // x's component whose reach from x.p can still be at most x.best (its
    // pruning bound, which take may lower; it starts at bound(x.r) and,
    // while x.found is +inf, falls with bound(x.r) after every leaf).
    template <class Bound, class Take>
    void walk(std::span<Query> qs, Bound&& bound, Take&& take, GroupScratch& s) const {
        api::with_distance<T>(context_.distance->kind(), [&](auto kernel) {
            using K = decltype(kernel);
            with_kd_metric<T>(context_.distance->kind(), [&](auto metric) {
                group_walk<decltype(metric), K>(qs, bound, take, s);
            });
        });
    }

private:
    template <class M, class K, class Bound, class Take>
    void group_walk(std::span<Query> qs, Bound& bound, Take& take, GroupScratch& s) const {
        const std::size_t d = tree_.d;
        s.box.assign(2 * d, T(0));
        T* qlo = s.box.data();
        T* qhi = qlo + d;
        std::fill(qlo, qhi, kInfinity<T>);
        std::fill(qhi, qhi + d, -kInfinity<T>);
        std::uint32_t shared = qs.empty() ? 0 : qs[0].r;
        bool one_component = true;
        for (Query& x : qs) {
            x.best = bound(x.r);
            x.found = kInfinity<T>;
            x.floor = x.best;
            x.near = ~std::uint32_t{0};
            const T* row = tree_.own_row(x.p).data();
            for (std::size_t j = 0; j < d; ++j) {
                qlo[j] = std::fmin(qlo[j], row[j]);
                qhi[j] = std::fmax(qhi[j], row[j]);
            }
            one_component = one_component && x.r == shared;
        }
        // The largest bound of the group's points still searching.
        auto widest = [&] {
            T w = -kInfinity<T>;
            for (const Query& x : qs)
                if (core_[x.p] <= x.best && x.best > w) w = x.best;
            return w;
        };
        T wide = widest();
        auto group_bound = [&](std::uint32_t v) { return box_bound<M>(qlo, qhi, v); };
        auto offer = [&](Query& x, std::uint32_t m) {
            if (comp_[m] == x.r) return;
            const std::uint32_t id = tree_.perm[m];
            const T core_p = core_[x.p];
            if (core_[id] > x.best || core_p > x.best) return;
            const T dd = row_distance<K>(tree_.own_row(x.p).data(), tree_.row_at_position(m), d);
            take(x, id, Reach{}(core_p, core_[id], dd));
        };
        auto open = [&](std::uint32_t v, T box) {
            const Node& node = nodes_[v];
            return !(box > M::to_reduced(wide)) && !(node.least_core > wide) &&
                   !(one_component && comp_[node.lo] == shared && run_end_[node.lo] >= node.hi);
        };
        s.stack.clear();
        if (!(wide == -kInfinity<T>)) s.stack.push_back({0, group_bound(0)});
        while (!s.stack.empty()) {
            const auto [v, box] = s.stack.back();
            s.stack.pop_back();
            if (!open(v, box)) continue;
            const Node& node = nodes_[v];
            if (node.left == 0) {
                for (Query& x : qs) {
                    if (!(core_[x.p] <= x.best)) continue;
                    const T* row = tree_.own_row(x.p).data();
                    if (box_bound<M>(row, row, v) > M::to_reduced(x.best)) continue;
                    for (std::uint32_t m = node.lo; m < node.hi; ++m) offer(x, m);
                }
                for (Query& x : qs) {
                    if (x.found != kInfinity<T>) continue;
                    const T now = bound(x.r);
                    if (now < x.best) x.best = x.floor = now;
                }
                wide = widest();
                continue;
            }
            const std::uint32_t m = node.lo + (node.hi - node.lo) / 2;
            for (Query& x : qs) offer(x, m);
            push_children(s, node, group_bound);
        }
    }

    // The kernel's distance between two rows of the tree's copy, the value
    // KernelRowDistance gives for the caller's rows (the copy holds the same
    // values). Up to eight columns an eight-lane kernel's sum is the plain
    // sum from +0 in column order (each lane holds +0 plus at most one term,
    // the lanes added in column order), written out so that the terms stay
    // in the walk's loop.
    template <class K>
    [[gnu::always_inline]] static T row_distance(const T* q, const T* row, std::size_t len) noexcept {
        if constexpr (std::is_base_of_v<api::dist::EightLaneKernel<T, K>, K>) {
            if (len <= math::kLanes) {
                T total = T(0);
                for (std::size_t j = 0; j < len; ++j) total += K::term(q[j], row[j]);
                return K::finish(total);
            }
        }
        return eval_inline<K>(q, row, len);
    }

    struct Node;

    // Pushes node's children on the walk's stack with their bounds, the
    // nearer on top (taken first).
    template <class BoundOf>
    static void push_children(GroupScratch& s, const Node& node, BoundOf&& bound_of) {
        const T bl = bound_of(node.left), br = bound_of(node.right);
        if (bl <= br) {
            s.stack.push_back({node.right, br});
            s.stack.push_back({node.left, bl});
        } else {
            s.stack.push_back({node.left, bl});
            s.stack.push_back({node.right, br});
        }
    }

    struct Node {
        std::uint32_t lo, hi;
        std::uint32_t left, right;  // 0 for a leaf (the root is no one's child)
        T least_core;
    };

    // The reduced distance between the box [qlo, qhi] (a point when
    // qlo = qhi) and node v's box, lowered by the pruning margin.
    template <class M>
    T box_bound(const T* qlo, const T* qhi, std::uint32_t v) const {
        const std::size_t d = tree_.d;
        const T* lo = boxes_.data() + std::size_t{v} * 2 * d;
        return box_gap_bound<M>(lo, lo + d, qlo, qhi, d);
    }

    const SearchContext<T>& context_;
    std::span<const T> core_;
    KdTree<T> tree_;
    std::vector<Node> nodes_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> groups_;
    std::vector<T> boxes_;                // per node: d lows, then d highs
    std::vector<std::uint32_t> comp_;     // root of the point at each position
    std::vector<std::uint32_t> run_end_;  // end of the run of equal roots from each position
};

}  // namespace search
