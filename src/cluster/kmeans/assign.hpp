// The passes of the Lloyd family over the points: per-chunk cluster counts
// and sums, the first assignment shared by Lloyd, MacQueen and Hartigan-Wong,
// and the reassignment pass of Lloyd's iterations.
//
// Every pass cuts the points into the chunks of collect_chunks; a chunk
// writes only its own labels and its own PartialClusterSums, and the partials
// are merged on the run's thread in chunk order, so a run is deterministic for
// a given pool size.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "api/view.hpp"
#include "cluster/kmeans/centre_kernels.hpp"
#include "cluster/kmeans/centre_search.hpp"
#include "cluster/kmeans/types.hpp"

namespace cluster::kmeans {

// One chunk's share of a pass. In a reassignment pass counts and sums are
// changes (a loss is the two's complement of the count) and `moved` counts the
// chunk's relabelled points; `cost` is the sum of the chunk's squared
// distances in point order.
template <math::Float T>
struct PartialClusterSums {
    std::vector<std::uint64_t> counts;
    std::vector<T> sums;  // k x d, row-major
    T cost = T(0);
    std::uint64_t moved = 0;
};

// A zero partial for one chunk of k clusters in d dimensions.
template <math::Float T>
PartialClusterSums<T> empty_partial(std::size_t k, std::size_t d) {
    PartialClusterSums<T> part;
    part.counts.assign(k, 0);
    part.sums.assign(k * d, T(0));
    return part;
}

// Running counts and sums of the clusters.
template <math::Float T>
struct ClusterSums {
    std::vector<std::uint64_t> counts;
    api::OwnedMatrix<T> sums;

    // Throws AllocationRefused (MemoryError) when k or k x d values cannot be held.
    static ClusterSums zeros(std::size_t k, std::size_t d) {
        api::require_buffer<std::uint64_t>(k);
        return {std::vector<std::uint64_t>(k, 0), api::OwnedMatrix<T>::zeros(k, d)};
    }
};

// What every run of the Lloyd family starts from: the result with a zero
// k x d centre matrix and n zero labels, and zero cluster counts and sums.
// k = 0 fails "k must be positive". All k-sized state is allocated before any
// seeding, so an absurd k fails as MemoryError instead of seeding for ever.
template <math::Float T>
struct RunState {
    std::size_t n = 0;
    std::size_t d = 0;
    std::size_t k = 0;
    KMeansResult<T> out;
    ClusterSums<T> sums;

    static RunState start(const KMeansRun<T>& run) {
        VN_CHECK(run.k > 0, "k must be positive");
        RunState st;
        st.n = run.data.rows;
        st.d = run.data.cols;
        st.k = run.k;
        st.sums = ClusterSums<T>::zeros(st.k, st.d);
        st.out.centers = api::OwnedMatrix<T>::zeros(st.k, st.d);
        st.out.labels.assign(st.n, 0);
        return st;
    }
};

// Adds the partials in chunk order to the running counts (wrapping) and sums
// (coordinate by coordinate); returns the sum of their costs from 0, and adds
// their moved counts to `moved` when given.
template <math::Float T>
T merge_partials(const std::vector<PartialClusterSums<T>>& parts, ClusterSums<T>& into, std::uint64_t* moved);

// The first assignment: writes the initial centres and, for every point, the
// nearest of them (strictly smaller distance wins, so ties go to the lower
// index and a NaN never replaces; a NaN at centre 0 keeps the point there),
// and fills `sums` (zero on entry) with that assignment's counts and sums.
// The ++ kinds take labels and distances from the seeding; the other kinds
// measure every point against every centre with running sums in coordinate
// order. Returns the assignment's cost, or the seeding's error.
template <math::Float T>
api::Result<T> initial_assignment(KMeansInit<T>& init, const api::View2D<T>& data, std::size_t k,
                                  api::OwnedMatrix<T>& centers, std::span<std::uint64_t> labels,
                                  ClusterSums<T>& sums);

// One reassignment pass of Lloyd: every point moves to its nearest centre
// (all k eight-lane distances, strictly smaller wins); returns one partial per
// chunk with the count and sum changes of the moved points and the cost.
template <math::Float T>
std::vector<PartialClusterSums<T>> lloyd_reassign_pass(const api::View2D<T>& data, const CentreSearch<T>& centers,
                                                       std::span<std::uint64_t> labels);

// Gives the d values of row i of a view: in place when the row's values are
// consecutive, otherwise copied into the reader's buffer.
template <math::Float T>
class RowReader {
public:
    explicit RowReader(const api::View2D<T>& data) : data_(data) {
        if (!data.rows_contiguous()) buffer_.resize(data.cols);
    }
    const T* operator()(std::size_t i) {
        VN_CHECK(i < data_.rows, "assertion failed: index < dim");
        if (buffer_.empty()) return data_.row_start(i);
        api::copy_row(data_, i, std::span<T>(buffer_));
        return buffer_.data();
    }

private:
    api::View2D<T> data_;
    std::vector<T> buffer_;
};

// Row pointers of a block of consecutive points, for the block kernels of
// PackedCenters: in place when the rows are contiguous, otherwise copies.
template <math::Float T>
class PointBlock {
public:
    static constexpr std::size_t kSize = PackedCenters<T>::kMaxPoints;

    explicit PointBlock(const api::View2D<T>& data) : data_(data) {
        if (!data.rows_contiguous()) buffer_.resize(kSize * data.cols);
    }
    // Loads points start .. start + count - 1 (count <= kSize).
    void load(std::size_t start, std::size_t count) {
        VN_CHECK(count <= kSize && start + count <= data_.rows, "assertion failed: index < dim");
        for (std::size_t q = 0; q < count; ++q) {
            if (buffer_.empty()) {
                rows_[q] = data_.row_start(start + q);
            } else {
                T* dst = buffer_.data() + q * data_.cols;
                api::copy_row(data_, start + q, std::span<T>(dst, data_.cols));
                rows_[q] = dst;
            }
        }
    }
    const T* const* rows() const noexcept { return rows_; }
    const T* row(std::size_t q) const noexcept { return rows_[q]; }

private:
    api::View2D<T> data_;
    std::vector<T> buffer_;
    const T* rows_[kSize] = {};
};

// Adds the d values of x to a row of sums, or subtracts them, value by value.
template <math::Float T>
inline void add_row(T* sums_row, const T* x, std::size_t d) {
    for (std::size_t t = 0; t < d; ++t) sums_row[t] += x[t];
}
template <math::Float T>
inline void subtract_row(T* sums_row, const T* x, std::size_t d) {
    for (std::size_t t = 0; t < d; ++t) sums_row[t] -= x[t];
}

}  // namespace cluster::kmeans
