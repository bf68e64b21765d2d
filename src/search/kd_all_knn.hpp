// The k-nearest searches of every point of a kd-tree, on the pool. The walks
// stop at subtrees of up to kd_all_knn_bucket(d) positions, larger than the
// tree's own buckets, and measure their points a panel at a time
// (kd_panels.hpp); the points of such a subtree start from each other.
//
// Reference: one kd_tree_knn search per point (kdtree.hpp), whose walk offers
// the points of each bucket one at a time.
// Forced by: math::cpu::force_tier (Tier::Plain runs the panels' plain form).
// Differential test: tests/native/kdtree_all_knn_test.cpp, kd_tree_knn_all_matches_one_search_per_point (every
// tier, pool sizes 1 to 3).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "api/interrupt.hpp"
#include "api/parallel.hpp"
#include "search/context.hpp"
#include "search/kd_panels.hpp"
#include "search/kdtree.hpp"

namespace search {

// The largest subtree that the all-points searches take as one bucket:
// measured on blobs with 5% uniform noise, k = 6, one thread (the
// subtrees a median split leaves are about n / 2^level: buckets of 25 to
// 50 points up to 56, of 12 to 25 up to 32): at 8 columns 0.19 s against
// 0.21 s for 52k points, at 5 columns 0.095 s against 0.098 s; at 2 and 3
// columns, where a point costs little to measure and the walk more, the
// smaller ones win (3 columns, 105k points: 0.100 s against 0.106 s).
inline constexpr std::uint32_t kKdAllBucketNarrow = 32;
inline constexpr std::uint32_t kKdAllBucketWide = 56;
inline constexpr std::size_t kKdAllBucketWideFrom = 4;  // columns

constexpr std::uint32_t kd_all_knn_bucket(std::size_t d) noexcept {
    return d >= kKdAllBucketWideFrom ? kKdAllBucketWide : kKdAllBucketNarrow;
}

namespace detail {

// The work buffers of one thread's walks.
template <class T, class Heap>
struct KdWalkScratch {
    Heap heap;
    KdScratch<T> walk;
};

// The low `count` bits (count <= 64).
constexpr std::uint64_t low_bits(std::size_t count) noexcept {
    return count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

}  // namespace detail

// Offers the points of positions [lo, hi) of a tree to a collector for
// query q (the tree's column count of values), with kd_offer's values and
// kd_take's rule, measured a panel at a time: each run's sums at once (from
// the panel holding `lo`, whose lane lo % L is its first), then the points
// whose sums the limit at the run's start lets through, in position order
// (the limit only falls meanwhile).
template <class T, class M>
class KdPanelOffer {
public:
    explicit KdPanelOffer(const KdTree<T>& tree)
        : tree_(tree), panels_(kd_panels_build(tree)), sums_(kd_panel_sums<T, std::is_same_v<M, KdManhattan<T>>>()) {}

    template <class Heap>
    void operator()(Heap& heap, const T* q, std::uint32_t lo, std::uint32_t hi) const {
        // A bucket is measured in runs of panels whose lanes fill a 64-bit mask.
        constexpr std::size_t lanes = kPanelLanes<T>;
        constexpr std::size_t kRunPanels = 64 / lanes;
        T sums[kRunPanels * lanes];
        if (lo >= hi) return;
        for (std::size_t panel = lo / lanes; panel * lanes < hi; panel += kRunPanels) {
            const std::size_t begin = std::max<std::size_t>(lo, panel * lanes);
            const std::size_t end = std::min<std::size_t>(hi, (panel + kRunPanels) * lanes);
            const std::size_t skip = begin - panel * lanes;
            std::uint64_t within =
                sums_(q, panels_, panel, (end - 1) / lanes - panel + 1, detail::kd_take_limit<T, M>(heap), sums);
            within = (within >> skip) & detail::low_bits(end - begin);
            while (within != 0) {
                const auto at = static_cast<std::size_t>(std::countr_zero(within));
                within &= within - 1;
                detail::kd_take<T, M>(heap, tree_.perm[begin + at], sums[skip + at]);
            }
        }
    }

private:
    const KdTree<T>& tree_;
    KdPanels<T> panels_;
    KdPanelSums<T, std::is_same_v<M, KdManhattan<T>>> sums_;
};

// The k-nearest search with metric M of every point of the tree (its query
// the tree's own copy of its row) on the pool, the points taken in the
// tree's order: bind(heap, m) readies the collector of the point at position
// m (kd_tree_knn's heap or collector, then reset for k), settle(heap, m)
// takes its result once the search is over. Each collector is offered every
// point within its final bound, each point once, with the values and the
// rule of kd_tree_knn (a KnnHeap ends with the same content; a collector
// that keeps only some of the points at its k-th distance may keep other
// ones). The walks take subtrees of up to kd_all_knn_bucket(d) positions as
// buckets and offer their points in position order, measured a panel at a
// time; the points of such a subtree are offered their own subtree first,
// so that each walk starts with a bound near its final one and passes the
// subtree over; the others (the own points of larger nodes) walk alone. The
// interruption when one stopped the searches.
template <class T, class M, class Heap, class Bind, class Settle>
std::optional<api::Error> kd_tree_knn_all(const KdTree<T>& tree, std::uint64_t k, Bind&& bind, Settle&& settle) {
    const std::size_t reserve = static_cast<std::size_t>(std::min<std::uint64_t>(k, tree.n));
    const std::size_t d = tree.d;
    const std::uint32_t bucket = kd_all_knn_bucket(d);
    // The searches in the tree's order: the subtree [first, first + count),
    // or the own point (count 1, not a subtree) of a larger node.
    struct Batch {
        std::uint32_t first, count;
        bool subtree;
    };
    std::vector<Batch> batches;
    if (tree.n > 0 && k > 0) {
        // Subtrees to cut (subtree true) and own points of larger nodes.
        std::vector<Batch> todo{{0, static_cast<std::uint32_t>(tree.n), true}};
        while (!todo.empty()) {
            const Batch range = todo.back();
            todo.pop_back();
            const std::uint32_t lo = range.first, hi = range.first + range.count;
            const std::uint32_t m = lo + (hi - lo) / 2;
            if (!range.subtree || hi - lo <= bucket) {
                batches.push_back(range);
            } else {
                todo.push_back({m + 1, hi - m - 1, true});
                todo.push_back({m, 1, false});
                todo.push_back({lo, m - lo, true});
            }
        }
    } else {
        for (std::uint32_t m = 0; m < tree.n; ++m) batches.push_back({m, 1, false});
    }
    using Scratch = detail::KdWalkScratch<T, Heap>;
    constexpr std::size_t kPiece = 8;
    const KdOwnRows<T> rows{&tree};
    const KdPanelOffer<T, M> offer(tree);
    return api::parallel::for_each_index_until<Scratch, api::Error>(
        (batches.size() + kPiece - 1) / kPiece, [&](std::size_t piece, Scratch& s) -> std::optional<api::Error> {
            if (auto e = api::interruption()) return e;
            Heap& heap = s.heap;
            for (std::size_t b = piece * kPiece, e = std::min(batches.size(), b + kPiece); b < e; ++b) {
                const auto [first, count, subtree] = batches[b];
                for (std::uint32_t i = 0; i < count; ++i) {
                    bind(heap, first + i);
                    heap.reset(k, reserve);
                    if (k == 0) {
                        settle(heap, first + i);
                        continue;
                    }
                    const T* q = tree.row_at_position(first + i);
                    auto offer_bucket = [&](std::uint32_t lo, std::uint32_t hi) { offer(heap, q, lo, hi); };
                    if (subtree) offer_bucket(first, first + count);
                    detail::kd_knn_walk<T, M>(tree, rows, std::span<const T>(q, d), heap, s.walk,
                                              subtree ? first : 0, subtree ? first + count : 0, bucket, offer_bucket);
                    settle(heap, first + i);
                }
            }
            return std::nullopt;
        });
}

// The k-nearest search with metric M of `count` query rows on the pool, in
// the order given: row(j) gives the values of query j (the tree's column
// count of them), bind and settle as for kd_tree_knn_all with j in place of
// the position. Each collector is offered every point within its final
// bound with the values and the rule of kd_tree_knn; the walks take
// subtrees of up to kd_all_knn_bucket(d) positions as buckets, measured a
// panel at a time. The interruption when one stopped the searches.
template <class T, class M, class Heap, class Row, class Bind, class Settle>
std::optional<api::Error> kd_tree_knn_rows(const KdTree<T>& tree, std::uint64_t k, std::size_t count, Row&& row,
                                           Bind&& bind, Settle&& settle) {
    const std::size_t reserve = static_cast<std::size_t>(std::min<std::uint64_t>(k, tree.n));
    const std::uint32_t bucket = kd_all_knn_bucket(tree.d);
    using Scratch = detail::KdWalkScratch<T, Heap>;
    constexpr std::size_t kPiece = 64;
    const KdOwnRows<T> rows{&tree};
    const KdPanelOffer<T, M> offer(tree);
    return api::parallel::for_each_index_until<Scratch, api::Error>(
        (count + kPiece - 1) / kPiece, [&](std::size_t piece, Scratch& s) -> std::optional<api::Error> {
            if (auto e = api::interruption()) return e;
            for (std::size_t j = piece * kPiece, e = std::min(count, j + kPiece); j < e; ++j) {
                Heap& heap = s.heap;
                bind(heap, j);
                heap.reset(k, reserve);
                if (k > 0 && tree.n > 0) {
                    const T* q = row(j);
                    detail::kd_knn_walk<T, M>(tree, rows, std::span<const T>(q, tree.d), heap, s.walk, 0, 0, bucket,
                                              [&](std::uint32_t lo, std::uint32_t hi) { offer(heap, q, lo, hi); });
                }
                settle(heap, j);
            }
            return std::nullopt;
        });
}

}  // namespace search
