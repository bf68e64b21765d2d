// The expectation-maximisation loop shared by every mixture model: E-step
// with a floored log-sum-exp and an optional uniform noise term, hard or soft
// M-step, the mixing weights with an optional Dirichlet-style prior, the
// convergence rule and the final labels.
//
// A component kind provides log_density, begin_accumulation, accumulate
// (a template on the arithmetic of its products, see NativeArithmetic),
// accumulate_mean, finish_means, finalize_component and the constant
// needs_mean_pass. A row source provides rows(), cols() and read(i, buffer).
// Every sum runs in index order in T; the loop polls for interruption at the
// start of each iteration and before every row of every pass.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/csr.hpp"
#include "api/interrupt.hpp"
#include "api/result.hpp"
#include "api/view.hpp"

namespace cluster::em {

template <class T>
struct EmParams {
    std::uint64_t miniter = 0;
    std::uint64_t maxiter = 0;
    T delta = 0;
    T prior = 0;
    T min_log_likelihood = 0;
    T noise_ratio = 0;
    bool hard = false;
    bool return_soft = false;
};

template <class T, class Model>
struct EmFit {
    std::vector<Model> components;
    std::vector<std::int64_t> labels;
    std::optional<std::vector<T>> soft;  // n x k, row-major
    std::uint64_t iterations = 0;
    T log_likelihood = 0;
};

// Rows of a strided dense view, copied (or gathered) into the buffer.
template <class T>
struct DenseRows {
    api::View2D<T> view;
    std::size_t rows() const { return view.rows; }
    std::size_t cols() const { return view.cols; }
    void read(std::size_t i, std::span<T> out) const {
        const T* p = view.row_start(i);
        if (view.rows_contiguous()) {
            for (std::size_t j = 0; j < view.cols; ++j) out[j] = p[j];
        } else {
            for (std::size_t j = 0; j < view.cols; ++j) out[j] = p[static_cast<std::ptrdiff_t>(j) * view.col_stride];
        }
    }
};

// Rows of a validated CSR matrix, expanded: zeros, then each stored value
// assigned at its column (a repeated column keeps the later value).
template <class T>
struct SparseRows {
    const api::CsrMatrix<T>* csr;
    std::size_t rows() const { return static_cast<std::size_t>(csr->rows); }
    std::size_t cols() const { return static_cast<std::size_t>(csr->cols); }
    void read(std::size_t i, std::span<T> out) const { api::csr_row_to_dense(*csr, i, out); }
};

template <class T>
inline constexpr T machine_epsilon = std::numeric_limits<T>::epsilon();

// 0 < w <= largest finite value (subnormals count).
template <class T>
inline bool positive_finite(T w) {
    return w > T(0) && w <= std::numeric_limits<T>::max();
}

// Arithmetic of the M-step updates. A component's accumulate takes its
// products and quotients from one of these: Native as written, Widened for a
// single-precision responsibility near or below the smallest normal float. x86
// processors take a slow microcode path (about a hundred cycles) for every
// multiplication or division whose operand or result is subnormal, and such
// a weight makes every product of its row subnormal; additions, comparisons
// and conversions run at full speed. Widened forms the operation in double
// and rounds once to float: the product of two floats is exact in double,
// and a quotient rounded to double and then to float equals the quotient
// rounded directly (53 >= 2·24 + 2 bits), so the bits are those of the float
// operation, subnormal results, signed zeros, infinities and NaN included.
struct NativeArithmetic {
    template <class T>
    static T mul(T a, T b) {
        return a * b;
    }
    template <class T>
    static T div(T a, T b) {
        return a / b;
    }
};

struct WidenedArithmetic {
    static float mul(float a, float b) { return narrow(static_cast<double>(a) * static_cast<double>(b)); }
    static float div(float a, float b) { return narrow(static_cast<double>(a) / static_cast<double>(b)); }
    static double mul(double a, double b) { return a * b; }
    static double div(double a, double b) { return a / b; }

private:
    // The fence keeps the compiler from folding the widened operation back
    // into the float one it equals, and leaves the loops vectorisable.
    static float narrow(double v) {
#if defined(__has_builtin) && __has_builtin(__builtin_assoc_barrier)
        v = __builtin_assoc_barrier(v);
#elif defined(__has_builtin) && __has_builtin(__arithmetic_fence)
        v = __arithmetic_fence(v);
#elif defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
        __asm__("" : "+x"(v));
#endif
        return static_cast<float>(v);
    }
};

// A single-precision weight small enough (below 2^-100) that its quotient
// by a weight total or its products with ordinary row values come near or
// below the smallest normal float (2^-126): such updates take the widened
// arithmetic. Double-precision updates keep their own.
template <class T>
inline bool tiny_weight(T w) {
    if constexpr (std::is_same_v<T, float>) {
        return w < 0x1p-100f;
    } else {
        return false;
    }
}

namespace detail {

template <class T>
struct ExpectationSummary {
    T log_likelihood = 0;
    T mean_noise_responsibility = 0;
};

// Index of the largest responsibility of a row; ties and NaN go to the later
// component.
template <class T>
inline std::size_t winner(const T* r, std::size_t k) {
    std::size_t best = 0;
    T value = r[0];
    for (std::size_t j = 1; j < k; ++j) {
        if (!(value > r[j])) {
            best = j;
            value = r[j];
        }
    }
    return best;
}

// exp(x), with the arguments far below the smallest subnormal answered 0
// without the library's underflow path (exp rounds them to +0 as well).
template <class T>
inline T exp_or_zero(T x) {
    constexpr T limit = std::is_same_v<T, float> ? T(-104) : T(-746);
    return x < limit ? T(0) : std::exp(x);
}

template <class T, class Src, class Model>
api::Result<ExpectationSummary<T>> expectation_step(const Src& src, const std::vector<Model>& comps,
                                                    std::vector<T>& resp, std::vector<T>& row,
                                                    std::vector<T>& values, T min_ll, T noise_density,
                                                    bool noise_on, std::vector<T>& noise_resp) {
    const std::size_t n = src.rows();
    const std::size_t k = comps.size();
    const std::size_t m_count = noise_on ? k + 1 : k;
    const T cutoff = T(35.350506209);
    T total = 0;
    T noise_total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (auto e = api::interruption()) return *e;
        src.read(i, row);
        for (std::size_t j = 0; j < k; ++j) {
            const T g = comps[j].log_density(row);
            values[j] = g > min_ll ? g : min_ll;
        }
        if (noise_on) values[k] = noise_density;
        T m = values[0];
        for (std::size_t j = 1; j < m_count; ++j)
            if (values[j] > m) m = values[j];
        const T threshold = m - cutoff;
        T s = 0;
        for (std::size_t j = 0; j < m_count; ++j) {
            const T v = values[j];
            if (v > threshold) s += v >= m ? T(1) : std::exp(v - m);
        }
        const T lse = s > T(1) ? m + std::log(s) : m;
        T* r = resp.data() + i * k;
        for (std::size_t j = 0; j < k; ++j) r[j] = exp_or_zero(values[j] - lse);
        if (noise_on) {
            const T nr = exp_or_zero(values[k] - lse);
            noise_resp[i] = nr;
            noise_total += nr;
        }
        total += lse;
    }
    const T nt = static_cast<T>(n);
    return ExpectationSummary<T>{total / nt, noise_on ? noise_total / nt : T(0)};
}

template <class T, class Src, class Model>
api::Status maximization_step(const Src& src, std::vector<Model>& comps, const std::vector<T>& resp,
                              std::vector<T>& row, bool noise_on, const std::vector<T>& noise_resp,
                              const EmParams<T>& p) {
    const std::size_t n = src.rows();
    const std::size_t k = comps.size();
    for (auto& c : comps) c.begin_accumulation();
    if constexpr (Model::needs_mean_pass) {
        const T tiny = T(1e-10);
        for (std::size_t i = 0; i < n; ++i) {
            if (auto e = api::interruption()) return *e;
            const T* r = resp.data() + i * k;
            if (p.hard) {
                const std::size_t w = winner(r, k);
                if (noise_on && r[w] < noise_resp[i]) continue;
                src.read(i, row);
                comps[w].accumulate_mean(row, T(1));
            } else {
                bool read = false;
                for (std::size_t j = 0; j < k; ++j) {
                    if (r[j] > tiny) {
                        if (!read) {
                            src.read(i, row);
                            read = true;
                        }
                        comps[j].accumulate_mean(row, r[j]);
                    }
                }
            }
        }
        for (auto& c : comps) c.finish_means();
    }
    std::vector<T> counts(k, T(0));
    for (std::size_t i = 0; i < n; ++i) {
        if (auto e = api::interruption()) return *e;
        const T* r = resp.data() + i * k;
        src.read(i, row);
        if (p.hard) {
            const std::size_t w = winner(r, k);
            if (noise_on && r[w] < noise_resp[i]) continue;
            comps[w].accumulate(row, T(1));
            counts[w] += T(1);
        } else {
            for (std::size_t j = 0; j < k; ++j) {
                const T w = r[j];
                if (!(w <= T(0))) {
                    if (tiny_weight(w))
                        comps[j].template accumulate<WidenedArithmetic>(row, w);
                    else
                        comps[j].accumulate(row, w);
                }
                counts[j] += w;
            }
        }
    }
    const T nt = static_cast<T>(n);
    const T kt = static_cast<T>(k);
    for (std::size_t j = 0; j < k; ++j) {
        T weight;
        if (p.prior <= T(0)) {
            weight = counts[j] / nt;
        } else {
            weight = ((p.prior + counts[j]) - T(1)) / ((p.prior * kt + nt) - kt);
        }
        comps[j].finalize_component(weight, p.prior);
    }
    return api::Ok{};
}

}  // namespace detail

// Runs the EM loop on `components` (consumed) and returns the fitted mixture.
template <class T, class Src, class Model>
api::Result<EmFit<T, Model>> em_optimize(const Src& src, std::size_t k, std::vector<Model> components,
                                         const EmParams<T>& p) {
    VN_CHECK(k > 0, "k must be positive");
    VN_CHECK(src.rows() > 0, "dataset must not be empty");
    VN_CHECK(src.cols() > 0, "dataset dimensionality must be positive");
    VN_CHECK(components.size() == k, "wrong number of initial models");
    const std::size_t n = src.rows();
    const std::size_t d = src.cols();
    const bool noise_on = p.noise_ratio > T(0);

    VN_TRY(cells, api::checked_buffer<T>(n, k));
    std::vector<T> row(d, T(0));
    std::vector<T> resp(cells, T(0));
    std::vector<T> noise_resp(noise_on ? n : 0, T(0));
    std::vector<T> values(k + 1, T(0));

    T noise_log_density = p.min_log_likelihood;
    auto first = detail::expectation_step(src, components, resp, row, values, p.min_log_likelihood,
                                          noise_log_density, noise_on, noise_resp);
    if (!first) return std::move(first).error();
    detail::ExpectationSummary<T> last = *first;
    T previous = last.log_likelihood;
    T best = -std::numeric_limits<T>::infinity();
    std::uint64_t best_iteration = 0;
    std::uint64_t c = 0;
    if (p.maxiter > 0) {
        while (true) {
            if (auto e = api::interruption()) return *e;
            if (auto s = detail::maximization_step(src, components, resp, row, noise_on, noise_resp, p); !s)
                return std::move(s).error();
            if (noise_on) {
                const T f = last.mean_noise_responsibility;
                if (f > T(0)) {
                    noise_log_density += std::log(p.noise_ratio / f);
                } else {
                    noise_log_density = std::log(p.noise_ratio) + previous;
                }
            }
            auto step = detail::expectation_step(src, components, resp, row, values, p.min_log_likelihood,
                                                 std::fmax(noise_log_density, p.min_log_likelihood), noise_on,
                                                 noise_resp);
            if (!step) return std::move(step).error();
            last = *step;
            const T ll = last.log_likelihood;
            ++c;
            if (ll - best > p.delta) {
                best = ll;
                best_iteration = c;
            }
            if (c >= p.miniter) {
                if (std::fabs(ll - previous) <= p.delta) break;
                if (best_iteration < c / 2) break;
            }
            previous = ll;
            if (c >= p.maxiter) break;
        }
    }

    EmFit<T, Model> fit;
    fit.labels.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (auto e = api::interruption()) return *e;
        const T* r = resp.data() + i * k;
        const std::size_t w = detail::winner(r, k);
        fit.labels[i] = noise_on && noise_resp[i] > r[w] ? static_cast<std::int64_t>(k) : static_cast<std::int64_t>(w);
    }
    fit.components = std::move(components);
    if (p.return_soft) fit.soft = std::move(resp);
    fit.iterations = c;
    fit.log_likelihood = last.log_likelihood;
    return fit;
}

}  // namespace cluster::em
