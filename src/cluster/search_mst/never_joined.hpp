// Groups of rows that no finite reach joins: rows of two different groups
// lie at +inf or NaN distance from each other under the call's distance, so
// a construction that joins only at finite reaches can never join them, and
// its components are complete once each group has become one. The count of
// such groups bounds the components left from below; the Boruvka passes
// stop there instead of searching on to +inf from every point of the last
// components to prove that nothing else joins.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "api/distance.hpp"
#include "search/context.hpp"
#include "search/index.hpp"

namespace cluster::search_mst {

// The number of groups of the context's rows between which every distance
// is +inf or NaN (a lower bound on the components that joins at finite
// reaches can leave), at least 1:
//  - where search::nonfinite_rows_stand_alone: every row with a NaN or an infinity
//    is a group of its own, the finite rows one more;
//  - chebyshev passes over NaN differences: on rows without NaN, two rows
//    whose infinities differ (a coordinate infinite in one and finite in
//    the other, or of opposite signs) differ by +inf there, while rows with
//    the same infinities are measured over their finite coordinates alone.
//    The groups are the distinct patterns of infinities. A row with a NaN
//    may lie at a finite distance from any row: then all rows are one group;
//  - any other distance: the rows with a NaN where NaN propagates each
//    stand alone (at NaN distance from every row), the others are one group.
template <class T>
std::size_t groups_never_joined(const search::SearchContext<T>& context) {
    const api::View2D<T>& data = context.data;
    const std::size_t n = data.rows;
    if (n == 0 || context.distance == nullptr) return 1;
    const api::DistanceKind kind = context.distance->kind();
    auto finite = [](std::span<const T> row) {
        return std::all_of(row.begin(), row.end(), [](T x) { return std::isfinite(x); });
    };
    if (search::nonfinite_rows_stand_alone(kind) || search::nan_propagates(kind)) {
        const bool nonfinite_alone = search::nonfinite_rows_stand_alone(kind);
        std::size_t alone = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::span<const T> row = api::row(data, i);
            if (nonfinite_alone ? !finite(row) : search::has_nan(row)) ++alone;
        }
        return alone + (alone < n ? 1 : 0);
    }
    if (kind != api::DistanceKind::Chebyshev) return 1;
    // Chebyshev: the infinities of each row with one (infinity_pattern),
    // sorted and counted once per distinct pattern.
    std::vector<std::vector<std::int64_t>> patterns;
    bool finite_rows = false;
    for (std::size_t i = 0; i < n; ++i) {
        const std::span<const T> row = api::row(data, i);
        if (search::has_nan(row)) return 1;
        if (finite(row)) {
            finite_rows = true;
            continue;
        }
        patterns.push_back(search::infinity_pattern(row));
    }
    std::sort(patterns.begin(), patterns.end());
    const auto distinct = static_cast<std::size_t>(std::unique(patterns.begin(), patterns.end()) - patterns.begin());
    return distinct + (finite_rows ? 1 : 0);
}

}  // namespace cluster::search_mst
