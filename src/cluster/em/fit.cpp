/*
 * Prepares mixture fits for EM and runs them. The prepare functions draw k starting means from a
 * seeded generator and give every component the weight 1/k. For the Gaussian families they also
 * measure the spread of the whole data by the chosen variant's method and shrink it by a factor
 * depending on k and d; the von Mises-Fisher fit starts from a given concentration instead. The
 * components then go, with the row source and parameters, into a Fit hidden behind PreparedFit, so
 * the caller sees neither model nor source type. Nothing is optimised until run(), which calls
 * em_optimize and moves its result into an EmSummary.
 */
#include "cluster/em/fit.hpp"

#include <cmath>

#include "cluster/em/models/diagonal.hpp"
#include "cluster/em/models/multivariate.hpp"
#include "cluster/em/models/spherical.hpp"
#include "cluster/em/models/von_mises_fisher.hpp"
#include "cluster/kmeans/init.hpp"
#include "math/random.hpp"

namespace cluster::em {

// The match is exact and case-sensitive; any other text, the empty one included, selects Default
// rather than reporting an error.
EmVariant em_variant(std::string_view text) {
    if (text == "textbook") return EmVariant::Textbook;
    if (text == "two_pass") return EmVariant::TwoPass;
    return EmVariant::Default;
}

namespace {

// A view into m, not a copy: it is valid only while m keeps its buffer.
template <class T>
std::span<const T> row_of(const api::OwnedMatrix<T>& m, std::size_t i) {
    return std::span<const T>(m.data.data() + i * m.cols, m.cols);
}

// The generator is created here from the seed alone, so the starting means depend on data, k and
// seed but not on the family or variant: variants run with one seed start from the same means.
template <class T>
api::OwnedMatrix<T> initial_means(const api::View2D<T>& data, std::size_t k, std::uint64_t seed) {
    math::Pcg32 g = math::pcg32_from_seed(seed);
    auto means = api::OwnedMatrix<T>::zeros(k, data.cols);
    kmeans::random_init_centers<T>(g, data, means, k);
    return means;
}

// f = k^(-2/d), the quotient taken in T.
template <class T>
T spread_scale(std::size_t k, std::size_t d) {
    // If k components share the volume of the data evenly, each covers a k^(-1/d) part of every
    // axis, and a variance scales with the square of that. For k = 8 and d = 3 the factor is
    // 8^(-2/3) = 1/4; for k = 1 it is 1 and the data's own spread is kept.
    return std::pow(static_cast<T>(k), T(-2) / static_cast<T>(d));
}

// Column sums s_j and sums of squares q_j in one pass.
template <class T>
void column_sums(const DenseRows<T>& src, std::vector<T>& s, std::vector<T>& q) {
    const std::size_t d = src.cols();
    std::vector<T> row(d);
    // Both outputs are resized and cleared here, so callers may pass empty vectors.
    s.assign(d, T(0));
    q.assign(d, T(0));
    for (std::size_t i = 0; i < src.rows(); ++i) {
        src.read(i, row);
        for (std::size_t j = 0; j < d; ++j) {
            s[j] += row[j];
            q[j] += row[j] * row[j];
        }
    }
}

// Column means by a summing pass and one division per column.
template <class T>
std::vector<T> column_means(const DenseRows<T>& src) {
    const std::size_t d = src.cols();
    std::vector<T> row(d), m(d, T(0));
    for (std::size_t i = 0; i < src.rows(); ++i) {
        src.read(i, row);
        for (std::size_t j = 0; j < d; ++j) m[j] += row[j];
    }
    for (std::size_t j = 0; j < d; ++j) m[j] = m[j] / static_cast<T>(src.rows());
    return m;
}

// The online pass: running mean m, and for every row and column the term
// (x - m') · (x - m) handed to term(j, value); row_done() after each row.
template <class T, class Term, class RowDone>
void online_pass(const DenseRows<T>& src, Term&& term, RowDone&& row_done) {
    // Summed over the rows, the terms give the squared deviations about the final mean without a
    // second pass. For a column holding 1 then 3, the first row gives (1 - 1) · 1 = 0 and the
    // second (3 - 2) · 2 = 2, which equals 1 + 1 about the mean 2.
    const std::size_t d = src.cols();
    std::vector<T> row(d), m(d, T(0));
    for (std::size_t i = 0; i < src.rows(); ++i) {
        src.read(i, row);
        // The first row has a = 1, so the mean becomes that row and the zero start leaves no
        // trace.
        const T a = T(1) / static_cast<T>(i + 1);
        for (std::size_t j = 0; j < d; ++j) {
            // The term needs both means: delta is taken from the old one, the other factor from
            // the new one. m[j] may therefore be overwritten only after term() has run.
            const T delta = row[j] - m[j];
            const T next = m[j] + a * delta;
            term(j, (row[j] - next) * delta);
            m[j] = next;
        }
        row_done();
    }
}

// Second pass about the means m: term(j, (x - m)²) for every row and column.
template <class T, class Term>
void deviation_pass(const DenseRows<T>& src, const std::vector<T>& m, Term&& term) {
    const std::size_t d = src.cols();
    std::vector<T> row(d);
    for (std::size_t i = 0; i < src.rows(); ++i) {
        src.read(i, row);
        for (std::size_t j = 0; j < d; ++j) term(j, (row[j] - m[j]) * (row[j] - m[j]));
    }
}

// Per-dimension variance of the data by the variant's method (floored).
template <class T>
std::vector<T> column_variances(const DenseRows<T>& src, EmVariant variant) {
    // All three methods estimate the same quantity, dividing by n and not n - 1, but round
    // differently. For the values 1 and 3, Textbook computes 10/2 - 2² = 1, and the other two
    // compute 2/2 = 1.
    const std::size_t d = src.cols();
    const T nt = static_cast<T>(src.rows());
    const T floor = variance_floor_value<T>;
    std::vector<T> out(d, T(0));
    if (variant == EmVariant::Textbook) {
        std::vector<T> s, q;
        column_sums(src, s, q);
        // The difference of two nearly equal numbers can round to zero or below, which the floor
        // catches.
        for (std::size_t j = 0; j < d; ++j) out[j] = std::fmax(q[j] / nt - (s[j] / nt) * (s[j] / nt), floor);
        return out;
    }
    if (variant == EmVariant::Default) {
        online_pass(src, [&](std::size_t j, T t) { out[j] += t; }, [] {});
    } else {
        deviation_pass(src, column_means(src), [&](std::size_t j, T t) { out[j] += t; });
    }
    // std::fmax returns its other operand when one is NaN, so a NaN quotient also ends up as the
    // floor.
    for (auto& x : out) x = std::fmax(x / nt, floor);
    return out;
}

// Total squared deviation S of the data over all dimensions.
template <class T>
T pooled_scatter(const DenseRows<T>& src, EmVariant variant) {
    // The sum is returned without a floor, and in the Textbook branch rounding may leave it
    // slightly negative; prepare_gaussian applies the floor after dividing.
    const T nt = static_cast<T>(src.rows());
    T S = 0;
    if (variant == EmVariant::Textbook) {
        std::vector<T> s, q;
        column_sums(src, s, q);
        for (std::size_t j = 0; j < s.size(); ++j) {
            // For the values 1 and 3, mu = 2 and the column adds 10 - 2 · (2 · 2) = 2.
            const T mu = s[j] / nt;
            S += q[j] - mu * (mu * nt);
        }
    } else if (variant == EmVariant::Default) {
        // Each row is summed on its own before it joins S, which fixes the order of the additions
        // and thus the rounding. Without the reset, earlier rows would be counted again.
        T part = 0;
        online_pass(src, [&](std::size_t, T t) { part += t; }, [&] {
            S += part;
            part = 0;
        });
    } else {
        deviation_pass(src, column_means(src), [&](std::size_t, T t) { S += t; });
    }
    return S;
}

// The floored covariance of the data (two passes, or one for Textbook).
template <class T>
std::vector<T> data_covariance(const DenseRows<T>& src, EmVariant variant) {
    const std::size_t n = src.rows(), d = src.cols();
    const T nt = static_cast<T>(n);
    const T floor = variance_floor_value<T>;
    const std::size_t cells = api::require_buffer<T>(d, d);
    std::vector<T> S(cells, T(0)), row(d), y(d), m(d, T(0));
    // Only the lower triangle (b <= a) is accumulated, as the outer product is symmetric; the last
    // loop fills in the rest.
    auto add_outer = [&](const std::vector<T>& v) {
        for (std::size_t a = 0; a < d; ++a)
            for (std::size_t b = 0; b <= a; ++b) S[a * d + b] += v[a] * v[b];
    };
    for (std::size_t i = 0; i < n; ++i) {
        src.read(i, row);
        for (std::size_t j = 0; j < d; ++j) m[j] += row[j];
        // Raw products need no mean, so Textbook gathers them in the same pass and subtracts the
        // means' product at the end.
        if (variant == EmVariant::Textbook) add_outer(row);
    }
    for (std::size_t j = 0; j < d; ++j) m[j] = m[j] / nt;
    // This pass must wait until m holds the finished means, since it centres each row on them.
    if (variant != EmVariant::Textbook) {
        for (std::size_t i = 0; i < n; ++i) {
            src.read(i, row);
            for (std::size_t j = 0; j < d; ++j) y[j] = row[j] - m[j];
            add_outer(y);
        }
    }
    for (std::size_t a = 0; a < d; ++a)
        for (std::size_t b = 0; b <= a; ++b) {
            T v = S[a * d + b] / nt;
            // For the rows (1, 2) and (3, 6) the off-diagonal entry is 20/2 - 2 · 4 = 2, the same
            // as the centred sum 4/2.
            if (variant == EmVariant::Textbook) v = v - m[a] * m[b];
            v = std::fmax(v, floor);
            S[a * d + b] = v;
            // The mirrored write lands in the upper triangle, which this loop does not read, so no
            // pending sum is lost.
            S[b * d + a] = v;
        }
    return S;
}

// Binds one combination of row source, model and spread extractor to the PreparedFit interface,
// and owns the starting components until run() hands them over.
template <class T, class Src, class Model, class Spread>
class Fit final : public PreparedFit<T> {
public:
    Fit(Src src, std::size_t k, std::vector<Model> comps, EmParams<T> params, Spread spread)
        : src_(src), k_(k), comps_(std::move(comps)), params_(params), spread_(spread) {}

    // One-shot: comps_ is moved from here, so a second call would not start from the prepared
    // components. An error from em_optimize is passed on unchanged.
    api::Result<EmSummary<T>> run() override {
        auto fit = em_optimize<T>(src_, k_, std::move(comps_), params_);
        if (!fit) return std::move(fit).error();
        EmSummary<T> out;
        for (auto& c : fit->components) {
            out.weights.push_back(c.weight);
            out.means.push_back(std::move(c.mean));
            // The extractor may move the buffer out of c, so it is called once per component.
            // Entry i of weights, means and spread belongs to the same component.
            out.spread.push_back(spread_(c));
        }
        out.labels = std::move(fit->labels);
        out.soft = std::move(fit->soft);
        out.iterations = fit->iterations;
        out.log_likelihood = fit->log_likelihood;
        return out;
    }

private:
    Src src_;
    std::size_t k_;
    std::vector<Model> comps_;
    EmParams<T> params_;
    // Flattens a fitted component's spread into a vector: variances, a single variance, covariance
    // entries or kappa, depending on the family.
    Spread spread_;
};

// Deduces Src, Model and Spread, so callers name only T; the type of a lambda could not be written
// out.
template <class T, class Src, class Model, class Spread>
std::unique_ptr<PreparedFit<T>> make_fit(Src src, std::size_t k, std::vector<Model> comps, const EmParams<T>& p,
                                         Spread spread) {
    return std::make_unique<Fit<T, Src, Model, Spread>>(src, k, std::move(comps), p, spread);
}

// All k components start with the same variances and weight; only their means differ, and that is
// what lets EM tell them apart.
template <class T, class Model>
std::unique_ptr<PreparedFit<T>> diagonal_fit(const DenseRows<T>& src, const api::OwnedMatrix<T>& means,
                                             std::size_t k, const std::vector<T>& v, const EmParams<T>& p) {
    std::vector<Model> comps;
    comps.reserve(k);
    const T w0 = T(1) / static_cast<T>(k);
    for (std::size_t i = 0; i < k; ++i) comps.emplace_back(row_of(means, i), std::span<const T>(v), w0);
    return make_fit<T>(src, k, std::move(comps), p, [](Model& c) { return std::move(c.variances); });
}

template <class T, class Model>
std::unique_ptr<PreparedFit<T>> spherical_fit(const DenseRows<T>& src, const api::OwnedMatrix<T>& means,
                                              std::size_t k, T v, const EmParams<T>& p) {
    std::vector<Model> comps;
    comps.reserve(k);
    const T w0 = T(1) / static_cast<T>(k);
    for (std::size_t i = 0; i < k; ++i) comps.emplace_back(row_of(means, i), v, w0);
    return make_fit<T>(src, k, std::move(comps), p, [](Model& c) { return std::vector<T>{c.variance}; });
}

// Here the variant is a compile-time Kind of one model template, where the diagonal and spherical
// helpers take a separate model type.
template <class T, MultivariateKind Kind>
std::unique_ptr<PreparedFit<T>> multivariate_fit(const DenseRows<T>& src, const api::OwnedMatrix<T>& means,
                                                 std::size_t k, const std::vector<T>& cov, const EmParams<T>& p) {
    using Model = MultivariateComponent<T, Kind>;
    std::vector<Model> comps;
    comps.reserve(k);
    const T w0 = T(1) / static_cast<T>(k);
    for (std::size_t i = 0; i < k; ++i) comps.emplace_back(row_of(means, i), std::span<const T>(cov), w0);
    return make_fit<T>(src, k, std::move(comps), p, [](Model& c) { return std::move(c.covariance); });
}

}  // namespace

// The variant is used twice: at run time to choose how the starting spread is measured, and in the
// inner switches to choose the model type. Their default branches serve EmVariant::Default.
template <class T>
std::unique_ptr<PreparedFit<T>> prepare_gaussian(GaussianFamily family, const api::View2D<T>& data, std::size_t k,
                                                 EmVariant variant, std::uint64_t seed, const EmParams<T>& params) {
    const DenseRows<T> src{data};
    const api::OwnedMatrix<T> means = initial_means(data, k, seed);
    const std::size_t n = data.rows, d = data.cols;
    const T f = spread_scale<T>(k, d);
    const T floor = variance_floor_value<T>;
    switch (family) {
        case GaussianFamily::Diagonal: {
            std::vector<T> v = column_variances(src, variant);
            // The floor is needed again because f is below 1 for k > 1: with k = 4 and d = 2, a
            // variance already at the floor would drop to a quarter of it.
            for (auto& x : v) x = std::fmax(f * x, floor);
            switch (variant) {
                case EmVariant::Textbook: return diagonal_fit<T, TextbookDiagonalModel<T>>(src, means, k, v, params);
                case EmVariant::TwoPass: return diagonal_fit<T, TwoPassDiagonalModel<T>>(src, means, k, v, params);
                default: return diagonal_fit<T, DiagonalModel<T>>(src, means, k, v, params);
            }
        }
        case GaussianFamily::Spherical: {
            const T S = pooled_scatter(src, variant);
            // S covers all dimensions, so it is divided by n · d to get one variance per
            // coordinate. Both counts are converted to T first, so the product cannot wrap as an
            // integer. With S = 2, n = 2, d = 1 and k = 4 the start is 1 · 4^(-2) = 0.0625, unless
            // the floor is higher.
            const T v = std::fmax(f * std::fmax(S / (static_cast<T>(n) * static_cast<T>(d)), floor), floor);
            switch (variant) {
                case EmVariant::Textbook: return spherical_fit<T, TextbookSphericalModel<T>>(src, means, k, v, params);
                case EmVariant::TwoPass: return spherical_fit<T, TwoPassSphericalModel<T>>(src, means, k, v, params);
                default: return spherical_fit<T, SphericalModel<T>>(src, means, k, v, params);
            }
        }
        case GaussianFamily::Multivariate: {
            std::vector<T> cov = data_covariance(src, variant);
            for (auto& x : cov) x = std::fmax(f * x, floor);
            switch (variant) {
                case EmVariant::Textbook:
                    return multivariate_fit<T, MultivariateKind::Textbook>(src, means, k, cov, params);
                case EmVariant::TwoPass:
                    return multivariate_fit<T, MultivariateKind::TwoPass>(src, means, k, cov, params);
                default: return multivariate_fit<T, MultivariateKind::Default>(src, means, k, cov, params);
            }
        }
    }
    // Each case above returns, so this is reached only when family holds a value outside the
    // enumerators handled.
    VN_CHECK(false, "unknown mixture family");
}

// The rows stay sparse, but the starting means are a dense k × d matrix, so memory grows with the
// full column count.
template <class T>
std::unique_ptr<PreparedFit<T>> prepare_von_mises_fisher(const api::CsrMatrix<T>& data, std::size_t k, T init_kappa,
                                                         std::uint64_t seed, const EmParams<T>& params) {
    math::Pcg32 g = math::pcg32_from_seed(seed);
    // A negative kappa is raised to 0, and so is NaN, because std::fmax prefers the number.
    const T kappa0 = std::fmax(init_kappa, T(0));
    const std::size_t d = static_cast<std::size_t>(data.cols);
    auto rows = api::OwnedMatrix<T>::zeros(k, d);
    kmeans::random_init_centers<T>(g, data, rows, k);
    const T w0 = T(1) / static_cast<T>(k);
    // Weight, kappa and d are the same for all components at the start, so the log weight plus log
    // normaliser is computed once and shared.
    const T l0 = std::log(w0) + vmf_log_constant<T>(kappa0, d);
    std::vector<VonMisesFisherModel<T>> comps;
    comps.reserve(k);
    for (std::size_t j = 0; j < k; ++j) comps.emplace_back(row_of(rows, j), kappa0, w0, l0);
    // The row source receives the address of data, not a copy, so the caller must keep the matrix
    // alive until run() has finished.
    return make_fit<T>(SparseRows<T>{&data}, k, std::move(comps), params,
                       [](VonMisesFisherModel<T>& c) { return std::vector<T>{c.kappa}; });
}

// The template bodies are defined in this source file, so other translation units can link only
// against the types instantiated here.
#define VN_INSTANTIATE_EM_FIT(T)                                                                                   \
    template std::unique_ptr<PreparedFit<T>> prepare_gaussian<T>(GaussianFamily, const api::View2D<T>&,            \
                                                                 std::size_t, EmVariant, std::uint64_t,             \
                                                                 const EmParams<T>&);                               \
    template std::unique_ptr<PreparedFit<T>> prepare_von_mises_fisher<T>(const api::CsrMatrix<T>&, std::size_t, T, \
                                                                         std::uint64_t, const EmParams<T>&);
VN_INSTANTIATE_EM_FIT(float)
VN_INSTANTIATE_EM_FIT(double)
#undef VN_INSTANTIATE_EM_FIT

}  // namespace cluster::em
