// The quadratic, matrix-free constructions: Prim's algorithm and SLINK over
// the mutual reachability distance.
#include <algorithm>

#include "api/interrupt.hpp"
#include "api/parallel.hpp"
#include "cluster/hdbscan/common.hpp"
#include "cluster/hierarchical/pointer.hpp"

namespace cluster::hdbscan {

namespace {

// The argument checks, then the core distances from full rows.
template <class T>
api::Result<std::vector<T>> checked_core_distances(const api::View2D<T>& data, api::DistanceKind distance,
                                                   std::uint64_t min_points) {
    check_arguments(data.rows, min_points);
    return core_distances_full(data, distance, min_points);
}

}  // namespace

template <math::Float T>
api::Result<HdbscanHierarchy<T>> hdbscan_prim(const api::View2D<T>& data, api::DistanceKind distance,
                                              std::uint64_t min_points) {
    const std::size_t n = data.rows;
    // The tree's edges name their ends in 32 bits.
    if (n > (std::size_t{1} << 32)) return api::Error::value("too many points for HDBSCAN's Prim construction");
    auto core_r = checked_core_distances(data, distance, min_points);
    if (!core_r) return std::move(core_r).error();
    std::vector<T> core = std::move(*core_r);
    if (n == 1) return HdbscanHierarchy<T>{MergeHistory<T>::with_capacity(0), std::move(core)};

    // The points outside the tree, compacted: point, key, parent, core
    // distance and a copy of the data row side by side, so that every step
    // reads consecutive memory. The selection breaks ties by the point index,
    // so the order of the compacted list does not matter; for the same reason
    // the list is cut into pieces that are updated in parallel, each piece
    // keeping its own best, and the bests are then chosen from in piece order
    // with the same rule.
    const std::size_t d = data.cols;
    std::vector<std::uint64_t> point(n - 1);
    std::vector<T> key(n - 1);
    std::vector<std::uint64_t> parent(n - 1, 0);
    std::vector<T> ccore(n - 1);
    std::vector<T> rows;
    if (auto total = api::checked_buffer<T>(n - 1, d); !total) return std::move(total).error();
    rows.resize((n - 1) * d);
    search_mst::EdgeList<T> edges;
    edges.reserve(n - 1);
    const T inf = std::numeric_limits<T>::infinity();
    return api::with_distance<T>(distance, [&](auto kernel) -> api::Result<HdbscanHierarchy<T>> {
        using K = decltype(kernel);
        struct Best {
            T key;
            std::size_t pos;  // n: no candidate
        };
        auto consider = [&](Best& b, T k, std::size_t pos) {
            if (k < b.key || (b.pos != n && k == b.key && point[pos] < point[b.pos])) b = {k, pos};
        };
        const T* row0 = data.row_start(0);
        Best best{inf, n};
        for (std::size_t j = 1; j < n; ++j) {
            point[j - 1] = j;
            ccore[j - 1] = core[j];
            std::copy_n(data.row_start(j), d, rows.data() + (j - 1) * d);
            key[j - 1] = mutual_reachability(core[0], core[j], K::eval(row0, data.row_start(j), d));
            consider(best, key[j - 1], j - 1);
        }
        // Updates positions [begin, end) for the new tree point p and returns
        // their best.
        auto update = [&](const T* rp, T cp, std::uint64_t p, std::size_t begin, std::size_t end) {
            Best b{inf, n};
            for (std::size_t pos = begin; pos < end; ++pos) {
                const T m = mutual_reachability(cp, ccore[pos], K::eval(rp, rows.data() + pos * d, d));
                if (m < key[pos] || (m == key[pos] && p < parent[pos])) {
                    key[pos] = m;
                    parent[pos] = p;
                }
                consider(b, key[pos], pos);
            }
            return b;
        };
        constexpr std::size_t kPiece = 2048;
        std::vector<Best> piece_best;
        std::vector<T> row_p(d);
        std::size_t remaining = n - 1;
        while (remaining > 0) {
            if (auto e = api::interruption()) return *e;
            if (best.pos == n) {
                // No finite or comparable key is left: the lowest remaining
                // point joins at +inf, so the hierarchy still has n - 1 merges.
                for (std::size_t pos = 0; pos < remaining; ++pos)
                    if (best.pos == n || point[pos] < point[best.pos]) best.pos = pos;
                best.key = inf;
            }
            const std::size_t at = best.pos;
            const std::uint64_t p = point[at];
            edges.push_back(search_mst::edge(p, parent[at], best.key));
            const T cp = ccore[at];
            std::copy_n(rows.data() + at * d, d, row_p.data());
            --remaining;
            point[at] = point[remaining];
            key[at] = key[remaining];
            parent[at] = parent[remaining];
            ccore[at] = ccore[remaining];
            std::copy_n(rows.data() + remaining * d, d, rows.data() + at * d);
            const T* rp = row_p.data();
            if (remaining < 2 * kPiece) {
                best = update(rp, cp, p, 0, remaining);
                continue;
            }
            const std::size_t pieces = (remaining + kPiece - 1) / kPiece;
            piece_best.assign(pieces, Best{inf, n});
            api::parallel::for_each_piece(remaining, kPiece, [&](std::size_t first, std::size_t end) {
                piece_best[first / kPiece] = update(rp, cp, p, first, end);
            });
            best = Best{inf, n};
            for (const Best& b : piece_best)
                if (b.pos != n) consider(best, b.key, b.pos);
        }
        // Prim's tree has n - 1 edges, so the replay gives n - 1 merges.
        return HdbscanHierarchy<T>{edges_to_merge_history(std::move(edges), n), std::move(core)};
    });
}

template <math::Float T>
api::Result<HdbscanHierarchy<T>> slink_hdbscan(const api::View2D<T>& data, api::DistanceKind distance,
                                               std::uint64_t min_points) {
    const std::size_t n = data.rows;
    auto core_r = checked_core_distances(data, distance, min_points);
    if (!core_r) return std::move(core_r).error();
    std::vector<T> core = std::move(*core_r);
    const T inf = std::numeric_limits<T>::infinity();
    hierarchical::PointerRepresentation<T> pointer;
    pointer.parent.resize(n);
    pointer.height.assign(n, inf);
    for (std::size_t i = 0; i < n; ++i) pointer.parent[i] = i;
    std::vector<T> m(n, inf);
    auto& pi = pointer.parent;
    auto& lambda = pointer.height;
    auto status = api::with_distance<T>(distance, [&](auto kernel) -> api::Status {
        using K = decltype(kernel);
        constexpr std::size_t kPiece = 2048;
        for (std::size_t i = 1; i < n; ++i) {
            if (auto e = api::interruption()) return *e;
            // The new row's reachabilities are independent: pieces of them
            // are computed in parallel when the row is long.
            const T ci = core[i];
            auto fill = [&](std::size_t begin, std::size_t end) {
                api::distances_one_to_many<T, K>(data.row_start(i), data.row_start(begin), end - begin, data.cols,
                                                 data.row_stride, m.data() + begin);
                for (std::size_t j = begin; j < end; ++j) m[j] = mutual_reachability(ci, core[j], m[j]);
            };
            if (i < 2 * kPiece) {
                fill(0, i);
            } else {
                api::parallel::for_each_piece(i, kPiece, [&](std::size_t first, std::size_t end) {
                    fill(first, end);
                });
            }
            m[i] = inf;
            for (std::size_t j = 0; j < i; ++j) {
                const std::uint64_t q = pi[j];
                if (lambda[j] >= m[j]) {
                    if (lambda[j] < m[q]) m[q] = lambda[j];
                    lambda[j] = m[j];
                    pi[j] = i;
                } else if (m[j] < m[q]) {
                    m[q] = m[j];
                }
            }
            for (std::size_t j = 0; j < i; ++j) {
                if (lambda[j] >= lambda[pi[j]]) pi[j] = i;
            }
        }
        return api::Ok{};
    });
    if (!status) return std::move(status).error();
    std::vector<T>().swap(m);
    auto history = hierarchical::pointer_to_merge_history(pointer);
    return HdbscanHierarchy<T>{std::move(history), std::move(core)};
}

#define VN_HDBSCAN_QUADRATIC(T)                                                                                   \
    template api::Result<HdbscanHierarchy<T>> hdbscan_prim<T>(const api::View2D<T>&, api::DistanceKind,          \
                                                              std::uint64_t);                                     \
    template api::Result<HdbscanHierarchy<T>> slink_hdbscan<T>(const api::View2D<T>&, api::DistanceKind,         \
                                                               std::uint64_t);
VN_HDBSCAN_QUADRATIC(float)
VN_HDBSCAN_QUADRATIC(double)
#undef VN_HDBSCAN_QUADRATIC

}  // namespace cluster::hdbscan
