// Reference: cluster/dbscan/dbscan.cpp, Run::labels (DBSCAN by range queries of the index), same labels.
// Forced by: DOVARURI_DBSCAN_GRID=off (read at each call) sends every call to the range queries;
// DOVARURI_DBSCAN_GRID=slots keeps the components by slots even where they could be kept by cells.
// Differential test: tests/test_dbscan_grid.py; the switch itself: tests/native/dbscan_test.cpp.
//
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
// Every pass runs on the pool over pieces of the points or cells: the
// layout (bounding box, cell keys, a bucket sort of the keys, the cells'
// boxes), the neighbour cells, the core test, the union (a lock-free forest
// whose roots are the lowest items of their components: of cells when every
// cell with a core point is complete, of slots otherwise) and the labels
// (components numbered by their lowest point id through a parallel rank of
// those ids). Nothing a pass decides depends on how the work was cut, so
// the labels are the same at every pool size.
#include "cluster/dbscan/grid.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "api/allocation.hpp"
#include "api/atomic_min.hpp"
#include "api/interrupt.hpp"
#include "api/parallel.hpp"
#include "api/result.hpp"
#include "api/settings.hpp"
#include "cluster/union_find.hpp"
#include "search/context.hpp"
#include "search/kdtree.hpp"
#include "search/rows.hpp"

namespace cluster::grid {

namespace {

using api::parallel::NoScratch;

// The most columns the grid serves (the window of cells grows as 5^D).
constexpr std::size_t kMaxDims = 3;
// Grids whose per-axis cell count exceeds this are left to the general path:
// below it, a cell coordinate computed in double is off by far less than one
// cell, which the neighbour reach allows for.
constexpr double kMaxCellsPerAxis = 0x1p40;
// Grids of this many cells or more (the product over the axes) are left to
// the general path: cell keys are 64-bit and key arithmetic adds a window's
// reach to them.
constexpr double kMaxGridCells = 0x1p62;
constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();

// The cell side as a fraction of the exact side eps / sqrt(d) (eps / d for
// manhattan): a little below it, so that a full cell's spread stays within
// eps after rounding.
constexpr double kSideShrink = 0.999;
// Added to eps / side before it is rounded down to whole cells, so that a
// quotient a rounding error short of an integer still counts that cell.
constexpr double kReachSlack = 0.01;
// The widest window of cells searched around a cell ((2 reach + 1)^D cells).
// Euclidean data of up to three columns has a reach of two cells, 125 cells
// at three; wider windows, such as manhattan data of three columns (a reach
// of four cells, 729 of them), are left to the range queries.
constexpr std::int64_t kMaxWindowCells = 125;
// The most grid rows a window spans ((2 reach + 1)^(D - 1)): 25 within a
// window of 125 cells of three columns, 7 for manhattan data of two.
constexpr std::size_t kMaxWindowRows = 25;

// The passes over points or slots cut them into pieces of at least this many
// items, so that a piece's work stays well above the cost of handing it to a
// pool thread.
constexpr std::size_t kItemsPerPiece = 4096;
// ... and into at most this many pieces (about one per pool thread, bounded
// so that per-piece counts of the bucket sort stay small).
constexpr std::size_t kMaxPieces = 16;
// The neighbour pass cuts the cells into pieces of at least this many cells,
// at most kLinkPiecesPerThread per pool thread: cells differ widely in work
// (dense cells list many neighbours), so more pieces than threads balance it.
constexpr std::size_t kCellsPerLinkPiece = 512;
constexpr std::size_t kLinkPiecesPerThread = 8;
// The neighbour pass keeps per-piece counts over the cells each piece reaches;
// when they would exceed this many per cell (plus kLinkCountsSlack), as for
// flat data whose pieces reach far, it takes one piece per pool thread.
constexpr std::size_t kLinkCountsPerCell = 4;
constexpr std::size_t kLinkCountsSlack = 65536;
// The bucket sort of cell keys takes every key as a bucket of its own when
// there are at most 1 / kPointsPerKey keys per point (the counts then stay
// within a small multiple of the points); otherwise buckets of leading key
// bits, about kPointsPerBucket points each, are sorted one by one.
constexpr std::uint64_t kPointsPerKey = 2;
constexpr std::uint64_t kPointsPerBucket = 8;
// The scatter into buckets runs in two passes (scatter_by_bands) with at
// least this many points and buckets; below, its places stay in cache.
constexpr std::size_t kBandedPoints = std::size_t{1} << 20;
constexpr std::size_t kBandedBuckets = 4096;
// A bucket of at most this many points is sorted by insertion; a larger one
// by counting its keys when they span at most kCountedSpanPerItem keys per
// point.
constexpr std::size_t kInsertionSorted = 24;
constexpr std::size_t kCountedSpanPerItem = 4;
// The first cell of every grid row is listed when there are at most
// kRowsPerPoint rows per point (plus kRowsSlack); with more rows (sparse
// data on a fine grid) rows are found by binary search of the keys instead.
constexpr std::uint64_t kRowsPerPoint = 4;
constexpr std::uint64_t kRowsSlack = 1024;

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

// Buffers of at least this many bytes get a mapping of their own with
// transparent huge pages: the layout's scatter and the passes by point id
// write and read them at random, one page apart per value, and huge pages
// keep those accesses from missing the TLB and take a fault per 2 MB
// instead of per 4 KB when their pages are first touched.
constexpr std::size_t kMapBytes = std::size_t{1} << 22;

// n values left uninitialised, so that the parallel pass that writes them
// first also touches their pages (a vector would have one thread zero them).
template <class V>
class Buffer {
public:
    // n values, and `spare` more past them that size() leaves out.
    explicit Buffer(std::size_t n = 0, std::size_t spare = 0) : n_(n) {
        static_assert(std::is_trivially_destructible_v<V>);
        n += spare;
        const std::size_t bytes = n * sizeof(V);
        if (bytes < kMapBytes) {
            data_ = Data(std::make_unique_for_overwrite<V[]>(n).release(), Release{0});
            return;
        }
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw api::AllocationRefused(bytes);
        madvise(p, bytes, MADV_HUGEPAGE);
        data_ = Data(static_cast<V*>(p), Release{bytes});
    }
    V& operator[](std::size_t i) noexcept { return data_[i]; }
    const V& operator[](std::size_t i) const noexcept { return data_[i]; }
    V* data() noexcept { return data_.get(); }
    const V* data() const noexcept { return data_.get(); }
    const V* begin() const noexcept { return data_.get(); }
    const V* end() const noexcept { return data_.get() + n_; }
    std::size_t size() const noexcept { return n_; }

private:
    struct Release {
        std::size_t mapped_bytes;  // 0: allocated by new[]
        void operator()(V* p) const noexcept {
            if (mapped_bytes == 0)
                std::default_delete<V[]>()(p);
            else
                munmap(p, mapped_bytes);
        }
    };
    using Data = std::unique_ptr<V[], Release>;
    Data data_{nullptr, Release{0}};
    std::size_t n_;
};

// D is the number of columns (1 to kMaxDims).
template <class T, class M, std::size_t D>
class CellRun {
    using K = typename M::Kernel;
    using Forest = ConcurrentUnionFind<std::uint32_t>;
    static constexpr bool kRooted = std::is_same_v<M, search::KdEuclidean<T>>;

public:
    // `rows`: the kd-tree's rows, row-major in point order.
    CellRun(const api::View2D<T>& rows, T eps, std::uint64_t min_points)
        : rows_(rows), eps_(eps), min_points_(min_points), n_(rows.rows) {}

    // What the layout found.
    enum class Layout {
        Served,     // the grid serves this data and is laid out
        NotServed,  // the grid does not serve this data (nothing is built)
        Stopped,    // an interruption came between two passes (unfinished)
    };

    Layout layout() {
        const double reach = std::is_same_v<M, search::KdSqEuclidean<T>> ? std::sqrt(double(eps_)) : double(eps_);
        const double across = std::is_same_v<M, search::KdManhattan<T>> ? double(D) : std::sqrt(double(D));
        // Slightly below the exact side, so that a full cell's spread stays
        // within eps after rounding.
        side_ = reach / across * kSideShrink;
        if (!(side_ > 0) || !std::isfinite(side_)) return Layout::NotServed;
        // Slots and point ids are 32-bit here; larger inputs take the general path.
        if (n_ >= kNoSlot) return Layout::NotServed;
        reach_cells_ = static_cast<std::int64_t>(std::floor(reach / side_ + kReachSlack)) + 1;
        if (!window_exact()) return Layout::NotServed;
        std::int64_t window = 1;
        for (std::size_t j = 0; j < D; ++j) window *= 2 * reach_cells_ + 1;
        if (window > kMaxWindowCells) return Layout::NotServed;
        limit_ = reduced_limit(eps_);
        walk_groups_ = (2 * static_cast<std::size_t>(reach_cells_) + kLanes) / kLanes;

        // The bounding box of the finite points, folded over the pieces
        // (minima and maxima do not depend on the order).
        const Shares chunks = pass_shares(n_);
        struct Box {
            std::array<double, kMaxDims> lo, hi;
            std::size_t finite = 0;
        };
        std::vector<Box> boxes(chunks.count());
        chunks.run([&](std::size_t c, std::size_t begin, std::size_t end) {
            // Kept in locals: stores into the piece's box could alias the rows.
            Box b;
            b.lo.fill(std::numeric_limits<double>::infinity());
            b.hi.fill(-std::numeric_limits<double>::infinity());
            for (std::size_t m = begin; m < end; ++m) {
                const T* p = rows_.row_start(m);
                if (!finite_row(p)) continue;
                ++b.finite;
                for (std::size_t j = 0; j < D; ++j) {
                    b.lo[j] = std::min(b.lo[j], double(p[j]));
                    b.hi[j] = std::max(b.hi[j], double(p[j]));
                }
            }
            boxes[c] = b;
        });
        std::array<double, kMaxDims> lo, hi;
        lo.fill(std::numeric_limits<double>::infinity());
        hi.fill(-std::numeric_limits<double>::infinity());
        std::size_t finite = 0;
        for (const Box& b : boxes) {
            finite += b.finite;
            for (std::size_t j = 0; j < D; ++j) lo[j] = std::min(lo[j], b.lo[j]), hi[j] = std::max(hi[j], b.hi[j]);
        }
        double total = 1;
        std::uint64_t keys = 1;
        for (std::size_t j = 0; j < D; ++j) {
            const double span = finite == 0 ? 0.0 : (hi[j] - lo[j]) / side_;
            if (!(span <= kMaxCellsPerAxis)) return Layout::NotServed;
            axis_cells_[j] = static_cast<std::uint64_t>(span) + 1;
            total *= double(axis_cells_[j]);
            keys *= axis_cells_[j];
        }
        if (!(total < kMaxGridCells)) return Layout::NotServed;
        origin_ = lo;
        if (pass_checks_(1)) return Layout::Stopped;
        sort_into_cells(chunks, finite, keys);
        if (pass_checks_(1)) return Layout::Stopped;
        index_rows();
        if (pass_checks_(1)) return Layout::Stopped;

        const std::size_t cells = key_.size();
        box_ = Buffer<T>(cells * 2 * D);  // every cell's box is written below
        complete_ = Buffer<std::uint8_t>(cells);
        // The lanes of a window row reach past the last cell: their pads are zeros.
        walk_stride_ = cells + walk_groups_ * kLanes;
        walk_box_ = Buffer<T>(walk_stride_ * 2 * D);
        for (std::size_t a = 0; a < 2 * D; ++a)
            std::fill(walk_box_.data() + a * walk_stride_ + cells, walk_box_.data() + (a + 1) * walk_stride_, T(0));
        api::parallel::for_each_index(cells, [&](std::size_t c) {
            T* blo = box_.data() + c * 2 * D;
            T* bhi = blo + D;
            std::copy(row(start_[c]), row(start_[c]) + D, blo);
            std::copy(row(start_[c]), row(start_[c]) + D, bhi);
            for (std::size_t k = start_[c] + 1; k < start_[c + 1]; ++k)
                for (std::size_t j = 0; j < D; ++j) {
                    blo[j] = std::min(blo[j], row(k)[j]);
                    bhi[j] = std::max(bhi[j], row(k)[j]);
                }
            for (std::size_t j = 0; j < D; ++j) {
                walk_box_[2 * j * walk_stride_ + c] = blo[j];
                walk_box_[(2 * j + 1) * walk_stride_ + c] = bhi[j];
            }
            complete_[c] = within(box_far(c, c));
        });
        return Layout::Served;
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
        const std::size_t cells = key_.size();
        const std::size_t threads = api::parallel::current_pool_size();
        Shares pieces{cells,
                      std::max<std::size_t>(1, std::min(cells / kCellsPerLinkPiece + 1, kLinkPiecesPerThread * threads))};
        // Piece p's walk lists cells of [begin, reach[p]): none beyond the
        // key of its last cell plus the window's reach in keys.
        std::vector<std::size_t> reach;
        auto reaches = [&] {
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
        // Many pieces that each reach far (flat data) would need many
        // counts: then one piece per pool thread.
        if (reaches() > kLinkCountsPerCell * cells + kLinkCountsSlack) {
            pieces = Shares{cells, std::min(pieces.count(), threads)};
            reaches();
        }
        // per piece, the higher cells of its cells in order
        std::vector<std::vector<std::uint32_t>> higher(pieces.count());
        // per piece, how often it lists each cell it reaches
        std::vector<std::vector<std::uint32_t>> lists_of(pieces.count());
        Buffer<std::uint32_t> higher_at(cells), higher_count(cells), lower(cells);
        auto stopped = api::parallel::for_each_index_until<NoScratch, api::Error>(
            pieces.count(), [&](std::size_t piece, NoScratch&) {
                const std::size_t begin = pieces.begin(piece), end = pieces.end(piece);
                auto& list = higher[piece];
                auto& count = lists_of[piece];
                count.assign(reach[piece] - begin, 0);
                std::optional<api::Error> stop;
                near_walk(begin, end, [&](std::size_t c) {
                    if ((stop = api::interrupted_now())) return false;
                    higher_at[c] = static_cast<std::uint32_t>(list.size());
                    return true;
                }, [&](std::size_t b) {
                    list.push_back(static_cast<std::uint32_t>(b));
                    ++count[b - begin];
                });
                if (stop) return stop;
                for (std::size_t c = begin; c < end; ++c)
                    higher_count[c] =
                        (c + 1 < end ? higher_at[c + 1] : static_cast<std::uint32_t>(list.size())) - higher_at[c];
                return stop;
            });
        if (stopped) return stopped;
        // Cell b's lower count, and each piece's counts turned into where its
        // cells go in b's lower part: the pieces that reach b are the pieces
        // before b's own (its own included) whose reach passes b.
        pieces.run([&](std::size_t own, std::size_t begin, std::size_t end) {
            std::size_t from = own;
            for (std::size_t b = begin; b < end; ++b) {
                while (from > 0 && reach[from - 1] > b) --from;
                while (reach[from] <= b) ++from;
                std::uint32_t before = 0;
                for (std::size_t p = from; p <= own; ++p) {
                    const std::size_t at = b - pieces.begin(p);
                    if (at >= lists_of[p].size()) continue;
                    const std::uint32_t count = lists_of[p][at];
                    lists_of[p][at] = before;
                    before += count;
                }
                lower[b] = before;
            }
        });
        walk_box_ = Buffer<T>();  // only the walk reads it
        near_start_ = Buffer<std::size_t>(cells + 1);
        near_start_[0] = 0;
        for (std::size_t c = 0; c < cells; ++c) near_start_[c + 1] = near_start_[c] + 1 + lower[c] + higher_count[c];
        near_ = Buffer<std::uint32_t>(near_start_[cells]);
        // Each cell writes itself, its higher cells at the end of its own
        // list, and itself into the lower part of each of its higher cells.
        pieces.run([&](std::size_t piece, std::size_t begin, std::size_t end) {
            const auto& list = higher[piece];
            auto& place = lists_of[piece];
            for (std::size_t c = begin; c < end; ++c) {
                near_[near_start_[c]] = static_cast<std::uint32_t>(c);
                std::size_t at = near_start_[c + 1] - higher_count[c];
                for (std::size_t i = higher_at[c]; i < higher_at[c] + higher_count[c]; ++i) {
                    const std::uint32_t b = list[i];
                    near_[at++] = b;
                    near_[near_start_[b] + 1 + place[b - begin]++] = static_cast<std::uint32_t>(c);
                }
            }
        });
        return std::nullopt;
    }

    // The core test of every slot: a complete cell of at least min_points
    // points is all core; other points count their neighbours up to
    // min_points.
    std::optional<api::Error> core_test() {
        core_ = Buffer<std::uint8_t>(slot_id_.size());  // every slot and cell is written below
        first_core_ = Buffer<std::uint32_t>(key_.size());
        return search::for_each_row<NoScratch>(key_.size(), [&](std::size_t c, NoScratch&) {
            if (auto e = api::interrupted_now()) return e;
            if (complete_[c] && size(c) >= min_points_) {
                std::fill(core_.data() + start_[c], core_.data() + start_[c + 1], 1);
                first_core_[c] = static_cast<std::uint32_t>(start_[c]);
                return std::optional<api::Error>();
            }
            // Where the cells above c start in its list, the same for all its points.
            const std::uint32_t* mid = std::lower_bound(near_.data() + near_start_[c] + 1,
                                                        near_.data() + near_start_[c + 1], static_cast<std::uint32_t>(c));
            std::uint32_t first = kNoSlot;
            for (std::size_t k = start_[c]; k < start_[c + 1]; ++k) {
                core_[k] = count_reaches(c, k, mid);
                if (core_[k] && first == kNoSlot) first = static_cast<std::uint32_t>(k);
            }
            first_core_[c] = first;
            if (first != kNoSlot && !complete_[c]) split_cells_.store(true, std::memory_order_relaxed);
            return std::optional<api::Error>();
        });
    }

    // True when the components can be kept by cells: every cell with a core
    // point is complete, so its core points all list each other and lie in
    // one component. The forest then holds the cells (a cell without core
    // points stays alone) rather than the slots: far fewer items, and the
    // per-slot roots, lowest ids and numbers are not needed.
    bool by_cells() const noexcept { return !split_cells_.load(std::memory_order_relaxed) && !by_slots_; }

    // The items of the forest: cells (by_cells()) or slots.
    std::size_t forest_items() const noexcept { return by_cells() ? key_.size() : slot_id_.size(); }

    // The forest's first parents, on the pool by cells: the core slots of a
    // complete cell under the first of them (they all list each other),
    // every other slot its own root. No parent is larger than its child.
    template <class U>
    void seed_forest(U* parent) const {
        api::parallel::for_each_index(key_.size(), [&](std::size_t c) {
            const std::size_t first = complete_[c] ? first_core(c) : kNone;
            for (std::size_t k = start_[c]; k < start_[c + 1]; ++k)
                parent[k] = static_cast<U>(first != kNone && core_[k] ? first : k);
        });
    }

    // Joins the components of core slots that list each other, in a forest
    // seeded by seed_forest.
    std::optional<api::Error> join(Forest& forest) {
        if (by_cells()) return join_cells(forest);
        return search::for_each_row<NoScratch>(key_.size(), [&](std::size_t a, NoScratch&) {
            if (auto e = api::interrupted_now()) return e;
            const std::size_t first = first_core(a);
            if (first == kNone) return std::optional<api::Error>();
            if (!complete_[a]) join_pairs(forest, a, a);
            // The root of a's first core slot as last seen. A stale one is
            // still a root a's component once had, so a cell found under it
            // is joined already; a mismatch looks again before it tests.
            std::uint64_t root = forest.find(first);
            const std::uint32_t* list = near_.data() + near_start_[a] + 1;
            const std::uint32_t* last = near_.data() + near_start_[a + 1];
            for (const std::uint32_t* at = std::upper_bound(list, last, static_cast<std::uint32_t>(a)); at != last; ++at) {
                const std::size_t b = *at;
                const std::size_t other = first_core(b);
                if (other == kNone) continue;
                if (complete_[a] && complete_[b]) {
                    const std::uint64_t theirs = forest.find(other);
                    if (theirs == root || theirs == (root = forest.find(first))) continue;
                    if (within(box_far(a, b)) || any_pair(a, b)) forest.unite(first, other);
                } else {
                    join_pairs(forest, a, b);
                }
            }
            return std::optional<api::Error>();
        });
    }

    // join() in a forest of cells (by_cells()): a cell with core points is
    // joined with every higher cell with core points that some core point
    // of it lists.
    std::optional<api::Error> join_cells(Forest& forest) {
        return search::for_each_row<NoScratch>(key_.size(), [&](std::size_t a, NoScratch&) {
            if (auto e = api::interrupted_now()) return e;
            if (first_core_[a] == kNoSlot) return std::optional<api::Error>();
            // a's root as last seen (a stale one only costs a second look).
            std::uint64_t root = forest.find(a);
            const std::uint32_t* list = near_.data() + near_start_[a] + 1;
            const std::uint32_t* last = near_.data() + near_start_[a + 1];
            for (const std::uint32_t* at = std::upper_bound(list, last, static_cast<std::uint32_t>(a)); at != last; ++at) {
                const std::size_t b = *at;
                if (first_core_[b] == kNoSlot) continue;
                const std::uint64_t theirs = forest.find(b);
                if (theirs == root || theirs == (root = forest.find(a))) continue;
                if (within(box_far(a, b)) || any_pair(a, b)) forest.unite(a, b);
            }
            return std::optional<api::Error>();
        });
    }

    // Labels by point id: a core slot its component's number, a non-core
    // slot the lowest number among the core slots it lists (`nearest`
    // false) or the number of the first of them in (distance, id) order,
    // -1 without one; points outside the grid -1 (`out` holds n labels, all
    // -1, on entry). Components are numbered in the order of their lowest
    // point id.
    std::optional<api::Error> labels(Forest& forest, bool nearest, std::vector<std::int64_t>& out) {
        VN_CHECK(out.size() == n_, "the labels must be sized for every point");
        const std::size_t slots = slot_id_.size();
        // The root of every forest item with core points (kNoSlot for the
        // others), and the lowest point id of each component at its root.
        const std::size_t items = forest_items();
        Buffer<std::uint32_t> root(items), lowest(items);
        if (by_cells()) {
            api::parallel::for_each_index(items, [&](std::size_t c) {
                lowest[c] = kNoSlot;
                root[c] = first_core_[c] == kNoSlot ? kNoSlot : static_cast<std::uint32_t>(forest.find(c));
            });
            api::parallel::for_each_index(items, [&](std::size_t c) {
                if (root[c] == kNoSlot) return;
                std::uint32_t least = kNoSlot;
                for (std::size_t k = first_core_[c]; k < start_[c + 1]; ++k)
                    if (core_[k]) least = std::min(least, slot_id_[k]);
                api::atomic_fetch_min(std::atomic_ref<std::uint32_t>(lowest[root[c]]), least);
            });
        } else {
            label_roots(forest, root, lowest);
        }
        if (auto e = api::interruption()) return *e;
        number_components(out, root, lowest);
        if (slots < n_)
            pass_shares(n_).run([&](std::size_t, std::size_t begin, std::size_t end) {
                for (std::size_t m = begin; m < end; ++m)
                    if (!finite_row(rows_.row_start(m))) out[m] = -1;
            });
        number_ = std::move(root);
        if (auto e = api::interruption()) return *e;
        return search::for_each_row<NoScratch>(key_.size(), [&](std::size_t c, NoScratch&) {
            if (auto e = api::interrupted_now()) return e;
            for (std::size_t k = start_[c]; k < start_[c + 1]; ++k)
                out[slot_id_[k]] = core_[k] ? std::int64_t{number_of(c, k)} : border_label(c, k, nearest);
            return std::optional<api::Error>();
        });
    }

    std::size_t slots() const noexcept { return slot_id_.size(); }

private:
    // The component number of core slot k of cell c.
    std::uint32_t number_of(std::size_t c, std::size_t k) const noexcept { return number_[by_cells() ? c : k]; }

    // The roots and lowest ids of labels() in a forest of slots.
    void label_roots(Forest& forest, Buffer<std::uint32_t>& root, Buffer<std::uint32_t>& lowest) {
        api::parallel::for_each_index(key_.size(), [&](std::size_t c) {
            // The core slots of a complete cell share one root (seed_forest).
            const std::size_t first = complete_[c] ? first_core(c) : kNone;
            const std::uint32_t shared = first != kNone ? static_cast<std::uint32_t>(forest.find(first)) : kNoSlot;
            for (std::size_t k = start_[c]; k < start_[c + 1]; ++k) {
                lowest[k] = kNoSlot;
                root[k] = !core_[k] ? kNoSlot : first != kNone ? shared : static_cast<std::uint32_t>(forest.find(k));
            }
        });
        api::parallel::for_each_index(key_.size(), [&](std::size_t c) {
            // Each run of slots under one root offers its lowest id once.
            std::uint32_t run = kNoSlot, least = kNoSlot;
            auto offer = [&] {
                if (run != kNoSlot) api::atomic_fetch_min(std::atomic_ref<std::uint32_t>(lowest[run]), least);
            };
            for (std::size_t k = start_[c]; k < start_[c + 1]; ++k) {
                if (root[k] == kNoSlot) continue;
                if (root[k] == run) {
                    least = std::min(least, slot_id_[k]);
                } else {
                    offer();
                    run = root[k];
                    least = slot_id_[k];
                }
            }
            offer();
        });
    }

    // Turns root[i] of every forest item i with core points into its
    // component's number: the count of components whose lowest id is below
    // its own (lowest[r]: the lowest point id of the component of root r).
    void number_components(std::vector<std::int64_t>& out, Buffer<std::uint32_t>& root,
                           const Buffer<std::uint32_t>& lowest) {
        const std::size_t items = root.size();
        // A component's number is the count of components whose lowest id is
        // below its own: mark the lowest ids, count the marks by pieces of
        // the ids, then rank them. The ranks are kept by id in `out`, whose
        // every finite point's label is written afterwards (and the others'
        // -1 again), rather than in fresh memory.
        const Shares chunks = pass_shares(n_);
        std::int64_t* rank = out.data();
        chunks.run([&](std::size_t, std::size_t begin, std::size_t end) { std::fill(rank + begin, rank + end, 0); });
        api::parallel::for_each_index(items, [&](std::size_t k) {
            if (root[k] == k) rank[lowest[k]] = 1;
        });
        std::vector<std::uint32_t> before(chunks.count() + 1, 0);
        chunks.run([&](std::size_t c, std::size_t begin, std::size_t end) {
            std::uint32_t marks = 0;
            for (std::size_t id = begin; id < end; ++id) marks += static_cast<std::uint32_t>(rank[id]);
            before[c + 1] = marks;
        });
        for (std::size_t c = 0; c < chunks.count(); ++c) before[c + 1] += before[c];
        chunks.run([&](std::size_t c, std::size_t begin, std::size_t end) {
            std::uint32_t next = before[c];
            for (std::size_t id = begin; id < end; ++id) {
                const auto mark = static_cast<std::uint32_t>(rank[id]);
                rank[id] = next;
                next += mark;
            }
        });
        // The numbers take the roots' place.
        api::parallel::for_each_index(items, [&](std::size_t k) {
            if (root[k] != kNoSlot) root[k] = static_cast<std::uint32_t>(rank[lowest[root[k]]]);
        });
    }

    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    static constexpr std::uint64_t kNoKey = std::numeric_limits<std::uint64_t>::max();

    static bool finite_row(const T* p) noexcept {
        for (std::size_t j = 0; j < D; ++j)
            if (!std::isfinite(p[j])) return false;
        return true;
    }

    // The cell key of a finite point. Its offset from the origin (the lowest
    // finite coordinate) is >= 0 and below 2^41 cells, so truncation is the
    // floor.
    std::uint64_t key_of(const T* p) const noexcept {
        std::uint64_t key = 0;
        for (std::size_t j = 0; j < D; ++j) {
            const auto c = static_cast<std::uint64_t>(static_cast<std::int64_t>((double(p[j]) - origin_[j]) / side_));
            key = key * axis_cells_[j] + std::min(c, axis_cells_[j] - 1);
        }
        return key;
    }

    // Puts the finite points in slots ordered by (cell key, point id).
    // The keys are counted by buckets of their leading bits, each piece of
    // the points in counts of its own, so that every piece scatters its
    // points in id order after those of the pieces before it. With many
    // points and buckets the scatter runs in two passes (scatter_by_bands).
    // Otherwise, with at most one key per two points every key is a bucket
    // of its own and the scatter writes the rows straight into their slots;
    // with more keys it writes (key, id) pairs, each bucket is sorted on its
    // own and the rows are then gathered in that order. Fills points_,
    // slot_id_, key_ and start_. The keys are computed again where they are
    // read, which costs less than a buffer of them.
    void sort_into_cells(const Shares& chunks, std::size_t finite, std::uint64_t keys) {
        unsigned shift = 0;
        if (keys > finite / kPointsPerKey) {
            const std::uint64_t want = std::max<std::uint64_t>(1, finite / kPointsPerBucket);
            while (((keys - 1) >> shift) >= want) ++shift;
        }
        const std::size_t buckets = static_cast<std::size_t>((keys - 1) >> shift) + 1;
        const std::size_t pieces = chunks.count();
        Buffer<std::uint32_t> at(pieces * buckets);  // per piece and bucket: a count, then a cursor
        chunks.run([&](std::size_t c, std::size_t begin, std::size_t end) {
            std::uint32_t* count = at.data() + c * buckets;
            std::fill(count, count + buckets, 0);
            for (std::size_t m = begin; m < end; ++m) {
                const T* p = rows_.row_start(m);
                if (finite_row(p)) ++count[key_of(p) >> shift];
            }
        });
        if (pass_checks_(1)) return;
        std::vector<std::size_t> bucket_start(buckets + 1, 0);
        Shares{buckets, pieces}.run([&](std::size_t, std::size_t begin, std::size_t end) {
            for (std::size_t b = begin; b < end; ++b) {
                std::size_t sum = 0;
                for (std::size_t c = 0; c < pieces; ++c) sum += at[c * buckets + b];
                bucket_start[b + 1] = sum;
            }
        });
        for (std::size_t b = 0; b < buckets; ++b) bucket_start[b + 1] += bucket_start[b];
        points_ = Buffer<T>(api::require_buffer<T>(finite, D));
        slot_id_ = Buffer<std::uint32_t>(finite);
        if (finite >= kBandedPoints && buckets >= kBandedBuckets) {
            scatter_by_bands(chunks, shift, at, bucket_start);
            if (pass_checks_(1)) return;
            if (shift == 0)
                cells_of_keys(bucket_start);
            else
                cells_of_runs(finite, [&](std::size_t k) { return key_of(row(k)); }, [](std::size_t) {});
            return;
        }
        Shares{buckets, pieces}.run([&](std::size_t, std::size_t begin, std::size_t end) {
            for (std::size_t b = begin; b < end; ++b) {
                auto cursor = static_cast<std::uint32_t>(bucket_start[b]);
                for (std::size_t c = 0; c < pieces; ++c) {
                    const std::uint32_t count = at[c * buckets + b];
                    at[c * buckets + b] = cursor;
                    cursor += count;
                }
            }
        });
        if (shift == 0) {
            chunks.run([&](std::size_t c, std::size_t begin, std::size_t end) {
                std::uint32_t* cursor = at.data() + c * buckets;
                for (std::size_t m = begin; m < end; ++m) {
                    const T* p = rows_.row_start(m);
                    if (finite_row(p)) put_slot(cursor[key_of(p)]++, m);
                }
            });
            if (pass_checks_(1)) return;
            cells_of_keys(bucket_start);
            return;
        }
        struct Keyed {
            std::uint64_t key;
            std::uint32_t id;
        };
        Buffer<Keyed> keyed(finite);
        chunks.run([&](std::size_t c, std::size_t begin, std::size_t end) {
            std::uint32_t* cursor = at.data() + c * buckets;
            for (std::size_t m = begin; m < end; ++m) {
                const T* p = rows_.row_start(m);
                if (!finite_row(p)) continue;
                const std::uint64_t key = key_of(p);
                keyed[cursor[key >> shift]++] = {key, static_cast<std::uint32_t>(m)};
            }
        });
        if (pass_checks_(1)) return;
        api::parallel::for_each_index(buckets, [&](std::size_t b) {
            std::sort(keyed.data() + bucket_start[b], keyed.data() + bucket_start[b + 1],
                      [](const Keyed& a, const Keyed& b) { return a.key < b.key || (a.key == b.key && a.id < b.id); });
        });
        if (pass_checks_(1)) return;
        cells_of_runs(finite, [&](std::size_t k) { return keyed[k].key; },
                      [&](std::size_t k) { put_slot(k, keyed[k].id); });
    }

    // The cells as runs of equal keys of the slots (key_at(k): slot k's
    // key), calling visit(k) for every slot on the way.
    template <class KeyAt, class Visit>
    void cells_of_runs(std::size_t finite, KeyAt&& key_at, Visit&& visit) {
        const Shares slot_chunks = pass_shares(finite);
        std::vector<std::size_t> first_cell(slot_chunks.count() + 1, 0);
        slot_chunks.run([&](std::size_t c, std::size_t begin, std::size_t end) {
            std::size_t heads = 0;
            std::uint64_t previous = begin == 0 ? 0 : key_at(begin - 1);
            for (std::size_t k = begin; k < end; ++k) {
                visit(k);
                const std::uint64_t key = key_at(k);
                heads += k == 0 || key != previous;
                previous = key;
            }
            first_cell[c + 1] = heads;
        });
        for (std::size_t c = 0; c < slot_chunks.count(); ++c) first_cell[c + 1] += first_cell[c];
        const std::size_t cells = first_cell[slot_chunks.count()];
        new_keys(cells);  // every cell's key and start are written below
        start_ = Buffer<std::size_t>(cells + 1);
        start_[cells] = finite;
        slot_chunks.run([&](std::size_t c, std::size_t begin, std::size_t end) {
            std::size_t cell = first_cell[c];
            std::uint64_t previous = begin == 0 ? 0 : key_at(begin - 1);
            for (std::size_t k = begin; k < end; ++k) {
                const std::uint64_t key = key_at(k);
                if (k == 0 || key != previous) {
                    key_[cell] = key;
                    start_[cell++] = k;
                }
                previous = key;
            }
        });
    }

    // The scatter of sort_into_cells in two passes, for many points and
    // buckets: one write per point into as many places as there are
    // buckets misses the caches and the TLB nearly every time. The buckets
    // are taken in bands of consecutive buckets, about as many bands as
    // buckets per band. The first pass puts every piece's points in their
    // band's stretch of the slots, after those of the pieces before it, so
    // that a band holds its points in id order; the second takes the bands
    // one by one, copies a band's rows and ids aside and puts them back in
    // order of (key, id): one key a bucket, by the buckets' cursors, and
    // several keys a bucket by a sort of the band. Both passes write into
    // few places at a time. `count` holds per piece and bucket the counts,
    // `bucket_start` the first slot of every bucket.
    void scatter_by_bands(const Shares& chunks, unsigned shift, const Buffer<std::uint32_t>& count,
                          const std::vector<std::size_t>& bucket_start) {
        const std::size_t buckets = bucket_start.size() - 1;
        const std::size_t pieces = chunks.count();
        const unsigned band_shift = (static_cast<unsigned>(std::bit_width(buckets - 1)) + 1) / 2;
        const std::size_t bands = ((buckets - 1) >> band_shift) + 1;
        // Per piece and band: the piece's count there, then its cursor.
        std::vector<std::uint32_t> band_at(pieces * bands, 0);
        chunks.run([&](std::size_t c, std::size_t, std::size_t) {
            const std::uint32_t* counts = count.data() + c * buckets;
            std::uint32_t* band = band_at.data() + c * bands;
            for (std::size_t b = 0; b < buckets; ++b) band[b >> band_shift] += counts[b];
        });
        for (std::size_t g = 0; g < bands; ++g) {
            auto cursor = static_cast<std::uint32_t>(bucket_start[g << band_shift]);
            for (std::size_t c = 0; c < pieces; ++c) {
                const std::uint32_t n = band_at[c * bands + g];
                band_at[c * bands + g] = cursor;
                cursor += n;
            }
        }
        const unsigned to_band = shift + band_shift;
        chunks.run([&](std::size_t c, std::size_t begin, std::size_t end) {
            std::uint32_t* cursor = band_at.data() + c * bands;
            for (std::size_t m = begin; m < end; ++m) {
                const T* p = rows_.row_start(m);
                if (finite_row(p)) put_slot(cursor[key_of(p) >> to_band]++, m);
            }
        });
        if (pass_checks_(1)) return;
        // One share per pool thread, each with its copies aside, claims the
        // bands one at a time (they differ widely in points): the copies
        // then take fresh memory once per thread rather than once per piece.
        std::atomic<std::size_t> next_band{0};
        Shares{bands, std::min(bands, api::parallel::current_pool_size())}.run([&](std::size_t, std::size_t,
                                                                                   std::size_t) {
            std::vector<T> rows;
            std::vector<std::uint32_t> ids;
            std::vector<std::size_t> cursor;
            std::vector<std::pair<std::uint64_t, std::uint32_t>> order, spare;  // (key, place in the band)
            std::vector<std::uint32_t> counts;
            for (std::size_t g; (g = next_band.fetch_add(1, std::memory_order_relaxed)) < bands;) {
                const std::size_t first = g << band_shift;
                const std::size_t last = std::min(buckets, first + (std::size_t{1} << band_shift));
                const std::size_t s0 = bucket_start[first], s1 = bucket_start[last];
                rows.assign(points_.data() + s0 * D, points_.data() + s1 * D);
                ids.assign(slot_id_.data() + s0, slot_id_.data() + s1);
                auto put = [&](std::size_t k, std::size_t i) {
                    std::copy(rows.data() + i * D, rows.data() + (i + 1) * D, points_.data() + k * D);
                    slot_id_[k] = ids[i];
                };
                if (shift == 0) {
                    cursor.assign(bucket_start.begin() + first, bucket_start.begin() + last);
                    for (std::size_t i = 0; i < ids.size(); ++i) put(cursor[key_of(rows.data() + i * D) - first]++, i);
                } else {
                    // By buckets first (in id order within each), then each
                    // bucket's few pairs sorted by (key, id).
                    cursor.resize(last - first);
                    for (std::size_t b = first; b < last; ++b) cursor[b - first] = bucket_start[b] - s0;
                    order.resize(ids.size());
                    for (std::size_t i = 0; i < ids.size(); ++i) {
                        const std::uint64_t key = key_of(rows.data() + i * D);
                        order[cursor[(key >> shift) - first]++] = {key, static_cast<std::uint32_t>(i)};
                    }
                    for (std::size_t b = first; b < last; ++b)
                        sort_bucket(order.data() + (bucket_start[b] - s0), order.data() + (bucket_start[b + 1] - s0),
                                    static_cast<std::uint64_t>(b) << shift, shift, counts, spare);
                    for (std::size_t i = 0; i < order.size(); ++i) put(s0 + i, order[i].second);
                }
            }
        });
    }

    // key_ for `cells` cells, and past them as many keys kNoKey as the
    // neighbour walk's lanes read beyond the last cell.
    void new_keys(std::size_t cells) {
        const std::size_t pad = walk_groups_ * kLanes;
        key_ = Buffer<std::uint64_t>(cells, pad);
        std::fill(key_.data() + cells, key_.data() + cells + pad, kNoKey);
    }

    // Sorts the (key, place) pairs of one bucket, [first, last), which come
    // in order of place and whose keys lie in [base, base + 2^shift), by
    // (key, place): a few by insertion, many by counting their keys (a
    // stable pass, so places stay in order within a key) when the keys'
    // span is not much wider than the bucket, otherwise by std::sort.
    static void sort_bucket(std::pair<std::uint64_t, std::uint32_t>* first,
                            std::pair<std::uint64_t, std::uint32_t>* last, std::uint64_t base, unsigned shift,
                            std::vector<std::uint32_t>& counts,
                            std::vector<std::pair<std::uint64_t, std::uint32_t>>& spare) {
        const auto size = static_cast<std::size_t>(last - first);
        if (size <= kInsertionSorted) {
            for (auto* at = first + 1; at < last; ++at) {
                const auto item = *at;
                auto* to = at;
                for (; to > first && to[-1].first > item.first; --to) *to = to[-1];
                *to = item;
            }
            return;
        }
        const std::size_t span = std::size_t{1} << std::min<unsigned>(shift, 63);
        if (shift >= 32 || span > kCountedSpanPerItem * size) {
            std::sort(first, last);
            return;
        }
        counts.assign(span + 1, 0);
        for (auto* at = first; at < last; ++at) ++counts[at->first - base + 1];
        for (std::size_t k = 0; k < span; ++k) counts[k + 1] += counts[k];
        spare.resize(size);
        for (auto* at = first; at < last; ++at) spare[counts[at->first - base]++] = *at;
        std::copy(spare.begin(), spare.end(), first);
    }

    // Slot k takes point m.
    void put_slot(std::size_t k, std::size_t m) {
        const T* p = rows_.row_start(m);
        std::copy(p, p + D, points_.data() + k * D);
        slot_id_[k] = static_cast<std::uint32_t>(m);
    }

    // The cells when every key is a bucket of its own (slot_start[key]: the
    // first slot of the key's points): the keys that hold points, by pieces
    // of the keys.
    void cells_of_keys(const std::vector<std::size_t>& slot_start) {
        const std::size_t keys = slot_start.size() - 1;
        const Shares pieces = pass_shares(keys);
        std::vector<std::size_t> first_cell(pieces.count() + 1, 0);
        pieces.run([&](std::size_t c, std::size_t begin, std::size_t end) {
            std::size_t used = 0;
            for (std::size_t key = begin; key < end; ++key) used += slot_start[key + 1] != slot_start[key];
            first_cell[c + 1] = used;
        });
        for (std::size_t c = 0; c < pieces.count(); ++c) first_cell[c + 1] += first_cell[c];
        const std::size_t cells = first_cell[pieces.count()];
        new_keys(cells);  // every cell's key and start are written below
        start_ = Buffer<std::size_t>(cells + 1);
        start_[cells] = slot_start[keys];
        pieces.run([&](std::size_t c, std::size_t begin, std::size_t end) {
            std::size_t cell = first_cell[c];
            for (std::size_t key = begin; key < end; ++key) {
                if (slot_start[key + 1] == slot_start[key]) continue;
                key_[cell] = key;
                start_[cell++] = slot_start[key];
            }
        });
    }

    // The first cell of every row of the grid (the cells that share all
    // coordinates but the last), when the rows are few enough to list.
    void index_rows() {
        const std::uint64_t last = axis_cells_[D - 1];
        std::uint64_t rows = 1;
        for (std::size_t j = 0; j + 1 < D; ++j) rows *= axis_cells_[j];
        if (rows > kRowsPerPoint * std::uint64_t(n_) + kRowsSlack) return;
        const std::size_t cells = key_.size();
        row_start_.assign(rows + 1, static_cast<std::uint32_t>(cells));
        // Row r starts at the first cell whose row is at least r: cell c
        // writes the rows after its predecessor's up to its own.
        api::parallel::for_each_index(cells, [&](std::size_t c) {
            const std::uint64_t r = key_[c] / last;
            const std::uint64_t from = c == 0 ? 0 : key_[c - 1] / last + 1;
            for (std::uint64_t q = from; q <= r; ++q) row_start_[q] = static_cast<std::uint32_t>(c);
        });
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

    // Sixteen bytes of T: the lanes of the neighbour walk's gap tests.
    typedef T Lane __attribute__((vector_size(16)));
    static constexpr std::size_t kLanes = 16 / sizeof(T);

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

    // Lower bound of the distance of any two points of cells a and b (as a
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

    // For every cell c of [begin, end) in order: start(c) (false stops the
    // walk), then visit(b) for every higher cell b within the reach of c
    // whose gap bound to c is <= eps, in key order. The cells within reach
    // lie in (2 reach + 1)^(D - 1) rows of the grid, of which the rows of
    // keys above c's row and c's own row can hold higher cells, each
    // searched along a run of consecutive keys; a cursor per row moves
    // forward while the walk stays in one row of its own.
    template <class Start, class Visit>
    void near_walk(std::size_t begin, std::size_t end, Start&& start, Visit&& visit) const {
        constexpr std::size_t last = D - 1;
        const std::int64_t r = reach_cells_;
        const std::uint64_t width = axis_cells_[last];
        std::array<std::uint64_t, kMaxWindowRows> row_key;  // prefix * width of each searched row
        std::array<std::size_t, kMaxWindowRows> cursor, row_end;
        std::size_t rows = 0;
        std::uint64_t walking = kNoKey;  // the row of the previous cell
        for (std::size_t c = begin; c < end; ++c) {
            if (!start(c)) return;
            const std::uint64_t own_row = key_[c] / width;
            if (own_row != walking) {
                walking = own_row;
                rows = 0;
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
                            row_key[rows] = prefix * width;
                            cursor[rows] = first;
                            row_end[rows] = stop;
                            ++rows;
                        }
                    }
                    std::size_t j = last;
                    while (j > 0 && off[j - 1] == r) off[--j] = -r;
                    if (j == 0) break;
                    ++off[j - 1];
                }
            }
            const auto x = static_cast<std::int64_t>(key_[c] % width);
            const auto from = static_cast<std::uint64_t>(std::max<std::int64_t>(0, x - r));
            const auto to = static_cast<std::uint64_t>(std::min<std::int64_t>(static_cast<std::int64_t>(width) - 1, x + r));
            // c's box, the arrays and the limit in locals: the visits' stores
            // could alias them.
            Lane clo[D], chi[D];
            for (std::size_t j = 0; j < D; ++j) {
                clo[j] = splat(lo(c)[j]);
                chi[j] = splat(hi(c)[j]);
            }
            const std::uint64_t* keys = key_.data();
            const T* lanes = walk_box_.data();
            const std::size_t stride = walk_stride_, groups = walk_groups_;
            const Lane reach = splat(limit_);
            const std::uint64_t own_key = own_row * width;
            // Each searched row's run of cells from its cursor is tested in
            // groups of lanes, as many as the window's width along the row
            // needs; a lane counts when it is a cell of the row within the
            // window, above c, and within reach by the gap bound (gap_of,
            // lane by lane, in the same operations and order). The cells
            // that count are gathered without branches (about two tests in
            // three fail, at random), then visited.
            std::array<std::uint32_t, kMaxWindowCells + 1> found;
            std::size_t passed = 0;
            for (std::size_t i = 0; i < rows; ++i) {
                const std::uint64_t k0 = row_key[i] + from, k1 = row_key[i] + to;
                const std::size_t stop = row_end[i];
                std::size_t b = cursor[i];
                while (b < stop && keys[b] < k0) ++b;
                cursor[i] = b;
                // In c's own row only the cells after c.
                if (row_key[i] == own_key) b = std::max(b, c + 1);
                if (b >= stop) continue;
                for (std::size_t g = 0; g < groups; ++g, b += kLanes) {
                    Lane sum{};
                    for (std::size_t j = 0; j < D; ++j) {
                        const Lane u = load_lanes(lanes + 2 * j * stride + b) - chi[j];
                        const Lane w = clo[j] - load_lanes(lanes + (2 * j + 1) * stride + b);
                        Lane x = u > w ? u : w;
                        x = x > Lane{} ? x : Lane{};
                        sum = sum + lane_term(x);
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

    // True when slot k of cell c lists at least min_points points. The
    // count is the same in any order of the cells, so they are taken from
    // c outwards in key order (c itself, then the cells of keys just below
    // and just above it in turn, which are its own row's first): a core
    // point usually reaches min_points within its nearest cells.
    bool count_reaches(std::size_t c, std::size_t k, const std::uint32_t* mid) const {
        const T* p = row(k);
        std::uint64_t count = 0;
        auto add = [&](std::size_t b) {
            if (!within(point_gap(p, b))) return false;
            if (within(point_far(p, b))) {
                count += size(b);
            } else {
                for (std::size_t q = start_[b]; q < start_[b + 1] && count < min_points_; ++q) count += lists(k, q);
            }
            return count >= min_points_;
        };
        // A point of a complete cell lists all of it (its spread bound to
        // the cell is at most the cell's).
        if (complete_[c])
            count = size(c);
        else if (add(c))
            return true;
        // The list after c is in key order, the cells below c first (up to
        // `mid`, the first cell above c).
        const std::uint32_t* first = near_.data() + near_start_[c] + 1;
        const std::uint32_t* last = near_.data() + near_start_[c + 1];
        const std::uint32_t* below = mid;
        const std::uint32_t* above = mid;
        while (below != first || above != last) {
            if (below != first && add(*--below)) return true;
            if (above != last && add(*above++)) return true;
        }
        return false;
    }

    // The first core slot of cell c (kNone without one), as the core test
    // found it.
    std::size_t first_core(std::size_t c) const noexcept {
        const std::uint32_t k = first_core_[c];
        return k == kNoSlot ? kNone : k;
    }

    // True when some core point of cell a lists some core point of cell b.
    bool any_pair(std::size_t a, std::size_t b) const {
        for (std::size_t p = start_[a]; p < start_[a + 1]; ++p) {
            if (!core_[p] || !within(point_gap(row(p), b))) continue;
            for (std::size_t q = start_[b]; q < start_[b + 1]; ++q)
                if (core_[q] && lists(p, q)) return true;
        }
        return false;
    }

    // Joins every pair of core points of cells a and b (a == b: within the
    // cell) that list each other and are not yet in one component.
    void join_pairs(Forest& forest, std::size_t a, std::size_t b) const {
        for (std::size_t p = start_[a]; p < start_[a + 1]; ++p) {
            if (!core_[p] || !within(point_gap(row(p), b))) continue;
            // p's root as last seen: a stale one only costs a test.
            std::uint64_t root = forest.find(p);
            for (std::size_t q = a == b ? p + 1 : start_[b]; q < start_[b + 1]; ++q) {
                if (!core_[q] || forest.find(q) == root) continue;
                if (lists(p, q)) {
                    forest.unite(p, q);
                    root = forest.find(p);
                }
            }
        }
    }

    std::int64_t border_label(std::size_t c, std::size_t k, bool nearest) const {
        const T* p = row(k);
        std::int64_t label = -1;
        T best = T(0);
        std::uint32_t best_id = 0;
        for (std::size_t i = near_start_[c]; i < near_start_[c + 1]; ++i) {
            const std::size_t b = near_[i];
            if (!within(point_gap(p, b))) continue;
            for (std::size_t q = start_[b]; q < start_[b + 1]; ++q) {
                if (!core_[q] || !lists(k, q)) continue;
                const std::int64_t l = number_of(b, q);
                if (nearest) {
                    const T dq = dist(k, q);
                    if (label < 0 || dq < best || (dq == best && slot_id_[q] < best_id))
                        label = l, best = dq, best_id = slot_id_[q];
                } else if (label < 0 || l < label) {
                    label = l;
                }
            }
        }
        return label;
    }

    api::View2D<T> rows_;
    T eps_;
    T limit_ = T(0);  // see reduced_limit
    std::uint64_t min_points_;
    std::size_t n_;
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
    // The same bounds by axis for the neighbour walk (axis j's lows from
    // 2 j * walk_stride_, its highs from (2 j + 1) * walk_stride_, then
    // zeros up to the stride), kept until the lists are made.
    Buffer<T> walk_box_;
    std::size_t walk_stride_ = 0;
    std::size_t walk_groups_ = 0;         // groups of kLanes cells that cover a window row's run
    Buffer<std::uint8_t> complete_;
    Buffer<std::size_t> near_start_;
    Buffer<std::uint32_t> near_;
    Buffer<std::uint8_t> core_;
    Buffer<std::uint32_t> first_core_;    // per cell, its first core slot (kNoSlot: none)
    // per forest item (cell or slot, see by_cells), its component's number
    // (kNoSlot for an item without core points)
    Buffer<std::uint32_t> number_;
    std::atomic<bool> split_cells_{false};  // some cell with a core point is not complete
    // The test switch DOVARURI_DBSCAN_GRID=slots: components by slots whatever the cells.
    const bool by_slots_ = api::settings::dbscan_grid() == "slots";
    // Asked between the layout's passes, every time: once an interruption
    // has been seen it stays seen, so that a pass cut short is never taken
    // for a finished one.
    api::WorkChecks pass_checks_{1};
};

// Sets `out` to n labels -1. A large one asks for transparent huge pages
// before its pages are first touched: the labels are written by point id in
// cell order, one page apart per label.
inline void assign_labels(std::vector<std::int64_t>& out, std::size_t n) {
    out.reserve(n);
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    const auto first = (reinterpret_cast<std::uintptr_t>(out.data()) + kHuge - 1) & ~(kHuge - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(out.data() + n)) & ~(kHuge - 1);
    if (n * sizeof(std::int64_t) >= kMapBytes && first < last)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    out.assign(n, -1);
}

// The grid run of D columns; nullopt when the grid does not serve the data.
template <class T, class M, std::size_t D>
std::optional<api::Result<std::vector<std::int64_t>>> run_cells(const api::View2D<T>& rows, T eps,
                                                                std::uint64_t min_points, BorderRule rule) {
    using Labels = api::Result<std::vector<std::int64_t>>;
    CellRun<T, M, D> run(rows, eps, min_points);
    // The labels, all -1 at first, are written by one thread beside the
    // layout (isolated, so that a thread waiting inside it does not take
    // that fill): a lone thread touching the pages of n labels is one of
    // the longest serial steps otherwise.
    using Layout = typename decltype(run)::Layout;
    std::vector<std::int64_t> out;
    Layout laid = Layout::NotServed;
    api::parallel::side_by_side([&] { assign_labels(out, rows.rows); },
                                [&] { api::parallel::isolated([&] { laid = run.layout(); }); });
    if (laid == Layout::Stopped) return Labels(api::Error::interrupted());
    if (laid == Layout::NotServed) return std::nullopt;
    if (auto e = run.link_cells()) return Labels(std::move(*e));
    if (auto e = run.core_test()) return Labels(std::move(*e));
    std::optional<ConcurrentUnionFind<std::uint32_t>> cells_or_slots;
    if (run.by_cells())
        cells_or_slots.emplace(run.forest_items());
    else
        cells_or_slots.emplace(run.forest_items(), [&](std::uint32_t* parent) { run.seed_forest(parent); });
    auto& forest = *cells_or_slots;
    if (auto e = run.join(forest)) return Labels(std::move(*e));
    if (auto e = run.labels(forest, rule == BorderRule::NearestCore, out)) return Labels(std::move(*e));
    if (auto e = api::interruption()) return Labels(std::move(*e));
    return Labels(std::move(out));
}

}  // namespace

// The grid serves the kd-tree over data with at most three columns with a
// positive finite eps and min_points >= 1 (a point with a non-finite
// coordinate then lists nothing, not even itself, and is noise), unless
// DOVARURI_DBSCAN_GRID is "off".
template <class T>
std::optional<api::Result<std::vector<std::int64_t>>> dbscan_by_cells(const search::SearchIndex<T>& index,
                                                                      std::size_t n, T eps,
                                                                      std::uint64_t min_points, BorderRule rule) {
    if (index.kind != search::IndexKind::KdTree) return std::nullopt;
    const api::View2D<T> rows = *search::own_rows(index);
    if (rows.rows != n || rows.cols == 0 || rows.cols > kMaxDims || min_points == 0 || !(eps > T(0)) ||
        !std::isfinite(eps))
        return std::nullopt;
    if (api::settings::dbscan_grid() == "off") return std::nullopt;
    return search::with_kd_metric<T>(index.distance, [&](auto metric) {
        using M = decltype(metric);
        switch (rows.cols) {
            case 1: return run_cells<T, M, 1>(rows, eps, min_points, rule);
            case 2: return run_cells<T, M, 2>(rows, eps, min_points, rule);
            default: return run_cells<T, M, 3>(rows, eps, min_points, rule);
        }
    });
}

template std::optional<api::Result<std::vector<std::int64_t>>> dbscan_by_cells<float>(const search::SearchIndex<float>&,
                                                                                      std::size_t, float,
                                                                                      std::uint64_t, BorderRule);
template std::optional<api::Result<std::vector<std::int64_t>>> dbscan_by_cells<double>(
    const search::SearchIndex<double>&, std::size_t, double, std::uint64_t, BorderRule);

}  // namespace cluster::grid
