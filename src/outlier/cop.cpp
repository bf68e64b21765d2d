// Correlation outlier probabilities: the deviation of a row along the
// principal directions of its k nearest neighbours, turned into a tail
// probability under a chi-square or a fitted gamma distribution.
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "math/blas.hpp"
#include "math/gamma.hpp"
#include "math/lapack.hpp"
#include "outlier/angle.hpp"

namespace outlier {

namespace {

using std::size_t;

// Eigenvalues (ascending) and eigenvectors (vector j in column j, that is at
// vectors[j * d ...]) of the symmetric d x d matrix; false when dsyev fails.
bool cop_eigh(const std::vector<double>& matrix, size_t d, std::vector<double>& values,
              std::vector<double>& vectors) {
    // The dimension is handed to LAPACK as an int, so a larger one is refused before the cast.
    if (d > static_cast<size_t>(INT_MAX)) return false;
    const int n = static_cast<int>(d);
    // The solver works in place: the copy of the matrix goes in and the eigenvectors come out in
    // the same buffer.
    vectors = matrix;
    values.assign(d, 0.0);
    double query = 0.0;
    // A work length of -1 makes this a size query: nothing is decomposed, and the wanted workspace
    // length is written to query.
    if (math::lapack::syev('V', 'U', n, vectors.data(), n, values.data(), &query, -1) != 0) return false;
    // The negated comparison also rejects NaN, and the upper bound keeps the later cast to int in
    // range.
    if (!(query >= 1.0) || query > static_cast<double>(INT_MAX)) return false;
    std::vector<double> work(static_cast<size_t>(query));
    return math::lapack::syev('V', 'L', n, vectors.data(), n, values.data(), work.data(),
                              static_cast<int>(query)) == 0;
}

// Scores row i from the mean and covariance of its neighbours alone; the row is not in its own
// list, so it cannot pull the model towards itself. Every call allocates its own d x d matrices,
// so memory grows with the square of the columns for each row in progress. Fewer than two
// neighbours, no columns or a failed decomposition give 0. Neighbour indices must have been
// checked by the caller.
template <class T>
T cop_point_score(const std::vector<search::NeighborList<T>>& lists, const api::View2D<T>& data,
                  CopDistribution distribution, double expect, size_t i) {
    const auto& list = lists[i];
    const size_t m = list.size(), d = data.cols;
    if (m < 2 || d == 0) return T(0);
    std::vector<double> mean(d, 0.0);
    for (const auto& e : list) {
        const T* x = data.row_start(static_cast<size_t>(e.index));
        for (size_t b = 0; b < d; ++b) mean[b] += static_cast<double>(x[b]);
    }
    for (size_t b = 0; b < d; ++b) mean[b] /= static_cast<double>(m);
    std::vector<double> centred(m * d);
    for (size_t q = 0; q < m; ++q) {
        const T* x = data.row_start(static_cast<size_t>(list[q].index));
        for (size_t b = 0; b < d; ++b) centred[q * d + b] = static_cast<double>(x[b]) - mean[b];
    }
    std::vector<double> cov(d * d, 0.0);
    for (size_t q = 0; q < m; ++q) {
        const double* y = &centred[q * d];
        for (size_t a = 0; a < d; ++a)
            for (size_t b = 0; b < d; ++b) cov[a * d + b] += y[a] * y[b];
    }
    for (double& c : cov) c /= static_cast<double>(m);
    std::vector<double> values, vectors;
    if (!cop_eigh(cov, d, values, vectors)) return T(0);
    // Largest eigenvalue first; equal ones keep their order, NaN go last.
    std::vector<size_t> order(d);
    // The solver returns ascending eigenvalues, so order maps a rank to the column holding its
    // vector. Both lambda and project go through it, which keeps each variance paired with its
    // direction.
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        const bool nx = std::isnan(values[x]), ny = std::isnan(values[y]);
        if (nx != ny) return ny;
        return !nx && values[x] > values[y];
    });
    std::vector<double> lambda(d);
    for (size_t j = 0; j < d; ++j) {
        const double v = values[order[j]];
        // The floor avoids dividing by zero along directions in which the neighbours do not vary,
        // and also replaces NaN. Leaving such a direction counts heavily: an offset of 0.001 adds
        // 1e-6 / 1e-12 = 1e6.
        lambda[j] = v > 1e-12 ? v : 1e-12;
    }
    auto project = [&](size_t j, auto&& at) {
        const double* v = &vectors[order[j] * d];
        double z = 0.0;
        for (size_t b = 0; b < d; ++b) z += v[b] * at(b);
        return z;
    };
    const T* xi = data.row_start(i);
    std::vector<double> partial(d);
    double sum = 0.0;
    for (size_t j = 0; j < d; ++j) {
        const double z = project(j, [&](size_t b) { return static_cast<double>(xi[b]) - mean[b]; });
        sum += (z * z) / lambda[j];
        // Entry j holds the squared, variance-scaled deviation over the j + 1 strongest
        // directions, so every leading subspace can be tested below.
        partial[j] = sum;
    }
    std::vector<double> cdf(d);
    if (distribution == CopDistribution::ChiSquared) {
        // The chi-square distribution function with j + 1 degrees of freedom. For j = 1 and a
        // partial sum of 2 it is P(1, 1) = 1 - 1/e, about 0.632.
        for (size_t j = 0; j < d; ++j)
            cdf[j] = partial[j] <= 0.0 ? 0.0
                                       : math::regularized_lower_gamma(static_cast<double>(j + 1) / 2.0, partial[j] / 2.0);
    } else {
        // The neighbours' own partial sums, one column per dimensionality.
        std::vector<double> own(m * d);
        for (size_t q = 0; q < m; ++q) {
            double s = 0.0;
            for (size_t j = 0; j < d; ++j) {
                const double z = project(j, [&](size_t b) { return centred[q * d + b]; });
                s += (z * z) / lambda[j];
                // Stored by dimensionality first, so that the m values for one j are contiguous
                // and can be copied out as a block.
                own[j * m + q] = s;
            }
        }
        // Only the smallest 85 percent of the neighbours' sums enter the fit, so a few extreme
        // neighbours do not stretch it; 10 neighbours leave 8.
        const double scaled = std::floor(0.85 * static_cast<double>(m));
        const size_t h = std::min(m, std::max<size_t>(1, static_cast<size_t>(scaled)));
        std::vector<double> column(m), kept;
        kept.reserve(h);
        for (size_t j = 0; j < d; ++j) {
            std::copy(own.begin() + static_cast<std::ptrdiff_t>(j * m),
                      own.begin() + static_cast<std::ptrdiff_t>((j + 1) * m), column.begin());
            std::stable_sort(column.begin(), column.end(), [](double x, double y) {
                const bool nx = std::isnan(x), ny = std::isnan(y);
                if (nx != ny) return ny;
                return !nx && x < y;
            });
            kept.clear();
            for (size_t q = 0; q < h; ++q)
                if (column[q] > 0.0 && std::isfinite(column[q])) kept.push_back(column[q]);
            // Used when no positive finite value is left or the fit fails; these parameters are a
            // chi-square distribution with two degrees of freedom.
            double shape = 1.0, rate = 0.5;
            if (!kept.empty()) {
                auto fit = math::Gamma::fit(kept);
                if (fit.ok()) {
                    shape = fit.value().alpha;
                    rate = fit.value().beta;
                }
            }
            cdf[j] = partial[j] <= 0.0 ? 0.0 : math::regularized_lower_gamma(shape, partial[j] * rate);
        }
    }
    double p = std::numeric_limits<double>::infinity();
    for (size_t j = 0; j < d; ++j) {
        const double tail = 1.0 - cdf[j];
        // The smallest tail wins, so standing out in one leading subspace is enough for a high
        // score.
        if (tail < p) p = tail;
    }
    // Maps a tail of 0 to 1 and a tail of 1 to 0, with expect setting where the score falls off:
    // for expect = 0.1, a tail of 0.1 gives 0.9 * 0.1 / 0.2 = 0.45.
    double score = ((1.0 - p) * expect) / (p + expect);
    if (score < 0.0) score = 0.0;
    if (score > 1.0) score = 1.0;
    return static_cast<T>(score);
}

}  // namespace

// Matching is exact and case-sensitive; an unknown name yields nothing, leaving the error to the
// caller.
std::optional<CopDistribution> cop_distribution_from_name(std::string_view name) noexcept {
    if (name == "chi2" || name == "chisq" || name == "chi_squared" || name == "chi-squared")
        return CopDistribution::ChiSquared;
    if (name == "gamma") return CopDistribution::Gamma;
    return std::nullopt;
}

// Obtains all neighbour lists first, then scores the rows independently in parallel. Without any
// neighbour to use, every score is 0 and the index is not requested.
template <class T>
api::Result<OutlierResult<T>> cop(const Neighbourhood<T>& nb, std::uint64_t k, double expect,
                                  CopDistribution distribution) {
    const size_t n = nb.rows();
    const std::uint64_t k_eff = effective_k(k, n);
    auto finish = [](std::vector<T>&& scores) {
        auto r = make_result(std::move(scores), "COP");
        r.theoretical_maximum = T(1);
        return r;
    };
    if (k_eff == 0) return finish(std::vector<T>(n, T(0)));
    auto lists = neighbour_lists(nb, k_eff);
    if (!lists) return std::move(lists).error();
    // All indices are checked up front because cop_point_score uses them to address rows directly.
    for (const auto& list : *lists)
        for (const auto& e : list) check_row(e.index, n);
    // Comes before the parallel pass, whose rows each run their own decomposition on the shared
    // pool.
    math::blas::single_threaded();
    auto scores = map_points<T>(
        n, [&](size_t i) { return cop_point_score(*lists, nb.context.data, distribution, expect, i); });
    return finish(std::move(scores));
}

template api::Result<OutlierResult<float>> cop<float>(const Neighbourhood<float>&, std::uint64_t, double,
                                                      CopDistribution);
template api::Result<OutlierResult<double>> cop<double>(const Neighbourhood<double>&, std::uint64_t, double,
                                                        CopDistribution);

}  // namespace outlier
