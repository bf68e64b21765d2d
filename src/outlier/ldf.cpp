// Local density factor: kernel densities over reachability distances with
// bandwidth h times each neighbour's k-distance; the score is the mean
// neighbour density over (own density + c times that mean).
#include <cmath>
#include <limits>
#include <vector>

#include "outlier/density.hpp"

namespace outlier {

// Works in two passes, because a row's score needs its neighbours' densities: the first fills a
// density for every row from the k-distances, the second compares each row with the mean over its
// list. Infinity marks a density whose bandwidth would be degenerate, and the second pass resolves
// it by cases before dividing.
template <class T>
api::Result<OutlierResult<T>> local_density_factor(const Neighbourhood<T>& nb, std::uint64_t k, double h, double c,
                                                   DensityKernel kernel) {
    const std::size_t n = nb.rows();
    const std::uint64_t k_eff = effective_k(k, n);
    if (n == 0 || k_eff == 0) return make_result(std::vector<T>(n, T(1)), "LDF");
    auto lists = neighbour_lists(nb, k_eff);
    if (!lists) return std::move(lists).error();
    const auto& N = *lists;
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> kd = k_distances(N);
    const double dim = static_cast<double>(nb.context.data.cols);
    const auto density = map_points<double>(n, [&](std::size_t i) {
        const auto& list = N[i];
        if (list.empty()) return 0.0;
        double sum = 0.0;
        for (const auto& e : list) {
            check_row(e.index, kd.size());
            const double k_dist = kd[e.index];
            // One neighbour with a zero, infinite or NaN k-distance makes the whole density
            // infinite, since no usable bandwidth follows from it.
            if (!(k_dist > 0.0 && k_dist < inf)) return inf;
            const double bw = k_dist * h;
            const double dist = static_cast<double>(e.distance);
            // Takes the larger of the distance and the neighbour's k-distance, and the latter for
            // NaN. With k_dist = 2 and h = 0.5, a distance of 1.5 becomes 2 and the kernel sees 2
            // / 1 = 2, beyond the support of the bounded kernels.
            const double reach = (std::isnan(dist) || !(dist > k_dist)) ? k_dist : dist;
            sum += kernel_density(kernel, reach / bw) / std::pow(bw, dim);
        }
        return sum / static_cast<double>(list.size());
    });
    auto scores = map_points<T>(n, [&](std::size_t i) {
        const auto& list = N[i];
        const std::size_t b = list.size();
        const double m = mean_over(list, density);
        const double D = density[i];
        // Infinite over infinite counts as an even match, 1; a finite mean against an infinite
        // density gives 0.
        if (std::isinf(D)) return std::isinf(m) ? T(1) : T(0);
        const double den = D + m * c;
        if (std::isinf(den)) return std::isinf(m) ? T(1) : T(0);
        if (b == 0) return den > 0.0 ? T(1) : T(0);
        // With m = 2, D = 1 and c = 0.5 the score is 2 / 2 = 1; as D falls to 0 it rises towards 1
        // / c. When both densities are 0 the test avoids 0 / 0.
        return den > 0.0 ? static_cast<T>(m / den) : T(0);
    });
    return make_result(std::move(scores), "LDF");
}

template api::Result<OutlierResult<float>> local_density_factor<float>(const Neighbourhood<float>&, std::uint64_t,
                                                                       double, double, DensityKernel);
template api::Result<OutlierResult<double>> local_density_factor<double>(const Neighbourhood<double>&, std::uint64_t,
                                                                         double, double, DensityKernel);

}  // namespace outlier
