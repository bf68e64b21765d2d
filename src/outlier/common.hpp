// What the neighbour-based detectors share: the index they query (obtained
// only when a query is made, so that calls which make none accept any index),
// the neighbour lists of every point, and per-point loops that stop at the
// first error.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "api/parallel.hpp"
#include "api/result.hpp"
#include "search/batch.hpp"
#include "search/context.hpp"
#include "search/index.hpp"
#include "search/query.hpp"
#include "search/rows.hpp"

namespace outlier {

template <class T>
struct Neighbourhood {
    const search::SearchContext<T>& context;
    // The index of this precision; an index of the other precision fails an
    // internal check when it is asked for.
    std::function<const search::SearchIndex<T>&()> index;

    std::size_t rows() const noexcept { return context.data.rows; }
};

// min(k, n - 1), 0 without rows.
inline std::uint64_t effective_k(std::uint64_t k, std::size_t n) noexcept {
    if (n == 0) return 0;
    return k < n - 1 ? k : static_cast<std::uint64_t>(n - 1);
}

// The k_eff nearest other points of every point: k_eff + 1 asked, the point
// itself removed, the list cut to k_eff entries.
template <class T>
api::Result<std::vector<search::NeighborList<T>>> neighbour_lists(const Neighbourhood<T>& nb, std::uint64_t k_eff) {
    return search::knn_all_points(nb.index(), nb.context, k_eff + 1, false, k_eff);
}

// Calls point(i, list) with the k_eff-nearest list of each point i, without
// keeping the lists, and collects its values in row order. The flag is
// tested before each query and api::interruption() after it; the first error
// ends the loop.
template <class T, class R, class Point>
api::Result<std::vector<R>> map_knn(const Neighbourhood<T>& nb, std::uint64_t k_eff, Point&& point) {
    const auto& index = nb.index();
    std::vector<R> out(nb.rows());
    if (search::all_points_screen_pays(index, nb.context, k_eff + 1)) {
        // Lists made in blocks by the matrix-product screen are kept for
        // the while: the same lists, much sooner.
        auto lists = neighbour_lists(nb, k_eff);
        if (!lists) return std::move(lists).error();
        api::parallel::for_each_index(out.size(), [&](std::size_t i) { out[i] = point(i, (*lists)[i]); });
        return out;
    }
    // Each list is read up to its first k_eff entries once the point itself
    // is removed.
    auto failed = search::for_each_row<search::SearchScratch<T>>(index, out.size(), [&](std::size_t i, auto& s) {
        if (auto e = api::interrupted_now()) return e;
        search::NeighborList<T> list =
            search::search_knn_with(index, search::SearchQuery<T>::of_row(nb.context, i), k_eff + 1, s,
                                    static_cast<std::size_t>(std::min<std::uint64_t>(k_eff, nb.rows())) + 1);
        std::size_t w = 0;
        for (const auto& e : list)
            if (e.index != i) list[w++] = e;
        list.resize(w < k_eff ? w : static_cast<std::size_t>(k_eff));
        if (auto e = api::interruption()) return e;
        out[i] = point(i, list);
        return std::optional<api::Error>();
    });
    if (failed) return std::move(*failed);
    return out;
}

// The same with the range list (every point within radius, itself included)
// of each point.
template <class T, class R, class Point>
api::Result<std::vector<R>> map_range(const Neighbourhood<T>& nb, T radius, Point&& point) {
    std::vector<R> out(nb.rows());
    if (out.empty()) return out;
    const auto& index = nb.index();
    auto failed = search::for_each_row<search::SearchScratch<T>>(index, out.size(), [&](std::size_t i, auto& s) {
        if (auto e = api::interrupted_now()) return e;
        search::search_range_into(index, search::SearchQuery<T>::of_row(nb.context, i), radius, s);
        if (auto e = api::interruption()) return e;
        out[i] = point(i, s.list);
        s.list.clear();
        return std::optional<api::Error>();
    });
    if (failed) return std::move(*failed);
    return out;
}

// fn(i) for every row on the shared pool, collected in row order; no
// interruption check (the passes after the neighbourhood run to their end).
template <class R, class F>
std::vector<R> map_points(std::size_t n, F&& fn) {
    std::vector<R> out(n);
    api::parallel::for_each_index(n, [&](std::size_t i) { out[i] = fn(i); });
    return out;
}

// Neighbour row numbers come from the index; one beyond the data (an index
// built on other rows) is refused before it is looked up.
inline void check_row(std::uint64_t row, std::size_t n) {
    VN_CHECK(row < n, "assertion failed: index < dim");
}

}  // namespace outlier
