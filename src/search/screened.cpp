// Reference: the index's own search of one query, search::search_knn_with / search_range_into (src/search/query.cpp).
// Forced by: fewer than kMinScreenQueries queries in a call, or fewer columns than the bars below (screen_pays).
// Differential test: tests/test_search.py, test_wide_searches_equal_brute_force, test_wide_knn_with_non_finite_values*.
#include "search/screened.hpp"

namespace search {

namespace {

// Below these dimensions the kind's own search is as fast as the screen on
// spread-out data; the screen's cost hardly depends on the data. The
// symmetric all-points screen beats the trees from fewer columns (on 20k
// and 100k normal rows: the kd-tree's lists from 5 columns, the vantage-point
// and cover trees' from 4; the bars keep a margin for data that suits the
// trees better).
constexpr std::size_t kKdScreenDims = 12;
constexpr std::size_t kTreeScreenDims = 8;
constexpr std::size_t kKdAllPointsDims = 8;
constexpr std::size_t kTreeAllPointsDims = 6;
// Fewer rows, or fewer queries against a linear scan, are not worth the
// copy the screen makes of the data.
constexpr std::size_t kMinScreenRows = 64;
constexpr std::size_t kMinScreenQueries = 16;

}  // namespace

template <class T>
bool screen_pays(const SearchIndex<T>& index, api::DistanceKind distance, std::size_t queries, ScreenUse use) {
    if (!screen_distance(distance) || index.n < kMinScreenRows || queries < kMinScreenQueries) return false;
    const bool all = use == ScreenUse::AllPointsKnn;
    switch (index.kind) {
        case IndexKind::LinearScan: return true;
        case IndexKind::KdTree: return index.d >= (all ? kKdAllPointsDims : kKdScreenDims);
        case IndexKind::VPTree:
        case IndexKind::CoverTree: return index.d >= (all ? kTreeAllPointsDims : kTreeScreenDims);
    }
    return false;
}

template <class T>
std::optional<ScreenedRows<T>> screen_for(const SearchIndex<T>& index, const api::View2D<T>& data,
                                          api::DistanceKind distance, bool kd_own, std::size_t queries,
                                          ScreenUse use) {
    if (!screen_pays(index, distance, queries, use)) return std::nullopt;
    if (kd_own) {
        return ScreenedRows<T>::prepare(*own_rows(index), nullptr, distance);
    }
    if (data.rows != index.n) return std::nullopt;
    return ScreenedRows<T>::prepare(data, nullptr, distance);
}

template bool screen_pays<float>(const SearchIndex<float>&, api::DistanceKind, std::size_t, ScreenUse);
template bool screen_pays<double>(const SearchIndex<double>&, api::DistanceKind, std::size_t, ScreenUse);
template std::optional<ScreenedRows<float>> screen_for<float>(const SearchIndex<float>&, const api::View2D<float>&,
                                                              api::DistanceKind, bool, std::size_t, ScreenUse);
template std::optional<ScreenedRows<double>> screen_for<double>(const SearchIndex<double>&,
                                                                const api::View2D<double>&, api::DistanceKind, bool,
                                                                std::size_t, ScreenUse);

}  // namespace search
