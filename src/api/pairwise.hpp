// Every pairwise distance between the rows of a matrix.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "api/distance.hpp"
#include "api/result.hpp"
#include "api/view.hpp"

namespace api {

// The n × n matrix, row-major, written into out (n² values; its previous
// contents do not matter): entries (i, j) and (j, i), i ≤ j, both hold
// distance(x_i, x_j), computed once with the smaller row index first; the
// diagonal is computed, not set to 0. Work is spread over the pool, and each
// part of `out` is first written by the thread that computes it. Stops at an
// interruption (checked before every block of pairs) and returns it; `out`
// is then partly written.
template <class T>
Status square_distances_into(const View2D<T>& rows, DistanceKind kind, T* out);

// The n(n-1)/2 distances below the diagonal in lower-triangle row order,
// written into out: the pair j < i at i(i-1)/2 + j holds distance(x_i, x_j),
// larger index first. Stops at an interruption as the square does.
template <class T>
Status condensed_distances_into(const View2D<T>& rows, DistanceKind kind, T* out);

// The same, handing every block of the result to written(first_row, rows,
// first_column, columns) as soon as it holds its values, on the thread that
// wrote it, while the block is still in that thread's cache: in each row i of
// the block, the pairs j in [first_column, min(first_column + columns, i)).
// The blocks cover every pair once and arrive in no particular order.
template <class T>
Status condensed_distances_into(const View2D<T>& rows, DistanceKind kind, T* out,
                                const std::function<void(std::size_t, std::size_t, std::size_t, std::size_t)>& written);

// Distances of one row to many rows held in panels of eight, the layout in
// which the blocked forms read the rows they pair: row j's value at column c
// lies at (j / 8) 8d + 8c + j % 8. For the kernels whose panels hold the
// rows' own values and nothing else (every kernel computed in lanes but
// hellinger and the cosine family); the form (lanes, 32- or 64-byte
// registers) is chosen once, as for the blocked forms.
template <class T>
class PanelDistances {
public:
    // Nothing for a kernel that needs more than the rows' values.
    static std::optional<PanelDistances> of(DistanceKind kind);

    // out[j] = the distance of a to row j for j < count, bit for bit the
    // kernel's eval; the panels run whole up to the one that holds row
    // count - 1, and out has room up to the next multiple of 8 (the
    // padding's values land there). Several threads may call it at once.
    void operator()(const T* a, const T* panels, std::size_t count, std::size_t d, T* out) const;

private:
    PanelDistances() = default;

    DistanceKind kind_ = DistanceKind::Euclidean;
    bool wide_ = false;
    bool widest_ = false;
};

// Both compute each distance with the kernel's own operation order, so their
// values are those of the kernel's eval bit for bit (NaN results aside, whose
// sign and payload follow the operand order the compiler picks where two
// NaNs meet in an addition). They run blocks of pairs with the pairs in
// vector lanes, in 32-byte registers for the (squared) Euclidean kernels
// where the processor has AVX2. The environment variable
// DOVARURI_PAIRWISE_FORM set to "lanes" keeps them to 16-byte lanes, and set
// to "rows" runs the plain row-by-row form (one batch of the distance
// kernels per row, then the square's mirror copy): the reference the
// blocked forms are tested against.

}  // namespace api
