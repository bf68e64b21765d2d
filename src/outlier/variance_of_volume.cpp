// Variance of volume: the sample variance of the normalised k-distance ball
// volumes of a row and its neighbours.
#include <cmath>
#include <vector>

#include "math/gamma.hpp"
#include "outlier/density.hpp"

namespace outlier {

// Gives each row the volume of the ball that reaches its last neighbour, scales the volumes by
// their overall mean, and scores a row by how much its own volume and its neighbours' volumes
// differ. Scaling needs the volumes of all rows, so it runs between the two parallel steps. Equal
// volumes score 0, while missing neighbours score 1.
template <class T>
api::Result<OutlierResult<T>> variance_of_volume(const Neighbourhood<T>& nb, std::uint64_t k) {
    const std::size_t n = nb.rows();
    const std::uint64_t k_eff = effective_k(k, n);
    if (n == 0 || k_eff == 0) return make_result(std::vector<T>(n, T(1)), "VarianceOfVolume");
    auto lists = neighbour_lists(nb, k_eff);
    if (!lists) return std::move(lists).error();
    const auto& N = *lists;
    const double d = static_cast<double>(nb.context.data.cols);
    // pow(c r, d) is the volume of the d-ball of radius r.
    const double c = 1.7724538509055159 * std::pow(std::exp(math::ln_gamma(d / 2.0 + 1.0)), -1.0 / d);
    auto w = map_points<double>(n, [&](std::size_t i) {
        if (N[i].empty()) return 0.0;
        const double r = static_cast<double>(N[i].back().distance);
        return r > 0.0 ? std::pow(c * r, d) : 0.0;
    });
    double total = 0.0;
    for (double v : w) total += v;
    // Makes the mean volume 1, so units cancel: volumes 1, 3 and 8 get the factor 3 / 12 and
    // become 0.25, 0.75 and 2.
    const double f = total > 0.0 ? static_cast<double>(n) / total : 1.0;
    for (double& v : w) v = f * v;
    auto scores = map_points<T>(n, [&](std::size_t i) {
        const auto& list = N[i];
        const std::size_t m = list.size();
        if (m == 0) return T(1);
        const double v = w[i];
        double sum = v;
        for (const auto& e : list) {
            check_row(e.index, w.size());
            sum += w[e.index];
        }
        const double mean = sum / static_cast<double>(m + 1);
        double s = (v - mean) * (v - mean);
        for (const auto& e : list) s += (w[e.index] - mean) * (w[e.index] - mean);
        // The sample has m + 1 values, so m is the divisor: a volume of 1 with neighbours at 2 and
        // 3 has mean 2 and scores 2 / 2 = 1.
        const double score = s / static_cast<double>(m);
        // Volumes can overflow in high dimensions; an infinite or NaN result becomes 1.
        if (!std::isfinite(s) || !std::isfinite(score)) return T(1);
        return static_cast<T>(score);
    });
    return make_result(std::move(scores), "VarianceOfVolume");
}

template api::Result<OutlierResult<float>> variance_of_volume<float>(const Neighbourhood<float>&, std::uint64_t);
template api::Result<OutlierResult<double>> variance_of_volume<double>(const Neighbourhood<double>&, std::uint64_t);

}  // namespace outlier
