// Live cluster centres of the data-space NN-chains, one slot per live
// cluster, for exact nearest-cluster scans.
//
// Slots are stored in a locality order (ranges split at the median of their
// widest coordinate until they fit a tile) and centres by coordinate, so
// that a scan measures a tile of kColumnTile centres with one lane per
// centre (the per-pair kernel's summation order, so the same bits) and
// passes over tiles, and groups of tiles, whose bounding box lies too far
// from the query. A cluster is known to the caller by a point that stands
// for it: slot_of(p) is the slot of p's cluster while p stands for it, and
// the live clusters are packed into fewer slots as clusters die.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "api/view.hpp"
#include "cluster/hierarchical/dataspace/centre_columns.hpp"
#include "cluster/hierarchical/dataspace/geometric_linkage.hpp"

namespace cluster::hierarchical {

inline constexpr std::size_t kNoSlot = ~std::size_t{0};

// The storage order of the points. Iterative (an explicit stack of ranges);
// NaN coordinates sort after numbers and equal keys by point index, a strict
// weak order.
template <class T>
std::vector<std::uint32_t> locality_order(const api::View2D<T>& data) {
    const std::size_t n = data.rows, d = data.cols;
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    if (d == 0) return order;
    auto at = [&](std::uint32_t p, std::size_t c) { return data.ptr[data.offset(p, c)]; };
    std::vector<std::pair<std::size_t, std::size_t>> stack{{0, n}};
    while (!stack.empty()) {
        const auto [begin, end] = stack.back();
        stack.pop_back();
        if (end - begin <= kColumnTile) continue;
        std::size_t dim = 0;
        T widest = T(-1);
        for (std::size_t c = 0; c < d; ++c) {
            T lo = std::numeric_limits<T>::infinity(), hi = -lo;
            for (std::size_t k = begin; k < end; ++k) {
                const T v = at(order[k], c);
                if (v < lo) lo = v;
                if (v > hi) hi = v;
            }
            if (hi - lo > widest) {
                widest = hi - lo;
                dim = c;
            }
        }
        const std::size_t mid = begin + (end - begin) / 2;
        std::nth_element(order.begin() + static_cast<std::ptrdiff_t>(begin),
                         order.begin() + static_cast<std::ptrdiff_t>(mid),
                         order.begin() + static_cast<std::ptrdiff_t>(end), [&](std::uint32_t p, std::uint32_t q) {
                             const T a = at(p, dim), b = at(q, dim);
                             const bool na = std::isnan(a), nb = std::isnan(b);
                             if (na != nb) return nb;
                             if (!na && a != b) return a < b;
                             return p < q;
                         });
        stack.push_back({begin, mid});
        stack.push_back({mid, end});
    }
    return order;
}

// What a scan found: the winning slot (or the caller's default), and whether
// another candidate had the same value.
struct ScanResult {
    std::size_t slot;
    bool tied;
};

template <GeometricLinkage L, class T>
class CentreTiles {
public:
    // Every point in its own slot: centre = its row, size 1, statistic 0.
    explicit CentreTiles(const api::View2D<T>& data)
        : d_(data.cols), n_(data.rows), coord_(n_ * d_), size_(n_, T(1)), inv_size_(n_, T(1)), stat_(n_, T(0)),
          live_(n_, 1), point_(locality_order(data)), slot_(n_) {
        for (std::size_t s = 0; s < n_; ++s) {
            const std::uint32_t p = point_[s];
            slot_[p] = s;
            for (std::size_t c = 0; c < d_; ++c) coord_[c * n_ + s] = data.ptr[data.offset(p, c)];
        }
        lay_out(n_);
    }

    std::size_t slot_of(std::size_t point) const noexcept { return slot_[point]; }
    std::size_t point_of(std::size_t slot) const noexcept { return point_[slot]; }
    bool live(std::size_t s) const noexcept { return s != kNoSlot && live_[s] != 0; }
    T size(std::size_t s) const noexcept { return size_[s]; }
    T stat(std::size_t s) const noexcept { return stat_[s]; }

    void centre(std::size_t s, T* out) const noexcept {
        for (std::size_t c = 0; c < d_; ++c) out[c] = coord_[c * n_ + s];
    }

    // The clusters in slots keep and drop have merged into one with this
    // centre, size and statistic, known by `point` (the point of either
    // slot). The union stays in slot keep, whose box grows least when keep
    // held the larger part (the union's centre lies nearer to it); drop
    // holds no cluster any more.
    void merge(std::size_t keep, std::size_t drop, std::size_t point, const T* centre, T size, T stat) noexcept {
        if (point_[keep] != point) {
            std::swap(point_[keep], point_[drop]);
            slot_[point_[keep]] = keep;
            slot_[point_[drop]] = drop;
        }
        for (std::size_t c = 0; c < d_; ++c) coord_[c * n_ + keep] = centre[c];
        widen_box(keep);
        size_[keep] = size;
        inv_size_[keep] = T(1) / size;
        stat_[keep] = stat;
        if (size > largest_) largest_ = size;
        live_[drop] = 0;
        stat_[drop] = std::numeric_limits<T>::quiet_NaN();
        --tile_live_[drop / kColumnTile];
        --group_live_[drop / (kColumnTile * kGroupTiles)];
        --live_count_;
    }

    // Once a quarter of the slots in use hold no cluster, the live clusters
    // are packed into the first slots, again in a locality order of their
    // current centres, and every box is measured afresh: scans then cover
    // only live centres, within boxes that fit them (a box only grows while
    // its slots' centres move). Every live cluster may change slot (slot_of
    // follows it); a point whose cluster has gone gets kNoSlot. The scans'
    // results do not depend on the slots, only on the clusters.
    void repack_if_sparse() {
        if (count_ <= kColumnTile || live_count_ * 4 > count_ * 3) return;
        const std::size_t m = live_count_;
        std::vector<std::size_t> from;  // old slots of the live clusters
        from.reserve(m);
        for (std::size_t s = 0; s < count_; ++s)
            if (live_[s] != 0) from.push_back(s);
        std::vector<T> packed(m * d_);  // by coordinate, m per coordinate
        for (std::size_t c = 0; c < d_; ++c)
            for (std::size_t k = 0; k < m; ++k) packed[c * m + k] = coord_[c * n_ + from[k]];
        const std::vector<std::uint32_t> order =
            locality_order(api::View2D<T>{packed.data(), m, d_, 1, static_cast<std::ptrdiff_t>(m)});
        std::vector<T> size(m), stat(m);
        std::vector<std::uint32_t> point(m);
        for (std::size_t k = 0; k < m; ++k) {
            const std::size_t old = from[order[k]];
            size[k] = size_[old];
            stat[k] = stat_[old];
            point[k] = point_[old];
        }
        for (std::size_t s = 0; s < count_; ++s) slot_[point_[s]] = kNoSlot;
        for (std::size_t c = 0; c < d_; ++c)
            for (std::size_t k = 0; k < m; ++k) coord_[c * n_ + k] = packed[c * m + order[k]];
        for (std::size_t k = 0; k < m; ++k) {
            size_[k] = size[k];
            inv_size_[k] = T(1) / size[k];
            stat_[k] = stat[k];
            point_[k] = point[k];
            slot_[point[k]] = k;
            live_[k] = 1;
        }
        for (std::size_t s = m; s < count_; ++s) live_[s] = 0;
        lay_out(m);
    }

    // Among live slots x other than a and b, the one with the smallest
    // linkage_distance<L>(size a, stat a, size x, stat x, D(q, x)) strictly
    // below best (best lowered to it), ties to the smallest key(x); b when
    // there is none. NaN comes after every number: a NaN best is beaten by
    // any number (every centre is then measured), and a NaN value beats
    // nothing. `tied` tells whether another slot had the winning
    // value. b is skipped, not compared: best may be L(b, a), which can
    // differ from L(a, b) in the last bit. Tiles are passed over when their
    // box, or else each centre's distance, times a floor of the linkage's
    // weight, is above best widened by far more than the rounding of either
    // side; L is evaluated only for the rest, exactly as the per-pair formula
    // computes it. The order tiles are visited in does not matter.
    template <class Key>
    ScanResult nearest(std::size_t a, std::size_t b, const T* q, T& best, Key&& key) const {
        T dd[kColumnTile];
        alignas(8) std::uint8_t near[kColumnTile + 8] = {};
        std::size_t winner = b;
        bool found = false, tied = false;
        const T na = size_[a], sa = stat_[a];
        const T weight = distance_weight_floor<L>(na, largest_);
        const T inv_a = T(1) / na;
        const T widen = T(1) + T(64 + 2 * d_) * std::numeric_limits<T>::epsilon();
        auto limit_now = [&] { return std::isnan(best) ? std::numeric_limits<T>::infinity() : best * widen; };
        auto visit = [&](std::size_t t) {
            if (tile_live_[t] == 0) return;
            const T limit = limit_now();
            if (!(box_distance(t, q) * weight <= limit)) return;
            const std::size_t first = t * kColumnTile;
            const std::size_t count = std::min(kColumnTile, count_ - first);
            if (!filtered_distance_columns<T>(q, d_, coord_.data() + first, n_, count, kFilter, limit, inv_a, na,
                                              inv_size_.data() + first, size_.data() + first, dd, near))
                return;
            // The flags eight at a time (bytes of 0 or 1, little-endian):
            // the set ones are taken in order by their lowest bit.
            for (std::size_t i0 = 0; i0 < count; i0 += 8) {
                std::uint64_t word;
                std::memcpy(&word, near + i0, sizeof word);
                if (count - i0 < 8) word &= (std::uint64_t{1} << (8 * (count - i0))) - 1;
                while (word != 0) {
                    const std::size_t i = i0 + static_cast<std::size_t>(__builtin_ctzll(word) >> 3);
                    word &= word - 1;
                    const std::size_t x = first + i;
                    if (x == a || x == b || !live_[x]) continue;
                    const T value = linkage_distance<L>(na, sa, size_[x], stat_[x], dd[i]);
                    if (value < best || (std::isnan(best) && !std::isnan(value))) {
                        best = value;
                        winner = x;
                        found = true;
                        tied = false;
                    } else if (found && value == best) {
                        tied = true;
                        if (key(x) < key(winner)) winner = x;
                    }
                }
            }
        };
        // a's own tile first: its nearest cluster usually lies there, and a
        // small best early lets the other tiles be passed over, a group of
        // tiles at a time where the group's box is too far.
        const std::size_t own = a / kColumnTile;
        visit(own);
        for (std::size_t g = 0; g * kGroupTiles < tiles_; ++g) {
            if (group_live_[g] == 0) continue;
            if (!(box_distance(tiles_ + g, q) * weight <= limit_now())) continue;
            const std::size_t end = std::min(tiles_, (g + 1) * kGroupTiles);
            for (std::size_t t = g * kGroupTiles; t < end; ++t)
                if (t != own) visit(t);
        }
        return {winner, tied};
    }

private:
    // The per-centre lower bound of the linkage value that the scan filters
    // by (before the exact value is computed).
    static constexpr ColumnFilter kFilter =
        L == GeometricLinkage::Ward || L == GeometricLinkage::MinimumSumSquares ? ColumnFilter::Product
        : L == GeometricLinkage::MinimumVariance || L == GeometricLinkage::MinimumVarianceIncrease
            ? ColumnFilter::Variance
            : ColumnFilter::Plain;

    // Tiles per group; a group's box (stored after the tiles' boxes) bounds
    // all of its tiles.
    static constexpr std::size_t kGroupTiles = 16;

    std::size_t groups() const noexcept { return (tiles_ + kGroupTiles - 1) / kGroupTiles; }

    // The first `count` slots are in use: their tiles, groups, live counts
    // and boxes.
    void lay_out(std::size_t count) {
        count_ = count;
        tiles_ = (count + kColumnTile - 1) / kColumnTile;
        box_.assign((tiles_ + groups()) * d_ * 2, T(0));
        tile_live_.assign(tiles_, 0);
        group_live_.assign(groups(), 0);
        live_count_ = 0;
        for (std::size_t t = 0; t < tiles_ + groups(); ++t) {
            for (std::size_t c = 0; c < d_; ++c) {
                box_lo(t)[c] = std::numeric_limits<T>::infinity();
                box_hi(t)[c] = -std::numeric_limits<T>::infinity();
            }
        }
        for (std::size_t s = 0; s < count; ++s) {
            if (live_[s] == 0) continue;
            ++tile_live_[s / kColumnTile];
            ++group_live_[s / (kColumnTile * kGroupTiles)];
            ++live_count_;
            widen_box(s);
        }
    }
    T* box_lo(std::size_t t) noexcept { return box_.data() + t * 2 * d_; }
    T* box_hi(std::size_t t) noexcept { return box_.data() + t * 2 * d_ + d_; }
    const T* box_lo(std::size_t t) const noexcept { return box_.data() + t * 2 * d_; }
    const T* box_hi(std::size_t t) const noexcept { return box_.data() + t * 2 * d_ + d_; }

    // Grows the boxes of s's tile and group to hold s's centre (NaN
    // coordinates are left out: such a centre is at NaN distance from
    // everything). Boxes never shrink, so they bound every centre their
    // slots ever held.
    void widen_box(std::size_t s) noexcept {
        for (const std::size_t t : {s / kColumnTile, tiles_ + s / (kColumnTile * kGroupTiles)}) {
            for (std::size_t c = 0; c < d_; ++c) {
                const T v = coord_[c * n_ + s];
                if (v < box_lo(t)[c]) box_lo(t)[c] = v;
                if (v > box_hi(t)[c]) box_hi(t)[c] = v;
            }
        }
    }

    // A lower bound of the squared distance from q to every centre in box t
    // (rounding is monotone, so each term is at most the centre's own).
    T box_distance(std::size_t t, const T* q) const noexcept {
        const T* lo = box_lo(t);
        const T* hi = box_hi(t);
        T sum = T(0);
        for (std::size_t c = 0; c < d_; ++c) {
            T gap = T(0);
            if (q[c] < lo[c]) gap = lo[c] - q[c];
            else if (q[c] > hi[c]) gap = q[c] - hi[c];
            sum += gap * gap;
        }
        return sum;
    }

    std::size_t d_, n_;
    std::size_t count_ = 0;       // slots in use (the live ones among them)
    std::size_t live_count_ = 0;  // live slots
    std::size_t tiles_ = 0;
    std::vector<T> coord_;  // coord_[c * n_ + slot]
    std::vector<T> size_;   // cluster sizes as T
    std::vector<T> inv_size_;  // their reciprocals
    std::vector<T> stat_;
    std::vector<std::uint8_t> live_;
    std::vector<std::uint32_t> point_;  // by slot
    std::vector<std::size_t> slot_;     // by point
    std::vector<T> box_;                // per tile, then per group: d lower, then d upper bounds
    std::vector<std::uint32_t> tile_live_;
    std::vector<std::uint32_t> group_live_;
    T largest_ = T(1);  // the largest cluster size so far
};

}  // namespace cluster::hierarchical
