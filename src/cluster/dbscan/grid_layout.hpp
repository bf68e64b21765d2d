// The layout of the grid DBSCAN (grid.cpp): the bounding box of the finite
// points, their cell keys, a bucket sort of the keys that puts the points in
// slots ordered by (cell key, point id), the cells as runs of equal keys,
// the first cell of every grid row and every cell's box. Every pass runs on
// the pool over pieces of the points, slots or cells, and what it writes
// does not depend on how the work was cut.
//
// Fast path: with many points and buckets the scatter into buckets runs in
// two passes, by bands of buckets first (scatter_by_bands).
// Reference: the scatter in one pass (scatter_plain, scatter_keyed), which
// puts the same points in the same slots.
// Forced by: below kBandedPoints points or kBandedBuckets buckets the one
// pass runs; DOVARURI_DBSCAN_GRID=banded (read at each call) takes the two
// passes at every size.
// Differential test: tests/test_dbscan_grid.py,
// test_banded_scatter_equals_the_plain_one.
// Included by grid.cpp only.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "api/allocation.hpp"
#include "api/parallel.hpp"
#include "api/settings.hpp"
#include "cluster/dbscan/grid_cells.hpp"

namespace cluster::grid {

// Grids whose per-axis cell count exceeds this are left to the general path:
// below it, a cell coordinate computed in double is off by far less than one
// cell, which the neighbour reach allows for.
inline constexpr double kMaxCellsPerAxis = 0x1p40;
// Grids of this many cells or more (the product over the axes) are left to
// the general path: cell keys are 64-bit and key arithmetic adds a window's
// reach to them.
inline constexpr double kMaxGridCells = 0x1p62;
// The bucket sort of cell keys takes every key as a bucket of its own when
// there are at most 1 / kPointsPerKey keys per point (the counts then stay
// within a small multiple of the points); otherwise buckets of leading key
// bits, about kPointsPerBucket points each, are sorted one by one.
inline constexpr std::uint64_t kPointsPerKey = 2;
inline constexpr std::uint64_t kPointsPerBucket = 8;
// The scatter into buckets runs in two passes (scatter_by_bands) with at
// least this many points and buckets; below, its places stay in cache.
inline constexpr std::size_t kBandedPoints = std::size_t{1} << 20;
inline constexpr std::size_t kBandedBuckets = 4096;
// A bucket of at most this many points is sorted by insertion; a larger one
// by counting its keys when they span at most kCountedSpanPerItem keys per
// point.
inline constexpr std::size_t kInsertionSorted = 24;
inline constexpr std::size_t kCountedSpanPerItem = 4;
// The first cell of every grid row is listed when there are at most
// kRowsPerPoint rows per point (plus kRowsSlack); with more rows (sparse
// data on a fine grid) rows are found by binary search of the keys instead.
inline constexpr std::uint64_t kRowsPerPoint = 4;
inline constexpr std::uint64_t kRowsSlack = 1024;

// What the layout found.
enum class Layout {
    Served,     // the grid serves this data and is laid out
    NotServed,  // the grid does not serve this data (nothing is built)
    Stopped,    // an interruption came during a pass (unfinished)
};

template <class T, class M, std::size_t D>
class GridLayout : public CellGrid<T, M, D> {
    using Base = CellGrid<T, M, D>;

protected:
    VN_GRID_CELL_NAMES(Base);
    using Base::Base;

    // Lays out the grid of cell side side_ (set, with the window, by
    // grid_window.hpp before).
    Layout layout() {
        const Shares chunks = pass_shares(n_);
        const Box box = bounding_box(chunks);
        if (stops_.now()) return Layout::Stopped;
        double total = 1;
        std::uint64_t keys = 1;
        for (std::size_t j = 0; j < D; ++j) {
            const double span = box.finite == 0 ? 0.0 : (box.hi[j] - box.lo[j]) / side_;
            if (!(span <= kMaxCellsPerAxis)) return Layout::NotServed;
            axis_cells_[j] = static_cast<std::uint64_t>(span) + 1;
            total *= double(axis_cells_[j]);
            keys *= axis_cells_[j];
        }
        if (!(total < kMaxGridCells)) return Layout::NotServed;
        origin_ = box.lo;
        sort_into_cells(chunks, box.finite, keys);
        if (stops_.now()) return Layout::Stopped;
        index_rows();
        if (stops_.now()) return Layout::Stopped;
        box_cells();
        if (stops_.now()) return Layout::Stopped;
        return Layout::Served;
    }

private:
    // The bounding box of some finite points and their count.
    struct Box {
        std::array<double, kMaxDims> lo, hi;
        std::size_t finite = 0;

        Box() {
            lo.fill(std::numeric_limits<double>::infinity());
            hi.fill(-std::numeric_limits<double>::infinity());
        }
    };

    // The bounding box of the finite points, folded over the pieces (minima
    // and maxima do not depend on the order).
    Box bounding_box(const Shares& chunks) {
        std::vector<Box> boxes(chunks.count());
        chunks.run([&](std::size_t c, std::size_t begin, std::size_t end) {
            // Kept in locals: stores into the piece's box could alias the rows.
            Box b;
            for (std::size_t m = begin; m < end; ++m) {
                if (stops_.at(m)) return;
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
        Box all;
        for (const Box& b : boxes) {
            all.finite += b.finite;
            for (std::size_t j = 0; j < D; ++j)
                all.lo[j] = std::min(all.lo[j], b.lo[j]), all.hi[j] = std::max(all.hi[j], b.hi[j]);
        }
        return all;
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

    // The bucket sort's counts: per piece of the points and bucket, the
    // piece's count there, then its cursor.
    struct Buckets {
        unsigned shift = 0;  // a point's bucket is its key >> shift
        std::size_t count = 0;
        Buffer<std::uint32_t> at;
        std::vector<std::size_t> start;  // first slot of every bucket, and the slot count
    };

    // Puts the finite points in slots ordered by (cell key, point id).
    // The keys are counted by buckets of their leading bits, each piece of
    // the points in counts of its own, so that every piece scatters its
    // points in id order after those of the pieces before it. With many
    // points and buckets the scatter runs in two passes (scatter_by_bands).
    // Otherwise, with at most one key per two points every key is a bucket
    // of its own and the scatter writes the rows straight into their slots
    // (scatter_plain); with more keys it writes (key, id) pairs, each bucket
    // is sorted on its own and the rows are then gathered in that order
    // (scatter_keyed). Fills points_, slot_id_, key_ and start_. The keys
    // are computed again where they are read, which costs less than a
    // buffer of them.
    void sort_into_cells(const Shares& chunks, std::size_t finite, std::uint64_t keys) {
        Buckets buckets = count_buckets(chunks, finite, keys);
        if (stops_.now()) return;
        points_ = Buffer<T>(api::require_buffer<T>(finite, D));
        slot_id_ = Buffer<std::uint32_t>(finite);
        const bool banded = finite >= kBandedPoints && buckets.count >= kBandedBuckets;
        if (banded || api::settings::dbscan_grid() == "banded") {
            scatter_by_bands(chunks, buckets);
            if (stops_.now()) return;
            if (buckets.shift == 0)
                cells_of_keys(buckets.start);
            else
                cells_of_runs(finite, [&](std::size_t k) { return key_of(this->row(k)); }, [](std::size_t) {});
            return;
        }
        Shares{buckets.count, chunks.count()}.run([&](std::size_t, std::size_t begin, std::size_t end) {
            for (std::size_t b = begin; b < end; ++b) {
                auto cursor = static_cast<std::uint32_t>(buckets.start[b]);
                for (std::size_t c = 0; c < chunks.count(); ++c) {
                    const std::uint32_t count = buckets.at[c * buckets.count + b];
                    buckets.at[c * buckets.count + b] = cursor;
                    cursor += count;
                }
            }
        });
        if (buckets.shift == 0)
            scatter_plain(chunks, buckets);
        else
            scatter_keyed(chunks, finite, buckets);
    }

    // The buckets of `keys` keys for `finite` points and every piece's
    // counts in them.
    Buckets count_buckets(const Shares& chunks, std::size_t finite, std::uint64_t keys) {
        Buckets buckets;
        if (keys > finite / kPointsPerKey) {
            const std::uint64_t want = std::max<std::uint64_t>(1, finite / kPointsPerBucket);
            while (((keys - 1) >> buckets.shift) >= want) ++buckets.shift;
        }
        const unsigned shift = buckets.shift;
        const std::size_t count = static_cast<std::size_t>((keys - 1) >> shift) + 1;
        const std::size_t pieces = chunks.count();
        buckets.count = count;
        buckets.at = Buffer<std::uint32_t>(pieces * count);
        chunks.run([&](std::size_t c, std::size_t begin, std::size_t end) {
            std::uint32_t* counts = buckets.at.data() + c * count;
            std::fill(counts, counts + count, 0);
            for (std::size_t m = begin; m < end; ++m) {
                if (stops_.at(m)) return;
                const T* p = rows_.row_start(m);
                if (finite_row(p)) ++counts[key_of(p) >> shift];
            }
        });
        if (stops_.now()) return buckets;
        buckets.start.assign(count + 1, 0);
        Shares{count, pieces}.run([&](std::size_t, std::size_t begin, std::size_t end) {
            for (std::size_t b = begin; b < end; ++b) {
                std::size_t sum = 0;
                for (std::size_t c = 0; c < pieces; ++c) sum += buckets.at[c * count + b];
                buckets.start[b + 1] = sum;
            }
        });
        for (std::size_t b = 0; b < count; ++b) buckets.start[b + 1] += buckets.start[b];
        return buckets;
    }

    // One key a bucket: every piece writes its rows straight into their
    // slots, by its cursors.
    void scatter_plain(const Shares& chunks, Buckets& buckets) {
        chunks.run([&](std::size_t c, std::size_t begin, std::size_t end) {
            std::uint32_t* cursor = buckets.at.data() + c * buckets.count;
            for (std::size_t m = begin; m < end; ++m) {
                if (stops_.at(m)) return;
                const T* p = rows_.row_start(m);
                if (finite_row(p)) put_slot(cursor[key_of(p)]++, m);
            }
        });
        if (stops_.now()) return;
        cells_of_keys(buckets.start);
    }

    // Several keys a bucket: (key, id) pairs scattered by bucket, each
    // bucket sorted, the rows gathered in that order.
    void scatter_keyed(const Shares& chunks, std::size_t finite, Buckets& buckets) {
        struct Keyed {
            std::uint64_t key;
            std::uint32_t id;
        };
        const unsigned shift = buckets.shift;
        Buffer<Keyed> keyed(finite);
        chunks.run([&](std::size_t c, std::size_t begin, std::size_t end) {
            std::uint32_t* cursor = buckets.at.data() + c * buckets.count;
            for (std::size_t m = begin; m < end; ++m) {
                if (stops_.at(m)) return;
                const T* p = rows_.row_start(m);
                if (!finite_row(p)) continue;
                const std::uint64_t key = key_of(p);
                keyed[cursor[key >> shift]++] = {key, static_cast<std::uint32_t>(m)};
            }
        });
        if (stops_.now()) return;
        const std::vector<std::size_t>& start = buckets.start;
        api::parallel::for_each_index(buckets.count, [&](std::size_t b) {
            if (stops_.at(b)) return;
            std::sort(keyed.data() + start[b], keyed.data() + start[b + 1],
                      [](const Keyed& a, const Keyed& b) { return a.key < b.key || (a.key == b.key && a.id < b.id); });
        });
        if (stops_.now()) return;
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
                if (stops_.at(k)) return;
                visit(k);
                const std::uint64_t key = key_at(k);
                heads += k == 0 || key != previous;
                previous = key;
            }
            first_cell[c + 1] = heads;
        });
        if (stops_.now()) return;
        for (std::size_t c = 0; c < slot_chunks.count(); ++c) first_cell[c + 1] += first_cell[c];
        const std::size_t cells = first_cell[slot_chunks.count()];
        new_keys(cells);  // every cell's key and start are written below
        start_ = Buffer<std::size_t>(cells + 1);
        start_[cells] = finite;
        slot_chunks.run([&](std::size_t c, std::size_t begin, std::size_t end) {
            std::size_t cell = first_cell[c];
            std::uint64_t previous = begin == 0 ? 0 : key_at(begin - 1);
            for (std::size_t k = begin; k < end; ++k) {
                if (stops_.at(k)) return;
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
    // one by one (sort_band) and puts each band's points in order of (key,
    // id). Both passes write into few places at a time. `buckets` holds per
    // piece and bucket the counts.
    void scatter_by_bands(const Shares& chunks, const Buckets& buckets) {
        const std::size_t count = buckets.count;
        const std::size_t pieces = chunks.count();
        const unsigned band_shift = (static_cast<unsigned>(std::bit_width(count - 1)) + 1) / 2;
        const std::size_t bands = ((count - 1) >> band_shift) + 1;
        // Per piece and band: the piece's count there, then its cursor.
        std::vector<std::uint32_t> band_at(pieces * bands, 0);
        chunks.run([&](std::size_t c, std::size_t, std::size_t) {
            const std::uint32_t* counts = buckets.at.data() + c * count;
            std::uint32_t* band = band_at.data() + c * bands;
            for (std::size_t b = 0; b < count; ++b) band[b >> band_shift] += counts[b];
        });
        for (std::size_t g = 0; g < bands; ++g) {
            auto cursor = static_cast<std::uint32_t>(buckets.start[g << band_shift]);
            for (std::size_t c = 0; c < pieces; ++c) {
                const std::uint32_t n = band_at[c * bands + g];
                band_at[c * bands + g] = cursor;
                cursor += n;
            }
        }
        const unsigned to_band = buckets.shift + band_shift;
        chunks.run([&](std::size_t c, std::size_t begin, std::size_t end) {
            std::uint32_t* cursor = band_at.data() + c * bands;
            for (std::size_t m = begin; m < end; ++m) {
                if (stops_.at(m)) return;
                const T* p = rows_.row_start(m);
                if (finite_row(p)) put_slot(cursor[key_of(p) >> to_band]++, m);
            }
        });
        if (stops_.now()) return;
        // One share per pool thread, each with its copies aside, claims the
        // bands one at a time (they differ widely in points): the copies
        // then take fresh memory once per thread rather than once per piece.
        std::atomic<std::size_t> next_band{0};
        Shares{bands, std::min(bands, api::parallel::current_pool_size())}.run([&](std::size_t, std::size_t,
                                                                                   std::size_t) {
            BandCopies copies;
            for (std::size_t g; (g = next_band.fetch_add(1, std::memory_order_relaxed)) < bands;) {
                if (stops_.now()) return;
                const std::size_t first = g << band_shift;
                sort_band(buckets, first, std::min(count, first + (std::size_t{1} << band_shift)), copies);
            }
        });
    }

    // What a thread of the second pass keeps between bands.
    struct BandCopies {
        std::vector<T> rows;
        std::vector<std::uint32_t> ids;
        std::vector<std::size_t> cursor;
        std::vector<std::pair<std::uint64_t, std::uint32_t>> order, spare;  // (key, place in the band)
        std::vector<std::uint32_t> counts;
    };

    // The band of buckets [first, last), its points in id order in its
    // stretch of the slots: copies its rows and ids aside and puts them
    // back in order of (key, id), one key a bucket by the buckets' cursors,
    // several keys a bucket by a sort of each bucket.
    void sort_band(const Buckets& buckets, std::size_t first, std::size_t last, BandCopies& copies) {
        const std::vector<std::size_t>& start = buckets.start;
        const unsigned shift = buckets.shift;
        const std::size_t s0 = start[first], s1 = start[last];
        copies.rows.assign(points_.data() + s0 * D, points_.data() + s1 * D);
        copies.ids.assign(slot_id_.data() + s0, slot_id_.data() + s1);
        const T* rows = copies.rows.data();
        auto put = [&](std::size_t k, std::size_t i) {
            std::copy(rows + i * D, rows + (i + 1) * D, points_.data() + k * D);
            slot_id_[k] = copies.ids[i];
        };
        auto& cursor = copies.cursor;
        if (shift == 0) {
            cursor.assign(start.begin() + first, start.begin() + last);
            for (std::size_t i = 0; i < copies.ids.size(); ++i) put(cursor[key_of(rows + i * D) - first]++, i);
            return;
        }
        // By buckets first (in id order within each), then each bucket's
        // few pairs sorted by (key, id).
        cursor.resize(last - first);
        for (std::size_t b = first; b < last; ++b) cursor[b - first] = start[b] - s0;
        auto& order = copies.order;
        order.resize(copies.ids.size());
        for (std::size_t i = 0; i < copies.ids.size(); ++i) {
            const std::uint64_t key = key_of(rows + i * D);
            order[cursor[(key >> shift) - first]++] = {key, static_cast<std::uint32_t>(i)};
        }
        for (std::size_t b = first; b < last; ++b)
            sort_bucket(order.data() + (start[b] - s0), order.data() + (start[b + 1] - s0),
                        static_cast<std::uint64_t>(b) << shift, shift, copies.counts, copies.spare);
        for (std::size_t i = 0; i < order.size(); ++i) put(s0 + i, order[i].second);
    }

    // key_ for `cells` cells, and past them as many keys kNoKey as the
    // neighbour walk's lanes read beyond the last cell.
    void new_keys(std::size_t cells) {
        const std::size_t pad = this->walk_pad();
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

    // Every cell's box, in box_ and by axis in walk_box_, and whether it is
    // complete.
    void box_cells() {
        const std::size_t cells = key_.size();
        box_ = Buffer<T>(cells * 2 * D);  // every cell's box is written below
        complete_ = Buffer<std::uint8_t>(cells);
        // The lanes of a window row reach past the last cell: their pads are zeros.
        walk_stride_ = cells + this->walk_pad();
        walk_box_ = Buffer<T>(walk_stride_ * 2 * D);
        for (std::size_t a = 0; a < 2 * D; ++a)
            std::fill(walk_box_.data() + a * walk_stride_ + cells, walk_box_.data() + (a + 1) * walk_stride_, T(0));
        api::parallel::for_each_index(cells, [&](std::size_t c) {
            if (stops_.at(c)) return;
            T* blo = box_.data() + c * 2 * D;
            T* bhi = blo + D;
            std::copy(this->row(start_[c]), this->row(start_[c]) + D, blo);
            std::copy(this->row(start_[c]), this->row(start_[c]) + D, bhi);
            for (std::size_t k = start_[c] + 1; k < start_[c + 1]; ++k)
                for (std::size_t j = 0; j < D; ++j) {
                    blo[j] = std::min(blo[j], this->row(k)[j]);
                    bhi[j] = std::max(bhi[j], this->row(k)[j]);
                }
            for (std::size_t j = 0; j < D; ++j) {
                walk_box_[2 * j * walk_stride_ + c] = blo[j];
                walk_box_[(2 * j + 1) * walk_stride_ + c] = bhi[j];
            }
            complete_[c] = within(box_far(c, c));
        });
    }
};

}  // namespace cluster::grid
