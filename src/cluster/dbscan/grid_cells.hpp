// The cells of the grid DBSCAN (grid.cpp) and the bounds every decision of
// the passes takes from them.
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
// Included by grid.cpp only.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/allocation.hpp"
#include "api/interrupt.hpp"
#include "api/parallel.hpp"
#include "api/result.hpp"
#include "api/view.hpp"
#include "search/kdtree.hpp"

namespace cluster::grid {

// The most columns the grid serves (the window of cells grows as 5^D).
inline constexpr std::size_t kMaxDims = 3;
inline constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
inline constexpr std::uint64_t kNoKey = std::numeric_limits<std::uint64_t>::max();

// The passes over points or slots cut them into pieces of at least this many
// items, so that a piece's work stays well above the cost of handing it to a
// pool thread.
inline constexpr std::size_t kItemsPerPiece = 4096;
// ... and into at most this many pieces (about one per pool thread, bounded
// so that per-piece counts of the bucket sort stay small).
inline constexpr std::size_t kMaxPieces = 16;
// A pass over points, slots or cells asks whether the run was interrupted
// once every this many items of a piece (a power of two): a few hundred
// microseconds of the slowest pass (the scatter's scattered writes) on a
// processor shared four ways, where a whole pass over millions of points
// takes a good part of a second.
inline constexpr std::size_t kItemsPerCheck = std::size_t{1} << 13;
// The work of one cell (its points' core tests, joins and border labels)
// asks once every this many tests of a pair of points or of a point against
// a cell: a dense cell's points may each test hundreds of thousands.
inline constexpr std::uint64_t kTestsPerCheck = std::uint64_t{1} << 16;

// The `shares` consecutive shares of [0, n) (share p is [p * n / shares,
// (p + 1) * n / shares); empty ones when n < shares), as
// api::parallel::for_each_share cuts them; shares >= 1.
struct Shares {
    std::size_t n;
    std::size_t shares;

    std::size_t count() const noexcept { return shares; }
    std::size_t begin(std::size_t p) const noexcept { return n * p / shares; }
    std::size_t end(std::size_t p) const noexcept { return n * (p + 1) / shares; }

    // Calls body(share, begin, end) for every share on the pool.
    template <class F>
    void run(F&& body) const {
        api::parallel::for_each_share(n, shares, std::forward<F>(body));
    }
};

// Shares for a pass over n points or slots: one per pool thread, one per
// kItemsPerPiece items or kMaxPieces, whichever is fewest.
inline Shares pass_shares(std::size_t n) {
    const std::size_t by_size = n / kItemsPerPiece + 1;
    return {n, std::max<std::size_t>(1, std::min({by_size, api::parallel::current_pool_size(), kMaxPieces}))};
}

// n values left uninitialised, so that the parallel pass that writes them
// first also touches their pages (a vector would have one thread zero them).
// They come from malloc on the system's pages: asking huge pages for the
// large ones (the scatter and the passes by point id read and write them a
// page apart) gained up to a fifth of a call at 6.4M rows, but their first
// touch by several threads at once stalled one call in three or four on
// virtual machines (400k x 2: 8 ms calls taking 40-80), and malloc hands a
// repeated call pages it has just freed.
template <class V>
class Buffer {
public:
    // n values, and `spare` more past them that size() leaves out.
    explicit Buffer(std::size_t n = 0, std::size_t spare = 0) : n_(n) {
        static_assert(std::is_trivially_destructible_v<V>);
        n += spare;
        if (n == 0) return;
        try {
            data_ = std::make_unique_for_overwrite<V[]>(n);
        } catch (const std::bad_alloc&) {
            throw api::AllocationRefused(n * sizeof(V));
        }
    }
    V& operator[](std::size_t i) noexcept { return data_[i]; }
    const V& operator[](std::size_t i) const noexcept { return data_[i]; }
    V* data() noexcept { return data_.get(); }
    const V* data() const noexcept { return data_.get(); }
    const V* begin() const noexcept { return data_.get(); }
    const V* end() const noexcept { return data_.get() + n_; }
    std::size_t size() const noexcept { return n_; }

private:
    std::unique_ptr<V[]> data_;
    std::size_t n_;
};

// The interruption checks of one grid run, shared by the threads of all its
// passes: once one of them has seen an interruption every later check says
// stop, so that a pass cut short is never taken for a finished one, even
// after another call has cleared the process-wide flag.
class GridStops {
public:
    // Asked at every item i of a loop over points, slots or cells: true when
    // the run was interrupted, asked once every kItemsPerCheck items.
    bool at(std::size_t i) { return (i & (kItemsPerCheck - 1)) == 0 && latch_.stop(); }
    // Asked after each point of a cell's work, `tests` the tests made since
    // the last ask that let it go on: true when the run was interrupted,
    // asked once tests reach kTestsPerCheck (they then count from 0 again).
    bool after(std::uint64_t& tests) {
        if (tests < kTestsPerCheck) return false;
        tests = 0;
        return latch_.stop();
    }
    // Asked between passes and before each cell's own work.
    bool now() { return latch_.stop(); }
    // True once a check has said stop (asks nothing).
    bool stopped() const noexcept { return latch_.stopped(); }
    // The interruption as the error the run returns.
    static api::Error error() { return api::Error::interrupted(); }

private:
    api::StopLatch latch_;
};

// The grid's cells, the slots of their points and the bounds between them:
// what the layout (grid_layout.hpp) fills and every later pass reads. D is
// the number of columns (1 to kMaxDims).
template <class T, class M, std::size_t D>
class CellGrid {
public:
    // `rows`: the kd-tree's rows, row-major in point order.
    CellGrid(const api::View2D<T>& rows, T eps, std::uint64_t min_points)
        : rows_(rows), eps_(eps), min_points_(min_points), n_(rows.rows) {}

protected:
    using K = typename M::Kernel;
    static constexpr bool kRooted = std::is_same_v<M, search::KdEuclidean<T>>;

    // Sixteen bytes of T: the lanes in which the neighbour walk tests the
    // gap bounds of several cells at once (grid_window.hpp).
    static constexpr std::size_t kLanes = 16 / sizeof(T);

    // The cells past the last one that the lanes of a window row may read.
    std::size_t walk_pad() const noexcept { return walk_groups_ * kLanes; }

    static bool finite_row(const T* p) noexcept {
        for (std::size_t j = 0; j < D; ++j)
            if (!std::isfinite(p[j])) return false;
        return true;
    }

    const T* row(std::size_t k) const noexcept { return points_.data() + k * D; }
    std::size_t size(std::size_t c) const noexcept { return start_[c + 1] - start_[c]; }
    const T* lo(std::size_t c) const noexcept { return box_.data() + c * 2 * D; }
    const T* hi(std::size_t c) const noexcept { return box_.data() + c * 2 * D + D; }

    // The kernel's sum of terms from 0 in column order (what it computes
    // below eight columns), before its final transform.
    static T sum_terms(const T* a, const T* b) noexcept {
        T s = T(0) + K::term(a[0], b[0]);
        if constexpr (D > 1) s = s + K::term(a[1], b[1]);
        if constexpr (D > 2) s = s + K::term(a[2], b[2]);
        return s;
    }

    // The largest sum whose final transform is <= eps: for the euclidean
    // kernel sqrt(s) <= eps exactly when s <= this (the rounded root is
    // monotone), otherwise the transform is the identity.
    static T reduced_limit(T eps) noexcept {
        if constexpr (!kRooted) {
            return eps;
        } else {
            T s = eps * eps;
            while (s > T(0) && std::sqrt(s) > eps) s = std::nextafter(s, T(0));
            for (;;) {
                const T up = std::nextafter(s, std::numeric_limits<T>::infinity());
                if (!(std::sqrt(up) <= eps)) return s;
                s = up;
            }
        }
    }

    // Whether a sum of terms is within eps by the kernel (false for NaN).
    bool within(T sum) const noexcept { return sum <= limit_; }

    // The kernel's distance from slot p to slot q, p the listing point.
    T dist(std::size_t p, std::size_t q) const noexcept { return K::finish(sum_terms(row(p), row(q))); }
    bool lists(std::size_t p, std::size_t q) const noexcept { return within(sum_terms(row(p), row(q))); }

    // The kernel's sum applied to per-axis offsets v (from zero).
    static T bound(const std::array<T, kMaxDims>& v) noexcept {
        const std::array<T, kMaxDims> zero{};
        return sum_terms(zero.data(), v.data());
    }

    static T larger(T a, T b) noexcept { return a > b ? a : b; }

    // larger(T(0), x) for x not NaN (a zero of either sign gives +0), by the
    // sign bit rather than a branch: the gap bounds clamp every axis, and
    // whether a difference is negative is a coin toss the predictor loses.
    static T at_least_zero(T x) noexcept {
        using U = std::conditional_t<sizeof(T) == sizeof(std::uint64_t), std::uint64_t, std::uint32_t>;
        static_assert(sizeof(U) == sizeof(T));
        const U bits = std::bit_cast<U>(x);
        const U keep = (bits >> (sizeof(U) * 8 - 1)) - 1;  // all ones when the sign bit is clear
        return std::bit_cast<T>(bits & keep);
    }


    // sum of terms).
    T box_gap(std::size_t a, std::size_t b) const noexcept { return gap_of(lo(a), hi(a), lo(b), hi(b)); }

    // The same for boxes given by their corners.
    static T gap_of(const T* alo, const T* ahi, const T* blo, const T* bhi) noexcept {
        std::array<T, kMaxDims> v{};
        for (std::size_t j = 0; j < D; ++j) v[j] = at_least_zero(larger(blo[j] - ahi[j], alo[j] - bhi[j]));
        return bound(v);
    }

    // Upper bound of the distance of any two points of cells a and b.
    T box_far(std::size_t a, std::size_t b) const noexcept {
        std::array<T, kMaxDims> v{};
        for (std::size_t j = 0; j < D; ++j)
            v[j] = larger(std::fabs(hi(a)[j] - lo(b)[j]), std::fabs(hi(b)[j] - lo(a)[j]));
        return bound(v);
    }

    // Lower bound of the distance from point p to any point of cell b.
    T point_gap(const T* p, std::size_t b) const noexcept {
        std::array<T, kMaxDims> v{};
        for (std::size_t j = 0; j < D; ++j) v[j] = at_least_zero(larger(lo(b)[j] - p[j], p[j] - hi(b)[j]));
        return bound(v);
    }

    // Upper bound of the distance from point p to any point of cell b.
    T point_far(const T* p, std::size_t b) const noexcept {
        std::array<T, kMaxDims> v{};
        for (std::size_t j = 0; j < D; ++j) v[j] = larger(std::fabs(p[j] - lo(b)[j]), std::fabs(p[j] - hi(b)[j]));
        return bound(v);
    }


    api::View2D<T> rows_;
    T eps_;
    T limit_ = T(0);  // see reduced_limit
    std::uint64_t min_points_;
    std::size_t n_;
    // The grid: the cell side, the window's reach in cells on every axis,
    // the cells on each axis and the lowest finite coordinate of each.
    double side_ = 0;
    std::int64_t reach_cells_ = 0;
    std::array<std::uint64_t, kMaxDims> axis_cells_{};
    std::array<double, kMaxDims> origin_{};
    Buffer<T> points_;                    // rows of the finite points in cell order (slots)
    Buffer<std::uint32_t> slot_id_;       // point id of each slot
    Buffer<std::uint64_t> key_;           // per cell, ascending
    Buffer<std::size_t> start_;           // first slot of each cell; one more entry at the end
    std::vector<std::uint32_t> row_start_;  // first cell of each grid row (empty: too many rows)
    Buffer<T> box_;                       // per cell, the D lowest then the D highest coordinates
    Buffer<std::uint8_t> complete_;       // per cell, 1 when its spread bound is within eps
    // The same bounds by axis for the neighbour walk (axis j's lows from
    // 2 j * walk_stride_, its highs from (2 j + 1) * walk_stride_, then
    // zeros up to the stride), kept until the lists are made.
    Buffer<T> walk_box_;
    std::size_t walk_stride_ = 0;
    std::size_t walk_groups_ = 0;         // groups of lanes that cover a window row's run
    GridStops stops_;
};

// The names of CellGrid a pass derived from it uses.
#define VN_GRID_CELL_NAMES(Base)                                                                                  \
    using typename Base::K;                                                                                      \
    using Base::finite_row, Base::row, Base::size, Base::lo, Base::hi, Base::sum_terms, Base::reduced_limit,     \
        Base::within, Base::dist, Base::lists, Base::bound, Base::larger, Base::at_least_zero, Base::gap_of,     \
        Base::box_far, Base::point_gap, Base::point_far;                                                         \
    using Base::rows_, Base::eps_, Base::limit_, Base::min_points_, Base::n_, Base::side_, Base::reach_cells_,   \
        Base::axis_cells_, Base::origin_, Base::points_, Base::slot_id_, Base::key_, Base::start_,               \
        Base::row_start_, Base::box_, Base::complete_, Base::walk_box_, Base::walk_stride_, Base::walk_groups_,  \
        Base::stops_

}  // namespace cluster::grid
