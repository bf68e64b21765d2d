// Fast path: the Boruvka passes of single link with every nearest outside
// distance taken from a kd-tree built for the call.
// Reference: boruvka.cpp, SingleLinkPasses::run past kd_passes_apply (the
// passes over the points' streams of the given index). Forced by
// DOVARURI_SPANNING_KD_PASSES=off, read at each call (kd_passes_forced_off).
// Differential test: tests/test_hierarchical_dataspace.py,
// test_boruvka_kd_passes_equal_the_passes_over_the_streams.
#include "cluster/search_mst/kd_passes.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/atomic_min.hpp"
#include "api/interrupt.hpp"
#include "api/parallel.hpp"
#include "api/settings.hpp"
#include "cluster/search_mst/engine.hpp"
#include "search/kdtree.hpp"
#include "search/outside_reach.hpp"
#include "search/priority.hpp"
#include "search/screened.hpp"

namespace cluster::search_mst {

namespace {

constexpr std::uint32_t kNoPoint = ~std::uint32_t{0};

// The proposal of a component: its nearest outside distance and the point
// of smallest id at that distance.
template <class T>
struct KdProposal {
    T distance;
    std::uint64_t point;
};

// The order proposals are tried in: ascending distance, equal distances by
// proposer id (no distance is NaN).
template <class T>
bool proposal_before(const KdProposal<T>& x, const KdProposal<T>& y) noexcept {
    return x.distance < y.distance || (x.distance == y.distance && x.point < y.point);
}

template <class T>
class KdPasses {
public:
    KdPasses(const search::SearchIndex<T>& index, const search::SearchContext<T>& context)
        : context_(context),
          data_(context.data),
          n_(context.data.rows),
          d_(context.data.cols),
          ties_follow_stream_(index.kind == search::IndexKind::CoverTree),
          comps_(n_),
          roots_(n_) {
        for (std::size_t k = 0; k < n_; ++k) roots_[k] = static_cast<std::uint32_t>(k);
    }

    api::Result<KdOutcome> run(Components<T>& out) {
        if (!group_equal_rows()) return KdOutcome::StreamsNeeded;
        zero_core_.assign(n_, T(0));
        auto outside = Outside::build(context_, zero_core_);
        if (!outside) return std::move(outside).error();
        outside_.emplace(std::move(*outside));
        read_roots();
        // Only the first list_len_[p] entries of a list are ever read: the
        // lists are written as they fill, never cleared first.
        list_dist_ = std::make_unique_for_overwrite<T[]>(api::require_buffer<T>(n_, kList));
        list_point_ = std::make_unique_for_overwrite<std::uint32_t[]>(n_ * kList);
        list_len_.assign(n_, 0);
        if (auto e = fill_lists()) return std::move(*e);
        // A pair of different rows at distance 0 (on the pool: each list
        // starts on a cache line of its own).
        std::atomic<bool> zero{false};
        for_range(proposers_.size(), [&](std::size_t i) {
            const std::uint32_t p = proposers_[i];
            if (list_len_[p] > 0 && list_dist_[std::size_t{p} * kList] == T(0))
                zero.store(true, std::memory_order_relaxed);
        });
        if (zero.load(std::memory_order_relaxed)) return KdOutcome::StreamsNeeded;
        // The groups of equal rows were joined when found: their edges are
        // recorded now that the kd-tree passes serve.
        for (std::uint64_t p = 0; p < n_; ++p)
            if (first_[p] != p) comps_.edges.push_back({first_[p], p, T(0)});
        least_.assign(n_, kInf<T>);
        floor_.assign(n_, T(0));
        listed_ties_.assign(n_, 0);
        walk_.assign(n_, 0);
        inside_.assign(n_, 0);
        limit_ = std::vector<std::atomic<T>>(n_);
        winner_ = std::vector<std::atomic<std::uint32_t>>(n_);
        for_range(n_, [&](std::size_t k) { winner_[k].store(kNoPoint, std::memory_order_relaxed); });
        at_root_.assign(n_, kNoPoint);
        for (bool first_pass = true; !comps_.complete(); first_pass = false) {
            if (auto e = api::interruption()) return *e;
            if (!first_pass) read_roots();
            if (auto e = least_distances()) return *e;
            if (!propose()) break;
            if (auto e = find_ties()) return *e;
            if (ties_follow_stream_)
                for (const std::uint32_t count : tie_count_)
                    if (count > 1) return KdOutcome::StreamsNeeded;
            join_proposals();
        }
        out = std::move(comps_);
        return KdOutcome::Done;
    }

private:
    using Outside = search::OutsideReach<T, PlainReach<T>>;
    using Query = typename Outside::Query;
    using Scratch = typename Outside::GroupScratch;

    // The nearest kList points of every proposer outside its group of equal
    // rows, ascending by (distance, id). A point outside the proposer's
    // component that comes first in the list gives its nearest outside
    // distance; when that distance lies below the last one listed (or the
    // list holds every point), the list holds every point at it.
    static constexpr std::size_t kList = 8;
    // The matrix-product screen serves from kScreenColumns columns and
    // kScreenRows rows: below them a scan's few multiplications cost less
    // than the screen's blocks.
    static constexpr std::size_t kScreenColumns = 5;
    static constexpr std::size_t kScreenRows = 64;
    // Items a task of the short flat loops takes (a few reads and writes
    // each, no interruption check): large, so that the pool's cost per
    // task stays small against the loop.
    static constexpr std::size_t kFlatPiece = 4096;
    // Groups of neighbouring rows a task of the kd-tree walks takes: each
    // is a whole walk, so pieces are small to spread uneven walks.
    static constexpr std::size_t kGroupsPerTask = 4;
    // Proposers a task of the plain scans takes: each scan reads all rows.
    static constexpr std::size_t kScansPerTask = 8;
    // Proposals a task of the tie search takes, and how many it settles
    // between two interruption checks (most read their ties from the list
    // without a walk).
    static constexpr std::size_t kTiesPerTask = 64;
    // Proposers a task of the proposal listing takes: one comparison each.
    static constexpr std::size_t kProposersPerTask = 1024;

    // Rows at distance 0 are equal rows: the first of each group of equal
    // rows is prepared and joins the others at 0 (in any order, the edges
    // replay the same); the others never propose. False over a cover tree
    // when two rows are equal. The groups come from a hash table of the
    // rows filled on the pool: each slot ends holding the smallest id of the
    // rows equal to the one that took it (columns compare as numbers, so
    // -0 equals +0; the data is finite).
    bool group_equal_rows() {
        std::size_t size = 2;
        while (size < 2 * n_) size *= 2;
        const std::uint32_t mask = static_cast<std::uint32_t>(size - 1);
        std::vector<std::atomic<std::uint32_t>> table(size);
        for_range(size, [&](std::size_t k) { table[k].store(kNoPoint, std::memory_order_relaxed); });
        std::vector<std::uint32_t> slot(n_);
        auto equal = [&](std::uint32_t a, std::uint32_t b) {
            const T* x = data_.row_start(a);
            const T* y = data_.row_start(b);
            for (std::size_t j = 0; j < d_; ++j)
                if (!(x[j] == y[j])) return false;
            return true;
        };
        for_range(n_, [&](std::size_t i) {
            const auto p = static_cast<std::uint32_t>(i);
            std::uint32_t at = row_hash(p) & mask;
            for (;; at = (at + 1) & mask) {
                std::uint32_t held = table[at].load(std::memory_order_relaxed);
                if (held == kNoPoint &&
                    table[at].compare_exchange_strong(held, p, std::memory_order_relaxed))
                    break;
                if (equal(held, p)) {
                    api::atomic_fetch_min(table[at], p);
                    break;
                }
            }
            slot[p] = at;
        });
        first_.resize(n_);
        for_range(n_, [&](std::size_t p) { first_[p] = table[slot[p]].load(std::memory_order_relaxed); });
        proposers_.reserve(n_);
        for (std::uint32_t p = 0; p < n_; ++p)
            if (first_[p] == p) proposers_.push_back(p);
        if (ties_follow_stream_ && proposers_.size() < n_) return false;
        // The groups are joined in a union-find of their own here, and
        // recorded once the lists show that the kd-tree passes serve.
        for (std::uint64_t p = 0; p < n_; ++p)
            if (first_[p] != p) comps_.sets.join(first_[p], p);
        return true;
    }

    // A hash of row p's values as numbers (-0 and +0 alike).
    std::uint32_t row_hash(std::uint32_t p) const {
        const T* x = data_.row_start(p);
        std::uint64_t h = 0x9e3779b97f4a7c15ull;
        for (std::size_t j = 0; j < d_; ++j) {
            const T v = x[j] + T(0);
            std::uint64_t bits;
            if constexpr (sizeof(T) == 8) {
                bits = std::bit_cast<std::uint64_t>(v);
            } else {
                bits = std::bit_cast<std::uint32_t>(v);
            }
            h = (h ^ bits) * 0xbf58476d1ce4e5b9ull;
            h ^= h >> 31;
        }
        h *= 0x94d049bb133111ebull;
        return static_cast<std::uint32_t>(h >> 32);
    }

    // body(k) for every k in [0, count) on the pool (short loops without
    // interruption checks).
    template <class Body>
    static void for_range(std::size_t count, Body&& body) {
        api::parallel::for_each_piece(count, kFlatPiece, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t k = lo; k < hi; ++k) body(k);
        });
    }

    // Every point's root, as read by the walks of a pass over fixed
    // components.
    // The union-find is only read here, on the pool: the root of every
    // point is found from its previous root (components only grow).
    void read_roots() {
        const auto& sets = comps_.sets;
        for_range(n_, [&](std::size_t k) {
            std::uint64_t r = roots_[k];
            while (sets.parent(r) != r) r = sets.parent(r);
            roots_[k] = static_cast<std::uint32_t>(r);
        });
        outside_->label(roots_);
    }

    // For every group of neighbouring rows, on the pool: a query for each
    // proposer p of the group with want(p), walk(qs, scratch) over them,
    // then settle(x) for each query. The interruption when one stopped it.
    template <class Want, class Walk, class Settle>
    Stop group_walks(Want&& want, Walk&& walk, Settle&& settle) {
        const auto& groups = outside_->groups();
        return api::parallel::for_each_piece_until<api::Error>(
            groups.size(), kGroupsPerTask, [&](std::size_t begin, std::size_t end) -> Stop {
                Scratch scratch;
                std::vector<Query> qs;
                for (std::size_t g = begin; g < end; ++g) {
                    if (auto e = api::interruption()) return e;
                    qs.clear();
                    for (std::uint32_t m = groups[g].first; m < groups[g].second; ++m) {
                        const std::uint32_t p = outside_->point_at(m);
                        if (first_[p] == p && want(p))
                            qs.push_back({p, roots_[p], kInf<T>, kInf<T>, kInf<T>, kNoPoint});
                    }
                    if (qs.empty()) continue;
                    walk(std::span<Query>(qs), scratch);
                    for (const Query& x : qs) settle(x);
                }
                return std::nullopt;
            });
    }

    // Enters (reach, id) into p's list when it belongs there; the last
    // distance listed once the list is full, +inf before.
    T enter(std::uint32_t p, std::uint32_t id, T reach) {
        T* dist = list_dist_.get() + std::size_t{p} * kList;
        std::uint32_t* point = list_point_.get() + std::size_t{p} * kList;
        std::size_t len = list_len_[p];
        auto before = [&](std::size_t at) { return reach < dist[at] || (reach == dist[at] && id < point[at]); };
        if (len == kList && !before(kList - 1)) return dist[kList - 1];
        std::size_t at = len == kList ? kList - 1 : len;
        if (len < kList) list_len_[p] = static_cast<std::uint8_t>(++len);
        for (; at > 0 && before(at - 1); --at) {
            dist[at] = dist[at - 1];
            point[at] = point[at - 1];
        }
        dist[at] = reach;
        point[at] = id;
        return len == kList ? dist[kList - 1] : kInf<T>;
    }

    // p's list from its kList + 1 (or more, ties) nearest rows in
    // (distance, id) order, p among them.
    template <class Nearest>
    void take_nearest(std::uint64_t p, const Nearest& nearest) {
        std::size_t len = 0;
        for (const search::Neighbor<T>& e : nearest) {
            if (len == kList) break;
            if (e.index == p) continue;
            list_dist_[p * kList + len] = e.distance;
            list_point_[p * kList + len] = static_cast<std::uint32_t>(e.index);
            ++len;
        }
        list_len_[p] = static_cast<std::uint8_t>(len);
    }

    // With no two rows equal, a proposer's list is its kList + 1 nearest
    // rows in (distance, id) order less itself. The symmetric matrix-product
    // screen gives those lists exactly as a scan with the same kernel orders
    // them, and from kScreenColumns columns in a fraction of the time of the
    // scans, which serve whatever it cannot bound. `served` tells whether
    // the screen served the data.
    std::optional<api::Error> screened_lists(bool& served) {
        served = false;
        if (proposers_.size() != n_ || d_ < kScreenColumns || n_ < kScreenRows) return std::nullopt;
        const auto rows = search::ScreenedRows<T>::prepare(data_, nullptr, context_.distance->kind());
        if (!rows) return std::nullopt;
        served = true;
        auto emit = [&](std::uint64_t p, search::NeighborList<T>& list) { take_nearest(p, list); };
        return search::screened_all_points(*rows, kList + 1, emit);
    }

    // A k-nearest collector over p's list (kd_tree_knn's heap): p's kList
    // nearest other rows in (distance, id) order, entered as the walk offers
    // them; the bound is the list's last distance once full. p itself is
    // passed over.
    struct ListCollector {
        KdPasses* passes = nullptr;
        std::uint32_t p = 0;
        void reset(std::uint64_t, std::size_t) { passes->list_len_[p] = 0; }
        bool full() const noexcept { return passes->list_len_[p] == kList; }
        T bound() const noexcept { return full() ? passes->list_dist_[std::size_t{p} * kList + kList - 1] : kInf<T>; }
        void push(std::uint64_t id, T reach) {
            if (id != p) passes->enter(p, static_cast<std::uint32_t>(id), reach);
        }
    };

    // With no two rows equal, a proposer's list is its kList nearest other
    // rows in (distance, id) order: the k-nearest searches of every point in
    // the kd-tree (which measures with the same kernel) collecting straight
    // into the lists. The walks offer every row within the list's final last
    // distance, which is all the list depends on.
    Stop searched_lists() {
        const auto& tree = outside_->tree();
        return search::with_kd_metric<T>(context_.distance->kind(), [&](auto metric) {
            return search::kd_tree_knn_all<T, decltype(metric), ListCollector>(
                tree, kList, [&](ListCollector& list, std::uint32_t m) { list = {this, tree.perm[m]}; },
                [](ListCollector&, std::uint32_t) {});
        });
    }

    // Every proposer's list: from the screen where it serves; else, with
    // fewer than about 2^(d + 2) leaves (the tree cannot split every axis
    // twice, its walks measure a large share of the points at a higher cost
    // per point than a plain scan), every proposer measures all points;
    // else the kd-tree walks.
    std::optional<api::Error> fill_lists() {
        bool served = false;
        if (auto e = screened_lists(served)) return e;
        if (served) return std::nullopt;
        const bool few_leaves =
            std::ldexp(double{search::kKdBucket}, static_cast<int>(std::min<std::size_t>(d_ + 2, 60))) >
            static_cast<double>(n_);
        if (!few_leaves && proposers_.size() == n_) return searched_lists();
        if (!few_leaves) {
            return group_walks(
                [](std::uint32_t) { return true; },
                [&](std::span<Query> qs, Scratch& s) {
                    outside_->walk(qs, [](std::uint32_t) { return kInf<T>; },
                                  [&](Query& x, std::uint32_t id, T reach) {
                                      if (reach <= x.best) x.best = x.found = enter(x.p, id, reach);
                                  },
                                  s);
                },
                [](const Query&) {});
        }
        return scanned_lists();
    }

    // Every proposer's list from a scan of all rows.
    Stop scanned_lists() {
        return api::parallel::for_each_piece_until<api::Error>(
            proposers_.size(), kScansPerTask, [&](std::size_t begin, std::size_t end) -> Stop {
                return api::with_distance<T>(context_.distance->kind(), [&](auto kernel) -> Stop {
                    using K = decltype(kernel);
                    for (std::size_t i = begin; i < end; ++i) {
                        if (auto e = api::interruption()) return e;
                        const std::uint32_t p = proposers_[i];
                        const search::KernelRowDistance<T, K> dist(std::span<const T>(data_.row_start(p), d_), data_);
                        T last = kInf<T>;
                        for (std::uint32_t q = 0; q < n_; ++q) {
                            if (roots_[q] == roots_[p]) continue;
                            const T reach = dist(q);
                            if (reach <= last) last = enter(p, q, reach);
                        }
                    }
                    return std::nullopt;
                });
            });
    }

    // least[p]: p's nearest outside distance when it is at most its
    // component's choice (+inf otherwise), listed_ties[p] whether p's list
    // holds every point at it;
    // floor[p] stays below p's nearest outside distance from pass to pass
    // (components only grow). limit[r] falls to component r's choice as
    // distances are found. From the lists first: they settle most points
    // and give every component a bound on its choice before any walk; the
    // others walk the kd-tree, within their component's bound.
    Stop least_distances() {
        for_range(n_, [&](std::size_t k) { limit_[k].store(kInf<T>, std::memory_order_relaxed); });
        for_range(proposers_.size(), [&](std::size_t i) {
            const std::uint32_t p = proposers_[i];
            const std::size_t len = list_len_[p];
            const T* dist = list_dist_.get() + std::size_t{p} * kList;
            const std::uint32_t* point = list_point_.get() + std::size_t{p} * kList;
            const std::uint32_t r = roots_[p];
            least_[p] = kInf<T>;
            listed_ties_[p] = 0;
            walk_[p] = 0;
            std::size_t at = inside_[p];
            while (at < len && roots_[point[at]] == r) ++at;
            inside_[p] = static_cast<std::uint8_t>(at);
            if (at < len) {
                least_[p] = floor_[p] = dist[at];
                listed_ties_[p] = len < kList || dist[at] < dist[kList - 1];
                api::atomic_fetch_min(limit_[r], dist[at]);
            } else if (len == kList) {
                floor_[p] = std::fmax(floor_[p], dist[kList - 1]);
                walk_[p] = 1;
            }
        });
        return group_walks(
            [&](std::uint32_t p) {
                return walk_[p] && !(floor_[p] > limit_[roots_[p]].load(std::memory_order_relaxed));
            },
            [&](std::span<Query> qs, Scratch& s) {
                outside_->least_group(
                    qs, [&](std::uint32_t r) { return limit_[r].load(std::memory_order_relaxed); }, s);
            },
            [&](const Query& x) {
                least_[x.p] = x.found;
                floor_[x.p] = x.found < kInf<T> ? x.found : std::fmax(floor_[x.p], x.floor);
                api::atomic_fetch_min(limit_[x.r], x.found);
            });
    }

    // Each component proposes its nearest outside distance, from the point
    // of smallest id that has it; false when none does. The points at their
    // component's least distance (limit) are the candidates: the smallest
    // id of each component's candidates is taken by a fetch-min per root.
    // The proposals are listed in proposer id order.
    bool propose() {
        const std::size_t count = proposers_.size();
        auto candidate = [&](std::uint32_t p) {
            const T w = least_[p];
            return w < kInf<T> && w == limit_[roots_[p]].load(std::memory_order_relaxed);
        };
        for_range(count, [&](std::size_t i) {
            const std::uint32_t p = proposers_[i];
            if (candidate(p)) api::atomic_fetch_min(winner_[roots_[p]], p);
        });
        // Each piece lists its proposals apart; the pieces are joined in
        // order, so the list is in proposer id order whatever the pool.
        std::vector<std::vector<KdProposal<T>>> found((count + kProposersPerTask - 1) / kProposersPerTask);
        api::parallel::for_each_piece(count, kProposersPerTask, [&](std::size_t begin, std::size_t end) {
            auto& mine = found[begin / kProposersPerTask];
            for (std::size_t i = begin; i < end; ++i) {
                const std::uint32_t p = proposers_[i];
                if (candidate(p) && winner_[roots_[p]].load(std::memory_order_relaxed) == p)
                    mine.push_back({least_[p], p});
            }
        });
        proposals_.clear();
        for (const auto& f : found) proposals_.insert(proposals_.end(), f.begin(), f.end());
        for_range(proposals_.size(), [&](std::size_t c) {
            winner_[roots_[proposals_[c].point]].store(kNoPoint, std::memory_order_relaxed);
        });
        return !proposals_.empty();
    }

    // The points at the proposed distance from each proposer outside its
    // component (the candidates it holds at that distance), in id order,
    // and how many there are. A proposer whose list holds every point at
    // its distance reads them from the list as it joins (in (distance, id)
    // order); the others find them in the kd-tree.
    Stop find_ties() {
        ties_.resize(proposals_.size());
        tie_count_.resize(proposals_.size());
        return api::parallel::for_each_piece_until<api::Error>(
            proposals_.size(), kTiesPerTask, [&](std::size_t begin, std::size_t end) -> Stop {
                Scratch scratch;
                for (std::size_t c = begin; c < end; ++c) {
                    if (c % kTiesPerTask == 0)
                        if (auto e = api::interruption()) return e;
                    const auto p = static_cast<std::uint32_t>(proposals_[c].point);
                    const T w = proposals_[c].distance;
                    if (listed_ties_[p]) {
                        std::uint32_t count = 0;
                        listed_at(p, w, [&](std::uint32_t) {
                            ++count;
                            return false;
                        });
                        tie_count_[c] = count;
                    } else {
                        outside_->at_reach(p, roots_[p], w, ties_[c], scratch);
                        tie_count_[c] = static_cast<std::uint32_t>(ties_[c].size());
                    }
                }
                return std::nullopt;
            });
    }

    // visit(q) for every point q of p's list at distance w outside p's
    // component as the pass began, in id order, until visit returns true.
    template <class Visit>
    void listed_at(std::uint32_t p, T w, Visit&& visit) const {
        const std::size_t len = list_len_[p];
        const T* dist = list_dist_.get() + std::size_t{p} * kList;
        const std::uint32_t* point = list_point_.get() + std::size_t{p} * kList;
        for (std::size_t at = 0; at < len; ++at)
            if (dist[at] == w && roots_[point[at]] != roots_[p] && visit(point[at])) return;
    }

    // The joins of a pass: taken in (distance, proposer) order, a proposer
    // joins the smallest id still outside its component at its distance;
    // none left (its component was joined earlier in the pass) skips it.
    // The components' partition and the set of edges do not depend on the
    // order the joins are recorded in (the history sorts the edges).
    void join_proposals() {
        if (!join_apart()) join_in_order();
    }

    // The joins when no proposal has two candidates (the proposer's target
    // is then its only one): the proposals form a graph on the components
    // in which each has one outgoing edge, and the joins in order keep every
    // edge but the last of each cycle. Along a proposal to a component whose
    // own proposal is not back to the first, the distance falls (the target
    // has the proposal's pair as an outside pair) unless the two distances
    // are equal: when every such step falls strictly, the only cycles are
    // pairs of components proposing to each other, and the later of the two
    // is dropped. False (nothing joined) otherwise.
    bool join_apart() {
        const std::size_t count = proposals_.size();
        std::atomic<bool> apart{true};
        target_.resize(count);
        keep_.resize(count);
        for_range(count, [&](std::size_t c) {
            const auto p = static_cast<std::uint32_t>(proposals_[c].point);
            if (tie_count_[c] != 1) {
                apart.store(false, std::memory_order_relaxed);
                target_[c] = kNoPoint;
            } else if (listed_ties_[p]) {
                listed_at(p, proposals_[c].distance, [&](std::uint32_t q) {
                    target_[c] = q;
                    return true;
                });
            } else {
                target_[c] = ties_[c][0];
            }
            at_root_[roots_[p]] = static_cast<std::uint32_t>(c);
        });
        if (apart.load(std::memory_order_relaxed)) {
            for_range(count, [&](std::size_t c) {
                const KdProposal<T>& x = proposals_[c];
                const std::uint32_t to = at_root_[roots_[target_[c]]];
                keep_[c] = 1;
                if (to == kNoPoint) return;
                const KdProposal<T>& y = proposals_[to];
                if (roots_[target_[to]] == roots_[x.point]) {
                    keep_[c] = proposal_before(x, y);
                } else if (!(y.distance < x.distance)) {
                    apart.store(false, std::memory_order_relaxed);
                }
            });
        }
        for_range(count, [&](std::size_t c) { at_root_[roots_[proposals_[c].point]] = kNoPoint; });
        if (!apart.load(std::memory_order_relaxed)) return false;
        for (std::size_t c = 0; c < count; ++c)
            if (keep_[c]) comps_.join(proposals_[c].point, target_[c], proposals_[c].distance);
        return true;
    }

    void join_in_order() {
        std::vector<std::uint32_t> order(proposals_.size());
        for (std::size_t c = 0; c < order.size(); ++c) order[c] = static_cast<std::uint32_t>(c);
        api::parallel::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return proposal_before(proposals_[a], proposals_[b]);
        });
        for (const std::uint32_t c : order) {
            if (comps_.complete()) break;
            const auto p = static_cast<std::uint32_t>(proposals_[c].point);
            const T w = proposals_[c].distance;
            const std::uint64_t r = comps_.sets.find(p);
            auto join = [&](std::uint32_t q) {
                if (comps_.sets.find(q) == r) return false;
                comps_.join(p, q, w);
                return true;
            };
            if (listed_ties_[p]) {
                listed_at(p, w, join);
            } else {
                for (const std::uint32_t q : ties_[c])
                    if (join(q)) break;
            }
        }
    }

    const search::SearchContext<T>& context_;
    const api::View2D<T>& data_;
    std::size_t n_;
    std::size_t d_;
    bool ties_follow_stream_;
    Components<T> comps_;
    std::vector<T> zero_core_;
    std::optional<Outside> outside_;
    std::vector<std::uint32_t> first_;      // the first row equal to each row
    std::vector<std::uint32_t> proposers_;  // the first rows of their groups
    std::vector<std::uint32_t> roots_;
    std::unique_ptr<T[]> list_dist_;
    std::unique_ptr<std::uint32_t[]> list_point_;
    std::vector<std::uint8_t> list_len_;
    std::vector<T> least_, floor_;
    std::vector<char> listed_ties_, walk_;
    // How many of the first entries of each list lie in the list's own
    // component (they stay there: components only grow).
    std::vector<std::uint8_t> inside_;
    std::vector<std::atomic<T>> limit_;
    // Per root while a pass's proposals are chosen and joined (kNoPoint
    // between passes): the smallest id among its candidates, its proposal.
    std::vector<std::atomic<std::uint32_t>> winner_;
    std::vector<std::uint32_t> at_root_;
    std::vector<KdProposal<T>> proposals_;
    std::vector<std::vector<std::uint32_t>> ties_;  // of the proposers whose lists do not hold them
    std::vector<std::uint32_t> tie_count_;
    std::vector<std::uint32_t> target_;  // of each proposal without ties
    std::vector<char> keep_;
};

}  // namespace

bool kd_passes_forced_off() { return api::settings::spanning_kd_passes() == "off"; }

template <class T>
bool kd_passes_apply(const search::SearchIndex<T>& index, const search::SearchContext<T>& context) {
    if (kd_passes_forced_off()) return false;
    const bool tree = index.kind == search::IndexKind::VPTree || index.kind == search::IndexKind::CoverTree;
    return tree && !index.measure_all && context.data.rows >= 2 && context.data.cols > 0 &&
           context.distance != nullptr && context.distance->kind() == index.distance &&
           search::finite_kd_distances(context);
}

template <class T>
api::Result<KdOutcome> kd_boruvka(const search::SearchIndex<T>& index, const search::SearchContext<T>& context,
                                  Components<T>& out) {
    KdPasses<T> passes(index, context);
    return passes.run(out);
}

template bool kd_passes_apply<float>(const search::SearchIndex<float>&, const search::SearchContext<float>&);
template bool kd_passes_apply<double>(const search::SearchIndex<double>&, const search::SearchContext<double>&);
template api::Result<KdOutcome> kd_boruvka<float>(const search::SearchIndex<float>&,
                                                  const search::SearchContext<float>&, Components<float>&);
template api::Result<KdOutcome> kd_boruvka<double>(const search::SearchIndex<double>&,
                                                   const search::SearchContext<double>&, Components<double>&);

}  // namespace cluster::search_mst
