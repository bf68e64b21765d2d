// The same-component filters of the search-driven spanning trees: a
// searcher's stream hides the points of the query's component (or of two
// components) and, where the index allows, whole nodes and cover-tree
// subtrees of it. The filter mode is chosen once for a searcher's searches.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "cluster/union_find.hpp"
#include "cluster/search_mst/search_mst.hpp"
#include "search/covertree.hpp"
#include "search/priority.hpp"

namespace cluster::search_mst {

// How a search hides components.
enum class FilterMode : std::uint8_t {
    // The query's component, roots read from the union-find as it stands
    // (with path compression: one search at a time).
    Component,
    // The same, and whole cover-tree subtrees of the component; the
    // searcher's lower bound no longer counts them (complete searches).
    ComponentSubtrees,
    // The same with the subtrees set aside: the lower bound reads as if
    // none were dropped (searches that read it as they go).
    ComponentSubtreesAside,
    // The query's component, roots read from a fixed array of roots (for
    // searches of several points at once while nobody joins).
    Frozen,
    FrozenSubtreesAside,
    // The query's component as it stood in an earlier pass, roots read from
    // the history of the joins, with a node memo of the search's own (a
    // search made again, on its own).
    Earlier,
    // Two components (the query's and the one it is about to join), roots
    // read from the union-find without compression while nobody joins.
    Pair,
    PairSubtrees,
};

// Every point's root in every pass of a run's joins: a point that stopped
// being a root keeps the root it went under and the pass from which on it
// did. A point's root in pass j is then the last point of its chain that
// had not gone under by pass j; a chain is as long as the passes in which
// the point's component took another root. Passes from kLastPass on are
// all recorded as kLastPass, so roots are exact for passes before it.
struct PassRoots {
    static constexpr std::uint32_t kLastPass = 0xFF;
    std::vector<std::uint32_t> under;
    std::vector<std::uint8_t> since;

    void start(std::size_t n);
    // p, a root in the pass before `pass`, has root r from `pass` on.
    void went_under(std::uint64_t p, std::uint32_t r, std::uint32_t pass) {
        under[p] = r;
        since[p] = static_cast<std::uint8_t>(pass < kLastPass ? pass : kLastPass);
    }
    std::uint64_t root_at(std::uint64_t p, std::uint32_t pass) const {
        for (;;) {
            const std::uint32_t u = under[p];
            if (u == p || since[p] > pass) return p;
            p = u;
        }
    }
};

// A node cache of one search: entries as in NodeCache, by key.
using NodeMemo = std::unordered_map<std::uint32_t, std::uint32_t>;

// The pass a filter hides the components of, where a search of an earlier
// pass is made late; kPassUnderWay: the pass under way.
inline constexpr std::uint32_t kPassUnderWay = ~std::uint32_t{0};

// The state a filter reads: the union-find or the fixed roots (as the mode
// needs), the node cache, the subtrees and their cache (modes with
// subtrees), and the roots hidden (the same twice hides one). The mode
// Earlier reads the roots of `pass` from `history`, and its node cache
// from `memo`.
struct FilterContext {
    UnionFind<std::uint32_t>* sets = nullptr;
    const std::uint32_t* roots = nullptr;
    std::uint32_t* cache = nullptr;
    std::size_t cache_len = 0;
    const search::CoverSubtrees* subtrees = nullptr;
    std::uint32_t* subtree_cache = nullptr;
    std::uint64_t hidden = 0;
    std::uint64_t also_hidden = 0;
    std::uint32_t pass = kPassUnderWay;
    const PassRoots* history = nullptr;
    NodeMemo* memo = nullptr;
};

// The root of p in `sets` without compressing the path: a read that
// several threads may make at once while nobody joins.
std::uint64_t settled_root(const UnionFind<std::uint32_t>& sets, std::uint64_t p);

// The filter operations of a mode.
const search::SearchFilter& filter_ops(FilterMode mode);

// The mode of searches hiding `hidden` components in a way (Component,
// Frozen or Pair), with cover-tree subtrees dropped when `subtrees`, set
// aside when also `aside`.
FilterMode filter_mode(FilterMode way, bool subtrees, bool aside);

}  // namespace cluster::search_mst
