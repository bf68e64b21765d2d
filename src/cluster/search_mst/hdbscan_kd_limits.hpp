// Fast path: HDBSCAN's Boruvka passes take every component's limit from a
// kd-tree before the streams move (KdLimits::limits): each point's least
// reach to another component, from walks of groups of neighbouring rows,
// gives each component its choice's weight, and only the points that reach
// it search; the others are cut (hdbscan_cut_searches.hpp). The walks of
// the groups wholly in one component leave out the nodes the limits clear
// (hdbscan_node_clearing.hpp), and a point whose core distances' list holds
// a point of another component of no larger core distance walks nothing
// (listed_reach). Serves a distance the kd-tree bounds on data whose
// distances stay finite, when the index was built with the same distance
// (HdbscanPasses::start). Included by boruvka.cpp only.
// Reference: HdbscanPasses::searches with no kd-tree (the limits from the
// streams alone, every point searching). Forced by
// DOVARURI_SPANNING_KD_PASSES=off, read at each call (kd_passes_forced_off).
// Differential test: tests/test_hdbscan.py,
// test_boruvka_kd_limits_and_cut_searches_give_the_hierarchy_of_the_full_searches
// (the "limits" rows: min_points 1, 2 and 3 settle least reaches from the
// core lists without a walk, 40 has no core lists).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "api/atomic_min.hpp"
#include "api/interrupt.hpp"
#include "api/parallel.hpp"
#include "cluster/search_mst/engine.hpp"
#include "cluster/search_mst/hdbscan_node_clearing.hpp"
#include "cluster/search_mst/hdbscan_read_ahead.hpp"
#include "search/index.hpp"
#include "search/outside_reach.hpp"

namespace cluster::search_mst {

// The core distances' lists as the limits read them: point p's ids, k a
// point as the searches left them (taken over from CoreSearch), until
// drop_unreachable keeps only those that may still settle p (listed_reach),
// in lists of their own lengths.
class CoreListIds {
public:
    void take(std::vector<std::uint32_t>&& ids, std::size_t k) {
        ids_ = std::move(ids);
        k_ = k;
        at_ = std::vector<std::uint32_t>();
    }
    bool empty() const noexcept { return ids_.empty() && at_.empty(); }

    std::span<const std::uint32_t> ids_of(std::size_t p) const {
        if (at_.empty()) return {ids_.data() + p * k_, k_};
        return {ids_.data() + at_[p], at_[p + 1] - at_[p]};
    }

    // Lets go of the ids of the n points for which keep(p, q) is false: a
    // point q in p's component, or of larger core distance, never settles p
    // again (components only grow, core distances stay). The lists are
    // rewritten only when that frees a quarter of their ids, and while
    // their offsets fit 32 bits.
    template <class Keep>
    void drop_unreachable(std::size_t n, Keep&& keep) {
        constexpr std::size_t kPiece = 8192;
        const std::size_t pieces = (n + kPiece - 1) / kPiece;
        std::vector<std::size_t> kept(pieces + 1, 0);
        api::parallel::for_each_piece(n, kPiece, [&](std::size_t begin, std::size_t end) {
            std::size_t count = 0;
            for (std::size_t p = begin; p < end; ++p)
                for (const std::uint32_t q : ids_of(p)) count += keep(p, q) ? 1 : 0;
            kept[begin / kPiece + 1] = count;
        });
        for (std::size_t k = 0; k < pieces; ++k) kept[k + 1] += kept[k];
        const std::size_t total = kept[pieces];
        if (total > ids_.size() - ids_.size() / 4 || total > std::numeric_limits<std::uint32_t>::max()) return;
        std::vector<std::uint32_t> at(n + 1);
        std::vector<std::uint32_t> ids(total);
        api::parallel::for_each_piece(n, kPiece, [&](std::size_t begin, std::size_t end) {
            auto to = static_cast<std::uint32_t>(kept[begin / kPiece]);
            for (std::size_t p = begin; p < end; ++p) {
                at[p] = to;
                for (const std::uint32_t q : ids_of(p))
                    if (keep(p, q)) ids[to++] = q;
            }
        });
        at[n] = static_cast<std::uint32_t>(total);
        ids_ = std::move(ids);
        at_ = std::move(at);
    }

private:
    std::vector<std::uint32_t> ids_;
    std::size_t k_ = 0;
    std::vector<std::uint32_t> at_;  // n + 1 offsets into ids_ once rewritten
};

// The kd-tree of a run's limits and what its walks leave per point. The
// passes `Passes` (a friend: the walks read its flat entries roots_,
// limit_, top_, bound_, searchers_ and core_, lower limit_, and mark points
// searched) are handed to each call.
template <class T, class Reach>
class KdLimits {
public:
    using Walks = search::OutsideReach<T, Reach>;

    // Groups of neighbouring rows a task of the walks takes: each is a whole
    // walk, so pieces are small.
    static constexpr std::size_t kGroupsPerTask = 4;

    // Serves the passes over the rows of `context` with core distances
    // `core`: over the tree `core_lists` holds (what the core distances'
    // searches left: the same rows and distance) where it holds one of all
    // the rows, else over a tree of its own; with the lists it holds where
    // there is one of k points per point. The rows `apart` (ascending: rows
    // with a NaN, at NaN distance from every point) stay out of the tree:
    // no walk reaches them and none starts from them, as no stream reports
    // them; the tree is built over a copy of the other rows and names them
    // by their point ids.
    Stop start(const search::SearchContext<T>& context, std::span<const T> core, CoreSearch<T>* core_lists,
               std::span<const std::uint32_t> apart) {
        const std::size_t n = context.data.rows;
        if (!apart.empty()) {
            const search::HeldRows<T> held = search::held_rows(context.data, apart);
            auto tree = search::kd_tree_build(held.view(context.data.cols), context.distance->kind());
            if (!tree) return std::move(tree).error();
            search::kd_tree_renumber(*tree, held.ids, n);
            outside_.emplace(context, core, std::move(*tree));
        } else if (core_lists != nullptr && core_lists->tree.n == n) {
            // The core distances' tree: the same rows and distance.
            outside_.emplace(context, core, std::move(core_lists->tree));
        } else {
            auto outside = Walks::build(context, core);
            if (!outside) return std::move(outside).error();
            outside_.emplace(std::move(*outside));
        }
        least_.assign(n, kInf<T>);
        floor_.assign(n, T(0));
        if (core_lists != nullptr && core_lists->k > 0 && core_lists->ids.size() == n * core_lists->k)
            listed_.take(std::move(core_lists->ids), core_lists->k);
        return std::nullopt;
    }

    bool serves() const noexcept { return outside_.has_value(); }
    // p's least reach to another component as of the pass's walks (+inf:
    // above its component's limit, or not walked).
    T least(std::uint64_t p) const { return least_[p]; }

    // The least reach of every point to another component, from the kd-tree,
    // gives each component its choice's weight before any stream moves: the
    // limit is then exact, and only points that reach it search (the others
    // would be cut: their searches cannot lower the limit; they go on in a
    // later pass). floor[p] stays below every reach from p to another
    // component from pass to pass (components only grow): a point whose
    // floor lies above its component's limit needs no walk. Points are
    // searched in groups of neighbouring rows, one walk a group.
    //
    // A point that the core distances' searches found a point q for, outside
    // its component, with core[q] <= core[p], reaches it at core[p]
    // (d(p, q) <= core[p]), and no reach from p lies below core[p]: its
    // least reach is core[p] and it walks nothing. Its entries are what its
    // walk would have left: the walk starts from the component's limit as
    // the group's walk begins and finds core[p] when that limit is not below
    // it.
    template <class Passes>
    Stop limits(Passes& s) {
        Walks& outside = *outside_;
        outside.label(s.roots_);
        if (!listed_.empty()) {
            listed_.drop_unreachable(s.n_, [&](std::size_t p, std::uint32_t q) {
                return s.roots_[q] != s.roots_[p] && s.core_[q] <= s.core_[p];
            });
        }
        // The groups that span more than one component walk first: their
        // points lie where components meet, where the least reaches mostly
        // are. The limits they lower then clear nodes for the others. (The
        // nodes are not tested before those walks as well: the limits then
        // clear fewer nodes at a higher cost, and the groups where
        // components meet have few points in nodes wholly in one.)
        const auto& groups = outside.groups();
        mixed_.clear();
        unmixed_.clear();
        for (std::uint32_t g = 0; g < groups.size(); ++g)
            (outside.one_run(groups[g].first, groups[g].second) ? unmixed_ : mixed_).push_back(g);
        clearing_.start(outside, s.n_);
        if (auto e = walk_groups(s, mixed_)) return e;
        if (clearing_.on()) {
            auto limit_of = [&](std::uint32_t r) { return s.limit_[r].load(std::memory_order_relaxed); };
            if (auto e = clearing_.clear_nodes(outside, limit_of, floor_)) return e;
        }
        return walk_groups(s, unmixed_);
    }

private:
    // The kd-tree walks of the groups listed (by index into the groups).
    template <class Passes>
    Stop walk_groups(Passes& s, const std::vector<std::uint32_t>& list) {
        Walks& outside = *outside_;
        const auto& groups = outside.groups();
        return api::parallel::for_each_piece_until<api::Error>(
            list.size(), kGroupsPerTask, [&](std::size_t begin, std::size_t end) -> Stop {
                typename Walks::GroupScratch scratch;
                std::vector<typename Walks::Query> qs;
                std::vector<std::uint32_t> settled;
                for (std::size_t k = begin; k < end; ++k) {
                    if (auto e = api::interruption()) return e;
                    const std::uint32_t g = list[k];
                    qs.clear();
                    settled.clear();
                    const std::uint32_t last = groups[g].second;
                    for (std::uint32_t m = groups[g].first; m < last; ++m) {
                        read_ahead(s, outside, m, last);
                        if (auto query = kd_query(s, outside.point_at(m))) {
                            if (clearing_.cleared(m)) continue;
                            if (listed_reach(s, query->p, query->r)) {
                                settled.push_back(query->p);
                            } else {
                                qs.push_back(*query);
                            }
                        }
                    }
                    // A walk passes over the nodes wholly in its points'
                    // component only when they share one: the points of a
                    // group that spans several walk a component at a time.
                    std::sort(qs.begin(), qs.end(), [](const auto& a, const auto& b) {
                        return a.r != b.r ? a.r < b.r : a.p < b.p;
                    });
                    for (auto run = qs.begin(); run != qs.end();) {
                        const auto next = std::find_if(run, qs.end(), [&](const auto& x) { return x.r != run->r; });
                        outside.least_group(
                            std::span(run, next),
                            [&](std::uint32_t r) { return s.limit_[r].load(std::memory_order_relaxed); }, scratch);
                        run = next;
                    }
                    for (const std::uint32_t p : settled) {
                        const T limit = s.limit_[s.roots_[p]].load(std::memory_order_relaxed);
                        least_[p] = s.core_[p] <= limit ? s.core_[p] : kInf<T>;
                        floor_[p] = least_[p] < kInf<T> ? least_[p] : std::fmax(floor_[p], limit);
                    }
                    for (const std::uint32_t p : settled) api::atomic_fetch_min(s.limit_[s.roots_[p]], least_[p]);
                    for (const auto& x : qs) {
                        least_[x.p] = x.found;
                        floor_[x.p] = x.found < kInf<T> ? x.found : std::fmax(floor_[x.p], x.floor);
                        api::atomic_fetch_min(s.limit_[x.r], x.found);
                    }
                }
                return std::nullopt;
            });
    }

    // Reads ahead what the group's point at tree position m + ahead reads
    // (kd_query), and the entries of the points that the one at half that
    // distance has in its core distances' list (listed_reach); `last`: the
    // group's end.
    template <class Passes>
    void read_ahead(const Passes& s, const Walks& outside, std::uint32_t m, std::uint32_t last) const {
        constexpr std::uint32_t ahead = kGroupPointsAhead;
        if (m + ahead < last) {
            const std::uint32_t p = outside.point_at(m + ahead);
            read_entries_ahead(&s.searchers_[p], &s.roots_[p], &s.top_[p], &s.bound_[p], &least_[p], &floor_[p],
                               &s.core_[p]);
            if (!listed_.empty()) read_entries_ahead(listed_.ids_of(p).data());
        }
        if (!listed_.empty() && m + ahead / 2 < last) {
            for (const std::uint32_t q : listed_.ids_of(outside.point_at(m + ahead / 2)))
                read_entries_ahead(&s.roots_[q], &s.core_[q]);
        }
    }

    // The walk p needs for its least reach, or none when its stream or its
    // floor settles it.
    template <class Passes>
    std::optional<typename Walks::Query> kd_query(Passes& s, std::uint32_t p) {
        if (!s.searchers_[p]) return std::nullopt;
        const std::uint32_t r = s.roots_[p];
        const T top = s.top_[p];
        const T bound = s.bound_[p];
        least_[p] = kInf<T>;
        if (top <= bound && !s.owes(p)) {
            // The stream has already passed every reach below the top: the
            // top is p's least reach, and p's search of the pass is done.
            least_[p] = floor_[p] = top;
            api::atomic_fetch_min(s.limit_[r], top);
            s.searched(p, false);
            return std::nullopt;
        }
        floor_[p] = std::fmax(floor_[p], std::fmin(top, bound));
        if (floor_[p] > s.limit_[r].load(std::memory_order_relaxed)) return std::nullopt;
        return typename Walks::Query{p, r, kInf<T>, kInf<T>, kInf<T>, 0};
    }

    // Whether the core distances' search of p found a point outside
    // component r that reaches p at core[p].
    template <class Passes>
    bool listed_reach(const Passes& s, std::uint32_t p, std::uint32_t r) const {
        if (listed_.empty()) return false;
        const T core = s.core_[p];
        for (const std::uint32_t q : listed_.ids_of(p))
            if (s.roots_[q] != r && s.core_[q] <= core) return true;
        return false;
    }

    std::optional<Walks> outside_;
    // Per point, its least reach from the walks of the pass, and a floor
    // below every reach from it to another component (see limits).
    std::vector<T> least_, floor_;
    // The groups that span more than one component, and the others.
    std::vector<std::uint32_t> mixed_, unmixed_;
    // The nodes and points the limits clear before the walks of the groups
    // wholly in one component.
    NodeClearing<T, Reach> clearing_;
    // The core distances' lists, when they serve the walks (empty when not).
    CoreListIds listed_;
};

}  // namespace cluster::search_mst
