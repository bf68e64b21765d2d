// The same-component filters of the search-driven spanning trees: a
// searcher's stream hides the points of the query's component (or of two
// components) and, where the index allows, whole nodes and cover-tree
// subtrees of it. The filter mode is chosen once for a searcher's searches.
#pragma once

#include <cstdint>
#include <span>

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
    // Two components (the query's and the one it is about to join), roots
    // read from the union-find without compression while nobody joins.
    Pair,
    PairSubtrees,
};

// The state a filter reads: the union-find or the fixed roots (as the mode
// needs), the node cache, the subtrees and their cache (modes with
// subtrees), and the roots hidden (the same twice hides one).
struct FilterContext {
    UnionFind<std::uint64_t>* sets = nullptr;
    const std::uint32_t* roots = nullptr;
    std::uint32_t* cache = nullptr;
    std::size_t cache_len = 0;
    const search::CoverSubtrees* subtrees = nullptr;
    std::uint32_t* subtree_cache = nullptr;
    std::uint64_t hidden = 0;
    std::uint64_t also_hidden = 0;
};

// The root of p in `sets` without compressing the path: a read that
// several threads may make at once while nobody joins.
std::uint64_t settled_root(const UnionFind<std::uint64_t>& sets, std::uint64_t p);

// The filter operations of a mode.
const search::SearchFilter& filter_ops(FilterMode mode);

// The mode of searches hiding `hidden` components in a way (Component,
// Frozen or Pair), with cover-tree subtrees dropped when `subtrees`, set
// aside when also `aside`.
FilterMode filter_mode(FilterMode way, bool subtrees, bool aside);

}  // namespace cluster::search_mst
