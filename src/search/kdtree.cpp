#include "search/kdtree.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/parallel.hpp"

namespace search {

api::Result<api::DistanceKind> kd_tree_metric(std::string_view lowered) {
    if (lowered == "euclidean" || lowered == "l2") return api::DistanceKind::Euclidean;
    if (lowered == "sqeuclidean" || lowered == "squared_euclidean") return api::DistanceKind::SqEuclidean;
    if (lowered == "manhattan" || lowered == "l1" || lowered == "cityblock") return api::DistanceKind::Manhattan;
    return api::Error::value("KdTree does not support distance '" + std::string(lowered) +
                             "'; supported: euclidean, sqeuclidean, manhattan");
}

namespace {

// The axis of largest variance over `count` consecutive rows of d values:
// sums and sums of squares in double, var = sumsq / c - (sum / c)^2; the
// first axis wins ties and a NaN variance never wins (a NaN on axis 0 keeps
// axis 0).
template <class T>
std::size_t split_axis(const T* rows, std::size_t count, std::size_t d, std::vector<double>& sum,
                       std::vector<double>& sumsq) {
    std::fill(sum.begin(), sum.end(), 0.0);
    std::fill(sumsq.begin(), sumsq.end(), 0.0);
    for (std::size_t i = 0; i < count; ++i) {
        const T* row = rows + i * d;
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

namespace {

// Trees over fewer rows are built on the calling thread alone.
constexpr std::size_t kParallelFrom = std::size_t{1} << 14;

// An unsigned integer whose order is that of distance_before on T: -0.0 is
// taken as +0.0 (the two are equivalent), every NaN as the largest value
// (after everything, equivalent among themselves), and the sign-magnitude
// bits of the rest are turned into an ascending unsigned order.
template <class T>
auto order_key(T v) noexcept {
    using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    constexpr U sign = U{1} << (8 * sizeof(T) - 1);
    if (std::isnan(v)) return std::numeric_limits<U>::max();
    const U bits = std::bit_cast<U>(v == T(0) ? T(0) : v);
    return (bits & sign) != 0 ? U(~bits) : U(bits | sign);
}

// The build moves the rows of the tree's own copy with their ids, so that
// every range reads consecutive memory: its rows are those of its ids, in
// the same order.
template <class T>
struct KdBuild {
    KdTree<T>& tree;
    std::vector<std::uint32_t>& ids;

    struct Keyed {
        decltype(order_key(T(0))) key;
        std::uint32_t index;
    };

    // Room for the reordering of ranges of up to `count` points, left
    // uninitialised (every range writes what it reads).
    struct Room {
        std::unique_ptr<Keyed[]> keyed;
        std::unique_ptr<std::uint32_t[]> ids;
        std::unique_ptr<T[]> rows;

        Room(std::size_t count, std::size_t d)
            : keyed(std::make_unique_for_overwrite<Keyed[]>(count)),
              ids(std::make_unique_for_overwrite<std::uint32_t[]>(count)),
              rows(std::make_unique_for_overwrite<T[]>(count * d)) {}
    };

    // What one range works in: the variance sums, and its part of a room
    // (from `at` on).
    struct Scratch {
        std::vector<double> sum, sumsq;
        Keyed* keyed;
        std::uint32_t* ids;
        T* rows;

        Scratch(std::size_t d, Room& room, std::size_t at)
            : sum(d), sumsq(d), keyed(room.keyed.get() + at), ids(room.ids.get() + at), rows(room.rows.get() + at * d) {}
    };

    // Makes the node of [lo, hi): its split axis, and the point of rank
    // (m - lo) on that axis at its median position m, the smaller ones
    // before it and the larger ones after. Returns m.
    std::size_t split(std::size_t lo, std::size_t hi, Scratch& s) const {
        const std::size_t d = tree.d, count = hi - lo;
        T* rows = tree.points.data() + lo * d;
        if (count == 1) {
            // One point: every variance is 0 (or NaN), so axis 0.
            tree.perm[lo] = ids[lo];
            tree.axis[lo] = 0;
            tree.split[lo] = rows[0];
            return lo;
        }
        const std::size_t ax = split_axis(rows, count, d, s.sum, s.sumsq);
        VN_CHECK(ax < d, "split axis must be in bounds");
        const std::size_t m = lo + count / 2;
        // Any selection that puts the rank (m - lo) coordinate at m serves:
        // results do not depend on where equal coordinates land. NaN
        // coordinates sort last so that the comparison is a strict weak
        // order. The selection compares the coordinates' order keys, which
        // decide every comparison as distance_before would.
        for (std::size_t i = 0; i < count; ++i) s.keyed[i] = {order_key(rows[i * d + ax]), static_cast<std::uint32_t>(i)};
        std::nth_element(s.keyed, s.keyed + (m - lo), s.keyed + count,
                         [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t from = s.keyed[i].index;
            s.ids[i] = ids[lo + from];
            for (std::size_t j = 0; j < d; ++j) s.rows[i * d + j] = rows[from * d + j];
        }
        std::copy(s.ids, s.ids + count, ids.begin() + static_cast<std::ptrdiff_t>(lo));
        std::copy(s.rows, s.rows + count * d, rows);
        tree.perm[m] = ids[m];
        tree.axis[m] = static_cast<std::uint32_t>(ax);
        tree.split[m] = rows[(m - lo) * d + ax];
        return m;
    }

    // Every node of the subtree of [lo, hi).
    void subtree(std::size_t lo, std::size_t hi, Scratch& s) const {
        std::vector<std::pair<std::size_t, std::size_t>> ranges{{lo, hi}};
        while (!ranges.empty()) {
            auto [a, b] = ranges.back();
            ranges.pop_back();
            const std::size_t m = split(a, b, s);
            if (m + 1 < b) ranges.push_back({m + 1, b});
            if (a < m) ranges.push_back({a, m});
        }
    }
};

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
    const std::size_t pool = api::parallel::current_pool_size();
    const bool parallel = n >= kParallelFrom && pool > 1;
    tree.points.resize(cells);
    auto copy_rows = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            std::copy(data.row_start(i), data.row_start(i) + d, tree.points.data() + i * d);
    };
    if (parallel) {
        api::parallel::for_each_range(n, copy_rows);
    } else {
        copy_rows(0, n);
    }
    const KdBuild<T> build{tree, ids};
    using Build = KdBuild<T>;
    // The nodes of a level split side by side (each range only moves its
    // own ids and writes its own median position, in the same steps as one
    // after another), until there are enough subtrees to hand out whole.
    std::vector<std::pair<std::size_t, std::size_t>> level{{0, n}};
    if (parallel) {
        // One room for every level: the ranges of a level are disjoint.
        typename Build::Room room(n, d);
        while (level.size() < 4 * pool) {
            std::vector<std::pair<std::size_t, std::size_t>> next(2 * level.size(), {0, 0});
            api::parallel::for_each_index(level.size(), [&](std::size_t i) {
                const auto [lo, hi] = level[i];
                typename Build::Scratch s(d, room, lo);
                const std::size_t m = build.split(lo, hi, s);
                next[2 * i] = {lo, m};
                next[2 * i + 1] = {m + 1, hi};
            });
            std::erase_if(next, [](const auto& r) { return r.first >= r.second; });
            level = std::move(next);
            if (level.empty()) break;
        }
    }
    api::parallel::for_each_index(level.size(), [&](std::size_t i) {
        const auto [lo, hi] = level[i];
        typename Build::Room room(hi - lo, d);
        typename Build::Scratch s(d, room, 0);
        build.subtree(lo, hi, s);
    });
    // The rows now stand in position order.
    tree.position.assign(n, 0);
    auto place = [&](std::size_t begin, std::size_t end) {
        for (std::size_t m = begin; m < end; ++m) tree.position[tree.perm[m]] = static_cast<std::uint32_t>(m);
    };
    if (parallel) {
        api::parallel::for_each_range(n, place);
    } else {
        place(0, n);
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
