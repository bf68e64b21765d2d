// OPTICS over a search index, and the Xi extraction of clusters from its
// reachability plot.
#pragma once

#include <cstdint>
#include <vector>

#include "api/result.hpp"
#include "search/index.hpp"

namespace cluster {

// The five columns of one OPTICS run. Only `ordering` is in processing
// order; the others are indexed by point id. An absent core distance is NaN,
// an absent predecessor -1 (absent exactly where the reachability is +inf).
template <class T>
struct OpticsResult {
    std::vector<std::uint64_t> ordering;
    std::vector<T> reachability;
    std::vector<T> core_distance;
    std::vector<std::int64_t> predecessor;
    std::vector<std::int64_t> labels;  // DBSCAN-style at eps: clusters 0, 1, ..., noise -1
};

// OPTICS (Ankerst et al., 1999) with the neighbourhoods of the index at eps.
// Points are taken up in index order by the scan and, after a core point,
// from the seed heap by (reachability, id) ascending; a point's core distance
// is the min_points-th smallest distance of its neighbourhood (itself
// included), absent below min_points neighbours; reachabilities only
// decrease, and only strictly. Fails "eps must be non-negative" and
// "min_points must be greater than 0". One range query per point; returns
// "interrupted" when interrupted (checked before every point taken up).
template <class T>
api::Result<OpticsResult<T>> optics(const search::SearchIndex<T>& index, const search::SearchContext<T>& context,
                                    T eps, std::uint64_t min_points);

// Xi clusters (Ankerst et al., 1999, section 4.3) as one label per point id:
// intervals of the reachability plot between steep-down and steep-up areas
// (steepness 1 - xi, computed in T), at least min_points positions long,
// ends corrected by the predecessors; shorter intervals claim their points
// first and the labels 0, 1, ... follow that order; unclaimed points are -1.
// Fails "xi must be in (0, 1)" and "min_points must be greater than 0".
template <class T>
std::vector<std::int64_t> extract_xi(const OpticsResult<T>& result, T xi, std::uint64_t min_points);

}  // namespace cluster
