/*
 * Builds the failure messages for out-of-range matrix lookups and renumbers arbitrary labels as
 * dense indices.
 */
#include "cluster/kmedoids/common.hpp"

#include <algorithm>

#include "cluster/kmedoids/silhouette.hpp"

namespace cluster::kmedoids {

namespace {

// Collects digits lowest first and then reverses them; zero would never enter the loop, hence its
// own return.
std::string decimal(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v != 0) {
        s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    std::reverse(s.begin(), s.end());
    return s;
}

}  // namespace

void fail_condensed_bounds(std::size_t len, std::uint64_t a, std::uint64_t b) {
    // The larger index selects the triangle row, so points 0 and 5 in either order give 5 * 4 / 2
    // + 0 = 10.
    std::uint64_t hi = a > b ? a : b, lo = a > b ? b : a;
    // The element index, computed without wrapping.
    unsigned __int128 idx = static_cast<unsigned __int128>(hi) * (hi - 1) / 2 + lo;
    api::fail_check("index out of bounds: the len is " + std::to_string(len) + " but the index is " + decimal(idx),
                    __FILE__, __LINE__);
}

void fail_square_bounds() { api::fail_check("assertion failed: index < dim", __FILE__, __LINE__); }

// Each label becomes its rank among the sorted distinct labels: {7, 3, 7} turns into {1, 0, 1} and
// 2 is returned.
std::size_t compact_labels(const std::vector<std::uint64_t>& labels, std::vector<std::uint32_t>& dense) {
    std::vector<std::uint64_t> uniq(labels);
    std::sort(uniq.begin(), uniq.end());
    uniq.erase(std::unique(uniq.begin(), uniq.end()), uniq.end());
    dense.resize(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i)
        dense[i] = static_cast<std::uint32_t>(std::lower_bound(uniq.begin(), uniq.end(), labels[i]) - uniq.begin());
    return uniq.size();
}

}  // namespace cluster::kmedoids
