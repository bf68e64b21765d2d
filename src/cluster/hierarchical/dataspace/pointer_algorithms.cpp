#include "cluster/hierarchical/dataspace/pointer_algorithms.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "api/distance.hpp"
#include "api/interrupt.hpp"
#include "api/view.hpp"
#include "cluster/hierarchical/dataspace/centre_columns.hpp"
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
            if (auto text = api::check_interrupted()) return api::Error::runtime(*text);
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

template <math::Float T>
api::Result<MergeHistory<T>> slink(const MatrixInput<T>& input) {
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
