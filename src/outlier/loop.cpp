// Local outlier probabilities: the spread (root mean square neighbour
// distance) of a row against the mean spread of its neighbours, normalised
// over the data set and mapped through the error function.
#include <cmath>
#include <vector>

#include "math/gamma.hpp"
#include "outlier/density.hpp"

namespace outlier {

// Turns neighbour distances into probabilities in passes that each need the one before complete: a
// spread per row, its excess over the neighbours' mean spread (plof), one scale for the whole data
// set (nplof), and the final mapping. Because of that shared scale, changing one row can shift the
// scores of the others. Data of at most one row scores 0 without a search.
template <class T>
api::Result<OutlierResult<T>> local_outlier_probabilities(const Neighbourhood<T>& nb, std::uint64_t k, double m) {
    VN_CHECK(k > 0, "k must be greater than 0");
    const std::size_t n = nb.rows();
    auto finish = [](std::vector<T>&& scores) {
        auto r = make_result(std::move(scores), "LoOP");
        r.theoretical_maximum = T(1);
        return r;
    };
    if (n <= 1) return finish(std::vector<T>(n, T(0)));
    auto lists = neighbour_lists(nb, effective_k(k, n));
    if (!lists) return std::move(lists).error();
    const auto& N = *lists;
    const auto spread = map_points<T>(n, [&](std::size_t i) {
        if (N[i].empty()) return T(0);
        T sum = 0;
        for (const auto& e : N[i]) sum += e.distance * e.distance;
        return std::sqrt(sum / static_cast<T>(N[i].size()));
    });
    const auto plof = map_points<double>(n, [&](std::size_t i) {
        if (N[i].empty()) return 0.0;
        T sum = 0;
        for (const auto& e : N[i]) {
            check_row(e.index, spread.size());
            sum += spread[e.index];
        }
        const T mean = sum / static_cast<T>(N[i].size());
        // Neighbours that are all duplicates have a mean spread of 0; this avoids the division,
        // and the negated test catches NaN too.
        if (!(mean > T(0))) return 0.0;
        // A spread of 3 against a mean of 2 gives 0.5; a spread of 1 gives -0.5, raised to 0
        // below, so rows denser than their surroundings count as inliers.
        const double d = static_cast<double>(spread[i] / mean) - 1.0;
        return d > 0.0 ? d : 0.0;  // a NaN difference gives 0
    });
    double q = 0.0;
    for (double v : plof) q += v * v;
    double nplof = m * std::sqrt(q / static_cast<double>(n));
    // When no row has an excess the scale is 0; using 1 keeps the later division from being 0 / 0.
    if (nplof <= 0.0) nplof = 1.0;
    const double denominator = nplof * 1.4142135623730951;
    auto scores = map_points<T>(n, [&](std::size_t i) {
        double z = plof[i] / denominator;
        if (!(z > 0.0)) z = 0.0;
        if (z == 0.0) return T(0);
        if (std::isinf(z)) return T(1);
        // For z >= 0 this equals erf(z). A plof equal to nplof gives z of about 0.707 and a
        // probability of about 0.68.
        const double p = math::regularized_lower_gamma(0.5, z * z);
        return static_cast<T>(p > 0.0 ? p : 0.0);
    });
    return finish(std::move(scores));
}

template api::Result<OutlierResult<float>> local_outlier_probabilities<float>(const Neighbourhood<float>&,
                                                                              std::uint64_t, double);
template api::Result<OutlierResult<double>> local_outlier_probabilities<double>(const Neighbourhood<double>&,
                                                                                std::uint64_t, double);

}  // namespace outlier
