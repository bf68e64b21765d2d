// The flat clustering of a merge history cut into a number of clusters, the
// labels after a prefix of the merges, and labels renumbered in order of
// first appearance (extraction.hpp).
#include <unordered_map>

#include "cluster/union_find.hpp"
#include "cluster/hierarchical/extraction/extraction.hpp"

namespace cluster::hierarchical {

// Works in two ways with the same result: an array indexed by value when every value is below the
// length, otherwise a hash map. For example {2, 0, 2} takes the array and {7, 2, 7} the map, and
// both give {0, 1, 0}. Empty input gives an empty result.
std::vector<std::uint64_t> relabel_by_first_appearance(std::span<const std::uint64_t> values) {
    const std::size_t len = values.size();
    std::vector<std::uint64_t> labels(len);
    std::uint64_t next = 0;
    // Cannot clash with a real label, since labels stay below len.
    constexpr std::uint64_t kUnseen = ~std::uint64_t{0};
    bool dense = true;
    for (std::uint64_t v : values) dense = dense && v < len;
    if (dense) {
        std::vector<std::uint64_t> label_of(len, kUnseen);
        for (std::size_t i = 0; i < len; ++i) {
            std::uint64_t& l = label_of[static_cast<std::size_t>(values[i])];
            if (l == kUnseen) l = next++;
            labels[i] = l;
        }
        return labels;
    }
    std::unordered_map<std::uint64_t, std::uint64_t> label_of;
    for (std::size_t i = 0; i < len; ++i) {
        auto [it, inserted] = label_of.try_emplace(values[i], next);
        if (inserted) ++next;
        labels[i] = it->second;
    }
    return labels;
}

// Replays the prefix in a union-find over the points, then uses each point's root as its cluster
// key for relabelling.
template <math::Float T>
std::vector<std::uint64_t> labels_after_merges(const MergeHistory<T>& history, std::uint64_t n, std::uint64_t split) {
    VN_CHECK(n == history.len() + 1, "history length does not match n");
    VN_CHECK(split <= history.len(), "split out of range");
    UnionFind<std::uint64_t> sets(static_cast<std::size_t>(n));
    // id_map[c]: an element of cluster id c (points first, then one entry per
    // applied merge).
    std::vector<std::uint64_t> id_map;
    // Ids 0..n-1 are points and merge j creates id n + j, so exactly n + split entries are pushed.
    id_map.reserve(static_cast<std::size_t>(n + split));
    for (std::uint64_t p = 0; p < n; ++p) id_map.push_back(p);
    for (std::uint64_t j = 0; j < split; ++j) {
        const MergeRow<T> row = *history.get(static_cast<std::size_t>(j));
        // Row j may name only ids below n + j; this stops a forward reference before it indexes
        // past the end.
        VN_CHECK(row.idx1 < id_map.size() && row.idx2 < id_map.size(), "merge refers to a cluster not made yet");
        const std::uint64_t a = sets.find(id_map[static_cast<std::size_t>(row.idx1)]);
        const std::uint64_t b = sets.find(id_map[static_cast<std::size_t>(row.idx2)]);
        // Must run once per row, in row order, because the position of the entry is the new
        // cluster's id.
        id_map.push_back(sets.join(a, b).root);
    }
    std::vector<std::uint64_t> roots(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) roots[static_cast<std::size_t>(i)] = sets.find(i);
    return relabel_by_first_appearance(roots);
}

template <math::Float T>
std::vector<std::uint64_t> cut_by_number_of_clusters(const MergeHistory<T>& history, std::uint64_t min_clusters) {
    VN_CHECK(min_clusters > 0, "min_clusters must be positive");
    const std::uint64_t m = history.len();
    const std::uint64_t n = m + 1;
    // Returning here also keeps n - min_clusters below from wrapping around when min_clusters
    // exceeds n.
    if (min_clusters > m) {
        std::vector<std::uint64_t> alone(static_cast<std::size_t>(n));
        for (std::uint64_t i = 0; i < n; ++i) alone[static_cast<std::size_t>(i)] = i;
        return alone;
    }
    const std::uint64_t s = n - min_clusters;
    std::uint64_t split = s;
    // With min_clusters = 1 no merge is left out, so there is no height to compare. Otherwise,
    // heights {1, 2, 2, 2} with min_clusters = 2 give s = 3 and x = 2; split backs up to 1,
    // leaving 4 clusters. A NaN x equals nothing, so split stays at s.
    if (s < m) {
        const T x = history.distance[static_cast<std::size_t>(s)];
        while (split > 0 && history.distance[static_cast<std::size_t>(split - 1)] == x) --split;
    }
    return labels_after_merges(history, n, split);
}

template std::vector<std::uint64_t> labels_after_merges(const MergeHistory<float>&, std::uint64_t, std::uint64_t);
template std::vector<std::uint64_t> labels_after_merges(const MergeHistory<double>&, std::uint64_t, std::uint64_t);
template std::vector<std::uint64_t> cut_by_number_of_clusters(const MergeHistory<float>&, std::uint64_t);
template std::vector<std::uint64_t> cut_by_number_of_clusters(const MergeHistory<double>&, std::uint64_t);

}  // namespace cluster::hierarchical
