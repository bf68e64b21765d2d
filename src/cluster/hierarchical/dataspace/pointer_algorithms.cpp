#include "cluster/hierarchical/dataspace/pointer_algorithms.hpp"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "api/distance.hpp"
#include "api/interrupt.hpp"
#include "api/view.hpp"
#include "cluster/hierarchical/dataspace/centre_columns.hpp"
#include "cluster/union_find.hpp"
#include "cluster/hierarchical/pointer.hpp"

namespace cluster::hierarchical {

namespace {

// Calls f(fill) where fill(i, out) writes the distances of point i to the
// points 0..i-1 into out[0..i): read from the matrix, or measured with the
// distance kernel on the rows (new point's row first). Rows that are not
// contiguous are read from a row-major copy.
template <math::Float T, class F>
decltype(auto) with_row_filler(const MatrixInput<T>& input, F&& f) {
    if (const auto* m = std::get_if<CondensedDistanceMatrix<T>>(&input)) {
        return f([m](std::size_t i, T* out) {
            for (std::size_t j = 0; j < i; ++j) out[j] = m->at(i, j);
        });
    }
    const auto& rows = std::get<RowsWithDistance<T>>(input);
    if (rows.kind == api::DistanceKind::Euclidean || rows.kind == api::DistanceKind::SqEuclidean) {
        // The rows stored by coordinate: a tile of earlier points is measured
        // with one lane per point, in the per-pair kernel's summation order.
        const std::size_t n = rows.rows.rows, d = rows.rows.cols;
        const api::View2D<T>& v = rows.rows;
        std::vector<T> columns(n * d);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < d; ++c) columns[c * n + i] = v.ptr[v.offset(i, c)];
        const bool root = rows.kind == api::DistanceKind::Euclidean;
        std::vector<T> query(d);
        std::uint8_t near[kColumnTile];
        return f([&](std::size_t i, T* out) {
            for (std::size_t c = 0; c < d; ++c) query[c] = columns[c * n + i];
            for (std::size_t j = 0; j < i; j += kColumnTile) {
                const std::size_t count = std::min(kColumnTile, i - j);
                squared_distance_columns<T>(query.data(), d, columns.data() + j, n, count, T(0), T(0), out + j, near);
                if (root) square_roots<T>(out + j, count);
            }
        });
    }
    const api::MaybeOwned<T> dense = api::ensure_contiguous(rows.rows);
    const api::View2D<T> x = dense.view();
    return api::with_distance<T>(rows.kind, [&](auto kernel) -> decltype(auto) {
        using K = decltype(kernel);
        return f([&x](std::size_t i, T* out) {
            api::distances_one_to_many<T, K>(x.row_start(i), x.ptr, i, x.cols, x.row_stride, out);
        });
    });
}

template <math::Float T, class Insert>
api::Result<MergeHistory<T>> pointer_run(const MatrixInput<T>& input, Insert&& insert) {
    const std::uint64_t n = input_points(input);
    VN_CHECK(n > 0, "number of points must be positive");
    constexpr T inf = std::numeric_limits<T>::infinity();
    PointerRepresentation<T> pointer;
    pointer.parent.resize(n);
    pointer.height.assign(n, inf);
    for (std::uint64_t k = 0; k < n; ++k) pointer.parent[k] = k;
    std::vector<T> scratch(n, inf);
    auto status = with_row_filler(input, [&](auto&& fill) -> api::Status {
        for (std::size_t i = 1; i < n; ++i) {
            if (auto e = api::interruption()) return *e;
            scratch[i] = inf;
            fill(i, scratch.data());
            insert(i, pointer.parent.data(), pointer.height.data(), scratch.data());
        }
        return api::Ok{};
    });
    if (!status) return std::move(status).error();
    std::vector<T>().swap(scratch);
    return pointer_to_merge_history(pointer);
}

}  // namespace

// The pointer representation of single linkage is a function of the
// hierarchy alone: for each point k but the last, height[k] is the lowest
// level at which k's cluster holds a larger point and parent[k] the largest
// point of that cluster. The hierarchy's levels are those of a minimum
// spanning tree (any one: equal edges are taken a level at a time), so on
// rows whose distances are all finite the representation can be built from
// a tree found by Prim's algorithm, which measures each point against the
// rest a tile at a time, instead of from SLINK's sequential pointer updates.
// The tree is found on squared distances (the same order) and its levels are
// the distances as the kernel computes them, so the result is the same.
template <math::Float T>
std::optional<api::Result<MergeHistory<T>>> slink_by_spanning_tree(const MatrixInput<T>& input) {
    const auto* rows = std::get_if<RowsWithDistance<T>>(&input);
    if (rows == nullptr || (rows->kind != api::DistanceKind::Euclidean && rows->kind != api::DistanceKind::SqEuclidean))
        return std::nullopt;
    const api::View2D<T>& v = rows->rows;
    const std::size_t n = v.rows, d = v.cols;
    if (n < 2) return std::nullopt;
    // Every squared distance must be finite: coordinates of at most
    // sqrt(max / (4 d)) in magnitude.
    T magnitude = T(0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t c = 0; c < d; ++c) {
            const T x = v.ptr[v.offset(i, c)];
            if (!std::isfinite(x)) return std::nullopt;
            magnitude = std::max(magnitude, std::abs(x));
        }
    if (d > 0 && !(magnitude < std::sqrt(std::numeric_limits<T>::max() / (T(8) * static_cast<T>(d)))))
        return std::nullopt;

    // The points not yet in the tree, by position: coordinates by column,
    // the point, its nearest tree point and that squared distance.
    std::vector<T> columns(n * d);
    std::vector<std::uint32_t> point(n), from(n, 0);
    std::vector<T> nearest(n, std::numeric_limits<T>::infinity());
    for (std::size_t i = 0; i < n; ++i) {
        point[i] = static_cast<std::uint32_t>(i);
        for (std::size_t c = 0; c < d; ++c) columns[c * n + i] = v.ptr[v.offset(i, c)];
    }
    struct Edge {
        std::uint32_t a, b;
        T weight;
    };
    std::vector<Edge> edges;
    edges.reserve(n - 1);
    std::vector<T> query(d);
    auto remove = [&](std::size_t pos, std::size_t last) {
        point[pos] = point[last];
        from[pos] = from[last];
        nearest[pos] = nearest[last];
        for (std::size_t c = 0; c < d; ++c) columns[c * n + pos] = columns[c * n + last];
    };
    std::uint32_t current = point[0];
    for (std::size_t c = 0; c < d; ++c) query[c] = columns[c * n];
    std::size_t remaining = n - 1;
    remove(0, remaining);
    while (remaining > 0) {
        if (auto e = api::interruption()) return api::Result<MergeHistory<T>>(std::move(*e));
        // Each tile's smallest value by eight running minima (vector lanes);
        // the first position holding the smallest of all is found in its
        // tile afterwards.
        T smallest = std::numeric_limits<T>::infinity();
        std::size_t smallest_tile = 0;
        for (std::size_t j = 0; j < remaining; j += kColumnTile) {
            const std::size_t count = std::min(kColumnTile, remaining - j);
            const T tile_min = nearest_update_columns<T>(query.data(), d, columns.data() + j, n, count,
                                                         nearest.data() + j, from.data() + j, current);
            if (tile_min < smallest || j == 0) {
                smallest = tile_min;
                smallest_tile = j;
            }
        }
        std::size_t best = smallest_tile;
        const std::size_t tile_end = std::min(remaining, smallest_tile + kColumnTile);
        for (std::size_t i = smallest_tile; i < tile_end; ++i)
            if (nearest[i] == smallest) {
                best = i;
                break;
            }
        edges.push_back({from[best], point[best], nearest[best]});
        current = point[best];
        for (std::size_t c = 0; c < d; ++c) query[c] = columns[c * n + best];
        --remaining;
        remove(best, remaining);
    }
    if (rows->kind == api::DistanceKind::Euclidean)
        for (Edge& e : edges) e.weight = std::sqrt(e.weight);
    std::sort(edges.begin(), edges.end(), [](const Edge& x, const Edge& y) {
        if (x.weight != y.weight) return x.weight < y.weight;
        return x.b < y.b;  // b is each edge's own point: a total order
    });

    PointerRepresentation<T> pointer;
    pointer.parent.resize(n);
    pointer.height.assign(n, std::numeric_limits<T>::infinity());
    for (std::size_t k = 0; k < n; ++k) pointer.parent[k] = k;
    // Components with their largest point; a level's edges are joined
    // together, and every component's largest point that is not the largest
    // of its new component points to that one at this level.
    UnionFind<std::uint32_t> sets(n);
    std::vector<std::uint32_t> largest(n);
    for (std::size_t k = 0; k < n; ++k) largest[k] = static_cast<std::uint32_t>(k);
    std::vector<std::uint32_t> joined;
    for (std::size_t first = 0; first < edges.size();) {
        std::size_t end = first;
        while (end < edges.size() && edges[end].weight == edges[first].weight) ++end;
        joined.clear();
        for (std::size_t e = first; e < end; ++e) {
            joined.push_back(largest[sets.find(edges[e].a)]);
            joined.push_back(largest[sets.find(edges[e].b)]);
        }
        for (std::size_t e = first; e < end; ++e) {
            const std::uint32_t ra = sets.find(edges[e].a), rb = sets.find(edges[e].b);
            const std::uint32_t top = std::max(largest[ra], largest[rb]);
            largest[sets.unite(ra, rb)] = top;
        }
        for (const std::uint32_t m : joined) {
            const std::uint32_t top = largest[sets.find(m)];
            if (top != m && pointer.parent[m] == m) {
                pointer.parent[m] = top;
                pointer.height[m] = edges[first].weight;
            }
        }
        first = end;
    }
    return api::Result<MergeHistory<T>>(pointer_to_merge_history(pointer));
}

template <math::Float T>
api::Result<MergeHistory<T>> slink(const MatrixInput<T>& input) {
    if (auto by_tree = slink_by_spanning_tree(input)) return std::move(*by_tree);
    return pointer_run(input, [](std::size_t i, std::uint64_t* parent, T* height, T* scratch) {
        // Written with selects rather than branches (the outcomes follow the
        // data and mispredict): when height[k] >= scratch[k], k moves under i
        // at scratch[k] and its old height competes for scratch[parent]; else
        // scratch[k] does. scratch[parent] is stored back unchanged when
        // nothing is lower; parent[k] >= k, and for parent[k] == k neither
        // candidate is below scratch[k], so the order of reads is immaterial.
        for (std::size_t k = 0; k < i; ++k) {
            const std::uint64_t p = parent[k];
            const T hk = height[k], sk = scratch[k], sp = scratch[p];
            const bool moves = hk >= sk;
            const T candidate = moves ? hk : sk;
            scratch[p] = candidate < sp ? candidate : sp;
            height[k] = moves ? sk : hk;
            parent[k] = moves ? i : p;
        }
        for (std::size_t k = 0; k < i; ++k) {
            const std::uint64_t p = parent[k];
            parent[k] = height[k] >= height[p] ? i : p;
        }
    });
}

template <math::Float T>
api::Result<MergeHistory<T>> clink(const MatrixInput<T>& input) {
    constexpr T inf = std::numeric_limits<T>::infinity();
    return pointer_run(input, [](std::size_t i, std::uint64_t* parent, T* height, T* scratch) {
        // Raise each distance to the maximum over the cluster it joins.
        for (std::size_t k = 0; k < i; ++k) {
            if (height[k] < scratch[k]) {
                if (scratch[parent[k]] < scratch[k]) scratch[parent[k]] = scratch[k];
                scratch[k] = inf;
            }
        }
        // The point a to attach: the smallest admissible value, the largest
        // index among equal ones.
        std::size_t a = i - 1;
        for (std::size_t k = i; k-- > 0;) {
            if (height[k] >= scratch[parent[k]]) {
                if (scratch[k] < scratch[a]) a = k;
            } else {
                scratch[k] = inf;
            }
        }
        std::uint64_t b = parent[a];
        T c = height[a];
        parent[a] = i;
        height[a] = scratch[a];
        // Re-thread the old chain of a through the new point. The chain rises
        // strictly (parent[k] > k below i - 1), so it ends at i - 1.
        if (a < i - 1 && b != i) {
            for (;;) {
                if (b == i - 1) {
                    parent[i - 1] = i;
                    height[i - 1] = c;
                    break;
                }
                VN_CHECK(b < i - 1 && parent[b] > b, "invalid pointer chain");
                const std::uint64_t next = parent[b];
                parent[b] = i;
                std::swap(c, height[b]);
                b = next;
                if (b == i) break;
            }
        }
        for (std::size_t k = 0; k < i; ++k)
            if (parent[parent[k]] == i && height[k] >= height[parent[k]]) parent[k] = i;
    });
}

template api::Result<MergeHistory<float>> slink<float>(const MatrixInput<float>&);
template api::Result<MergeHistory<double>> slink<double>(const MatrixInput<double>&);
template api::Result<MergeHistory<float>> clink<float>(const MatrixInput<float>&);
template api::Result<MergeHistory<double>> clink<double>(const MatrixInput<double>&);

}  // namespace cluster::hierarchical
