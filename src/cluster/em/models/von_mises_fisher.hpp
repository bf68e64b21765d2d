// Von Mises-Fisher components for rows of unit length: a mean direction and
// a concentration, with the large-concentration form of the normalising
// constant and the closed-form concentration estimate.
#pragma once

#include <cmath>
#include <span>
#include <vector>

#include "cluster/em/models/constants.hpp"
#include "cluster/em/optimizer.hpp"

namespace cluster::em {

// ln C_d(κ) = (h ln κ − κ) − h ln 2π with h = d/2 − 1/2, or −(d/2) ln 2π for κ ≤ 0.
template <class T>
T vmf_log_constant(T kappa, std::size_t d) {
    const T dt = static_cast<T>(d);
    if (kappa > T(0)) {
        const T h = dt / T(2) - T(0.5);
        return (h * std::log(kappa) - kappa) - h * ln_2pi<T>;
    }
    return (dt * T(-0.5)) * ln_2pi<T>;
}

template <class T>
struct VonMisesFisherModel {
    static constexpr bool needs_mean_pass = false;

    std::vector<T> mean;
    std::vector<T> resultant;
    T kappa = 0;
    T total_weight = 0;
    T weight = 0;
    T log_normalizer = 0;

    // `row` is scaled to unit length when its length is positive.
    VonMisesFisherModel(std::span<const T> row, T kappa0, T w, T log_norm)
        : mean(row.begin(), row.end()), resultant(row.size(), T(0)), kappa(kappa0), weight(w),
          log_normalizer(log_norm) {
        T s = 0;
        for (T v : mean) s += v * v;
        if (s > T(0)) {
            const T r = std::sqrt(s);
            for (auto& v : mean) v = v / r;
        }
    }

    T log_density(std::span<const T> x) const {
        T dot = 0;
        const std::size_t d = mean.size();
        for (std::size_t j = 0; j < d; ++j) dot += mean[j] * x[j];
        return kappa * dot + log_normalizer;
    }

    void begin_accumulation() {
        total_weight = 0;
        std::fill(resultant.begin(), resultant.end(), T(0));
    }
    void accumulate_mean(std::span<const T>, T) {}
    void finish_means() {}

    template <class A = NativeArithmetic>
    void accumulate(std::span<const T> x, T w) {
        total_weight += w;
        const std::size_t d = resultant.size();
        for (std::size_t j = 0; j < d; ++j) resultant[j] += A::mul(w, x[j]);
    }

    void finalize_component(T a, T) {
        weight = std::fmax(a, machine_epsilon<T>);
        const T W = total_weight;
        const std::size_t d = mean.size();
        if (positive_finite(W)) {
            std::vector<T>& m = resultant;
            for (std::size_t i = 0; i < d; ++i) m[i] = m[i] / W;
            T s = 0;
            for (T v : m) s += v * v;
            const T r = std::sqrt(s);
            if (s > T(0))
                for (auto& v : m) v = v / r;
            std::copy(m.begin(), m.end(), mean.begin());
            const T one_minus = T(1) - r * r;
            if (std::fabs(one_minus) > machine_epsilon<T>) {
                kappa = std::fmax((r * static_cast<T>(d) - r * r * r) / one_minus, T(0));
            } else {
                kappa = T(0);
            }
        }
        log_normalizer = std::log(weight) + vmf_log_constant<T>(kappa, d);
    }
};

}  // namespace cluster::em
