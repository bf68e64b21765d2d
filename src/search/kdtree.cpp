// Reference: the plain serial build, reference_build in tests/native/kdtree_build_test.cpp (reproduced bit for bit).
// Forced by: a pool of one thread, or fewer than kParallelFrom rows (the build then runs on the calling thread alone).
// Differential test: tests/native/kdtree_build_test.cpp, kd_tree_build_matches_serial_reference (pool sizes 1 to 3).
#include "search/kdtree.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/parallel.hpp"
#include "search/select.hpp"

namespace search {

api::Result<api::DistanceKind> kd_tree_metric(std::string_view lowered) {
    if (lowered == "euclidean" || lowered == "l2") return api::DistanceKind::Euclidean;
    if (lowered == "sqeuclidean" || lowered == "squared_euclidean") return api::DistanceKind::SqEuclidean;
    if (lowered == "manhattan" || lowered == "l1" || lowered == "cityblock") return api::DistanceKind::Manhattan;
    return api::Error::value("KdTree does not support distance '" + std::string(lowered) +
                             "'; supported: euclidean, sqeuclidean, manhattan");
}

namespace {

// Trees over fewer rows are built on the calling thread alone.
constexpr std::size_t kParallelFrom = std::size_t{1} << 14;
// Nodes of at least this many points fill their selection keys and move
// their rows on the pool.
constexpr std::size_t kWideFrom = std::size_t{1} << 16;
// Rows between two interruption checks of a thread that builds a subtree,
// or that runs a loop over the rows of a long node (well under a
// millisecond of work).
constexpr std::size_t kCheckRows = std::size_t{1} << 14;
// Values of the tree's arrays zeroed between two interruption checks.
constexpr std::size_t kZeroStep = std::size_t{1} << 18;
// The top levels are spread on the pool down to nodes of about 1 /
// kSpreadPerThread of a thread's share of the rows (so that the subtrees
// below balance over the threads), never below kMinSpreadRows rows (a node
// that small costs less than handing it to another thread).
constexpr std::size_t kSpreadPerThread = 8;
constexpr std::size_t kMinSpreadRows = 1024;

// The build of a tree over D columns (0: the column count is known only at
// run time).
//
// Every range [lo, hi) of the build keeps its rows and their ids at its own
// positions in one of two homes: home 0 is the tree's own copy (and `ids`),
// home 1 a room of the same size. A node reads its range from its home and
// writes the reordered range into the other, which is then the home of its
// two children; its median row is written to the tree's copy at once, so
// that every row ends at its position there. A node's split axis comes from
// the sums of its coordinates and of their squares, each taken in double
// over its rows in their order; a node split on the calling thread adds up
// its children's sums while it writes their rows (in that same order, so the
// sums are those a pass over the child would make), and a node split on the
// pool adds them up in that order on tasks beside its moves. On the pool the
// root reads the data's rows in place instead of a copy, and its sums and
// selection run while the tree's arrays are zeroed.
template <class T, std::size_t D>
struct KdBuild {
    using Key = decltype(order_key(T(0)));
    struct Keyed {
        Key key;
        std::uint32_t index;
    };

    KdTree<T>& tree;
    std::size_t d;
    std::array<T*, 2> rows;
    std::array<std::uint32_t*, 2> ids;
    Keyed* keyed;  // the selection keys of each range, at its positions
    const T* input;  // the data's rows, read by the root in place of home 0 (nullptr: home 0 holds them)
    api::StopLatch* stop;  // once it says stop, no further node is split
    // Asked at row i of a loop over rows: every kCheckRows rows, over `stop`.
    api::WorkChecks row_checks;

    std::size_t cols() const noexcept {
        if constexpr (D == 0) {
            return d;
        } else {
            return D;
        }
    }

    // Adds the coordinates of `count` rows (sums[j]) and their squares
    // (sums[d + j]), row after row (unfinished when the build stops).
    void add_rows(const T* r, std::size_t count, double* sums) const {
        const std::size_t dd = cols();
        for (std::size_t i = 0; i < count; ++i) {
            if (row_checks.at(i)) return;
            add_row(r + i * dd, sums);
        }
    }

    // A coordinate that is not finite (NaN, +-inf) adds 0: it would make its
    // axis's sums NaN or infinite, and a NaN variance never wins, so one such
    // row in a range would keep its axis from every split above it (or fix
    // them all to axis 0), and 1% of such rows would leave a tree whose
    // walks prune little. Where such a row lands on an axis does not matter
    // (a NaN sorts last, and its distances bound nothing).
    void add_row(const T* row, double* sums) const noexcept {
        const std::size_t dd = cols();
        for (std::size_t j = 0; j < dd; ++j) {
            const double v = std::isfinite(row[j]) ? static_cast<double>(row[j]) : 0.0;
            sums[j] += v;
            sums[dd + j] += v * v;
        }
    }

    // The axis of largest variance over `count` rows from their sums:
    // var = sumsq / c - (sum / c)^2; the first axis wins ties and a NaN
    // variance never wins (a NaN on axis 0 keeps axis 0).
    std::size_t axis_of(const double* sums, std::size_t count) const noexcept {
        const std::size_t dd = cols();
        const double c = static_cast<double>(count);
        std::size_t best = 0;
        double best_var = 0.0;
        for (std::size_t j = 0; j < dd; ++j) {
            const double mean = sums[j] / c;
            const double var = sums[dd + j] / c - mean * mean;
            if (j == 0 || var > best_var) {
                best = j;
                best_var = var;
            }
        }
        return best;
    }

    static constexpr std::size_t kNoAxis = std::numeric_limits<std::size_t>::max();

    // The rows of the range [lo, hi) in home h.
    const T* source(std::size_t lo, std::size_t hi, std::size_t h) const noexcept {
        return lo == 0 && hi == tree.n && input != nullptr ? input : rows[h] + lo * cols();
    }

    // The first half of a split of [lo, hi) (at least two rows; reads only
    // the rows and writes only the keys): the split axis from `sums`, and
    // the keys of the range on it with the one of rank count / 2 selected.
    // `wide` fills the keys on the pool. Returns the axis (the keys are
    // unfinished when the build stops).
    std::size_t order(std::size_t lo, std::size_t hi, std::size_t h, const double* sums, bool wide) const {
        const std::size_t dd = cols(), count = hi - lo;
        const T* src = source(lo, hi, h);
        const std::size_t ax = axis_of(sums, count);
        VN_CHECK(ax < dd, "split axis must be in bounds");
        Keyed* kd = keyed + lo;
        auto fill = [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                if (row_checks.at(i)) return;
                kd[i] = {order_key(src[i * dd + ax]), static_cast<std::uint32_t>(i)};
            }
        };
        if (wide) {
            api::parallel::for_each_range(count, fill);
        } else {
            fill(0, count);
        }
        // Any selection that puts the rank (m - lo) coordinate at m serves:
        // results do not depend on where equal coordinates land. NaN
        // coordinates sort last so that the comparison is a strict weak
        // order. The selection compares the coordinates' order keys, which
        // decide every comparison as distance_before would.
        if (stop->stopped()) return ax;
        select_nth(kd, kd + count / 2, kd + count, [&] { return count >= kCheckRows && stop->stop(); });
        return ax;
    }

    // Makes the node of [lo, hi), whose rows are in home h and whose sums
    // are `sums`: its split axis, and the point of rank (m - lo) on that
    // axis at its median position m, the smaller ones before it and the
    // larger ones after, in home 1 - h. With `children` (2 * 2d values,
    // zeroed) it also adds up the sums of [lo, m) and then of [m + 1, hi);
    // `wide` runs the key fill and the moves on the pool, and the two
    // children's sums on two tasks beside the moves. `ordered`: the axis
    // order() has already returned for this range. Returns m (the node is
    // unfinished when the build stops).
    std::size_t split(std::size_t lo, std::size_t hi, std::size_t h, const double* sums, double* children,
                      bool wide, std::size_t ordered = kNoAxis) const {
        const std::size_t dd = cols(), count = hi - lo;
        const T* src = source(lo, hi, h);
        const std::uint32_t* src_ids = ids[h] + lo;
        T* own = tree.points.data();
        if (count == 1) {
            // One point: every variance is 0 (or NaN), so axis 0.
            tree.perm[lo] = src_ids[0];
            tree.axis[lo] = 0;
            tree.split[lo] = src[0];
            if (h != 0) std::copy(src, src + dd, own + lo * dd);
            return lo;
        }
        const std::size_t ax = ordered != kNoAxis ? ordered : order(lo, hi, h, sums, wide);
        const std::size_t half = count / 2, m = lo + half;
        if (stop->stopped()) return m;
        const Keyed* kd = keyed + lo;
        T* dst = rows[1 - h] + lo * dd;
        std::uint32_t* dst_ids = ids[1 - h] + lo;
        auto move = [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                if (row_checks.at(i)) return;
                const std::size_t from = kd[i].index;
                dst_ids[i] = src_ids[from];
                std::copy(src + from * dd, src + from * dd + dd, dst + i * dd);
            }
        };
        if (wide && children != nullptr) {
            // Each child's sums on a task of its own, in its rows' order
            // (read from the source through the keys), beside the moves.
            api::parallel::for_each_index(3, [&](std::size_t task) {
                if (task == 2) {
                    api::parallel::for_each_range(count, move);
                    return;
                }
                const std::size_t begin = task == 0 ? 0 : half + 1, end = task == 0 ? half : count;
                double* sums_of = children + task * 2 * dd;
                for (std::size_t i = begin; i < end; ++i) {
                    if (row_checks.at(i)) return;
                    add_row(src + kd[i].index * dd, sums_of);
                }
            });
        } else if (wide) {
            api::parallel::for_each_range(count, move);
        } else if (children == nullptr) {
            move(0, count);
        } else {
            // The moves with the children's sums, row after row.
            double* left = children;
            double* right = children + 2 * dd;
            for (std::size_t i = 0; i < count; ++i) {
                if (row_checks.at(i)) return m;
                const std::size_t from = kd[i].index;
                dst_ids[i] = src_ids[from];
                const T* r = src + from * dd;
                T* to = dst + i * dd;
                for (std::size_t j = 0; j < dd; ++j) to[j] = r[j];
                if (i != half) add_row(r, i < half ? left : right);
            }
        }
        if (stop->stopped()) return m;
        tree.perm[m] = dst_ids[half];
        tree.axis[m] = static_cast<std::uint32_t>(ax);
        tree.split[m] = dst[half * dd + ax];
        if (h == 0) std::copy(dst + half * dd, dst + half * dd + dd, own + m * dd);
        return m;
    }

    // Every node of the subtree of [lo, hi), whose rows are in home h, on
    // the calling thread (none once the build is stopped).
    void subtree(std::size_t lo, std::size_t hi, std::size_t h, const double* given = nullptr) const {
        struct Range {
            std::size_t lo, hi, home;
        };
        const std::size_t width = 2 * cols();
        std::vector<Range> ranges{{lo, hi, h}};
        std::vector<double> sums(width, 0.0);  // per range of `ranges`, its sums
        if (given != nullptr) {
            std::copy(given, given + width, sums.begin());
        } else {
            add_rows(rows[h] + lo * cols(), hi - lo, sums.data());
        }
        std::vector<double> own(width), children(2 * width);
        // Checked before the first node and then every kCheckRows rows.
        api::WorkChecks node_checks(*stop, kCheckRows);
        while (!ranges.empty()) {
            const Range r = ranges.back();
            ranges.pop_back();
            if (node_checks(r.hi - r.lo)) return;
            std::copy(sums.end() - static_cast<std::ptrdiff_t>(width), sums.end(), own.begin());
            sums.resize(sums.size() - width);
            std::fill(children.begin(), children.end(), 0.0);
            const std::size_t m = split(r.lo, r.hi, r.home, own.data(), children.data(), false);
            if (stop->stopped()) return;
            if (m + 1 < r.hi) {
                ranges.push_back({m + 1, r.hi, 1 - r.home});
                sums.insert(sums.end(), children.begin() + static_cast<std::ptrdiff_t>(width), children.end());
            }
            if (r.lo < m) {
                ranges.push_back({r.lo, m, 1 - r.home});
                sums.insert(sums.end(), children.begin(), children.begin() + static_cast<std::ptrdiff_t>(width));
            }
        }
    }

    // Every node of the subtree of [lo, hi) in home h, whose sums are
    // `sums` (nullptr: not yet taken), on the pool: nodes above `grain`
    // points split with their moves on the pool (isolated, so that a thread
    // waiting for the moves takes no subtree of another branch), and their
    // two subtrees go on side by side; smaller subtrees are built whole on
    // one thread. A node split with its moves on the pool takes its
    // children's sums beside the moves. Each node reads and writes only its own positions,
    // so the tree is the same however the work is spread.
    void spread(std::size_t lo, std::size_t hi, std::size_t h, std::size_t grain, const double* sums,
                std::size_t ordered = kNoAxis) const {
        if (stop->stop()) return;
        if (hi - lo <= grain) {
            subtree(lo, hi, h, sums);
            return;
        }
        const std::size_t width = 2 * cols();
        std::vector<double> own(width, 0.0), children;
        if (sums != nullptr) {
            std::copy(sums, sums + width, own.begin());
        } else {
            add_rows(rows[h] + lo * cols(), hi - lo, own.data());
        }
        const bool wide = hi - lo >= kWideFrom;
        if (wide) children.assign(2 * width, 0.0);
        std::size_t m = 0;
        api::parallel::isolated(
            [&] { m = split(lo, hi, h, own.data(), wide ? children.data() : nullptr, wide, ordered); });
        if (stop->stop()) return;
        api::parallel::for_each_index(2, [&](std::size_t side) {
            const std::size_t a = side == 0 ? lo : m + 1, b = side == 0 ? m : hi;
            if (a < b) spread(a, b, 1 - h, grain, wide ? children.data() + side * width : nullptr);
        });
    }
};

// The tree's nodes; `prepare` sizes the tree's arrays and fills `ids` (and
// the tree's copy of the rows unless the root reads `input` in place). With
// `input` on the pool, the root's sums and its selection run beside it.
// Once `stop` says stop, the nodes not yet split stay unmade.
template <class T, std::size_t D, class Prepare>
void build_nodes(KdTree<T>& tree, std::uint32_t* ids, bool parallel, const T* input, api::StopLatch& stop,
                 Prepare&& prepare) {
    using Build = KdBuild<T, D>;
    const std::size_t n = tree.n, d = tree.d;
    // The second home and the keys, left uninitialised (every range writes
    // what it reads).
    auto room_rows = std::make_unique_for_overwrite<T[]>(n * d);
    auto room_ids = std::make_unique_for_overwrite<std::uint32_t[]>(n);
    auto keyed = std::make_unique_for_overwrite<typename Build::Keyed[]>(n);
    Build build{tree, d, {nullptr, room_rows.get()}, {ids, room_ids.get()}, keyed.get(), input, &stop,
                api::WorkChecks(stop, kCheckRows)};
    if (!parallel) {
        prepare();
        if (stop.stopped()) return;
        build.rows[0] = tree.points.data();
        build.subtree(0, n, 0);
        return;
    }
    const std::size_t grain =
        std::max<std::size_t>(n / (kSpreadPerThread * api::parallel::current_pool_size()), kMinSpreadRows);
    if (input == nullptr) {
        prepare();
        if (stop.stopped()) return;
        build.rows[0] = tree.points.data();
        build.spread(0, n, 0, grain, nullptr);
        return;
    }
    // The root's sums (its rows in order, as a pass over its range takes
    // them) and its selection read only the data and the keys.
    std::vector<double> sums(2 * d, 0.0);
    std::size_t axis = Build::kNoAxis;
    api::parallel::side_by_side(prepare, [&] {
        build.add_rows(input, n, sums.data());
        if (n > 1 && !stop.stop())
            api::parallel::isolated([&] { axis = build.order(0, n, 0, sums.data(), n >= kWideFrom); });
    });
    build.rows[0] = tree.points.data();
    build.spread(0, n, 0, grain, sums.data(), axis);
}

}  // namespace

template <class T>
void kd_tree_check(const api::View2D<T>& data, api::DistanceKind metric) {
    VN_CHECK(data.rows <= std::numeric_limits<std::uint32_t>::max(), "data size exceeds kdsize capacity");
    VN_CHECK(data.rows == 0 || data.cols > 0, "cannot index zero-dimensional points");
    VN_CHECK(is_kd_metric(metric), "internal error: entered unreachable code: not a kd-tree metric");
    VN_CHECK(data.rows == 0 || data.rows_contiguous(), "kd-tree construction needs contiguous rows");
}

template <class T>
api::Result<KdTree<T>> kd_tree_build(const api::View2D<T>& data, api::DistanceKind metric) {
    kd_tree_check(data, metric);
    KdTree<T> tree;
    const std::size_t n = data.rows, d = data.cols;
    tree.n = n;
    tree.d = d;
    tree.metric = metric;
    if (n == 0) return tree;
    const std::size_t cells = api::require_buffer<T>(n, d);
    auto ids = std::make_unique_for_overwrite<std::uint32_t[]>(n);  // filled with the rows
    const std::size_t pool = api::parallel::current_pool_size();
    const bool parallel = n >= kParallelFrom && pool > 1;
    // On the pool the root reads rows without gaps in place (every
    // position of the tree's copy is written by the node that places its
    // row there); otherwise the rows are copied first and the build reads
    // the copy.
    const bool in_place = parallel && data.standard_layout();
    api::StopLatch stop;
    // The tree's arrays, each zeroed by a thread of its own (in steps with
    // an interruption check between them: zeroing the copy of 8M x 3 rows
    // takes a tenth of a second or more), then the ids (and the copy).
    auto zeroed = [&](auto& values, std::size_t size) {
        values.reserve(size);
        while (values.size() < size && !stop.stop()) values.resize(std::min(size, values.size() + kZeroStep));
    };
    auto allocate = [&](std::size_t which) {
        switch (which) {
            case 0: zeroed(tree.points, cells); break;
            case 1: zeroed(tree.perm, n); break;
            case 2: zeroed(tree.axis, n); break;
            case 3: zeroed(tree.split, n); break;
            default: zeroed(tree.position, n); break;
        }
    };
    const api::WorkChecks row_checks(stop, kCheckRows);
    auto first_ids = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            if (row_checks.at(i)) return;
            if (!in_place) std::copy(data.row_start(i), data.row_start(i) + d, tree.points.data() + i * d);
            ids[i] = static_cast<std::uint32_t>(i);
        }
    };
    auto prepare = [&] {
        if (parallel) {
            api::parallel::for_each_index(5, allocate);
            // A stopped allocation leaves the arrays short.
            if (stop.stopped()) return;
            api::parallel::for_each_range(n, first_ids);
        } else {
            for (std::size_t which = 0; which < 5 && !stop.stop(); ++which) allocate(which);
            if (!stop.stopped()) first_ids(0, n);
        }
    };
    const T* input = in_place ? data.row_start(0) : nullptr;
    switch (d) {
        case 1: build_nodes<T, 1>(tree, ids.get(), parallel, input, stop, prepare); break;
        case 2: build_nodes<T, 2>(tree, ids.get(), parallel, input, stop, prepare); break;
        case 3: build_nodes<T, 3>(tree, ids.get(), parallel, input, stop, prepare); break;
        default: build_nodes<T, 0>(tree, ids.get(), parallel, input, stop, prepare); break;
    }
    if (auto e = stop.error()) return *e;
    // The rows now stand in position order.
    auto place = [&](std::size_t begin, std::size_t end) {
        for (std::size_t m = begin; m < end; ++m) {
            if (row_checks.at(m)) return;
            tree.position[tree.perm[m]] = static_cast<std::uint32_t>(m);
        }
    };
    if (parallel) {
        api::parallel::for_each_range(n, place);
    } else {
        place(0, n);
    }
    if (auto e = stop.error()) return *e;
    return tree;
}

template api::Result<KdTree<float>> kd_tree_build<float>(const api::View2D<float>&, api::DistanceKind);
template api::Result<KdTree<double>> kd_tree_build<double>(const api::View2D<double>&, api::DistanceKind);
template void kd_tree_check<float>(const api::View2D<float>&, api::DistanceKind);
template void kd_tree_check<double>(const api::View2D<double>&, api::DistanceKind);

}  // namespace search
