// The density detectors beyond the local outlier factor family: local
// outlier probabilities, influenced outlierness, the connectivity outlier
// factor, the variance of volume and the three kernel-density detectors.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "outlier/common.hpp"
#include "outlier/kernels.hpp"
#include "outlier/result.hpp"

namespace outlier {

// The distance of the last entry of every list (0 for an empty one), widened.
template <class T>
std::vector<double> k_distances(const std::vector<search::NeighborList<T>>& lists) {
    std::vector<double> kd(lists.size());
    for (std::size_t i = 0; i < lists.size(); ++i)
        kd[i] = lists[i].empty() ? 0.0 : static_cast<double>(lists[i].back().distance);
    return kd;
}

// The mean of values over the rows of a list, summed in list order; 0 for an
// empty list. Row numbers are checked by whoever filled values from the list.
template <class T>
double mean_over(const search::NeighborList<T>& list, const std::vector<double>& values) {
    if (list.empty()) return 0.0;
    double sum = 0.0;
    for (const auto& e : list) sum += values[e.index];
    return sum / static_cast<double>(list.size());
}

template <class T>
api::Result<OutlierResult<T>> local_outlier_probabilities(const Neighbourhood<T>& nb, std::uint64_t k, double m);
template <class T>
api::Result<OutlierResult<T>> influence_outlier(const Neighbourhood<T>& nb, std::uint64_t k, double m);
template <class T>
api::Result<OutlierResult<T>> connectivity_outlier_factor(const Neighbourhood<T>& nb, std::uint64_t k);
template <class T>
api::Result<OutlierResult<T>> variance_of_volume(const Neighbourhood<T>& nb, std::uint64_t k);
template <class T>
api::Result<OutlierResult<T>> simple_kernel_density_lof(const Neighbourhood<T>& nb, std::uint64_t k,
                                                        DensityKernel kernel);
template <class T>
api::Result<OutlierResult<T>> local_density_factor(const Neighbourhood<T>& nb, std::uint64_t k, double h, double c,
                                                   DensityKernel kernel);

struct KdeosParams {
    std::uint64_t kmin = 0;
    std::uint64_t kmax = 0;
    DensityKernel kernel = DensityKernel::Gaussian;
    double min_bandwidth = 0.0;
    double scale = 1.0;
    std::optional<std::uint64_t> idim;
};
template <class T>
api::Result<OutlierResult<T>> kdeos(const Neighbourhood<T>& nb, const KdeosParams& p);

}  // namespace outlier
