// Exact k-nearest and range search for the euclidean, squared euclidean and
// cosine distances by screening blocks of queries with a matrix product.
//
// For a block of query rows and a tile of data rows, one single-precision
// matrix product gives every dot product at once; with the squared norms it
// gives an approximation a of each squared distance and a margin m such
// that the value the exact kernel computes lies in [a - m, a + m] (the
// square root of it for the euclidean distance, whose rounding the margin
// covers too). A query keeps the k-th smallest upper bound a + m seen so far
// as its threshold; a data row whose lower bound a - m is above the final
// threshold cannot be among the k nearest, nor tied with the k-th. The
// survivors (about k per query) are measured with the exact kernel and
// gathered by the same collector as every other k-nearest search, so the
// lists are bit for bit those of a full scan. Range searches keep the rows
// whose lower bound is within the radius and filter them by the exact
// distance likewise.
//
// The bound: both sides are moved by the data's mean (computed in double)
// and rounded to single precision; the norms, the products (in any order,
// fused or not) and the kernel's own sum each err by at most about d u of
// s = |x - mean|^2 + |q - mean|^2 (u the unit roundoff of single precision),
// so the margin m = 32 (d + 8) u s + (a term for values near underflow)
// holds with room to spare. It needs finite rows whose s stays far from the
// float range: data with a row that is not finite (NaN, infinities) or too
// large is not screened at all (its searches keep their ordinary path), a
// query row of that kind is left to the caller's ordinary search.
//
// The cosine distance 1 - dot / (|x| |q|) takes unit rows instead (scaled
// by 1/sqrt(2), rounded to single precision, norms set to 1/2, so that the
// same formula a = (1/2 + 1/2) - 2 g gives 1 - cos): the product errs by at
// most about d u,
// the kernel's own sums, roots and quotient by about 2 d u of its value
// range, and the margin (s = 1) covers both. Rows of zero norm (distance 0
// by definition), with squared norms below 2^-60 (where the kernel's
// products underflow) or not finite are not screened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "api/distance.hpp"
#include "api/result.hpp"
#include "api/view.hpp"
#include "search/heaps.hpp"
#include "search/neighbors.hpp"

namespace search {

// The distances the screen serves.
constexpr bool screen_distance(api::DistanceKind kind) noexcept {
    return kind == api::DistanceKind::Euclidean || kind == api::DistanceKind::SqEuclidean ||
           kind == api::DistanceKind::Cosine;
}

// The data side of the screen: the rows (contiguous) that the exact kernel
// reads, their ids (row p has id ids[p], or p without a map), and the moved,
// rounded copy and norms that the products read.
template <class T>
class ScreenedRows {
public:
    // Nothing when the screen cannot serve these rows: a distance it does not
    // serve, no rows or no columns, 2^31 rows or columns or more, or a row
    // with a value that is not finite or a norm too large to bound.
    static std::optional<ScreenedRows> prepare(const api::View2D<T>& rows, const std::uint32_t* ids,
                                               api::DistanceKind kind);

    std::size_t rows() const noexcept { return n_; }
    std::size_t cols() const noexcept { return d_; }
    api::DistanceKind kind() const noexcept { return kind_; }

    // The largest block of queries that one screen call takes for this k.
    std::size_t block_for(std::uint64_t k) const noexcept;

    const api::View2D<T>& exact_rows() const noexcept { return rows_; }
    std::uint64_t id(std::size_t p) const noexcept { return ids_ ? ids_[p] : p; }
    const float* values() const noexcept { return values_.data(); }
    const float* norms() const noexcept { return norms_.data(); }
    const double* centre() const noexcept { return centre_.data(); }
    float relative() const noexcept { return relative_; }
    float absolute() const noexcept { return absolute_; }

private:
    api::View2D<T> rows_{};
    const std::uint32_t* ids_ = nullptr;
    api::DistanceKind kind_ = api::DistanceKind::Euclidean;
    std::size_t n_ = 0;
    std::size_t d_ = 0;
    std::vector<double> centre_;
    std::vector<float> values_;
    std::vector<float> norms_;
    float relative_ = 0;
    float absolute_ = 0;
};

// Work buffers of one screening task, reused from block to block.
template <class T>
struct ScreenScratch {
    struct Candidate {
        std::uint32_t row;
        float lower;
    };
    std::vector<float> queries;  // block x d, moved and rounded
    std::vector<float> qnorms;
    std::vector<float> products;  // block x tile
    std::vector<float> uppers;    // block x k: max-heaps of the smallest upper bounds
    std::vector<float> thresholds;
    std::vector<float> seeds;  // a sample of the upper bounds of a first tile
    std::vector<std::vector<Candidate>> candidates;
    std::vector<std::uint8_t> served;
    std::vector<NeighborList<T>> lists;  // the answer of each query of the block
    KnnHeap<T> heap;
};

// The k-nearest list of each query qs[p] (p < count <= rows.block_for(k);
// each query holds rows.cols() values) into s.lists[p]: the k nearest data
// rows plus every further one at the k-th distance, sorted by (distance,
// id), as a full scan with the exact kernel gives it. s.served[p] is 0 for a
// query the screen cannot bound (its list is then empty).
template <class T>
void screen_knn(const ScreenedRows<T>& rows, const T* const* qs, std::size_t count, std::uint64_t k,
                ScreenScratch<T>& s);

// The k-nearest list of every prepared row against all rows into
// lists[position] (the rows' own positions; the ids in the lists are the
// rows' ids), as screen_knn gives them, spread over the pool. Each product
// of two blocks of rows serves the queries of both, so the products cost
// half of those of screen_knn over all rows. The rows' own values are the
// queries (prepare has checked them). Interruption as for_each_row gives it.
template <class T>
std::optional<api::Error> screen_knn_all_points(const ScreenedRows<T>& rows, std::uint64_t k,
                                                std::vector<NeighborList<T>>& lists);

// The range list of each query qs[p] (count <= rows.block_for(0)) into
// s.lists[p]: every data row whose exact distance is <= radius (a NaN
// radius finds nothing), sorted by (distance, id). s.served as above.
template <class T>
void screen_range(const ScreenedRows<T>& rows, const T* const* qs, std::size_t count, T radius, ScreenScratch<T>& s);

}  // namespace search
