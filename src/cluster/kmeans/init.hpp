// Initial centres of the k-means runs: k distinct random rows, the first k
// rows, k-means++ and k-geometric++ seeding, or the caller's fixed centres.
// Every random step draws from the initialisation's Pcg32 in a fixed order,
// so a seed gives the same centres on every machine and pool size.
#pragma once

#include <cstdint>
#include <span>

#include "api/csr.hpp"
#include "api/view.hpp"
#include "cluster/kmeans/types.hpp"

namespace cluster::kmeans {

// Writes the k initial centres into `centers` (k x d) for any kind. The ++
// kinds choose the first centre with draw_below(n) and every further one with
// probability proportional to the squared distance (k-means++) or the
// distance (k-geometric++) to the nearest centre chosen so far; when every
// point coincides with a chosen centre (zero total weight) the next centre is
// drawn uniformly with draw_below(n), and non-finite distances end the seeding
// with a runtime error. Random with k > n and First with k > n fail internal
// assertions; the ++ kinds with n = 0 fail "cannot sample empty range".
template <math::Float T>
api::Status init_centers(KMeansInit<T>& init, const api::View2D<T>& data, api::OwnedMatrix<T>& centers,
                         std::size_t k);

// The ++ seeding of init_centers that also records, for every point, the
// index of its nearest chosen centre (the earliest on ties; a NaN distance
// never replaces) and the squared distance to it. The caller fills `dist`
// with +inf and `labels` with 0. Fixed centres are copied and the records left
// unchanged; Random and First fail "Distances not provided by this
// initialization.". Same centres and draws as init_centers.
template <math::Float T>
api::Status init_centers_with_nearest(KMeansInit<T>& init, const api::View2D<T>& data,
                                      api::OwnedMatrix<T>& centers, std::size_t k, std::span<T> dist,
                                      std::span<std::uint64_t> labels);

// The ++ seeding of init_centers that also records, for every point, its
// nearest and second-nearest chosen centre with the squared distances to them:
// a newly chosen centre strictly nearer than the recorded nearest moves that
// one to second place, otherwise one strictly nearer than the recorded second
// replaces it (a NaN distance changes nothing). The caller fills the labels
// with 0 and the distances with +inf. Fixed centres are copied and nothing is
// recorded; Random and First fail "Distances not provided by this
// initialization.". Same centres and draws as init_centers.
template <math::Float T>
api::Status init_centers_with_two_nearest(KMeansInit<T>& init, const api::View2D<T>& data,
                                          api::OwnedMatrix<T>& centers, std::size_t k,
                                          std::span<std::uint64_t> nearest, std::span<std::uint64_t> second,
                                          std::span<T> nearest_sq, std::span<T> second_sq);

// The ++ seeding of init_centers that also writes the distance (the square
// root of the squared distance) from every point p to every chosen centre c
// into bounds[p * k + c], the last centre included. Same rules for the other
// kinds as init_centers_with_two_nearest.
template <math::Float T>
api::Status init_centers_with_all_distances(KMeansInit<T>& init, const api::View2D<T>& data,
                                            api::OwnedMatrix<T>& centers, std::size_t k, std::span<T> bounds);

// The weighted choice of the next ++ centre from the running minimum squared
// distances (their square roots when `geometric`) with the given total:
// u uniform in [0, 1), U = total * u, walk U -= w_j and take the first j where
// U < 0; when the walk ends without, the rest is taken off the total and the
// draw repeated (a bounded number of times, then the last positive weight).
template <math::Float T>
std::size_t weighted_draw(math::Pcg32& g, std::span<const T> min_dist, bool geometric, T total);

// k distinct rows drawn with sample_distinct_indices, in the order drawn.
template <math::Float T>
void random_init_centers(math::Pcg32& g, const api::View2D<T>& data, api::OwnedMatrix<T>& centers, std::size_t k);

// The same for the rows of a sparse matrix: centre t is row idx[t] expanded
// (zero where nothing is stored; a column stored twice keeps its later value).
template <math::Float T>
void random_init_centers(math::Pcg32& g, const api::CsrMatrix<T>& csr, api::OwnedMatrix<T>& centers,
                         std::size_t k);

// out[j] = squared distance (eight lanes for d > 3, plain sum otherwise) of
// `center` to row j of the row-contiguous `rows`, on the shared pool in
// chunks of ceil(n / pool size) rows. Values do not depend on the chunking.
template <math::Float T>
void sq_distances_to_center(std::span<const T> center, const api::View2D<T>& rows, std::span<T> out);

}  // namespace cluster::kmeans
