#include "search/kdtree.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace search {

api::Result<api::DistanceKind> kd_tree_metric(std::string_view lowered) {
    if (lowered == "euclidean" || lowered == "l2") return api::DistanceKind::Euclidean;
    if (lowered == "sqeuclidean" || lowered == "squared_euclidean") return api::DistanceKind::SqEuclidean;
    if (lowered == "manhattan" || lowered == "l1" || lowered == "cityblock") return api::DistanceKind::Manhattan;
    return api::Error::value("KdTree does not support distance '" + std::string(lowered) +
                             "'; supported: euclidean, sqeuclidean, manhattan");
}

namespace {

// The axis of largest variance over the points ids[lo, hi): sums and sums of
// squares in double, var = sumsq / c - (sum / c)^2; the first axis wins ties
// and a NaN variance never wins (a NaN on axis 0 keeps axis 0).
template <class T>
std::size_t split_axis(const api::View2D<T>& data, const std::uint32_t* ids, std::size_t count,
                       std::vector<double>& sum, std::vector<double>& sumsq) {
    const std::size_t d = data.cols;
    std::fill(sum.begin(), sum.end(), 0.0);
    std::fill(sumsq.begin(), sumsq.end(), 0.0);
    for (std::size_t i = 0; i < count; ++i) {
        const T* row = data.row_start(ids[i]);
        for (std::size_t j = 0; j < d; ++j) {
            const double v = static_cast<double>(row[j]);
            sum[j] += v;
            sumsq[j] += v * v;
        }
    }
    const double c = static_cast<double>(count);
    std::size_t best = 0;
    double best_var = 0.0;
    for (std::size_t j = 0; j < d; ++j) {
        const double mean = sum[j] / c;
        const double var = sumsq[j] / c - mean * mean;
        if (j == 0 || var > best_var) {
            best = j;
            best_var = var;
        }
    }
    return best;
}

}  // namespace

template <class T>
KdTree<T> kd_tree_build(const api::View2D<T>& data, api::DistanceKind metric) {
    VN_CHECK(data.rows <= std::numeric_limits<std::uint32_t>::max(), "data size exceeds kdsize capacity");
    VN_CHECK(data.rows == 0 || data.cols > 0, "cannot index zero-dimensional points");
    VN_CHECK(is_kd_metric(metric), "internal error: entered unreachable code: not a kd-tree metric");
    VN_CHECK(data.rows == 0 || data.rows_contiguous(), "kd-tree construction needs contiguous rows");
    KdTree<T> tree;
    const std::size_t n = data.rows, d = data.cols;
    tree.n = n;
    tree.d = d;
    tree.metric = metric;
    if (n == 0) return tree;
    const std::size_t cells = api::require_buffer<T>(n, d);
    tree.perm.assign(n, 0);
    tree.axis.assign(n, 0);
    tree.split.assign(n, T(0));
    std::vector<std::uint32_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::uint32_t>(i);
    std::vector<double> sum(d), sumsq(d);
    std::vector<std::pair<std::size_t, std::size_t>> ranges{{0, n}};
    while (!ranges.empty()) {
        auto [lo, hi] = ranges.back();
        ranges.pop_back();
        const std::size_t ax = split_axis(data, ids.data() + lo, hi - lo, sum, sumsq);
        VN_CHECK(ax < d, "split axis must be in bounds");
        const std::size_t m = lo + (hi - lo) / 2;
        // Any selection that puts the rank (m - lo) coordinate at m serves:
        // results do not depend on where equal coordinates land. NaN
        // coordinates sort last so that the comparison is a strict weak order.
        std::nth_element(ids.begin() + static_cast<std::ptrdiff_t>(lo), ids.begin() + static_cast<std::ptrdiff_t>(m),
                         ids.begin() + static_cast<std::ptrdiff_t>(hi), [&](std::uint32_t a, std::uint32_t b) {
                             return distance_before(data(a, ax), data(b, ax));
                         });
        tree.perm[m] = ids[m];
        tree.axis[m] = static_cast<std::uint32_t>(ax);
        tree.split[m] = data(ids[m], ax);
        if (m + 1 < hi) ranges.push_back({m + 1, hi});
        if (lo < m) ranges.push_back({lo, m});
    }
    tree.points.resize(cells);
    tree.position.assign(n, 0);
    for (std::size_t m = 0; m < n; ++m) {
        const std::uint32_t id = tree.perm[m];
        tree.position[id] = static_cast<std::uint32_t>(m);
        std::copy(data.row_start(id), data.row_start(id) + d, tree.points.data() + m * d);
    }
    return tree;
}

template <class T>
bool kd_tree_same_data(const KdTree<T>& tree, const api::View2D<T>& data) {
    if (data.rows != tree.n || data.cols != tree.d || !data.rows_contiguous()) return false;
    for (std::size_t m = 0; m < tree.n; ++m) {
        if (std::memcmp(tree.row_at_position(m), data.row_start(tree.perm[m]), tree.d * sizeof(T)) != 0) return false;
    }
    return true;
}

template KdTree<float> kd_tree_build<float>(const api::View2D<float>&, api::DistanceKind);
template KdTree<double> kd_tree_build<double>(const api::View2D<double>&, api::DistanceKind);
template bool kd_tree_same_data<float>(const KdTree<float>&, const api::View2D<float>&);
template bool kd_tree_same_data<double>(const KdTree<double>&, const api::View2D<double>&);

}  // namespace search
