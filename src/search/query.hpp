// One k-nearest or range search of a query point by the kind of an index:
// the step that search_knn, search_range, the caches and the batch queries
// share. The distance kernel is chosen here, once per query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "search/heaps.hpp"
#include "search/index.hpp"

namespace search {

// Work buffers of the searches, kept by loops that run many queries.
template <class T>
struct SearchScratch {
    KnnHeap<T> heap;
    KdScratch<T> kd;
    VpScratch<T> vp;
    CoverScratch<T> cover;
    std::vector<T> distances;  // linear scans
    NeighborList<T> list;      // range results
    NeighborList<T> outside;   // range hits among the rows a tree keeps out
    NeighborList<T> merged;    // the tree's range list with those hits
};

// Where the candidate rows come from: the rows of a caller's matrix
// (contiguous rows, the data the index was built on) read with `distance`,
// or, for a kd-tree, its own copy (`kd_own_rows`; `rows` then unused).
// With `twin` (kd_twin_for of the index and `distance`), a vantage-point or
// cover tree takes the k-nearest lists of the queries the twin takes
// (kd_twin_takes) from the twin, and their range lists too where no two
// distances in them are equal (only then is the walk's order of the list
// the order by distance and index).
template <class T>
struct RowSource {
    api::View2D<T> rows;
    api::DistanceKind distance;
    bool kd_own_rows = false;
    const KdTwin<T>* twin = nullptr;
};

// The k-nearest search of point q into s.heap; the caller finishes with
// s.heap.sort_in_place() or into_sorted(). Linear scans offer rows 0 .. n-1
// of the source, n the index's point count. The uncached linear scan's
// refusal is the caller's business (the batch queries scan it). A caller
// that reads only the first `read` entries of the list says so: a query at
// NaN distance from every point, whose list is every point in index order,
// then measures and lists only the first `read` points, and a query at +inf
// or NaN from every point (query_reach) stops measuring once it holds
// `read` points at +inf (the list's first `read` entries are the same
// either way).
template <class T>
void knn_of_point(const SearchIndex<T>& index, std::span<const T> q, const RowSource<T>& src, std::uint64_t k,
                  SearchScratch<T>& s, std::size_t read = std::numeric_limits<std::size_t>::max());

// The range search of point q into s.list, sorted as the kind sorts. With
// `sorted` false every kind leaves the list in the order it found it (the
// same entries; for callers that only count or visit them all).
template <class T>
void range_of_point(const SearchIndex<T>& index, std::span<const T> q, const RowSource<T>& src, T radius,
                    SearchScratch<T>& s, bool sorted = true);

// search_knn and search_range with the caller's scratch (index.hpp states
// the rules); loops over many queries keep one scratch per pool piece.
// search_knn_with passes `read` to knn_of_point.
template <class T>
NeighborList<T> search_knn_with(const SearchIndex<T>& index, const SearchQuery<T>& query, std::uint64_t k,
                                SearchScratch<T>& s, std::size_t read = std::numeric_limits<std::size_t>::max());
// The range list left in s.list, without a copy: for loops that only read
// it; with `sorted` false in any order (see range_of_point).
template <class T>
void search_range_into(const SearchIndex<T>& index, const SearchQuery<T>& query, T radius, SearchScratch<T>& s,
                       bool sorted = true);
template <class T>
NeighborList<T> search_range_with(const SearchIndex<T>& index, const SearchQuery<T>& query, T radius,
                                  SearchScratch<T>& s);

}  // namespace search
