// Many searches at once, one per row, spread over the shared pool: the
// batch queries behind SearchIndex.knn and SearchIndex.radius_search (query
// rows against a data matrix), and the neighbour lists of every point of a
// data set that the detectors start from.
//
// All of them stop at the first error: a row that finds the interruption
// flag (or its run's cancellation) set ends with "interrupted", no row is
// started after that, and the lists already made are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "search/index.hpp"

namespace search {

// The data, queries and distance of one batch call. `data` and `queries`
// have contiguous rows; `data` is the matrix the index was built on (the
// entry has checked its shape). `distance` is what the rows measure with:
// for the uncached linear scan the index's own distance; for a kd-tree one
// of its three metrics.
template <class T>
struct BatchInput {
    api::View2D<T> data;
    api::View2D<T> queries;
    api::DistanceKind distance;
};

// k-nearest lists of every query row, written as rows of two q x k tables:
// cell (i, j) receives entry j of row i's list for j below both k and the
// list's length; the caller fills the tables with -1 and +inf first. With
// exclude_self each row asks for k + 1 neighbours (k itself for the largest
// k) and drops every entry whose index equals its row number. The cache
// plays no part: each row is searched for its own point.
template <class T>
api::Status knn_batch(const SearchIndex<T>& index, const BatchInput<T>& in, std::uint64_t k, bool exclude_self,
                      std::span<std::int64_t> out_indices, std::span<T> out_distances);

// Range lists of every query row (every point at distance <= radius,
// ordered as the index kind orders its range lists), with the row's own
// index removed under exclude_self. The lists count their bytes as they are
// kept: a MemoryError (api::growth_refusal) once they pass the room the
// process has left (the memory it may hold less what it holds already).
template <class T>
api::Result<std::vector<NeighborList<T>>> radius_batch(const SearchIndex<T>& index, const BatchInput<T>& in,
                                                       T radius, bool exclude_self);

// The k-nearest list of every row of the context's data by search_knn with
// k_query. Unless keep_self, each list loses every entry of the point's own
// index and is then cut to its first k_final entries; with keep_self it is
// kept whole, ties included. A point checks for interruption before its
// query (api::interrupted_now) and after it (api::interruption). A MemoryError before
// any search when the n lists of min(k, n) entries (k_query with keep_self,
// else k_final) cannot be held.
template <class T>
api::Result<std::vector<NeighborList<T>>> knn_all_points(const SearchIndex<T>& index, const SearchContext<T>& context,
                                                         std::uint64_t k_query, bool keep_self, std::uint64_t k_final);

// True when knn_all_points (k > 0) or range_all_points (k = 0) would make
// the lists of every point with the matrix-product screen rather than one
// search per point (a screened distance at a dimension where it pays, and
// no cache that answers k; data that cannot be screened still falls back).
template <class T>
bool all_points_screen_pays(const SearchIndex<T>& index, const SearchContext<T>& context, std::uint64_t k);

// The range list of every row of the context's data by search_range; unless
// keep_self the point's own entries are removed. Lists are never cut; they
// are refused as radius_batch's once they pass the room the process has
// left, counting `held_per_entry` bytes more for each entry (what the caller
// will make of the lists and hold beside them).
template <class T>
api::Result<std::vector<NeighborList<T>>> range_all_points(const SearchIndex<T>& index,
                                                           const SearchContext<T>& context, T radius, bool keep_self,
                                                           std::size_t held_per_entry = 0);

}  // namespace search
