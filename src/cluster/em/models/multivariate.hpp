// Full-covariance Gaussian components in three computations of the M-step:
// online weighted update of mean and scatter (default), sums of rows and of
// outer products (textbook), mean pass then scatter pass (two-pass). Only
// the lower triangle is accumulated; finalisation mirrors it and refactorises.
#pragma once

#include <cmath>
#include <span>
#include <vector>

#include "cluster/em/models/common.hpp"
#include "cluster/em/models/constants.hpp"
#include "cluster/em/optimizer.hpp"

namespace cluster::em {

enum class MultivariateKind { Default, Textbook, TwoPass };

// Holds all three computations in one type, with if constexpr choosing the steps. During an M-step
// mean, total_weight and the lower triangle of covariance are accumulators; finalize_component
// turns them into parameters. The density reads factor and log_normalizer, not covariance, so a
// change to covariance has no effect until it is refactorised.
template <class T, MultivariateKind Kind>
struct MultivariateComponent {
    static constexpr bool needs_mean_pass = Kind == MultivariateKind::TwoPass;

    std::vector<T> mean;
    std::vector<T> scratch_mean;  // update buffer (default), distance scratch (all)
    std::vector<T> covariance;
    // Starts as zeros, which lets regularized_cholesky fall back to the identity if the initial
    // covariance cannot be factorised. After a failed M-step it still holds the previous factor.
    std::vector<T> factor;
    std::vector<T> prior_covariance;  // the initial covariance
    T weight = 0;
    T total_weight = 0;
    T dim_ln_2pi = 0;
    T log_normalizer = 0;
    T variance_floor = variance_floor_value<T>;
    // Shared by log_density and accumulate, so one component object must not run either of them on
    // two threads at once.
    mutable std::vector<T> distance_scratch;

    // The prior covariance is a copy of the initial covariance, as the
    // diagonal and spherical kinds carry their initial spread.
    MultivariateComponent(std::span<const T> m, std::span<const T> cov, T w)
        : mean(m.begin(), m.end()),
          scratch_mean(m.size(), T(0)),
          covariance(cov.begin(), cov.end()),
          factor(cov.size(), T(0)),
          prior_covariance(cov.begin(), cov.end()),
          weight(w),
          dim_ln_2pi(static_cast<T>(m.size()) * ln_2pi<T>),
          distance_scratch(m.size(), T(0)) {
        VN_CHECK(covariance.size() == mean.size() * mean.size(), "covariance size mismatch");
        // With d = 0 there is nothing to factorise, and cholesky_factor rejects that size; the
        // normaliser then stays 0.
        if (!mean.empty())
            log_normalizer =
                regularized_cholesky<T>(covariance, mean.size(), factor, variance_floor, weight, dim_ln_2pi);
    }

    T log_density(std::span<const T> x) const {
        const T m = squared_mahalanobis<T>(factor, mean, x, distance_scratch);
        return log_normalizer + T(-0.5) * m;
    }

    void begin_accumulation() {
        total_weight = 0;
        std::fill(mean.begin(), mean.end(), T(0));
        std::fill(covariance.begin(), covariance.end(), T(0));
    }

    void accumulate_mean(std::span<const T> x, T w) {
        if constexpr (Kind == MultivariateKind::TwoPass) {
            const std::size_t d = mean.size();
            for (std::size_t i = 0; i < d; ++i) mean[i] = w * x[i] + mean[i];
            total_weight += w;
        }
    }

    // Turns the sums into means between the two passes; the scatter pass measures its deviations
    // from them. A total that is not positive skips the division.
    void finish_means() {
        if constexpr (Kind == MultivariateKind::TwoPass) {
            if (!(total_weight > T(0))) return;
            const T g = T(1) / total_weight;
            for (auto& v : mean) v = g * v;
        }
    }

    template <class A = NativeArithmetic>
    void accumulate(std::span<const T> x, T w) {
        const std::size_t d = mean.size();
        if (w <= T(0)) return;
        if constexpr (Kind == MultivariateKind::Default) {
            const T next = total_weight + w;
            if (!positive_finite(next)) return;
            // The total grows before the test on tiny weights, so a row of weight 1e-10 or less
            // counts in the divisor but moves neither the mean nor the scatter.
            total_weight = next;
            if (w <= T(1e-10)) return;
            const T f = A::div(w, next);
            std::vector<T>& delta = distance_scratch;
            for (std::size_t i = 0; i < d; ++i) {
                delta[i] = x[i] - mean[i];
                scratch_mean[i] = mean[i] + A::mul(delta[i], f);
            }
            // Adds w·(x - new mean)·(x - old mean)ᵀ, lower triangle only. Rows (0,0) and (2,4)
            // with weight 1: the second has delta (2,4) and new mean (1,2), so for j = 1 e is 2
            // and the row gains 4 and 8. Divided by the total weight 2 this is covariance 2 and
            // variance 4.
            for (std::size_t j = 0; j < d; ++j) {
                const T e = A::mul(w, x[j] - scratch_mean[j]);
                T* row = covariance.data() + j * d;
                for (std::size_t l = 0; l <= j; ++l) row[l] += A::mul(e, delta[l]);
            }
            std::copy(scratch_mean.begin(), scratch_mean.end(), mean.begin());
        } else if constexpr (Kind == MultivariateKind::Textbook) {
            // The weighted row is built completely first, because the outer product below reads it
            // for each j.
            std::vector<T>& b = distance_scratch;
            for (std::size_t i = 0; i < d; ++i) {
                b[i] = A::mul(w, x[i]);
                mean[i] = b[i] + mean[i];
            }
            for (std::size_t j = 0; j < d; ++j) {
                T* row = covariance.data() + j * d;
                for (std::size_t l = 0; l <= j; ++l) row[l] += A::mul(b[j], x[l]);
            }
            total_weight += w;
        } else {
            // total_weight is left alone here, since accumulate_mean has already summed it.
            std::vector<T>& delta = distance_scratch;
            for (std::size_t i = 0; i < d; ++i) delta[i] = x[i] - mean[i];
            for (std::size_t j = 0; j < d; ++j) {
                const T e = A::mul(w, delta[j]);
                T* row = covariance.data() + j * d;
                for (std::size_t l = 0; l <= j; ++l) row[l] += A::mul(e, delta[l]);
            }
        }
    }

    void finalize_component(T a, T prior) {
        weight = std::fmax(a, machine_epsilon<T>);
        const std::size_t d = mean.size();
        const T W = total_weight;
        // Without rows the covariance stays zero. The regularisation below then raises its
        // diagonal to the floor of 1e-10, so the factor has 1e-5 on its diagonal.
        if (positive_finite(W)) {
            const T g = T(1) / W;
            // The textbook mean is still a sum here and has to be divided before the loops below
            // subtract its products.
            if constexpr (Kind == MultivariateKind::Textbook)
                for (auto& v : mean) v = g * v;
            if (!(prior > T(0))) {
                for (std::size_t i = 0; i < d; ++i)
                    for (std::size_t j = 0; j <= i; ++j) {
                        // For rows (0,0) and (2,4) the textbook sum of products is 8, giving 8/2 -
                        // 1·2 = 2; the other kinds hold the centred sum 4 and get 4/2 = 2.
                        T& c = covariance[i * d + j];
                        if constexpr (Kind == MultivariateKind::Textbook)
                            c = g * c - mean[i] * mean[j];
                        else
                            c = g * c;
                    }
            } else {
                // The bracket equals 2d + 4, so d = 2, W = 2 and prior = 1 give D = 10. The prior
                // covariance is added to the centred sum before this division.
                const T D = W + prior * ((static_cast<T>(d) + static_cast<T>(d + 2)) + T(2));
                for (std::size_t i = 0; i < d; ++i)
                    for (std::size_t j = 0; j <= i; ++j) {
                        T& c = covariance[i * d + j];
                        const T pc = prior * prior_covariance[i * d + j];
                        if constexpr (Kind == MultivariateKind::Textbook)
                            c = (c - W * mean[i] * mean[j] + pc) / D;
                        else
                            c = (c + pc) / D;
                    }
            }
        }
        for (std::size_t i = 0; i < d; ++i)
            for (std::size_t j = 0; j < i; ++j) covariance[j * d + i] = covariance[i * d + j];
        // Has to come last: it reads the weight and covariance set above, and it floors the
        // covariance in place.
        if (d > 0) log_normalizer = regularized_cholesky<T>(covariance, d, factor, variance_floor, weight, dim_ln_2pi);
    }
};

}  // namespace cluster::em
