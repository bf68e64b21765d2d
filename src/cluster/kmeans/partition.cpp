#include "cluster/kmeans/partition.hpp"

#include <vector>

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

#define VN_INSTANTIATE_PARTITION(T)                                                                              \
    template void centers_from_sums<T>(const api::OwnedMatrix<T>&, std::span<const std::uint64_t>,              \
                                       api::OwnedMatrix<T>&);                                                   \
    template T means_of_partition<T>(const api::View2D<T>&, std::span<const std::uint64_t>, api::OwnedMatrix<T>&);
VN_INSTANTIATE_PARTITION(float)
VN_INSTANTIATE_PARTITION(double)
#undef VN_INSTANTIATE_PARTITION

}  // namespace cluster::kmeans
