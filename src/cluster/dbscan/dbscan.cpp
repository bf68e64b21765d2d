#include "cluster/dbscan/dbscan.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "api/allocation.hpp"
#include "api/atomic_min.hpp"
#include "api/interrupt.hpp"
#include "cluster/dbscan/grid.hpp"
#include "cluster/union_find.hpp"
#include "search/query.hpp"
#include "search/rows.hpp"

namespace cluster {

namespace {

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// At most this many neighbour ids (4 bytes each) are kept from the first
// pass; lists beyond it are searched again when they are read.
constexpr std::size_t kKeptIdBudget = std::size_t{1} << 28;

// The ids kept for a run: kKeptIdBudget, but no more than a quarter of the
// memory the process may hold. The kept lists only save searches, so a
// smaller budget costs time, never a different result.
std::size_t kept_id_budget() {
    const std::uint64_t usable = api::usable_memory_bytes();
    if (usable == 0) return kKeptIdBudget;
    return static_cast<std::size_t>(std::min<std::uint64_t>(kKeptIdBudget, usable / 4 / sizeof(std::uint32_t)));
}

template <class T>
class Run {
public:
    Run(const search::SearchIndex<T>& index, const search::SearchContext<T>& context, T eps,
        std::uint64_t min_points, BorderRule rule)
        : index_(index), context_(context), eps_(eps), min_points_(min_points), n_(context.data.rows),
          keep_(n_ <= std::numeric_limits<std::uint32_t>::max()), kept_(keep_ ? n_ : 0),
          has_kept_(keep_ ? n_ : 0, 0), ordered_(rule == BorderRule::NearestCore),
          symmetric_(symmetric_distance(index, context)) {}

    api::Result<std::vector<std::int64_t>> labels(BorderRule rule) {
        if (auto e = core_pass()) return std::move(*e);
        if (core_list_.empty()) return std::vector<std::int64_t>(n_, -1);
        if (auto e = union_pass()) return std::move(*e);
        number_components();
        if (auto e = api::interruption()) return *e;
        auto out = rule == BorderRule::LowestCluster ? lowest_cluster_labels() : nearest_core_labels();
        if (!out) return out;
        if (auto e = api::interruption()) return *e;
        return out;
    }

private:
    // True when the index lists p for q exactly when it lists q for p: the
    // coordinate-wise distances give the same value for (q, p) and (p, q)
    // (the differences are negated exactly and summed in the same order).
    static bool symmetric_distance(const search::SearchIndex<T>& index, const search::SearchContext<T>& context) {
        api::DistanceKind kind = index.distance;
        if (index.kind != search::IndexKind::KdTree) {
            if (context.distance == nullptr) return false;
            kind = context.distance->kind();
        }
        return kind == api::DistanceKind::Euclidean || kind == api::DistanceKind::SqEuclidean ||
               kind == api::DistanceKind::Manhattan;
    }

    // The range list of point i into s.list; in distance order only where
    // the border rule reads the order.
    void neighbours_of(std::size_t i, search::SearchScratch<T>& s) {
        search::search_range_into(index_, search::SearchQuery<T>::of_row(context_, i), eps_, s, ordered_);
    }

    // The core test of every point; keeps the lists within the budget. The
    // test only counts, and the passes after it read the lists of core
    // points in any order, so the lists are found in any order; only the
    // list of a non-core point, short by definition, is found again in
    // distance order where the border rule reads that order.
    std::optional<api::Error> core_pass() {
        std::vector<std::uint8_t> core(n_, 0);
        std::atomic<std::size_t> kept_ids{0};
        const std::size_t budget = kept_id_budget();
        auto failed = search::for_each_row<search::SearchScratch<T>>(index_, n_, [&](std::size_t i, auto& s) {
            if (auto e = api::interrupted_now()) return e;
            search::search_range_into(index_, search::SearchQuery<T>::of_row(context_, i), eps_, s, false);
            core[i] = s.list.size() >= min_points_;
            if (ordered_ && !core[i]) neighbours_of(i, s);
            // With a symmetric distance a core point is read again only to
            // join it with the core points of lower index it lists (the
            // union pass), so only those are kept; other lists whole.
            const bool lower_only = symmetric_ && core[i];
            std::size_t count = s.list.size();
            if (lower_only) {
                count = 0;
                for (const auto& e : s.list) count += e.index < i;
            }
            if (keep_ && kept_ids.fetch_add(count, std::memory_order_relaxed) + count <= budget) {
                auto& ids = kept_[i];
                ids.reserve(count);
                for (const auto& e : s.list) {
                    VN_CHECK(e.index < n_, "index out of bounds: the index listed a point the data does not have");
                    if (!lower_only || e.index < i) ids.push_back(static_cast<std::uint32_t>(e.index));
                }
                has_kept_[i] = 1;
            }
            return std::optional<api::Error>();
        });
        if (failed) return failed;
        core_pos_.assign(n_, kNone);
        for (std::size_t i = 0; i < n_; ++i) {
            if (!core[i]) continue;
            core_pos_[i] = core_list_.size();
            core_list_.push_back(i);
        }
        return std::nullopt;
    }

    // A border point takes the lowest cluster number among the core points
    // that list it: each core point offers its cluster to the non-core points
    // of its own list, which is what growing the clusters one after another
    // in order of their numbers gives them.
    api::Result<std::vector<std::int64_t>> lowest_cluster_labels() {
        if (symmetric_) return lowest_cluster_from_borders();
        constexpr std::int64_t kUnreached = std::numeric_limits<std::int64_t>::max();
        std::vector<std::atomic<std::int64_t>> border(n_);
        for (auto& b : border) b.store(kUnreached, std::memory_order_relaxed);
        auto failed = search::for_each_row<search::SearchScratch<T>>(core_list_.size(), [&](std::size_t l, auto& s) {
            if (auto e = api::interrupted_now()) return e;
            const std::int64_t c = component_[l];
            for_neighbours(core_list_[l], s, [&](std::uint64_t q) {
                if (core_pos_[q] != kNone) return true;
                api::atomic_fetch_min(border[q], c);
                return true;
            });
            return std::optional<api::Error>();
        });
        if (failed) return std::move(*failed);
        std::vector<std::int64_t> out(n_);
        for (std::size_t i = 0; i < n_; ++i) {
            const std::int64_t b = border[i].load(std::memory_order_relaxed);
            out[i] = core_pos_[i] != kNone ? component_[core_pos_[i]] : b == kUnreached ? -1 : b;
        }
        return out;
    }

    // The same labels read from the other side: with a symmetric distance
    // the core points that list a point are the core points of its own list,
    // which for a non-core point is short (fewer than min_points entries).
    api::Result<std::vector<std::int64_t>> lowest_cluster_from_borders() { return labels_from_own_lists(false); }

    // A border point takes the cluster of the first core point its own list
    // names (the nearest, equal distances in the index kind's order).
    api::Result<std::vector<std::int64_t>> nearest_core_labels() { return labels_from_own_lists(true); }

    // Core points take their cluster; every other point the cluster of the
    // first core point of its own list (`first`) or the lowest cluster among
    // them, -1 without one.
    api::Result<std::vector<std::int64_t>> labels_from_own_lists(bool first) {
        std::vector<std::int64_t> out(n_, -1);
        auto failed = search::for_each_row<search::SearchScratch<T>>(n_, [&](std::size_t i, auto& s) {
            if (core_pos_[i] != kNone) {
                out[i] = component_[core_pos_[i]];
                return std::optional<api::Error>();
            }
            if (auto e = api::interrupted_now()) return e;
            std::int64_t& label = out[i];
            for_neighbours(i, s, [&](std::uint64_t q) {
                const std::uint64_t m = core_pos_[q];
                if (m == kNone) return true;
                if (label < 0 || component_[m] < label) label = component_[m];
                return !first;
            });
            return std::optional<api::Error>();
        });
        if (failed) return std::move(*failed);
        return out;
    }

    // Joins the components of every core point and the core points it lists.
    // With a symmetric distance each pair of core points lists each other,
    // so joining from the larger position alone joins every pair.
    std::optional<api::Error> union_pass() {
        forest_.emplace(core_list_.size());
        return search::for_each_row<search::SearchScratch<T>>(core_list_.size(), [&](std::size_t l, auto& s) {
            if (auto e = api::interrupted_now()) return e;
            const std::uint64_t point = core_list_[l];
            // Positions follow point numbers, so q > point means m > l.
            std::uint64_t root = forest_->find(l);
            for_neighbours(point, s, [&](std::uint64_t q) {
                if (symmetric_ && q >= point) return true;
                const std::uint64_t m = core_pos_[q];
                if (m == kNone || m == l || forest_->find(m) == root) return true;
                forest_->unite(l, m);
                root = forest_->find(l);
                return true;
            });
            return std::optional<api::Error>();
        });
    }

    // Cluster numbers in order of first appearance over the core positions,
    // that is by the lowest core point of each component.
    void number_components() {
        const std::size_t k = core_list_.size();
        std::vector<std::int64_t> root_number(k, -1);
        component_.assign(k, -1);
        std::int64_t next = 0;
        for (std::size_t j = 0; j < k; ++j) {
            const std::uint64_t root = forest_->find(j);
            if (root_number[root] < 0) root_number[root] = next++;
            component_[j] = root_number[root];
        }
    }

    // Calls visit(q) for the neighbours of point i in list order (kept or
    // queried again) until it returns false.
    template <class Visit>
    void for_neighbours(std::size_t i, search::SearchScratch<T>& s, Visit&& visit) {
        if (keep_ && has_kept_[i]) {
            for (std::uint32_t q : kept_[i])
                if (!visit(q)) return;
            return;
        }
        neighbours_of(i, s);
        for (const auto& e : s.list) {
            VN_CHECK(e.index < n_, "index out of bounds: the index listed a point the data does not have");
            if (!visit(e.index)) return;
        }
    }

    const search::SearchIndex<T>& index_;
    const search::SearchContext<T>& context_;
    T eps_;
    std::uint64_t min_points_;
    std::size_t n_;
    bool keep_;
    std::vector<std::vector<std::uint32_t>> kept_;
    std::vector<std::uint8_t> has_kept_;
    bool ordered_;    // lists in distance order (the nearest-core rule reads it)
    bool symmetric_;  // see symmetric_distance
    std::vector<std::uint64_t> core_pos_;
    std::vector<std::uint64_t> core_list_;
    std::optional<ConcurrentUnionFind<std::uint64_t>> forest_;
    std::vector<std::int64_t> component_;
};

}  // namespace

template <class T>
api::Result<std::vector<std::int64_t>> dbscan(const search::SearchIndex<T>& index,
                                              const search::SearchContext<T>& context, T eps,
                                              std::uint64_t min_points, BorderRule rule) {
    VN_CHECK(eps >= T(0), "eps must be non-negative");
    if (rule == BorderRule::NearestCore) VN_CHECK(min_points != 0, "min_points must be greater than 0");
    if (context.data.rows == 0) return std::vector<std::int64_t>();
    if (auto out = grid::dbscan_by_cells(index, context.data.rows, eps, min_points, rule)) return std::move(*out);
    return Run<T>(index, context, eps, min_points, rule).labels(rule);
}

template api::Result<std::vector<std::int64_t>> dbscan<float>(const search::SearchIndex<float>&,
                                                              const search::SearchContext<float>&, float,
                                                              std::uint64_t, BorderRule);
template api::Result<std::vector<std::int64_t>> dbscan<double>(const search::SearchIndex<double>&,
                                                               const search::SearchContext<double>&, double,
                                                               std::uint64_t, BorderRule);

}  // namespace cluster
