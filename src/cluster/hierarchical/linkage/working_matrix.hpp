// The working matrix of the matrix-based algorithms: one value of T for
// every pair of slots, in lower-triangle row order (the pair (hi, lo), lo <
// hi, at hi(hi-1)/2 + lo), updated in place as clusters merge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "api/result.hpp"
#include "cluster/hierarchical/common.hpp"
#include "cluster/hierarchical/input.hpp"
#include "cluster/hierarchical/linkage/linkage.hpp"
#include "cluster/hierarchical/slots.hpp"

namespace cluster::hierarchical {

template <math::Float T>
class WorkingMatrix {
public:
    WorkingMatrix() = default;

    // Storage for n points, not initialised. MemoryError when n(n-1)/2
    // values cannot be represented; std::bad_alloc when they do not fit.
    static api::Result<WorkingMatrix> allocate(std::uint64_t n);

    std::uint64_t n() const noexcept { return n_; }
    std::size_t size() const noexcept { return size_; }
    T* data() noexcept { return values_.get(); }
    const T* data() const noexcept { return values_.get(); }

    // The value of two different slots a and b (not checked).
    T& operator()(std::size_t a, std::size_t b) noexcept {
        return a > b ? values_[pair_index(a, b)] : values_[pair_index(b, a)];
    }
    T operator()(std::size_t a, std::size_t b) const noexcept {
        return a > b ? values_[pair_index(a, b)] : values_[pair_index(b, a)];
    }

    // Keeps only the slots in `keep` (ascending, each below n), renumbered
    // 0, 1, ... in that order: afterwards the value of new slots (a, b) is
    // the old value of (keep[a], keep[b]) and n is keep's length. Done in
    // place, so the storage does not grow. Reads the interruption state
    // every few rows and returns false, the matrix left unusable, once it is
    // set; true when done.
    bool pack(std::span<const std::uint32_t> keep);

private:
    // Releases the mapping of a large matrix, or deletes a small one.
    struct Release {
        std::size_t mapped_bytes = 0;
        void operator()(T* p) const noexcept;
    };

    std::unique_ptr<T[], Release> values_;
    std::size_t size_ = 0;
    std::uint64_t n_ = 0;
};

// The cached minimum of the part of a row left of the diagonal: the smallest
// value over the active columns c < r, +inf with no partner when there is
// none. Never NaN.
template <math::Float T>
struct RowMinimum {
    T distance = math::Traits<T>::infinity();
    std::uint32_t partner = kInactive;
};

// Builds the working matrix of `linkage` from the input: for every pair of
// points p < q the input distance d (the precomputed value, or the distance
// of data row q to data row p, in that order) turned into the linkage's
// working value (see linkage.hpp). Rows are computed in parallel on the
// shared pool; each block of rows first reads the interruption state and the
// build returns "interrupted" once it is set. n = 0 and n = 1 give an empty
// matrix. The input is not changed. Data rows whose values are not adjacent
// in memory are read from a contiguous copy.
template <math::Float T>
api::Result<WorkingMatrix<T>> prepare_linkage_matrix(Linkage linkage, const MatrixInput<T>& input);

// The input's distances as they are (single linkage's working values) in
// SciPy's condensed order instead: the pair (lo, hi), lo < hi, at
// scipy_pair_index(n, lo, hi), so that row lo holds lo's pairs with every
// later point. The matrix's operator() and pack() read the lower-triangle
// order and do not apply to it. A SciPy vector is copied as it lies; the
// other inputs are filled as above, on the shared pool, each block of rows
// first reading the interruption state.
template <math::Float T>
api::Result<WorkingMatrix<T>> prepare_scipy_order_matrix(const MatrixInput<T>& input);

// Single linkage's matrix of data rows in lower-triangle order (as
// prepare_linkage_matrix fills it) and its copy in SciPy's condensed order,
// on the shared pool as above: each block of distances is copied into
// SciPy's order as soon as the blocked kernels have written it, while it is
// still in the cache of the thread that wrote it.
template <math::Float T>
api::Result<std::pair<WorkingMatrix<T>, WorkingMatrix<T>>> single_linkage_both_orders(
    const RowsWithDistance<T>& rows);

// The same, and the minimum of every row r >= 1 over all columns c < r
// (columns in ascending order, a value taken when it is at most the best so
// far: the largest of equal columns, +inf taken, NaN never) into minima[r];
// minima holds n entries, minima[0] none. Each row is scanned while it is
// still in the cache, instead of in a second pass over the whole matrix.
template <math::Float T>
api::Result<WorkingMatrix<T>> prepare_linkage_matrix(Linkage linkage, const MatrixInput<T>& input,
                                                     std::vector<RowMinimum<T>>& minima);

}  // namespace cluster::hierarchical
