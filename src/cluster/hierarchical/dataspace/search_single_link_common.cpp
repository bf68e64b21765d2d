#include <algorithm>
#include <limits>

#include "cluster/hierarchical/dataspace/search_single_link.hpp"
#include "search/neighbors.hpp"

namespace cluster::hierarchical {

namespace {

// Root of x in a parent array, with full path compression.
template <class Id>
Id find_in(std::vector<Id>& parent, Id x) {
    VN_CHECK(x < parent.size(), "union-find id out of range");
    Id root = x;
    while (parent[root] != root) root = parent[root];
    while (parent[x] != root) {
        const Id next = parent[x];
        parent[x] = root;
        x = next;
    }
    return root;
}

template <math::Float T>
class ComponentFilterOps final : public search::SearchFilter {
public:
    bool skip_node(const void* context, std::span<const std::uint32_t> ids) const override {
        auto* c = static_cast<ComponentFilter<T>*>(const_cast<void*>(context));
        return skip_node_with(*c->cache, ids, [c](std::uint64_t p) { return c->components->find_root(p); },
                              [c](std::uint64_t root) { return root == c->root; });
    }
    bool skip_point(const void* context, std::uint64_t point) const override {
        auto* c = static_cast<ComponentFilter<T>*>(const_cast<void*>(context));
        return c->components->find_root(point) == c->root;
    }
};

// With `exact`, the searcher keeps the dropped subtrees aside and its lower
// bound still counts them.
template <math::Float T, bool Exact>
class ComponentSubtreeFilterOps final : public search::SearchFilter {
public:
    bool skip_node(const void* context, std::span<const std::uint32_t> ids) const override {
        return ComponentFilterOps<T>().skip_node(&static_cast<const ComponentSubtreeFilter<T>*>(context)->component,
                                                 ids);
    }
    bool skip_point(const void* context, std::uint64_t point) const override {
        return ComponentFilterOps<T>().skip_point(&static_cast<const ComponentSubtreeFilter<T>*>(context)->component,
                                                  point);
    }
    bool skip_subtree(const void* context, std::uint32_t node) const override {
        const auto& c = *static_cast<const ComponentSubtreeFilter<T>*>(context);
        VN_CHECK(node < c.subtree_cache->size(), "index out of bounds: cover tree node id");
        const std::span<const std::uint32_t> ids = c.subtrees->of(node);
        if (ids.empty()) return false;
        auto* components = c.component.components;
        const std::uint64_t root = c.component.root;
        return skip_ids_with((*c.subtree_cache)[node], ids, [components](std::uint64_t p) { return components->find_root(p); },
                             [root](std::uint64_t r) { return r == root; });
    }
    bool drops_subtrees() const override { return true; }
    bool exact_lower_bound() const override { return Exact; }
};

class UnionFindFilterOps final : public search::SearchFilter {
public:
    bool skip_node(const void* context, std::span<const std::uint32_t> ids) const override {
        auto* c = static_cast<UnionFindFilter*>(const_cast<void*>(context));
        const std::uint64_t target = c->sets->find(c->query);
        return skip_node_with(*c->cache, ids, [c](std::uint64_t p) { return c->sets->find(p); },
                              [target](std::uint64_t root) { return root == target; });
    }
    bool skip_point(const void* context, std::uint64_t point) const override {
        auto* c = static_cast<UnionFindFilter*>(const_cast<void*>(context));
        if (point == c->query) return true;
        const std::uint64_t rp = c->sets->find(point);
        return rp == c->sets->find(c->query);
    }
};

}  // namespace

template <math::Float T>
SingleLinkComponents<T>::SingleLinkComponents(std::uint64_t points) : n(points) {
    VN_CHECK(points > 0, "number of points must be positive");
    parent.resize(points);
    size.assign(points, 1);
    for (std::uint64_t i = 0; i < points; ++i) parent[i] = i;
    edges.reserve(points - 1);
}

template <math::Float T>
std::uint64_t SingleLinkComponents<T>::find_root(std::uint64_t i) {
    return find_in(parent, i);
}

template <math::Float T>
bool SingleLinkComponents<T>::union_and_record(std::uint64_t i, std::uint64_t j, T w) {
    const std::uint64_t a = find_root(i);
    const std::uint64_t b = find_root(j);
    if (a == b) return false;
    edges.push_back({i, j, w});
    ++merged;
    if (size[a] < size[b]) {
        parent[a] = b;
        size[b] += size[a];
    } else {
        parent[b] = a;
        size[a] += size[b];
    }
    return true;
}

template <math::Float T>
MergeHistory<T> edges_to_merge_history(SingleLinkComponents<T>&& components) {
    const std::uint64_t n = components.n;
    if (n <= 1) return MergeHistory<T>::with_capacity(0);
    using Edge = typename SingleLinkComponents<T>::Edge;
    std::vector<Edge> edges = std::move(components.edges);
    std::stable_sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
        if (search::distance_before(a.weight, b.weight)) return true;
        if (search::distance_before(b.weight, a.weight)) return false;
        const std::uint64_t amin = std::min(a.i, a.j), bmin = std::min(b.i, b.j);
        if (amin != bmin) return amin < bmin;
        return std::max(a.i, a.j) < std::max(b.i, b.j);
    });
    std::vector<std::uint64_t> parent(2 * n - 1);
    std::vector<std::uint64_t> size(2 * n - 1, 1);
    for (std::uint64_t k = 0; k < parent.size(); ++k) parent[k] = k;
    MergeHistory<T> history = MergeHistory<T>::with_capacity(n - 1);
    auto join = [&](std::uint64_t a, std::uint64_t b, T w) {
        const std::uint64_t c = n + history.len();
        const std::uint64_t s = size[a] + size[b];
        history.push({std::min(a, b), std::max(a, b), w, s, kNoPrototype});
        parent[a] = c;
        parent[b] = c;
        size[c] = s;
        return c;
    };
    for (const Edge& e : edges) {
        if (history.len() == n - 1) break;
        const std::uint64_t a = find_in(parent, e.i);
        const std::uint64_t b = find_in(parent, e.j);
        if (a != b) join(a, b, e.weight);
    }
    // Components no edge reached join at +inf, in the order of their
    // smallest point.
    std::uint64_t current = find_in(parent, std::uint64_t{0});
    for (std::uint64_t p = 1; p < n && history.len() < n - 1; ++p) {
        const std::uint64_t r = find_in(parent, p);
        if (r != current) current = join(current, r, std::numeric_limits<T>::infinity());
    }
    return history;
}

template <math::Float T>
const search::SearchFilter& component_filter_ops() {
    static const ComponentFilterOps<T> ops;
    return ops;
}

template <math::Float T>
const search::SearchFilter& component_subtree_filter_ops(bool exact_lower_bound) {
    static const ComponentSubtreeFilterOps<T, false> ops;
    static const ComponentSubtreeFilterOps<T, true> exact_ops;
    if (exact_lower_bound) return exact_ops;
    return ops;
}

const search::SearchFilter& union_find_filter_ops() {
    static const UnionFindFilterOps ops;
    return ops;
}

template struct SingleLinkComponents<float>;
template struct SingleLinkComponents<double>;
template MergeHistory<float> edges_to_merge_history<float>(SingleLinkComponents<float>&&);
template MergeHistory<double> edges_to_merge_history<double>(SingleLinkComponents<double>&&);
template const search::SearchFilter& component_filter_ops<float>();
template const search::SearchFilter& component_filter_ops<double>();
template const search::SearchFilter& component_subtree_filter_ops<float>(bool);
template const search::SearchFilter& component_subtree_filter_ops<double>(bool);

}  // namespace cluster::hierarchical
