// The angle-based detectors (ABOD, FastABOD, LB-ABOD), the subspace outlier
// degree, the correlation outlier probabilities, LOCI and approximate LOCI. Rows are read as
// contiguous runs: callers pass views whose rows are contiguous.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api/result.hpp"
#include "api/view.hpp"
#include "outlier/common.hpp"
#include "outlier/result.hpp"

namespace outlier {

// The polynomial kernel (x.y * 1 + 0)^degree of degree 1, 2 or 3, or (degree
// 0) the plain dot product of the rows.
struct AbodKernel {
    int degree = 2;

    template <class T>
    T operator()(const T* x, const T* y, std::size_t m) const noexcept {
        T s = 0;
        for (std::size_t j = 0; j < m; ++j) s += x[j] * y[j];
        if (degree == 0) return s;
        const T t = s * T(1) + T(0);
        if (degree == 1) return t;
        if (degree == 2) return t * t;
        return t * (t * t);
    }
};

// "linear", "poly2" or "poly3" (already lower-cased); nothing for any other.
std::optional<AbodKernel> abod_kernel_from_name(std::string_view name) noexcept;

// The angle-based outlier factor of row a over the candidate rows (a itself
// skipped): the weighted variance of the angles; +inf when undefined.
template <class T>
T abof_with_kernel(const api::View2D<T>& data, std::uint64_t a, std::span<const std::uint64_t> candidates,
                   const AbodKernel& kernel);

template <class T>
api::Result<OutlierResult<T>> abod(const api::View2D<T>& data, const AbodKernel& kernel);
template <class T>
api::Result<OutlierResult<T>> fast_abod(const Neighbourhood<T>& nb, std::uint64_t k, const AbodKernel& kernel);
// The plain form passes the degree-0 kernel.
template <class T>
api::Result<OutlierResult<T>> lb_abod(const api::View2D<T>& data, std::uint64_t k, std::uint64_t l,
                                      const AbodKernel& kernel);

template <class T>
api::Result<OutlierResult<T>> sod(const Neighbourhood<T>& nb, std::uint64_t k, double alpha);

enum class CopDistribution : unsigned char { ChiSquared = 0, Gamma = 1 };
std::optional<CopDistribution> cop_distribution_from_name(std::string_view name) noexcept;

template <class T>
api::Result<OutlierResult<T>> cop(const Neighbourhood<T>& nb, std::uint64_t k, double expect,
                                  CopDistribution distribution);

// The local correlation integral over the critical radii up to rmax.
template <class T>
api::Result<OutlierResult<T>> loci(const Neighbourhood<T>& nb, T rmax, std::uint64_t nmin, T alpha);

// Approximate LOCI over g grids; at most 32 columns when there are rows.
template <class T>
api::Result<OutlierResult<T>> aloci(const api::View2D<T>& data, std::uint64_t nmin, std::uint64_t alpha,
                                    std::uint64_t g, std::uint64_t seed);

}  // namespace outlier
