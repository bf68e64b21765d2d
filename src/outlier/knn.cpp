// Detectors scored from the k nearest neighbours or the range neighbourhood
// of every point: kNN outlier score, weighted kNN, kNN distance deviation,
// local isolation coefficient, DB outlier score and detection, and ODIN.
#include <cmath>
#include <limits>
#include <vector>

#include "outlier/detectors.hpp"

namespace outlier {

// Each detector turns neighbour lists into one score per row, in one of two ways. Where a row's
// own list is enough, a callback reduces it during the search; the distance deviation, the
// isolation coefficient and ODIN fetch all lists first and then walk them. Lists run from nearest
// to farthest, so the last entry holds the k-distance. A failed search is returned before a result
// is built, and inputs too small to have neighbours get fixed scores.
template <class T>
api::Result<OutlierResult<T>> knn_outlier(const Neighbourhood<T>& nb, std::uint64_t k) {
    // Tested before the empty-data return, so k = 0 fails even when there are no rows.
    VN_CHECK(k > 0, "k must be greater than 0");
    const std::uint64_t k_eff = effective_k(k, nb.rows());
    if (nb.rows() == 0) return make_result(std::vector<T>{}, "kNN Outlier Score");
    auto scores = map_knn<T, T>(nb, k_eff, [](std::size_t, const search::NeighborList<T>& list) {
        return list.empty() ? T(0) : list.back().distance;
    });
    if (!scores) return std::move(scores).error();
    return make_result(std::move(*scores), "kNN Outlier Score");
}

template <class T>
api::Result<OutlierResult<T>> weighted_knn(const Neighbourhood<T>& nb, std::uint64_t k) {
    VN_CHECK(k > 0, "k must be greater than 0");
    const std::uint64_t k_eff = effective_k(k, nb.rows());
    if (nb.rows() == 0) return make_result(std::vector<T>{}, "WeightedKNN");
    auto scores = map_knn<T, T>(nb, k_eff, [](std::size_t, const search::NeighborList<T>& list) {
        // Negative zero is the exact identity of floating-point addition: starting from +0 would
        // turn a sum of negative zeros into +0.
        T sum = -T(0);
        for (const auto& e : list) sum += e.distance;
        return sum;
    });
    if (!scores) return std::move(scores).error();
    return make_result(std::move(*scores), "WeightedKNN");
}

namespace {

template <class T>
T k_distance(const search::NeighborList<T>& list) {
    return list.empty() ? T(0) : list.back().distance;
}

}  // namespace

// Divides a row's k-distance by that of its farthest listed neighbour: 3 against 1.5 scores 2, and
// values near 1 mean the two lie in similarly dense places.
template <class T>
api::Result<OutlierResult<T>> knn_distance_deviation(const Neighbourhood<T>& nb, std::uint64_t k) {
    const std::size_t n = nb.rows();
    if (n == 0) return make_result(std::vector<T>{}, "kNNDensityDiff");
    const std::uint64_t k_eff = effective_k(k, n);
    auto lists = neighbour_lists(nb, k_eff);
    if (!lists) return std::move(lists).error();
    std::vector<T> kdist(n);
    // Filled for all rows before scoring starts, because the callback reads the entry of another
    // row.
    for (std::size_t p = 0; p < n; ++p) kdist[p] = k_distance((*lists)[p]);
    auto scores = map_points<T>(n, [&](std::size_t i) {
        const auto& list = (*lists)[i];
        if (!list.empty()) {
            const std::uint64_t o = list.back().index;
            check_row(o, n);
            if (kdist[o] > T(0)) return kdist[i] / kdist[o];
        }
        // Reached when the divisor is not positive or the list is empty: a positive distance over
        // zero counts as infinite, and zero over zero as an even ratio of 1.
        return kdist[i] > T(0) ? std::numeric_limits<T>::infinity() : T(1);
    });
    return make_result(std::move(scores), "kNNDensityDiff");
}

// Adds the k-distance to the mean neighbour distance: distances 1, 2 and 3 score 3 + 2 = 5.
template <class T>
api::Result<OutlierResult<T>> local_isolation_coefficient(const Neighbourhood<T>& nb, std::uint64_t k) {
    const std::size_t n = nb.rows();
    const std::uint64_t k_eff = effective_k(k, n);
    // One return serves both cases, since the vector has n zeros and is empty when n is 0.
    if (n == 0 || k_eff == 0) return make_result(std::vector<T>(n, T(0)), "LIC");
    auto lists = neighbour_lists(nb, k_eff);
    if (!lists) return std::move(lists).error();
    auto scores = map_points<T>(n, [&](std::size_t i) {
        const auto& list = (*lists)[i];
        if (list.empty()) return T(0);
        T sum = -T(0);
        for (const auto& e : list) sum += e.distance;
        return list.back().distance + sum / static_cast<T>(list.size());
    });
    return make_result(std::move(scores), "LIC");
}

// The score is the share of rows outside the range neighbourhood: 3 entries among 10 rows give
// 0.7. The division is done in double and narrowed only at the end.
template <class T>
api::Result<OutlierResult<T>> db_outlier_score(const Neighbourhood<T>& nb, T d) {
    const std::size_t n = nb.rows();
    const double total = static_cast<double>(n);
    auto scores = map_range<T, T>(nb, d, [&](std::size_t, const search::NeighborList<T>& list) {
        return static_cast<T>(1.0 - static_cast<double>(list.size()) / total);
    });
    if (!scores) return std::move(scores).error();
    return make_result(std::move(*scores), "DBOutlierScore");
}

// floor((1 - p) n) as an unsigned count, saturated at both ends (NaN is 0).
inline std::uint64_t detection_threshold(double p, std::size_t n) {
    // For p = 0.75 and n = 10 this is floor(2.5) = 2.
    const double t = std::floor((1.0 - p) * static_cast<double>(n));
    // Written as a negation so that NaN lands here along with zero and negative values, as when p
    // is 1 or more.
    if (!(t > 0)) return 0;
    // The bound is 2^64, the first double too large for the type; converting it or anything above
    // would be undefined behaviour.
    if (t >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(t);
}

// Gives 1 to rows with strictly fewer range neighbours than the threshold: at a threshold of 2,
// one neighbour is flagged and two are not, and a threshold of 0 flags no row.
template <class T>
api::Result<OutlierResult<T>> db_outlier_detection(const Neighbourhood<T>& nb, T d, double p) {
    const std::size_t n = nb.rows();
    if (n == 0) {
        auto r = make_result(std::vector<T>{}, "DBOutlierDetection");
        r.baseline = T(1);
        return r;
    }
    const std::uint64_t threshold = detection_threshold(p, n);
    auto scores = map_range<T, T>(nb, d, [&](std::size_t, const search::NeighborList<T>& list) {
        return static_cast<std::uint64_t>(list.size()) < threshold ? T(1) : T(0);
    });
    if (!scores) return std::move(scores).error();
    return make_result(std::move(*scores), "DBOutlierDetection");
}

// Counts how many lists a row appears in, as a fraction of k_eff: named in 3 lists with k_eff = 4,
// it scores 0.75. Rows that few others name are the outliers, hence the ascending flag on both
// return paths.
template <class T>
api::Result<OutlierResult<T>> odin(const Neighbourhood<T>& nb, std::uint64_t k) {
    VN_CHECK(k > 0, "k must be greater than 0");
    const std::size_t n = nb.rows();
    if (n <= 1) {
        auto r = make_result(std::vector<T>(n, T(0)), "ODIN");
        r.ascending = true;
        return r;
    }
    const std::uint64_t k_eff = effective_k(k, n);
    auto lists = neighbour_lists(nb, k_eff);
    if (!lists) return std::move(lists).error();
    std::vector<std::uint64_t> counts(n, 0);
    for (const auto& list : *lists)
        for (const auto& e : list) {
            // The index is about to select a counter to write, so it must be checked first.
            check_row(e.index, n);
            ++counts[e.index];
        }
    // Multiplying by the reciprocal can differ from a division in the last bit: 3 counts at k_eff
    // = 10 give 0.30000000000000004 in double.
    const double inverse = 1.0 / static_cast<double>(k_eff);
    std::vector<T> scores(n);
    for (std::size_t j = 0; j < n; ++j) scores[j] = static_cast<T>(static_cast<double>(counts[j]) * inverse);
    auto r = make_result(std::move(scores), "ODIN");
    r.ascending = true;
    return r;
}

// The template bodies are defined here, so other translation units can link only to the
// instantiations listed; a new detector needs its own line.
#define VN_KNN_DETECTORS(T)                                                                                     \
    template api::Result<OutlierResult<T>> knn_outlier<T>(const Neighbourhood<T>&, std::uint64_t);              \
    template api::Result<OutlierResult<T>> weighted_knn<T>(const Neighbourhood<T>&, std::uint64_t);             \
    template api::Result<OutlierResult<T>> knn_distance_deviation<T>(const Neighbourhood<T>&, std::uint64_t);   \
    template api::Result<OutlierResult<T>> local_isolation_coefficient<T>(const Neighbourhood<T>&, std::uint64_t); \
    template api::Result<OutlierResult<T>> db_outlier_score<T>(const Neighbourhood<T>&, T);                     \
    template api::Result<OutlierResult<T>> db_outlier_detection<T>(const Neighbourhood<T>&, T, double);         \
    template api::Result<OutlierResult<T>> odin<T>(const Neighbourhood<T>&, std::uint64_t);
VN_KNN_DETECTORS(float)
VN_KNN_DETECTORS(double)
#undef VN_KNN_DETECTORS

}  // namespace outlier
