// The flat clustering of a merge history cut at a height: the merges below
// the height applied (extraction.hpp).
#include "cluster/hierarchical/extraction/extraction.hpp"

namespace cluster::hierarchical {

template <math::Float T>
std::vector<std::uint64_t> cut_by_height(const MergeHistory<T>& history, double threshold) {
    const T limit = static_cast<T>(threshold);
    const std::uint64_t m = history.len();
    std::uint64_t split = m;
    while (split > 0 && limit <= history.distance[static_cast<std::size_t>(split - 1)]) --split;
    return labels_after_merges(history, m + 1, split);
}

template std::vector<std::uint64_t> cut_by_height(const MergeHistory<float>&, double);
template std::vector<std::uint64_t> cut_by_height(const MergeHistory<double>&, double);

}  // namespace cluster::hierarchical
