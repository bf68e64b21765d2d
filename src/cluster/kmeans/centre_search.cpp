// Reference: the full kernel over every centre, PackedCenters::nearest (src/cluster/kmeans/centre_kernels.cpp).
// Forced by: fewer than kMinScreenedDim columns or kMinScreenedCentres centres (the search then measures every centre).
// Differential test: tests/native/kmeans_test.cpp, centre_search_equals_the_full_kernel (on every tier).
#include "cluster/kmeans/centre_search.hpp"

#include <limits>

#include "math/kernels.hpp"

namespace cluster::kmeans {

namespace {

// Below these sizes measuring every centre is about as cheap as screening
// (measured on AVX2 and AVX-512 machines).
constexpr std::size_t kMinScreenedDim = 48;
constexpr std::size_t kMinScreenedCentres = 48;

template <math::Float T>
T exact_distance(SumOrder order, const T* x, const T* c, std::size_t d) {
    if (order == SumOrder::EightLane) return math::squared_euclidean_distance(x, c, d);
    T sum = T(0);
    for (std::size_t t = 0; t < d; ++t) {
        const T diff = x[t] - c[t];
        sum += diff * diff;
    }
    return sum;
}

}  // namespace

template <math::Float T>
CentreSearch<T>::CentreSearch(const api::OwnedMatrix<T>& centers) : centers_(centers) {
    const std::size_t k = centers.rows;
    const std::size_t d = centers.cols;
    packed_.pack(centers.data.data(), k, d);
    const T u = std::numeric_limits<T>::epsilon() / 2;
    const T dim = static_cast<T>(d + 4);
    screened_ = d >= kMinScreenedDim && k >= kMinScreenedCentres && dim * u <= T(1) / 16;
    terms_ = {T(16) * dim * u, T(4) * u, T(4) * dim * std::numeric_limits<T>::min(), std::numeric_limits<T>::max() / 8};
}

template <math::Float T>
void CentreSearch<T>::nearest(SumOrder order, const api::View2D<T>& data, std::size_t first, std::size_t count,
                              std::uint64_t* labels, T* dist, Scratch& scratch) const {
    VN_CHECK(count <= kBlock && first + count <= data.rows, "assertion failed: index < dim");
    const std::size_t d = data.cols;
    const T* rows[kBlock];
    if (data.rows_contiguous()) {
        for (std::size_t q = 0; q < count; ++q) rows[q] = data.row_start(first + q);
    } else {
        scratch.rows.resize(kBlock * d);
        for (std::size_t q = 0; q < count; ++q) {
            T* dst = scratch.rows.data() + q * d;
            api::copy_row(data, first + q, std::span<T>(dst, d));
            rows[q] = dst;
        }
    }
    if (!screened_) {
        packed_.nearest(order, rows, count, labels, dist);
        return;
    }
    std::uint8_t single[kBlock];
    packed_.screen(rows, count, terms_, labels, single);
    for (std::size_t q = 0; q < count; ++q) {
        if (single[q]) {
            dist[q] = exact_distance(order, rows[q], centers_.data.data() + labels[q] * d, d);
        } else {
            packed_.nearest(order, &rows[q], 1, labels + q, dist + q);
        }
    }
}

template class CentreSearch<float>;
template class CentreSearch<double>;

}  // namespace cluster::kmeans
