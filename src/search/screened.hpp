// Where the searches use the matrix-product screen (search/screen.hpp): the
// choice per index kind, distance, dimension and number of queries, and the
// parallel loop over blocks of queries that the all-points lists, the
// neighbour caches and the batch queries share.
//
// The screen returns exactly what a full scan with the exact kernel returns.
// For finite data that is also what every index kind returns for a
// k-nearest search (the lists are sorted by distance and then by index, and
// every kind measures with the same kernel), and for a range search of the
// kd-tree and the linear scan (sorted the same way); a range list of the
// vantage-point and cover trees orders equal distances by its walk, so a
// screened range list with equal distances is left to the tree.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "api/interrupt.hpp"
#include "api/parallel.hpp"
#include "search/index.hpp"
#include "search/query.hpp"
#include "search/rows.hpp"
#include "search/screen.hpp"

namespace search {

// What a screen serves: query rows against the data, or the k-nearest lists
// of every data row against all rows (the symmetric screen, which needs half
// the products and so pays from fewer columns).
enum class ScreenUse { Queries, AllPointsKnn };

// True when screening `queries` query rows pays for this index and distance
// (a distance the screen serves, enough rows, and a dimension at which the
// product beats the kind's own search).
template <class T>
bool screen_pays(const SearchIndex<T>& index, api::DistanceKind distance, std::size_t queries,
                 ScreenUse use = ScreenUse::Queries);

// The screen's data side for searches of `index` over `data` with
// `distance`: for a kd-tree reading its own copy (`kd_own`), that copy (in
// point order, own_rows). Nothing when the screen does not pay or cannot
// bound the data (a row that is not finite, among others).
template <class T>
std::optional<ScreenedRows<T>> screen_for(const SearchIndex<T>& index, const api::View2D<T>& data,
                                          api::DistanceKind distance, bool kd_own, std::size_t queries,
                                          ScreenUse use = ScreenUse::Queries);

// The work buffers of one block task.
template <class T>
struct ScreenTask {
    ScreenScratch<T> screen;
    SearchScratch<T> search;
    std::vector<const T*> queries;
};

// Calls emit(i, list) for every query i < q with its list (a NeighborList<T>&
// that emit may move from): k-nearest lists for k (`range` false) or range
// lists for radius (`range` true), computed by the screen in blocks of
// queries spread over the pool; a query the screen cannot bound, or that
// `accept(list)` refuses, gets fallback(i, search scratch) instead (which
// returns its list). query_row(i) gives the values of query i. Each block
// checks for interruption before its products (the flag) and after them
// (api::interruption()); the first error ends the loop. emit returns
// nothing or an std::optional<api::Error>: an error from it ends the loop
// too.
template <class T, class QueryRow, class Accept, class Fallback, class Emit>
std::optional<api::Error> screened_each(const ScreenedRows<T>& rows, std::size_t q, QueryRow&& query_row, bool range,
                                        std::uint64_t k, T radius, Accept&& accept, Fallback&& fallback,
                                        Emit&& emit) {
    // Blocks as large as the screen takes, but at least about four per thread
    // (so that threads that finish early find more), and of no fewer than 16
    // queries (a product of fewer rows costs more to set up than it saves).
    constexpr std::size_t kBlocksPerThread = 4;
    constexpr std::size_t kMinBlockQueries = 16;
    const std::size_t threads = api::parallel::current_pool_size();
    const std::size_t share = (q + kBlocksPerThread * threads - 1) / (kBlocksPerThread * threads);
    const std::size_t block = std::min(rows.block_for(range ? 0 : k), std::max<std::size_t>(share, kMinBlockQueries));
    const std::size_t blocks = (q + block - 1) / block;
    return for_each_row<ScreenTask<T>>(blocks, [&](std::size_t b, ScreenTask<T>& t) -> std::optional<api::Error> {
        if (auto e = api::interrupted_now()) return e;
        const std::size_t first = b * block, count = std::min(block, q - first);
        t.queries.resize(count);
        for (std::size_t p = 0; p < count; ++p) t.queries[p] = query_row(first + p);
        if (range)
            screen_range(rows, t.queries.data(), count, radius, t.screen);
        else
            screen_knn(rows, t.queries.data(), count, k, t.screen);
        if (auto e = api::interruption()) return *e;
        auto emit_checked = [&](std::size_t i, NeighborList<T>& list) -> std::optional<api::Error> {
            if constexpr (std::is_void_v<decltype(emit(i, list))>) {
                emit(i, list);
                return std::nullopt;
            } else {
                return emit(i, list);
            }
        };
        for (std::size_t p = 0; p < count; ++p) {
            NeighborList<T>& list = t.screen.lists[p];
            std::optional<api::Error> failed;
            if (t.screen.served[p] && accept(list)) {
                failed = emit_checked(first + p, list);
            } else {
                NeighborList<T> own = fallback(first + p, t.search);
                failed = emit_checked(first + p, own);
            }
            if (failed) return failed;
        }
        return std::nullopt;
    });
}

// The k-nearest lists of every prepared row against all rows (the rows
// being the data itself): emit(id, list) for each row, in position order,
// after the symmetric screen (screen_knn_all_points) has made them all; or,
// when that screen's bounds would not fit in memory or k >= n, by
// screened_each with the rows as queries.
template <class T, class Emit>
std::optional<api::Error> screened_all_points(const ScreenedRows<T>& rows, std::uint64_t k, Emit&& emit) {
    constexpr std::size_t kBoundBudget = std::size_t{1} << 26;  // floats of the per-row upper bounds
    const std::size_t held = static_cast<std::size_t>(std::min<std::uint64_t>(k, rows.rows()));
    const auto bound_floats = api::checked_mul(rows.rows(), held);
    // With k >= n every row is a candidate of every query: blocks of
    // queries then hold only their own candidates at a time.
    if (held == rows.rows() || !bound_floats || *bound_floats > kBoundBudget) {
        return screened_each(
            rows, rows.rows(), [&](std::size_t p) { return rows.exact_rows().row_start(p); }, false, k, T(0),
            [](const NeighborList<T>&) { return true; },
            [](std::size_t, SearchScratch<T>&) -> NeighborList<T> {
                api::fail_check("the prepared rows are all finite", __FILE__, __LINE__);
            },
            [&](std::size_t p, NeighborList<T>& list) { emit(rows.id(p), list); });
    }
    std::vector<NeighborList<T>> lists;
    if (auto failed = screen_knn_all_points(rows, k, lists)) return failed;
    for (std::size_t p = 0; p < lists.size(); ++p) emit(rows.id(p), lists[p]);
    return std::nullopt;
}

// True when a sorted range list has no two equal distances (its order is
// then the same for every kind).
template <class T>
bool distances_distinct(const NeighborList<T>& list) {
    for (std::size_t i = 1; i < list.size(); ++i)
        if (!(list[i - 1].distance < list[i].distance)) return false;
    return true;
}

}  // namespace search
