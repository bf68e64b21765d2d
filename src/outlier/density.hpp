// The density detectors beyond the local outlier factor family: local
// outlier probabilities, influenced outlierness, the connectivity outlier
// factor, the variance of volume and the three kernel-density detectors.
#pragma once

#include <cstdint>
#include <optional>

#include "outlier/common.hpp"
#include "outlier/kernels.hpp"
#include "outlier/result.hpp"

namespace outlier {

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
