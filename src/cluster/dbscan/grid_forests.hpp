// The core test, the union of core points and the labels of the grid DBSCAN
// (grid.cpp).
//
// The core test counts a point's neighbours only up to min_points, the union
// joins two cells' components only while they differ, and the border points
// (fewer than min_points neighbours each) read their own lists: the labels
// are those of the range lists of the kd-tree, bit for bit. The union is a
// lock-free forest whose roots are the lowest items of their components: of
// cells when every cell with a core point is complete, of slots otherwise.
// The labels number the components by their lowest point id through a
// parallel rank of those ids.
// Forced by: DOVARURI_DBSCAN_GRID=slots (read at each call) keeps the forest
// by slots even where it could be kept by cells (same labels).
// Differential test: tests/test_dbscan_grid.py,
// test_grid_equals_forced_range_queries_at_pool_sizes (the "slots" rows).
// Included by grid.cpp only.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "api/atomic_min.hpp"
#include "api/parallel.hpp"
#include "api/result.hpp"
#include "api/settings.hpp"
#include "cluster/dbscan/grid_window.hpp"
#include "cluster/union_find.hpp"
#include "search/rows.hpp"

namespace cluster::grid {

template <class T, class M, std::size_t D>
class CellForests : public CellWindow<T, M, D> {
    using Base = CellWindow<T, M, D>;

protected:
    VN_GRID_CELL_NAMES(Base);
    using Base::near_, Base::near_start_;
    using Forest = ConcurrentUnionFind<std::uint32_t>;
    using Base::Base;

    // The core test of every slot: a complete cell of at least min_points
    // points is all core; other points count their neighbours up to
    // min_points.
    std::optional<api::Error> core_test() {
        core_ = Buffer<std::uint8_t>(slot_id_.size());  // every slot and cell is written below
        first_core_ = Buffer<std::uint32_t>(key_.size());
        return by_cells_on_pool([&](std::size_t c) -> std::optional<api::Error> {
            if (complete_[c] && size(c) >= min_points_) {
                std::fill(core_.data() + start_[c], core_.data() + start_[c + 1], 1);
                first_core_[c] = static_cast<std::uint32_t>(start_[c]);
                return std::nullopt;
            }
            // Where the cells above c start in its list, the same for all its points.
            const std::uint32_t* mid = std::lower_bound(near_.data() + near_start_[c] + 1,
                                                        near_.data() + near_start_[c + 1], static_cast<std::uint32_t>(c));
            std::uint32_t first = kNoSlot;
            std::uint64_t tests = 0;
            for (std::size_t k = start_[c]; k < start_[c + 1]; ++k) {
                core_[k] = count_reaches(c, k, mid, tests);
                if (core_[k] && first == kNoSlot) first = static_cast<std::uint32_t>(k);
                if (stops_.after(tests)) return stops_.error();
            }
            first_core_[c] = first;
            if (first != kNoSlot && !complete_[c]) split_cells_.store(true, std::memory_order_relaxed);
            return std::nullopt;
        });
    }

    // True when the components can be kept by cells: every cell with a core
    // point is complete, so its core points all list each other and lie in
    // one component. The forest then holds the cells (a cell without core
    // points stays alone) rather than the slots: far fewer items, and the
    // per-slot roots, lowest ids and numbers are not needed.
    bool by_cells() const noexcept { return !split_cells_.load(std::memory_order_relaxed) && !by_slots_; }

    // The forest of cells or slots, each item its own root but the core
    // slots of a complete cell, under the first of them (they all list each
    // other); nothing when an interruption cut its seeding short.
    std::optional<Forest> forest() {
        if (by_cells()) return Forest(key_.size());
        Forest forest(slot_id_.size(), [&](std::uint32_t* parent) { seed_forest(parent); });
        if (stops_.now()) return std::nullopt;
        return forest;
    }

    // Joins the components of core slots that list each other, in a forest
    // from forest().
    std::optional<api::Error> join(Forest& forest) {
        if (by_cells()) return join_cells(forest);
        return by_cells_on_pool([&](std::size_t a) -> std::optional<api::Error> {
            const std::size_t first = first_core(a);
            if (first == kNone) return std::nullopt;
            std::uint64_t tests = 0;
            if (!complete_[a]) join_pairs(forest, a, a, tests);
            // The root of a's first core slot as last seen. A stale one is
            // still a root a's component once had, so a cell found under it
            // is joined already; a mismatch looks again before it tests.
            std::uint64_t root = forest.find(first);
            const std::uint32_t* list = near_.data() + near_start_[a] + 1;
            const std::uint32_t* last = near_.data() + near_start_[a + 1];
            for (const std::uint32_t* at = std::upper_bound(list, last, static_cast<std::uint32_t>(a)); at != last; ++at) {
                if (stops_.after(tests)) return stops_.error();
                const std::size_t b = *at;
                const std::size_t other = first_core(b);
                if (other == kNone) continue;
                if (complete_[a] && complete_[b]) {
                    const std::uint64_t theirs = forest.find(other);
                    if (theirs == root || theirs == (root = forest.find(first))) continue;
                    if (within(box_far(a, b)) || any_pair(a, b, tests)) forest.unite(first, other);
                } else {
                    join_pairs(forest, a, b, tests);
                }
            }
            return std::nullopt;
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
        // The root of every forest item with core points (kNoSlot for the
        // others), and the lowest point id of each component at its root.
        const std::size_t items = by_cells() ? key_.size() : slot_id_.size();
        Buffer<std::uint32_t> root(items), lowest(items);
        if (by_cells())
            cell_roots(forest, root, lowest);
        else
            slot_roots(forest, root, lowest);
        if (stops_.now()) return stops_.error();
        number_components(out, root, lowest);
        if (stops_.now()) return stops_.error();
        if (slot_id_.size() < n_)
            pass_shares(n_).run([&](std::size_t, std::size_t begin, std::size_t end) {
                for (std::size_t m = begin; m < end; ++m) {
                    if (stops_.at(m)) return;
                    if (!finite_row(rows_.row_start(m))) out[m] = -1;
                }
            });
        number_ = std::move(root);
        if (stops_.now()) return stops_.error();
        return by_cells_on_pool([&](std::size_t c) -> std::optional<api::Error> {
            std::uint64_t tests = 0;
            for (std::size_t k = start_[c]; k < start_[c + 1]; ++k) {
                out[slot_id_[k]] = core_[k] ? std::int64_t{number_of(c, k)} : border_label(c, k, nearest, tests);
                if (stops_.after(tests)) return stops_.error();
            }
            return std::nullopt;
        });
    }

private:
    // row(c) for every cell c on the pool, the cells of a piece in order,
    // each after a check for an interruption; the first error a row
    // returns ends the pass.
    template <class Row>
    std::optional<api::Error> by_cells_on_pool(Row&& row) {
        return search::for_each_row<api::parallel::NoScratch>(
            key_.size(), [&](std::size_t c, api::parallel::NoScratch&) -> std::optional<api::Error> {
                if (stops_.now()) return stops_.error();
                return row(c);
            });
    }

    // The forest's first parents, on the pool by cells: the core slots of a
    // complete cell under the first of them (they all list each other),
    // every other slot its own root. No parent is larger than its child.
    template <class U>
    void seed_forest(U* parent) {
        api::parallel::for_each_index(key_.size(), [&](std::size_t c) {
            if (stops_.at(c)) return;
            const std::size_t first = complete_[c] ? first_core(c) : kNone;
            for (std::size_t k = start_[c]; k < start_[c + 1]; ++k)
                parent[k] = static_cast<U>(first != kNone && core_[k] ? first : k);
        });
    }

    // join() in a forest of cells (by_cells()): a cell with core points is
    // joined with every higher cell with core points that some core point
    // of it lists.
    std::optional<api::Error> join_cells(Forest& forest) {
        return by_cells_on_pool([&](std::size_t a) -> std::optional<api::Error> {
            if (first_core_[a] == kNoSlot) return std::nullopt;
            // a's root as last seen (a stale one only costs a second look).
            std::uint64_t root = forest.find(a);
            std::uint64_t tests = 0;
            const std::uint32_t* list = near_.data() + near_start_[a] + 1;
            const std::uint32_t* last = near_.data() + near_start_[a + 1];
            for (const std::uint32_t* at = std::upper_bound(list, last, static_cast<std::uint32_t>(a)); at != last; ++at) {
                if (stops_.after(tests)) return stops_.error();
                const std::size_t b = *at;
                if (first_core_[b] == kNoSlot) continue;
                const std::uint64_t theirs = forest.find(b);
                if (theirs == root || theirs == (root = forest.find(a))) continue;
                if (within(box_far(a, b)) || any_pair(a, b, tests)) forest.unite(a, b);
            }
            return std::nullopt;
        });
    }

    // The component number of core slot k of cell c.
    std::uint32_t number_of(std::size_t c, std::size_t k) const noexcept { return number_[by_cells() ? c : k]; }

    // The roots and lowest ids of labels() in a forest of cells.
    void cell_roots(Forest& forest, Buffer<std::uint32_t>& root, Buffer<std::uint32_t>& lowest) {
        const std::size_t cells = key_.size();
        api::parallel::for_each_index(cells, [&](std::size_t c) {
            lowest[c] = kNoSlot;
            root[c] = first_core_[c] == kNoSlot ? kNoSlot : static_cast<std::uint32_t>(forest.find(c));
        });
        api::parallel::for_each_index(cells, [&](std::size_t c) {
            if (root[c] == kNoSlot || stops_.at(c)) return;
            std::uint32_t least = kNoSlot;
            for (std::size_t k = first_core_[c]; k < start_[c + 1]; ++k)
                if (core_[k]) least = std::min(least, slot_id_[k]);
            api::atomic_fetch_min(std::atomic_ref<std::uint32_t>(lowest[root[c]]), least);
        });
    }

    // The roots and lowest ids of labels() in a forest of slots.
    void slot_roots(Forest& forest, Buffer<std::uint32_t>& root, Buffer<std::uint32_t>& lowest) {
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
            if (stops_.at(c)) return;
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
        if (stops_.now()) return;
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
        if (stops_.now()) return;
        // The numbers take the roots' place.
        api::parallel::for_each_index(items, [&](std::size_t k) {
            if (root[k] != kNoSlot) root[k] = static_cast<std::uint32_t>(rank[lowest[root[k]]]);
        });
    }

    // True when slot k of cell c lists at least min_points points. The
    // count is the same in any order of the cells, so they are taken from
    // c outwards in key order (c itself, then the cells of keys just below
    // and just above it in turn, which are its own row's first): a core
    // point usually reaches min_points within its nearest cells. `tests`
    // counts the tests made.
    bool count_reaches(std::size_t c, std::size_t k, const std::uint32_t* mid, std::uint64_t& tests) const {
        const T* p = this->row(k);
        std::uint64_t count = 0;
        auto add = [&](std::size_t b) {
            ++tests;
            if (!within(point_gap(p, b))) return false;
            if (within(point_far(p, b))) {
                count += size(b);
            } else {
                const std::size_t q0 = start_[b];
                std::size_t q = q0;
                for (; q < start_[b + 1] && count < min_points_; ++q) count += lists(k, q);
                tests += q - q0;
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

    // True when some core point of cell a lists some core point of cell b;
    // `tests` counts the tests made.
    bool any_pair(std::size_t a, std::size_t b, std::uint64_t& tests) const {
        for (std::size_t p = start_[a]; p < start_[a + 1]; ++p) {
            ++tests;
            if (!core_[p] || !within(point_gap(this->row(p), b))) continue;
            tests += size(b);
            for (std::size_t q = start_[b]; q < start_[b + 1]; ++q)
                if (core_[q] && lists(p, q)) return true;
        }
        return false;
    }

    // Joins every pair of core points of cells a and b (a == b: within the
    // cell) that list each other and are not yet in one component; `tests`
    // counts the tests made.
    void join_pairs(Forest& forest, std::size_t a, std::size_t b, std::uint64_t& tests) const {
        for (std::size_t p = start_[a]; p < start_[a + 1]; ++p) {
            ++tests;
            if (!core_[p] || !within(point_gap(this->row(p), b))) continue;
            // p's root as last seen: a stale one only costs a test.
            std::uint64_t root = forest.find(p);
            const std::size_t q0 = a == b ? p + 1 : start_[b];
            tests += start_[b + 1] - std::min(q0, start_[b + 1]);
            for (std::size_t q = q0; q < start_[b + 1]; ++q) {
                if (!core_[q] || forest.find(q) == root) continue;
                if (lists(p, q)) {
                    forest.unite(p, q);
                    root = forest.find(p);
                }
            }
        }
    }

    // The label of non-core slot k of cell c (see labels()); `tests` counts
    // the tests made.
    std::int64_t border_label(std::size_t c, std::size_t k, bool nearest, std::uint64_t& tests) const {
        const T* p = this->row(k);
        std::int64_t label = -1;
        T best = T(0);
        std::uint32_t best_id = 0;
        for (std::size_t i = near_start_[c]; i < near_start_[c + 1]; ++i) {
            const std::size_t b = near_[i];
            ++tests;
            if (!within(point_gap(p, b))) continue;
            tests += size(b);
            for (std::size_t q = start_[b]; q < start_[b + 1]; ++q) {
                if (!core_[q] || !lists(k, q)) continue;
                const std::int64_t l = number_of(b, q);
                if (nearest) {
                    const T dq = this->dist(k, q);
                    if (label < 0 || dq < best || (dq == best && slot_id_[q] < best_id))
                        label = l, best = dq, best_id = slot_id_[q];
                } else if (label < 0 || l < label) {
                    label = l;
                }
            }
        }
        return label;
    }

    Buffer<std::uint8_t> core_;
    Buffer<std::uint32_t> first_core_;    // per cell, its first core slot (kNoSlot: none)
    // per forest item (cell or slot, see by_cells), its component's number
    // (kNoSlot for an item without core points)
    Buffer<std::uint32_t> number_;
    std::atomic<bool> split_cells_{false};  // some cell with a core point is not complete
    // The test switch DOVARURI_DBSCAN_GRID=slots: components by slots whatever the cells.
    const bool by_slots_ = api::settings::dbscan_grid() == "slots";
};

}  // namespace cluster::grid
