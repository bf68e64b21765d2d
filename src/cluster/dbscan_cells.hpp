// DBSCAN over a kd-tree of low-dimensional data by a grid of cells.
//
// The finite points are put in cells of a grid whose side is a little below
// eps / sqrt(d) (eps / d for manhattan), so the points of one cell usually
// lie within eps of each other. Each cell keeps the bounding box of its own
// points, and every decision the boxes take is exact for the kernel's
// computed distances, not only in real arithmetic: a coordinate difference
// between two points of two boxes is at least the boxes' gap on that axis
// and at most their spread, the rounding of a difference, a square, an
// absolute value, a sum of non-negative terms and a square root is monotone,
// and so the kernel applied to the per-axis gaps (spreads) in the same
// summation order is a lower (upper) bound of the kernel's value for every
// such pair. Hence:
// - a cell whose spread bound is <= eps (a "complete" cell) holds points
//   that all list each other; with at least min_points of them they are all
//   core points, and its core points are one component;
// - a cell whose gap bound to another is > eps holds no neighbour of it;
// - a point whose spread bound to a cell is <= eps lists the whole cell.
// The cells searched around a cell are those within a window of whole
// cells; the window is checked once against the kernel's value for the
// smallest difference that lies outside it, and data for which the kernel
// could still put such points within eps (squares that underflow at a tiny
// eps) take the general path.
// The core test counts a point's neighbours only up to min_points, the union
// joins two cells' components only while they differ, and the border points
// (fewer than min_points neighbours each) read their own lists: the labels
// are those of the range lists of the kd-tree, bit for bit.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "api/interrupt.hpp"
#include "api/result.hpp"
#include "search/context.hpp"
#include "search/kdtree.hpp"
#include "search/rows.hpp"

namespace cluster::cells {

inline constexpr std::size_t kMaxDims = 3;
// Grids whose per-axis cell count exceeds this are left to the general path:
// below it, a cell coordinate computed in double is off by far less than one
// cell, which the neighbour reach allows for.
inline constexpr double kMaxCellsPerAxis = 0x1p40;
inline constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();

struct NoScratch {};

template <class T, class M, class Forest>
class CellRun {
    using K = typename M::Kernel;

public:
    CellRun(const search::KdTree<T>& tree, T eps, std::uint64_t min_points)
        : tree_(tree), eps_(eps), min_points_(min_points), n_(tree.n), d_(tree.d) {}

    // False when the grid does not serve this data (then nothing is built).
    bool layout() {
        const double reach = std::is_same_v<M, search::KdSqEuclidean<T>> ? std::sqrt(double(eps_)) : double(eps_);
        const double across = std::is_same_v<M, search::KdManhattan<T>> ? double(d_) : std::sqrt(double(d_));
        // Slightly below the exact side, so that a full cell's spread stays
        // within eps after rounding.
        side_ = reach / across * 0.999;
        if (!(side_ > 0) || !std::isfinite(side_)) return false;
        // Slots and point ids are 32-bit here; larger inputs take the general path.
        if (n_ >= kNoSlot) return false;
        reach_cells_ = static_cast<std::int64_t>(std::floor(reach / side_ + 0.01)) + 1;
        if (!window_exact()) return false;
        std::int64_t window = 1;
        for (std::size_t j = 0; j < d_; ++j) window *= 2 * reach_cells_ + 1;
        if (window > 125) return false;

        std::array<double, kMaxDims> lo, hi;
        lo.fill(std::numeric_limits<double>::infinity());
        hi.fill(-std::numeric_limits<double>::infinity());
        std::size_t finite = 0;
        for (std::size_t m = 0; m < n_; ++m) {
            const T* p = tree_.row_at_position(m);
            if (!finite_row(p)) continue;
            ++finite;
            for (std::size_t j = 0; j < d_; ++j) {
                lo[j] = std::min(lo[j], double(p[j]));
                hi[j] = std::max(hi[j], double(p[j]));
            }
        }
        double total = 1;
        for (std::size_t j = 0; j < d_; ++j) {
            const double span = finite == 0 ? 0.0 : (hi[j] - lo[j]) / side_;
            if (!(span <= kMaxCellsPerAxis)) return false;
            axis_cells_[j] = static_cast<std::uint64_t>(span) + 1;
            total *= double(axis_cells_[j]);
        }
        if (!(total < 0x1p62)) return false;
        origin_ = lo;

        // (cell key, position) of every finite point, in key order.
        std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
        keyed.reserve(finite);
        for (std::size_t m = 0; m < n_; ++m) {
            const T* p = tree_.row_at_position(m);
            if (!finite_row(p)) continue;
            std::uint64_t key = 0;
            for (std::size_t j = 0; j < d_; ++j) {
                auto c = static_cast<std::uint64_t>(std::floor((double(p[j]) - origin_[j]) / side_));
                key = key * axis_cells_[j] + std::min(c, axis_cells_[j] - 1);
            }
            keyed.emplace_back(key, static_cast<std::uint32_t>(m));
        }
        std::sort(keyed.begin(), keyed.end());

        points_.resize(api::require_buffer<T>(finite, d_));
        slot_id_.resize(finite);
        slot_of_id_.assign(n_, kNoSlot);
        for (std::size_t k = 0; k < finite; ++k) {
            const std::size_t m = keyed[k].second;
            const T* p = tree_.row_at_position(m);
            std::copy(p, p + d_, points_.data() + k * d_);
            const std::uint32_t id = tree_.perm[m];
            VN_CHECK(id < n_, "index out of bounds: the index listed a point the data does not have");
            slot_id_[k] = id;
            slot_of_id_[id] = static_cast<std::uint32_t>(k);
            if (k == 0 || keyed[k].first != keyed[k - 1].first) {
                key_.push_back(keyed[k].first);
                start_.push_back(k);
            }
        }
        start_.push_back(finite);
        const std::size_t cells = key_.size();
        box_lo_.resize(cells * d_);
        box_hi_.resize(cells * d_);
        complete_.assign(cells, 0);
        for (std::size_t c = 0; c < cells; ++c) {
            T* blo = box_lo_.data() + c * d_;
            T* bhi = box_hi_.data() + c * d_;
            std::copy(row(start_[c]), row(start_[c]) + d_, blo);
            std::copy(row(start_[c]), row(start_[c]) + d_, bhi);
            for (std::size_t k = start_[c] + 1; k < start_[c + 1]; ++k)
                for (std::size_t j = 0; j < d_; ++j) {
                    blo[j] = std::min(blo[j], row(k)[j]);
                    bhi[j] = std::max(bhi[j], row(k)[j]);
                }
            complete_[c] = box_far(c, c) <= eps_;
        }
        return true;
    }

    // Fills the neighbour cells of every cell (itself first, then the cells
    // that may hold a point within eps of one of its points, in key order).
    std::optional<api::Error> link_cells() {
        const std::size_t cells = key_.size();
        std::vector<std::uint32_t> count(cells);
        if (auto e = search::for_each_row<NoScratch>(cells, [&](std::size_t c, NoScratch&) {
                if (auto e = interrupted()) return e;
                std::uint32_t k = 0;
                near_cells(c, [&](std::size_t) { ++k; });
                count[c] = k;
                return std::optional<api::Error>();
            }))
            return e;
        near_start_.resize(cells + 1);
        near_start_[0] = 0;
        for (std::size_t c = 0; c < cells; ++c) near_start_[c + 1] = near_start_[c] + count[c];
        near_.resize(near_start_[cells]);
        return search::for_each_row<NoScratch>(cells, [&](std::size_t c, NoScratch&) {
            std::size_t at = near_start_[c];
            near_cells(c, [&](std::size_t b) { near_[at++] = static_cast<std::uint32_t>(b); });
            return std::optional<api::Error>();
        });
    }

    // The core test of every slot: a complete cell of at least min_points
    // points is all core; other points count their neighbours up to
    // min_points.
    std::optional<api::Error> core_test() {
        core_.assign(slot_id_.size(), 0);
        return search::for_each_row<NoScratch>(key_.size(), [&](std::size_t c, NoScratch&) {
            if (auto e = interrupted()) return e;
            if (complete_[c] && size(c) >= min_points_) {
                std::fill(core_.begin() + start_[c], core_.begin() + start_[c + 1], 1);
                return std::optional<api::Error>();
            }
            for (std::size_t k = start_[c]; k < start_[c + 1]; ++k) core_[k] = count_reaches(c, k);
            return std::optional<api::Error>();
        });
    }

    // Joins the components of core slots that list each other.
    std::optional<api::Error> join(Forest& forest) {
        return search::for_each_row<NoScratch>(key_.size(), [&](std::size_t a, NoScratch&) {
            if (auto e = interrupted()) return e;
            const std::size_t first = first_core(a);
            if (first == kNone) return std::optional<api::Error>();
            if (complete_[a]) {
                for (std::size_t k = first + 1; k < start_[a + 1]; ++k)
                    if (core_[k]) forest.unite(first, k);
            } else {
                join_pairs(forest, a, a);
            }
            for (std::size_t i = near_start_[a] + 1; i < near_start_[a + 1]; ++i) {
                const std::size_t b = near_[i];
                if (b < a) continue;
                const std::size_t other = first_core(b);
                if (other == kNone) continue;
                if (complete_[a] && complete_[b]) {
                    if (forest.find(first) == forest.find(other)) continue;
                    if (box_far(a, b) <= eps_ || any_pair(a, b)) forest.unite(first, other);
                } else {
                    join_pairs(forest, a, b);
                }
            }
            return std::optional<api::Error>();
        });
    }

    // Labels by point id: a core slot its component's number, a non-core
    // slot the lowest number among the core slots it lists (`nearest`
    // false) or the number of the first of them in (distance, id) order,
    // -1 without one; points outside the grid -1.
    std::optional<api::Error> labels(Forest& forest, bool nearest, std::vector<std::int64_t>& out) {
        const std::size_t slots = slot_id_.size();
        std::vector<std::int64_t> number(slots, -1);
        std::int64_t next = 0;
        for (std::size_t id = 0; id < n_; ++id) {
            const std::uint32_t k = slot_of_id_[id];
            if (k == kNoSlot || !core_[k]) continue;
            const std::uint64_t root = forest.find(k);
            if (number[root] < 0) number[root] = next++;
        }
        out.assign(n_, -1);
        if (auto text = api::check_interrupted()) return api::Error::runtime(*text);
        return search::for_each_row<NoScratch>(key_.size(), [&](std::size_t c, NoScratch&) {
            if (auto e = interrupted()) return e;
            for (std::size_t k = start_[c]; k < start_[c + 1]; ++k)
                out[slot_id_[k]] = core_[k] ? number[forest.find(k)] : border_label(c, k, nearest, forest, number);
            return std::optional<api::Error>();
        });
    }

    std::size_t slots() const noexcept { return slot_id_.size(); }

private:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

    static std::optional<api::Error> interrupted() {
        if (api::interrupt_requested()) return api::Error::interrupted();
        return std::nullopt;
    }

    bool finite_row(const T* p) const noexcept {
        for (std::size_t j = 0; j < d_; ++j)
            if (!std::isfinite(p[j])) return false;
        return true;
    }

    const T* row(std::size_t k) const noexcept { return points_.data() + k * d_; }
    std::size_t size(std::size_t c) const noexcept { return start_[c + 1] - start_[c]; }
    const T* lo(std::size_t c) const noexcept { return box_lo_.data() + c * d_; }
    const T* hi(std::size_t c) const noexcept { return box_hi_.data() + c * d_; }

    // The kernel's distance from slot p to slot q, p the listing point.
    T dist(std::size_t p, std::size_t q) const noexcept { return search::eval_inline<K>(row(p), row(q), d_); }

    // The kernel applied to per-axis offsets v (from zero, in the kernel's
    // own summation order).
    T bound(const std::array<T, kMaxDims>& v) const noexcept {
        const std::array<T, kMaxDims> zero{};
        return search::eval_inline<K>(zero.data(), v.data(), d_);
    }

    static T larger(T a, T b) noexcept { return a > b ? a : b; }

    // The largest value of T at most x >= 0 (T's largest finite value for
    // any x beyond it).
    static T at_most(double x) noexcept {
        if (!(x < double(std::numeric_limits<T>::max()))) return std::numeric_limits<T>::max();
        const T t = static_cast<T>(x);
        return double(t) > x ? std::nextafter(t, T(0)) : t;
    }

    // Whether the window of near_cells, which leaves out the cells more than
    // reach_cells_ apart on some axis, holds every neighbour by the kernel's
    // own arithmetic. Two points of such cells differ on that axis by more
    // than (reach_cells_ - 2^-11) * side_ in real arithmetic: below
    // kMaxCellsPerAxis cells a cell coordinate computed in double is off by
    // less than 2^-12 of a cell (two roundings relative to at most 2^40),
    // and side_ >= 2^-1020 keeps the product below a normal number. Their
    // computed difference on that axis is then at least `gap`, and since
    // rounding is monotone and the kernel's terms are non-negative, their
    // computed distance is at least the kernel's value for `gap` on one axis
    // and 0 on the others. The window is exact when that value is > eps; it
    // is not where squares underflow (a tiny eps puts points of far cells at
    // distance 0), and then the general path serves. Every other decision of
    // the cells is a kernel bound already (see the file comment).
    bool window_exact() const noexcept {
        if (!(side_ >= 0x1p-1020)) return false;
        // One column: the sum from 0 of one term and zeros is that term.
        const T zero = T(0);
        const T gap = at_most((double(reach_cells_) - 0x1p-10) * side_ * (1 - 0x1p-20));
        return search::eval_inline<K>(&zero, &gap, 1) > eps_;
    }

    // Lower bound of the distance of any two points of cells a and b.
    T box_gap(std::size_t a, std::size_t b) const noexcept {
        std::array<T, kMaxDims> v{};
        for (std::size_t j = 0; j < d_; ++j) v[j] = larger(T(0), larger(lo(b)[j] - hi(a)[j], lo(a)[j] - hi(b)[j]));
        return bound(v);
    }

    // Upper bound of the distance of any two points of cells a and b.
    T box_far(std::size_t a, std::size_t b) const noexcept {
        std::array<T, kMaxDims> v{};
        for (std::size_t j = 0; j < d_; ++j)
            v[j] = larger(std::fabs(hi(a)[j] - lo(b)[j]), std::fabs(hi(b)[j] - lo(a)[j]));
        return bound(v);
    }

    // Lower bound of the distance from point p to any point of cell b.
    T point_gap(const T* p, std::size_t b) const noexcept {
        std::array<T, kMaxDims> v{};
        for (std::size_t j = 0; j < d_; ++j) v[j] = larger(T(0), larger(lo(b)[j] - p[j], p[j] - hi(b)[j]));
        return bound(v);
    }

    // Upper bound of the distance from point p to any point of cell b.
    T point_far(const T* p, std::size_t b) const noexcept {
        std::array<T, kMaxDims> v{};
        for (std::size_t j = 0; j < d_; ++j) v[j] = larger(std::fabs(p[j] - lo(b)[j]), std::fabs(p[j] - hi(b)[j]));
        return bound(v);
    }

    // Calls visit(b) for cell c itself and then for every other cell within
    // the reach of c in key order whose gap bound to c is <= eps.
    template <class Visit>
    void near_cells(std::size_t c, Visit&& visit) const {
        visit(c);
        std::array<std::int64_t, kMaxDims> at{};
        std::uint64_t key = key_[c];
        for (std::size_t j = d_; j-- > 0;) {
            at[j] = static_cast<std::int64_t>(key % axis_cells_[j]);
            key /= axis_cells_[j];
        }
        const std::int64_t r = reach_cells_;
        // Every combination of the leading axes' offsets; the last axis is a
        // run of consecutive keys.
        std::array<std::int64_t, kMaxDims> off{};
        for (std::size_t j = 0; j + 1 < d_; ++j) off[j] = -r;
        const std::size_t last = d_ - 1;
        for (;;) {
            bool inside = true;
            std::uint64_t prefix = 0;
            for (std::size_t j = 0; j < last; ++j) {
                const std::int64_t v = at[j] + off[j];
                if (v < 0 || v >= static_cast<std::int64_t>(axis_cells_[j])) inside = false;
                prefix = prefix * axis_cells_[j] + static_cast<std::uint64_t>(v);
            }
            if (inside) {
                const std::int64_t from = std::max<std::int64_t>(0, at[last] - r);
                const std::int64_t to = std::min<std::int64_t>(static_cast<std::int64_t>(axis_cells_[last]) - 1,
                                                               at[last] + r);
                const std::uint64_t k0 = prefix * axis_cells_[last] + static_cast<std::uint64_t>(from);
                const std::uint64_t k1 = prefix * axis_cells_[last] + static_cast<std::uint64_t>(to);
                for (auto it = std::lower_bound(key_.begin(), key_.end(), k0); it != key_.end() && *it <= k1; ++it) {
                    const std::size_t b = static_cast<std::size_t>(it - key_.begin());
                    if (b != c && !(box_gap(c, b) > eps_)) visit(b);
                }
            }
            std::size_t j = last;
            while (j > 0 && off[j - 1] == r) off[--j] = -r;
            if (j == 0) return;
            ++off[j - 1];
        }
    }

    // True when slot k of cell c lists at least min_points points.
    bool count_reaches(std::size_t c, std::size_t k) const {
        const T* p = row(k);
        std::uint64_t count = 0;
        for (std::size_t i = near_start_[c]; i < near_start_[c + 1]; ++i) {
            const std::size_t b = near_[i];
            if (point_gap(p, b) > eps_) continue;
            if (point_far(p, b) <= eps_) {
                count += size(b);
            } else {
                for (std::size_t q = start_[b]; q < start_[b + 1] && count < min_points_; ++q)
                    count += dist(k, q) <= eps_;
            }
            if (count >= min_points_) return true;
        }
        return false;
    }

    std::size_t first_core(std::size_t c) const noexcept {
        for (std::size_t k = start_[c]; k < start_[c + 1]; ++k)
            if (core_[k]) return k;
        return kNone;
    }

    // True when some core point of cell a lists some core point of cell b.
    bool any_pair(std::size_t a, std::size_t b) const {
        for (std::size_t p = start_[a]; p < start_[a + 1]; ++p) {
            if (!core_[p] || point_gap(row(p), b) > eps_) continue;
            for (std::size_t q = start_[b]; q < start_[b + 1]; ++q)
                if (core_[q] && dist(p, q) <= eps_) return true;
        }
        return false;
    }

    // Joins every pair of core points of cells a and b (a == b: within the
    // cell) that list each other and are not yet in one component.
    void join_pairs(Forest& forest, std::size_t a, std::size_t b) const {
        for (std::size_t p = start_[a]; p < start_[a + 1]; ++p) {
            if (!core_[p] || point_gap(row(p), b) > eps_) continue;
            for (std::size_t q = a == b ? p + 1 : start_[b]; q < start_[b + 1]; ++q) {
                if (!core_[q] || forest.find(p) == forest.find(q)) continue;
                if (dist(p, q) <= eps_) forest.unite(p, q);
            }
        }
    }

    std::int64_t border_label(std::size_t c, std::size_t k, bool nearest, Forest& forest,
                              const std::vector<std::int64_t>& number) const {
        const T* p = row(k);
        std::int64_t label = -1;
        T best = T(0);
        std::uint32_t best_id = 0;
        for (std::size_t i = near_start_[c]; i < near_start_[c + 1]; ++i) {
            const std::size_t b = near_[i];
            if (point_gap(p, b) > eps_) continue;
            for (std::size_t q = start_[b]; q < start_[b + 1]; ++q) {
                if (!core_[q]) continue;
                const T dq = dist(k, q);
                if (!(dq <= eps_)) continue;
                const std::int64_t l = number[forest.find(q)];
                if (nearest) {
                    if (label < 0 || dq < best || (dq == best && slot_id_[q] < best_id))
                        label = l, best = dq, best_id = slot_id_[q];
                } else if (label < 0 || l < label) {
                    label = l;
                }
            }
        }
        return label;
    }

    const search::KdTree<T>& tree_;
    T eps_;
    std::uint64_t min_points_;
    std::size_t n_;
    std::size_t d_;
    double side_ = 0;
    std::int64_t reach_cells_ = 0;
    std::array<std::uint64_t, kMaxDims> axis_cells_{};
    std::array<double, kMaxDims> origin_{};
    std::vector<T> points_;               // rows of the finite points in cell order (slots)
    std::vector<std::uint32_t> slot_id_;  // point id of each slot
    std::vector<std::uint32_t> slot_of_id_;
    std::vector<std::uint64_t> key_;      // per cell, ascending
    std::vector<std::size_t> start_;      // first slot of each cell; one more entry at the end
    std::vector<T> box_lo_, box_hi_;      // per cell, d values each
    std::vector<std::uint8_t> complete_;
    std::vector<std::size_t> near_start_;
    std::vector<std::uint32_t> near_;
    std::vector<std::uint8_t> core_;
};

}  // namespace cluster::cells
