// The window of the grid DBSCAN (grid.cpp): the cells searched around a
// cell, and the walk that lists every cell's neighbour cells.
//
// The cells searched around a cell are those within a window of whole
// cells, reach_cells_ on every axis. The window is checked once against the
// kernel's value for the smallest difference that lies outside it
// (window_exact), so it holds every neighbour by the kernel's own
// arithmetic; data for which the kernel could still put such points within
// eps (squares that underflow at a tiny eps) take the general path. Within
// the window, the walk tests the cells' gap bounds four or two at a time in
// vector lanes, in the same operations and order as gap_of, so that a lane
// decides exactly as the scalar bound (grid_cells.hpp): a cell is listed
// when some point of it may lie within eps of some point of the other.
// Included by grid.cpp only.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/interrupt.hpp"
#include "api/parallel.hpp"
#include "api/result.hpp"
#include "cluster/dbscan/grid_layout.hpp"
#include "search/kdtree.hpp"

namespace cluster::grid {

// The cell side as a fraction of the exact side eps / sqrt(d) (eps / d for
// manhattan): a little below it, so that a full cell's spread stays within
// eps after rounding.
inline constexpr double kSideShrink = 0.999;
// Added to eps / side before it is rounded down to whole cells, so that a
// quotient a rounding error short of an integer still counts that cell.
inline constexpr double kReachSlack = 0.01;
// The widest window of cells searched around a cell ((2 reach + 1)^D cells).
// Euclidean data of up to three columns has a reach of two cells, 125 cells
// at three; wider windows, such as manhattan data of three columns (a reach
// of four cells, 729 of them), are left to the range queries.
inline constexpr std::int64_t kMaxWindowCells = 125;
// The most grid rows a window spans ((2 reach + 1)^(D - 1)): 25 within a
// window of 125 cells of three columns, 7 for manhattan data of two.
inline constexpr std::size_t kMaxWindowRows = 25;
// The neighbour pass cuts the cells into pieces of at least this many cells,
// at most kLinkPiecesPerThread per pool thread: cells differ widely in work
// (dense cells list many neighbours), so more pieces than threads balance it.
inline constexpr std::size_t kCellsPerLinkPiece = 512;
inline constexpr std::size_t kLinkPiecesPerThread = 8;
// The neighbour pass keeps per-piece counts over the cells each piece reaches;
// when they would exceed this many per cell (plus kLinkCountsSlack), as for
// flat data whose pieces reach far, it takes one piece per pool thread.
inline constexpr std::size_t kLinkCountsPerCell = 4;
inline constexpr std::size_t kLinkCountsSlack = 65536;

template <class T, class M, std::size_t D>
class CellWindow : public GridLayout<T, M, D> {
    using Base = GridLayout<T, M, D>;

protected:
    VN_GRID_CELL_NAMES(Base);
    using Base::kLanes;
    using Base::Base;

    // The cell side and the window for eps: false when the grid does not
    // serve the data (a side that is not a positive number, 2^32 points or
    // more, a window that is not exact or wider than kMaxWindowCells).
    bool size_window() {
        const double reach = std::is_same_v<M, search::KdSqEuclidean<T>> ? std::sqrt(double(eps_)) : double(eps_);
        const double across = std::is_same_v<M, search::KdManhattan<T>> ? double(D) : std::sqrt(double(D));
        // Slightly below the exact side, so that a full cell's spread stays
        // within eps after rounding.
        side_ = reach / across * kSideShrink;
        if (!(side_ > 0) || !std::isfinite(side_)) return false;
        // Slots and point ids are 32-bit here; larger inputs take the general path.
        if (n_ >= kNoSlot) return false;
        reach_cells_ = static_cast<std::int64_t>(std::floor(reach / side_ + kReachSlack)) + 1;
        if (!window_exact()) return false;
        std::int64_t window = 1;
        for (std::size_t j = 0; j < D; ++j) window *= 2 * reach_cells_ + 1;
        if (window > kMaxWindowCells) return false;
        limit_ = this->reduced_limit(eps_);
        walk_groups_ = (2 * static_cast<std::size_t>(reach_cells_) + kLanes) / kLanes;
        return true;
    }

    // Fills the neighbour cells of every cell: itself first, then the cells
    // that may hold a point within eps of one of its points, in key order.
    // The relation is symmetric (so are the gap bounds), so the walk over
    // pieces of the cells finds each pair once, from its lower cell. Each
    // piece also counts, in counts of its own over the cells its walk can
    // reach, how often it lists each higher cell; those counts, taken over
    // the pieces in order, give every piece the place where its cells go in
    // the lower part of each cell they list, so that the lower cells come
    // out in key order without locks or a sort.
    std::optional<api::Error> link_cells() {
        Links links(key_.size());
        plan_links(links);
        if (auto stopped = walk_links(links)) return stopped;
        place_lower(links);
        if (stops_.now()) return stops_.error();
        walk_box_ = Buffer<T>();  // only the walk reads it
        write_lists(links);
        if (stops_.now()) return stops_.error();
        return std::nullopt;
    }

    // Every cell's list of neighbour cells: near_[near_start_[c]] is c, then
    // the cells below c and those above it, in key order.
    Buffer<std::size_t> near_start_;
    Buffer<std::uint32_t> near_;

private:
    // What the pieces of link_cells find and count.
    struct Links {
        explicit Links(std::size_t cells)
            : cells(cells), higher_at(cells), higher_count(cells), lower(cells) {}

        std::size_t cells;
        Shares pieces{0, 1};
        // Piece p's walk lists cells of [begin, reach[p]): none beyond the
        // key of its last cell plus the window's reach in keys.
        std::vector<std::size_t> reach;
        // per piece, the higher cells of its cells in order
        std::vector<std::vector<std::uint32_t>> higher;
        // per piece, how often it lists each cell it reaches, then where
        // its cells go in that cell's lower part
        std::vector<std::vector<std::uint32_t>> lists_of;
        Buffer<std::uint32_t> higher_at, higher_count, lower;
    };

    // The pieces of the walk and how far each reaches. Many pieces that
    // each reach far (flat data) would need many counts: then one piece per
    // pool thread.
    void plan_links(Links& links) const {
        const std::size_t cells = links.cells;
        const std::size_t threads = api::parallel::current_pool_size();
        links.pieces = Shares{cells, std::max<std::size_t>(1, std::min(cells / kCellsPerLinkPiece + 1,
                                                                       kLinkPiecesPerThread * threads))};
        auto reaches = [&] {
            const Shares& pieces = links.pieces;
            auto& reach = links.reach;
            reach.assign(pieces.count(), 0);
            std::size_t total = 0;
            for (std::size_t p = 0; p < pieces.count(); ++p) {
                const std::size_t begin = pieces.begin(p), end = pieces.end(p);
                if (begin == end) {
                    reach[p] = p == 0 ? 0 : reach[p - 1];
                    continue;
                }
                reach[p] = static_cast<std::size_t>(
                    std::upper_bound(key_.begin(), key_.end(), key_[end - 1] + reach_keys()) - key_.begin());
                if (p > 0) reach[p] = std::max(reach[p], reach[p - 1]);
                total += reach[p] - begin;
            }
            return total;
        };
        if (reaches() > kLinkCountsPerCell * cells + kLinkCountsSlack) {
            links.pieces = Shares{cells, std::min(links.pieces.count(), threads)};
            reaches();
        }
        links.higher.resize(links.pieces.count());
        links.lists_of.resize(links.pieces.count());
    }

    // The walk of every piece: its cells' higher cells and its counts.
    std::optional<api::Error> walk_links(Links& links) {
        const Shares& pieces = links.pieces;
        auto stopped = api::parallel::for_each_index_until<api::parallel::NoScratch, api::Error>(
            pieces.count(), [&](std::size_t piece, api::parallel::NoScratch&) -> std::optional<api::Error> {
                const std::size_t begin = pieces.begin(piece), end = pieces.end(piece);
                auto& list = links.higher[piece];
                auto& count = links.lists_of[piece];
                count.assign(links.reach[piece] - begin, 0);
                bool stop = false;
                near_walk(begin, end, [&](std::size_t c) {
                    if ((stop = stops_.now())) return false;
                    links.higher_at[c] = static_cast<std::uint32_t>(list.size());
                    return true;
                }, [&](std::size_t b) {
                    list.push_back(static_cast<std::uint32_t>(b));
                    ++count[b - begin];
                });
                if (stop) return stops_.error();
                for (std::size_t c = begin; c < end; ++c)
                    links.higher_count[c] = (c + 1 < end ? links.higher_at[c + 1] : static_cast<std::uint32_t>(list.size())) -
                                            links.higher_at[c];
                return std::nullopt;
            });
        return stopped;
    }

    // Cell b's lower count, and each piece's counts turned into where its
    // cells go in b's lower part: the pieces that reach b are the pieces
    // before b's own (its own included) whose reach passes b.
    void place_lower(Links& links) {
        const Shares& pieces = links.pieces;
        const auto& reach = links.reach;
        pieces.run([&](std::size_t own, std::size_t begin, std::size_t end) {
            std::size_t from = own;
            for (std::size_t b = begin; b < end; ++b) {
                if (stops_.at(b)) return;
                while (from > 0 && reach[from - 1] > b) --from;
                while (reach[from] <= b) ++from;
                std::uint32_t before = 0;
                for (std::size_t p = from; p <= own; ++p) {
                    const std::size_t at = b - pieces.begin(p);
                    if (at >= links.lists_of[p].size()) continue;
                    const std::uint32_t count = links.lists_of[p][at];
                    links.lists_of[p][at] = before;
                    before += count;
                }
                links.lower[b] = before;
            }
        });
    }

    // Each cell writes itself, its higher cells at the end of its own list,
    // and itself into the lower part of each of its higher cells.
    void write_lists(Links& links) {
        const std::size_t cells = links.cells;
        near_start_ = Buffer<std::size_t>(cells + 1);
        near_start_[0] = 0;
        for (std::size_t c = 0; c < cells; ++c)
            near_start_[c + 1] = near_start_[c] + 1 + links.lower[c] + links.higher_count[c];
        near_ = Buffer<std::uint32_t>(near_start_[cells]);
        links.pieces.run([&](std::size_t piece, std::size_t begin, std::size_t end) {
            const auto& list = links.higher[piece];
            auto& place = links.lists_of[piece];
            for (std::size_t c = begin; c < end; ++c) {
                if (stops_.at(c)) return;
                near_[near_start_[c]] = static_cast<std::uint32_t>(c);
                std::size_t at = near_start_[c + 1] - links.higher_count[c];
                for (std::size_t i = links.higher_at[c]; i < links.higher_at[c] + links.higher_count[c]; ++i) {
                    const std::uint32_t b = list[i];
                    near_[at++] = b;
                    near_[near_start_[b] + 1 + place[b - begin]++] = static_cast<std::uint32_t>(c);
                }
            }
        });
    }

    // The largest value of T at most x >= 0 (T's largest finite value for
    // any x beyond it).
    static T at_most(double x) noexcept {
        if (!(x < double(std::numeric_limits<T>::max()))) return std::numeric_limits<T>::max();
        const T t = static_cast<T>(x);
        return double(t) > x ? std::nextafter(t, T(0)) : t;
    }

    // Whether the window of near_walk, which leaves out the cells more than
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
    // the cells is a kernel bound already (grid_cells.hpp).
    bool window_exact() const noexcept {
        if (!(side_ >= 0x1p-1020)) return false;
        // One column: the sum from 0 of one term and zeros is that term.
        const T zero = T(0);
        const T gap = at_most((double(reach_cells_) - 0x1p-10) * side_ * (1 - 0x1p-20));
        return search::eval_inline<K>(&zero, &gap, 1) > eps_;
    }

    // Sixteen bytes of T: the lanes of the neighbour walk's gap tests.
    typedef T Lane __attribute__((vector_size(16)));
    static_assert(sizeof(Lane) == kLanes * sizeof(T));

    static Lane splat(T x) noexcept {
        Lane v;
        for (std::size_t l = 0; l < kLanes; ++l) v[l] = x;
        return v;
    }
    static Lane load_lanes(const T* p) noexcept {
        Lane v;
        std::memcpy(&v, p, sizeof(v));
        return v;
    }
    // The kernel's term for a per-axis gap x >= +0 from zero: (0 - x)^2 is
    // x * x and |0 - x| is x, exactly.
    static Lane lane_term(const Lane& x) noexcept {
        if constexpr (std::is_same_v<M, search::KdManhattan<T>>)
            return x;
        else
            return x * x;
    }

    // The rows of the grid the window of a row of cells spans, whose keys
    // are at or above that row's, each with its first cell, its end and a
    // cursor that moves forward while the walk stays in that row.
    struct WindowRows {
        std::array<std::uint64_t, kMaxWindowRows> row_key;  // prefix * width of each searched row
        std::array<std::size_t, kMaxWindowRows> cursor, row_end;
        std::size_t rows = 0;
    };

    // For every cell c of [begin, end) in order: start(c) (false stops the
    // walk), then visit(b) for every higher cell b within the reach of c
    // whose gap bound to c is <= eps, in key order. The cells within reach
    // lie in (2 reach + 1)^(D - 1) rows of the grid, of which the rows of
    // keys above c's row and c's own row can hold higher cells, each
    // searched along a run of consecutive keys; a cursor per row moves
    // forward while the walk stays in one row of its own.
    template <class Start, class Visit>
    void near_walk(std::size_t begin, std::size_t end, Start&& start, Visit&& visit) const {
        const std::uint64_t width = axis_cells_[D - 1];
        WindowRows window;
        std::uint64_t walking = kNoKey;  // the row of the previous cell
        for (std::size_t c = begin; c < end; ++c) {
            if (!start(c)) return;
            const std::uint64_t own_row = key_[c] / width;
            if (own_row != walking) {
                walking = own_row;
                enter_row(own_row, window);
            }
            walk_cell(c, own_row, window, visit);
        }
    }

    // The window's rows for the cells of grid row own_row.
    void enter_row(std::uint64_t own_row, WindowRows& window) const {
        constexpr std::size_t last = D - 1;
        const std::int64_t r = reach_cells_;
        const std::uint64_t width = axis_cells_[last];
        window.rows = 0;
        std::array<std::int64_t, kMaxDims> at{};
        std::uint64_t key = own_row;
        for (std::size_t j = last; j-- > 0;) {
            at[j] = static_cast<std::int64_t>(key % axis_cells_[j]);
            key /= axis_cells_[j];
        }
        // Every combination of the leading axes' offsets, in key order.
        std::array<std::int64_t, kMaxDims> off{};
        for (std::size_t j = 0; j < last; ++j) off[j] = -r;
        for (;;) {
            bool inside = true;
            std::uint64_t prefix = 0;
            for (std::size_t j = 0; j < last; ++j) {
                const std::int64_t v = at[j] + off[j];
                if (v < 0 || v >= static_cast<std::int64_t>(axis_cells_[j])) inside = false;
                prefix = prefix * axis_cells_[j] + static_cast<std::uint64_t>(v);
            }
            if (inside && prefix >= own_row) {
                const auto [first, stop] = row_cells(prefix);
                if (first != stop) {
                    window.row_key[window.rows] = prefix * width;
                    window.cursor[window.rows] = first;
                    window.row_end[window.rows] = stop;
                    ++window.rows;
                }
            }
            std::size_t j = last;
            while (j > 0 && off[j - 1] == r) off[--j] = -r;
            if (j == 0) break;
            ++off[j - 1];
        }
    }

    // visit(b) for every higher cell b of the window around c (of grid row
    // own_row) whose gap bound to c is <= eps, in key order. Each searched
    // row's run of cells from its cursor is tested in groups of lanes, as
    // many as the window's width along the row needs; a lane counts when it
    // is a cell of the row within the window, above c, and within reach by
    // the gap bound (gap_of, lane by lane, in the same operations and
    // order). The cells that count are gathered without branches (about
    // two tests in three fail, at random), then visited.
    template <class Visit>
    void walk_cell(std::size_t c, std::uint64_t own_row, WindowRows& window, Visit& visit) const {
        const std::int64_t r = reach_cells_;
        const std::uint64_t width = axis_cells_[D - 1];
        const auto x = static_cast<std::int64_t>(key_[c] % width);
        const auto from = static_cast<std::uint64_t>(std::max<std::int64_t>(0, x - r));
        const auto to = static_cast<std::uint64_t>(std::min<std::int64_t>(static_cast<std::int64_t>(width) - 1, x + r));
        // c's box, the arrays and the limit in locals: the visits' stores
        // could alias them.
        Lane clo[D], chi[D];
        for (std::size_t j = 0; j < D; ++j) {
            clo[j] = splat(this->lo(c)[j]);
            chi[j] = splat(this->hi(c)[j]);
        }
        const std::uint64_t* keys = key_.data();
        const T* lanes = walk_box_.data();
        const std::size_t stride = walk_stride_, groups = walk_groups_;
        const Lane reach = splat(limit_);
        const std::uint64_t own_key = own_row * width;
        std::array<std::uint32_t, kMaxWindowCells + 1> found;
        std::size_t passed = 0;
        for (std::size_t i = 0; i < window.rows; ++i) {
            const std::uint64_t k0 = window.row_key[i] + from, k1 = window.row_key[i] + to;
            const std::size_t stop = window.row_end[i];
            std::size_t b = window.cursor[i];
            while (b < stop && keys[b] < k0) ++b;
            window.cursor[i] = b;
            // In c's own row only the cells after c.
            if (window.row_key[i] == own_key) b = std::max(b, c + 1);
            if (b >= stop) continue;
            for (std::size_t g = 0; g < groups; ++g, b += kLanes) {
                Lane sum{};
                for (std::size_t j = 0; j < D; ++j) {
                    const Lane u = load_lanes(lanes + 2 * j * stride + b) - chi[j];
                    const Lane w = clo[j] - load_lanes(lanes + (2 * j + 1) * stride + b);
                    Lane y = u > w ? u : w;
                    y = y > Lane{} ? y : Lane{};
                    sum = sum + lane_term(y);
                }
                const auto near = sum <= reach;
                // A cell past the run has a key above k1: the next row's
                // or the pad's kNoKey.
                for (std::size_t l = 0; l < kLanes; ++l) {
                    found[passed] = static_cast<std::uint32_t>(b + l);
                    passed += (keys[b + l] <= k1) & (near[l] != 0);
                }
            }
        }
        for (std::size_t i = 0; i < passed; ++i) visit(found[i]);
    }

    // The largest key difference between a cell and a cell within the
    // window around it.
    std::uint64_t reach_keys() const noexcept {
        std::uint64_t stride = 1, keys = 0;
        for (std::size_t j = D; j-- > 0;) {
            keys += static_cast<std::uint64_t>(reach_cells_) * stride;
            stride *= axis_cells_[j];
        }
        return keys;
    }

    // The cells of one row of the grid (all coordinates but the last given
    // by `prefix`): [first, end).
    std::pair<std::size_t, std::size_t> row_cells(std::uint64_t prefix) const {
        if (!row_start_.empty()) return {row_start_[prefix], row_start_[prefix + 1]};
        const std::uint64_t width = axis_cells_[D - 1];
        auto first = std::lower_bound(key_.begin(), key_.end(), prefix * width);
        auto end = std::lower_bound(first, key_.end(), (prefix + 1) * width);
        return {static_cast<std::size_t>(first - key_.begin()), static_cast<std::size_t>(end - key_.begin())};
    }
};

}  // namespace cluster::grid
