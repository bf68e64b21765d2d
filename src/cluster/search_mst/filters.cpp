// The same-component filters of the search-driven spanning trees.
// Fast path: the node cache and the cover-tree subtree drops, which hide a
// whole node or subtree of the hidden components at once.
// Reference: ComponentOps::skip_point in this file (each reported point's
// root read alone). Forced by a vantage-point index for the subtree drops
// (only cover trees drop them, and only where
// search::cover_subtree_drops_keep_order holds); the node cache has no
// switch. Differential test: tests/test_hierarchical_dataspace.py,
// test_boruvka_searchers_walking_the_kd_tree_equal_the_step_by_step_form
// and test_search_single_link_equals_scipy (cover tree against the
// vantage-point tree and the step-by-step form).
#include "cluster/search_mst/filters.hpp"

#include <numeric>

namespace cluster::search_mst {

std::uint64_t settled_root(const UnionFind<std::uint32_t>& sets, std::uint64_t p) {
    VN_CHECK(p < sets.len(), "union-find id out of range");
    while (sets.parent(p) != p) p = sets.parent(p);
    return p;
}

void PassRoots::start(std::size_t n) {
    under.resize(n);
    std::iota(under.begin(), under.end(), std::uint32_t{0});
    since.assign(n, 0);
}

namespace {

// How a filter reads a point's root.
enum class Roots : std::uint8_t { Live, Frozen, Settled, Earlier };

template <Roots R>
std::uint64_t root_of(const FilterContext& c, std::uint64_t p) {
    if constexpr (R == Roots::Live) {
        return c.sets->find(p);
    } else if constexpr (R == Roots::Frozen) {
        return c.roots[p];
    } else if constexpr (R == Roots::Earlier) {
        return c.history->root_at(p, c.pass);
    } else {
        return settled_root(*c.sets, p);
    }
}

inline bool hidden_root(const FilterContext& c, std::uint64_t r) { return r == c.hidden || r == c.also_hidden; }

template <Roots R>
bool skip_ids(const FilterContext& c, std::uint32_t& entry, std::span<const std::uint32_t> ids) {
    // Searches over a union-find, and a search made again with a memo of
    // its own, run one at a time; the others share the cache.
    return skip_ids_with<R != Roots::Live && R != Roots::Earlier>(
        entry, ids, [&](std::uint64_t p) { return root_of<R>(c, p); },
        [&](std::uint64_t r) { return hidden_root(c, r); });
}

// Points and vantage-point nodes of the hidden components, and, with
// `Subtrees`, whole cover-tree subtrees of them (set aside with `Aside`).
template <Roots R, bool Subtrees, bool Aside>
class ComponentOps final : public search::SearchFilter {
public:
    bool skip_node(const void* context, std::span<const std::uint32_t> ids) const override {
        const auto& c = *static_cast<const FilterContext*>(context);
        if (ids.empty()) return false;
        if constexpr (R == Roots::Earlier) {
            return skip_ids<R>(c, c.memo->try_emplace(ids[0], kNodeUnknown).first->second, ids);
        } else {
            VN_CHECK(ids[0] < c.cache_len, "node key out of range");
            return skip_ids<R>(c, c.cache[ids[0]], ids);
        }
    }
    bool skip_point(const void* context, std::uint64_t point) const override {
        const auto& c = *static_cast<const FilterContext*>(context);
        return hidden_root(c, root_of<R>(c, point));
    }
    bool skip_subtree(const void* context, std::uint32_t node) const override {
        if constexpr (!Subtrees) {
            return false;
        } else {
            const auto& c = *static_cast<const FilterContext*>(context);
            const std::span<const std::uint32_t> ids = c.subtrees->of(node);
            if (ids.empty()) return false;
            return skip_ids<R>(c, c.subtree_cache[node], ids);
        }
    }
    bool drops_subtrees() const override { return Subtrees; }
    bool exact_lower_bound() const override { return Aside; }
};

}  // namespace

const search::SearchFilter& filter_ops(FilterMode mode) {
    static const ComponentOps<Roots::Live, false, false> component;
    static const ComponentOps<Roots::Live, true, false> component_subtrees;
    static const ComponentOps<Roots::Live, true, true> component_aside;
    static const ComponentOps<Roots::Frozen, false, false> frozen;
    static const ComponentOps<Roots::Frozen, true, true> frozen_aside;
    static const ComponentOps<Roots::Earlier, false, false> earlier;
    static const ComponentOps<Roots::Settled, false, false> pair;
    static const ComponentOps<Roots::Settled, true, false> pair_subtrees;
    switch (mode) {
        case FilterMode::Component: return component;
        case FilterMode::ComponentSubtrees: return component_subtrees;
        case FilterMode::ComponentSubtreesAside: return component_aside;
        case FilterMode::Frozen: return frozen;
        case FilterMode::FrozenSubtreesAside: return frozen_aside;
        case FilterMode::Earlier: return earlier;
        case FilterMode::Pair: return pair;
        case FilterMode::PairSubtrees: return pair_subtrees;
    }
    api::fail_check("internal error: entered unreachable code: unknown filter mode", __FILE__, __LINE__);
}

FilterMode filter_mode(FilterMode way, bool subtrees, bool aside) {
    if (!subtrees) return way;
    switch (way) {
        case FilterMode::Component: return aside ? FilterMode::ComponentSubtreesAside : FilterMode::ComponentSubtrees;
        case FilterMode::Frozen:
            VN_CHECK(aside, "searches over fixed roots drop subtrees only to set them aside");
            return FilterMode::FrozenSubtreesAside;
        case FilterMode::Pair:
            VN_CHECK(!aside, "searches ahead drop subtrees without setting them aside");
            return FilterMode::PairSubtrees;
        default: break;
    }
    api::fail_check("internal error: entered unreachable code: filter mode with subtrees", __FILE__, __LINE__);
}

}  // namespace cluster::search_mst
