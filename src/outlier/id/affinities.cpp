// Perplexity-calibrated affinities of stochastic outlier selection.
#include <cmath>
#include <limits>
#include <optional>

#include "outlier/id/detectors.hpp"

namespace outlier {

namespace {

// For an iteration whose normaliser Z underflows (or whose 1 / Z overflows)
// although the distribution exp(-beta d_j) / Z is well defined: computes it
// as exp(-beta (d_j - d_min)) normalised, where the nearest entries keep
// weight 1, into p and returns its entropy ln Z' + beta sum (d_j - d_min) p_j.
// Returns nothing, leaving p alone, when beta is not positive or no
// distance is finite.
std::optional<double> shifted_distribution(std::span<const double> d, double beta, std::vector<double>& p) {
    if (!(beta > 0)) return std::nullopt;
    double d_min = std::numeric_limits<double>::infinity();
    for (double x : d)
        if (x < d_min) d_min = x;
    if (!std::isfinite(d_min)) return std::nullopt;
    double z = 0;
    for (std::size_t j = 0; j < d.size(); ++j) {
        const double t = d[j] - d_min;
        p[j] = t == 0 ? 1.0 : std::exp(-(beta * t));
        z += p[j];
    }
    const double r = 1 / z;
    double tsum = 0;
    for (std::size_t j = 0; j < d.size(); ++j) {
        p[j] = p[j] * r;
        tsum += (d[j] - d_min) * p[j];
    }
    return std::log(z) + beta * tsum;
}

}  // namespace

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
        }
        // Every weight underflowed, or Z is below 1 / DBL_MAX so that the
        // products are infinite or NaN: take this beta's distribution with
        // the kernel shifted by the smallest distance. A target below what
        // the distances allow (perplexity below 1) thus ends concentrated on
        // the nearest entries, and a reachable one is still met where the
        // distances are large against their differences.
        if (z <= 0 || std::isinf(1 / z))
            if (auto shifted = shifted_distribution(d, beta, p)) h = *shifted;
        if (std::fabs(h - target) < 1e-5) return p;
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
