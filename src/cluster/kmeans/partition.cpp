#include "cluster/kmeans/partition.hpp"

#include <algorithm>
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
    std::fill(sums.counts.begin(), sums.counts.end(), std::uint64_t{0});
    std::fill(sums.sums.data.begin(), sums.sums.data.end(), T(0));
    if (n == 0 || k == 0) return;
    // A task owns a band of columns of a set of clusters (every groups-th
    // cluster from its first) and streams over all points in point order,
    // adding those of its clusters: each sum is formed as in one sequential
    // pass, whatever the split. The bands are whole cache lines of a row, so
    // the tasks of one set of clusters read disjoint lines.
    const std::size_t pool = std::max<std::size_t>(1, api::parallel::current_pool_size());
    const std::size_t line = std::max<std::size_t>(1, 64 / sizeof(T));
    const std::size_t lines = std::max<std::size_t>(1, (d + line - 1) / line);
    const std::size_t lines_per_band = (lines + std::min(lines, pool) - 1) / std::min(lines, pool);
    const std::size_t bands = (lines + lines_per_band - 1) / lines_per_band;
    const std::size_t band_width = lines_per_band * line;
    const std::size_t groups = 1;
    // owner[c]: the set holding cluster c; slot[c]: its row in that set's
    // own sums, which each task fills apart from the others (no cache line
    // written by two threads) and copies out at its end.
    std::vector<std::size_t> owner(k), slot(k);
    for (std::size_t c = 0; c < k; ++c) {
        owner[c] = c % groups;
        slot[c] = c / groups;
    }
    const std::size_t rows = (k + groups - 1) / groups;
    const auto task = [&](std::size_t index) {
        const std::size_t group = index / bands;
        const std::size_t first = index % bands * band_width;
        const std::size_t width = std::min(band_width, d - std::min(first, d));
        std::vector<T> own(rows * width, T(0));
        std::vector<std::uint64_t> counts(rows, 0);
        RowReader<T> reader(data);
        for (std::size_t p = 0; p < n; ++p) {
            const std::size_t c = labels[p];
            VN_CHECK(c < k, "assertion failed: index < dim");
            if (owner[c] != group) continue;
            counts[slot[c]] += 1;
            add_row(own.data() + slot[c] * width, reader(p) + first, width);
        }
        for (std::size_t c = group; c < k; c += groups) {
            if (first == 0) sums.counts[c] = counts[slot[c]];
            std::copy_n(own.data() + slot[c] * width, width, sums.sums.data.data() + c * d + first);
        }
    };
    if (bands * groups == 1)
        task(0);
    else
        api::parallel::for_each_index(bands * groups, task);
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
