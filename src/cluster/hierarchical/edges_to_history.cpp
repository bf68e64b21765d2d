#include "cluster/hierarchical/edges_to_history.hpp"

#include <algorithm>
#include <limits>

#include "api/kept_blocks.hpp"
#include "api/parallel.hpp"
#include "search/neighbors.hpp"

namespace cluster::hierarchical {

namespace {

// The merges of sorted spanning edges over n points (every cluster id, up
// to 2n - 2, fits in Id),
// replayed in a union-find of the points whose roots carry their cluster's
// id and size; then the components left over, in the order of their
// smallest point, joined one by one at +inf (n - 1 rows in all, written in
// place). Which point of a set is its root does not show in the rows. The
// edges' ends are random in the sorted order: the nodes of the ends a few
// edges ahead, and then their parents, are fetched ahead of time.
template <class Id, class T>
MergeHistory<T> replay_sorted(const search_mst::EdgeList<T>& edges, std::uint64_t n) {
    struct Node {
        Id parent;
        Id size;
        Id cluster;
    };
    api::KeptArray<Node> node;
    node.make(n);
    for (std::uint64_t p = 0; p < n; ++p) node[p] = {static_cast<Id>(p), 1, static_cast<Id>(p)};
    auto find = [&](Id x) {
        while (node[x].parent != x) {
            const Id up = node[node[x].parent].parent;
            node[x].parent = up;
            x = up;
        }
        return x;
    };
    // The columns are reserved and appended to, not zeroed first.
    auto history = MergeHistory<T>::with_capacity(n - 1);
    std::uint64_t rows = 0;
    auto join = [&](Id a, Id b, T w) {
        const std::uint64_t ca = node[a].cluster, cb = node[b].cluster;
        const Id size = node[a].size + node[b].size;
        history.idx1.push_back(std::min(ca, cb));
        history.idx2.push_back(std::max(ca, cb));
        history.distance.push_back(w);
        history.size.push_back(size);
        if (node[a].size < node[b].size) std::swap(a, b);
        node[b].parent = a;
        node[a].size = size;
        node[a].cluster = static_cast<Id>(n + rows);
        ++rows;
        return a;
    };
    constexpr std::size_t kAhead = 16;
    const std::size_t count = edges.size();
    for (std::size_t i = 0; i < count && rows < n - 1; ++i) {
        if (i + kAhead < count) {
            __builtin_prefetch(&node[edges[i + kAhead].a]);
            __builtin_prefetch(&node[edges[i + kAhead].b]);
        }
        if (i + kAhead / 2 < count) {
            __builtin_prefetch(&node[node[edges[i + kAhead / 2].a].parent]);
            __builtin_prefetch(&node[node[edges[i + kAhead / 2].b].parent]);
        }
        const Id a = find(static_cast<Id>(edges[i].a));
        const Id b = find(static_cast<Id>(edges[i].b));
        if (a != b) join(a, b, edges[i].w);
    }
    Id current = find(0);
    for (std::uint64_t p = 1; p < n && rows < n - 1; ++p) {
        const Id r = find(static_cast<Id>(p));
        if (r != current) current = join(current, r, std::numeric_limits<T>::infinity());
    }
    return history;
}

}  // namespace

// The edges of a spanning forest join no pair of points twice, so the key
// (weight, smaller end, larger end) orders them totally: an unstable sort
// on the pool gives the one order a stable sort would.
template <math::Float T>
MergeHistory<T> edges_to_merge_history(search_mst::EdgeList<T>&& edges, std::uint64_t n) {
    if (n <= 1) return MergeHistory<T>::with_capacity(0);
    using Edge = search_mst::Edge<T>;
    api::parallel::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
        if (search::distance_before(a.w, b.w)) return true;
        if (search::distance_before(b.w, a.w)) return false;
        const std::uint64_t amin = std::min(a.a, a.b), bmin = std::min(b.a, b.b);
        if (amin != bmin) return amin < bmin;
        return std::max(a.a, a.b) < std::max(b.a, b.b);
    });
    // Cluster ids run to 2n - 2: 32-bit nodes while those fit.
    if (n - 1 <= std::numeric_limits<std::uint32_t>::max() / 2) return replay_sorted<std::uint32_t>(edges, n);
    return replay_sorted<std::uint64_t>(edges, n);
}

template MergeHistory<float> edges_to_merge_history<float>(search_mst::EdgeList<float>&&, std::uint64_t);
template MergeHistory<double> edges_to_merge_history<double>(search_mst::EdgeList<double>&&, std::uint64_t);

}  // namespace cluster::hierarchical
