// Simple kernel-density LOF: the mean kernel density of a row's neighbours
// over the row's own, each neighbour's bandwidth being its k-distance.
#include <cmath>
#include <limits>
#include <vector>

#include "outlier/density.hpp"

namespace outlier {

// Estimates a density per row as the mean of kernel values over its neighbours, then divides the
// mean density of those neighbours by the row's own. The bandwidth belongs to the neighbour, not
// to the row being scored, so all k-distances are computed before any density, and all densities
// before any score. With no rows or no usable k, each score is 1.
template <class T>
api::Result<OutlierResult<T>> simple_kernel_density_lof(const Neighbourhood<T>& nb, std::uint64_t k,
                                                        DensityKernel kernel) {
    const std::size_t n = nb.rows();
    const std::uint64_t k_eff = effective_k(k, n);
    if (n == 0 || k_eff == 0) return make_result(std::vector<T>(n, T(1)), "KDLOF");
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
            const double bw = kd[e.index];
            // A neighbour with k-distance 0 sits on duplicates; the whole density becomes infinite
            // here, before a division by zero.
            if (bw <= 0.0) return inf;
            // Dividing by bw to the power dim keeps the kernel's mass constant as it widens: a
            // bandwidth of 2 in 3 dimensions divides by 8.
            sum += kernel_density(kernel, static_cast<double>(e.distance) / bw) / std::pow(bw, dim);
        }
        return sum / static_cast<double>(list.size());
    });
    auto scores = map_points<T>(n, [&](std::size_t i) {
        const auto& list = N[i];
        const double m = mean_over(list, density);
        const double D = density[i];
        if (D > 0.0 && D < inf) {
            const double q = m / D;
            return static_cast<T>(q > 0.0 ? q : 0.0);  // a NaN quotient gives 0
        }
        // Settles infinity over infinity as 1, and a finite neighbour mean over an infinite
        // density as 0.
        if (D == inf) return std::isinf(m) ? T(1) : T(0);
        // Reached when the row's own density is 0 or NaN, where no ratio can be formed.
        return T(1);
    });
    return make_result(std::move(scores), "KDLOF");
}

template api::Result<OutlierResult<float>> simple_kernel_density_lof<float>(const Neighbourhood<float>&,
                                                                            std::uint64_t, DensityKernel);
template api::Result<OutlierResult<double>> simple_kernel_density_lof<double>(const Neighbourhood<double>&,
                                                                              std::uint64_t, DensityKernel);

}  // namespace outlier
