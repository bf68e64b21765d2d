// Perplexity-calibrated affinities of stochastic outlier selection.
#include <cmath>
#include <limits>

#include "outlier/id/detectors.hpp"

namespace outlier {

std::vector<double> sos_affinities(std::span<const double> d, double perplexity) {
    const std::size_t m = d.size();
    std::vector<double> p(m);
    if (m == 0) return p;
    const double target = perplexity > 0 ? std::log(perplexity) : (perplexity <= 0 ? 0.0 : perplexity);
    double sum = 0;
    std::size_t counted = 0;
    for (double x : d)
        if (0 < x && x < std::numeric_limits<double>::infinity()) {
            sum += x;
            ++counted;
        }
    double beta = 1;
    if (std::isfinite(sum) && sum > 0 && counted >= 2)
        beta = (perplexity * (0.5 / sum)) * static_cast<double>(counted - 1);
    double lo = -std::numeric_limits<double>::infinity(), hi = std::numeric_limits<double>::infinity();
    for (int iteration = 1;; ++iteration) {
        double z = 0;
        for (std::size_t j = 0; j < m; ++j) {
            p[j] = std::exp(-(d[j] * beta));
            z += p[j];
        }
        double h;
        if (z <= 0) {
            for (double& x : p) x = 0;
            h = -std::numeric_limits<double>::infinity();
        } else {
            const double r = 1 / z;
            double dsum = 0;
            for (std::size_t j = 0; j < m; ++j) {
                p[j] = p[j] * r;
                dsum += d[j] * p[j];
            }
            h = std::log(z) + beta * dsum;
            if (std::fabs(h - target) < 1e-5) return p;
        }
        if (iteration == 50) return p;
        if (h - target > 0) {
            lo = beta;
            beta = std::isinf(hi) ? beta + beta : (beta + hi) * 0.5;
        } else {
            hi = beta;
            beta = std::isinf(lo) ? beta * 0.5 : (beta + lo) * 0.5;
        }
    }
}

}  // namespace outlier
