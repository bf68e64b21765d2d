// Squared distances from one centre to a run of centres stored by coordinate
// (column j of coordinate c at coord[c * stride + j]).
//
// Each distance is summed in exactly the order of
// math::squared_euclidean_distance (eight partial sums over the coordinates
// below 8 * floor(d / 8), combined left to right, then the remaining
// coordinates one by one), but with one centre per vector lane, so a whole
// run advances together; every value is bit for bit the per-pair kernel's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cluster::hierarchical {

// The longest run one call may cover.
inline constexpr std::size_t kColumnTile = 64;

// out[i] = D(q, column i) for i < count <= kColumnTile, where column i has
// its coordinates at coord[c * stride + i]; near[i] = 1 where
// out[i] * scale <= limit, else 0 (also for NaN). Returns whether some
// near[i] is 1, so that a caller looking for values up to a bound can pass
// over a run at once, and otherwise over its zero flags eight at a time.
template <class T>
bool squared_distance_columns(const T* q, std::size_t d, const T* coord, std::size_t stride, std::size_t count,
                              T scale, T limit, T* out, std::uint8_t* near);

// How filtered_distance_columns bounds a linkage value from below.
enum class ColumnFilter { Plain, Product, Variance };

// out[i] = D(q, column i) as above; near[i] = 1 where the linkage value from
// a cluster of size na (inv_a = 1 / na) to column i's cluster (size[i],
// inv[i] = 1 / size[i]) can be at most limit: Plain tests
// out[i] <= limit; Product (a value of at least D / (1/na + 1/nb)) tests
// out[i] <= limit * (inv_a + inv[i]); Variance (at least
// D / ((1/na + 1/nb) (na + nb))) tests
// out[i] <= limit * (inv_a + inv[i]) * (na + size[i]). The caller widens
// limit by far more than the rounding of these bounds. Returns whether some
// near[i] is 1; when none is, `out` and `near` may be left unfinished (a run
// whose partial sums already rule out every column is not measured to the
// end).
template <class T>
bool filtered_distance_columns(const T* q, std::size_t d, const T* coord, std::size_t stride, std::size_t count,
                               ColumnFilter filter, T limit, T inv_a, T na, const T* inv, const T* size, T* out,
                               std::uint8_t* near);

// Prim's update of a run of points not yet in a tree against the new tree
// point q: where D(q, column i) < nearest[i], nearest[i] becomes it and
// from[i] becomes `current`. Returns the smallest nearest[i] of the run
// (+inf when none is below it).
template <class T>
T nearest_update_columns(const T* q, std::size_t d, const T* coord, std::size_t stride, std::size_t count,
                         T* nearest, std::uint32_t* from, std::uint32_t current);

// values[i] = sqrt(values[i]) for i < count, as std::sqrt rounds it.
template <class T>
void square_roots(T* values, std::size_t count);

}  // namespace cluster::hierarchical
