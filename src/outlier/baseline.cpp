// Reference detectors: a constant, a random score, and the distance of each
// row from the mean of the data or from the origin.
#include <vector>

#include "api/interrupt.hpp"
#include "math/chacha.hpp"
#include "outlier/detectors.hpp"

namespace outlier {

template <class T>
OutlierResult<T> zero_scores(std::size_t n) {
    std::vector<T> scores(n);
    api::parallel::for_each_index(n, [&](std::size_t i) { scores[i] = T(0); });
    return make_result(std::move(scores), "Random outlier score");
}

template <class T>
api::Result<OutlierResult<T>> random_scores(std::size_t n, std::uint64_t seed) {
    math::ChaCha12 rng(seed);
    std::vector<T> scores;
    // One stream in row order: a single thread draws, checking as it goes.
    // The scores are appended, so that their pages are first touched
    // between checks too (hundreds of megabytes for tens of millions of
    // rows, seconds to zero at once on a loaded machine).
    scores.reserve(n);
    api::WorkChecks checks;
    for (std::size_t i = 0; i < n; ++i) {
        if (checks(1)) return *checks.error();
        const double u = static_cast<double>(rng.next_u64() >> 11) * 0x1p-53;
        scores.push_back(static_cast<T>(u));
    }
    return make_result(std::move(scores), "Random outlier score");
}

namespace {

template <class T>
std::vector<T> distances_to(const api::View2D<T>& data, const api::DistanceFunction<T>& distance,
                            const std::vector<T>& reference) {
    const std::span<const T> ref(reference);
    return map_points<T>(data.rows, [&](std::size_t i) { return distance.distance(api::row(data, i), ref); });
}

}  // namespace

template <class T>
OutlierResult<T> distance_from_center(const api::View2D<T>& data, const api::DistanceFunction<T>& distance) {
    const std::size_t n = data.rows;
    if (n == 0) return make_result(std::vector<T>{}, "Distance from center");
    std::vector<T> centre(data.cols, T(0));
    for (std::size_t i = 0; i < n; ++i) {
        auto r = api::row(data, i);
        for (std::size_t j = 0; j < data.cols; ++j) centre[j] += r[j];
    }
    const T count = static_cast<T>(n);
    for (T& c : centre) c /= count;
    return make_result(distances_to(data, distance, centre), "Distance from center");
}

template <class T>
OutlierResult<T> distance_from_origin(const api::View2D<T>& data, const api::DistanceFunction<T>& distance) {
    const std::vector<T> origin(data.cols, T(0));
    return make_result(distances_to(data, distance, origin), "Distance from origin");
}

#define VN_BASELINES(T)                                                                                   \
    template OutlierResult<T> zero_scores<T>(std::size_t);                                                \
    template api::Result<OutlierResult<T>> random_scores<T>(std::size_t, std::uint64_t);                  \
    template OutlierResult<T> distance_from_center<T>(const api::View2D<T>&, const api::DistanceFunction<T>&); \
    template OutlierResult<T> distance_from_origin<T>(const api::View2D<T>&, const api::DistanceFunction<T>&);
VN_BASELINES(float)
VN_BASELINES(double)
#undef VN_BASELINES

}  // namespace outlier
