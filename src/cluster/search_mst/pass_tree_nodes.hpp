// The nodes of the pass tree (pass_tree.hpp), grown over a copy of the rows:
// buckets of up to kPassBucket rows, each node split at the middle of its
// box's widest side, every node's box, splitting plane and parent, the
// leaves in position order (a walk is told its point's leaf, or finds it
// from the root: leaf_of). The growing is
// this file's only work; PassTree, its one user, adds the components and
// the walks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/allocation.hpp"
#include "api/interrupt.hpp"
#include "api/parallel.hpp"
#include "api/result.hpp"
#include "api/working_blocks.hpp"

namespace cluster::search_mst {

// Rows a leaf holds at most (a leaf of equal rows may hold more: its box
// has no side to split).
inline constexpr std::uint32_t kPassBucket = 32;

template <class T>
class PassTreeNodes {
public:
    struct Node {
        std::uint32_t lo, hi;
        std::uint32_t left, right;  // 0 for a leaf (the root is no one's child)
    };

    const Node& node(std::uint32_t v) const noexcept { return nodes_[v]; }
    // The leaves in position order (the walks go a leaf at a time).
    const std::vector<std::uint32_t>& leaves() const noexcept { return leaves_; }
    // The leaf holding position m, from the root down (a node's left child
    // holds the lower positions).
    std::uint32_t leaf_of(std::uint32_t m) const noexcept {
        std::uint32_t v = 0;
        while (nodes_[v].left != 0) v = m < nodes_[nodes_[v].left].hi ? nodes_[v].left : nodes_[v].right;
        return v;
    }
    std::uint32_t id_at(std::uint32_t m) const noexcept { return perm_[m]; }

protected:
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

    static constexpr T kInfinity = std::numeric_limits<T>::infinity();

    explicit PassTreeNodes(const api::View2D<T>& data) : data_(data), n_(data.rows), d_(data.cols) {}

    template <std::size_t D>
    std::size_t dims() const noexcept {
        if constexpr (D == 0) {
            return d_;
        } else {
            return D;
        }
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
    api::BlockArray<T> rows_;  // the row of perm[m] at position m
    std::vector<Node> nodes_;
    std::vector<T> boxes_;                 // per node: d lows, then d highs
    std::vector<std::uint32_t> leaves_;
    std::vector<std::uint32_t> up_;        // parent of each node (0 for the root)
    std::size_t depth_ = 0;                // levels below the root
    std::vector<std::uint32_t> axis_;      // splitting plane of each inner node: its axis
    std::vector<T> plane_;                 // and its value
};

}  // namespace cluster::search_mst
