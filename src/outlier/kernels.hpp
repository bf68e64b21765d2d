// The smoothing kernels of the kernel-density detectors: one-dimensional,
// each integrating to 1, evaluated in double precision in a fixed order so
// that every detector gets the same values to the last bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace outlier {

enum class DensityKernel : std::uint8_t { Uniform, Triangular, Epanechnikov, Biweight, Triweight, Cosine, Gaussian };

inline constexpr std::string_view kKernelNames[] = {"uniform",   "triangular", "epanechnikov", "biweight",
                                                    "triweight", "cosine",     "gaussian"};

// The kernel of an already lower-cased name; nothing for any other text (no
// trimming, no aliases).
inline std::optional<DensityKernel> density_kernel_named(std::string_view lowered) noexcept {
    for (std::size_t i = 0; i < std::size(kKernelNames); ++i)
        if (lowered == kKernelNames[i]) return static_cast<DensityKernel>(i);
    return std::nullopt;
}

inline std::string unknown_kernel_message(std::string_view lowered) {
    return "unknown kernel '" + std::string(lowered) +
           "', valid values are: uniform, triangular, epanechnikov, biweight, triweight, cosine, gaussian";
}

// K(u). The support tests are ordered comparisons: a NaN argument gives 0
// for the bounded kernels and NaN for the Gaussian; +-inf gives 0 for all.
inline double kernel_density(DensityKernel kernel, double u) noexcept {
    const double a = std::fabs(u);
    switch (kernel) {
        case DensityKernel::Uniform:
            return (a > 1.0 || std::isnan(a)) ? 0.0 : 0.5;
        case DensityKernel::Triangular:
            return (a > 1.0 || std::isnan(a)) ? 0.0 : 1.0 - a;
        case DensityKernel::Epanechnikov:
            return a < 1.0 ? (1.0 - u * u) * 0.75 : 0.0;
        case DensityKernel::Biweight: {
            if (!(a < 1.0)) return 0.0;
            const double w = 1.0 - u * u;
            return (w * w) * 0.9375;
        }
        case DensityKernel::Triweight: {
            if (!(a < 1.0)) return 0.0;
            const double w = 1.0 - u * u;
            return (w * (w * w)) * 1.09375;
        }
        case DensityKernel::Cosine:
            return a < 1.0 ? std::cos((a * 3.141592653589793) * 0.5) * 0.7853981633974483 : 0.0;
        case DensityKernel::Gaussian:
            return std::exp(a * (a * -0.5)) * 0.3989422804014327;
    }
    return 0.0;
}

}  // namespace outlier
