// Diagonal Gaussian components in three computations of the M-step: an
// online weighted update (default), sums and sums of squares (textbook), and
// a mean pass followed by a deviation pass (two-pass).
#pragma once

#include <cmath>
#include <span>
#include <vector>

#include "cluster/em/models/constants.hpp"
#include "cluster/em/optimizer.hpp"

namespace cluster::em {

// Shared parameters and density of the three diagonal kinds.
template <class T>
struct DiagonalBase {
    // Serves as the component's mean between M-steps and as an accumulator during one, so
    // log_density is meaningful only after finalize_component has run.
    std::vector<T> mean;
    std::vector<T> variances;
    // Copy of the constructor's variances that the M-step leaves alone; finalisation blends it in
    // when the prior strength p is positive.
    std::vector<T> prior_variances;
    T total_weight = 0;
    T weight = 0;
    // Cached from weight and variances. It must be recomputed after either changes, which is why
    // each finalize_component does so as its last step.
    T log_normalizer = 0;
    T variance_floor = variance_floor_value<T>;

    DiagonalBase(std::span<const T> m, std::span<const T> v, T w)
        : mean(m.begin(), m.end()), variances(v.begin(), v.end()), prior_variances(v.begin(), v.end()), weight(w) {
        VN_CHECK(mean.size() == variances.size(), "mean/variance size mismatch");
        log_normalizer = compute_log_normalizer();
    }

    // Gives ln(weight) - (d·ln 2π + Σ ln v)/2, the part of the log density that does not depend on
    // the row. Flooring v keeps the logarithm finite for a zero variance. With d = 1, weight 0.5
    // and variance 1 the result is about -0.693 - 0.919 = -1.612.
    T compute_log_normalizer() const {
        T s = 0;
        for (T v : variances) s += std::log(std::fmax(v, variance_floor));
        return std::log(weight) + (static_cast<T>(variances.size()) * ln_2pi<T> + s) * T(-0.5);
    }

    // The terms are formed in a separate (vectorisable) loop and then added
    // in index order.
    T log_density(std::span<const T> x) const {
        const std::size_t d = mean.size();
        terms_.resize(d);
        T* t = terms_.data();
        const T* m = mean.data();
        const T* v = variances.data();
        const T floor = variance_floor;
        for (std::size_t j = 0; j < d; ++j) {
            const T delta = x[j] - m[j];
            // fmax(v, floor) for a positive floor (NaN gives the floor),
            // written as a selection so that the loop runs on vector lanes.
            const T w = v[j];
            t[j] = (delta * delta) / (w > floor ? w : floor);
        }
        T s = 0;
        for (std::size_t j = 0; j < d; ++j) s += t[j];
        return log_normalizer + s * T(-0.5);
    }
    // Scratch that log_density writes although it is const, so two threads must not evaluate the
    // same component object at the same time.
    mutable std::vector<T> terms_;

    // 2(d + 2), the factor of p in the denominators of the textbook and two-pass kinds; d = 3
    // gives 10.
    T two_d_plus_4() const { return static_cast<T>(mean.size() + 2) * T(2); }

    // Zeroes the weight total, the mean and the variances.
    void reset_sums() {
        total_weight = 0;
        std::fill(mean.begin(), mean.end(), T(0));
        std::fill(variances.begin(), variances.end(), T(0));
    }

    // Stores the floored weight; true when rows were taken (a positive,
    // finite total), otherwise every variance becomes the floor.
    bool begin_finalize(T a) {
        // The floor of one epsilon keeps ln(weight) finite for a component that received no
        // weight.
        weight = std::fmax(a, machine_epsilon<T>);
        if (positive_finite(total_weight)) return true;
        std::fill(variances.begin(), variances.end(), variance_floor);
        return false;
    }
    // Empty steps that give the single-pass kinds the same interface; the two-pass kind hides both
    // with its own versions.
    void accumulate_mean(std::span<const T>, T) {}
    void finish_means() {}
};

// Weighted Welford update: mean is the running mean of the rows so far and variances holds the
// weighted sum of squared deviations from it until finalize_component divides.
template <class T>
struct DiagonalModel : DiagonalBase<T> {
    static constexpr bool needs_mean_pass = false;
    std::vector<T> update_buffer;

    DiagonalModel(std::span<const T> m, std::span<const T> v, T w)
        : DiagonalBase<T>(m, v, w), update_buffer(m.begin(), m.end()) {}

    void begin_accumulation() { this->reset_sums(); }

    template <class A = NativeArithmetic>
    void accumulate(std::span<const T> x, T w) {
        const T next = w + this->total_weight;
        // Leaves the state untouched when the total would not be usable, for instance while only
        // zero weights have come in, where the division below would be 0/0.
        if (!positive_finite(next)) return;
        const T f = A::div(w, next);
        const std::size_t d = this->mean.size();
        // One factor is the deviation from the old mean, the other from the new one. Rows 1 and 3
        // with weight 1: the first gives mean 1 and sum 0; the second has f = 1/2 and delta 2,
        // moves the mean to 2 and adds 2·(3 - 2) = 2. Dividing by the total weight 2 yields
        // variance 1.
        for (std::size_t j = 0; j < d; ++j) {
            const T delta = x[j] - this->mean[j];
            update_buffer[j] = this->mean[j] + A::mul(f, delta);
            this->variances[j] += A::mul(w, A::mul(delta, x[j] - update_buffer[j]));
        }
        this->total_weight = next;
        std::copy(update_buffer.begin(), update_buffer.end(), this->mean.begin());
    }

    void finalize_component(T a, T p) {
        const T W = this->total_weight;
        const T floor = this->variance_floor;
        const std::size_t d = this->variances.size();
        if (this->begin_finalize(a)) {
            // A NaN variance stays NaN; the density reads it as the floor.
            const T r = T(1) / W;
            for (std::size_t j = 0; j < d; ++j) {
                const T v = p > T(0) ? (this->variances[j] + p * this->prior_variances[j]) / (p + W)
                                     : this->variances[j] * r;
                this->variances[j] = v < floor ? floor : v;
            }
        }
        this->log_normalizer = this->compute_log_normalizer();
    }
};

// Accumulates plain sums: mean holds Σ w·x and sum_squares holds Σ w·x² until finalize_component
// turns them into moments.
template <class T>
struct TextbookDiagonalModel : DiagonalBase<T> {
    static constexpr bool needs_mean_pass = false;
    std::vector<T> sum_squares;

    TextbookDiagonalModel(std::span<const T> m, std::span<const T> v, T w)
        : DiagonalBase<T>(m, v, w), sum_squares(m.size(), T(0)) {}

    // The variances need no reset, since finalize_component overwrites them on each of its paths
    // without reading them.
    void begin_accumulation() {
        this->total_weight = 0;
        std::fill(this->mean.begin(), this->mean.end(), T(0));
        std::fill(sum_squares.begin(), sum_squares.end(), T(0));
    }

    template <class A = NativeArithmetic>
    void accumulate(std::span<const T> x, T w) {
        const std::size_t d = this->mean.size();
        for (std::size_t j = 0; j < d; ++j) {
            this->mean[j] += A::mul(x[j], w);
            sum_squares[j] += A::mul(x[j], A::mul(w, x[j]));
        }
        this->total_weight += w;
    }

    void finalize_component(T a, T p) {
        const T W = this->total_weight;
        const T floor = this->variance_floor;
        const std::size_t d = this->variances.size();
        if (this->begin_finalize(a)) {
            const T r = T(1) / W;
            // The mean must be divided before the variances are formed, because both branches
            // below subtract its square.
            for (std::size_t j = 0; j < d; ++j) this->mean[j] = this->mean[j] * r;
            if (!(p > T(0))) {
                // Rows 1 and 3 with weight 1 give sums 4 and 10, so the mean is 2 and the variance
                // 10/2 - 4 = 1. Rounding can push the difference below zero for nearly constant
                // data, and fmax lifts it to the floor.
                for (std::size_t j = 0; j < d; ++j)
                    this->variances[j] = std::fmax(sum_squares[j] * r - this->mean[j] * this->mean[j], floor);
            } else {
                const T denom = W + p * this->two_d_plus_4();
                for (std::size_t j = 0; j < d; ++j) {
                    // With the same two rows the centred sum is 10 - 2·4 = 2. For p = 1 and prior
                    // variance 4 the denominator is 2 + 6 = 8, and the variance becomes (4 + 2)/8
                    // = 0.75.
                    const T centred = std::fmax(sum_squares[j] - W * (this->mean[j] * this->mean[j]), T(0));
                    this->variances[j] = std::fmax((p * this->prior_variances[j] + centred) / denom, floor);
                }
            }
        }
        this->log_normalizer = this->compute_log_normalizer();
    }
};

// Needs a fixed order: begin_accumulation, accumulate_mean over the rows, finish_means, accumulate
// over the same rows with the same weights, then finalize_component.
template <class T>
struct TwoPassDiagonalModel : DiagonalBase<T> {
    static constexpr bool needs_mean_pass = true;

    TwoPassDiagonalModel(std::span<const T> m, std::span<const T> v, T w) : DiagonalBase<T>(m, v, w) {}

    void begin_accumulation() { this->reset_sums(); }

    void accumulate_mean(std::span<const T> x, T w) {
        const std::size_t d = this->mean.size();
        for (std::size_t j = 0; j < d; ++j) this->mean[j] += x[j] * w;
        // The weight is totalled in this pass only; adding it in accumulate as well would count
        // each row twice.
        this->total_weight += w;
    }

    void finish_means() {
        const T W = this->total_weight;
        if (!(W > T(0))) return;
        const T r = T(1) / W;
        for (auto& m : this->mean) m = m * r;
    }

    template <class A = NativeArithmetic>
    void accumulate(std::span<const T> x, T w) {
        const std::size_t d = this->mean.size();
        // The mean is final by now, so rows 1 and 3 with mean 2 contribute 1 each.
        for (std::size_t j = 0; j < d; ++j) {
            const T delta = x[j] - this->mean[j];
            this->variances[j] += A::mul(A::mul(delta, delta), w);
        }
    }

    void finalize_component(T a, T p) {
        const T W = this->total_weight;
        const T floor = this->variance_floor;
        const std::size_t d = this->variances.size();
        if (this->begin_finalize(a)) {
            const T denom = W + p * this->two_d_plus_4();
            const T r = T(1) / W;
            for (std::size_t j = 0; j < d; ++j) {
                // The two branches treat NaN differently: the comparison with the floor lets it
                // through, while fmax replaces it by the floor.
                if (p > T(0)) {
                    const T v = (this->variances[j] + p * this->prior_variances[j]) / denom;
                    this->variances[j] = v < floor ? floor : v;
                } else {
                    this->variances[j] = std::fmax(this->variances[j] * r, floor);
                }
            }
        }
        this->log_normalizer = this->compute_log_normalizer();
    }
};

}  // namespace cluster::em
