/*
 * Turns cluster labels into per-cluster counts, coordinate sums and means. The counts and sums in
 * ClusterSums link the steps: rows are added under their labels first, and only then can the sums
 * be divided into centres. One path does all of this on the calling thread and also returns the
 * inertia against the new means; the other only refills the counts and sums, splitting the columns
 * among pool tasks. Both add rows in ascending point order, which matters because floating-point
 * sums depend on the order of addition.
 */
#include "cluster/kmeans/partition.hpp"

#include <algorithm>
#include <vector>

#include "api/parallel.hpp"
#include "cluster/kmeans/assign.hpp"
#include "math/kernels.hpp"

namespace cluster::kmeans {

// A cluster with count 0 has no mean, so its row in `centers` keeps the values the caller left
// there.
template <math::Float T>
void centers_from_sums(const api::OwnedMatrix<T>& sums, std::span<const std::uint64_t> counts,
                       api::OwnedMatrix<T>& centers) {
    const std::size_t d = centers.cols;
    for (std::size_t c = 0; c < centers.rows; ++c) {
        if (counts[c] == 0) continue;
        center_from_sum(sums.data.data() + c * d, counts[c], centers.data.data() + c * d, d);
    }
}

// Needs two passes, since distances can only be taken once the means are final. The labels are
// checked in the first pass, before they index anything, so the second uses them directly. An
// empty cluster's old centre stays and adds nothing to the inertia.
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
    // The outputs are already zeroed here, so empty input still leaves valid counts and sums.
    if (n == 0 || k == 0) return;
    // A task owns a band of columns of every cluster and streams over all
    // points in point order: each sum is formed as in one sequential pass,
    // whatever the split. The bands are whole cache lines of a row, so the
    // tasks read disjoint lines; each fills sums of its own (no line written
    // by two threads) and copies them out at its end.
    const std::size_t pool = std::max<std::size_t>(1, api::parallel::current_pool_size());
    const std::size_t line = std::max<std::size_t>(1, 64 / sizeof(T));
    const std::size_t lines = std::max<std::size_t>(1, (d + line - 1) / line);
    // Rounding up can give fewer bands than threads. With float, d = 100 and a pool of 4: 16
    // values a line, 7 lines, 2 lines a band, so 4 bands of 32 columns, the last holding only
    // columns 96 to 99.
    const std::size_t lines_per_band = (lines + std::min(lines, pool) - 1) / std::min(lines, pool);
    const std::size_t bands = (lines + lines_per_band - 1) / lines_per_band;
    const std::size_t band_width = lines_per_band * line;
    const auto task = [&](std::size_t band) {
        const std::size_t first = band * band_width;
        const std::size_t width = std::min(band_width, d - std::min(first, d));
        // Rows of `own` are `width` apart, not `d`, hence the different offsets when copying out.
        std::vector<T> own(k * width, T(0));
        std::vector<std::uint64_t> counts(k, 0);
        RowReader<T> reader(data);
        for (std::size_t p = 0; p < n; ++p) {
            const std::size_t c = labels[p];
            VN_CHECK(c < k, "assertion failed: index < dim");
            counts[c] += 1;
            add_row(own.data() + c * width, reader(p) + first, width);
        }
        for (std::size_t c = 0; c < k; ++c) {
            // Every band counts all the points and gets the same counts; only band 0 stores them,
            // so no two tasks write the shared array.
            if (band == 0) sums.counts[c] = counts[c];
            std::copy_n(own.data() + c * width, width, sums.sums.data.data() + c * d + first);
        }
    };
    if (bands == 1)
        task(0);
    else
        api::parallel::for_each_index(bands, task);
}

// The template bodies are in this source file, so the float and double versions used elsewhere
// must be instantiated here.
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
