// The state every search-driven spanning-tree construction uses: the
// components joined so far, the searches' filters over them, the reach of
// two points, the loops over every point on the pool, and the candidate
// helpers. One file per construction builds on it (restarting.cpp,
// buffered.cpp, heap_of_searchers.cpp, boruvka.cpp); search_mst.cpp picks
// one. The streams never report a NaN distance, so every candidate compares
// and every loop ends.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "api/interrupt.hpp"
#include "api/parallel.hpp"
#include "api/result.hpp"
#include "cluster/search_mst/filters.hpp"
#include "cluster/search_mst/search_mst.hpp"
#include "search/covertree.hpp"
#include "search/heaps.hpp"
#include "search/priority.hpp"

namespace cluster::search_mst {

template <class T>
using Heap = search::CandidateHeap<T>;
template <class T>
using Searcher = std::unique_ptr<search::PrioritySearcher<T>>;
template <class T>
using Found = std::optional<search::Neighbor<T>>;

// What a construction's loop returns: nothing, or the error that stopped it
// (an interruption).
using Stop = std::optional<api::Error>;

template <class T>
inline constexpr T kInf = std::numeric_limits<T>::infinity();

// Points a loop over every point hands to one task of the pool. Each task
// makes one searcher for its points: the searchers' set-up is spread over
// this many searches; smaller pieces balance uneven searches better.
inline constexpr std::size_t kPointsPerSearcher = 64;

// Points a task of the first searches takes when every point makes a
// searcher of its own: a first search is longer than one from a shared
// searcher, so the pieces are smaller than kPointsPerSearcher.
inline constexpr std::size_t kPointsPerFirstSearch = 16;

// The lower end of a bounded restart: x, or 0 for a negative or NaN x.
template <class T>
T floor_of(T x) {
    return x > T(0) ? x : T(0);
}

template <class T>
T top_of(const Heap<T>& heap) {
    return heap.empty() ? kInf<T> : heap.top().distance;
}

// A search whose lower bound is +inf or NaN has nothing left to report.
template <class T>
bool exhausted(T bound) {
    return std::isinf(bound) || std::isnan(bound);
}

// A point's first search from its searcher s: next() gives the searcher's
// next neighbour (or none), counts(p) whether neighbour p is a candidate;
// candidates at distance 0 go to zero(p), which returns false to end the
// search there, the others (as (point, reach(p, distance))) to `heap`,
// until the searcher's lower bound (read after every neighbour) reaches the
// nearest in the heap.
template <class T, class Next, class Counts, class Zero, class ReachOf>
void first_candidates(search::PrioritySearcher<T>& s, Heap<T>& heap, Next&& next, Counts&& counts, Zero&& zero,
                      ReachOf&& reach) {
    if (exhausted(s.lower_bound())) return;
    T top = kInf<T>;
    for (;;) {
        auto nb = next();
        if (!nb) break;
        if (counts(nb->index)) {
            if (nb->distance == T(0)) {
                if (!zero(nb->index)) return;
            } else {
                heap.push({nb->index, reach(nb->index, nb->distance)});
                top = heap.top().distance;
            }
        }
        if (!(s.lower_bound() < top)) break;
    }
}

// What a construction reads: the index and its searchers, the rows, the
// core distances (empty for PlainReach) and what their searches left, if
// anything.
template <class T>
struct Inputs {
    const search::SearchIndex<T>& index;
    const search::SearchContext<T>& context;
    std::span<const T> core;
    CoreSearch<T>* core_lists = nullptr;
};

// The constructions, one per file; `slack` as for spanning_edges.
template <class T, class Reach, class Rules>
api::Result<Components<T>> restarting_tree(const Inputs<T>& in);
template <class T, class Reach, class Rules>
api::Result<Components<T>> buffered_tree(const Inputs<T>& in, std::uint64_t slack);
template <class T, class Reach, class Rules>
api::Result<Components<T>> lazy_buffered_tree(const Inputs<T>& in, std::uint64_t slack);
template <class T, class Reach, class Rules>
api::Result<Components<T>> heap_of_searchers_tree(const Inputs<T>& in);
template <class T, class Reach, class Rules>
api::Result<Components<T>> boruvka_tree(const Inputs<T>& in);

// The shared state of one construction; each construction derives from it.
template <class T, class Reach>
class Engine {
public:
    explicit Engine(const Inputs<T>& in)
        : index_(in.index),
          context_(in.context),
          core_(in.core),
          n_(in.context.data.rows),
          comps_(n_),
          cache_(n_, kNodeUnknown),
          query_(search::SearchQuery<T>::of_row(in.context, 0)) {
        VN_CHECK(n_ > 0, "number of points must be positive");
        VN_CHECK(n_ < (std::size_t{1} << 31), "too many points for the node cache");
        VN_CHECK(!Reach::kMutual || core_.size() == n_, "one core distance per point");
        // Under a distance through which NaN propagates, a row with a NaN is
        // at NaN distance from every point: no stream reports it, and its
        // own streams report nothing, so it never joins. Counting such rows
        // lets the constructions stop once the other rows form one
        // component, instead of searching on to prove that nothing else
        // joins.
        if (context_.distance != nullptr && search::nan_propagates(context_.distance->kind()))
            for (std::size_t i = 0; i < n_; ++i)
                if (search::has_nan(api::row(context_.data, i))) ++comps_.apart;
    }

    // The edges joined, or the error that stopped the construction.
    api::Result<Components<T>> finish(Stop stop) {
        if (stop) return std::move(*stop);
        return std::move(comps_);
    }

protected:
    using PS = search::PrioritySearcher<T>;
    using Nb = search::Neighbor<T>;

    // Whether two points at distance 0 join at once: true duplicates share
    // their core distance, so the join is the least edge at both ends. A row
    // at distance 0 from everything (zero norm under arccosine) has another
    // core distance than the rows it meets, and its edges wait in the heap.
    bool same_core(std::uint64_t p, std::uint64_t q) const {
        if constexpr (Reach::kMutual) {
            return core_[p] == core_[q];
        } else {
            return true;
        }
    }

    T reach(std::uint64_t p, std::uint64_t q, T d) const {
        if constexpr (Reach::kMutual) {
            return Reach{}(core_[p], core_[q], d);
        } else {
            return d;
        }
    }

    // Where the next search of a point that joined (or met its own
    // component) at reach w may start: every distance outside its component
    // is at least w when the reach is the distance; a mutual reachability
    // bounds no distance.
    T after_join(T w) const {
        if constexpr (Reach::kMutual) {
            return T(0);
        } else {
            return w;
        }
    }

    // Chooses the filter mode of the searches once for the construction:
    // complete searches over a cover tree drop whole subtrees of the query's
    // component where that keeps the order of what they report; searches
    // that read the searcher's lower bound as they go (`aside`) set them
    // aside, so that they see the same points and bounds as without drops.
    void use_subtrees(bool aside) {
        if (search::cover_subtree_drops_keep_order(index_, context_, aside)) {
            subtrees_ = search::cover_subtrees(search::cover_nodes(index_));
            subtree_cache_.assign(search::cover_nodes(index_).size(), kNodeUnknown);
        }
        aside_ = aside;
        live_ops_ = &filter_ops(filter_mode(FilterMode::Component, drops(), aside));
    }
    bool drops() const { return !subtree_cache_.empty(); }

    // The filter state hiding the component of root `hidden`.
    FilterContext hiding(std::uint64_t hidden) {
        FilterContext c;
        c.sets = &comps_.sets;
        c.cache = cache_.data();
        c.cache_len = cache_.size();
        c.subtrees = &subtrees_;
        c.subtree_cache = subtree_cache_.data();
        c.hidden = c.also_hidden = hidden;
        return c;
    }

    // The same with every point's root read from `roots`.
    FilterContext frozen(const std::uint32_t* roots, std::uint64_t p) {
        FilterContext c = hiding(roots[p]);
        c.roots = roots;
        return c;
    }

    // The next point outside the component of root r from searcher s, for
    // query row p.
    Found<T> next_outside(PS& s, std::uint64_t p, std::uint64_t r) {
        query_.row = p;
        const FilterContext c = hiding(r);
        return s.next_neighbor_filtered(query_, &c, *live_ops_);
    }

    // The same as a stream for a search during which nobody joins: the
    // query and the filter state are set up once.
    struct Outside {
        search::SearchQuery<T> query;
        FilterContext filter;
        const search::SearchFilter* ops;
        PS* searcher;
        Found<T> operator()() const { return searcher->next_neighbor_filtered(query, &filter, *ops); }
    };
    Outside outside(PS& s, std::uint64_t p, std::uint64_t r) {
        search::SearchQuery<T> q = query_;
        q.row = p;
        return Outside{q, hiding(r), live_ops_, &s};
    }

    // Calls step(searcher, i, next, scratch) for every point i on the pool
    // while every point is still its own component and nothing joins them:
    // next() is the searcher's next point other than i, through a filter
    // that reads no union-find and gives the answers the component filter
    // would give. One searcher and one scratch buffer serve a piece of
    // points; with `own`, point i searches instead with a new searcher of
    // its own, kept in own[i], through the subtree filter where the searches
    // set subtrees aside.
    template <class Step>
    Stop every_point_alone(Step&& step, std::vector<Searcher<T>>* own = nullptr) {
        if (identity_.size() != n_) {
            identity_.resize(n_);
            for (std::size_t i = 0; i < n_; ++i) identity_[i] = static_cast<std::uint32_t>(i);
        }
        const bool drop = own != nullptr && drops();
        const search::SearchFilter& ops = filter_ops(filter_mode(FilterMode::Frozen, drop, aside_));
        return api::parallel::for_each_piece_until<api::Error>(
            n_, kPointsPerSearcher, [&](std::size_t begin, std::size_t end) -> Stop {
                Searcher<T> shared = own == nullptr ? search::priority_searcher(index_) : nullptr;
                search::SearchQuery<T> q = query_;
                search::WorstPositionHeap scratch;
                for (std::size_t i = begin; i < end; ++i) {
                    if (auto e = api::interruption()) return e;
                    q.row = i;
                    if (own != nullptr && !(*own)[i]) (*own)[i] = search::priority_searcher(index_);
                    PS& searcher = own == nullptr ? *shared : *(*own)[i];
                    const FilterContext filter = frozen(identity_.data(), i);
                    step(searcher, static_cast<std::uint64_t>(i),
                         [&] { return searcher.next_neighbor_filtered(q, &filter, ops); }, scratch);
                }
                return std::nullopt;
            });
    }

    // Calls step(p) for every point on the pool, in pieces of `piece` points.
    template <class Step>
    Stop every_point(std::size_t piece, Step&& step) {
        return api::parallel::for_each_piece_until<api::Error>(n_, piece, [&](std::size_t begin, std::size_t end) -> Stop {
            for (std::size_t p = begin; p < end; ++p) {
                if (auto e = api::interruption()) return e;
                step(static_cast<std::uint64_t>(p));
            }
            return std::nullopt;
        });
    }

    // Removes from the top of `heap` every candidate inside i's component.
    void skip_inner(Heap<T>& heap, std::uint64_t i) {
        if (heap.empty()) return;
        const std::uint64_t r = comps_.root(i);
        Nb dropped;
        while (!heap.empty() && comps_.root(heap.top().index) == r) heap.pop(dropped);
    }

    // The same for a heap whose entries inside i's component are never read
    // again: after kPopsBeforeSweep such entries came to the top, all of
    // them are dropped in one sweep, which leaves the same entries on top.
    // The sweep costs a pass over the heap; a few pops first spare it where
    // the stale entries are only the first few.
    static constexpr int kPopsBeforeSweep = 16;
    void prune_inner(Heap<T>& heap, std::uint64_t i) {
        if (heap.empty()) return;
        const std::uint64_t r = comps_.root(i);
        Nb dropped;
        for (int k = 0; k < kPopsBeforeSweep; ++k) {
            if (heap.empty() || comps_.root(heap.top().index) != r) return;
            heap.pop(dropped);
        }
        if (heap.empty() || comps_.root(heap.top().index) != r) return;
        heap.remove_if([&](const Nb& c) { return comps_.root(c.index) == r; });
    }

    // The first searches of the constructions that keep a searcher and a
    // heap of candidates per point, made on the pool as if every point were
    // alone, each until it met a point at distance 0 (`met_zero`), settled in
    // point order: a point joined at 0 by an earlier one drops its search and
    // candidates; a point that met a distance 0 drops its candidates and
    // searches again with redo(j), joining as it goes (redo sets its
    // searcher); then keep(j) for a point left with candidates, and its
    // searcher is dropped otherwise.
    template <class Redo, class Keep>
    Stop settle_first_searches(std::vector<Searcher<T>>& searchers, std::vector<Heap<T>>& heaps,
                               const std::vector<char>& met_zero, Redo&& redo, Keep&& keep) {
        for (std::uint64_t j = 0; j < n_; ++j) {
            if (auto e = api::interruption()) return e;
            if (!comps_.singleton(j)) {
                searchers[j].reset();
                heaps[j] = Heap<T>();
                continue;
            }
            if (met_zero[j]) {
                heaps[j] = Heap<T>();
                redo(j);
            }
            if (!heaps[j].empty()) {
                keep(j);
            } else {
                searchers[j].reset();
            }
        }
        return std::nullopt;
    }

    const search::SearchIndex<T>& index_;
    const search::SearchContext<T>& context_;
    std::span<const T> core_;
    std::size_t n_;
    Components<T> comps_;
    NodeCache cache_;
    search::SearchQuery<T> query_;
    search::CoverSubtrees subtrees_;
    NodeCache subtree_cache_;  // empty unless searches drop subtrees
    bool aside_ = false;
    const search::SearchFilter* live_ops_ = &filter_ops(FilterMode::Component);
    std::vector<std::uint32_t> identity_;  // every point its own root
};

// The names of Engine a construction uses, brought into its scope.
#define VN_ENGINE_NAMES(Base)                                                                                   \
    using typename Base::PS;                                                                                    \
    using typename Base::Nb;                                                                                    \
    using typename Base::Outside;                                                                               \
    using Base::same_core;                                                                                      \
    using Base::after_join;                                                                                     \
    using Base::use_subtrees;                                                                                   \
    using Base::drops;                                                                                          \
    using Base::hiding;                                                                                         \
    using Base::frozen;                                                                                         \
    using Base::next_outside;                                                                                   \
    using Base::outside;                                                                                        \
    using Base::every_point_alone;                                                                              \
    using Base::every_point;                                                                                    \
    using Base::skip_inner;                                                                                     \
    using Base::prune_inner;                                                                                    \
    using Base::settle_first_searches;                                                                          \
    using Base::index_;                                                                                         \
    using Base::context_;                                                                                       \
    using Base::core_;                                                                                          \
    using Base::n_;                                                                                             \
    using Base::comps_;                                                                                         \
    using Base::query_;                                                                                         \
    using Base::aside_

// The explicit instantiations of construction `fn` (its parameters after
// the inputs, if any, in the arguments that follow) for single link and
// HDBSCAN in both precisions.
#define VN_CONSTRUCTION_INSTANCES(fn, ...)                                                                        \
    template api::Result<Components<float>> fn<float, PlainReach<float>, SingleLinkRules>(                      \
        const Inputs<float>& __VA_OPT__(, ) __VA_ARGS__);                                                       \
    template api::Result<Components<double>> fn<double, PlainReach<double>, SingleLinkRules>(                   \
        const Inputs<double>& __VA_OPT__(, ) __VA_ARGS__);                                                      \
    template api::Result<Components<float>> fn<float, MutualReach<float>, HdbscanRules>(                        \
        const Inputs<float>& __VA_OPT__(, ) __VA_ARGS__);                                                       \
    template api::Result<Components<double>> fn<double, MutualReach<double>, HdbscanRules>(                     \
        const Inputs<double>& __VA_OPT__(, ) __VA_ARGS__)

}  // namespace cluster::search_mst
