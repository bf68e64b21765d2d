// Minimum spanning trees grown from best-first neighbour streams of a
// vantage-point or cover-tree index: the five search-driven constructions
// (Boruvka searchers, heap of searchers, restarting search, buffered search,
// lazy buffered search) that single link and HDBSCAN share.
//
// The engine is templated on the reach of two points (their distance, or
// their mutual reachability over core distances) and on the rules in which
// the two families differ: how ties among equal reaches are settled and
// which shortcuts a construction may take. It returns the edges it joined;
// each family builds its own history from them. The shared state is in
// engine.hpp, each construction in a file of its own.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "api/result.hpp"
#include "cluster/union_find.hpp"
#include "search/index.hpp"
#include "search/kdtree.hpp"

namespace cluster::search_mst {


// std::fmax(a, b), with the ordered cases decided inline: only equal
// operands (signed zeros) and NaN reach the library call.
template <class T>
inline T fmax_inline(T a, T b) noexcept {
    if (a > b) return a;
    if (b > a) return b;
    return std::fmax(a, b);
}

// max(max(core_p, core_q), d); a NaN core distance is ignored. A NaN
// distance is never within reach: the pair's mutual reachability is +inf.
template <class T>
inline T mutual_reachability(T core_p, T core_q, T d) noexcept {
    if (std::isnan(d)) return std::numeric_limits<T>::infinity();
    return fmax_inline(fmax_inline(core_p, core_q), d);
}

// The reach of two points is their distance.
template <class T>
struct PlainReach {
    static constexpr bool kMutual = false;
    T operator()(T, T, T d) const noexcept { return d; }
};

// The reach of two points is their mutual reachability.
template <class T>
struct MutualReach {
    static constexpr bool kMutual = true;
    T operator()(T core_p, T core_q, T d) const noexcept { return mutual_reachability(core_p, core_q, d); }
};

// The rules of single link. First searches stop at a point at distance 0,
// and the joins at 0 then follow point order. A full buffer keeps the points
// first in (distance, id) order. The lazy buffered search pulls no candidate
// past the one it needs. The restarting search guesses the next searches
// ahead on the pool. (Its Boruvka passes: SingleLinkPasses, boruvka.cpp.)
struct SingleLinkRules {
    static constexpr bool kStopAtZero = true;
    static constexpr bool kBufferKeepsSmallerIds = true;
    static constexpr bool kLazyBudget = false;
    static constexpr bool kSpeculate = true;
    // Whether a lazy refill has every candidate it needs.
    template <class T>
    static bool lazy_settled(T bound, T top) noexcept {
        return !(top > bound);
    }
};

// The rules of HDBSCAN. First searches go on past points at distance 0 and
// join them in point order afterwards. A full buffer keeps the points first
// reported among equal reaches. The lazy buffered search pulls up to `slack`
// candidates past the one it needs. (Its Boruvka passes: HdbscanPasses,
// boruvka.cpp.)
struct HdbscanRules {
    static constexpr bool kStopAtZero = false;
    static constexpr bool kBufferKeepsSmallerIds = false;
    static constexpr bool kLazyBudget = true;
    static constexpr bool kSpeculate = false;
    template <class T>
    static bool lazy_settled(T bound, T top) noexcept {
        return bound >= top;
    }
};

enum class Construction : std::uint8_t { Boruvka, HeapOfSearchers, Restarting, Buffered, LazyBuffered };

// A tree edge: point a joined point b at weight w. The ends are point ids
// below 2^32 (the constructions that make edges take fewer points), so an
// edge of doubles takes 16 bytes instead of 24: a spanning tree holds one
// per point, and its replay a second copy while it sorts.
template <class T>
struct Edge {
    std::uint32_t a;
    std::uint32_t b;
    T w;
};

// The edge joining points a and b (ids below 2^32) at weight w.
template <class T>
Edge<T> edge(std::uint64_t a, std::uint64_t b, T w) noexcept {
    return {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), w};
}

// Edges in working blocks (api/working_blocks.hpp).
template <class T>
using EdgeList = std::vector<Edge<T>, api::BlockAllocator<Edge<T>>>;

// The components of n points (joined by size: the larger set's root stays
// root, at equal sizes the first point's) and the edges that joined them, in
// joining order. `apart` points are known never to join (rows at NaN
// distance from every point, which no search reports): the components are
// complete once the others form one.
template <class T>
struct Components {
    UnionFind<std::uint32_t> sets;
    EdgeList<T> edges;
    std::size_t n;
    std::size_t apart = 0;

    explicit Components(std::size_t points) : sets(points), n(points) { edges.reserve(points > 0 ? points - 1 : 0); }

    // The edges of a spanning forest of `points` points from a construction
    // that kept its components itself: the sets are left empty (the caller
    // reads the edges only).
    static Components of_edges(std::size_t points, EdgeList<T>&& joined) {
        Components c(0);
        c.n = points;
        c.edges = std::move(joined);
        return c;
    }

    std::uint64_t root(std::uint64_t p) { return sets.find(p); }
    std::uint64_t root_of(std::uint64_t p) const { return sets.root_of(p); }
    bool singleton(std::uint64_t p) { return sets.size(sets.find(p)) == 1; }
    bool complete() const noexcept { return edges.size() + 1 + apart >= n; }
    // Joins the components of i and j and records (i, j, w); false (nothing
    // recorded) when they are one component already.
    bool join(std::uint64_t i, std::uint64_t j, T w) {
        if (!sets.join(i, j).joined) return false;
        edges.push_back(edge(i, j, w));
        return true;
    }
};

// What the k-nearest searches behind the core distances leave for a
// construction, when they ran over a kd-tree of their own: that tree (over
// the context's rows, for the context's distance), and, when `k` > 0, the
// core lists, k points of each point's search: point p's ids at
// [p k, p k + k), in no particular order, p itself or a duplicate of it
// among them. The k hold every point closer to p than its core distance
// (the k-th distance) and only some of those exactly at it when more than k
// points lie within it. A construction may take the tree (moving it out).
template <class T>
struct CoreSearch {
    search::KdTree<T> tree;
    std::size_t k = 0;
    std::vector<std::uint32_t> ids;

    std::span<const std::uint32_t> ids_of(std::size_t p) const { return {ids.data() + p * k, k}; }
};

// The edges of a spanning forest of the n rows of `context` under `Reach`
// (with `core` the core distance of every point, empty for PlainReach),
// built by construction `kind` from the priority searchers of `index`.
// Needs n >= 1 and n < 2^31; `slack` >= 1 for the buffered searches (bounds
// the candidates one buffered search keeps; with HdbscanRules, the
// candidates a lazy refill pulls past the one it needs). Components that no
// search connects (NaN rows, points reachable only at +inf) stay apart. An
// interrupt gives the error text of the interruption (checked once per point
// of a pass and once per step of a main loop). `core_lists`, when given, is
// what the core distances' searches left (see CoreSearch); the Boruvka
// passes of HDBSCAN read it.
template <class T, class Reach, class Rules>
api::Result<Components<T>> spanning_edges(Construction kind, const search::SearchIndex<T>& index,
                                          const search::SearchContext<T>& context, std::span<const T> core,
                                          std::uint64_t slack, CoreSearch<T>* core_lists = nullptr);

// The node cache of the same-component filters: per node key, nothing known,
// the root of a component holding the whole node, or (top bit) a point that
// lay in another component than the key.
using NodeCache = std::vector<std::uint32_t>;
inline constexpr std::uint32_t kNodeUnknown = 0xFFFFFFFFu;
inline constexpr std::uint32_t kNodeMixed = 0x80000000u;

// Whether every point of `ids` (at least one) lies in one component whose
// root `hidden` accepts, with `find` giving a point's root and `entry` the
// cache entry of the points: a cached answer when the cache proves one (a
// known common root is handed to `hidden`; a mixed node whose two witnesses
// are still apart is kept), else the points are examined and the entry
// rewritten. With `Shared` the entry is read and written with relaxed atomic
// accesses, so that searches over components that stay fixed may share the
// cache: every entry any thread writes holds for the fixed components (and
// any later, coarser ones).
template <bool Shared, class Find, class Hidden>
bool skip_ids_with(std::uint32_t& entry, std::span<const std::uint32_t> ids, Find&& find, Hidden&& hidden) {
    auto load = [&] {
        if constexpr (Shared) {
            return std::atomic_ref<std::uint32_t>(entry).load(std::memory_order_relaxed);
        } else {
            return entry;
        }
    };
    auto store = [&](std::uint32_t value) {
        if constexpr (Shared) {
            std::atomic_ref<std::uint32_t>(entry).store(value, std::memory_order_relaxed);
        } else {
            entry = value;
        }
    };
    const std::uint32_t seen = load();
    const std::uint32_t key = ids[0];
    if (seen != kNodeUnknown) {
        if ((seen & kNodeMixed) == 0) return hidden(find(seen));
        if (find(key) != find(seen & ~kNodeMixed)) return false;
    }
    const std::uint64_t first = find(key);
    for (std::uint32_t id : ids) {
        if (find(id) != first) {
            store(id | kNodeMixed);
            return false;
        }
    }
    store(static_cast<std::uint32_t>(first));
    return hidden(first);
}

// The same with the entry of `ids[0]` in `cache`, for one search at a time.
template <class Find, class Hidden>
bool skip_node_with(NodeCache& cache, std::span<const std::uint32_t> ids, Find&& find, Hidden&& hidden) {
    VN_CHECK(!ids.empty() && ids[0] < cache.size(), "node key out of range");
    return skip_ids_with<false>(cache[ids[0]], ids, find, hidden);
}

}  // namespace cluster::search_mst
