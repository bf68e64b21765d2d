/*
 * Fills the point-by-centre matrix by packing centres into PackedCenters and running its
 * sequential-sum kernel over small blocks of points. When rows are split, all pieces read one
 * shared packing and write disjoint row ranges of the output directly. When centres are split,
 * each task packs its own slice, measures all points into a private block and copies that into its
 * own columns. No two tasks write the same element, so no locking is needed.
 */
#include "cluster/kmeans/distance_matrix.hpp"

#include <algorithm>

#include "api/parallel.hpp"
#include "cluster/kmeans/assign.hpp"
#include "cluster/kmeans/centre_kernels.hpp"

namespace cluster::kmeans {

namespace {

template <math::Float T>
PackedCenters<T> pack_rows(const api::View2D<T>& centers, std::size_t first, std::size_t count) {
    api::View2D<T> part = centers;
    // With count 0 the pointer stays put, because row `first` need not exist.
    part.ptr = count == 0 ? centers.ptr : centers.row_start(first);
    part.rows = count;
    const auto dense = api::to_dense(part);
    PackedCenters<T> packed;
    packed.pack(dense.data.data(), count, centers.cols);
    return packed;
}

// Rows first .. first + count - 1 of the data against the packed centres,
// into out with the given row stride.
template <math::Float T>
void fill_rows(const api::View2D<T>& data, std::size_t first, std::size_t count, const PackedCenters<T>& packed,
               T* out, std::size_t stride) {
    PointBlock<T> block(data);
    for (std::size_t p0 = 0; p0 < count; p0 += PointBlock<T>::kSize) {
        const std::size_t m = std::min(PointBlock<T>::kSize, count - p0);
        block.load(first + p0, m);
        // `stride` is the full row length of `out`, which may exceed the number of packed centres.
        packed.distances(SumOrder::Sequential, block.rows(), m, out + p0 * stride, stride);
    }
}

}  // namespace

template <math::Float T>
void sq_distance_matrix(const api::View2D<T>& data, const api::View2D<T>& centers, std::span<T> out) {
    const std::size_t n = data.rows;
    const std::size_t k = centers.rows;
    VN_CHECK(data.cols == centers.cols, "assertion failed: data and centres of the same dimension");
    VN_CHECK(api::checked_mul(n, k) == out.size(), "assertion `left == right` failed");
    const std::size_t threads = std::max<std::size_t>(1, api::parallel::current_pool_size());
    if (n >= threads) {
        const std::size_t rows = (n + threads - 1) / threads;
        // Here n >= threads >= 1 makes `rows` at least 1, so k = 0 is what trips this.
        VN_CHECK(rows * k != 0, "chunk_size must not be zero");
        const auto packed = pack_rows(centers, 0, k);
        api::parallel::for_each_piece(n, rows, [&](std::size_t first, std::size_t end) {
            fill_rows(data, first, end - first, packed, out.data() + first * k, k);
        });
        return;
    }
    // With k = 5 and 4 threads, per_task is 2: tasks take 2, 2 and 1 centres, and the last starts
    // at 6 and returns.
    const std::size_t per_task = (k + threads - 1) / threads;
    api::parallel::for_each_index(threads, [&](std::size_t c) {
        const std::size_t first = c * per_task;
        if (first >= k) return;
        const std::size_t count = std::min(per_task, k - first);
        const auto packed = pack_rows(centers, first, count);
        std::vector<T> block(n * count);
        fill_rows(data, 0, n, packed, block.data(), count);
        for (std::size_t i = 0; i < n; ++i)
            std::copy(block.begin() + i * count, block.begin() + (i + 1) * count, out.data() + i * k + first);
    });
}

template void sq_distance_matrix<float>(const api::View2D<float>&, const api::View2D<float>&, std::span<float>);
template void sq_distance_matrix<double>(const api::View2D<double>&, const api::View2D<double>&, std::span<double>);

}  // namespace cluster::kmeans
