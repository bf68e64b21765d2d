#include "cluster/kmeans/partition.hpp"

#include <vector>

#include "api/parallel.hpp"
#include "cluster/kmeans/assign.hpp"
#include "math/kernels.hpp"

namespace cluster::kmeans {

template <math::Float T>
void centers_from_sums(const api::OwnedMatrix<T>& sums, std::span<const std::uint64_t> counts,
                       api::OwnedMatrix<T>& centers) {
    const std::size_t d = centers.cols;
    for (std::size_t c = 0; c < centers.rows; ++c) {
        if (counts[c] == 0) continue;
        center_from_sum(sums.data.data() + c * d, counts[c], centers.data.data() + c * d, d);
    }
}

template <math::Float T>
T means_of_partition(const api::View2D<T>& data, std::span<const std::uint64_t> labels,
                     api::OwnedMatrix<T>& centers) {
    const std::size_t k = centers.rows;
    const std::size_t d = centers.cols;
    auto sums = ClusterSums<T>::zeros(k, d);
    RowReader<T> reader(data);
    for (std::size_t p = 0; p < labels.size(); ++p) {
        const std::size_t c = labels[p];
        VN_CHECK(c < k, "assertion failed: index < dim");
        sums.counts[c] += 1;
        add_row(sums.sums.data.data() + c * d, reader(p), d);
    }
    centers_from_sums(sums.sums, std::span<const std::uint64_t>(sums.counts), centers);
    T inertia = T(0);
    for (std::size_t p = 0; p < labels.size(); ++p)
        inertia += math::squared_euclidean_distance(reader(p), centers.data.data() + labels[p] * d, d);
    return inertia;
}

template <math::Float T>
void cluster_sums_in_point_order(const api::View2D<T>& data, std::span<const std::uint64_t> labels,
                                 ClusterSums<T>& sums) {
    const std::size_t n = labels.size();
    const std::size_t k = sums.counts.size();
    const std::size_t d = sums.sums.cols;
    const std::size_t chunk = api::parallel::chunk_size(n, std::max<std::size_t>(1, api::parallel::current_pool_size()));
    const std::size_t chunks = n == 0 ? 0 : (n + chunk - 1) / chunk;
    // next[i * stride + c]: where chunk i puts its next point of cluster c;
    // each chunk's counters lie on cache lines of their own.
    const std::size_t stride = k + 16;
    const std::size_t slots = api::require_buffer<std::size_t>(chunks, stride);
    std::vector<std::size_t> next(slots, 0);
    api::parallel::for_each_piece(n, chunk, [&](std::size_t first, std::size_t end) {
        std::size_t* mine = next.data() + first / chunk * stride;
        for (std::size_t p = first; p < end; ++p) {
            VN_CHECK(labels[p] < k, "assertion failed: index < dim");
            mine[labels[p]] += 1;
        }
    });
    std::vector<std::size_t> start(k + 1, 0);
    std::size_t position = 0;
    for (std::size_t c = 0; c < k; ++c) {
        start[c] = position;
        for (std::size_t i = 0; i < chunks; ++i) {
            const std::size_t count = next[i * stride + c];
            next[i * stride + c] = position;
            position += count;
        }
    }
    start[k] = position;
    std::vector<std::size_t> order(n);
    api::parallel::for_each_piece(n, chunk, [&](std::size_t first, std::size_t end) {
        std::size_t* mine = next.data() + first / chunk * stride;
        for (std::size_t p = first; p < end; ++p) order[mine[labels[p]]++] = p;
    });
    std::fill(sums.sums.data.begin(), sums.sums.data.end(), T(0));
    api::parallel::for_each_index(k, [&](std::size_t c) {
        sums.counts[c] = start[c + 1] - start[c];
        T* sum = sums.sums.data.data() + c * d;
        RowReader<T> reader(data);
        for (std::size_t i = start[c]; i < start[c + 1]; ++i) add_row(sum, reader(order[i]), d);
    });
}

#define VN_INSTANTIATE_PARTITION(T)                                                                              \
    template void centers_from_sums<T>(const api::OwnedMatrix<T>&, std::span<const std::uint64_t>,              \
                                       api::OwnedMatrix<T>&);                                                   \
    template T means_of_partition<T>(const api::View2D<T>&, std::span<const std::uint64_t>, api::OwnedMatrix<T>&); \
    template void cluster_sums_in_point_order<T>(const api::View2D<T>&, std::span<const std::uint64_t>,          \
                                                 ClusterSums<T>&);
VN_INSTANTIATE_PARTITION(float)
VN_INSTANTIATE_PARTITION(double)
#undef VN_INSTANTIATE_PARTITION

}  // namespace cluster::kmeans
