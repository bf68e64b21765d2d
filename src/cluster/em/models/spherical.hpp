// Spherical Gaussian components (covariance v·I) in three computations of
// the M-step: online weighted update (default), sums of rows and of squared
// norms (textbook), mean pass then deviation pass (two-pass).
#pragma once

#include <cmath>
#include <span>
#include <vector>

#include "cluster/em/models/constants.hpp"
#include "cluster/em/optimizer.hpp"

namespace cluster::em {

// State and density shared by the three spherical kinds, where a single variance serves all d
// coordinates. Each kind fills its own accumulators and ends its M-step in finish, which sets
// weight, variance and normaliser together.
template <class T>
struct SphericalBase {
    std::vector<T> mean;
    T variance = 0;
    T total_weight = 0;
    T weight = 0;
    T log_normalizer = 0;
    // The initial variance, kept unchanged so that each M-step with p > 0 blends in the same
    // value.
    T prior_variance = 0;
    T variance_floor = variance_floor_value<T>;

    SphericalBase(std::span<const T> m, T v, T w)
        : mean(m.begin(), m.end()), variance(v), weight(w), prior_variance(v) {
        log_normalizer = compute_log_normalizer();
    }

    T dims() const { return static_cast<T>(mean.size()); }
    T two_d_plus_4() const { return static_cast<T>(mean.size() + 2) * T(2); }

    // Since the coordinates share one variance, Σ ln v is simply d·ln v. The variance is read here
    // without a floor, so finish applies the floor before it calls this.
    T compute_log_normalizer() const {
        return std::log(weight) + (dims() * ln_2pi<T> + std::log(variance) * dims()) * T(-0.5);
    }

    T log_density(std::span<const T> x) const {
        const T v = std::fmax(variance, variance_floor);
        T s = 0;
        const std::size_t d = mean.size();
        for (std::size_t j = 0; j < d; ++j) {
            const T delta = x[j] - mean[j];
            s += (delta * delta) / v;
        }
        return log_normalizer + T(-0.5) * s;
    }

    // The order matters, as the normaliser reads both values stored just before it. fmax also
    // turns a NaN variance into the floor, and the epsilon keeps ln(weight) finite.
    void finish(T a, T v) {
        weight = std::fmax(a, machine_epsilon<T>);
        variance = std::fmax(v, variance_floor);
        log_normalizer = compute_log_normalizer();
    }

    void accumulate_mean(std::span<const T>, T) {}
    void finish_means() {}
};

// Online update in which variance holds the weighted sum of squared deviations over all
// coordinates until finalize_component divides it.
template <class T>
struct SphericalModel : SphericalBase<T> {
    static constexpr bool needs_mean_pass = false;
    std::vector<T> update_buffer;

    SphericalModel(std::span<const T> m, T v, T w) : SphericalBase<T>(m, v, w), update_buffer(m.begin(), m.end()) {}

    // The mean survives: the first update of each M-step starts from it.
    void begin_accumulation() {
        // With the total at zero, the first row of positive weight gets f = 1. The mean thus moves
        // onto that row whatever it was before, apart from rounding.
        this->variance = 0;
        this->total_weight = 0;
    }

    template <class A = NativeArithmetic>
    void accumulate(std::span<const T> x, T r) {
        const T next = this->total_weight + r;
        // A row that leaves the total at zero or makes it non-finite is skipped, which also avoids
        // dividing by zero.
        if (!positive_finite(next)) return;
        const T f = A::div(r, next);
        const std::size_t d = this->mean.size();
        for (std::size_t j = 0; j < d; ++j) update_buffer[j] = this->mean[j] + A::mul(f, x[j] - this->mean[j]);
        // Uses both the new and the old mean, so mean may be overwritten only after this loop.
        // Rows (0,0) and (2,4) with weight 1: the second moves the mean to (1,2) and adds 1·2 +
        // 2·4 = 10.
        for (std::size_t j = 0; j < d; ++j)
            this->variance += A::mul(r, A::mul(x[j] - update_buffer[j], x[j] - this->mean[j]));
        this->total_weight = next;
        std::copy(update_buffer.begin(), update_buffer.end(), this->mean.begin());
    }

    void finalize_component(T a, T p) {
        const T W = this->total_weight;
        const T m2 = this->variance;
        T v;
        // The sum 10 from two rows in two dimensions gives 10/(2·2) = 2.5 without a prior. With p
        // = 1 and prior variance 5 it gives (5 + 5)/(8 + 2) = 1. If p and W are both zero the sum
        // is zero too, and finish raises it to the floor.
        if (p > T(0)) {
            v = (m2 / this->dims() + p * this->prior_variance) / (p * this->two_d_plus_4() + W);
        } else if (W > T(0)) {
            v = m2 / (W * this->dims());
        } else {
            v = m2;
        }
        this->finish(a, v);
    }
};

// Keeps Σ r·x in mean and the weighted squared norms in one scalar; the variance is derived from
// the two only at the end, so begin_accumulation need not reset it.
template <class T>
struct TextbookSphericalModel : SphericalBase<T> {
    static constexpr bool needs_mean_pass = false;
    T sum_squared_norms = 0;

    TextbookSphericalModel(std::span<const T> m, T v, T w) : SphericalBase<T>(m, v, w) {}

    void begin_accumulation() {
        this->total_weight = 0;
        std::fill(this->mean.begin(), this->mean.end(), T(0));
        sum_squared_norms = 0;
    }

    template <class A = NativeArithmetic>
    void accumulate(std::span<const T> x, T r) {
        const std::size_t d = this->mean.size();
        for (std::size_t j = 0; j < d; ++j) {
            this->mean[j] = this->mean[j] + A::mul(r, x[j]);
            sum_squared_norms = sum_squared_norms + A::mul(x[j], A::mul(r, x[j]));
        }
        this->total_weight += r;
    }

    void finalize_component(T a, T p) {
        const T W = this->total_weight;
        T v;
        // Without a usable total the variance becomes the floor even when p is positive, so the
        // prior is not consulted here.
        if (!positive_finite(W)) {
            v = this->variance_floor;
        } else {
            const T inv = T(1) / W;
            for (auto& m : this->mean) m = m * inv;
            if (p > T(0)) {
                // q is W times the squared norm of the mean. Rows (0,0) and (2,4) have squared
                // norms summing to 20 and mean (1,2), so q = 10 and the centred sum is 10. The
                // clamp at zero absorbs rounding.
                T q = 0;
                for (T m : this->mean) q += (m * m) * W;
                v = (p * this->prior_variance + std::fmax(sum_squared_norms - q, T(0)) / this->dims()) /
                    (W + p * this->two_d_plus_4());
            } else {
                T q = 0;
                for (T m : this->mean) q += m * m;
                // The same rows give 20/4 - 5/2 = 2.5. Rounding may make this slightly negative,
                // which finish corrects with the floor.
                v = sum_squared_norms / (W * this->dims()) - q / this->dims();
            }
        }
        this->finish(a, v);
    }
};

// The rows are visited twice with the same weights: accumulate_mean, then finish_means, then
// accumulate. Deviations taken before finish_means would be measured from a sum instead of a mean.
template <class T>
struct TwoPassSphericalModel : SphericalBase<T> {
    static constexpr bool needs_mean_pass = true;

    TwoPassSphericalModel(std::span<const T> m, T v, T w) : SphericalBase<T>(m, v, w) {}

    void begin_accumulation() {
        this->total_weight = 0;
        std::fill(this->mean.begin(), this->mean.end(), T(0));
        this->variance = 0;
    }

    void accumulate_mean(std::span<const T> x, T r) {
        const std::size_t d = this->mean.size();
        for (std::size_t j = 0; j < d; ++j) this->mean[j] = this->mean[j] + r * x[j];
        // This is the only place where the total grows; accumulate leaves it alone so that the
        // second pass does not double it.
        this->total_weight += r;
    }

    void finish_means() {
        if (!(this->total_weight > T(0))) return;
        const T inv = T(1) / this->total_weight;
        for (auto& m : this->mean) m = m * inv;
    }

    template <class A = NativeArithmetic>
    void accumulate(std::span<const T> x, T r) {
        const std::size_t d = this->mean.size();
        // Rows (0,0) and (2,4) around the mean (1,2) contribute 1 + 4 each, 10 in all.
        for (std::size_t j = 0; j < d; ++j) {
            const T delta = x[j] - this->mean[j];
            this->variance += A::mul(A::mul(delta, delta), r);
        }
    }

    void finalize_component(T a, T p) {
        const T W = this->total_weight;
        const T s = this->variance;
        T v;
        if (!positive_finite(W)) {
            v = this->variance_floor;
        } else if (p > T(0)) {
            v = (s / this->dims() + p * this->prior_variance) / (W + p * this->two_d_plus_4());
        } else {
            // The sum runs over rows and coordinates, hence the division by W·d: 10/(2·2) = 2.5.
            v = s / (W * this->dims());
        }
        this->finish(a, v);
    }
};

}  // namespace cluster::em
