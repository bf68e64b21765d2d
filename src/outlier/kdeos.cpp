// KDEOS: kernel densities over a range of neighbourhood sizes, each row
// spreading mass over its neighbours with a bandwidth that follows its mean
// neighbour distance; the z-scores of a row's density against its
// neighbours' are averaged over the sizes and mapped through the standard
// normal distribution function.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "math/gamma.hpp"
#include "outlier/density.hpp"

namespace outlier {

namespace {

// Two passes run over neighbour lists that are all found beforehand. The first adds each row's
// kernel mass into a table with one line per row and one column per stored size; a row writes into
// its neighbours' cells, so no density is final until the last row is done. The second pass only
// reads the table, averages each row's z-scores and hands the result to the distribution function.
// Neighbour indices are checked before they address the table.
double standard_normal_cdf(double zbar) {
    if (zbar == 0.0) return 0.5;
    // Uses Phi(z) = (1 + erf(z / sqrt 2)) / 2, with erf(x) as the sign of x times P(1/2, x^2); NaN
    // and infinities are settled before the gamma function is called.
    const double x = zbar / 1.4142135623730951;
    double e;
    if (std::isnan(x))
        e = x;
    else if (std::isinf(x))
        e = x > 0 ? 1.0 : -1.0;
    else
        e = std::copysign(1.0, x) * math::regularized_lower_gamma(0.5, x * x);
    return (e + 1.0) * 0.5;
}

}  // namespace

template <class T>
api::Result<OutlierResult<T>> kdeos(const Neighbourhood<T>& nb, const KdeosParams& p) {
    const std::size_t n = nb.rows();
    if (n == 0) return make_result(std::vector<T>(), "KDEOS");
    const std::uint64_t kmin = p.kmin > 1 ? p.kmin : 1;
    const std::uint64_t kmax = p.kmax > kmin ? p.kmax : kmin;
    const std::uint64_t K = kmax - kmin + 1;  // kmin >= 1: never wraps
    const std::uint64_t kq = effective_k(kmax, n);
    if (!api::checked_buffer<double>(K).ok())
        math::fail_check("capacity overflow",
                         {"kmax = " + std::to_string(p.kmax) + " asks for " + std::to_string(K) +
                          " neighbourhood sizes (kmax - max(kmin, 1) + 1), one 8-byte density each: more than any "
                          "buffer can hold; the " + std::to_string(n) + " rows fill at most " +
                          std::to_string(n - 1) + " sizes, the others stay 0"},
                         __FILE__, __LINE__);
    auto lists = search::knn_all_points(nb.index(), nb.context, kq + 1, true, kq + 1);
    if (!lists) return std::move(lists).error();
    const auto& N = *lists;
    // Sizes above kq get no mass: their columns stay 0, add nothing to the
    // z-score and are not stored; K still divides the sum.
    const std::size_t cols = kq >= kmin ? static_cast<std::size_t>(kq - kmin + 1) : 0;
    // With kmin 2, kmax 9 and kq 4, three columns are stored while K is 8.
    VN_TRY(cells, api::checked_buffer<double>(n, cols));
    std::vector<double> D(cells, 0.0);

    const double dim = (p.idim && *p.idim != 0) ? static_cast<double>(*p.idim)
                                                : static_cast<double>(nb.context.data.cols);
    constexpr double inf = std::numeric_limits<double>::infinity();
    // A floor on the bandwidth is a ceiling on its inverse; without a positive minimum there is no
    // ceiling.
    const double ibw_max = p.min_bandwidth > 0.0 ? 1.0 / (p.min_bandwidth * p.scale) : inf;
    for (std::size_t row = 0; row < n; ++row) {
        const auto& list = N[row];
        if (list.empty()) continue;
        VN_CHECK(list.size() >= kq, "assertion failed: index < len");
        double sum = 0.0;
        for (std::uint64_t t = 1; t <= kq; ++t) {
            sum += static_cast<double>(list[t - 1].distance);
            if (t < kmin) continue;
            const std::size_t j = static_cast<std::size_t>(t - kmin);
            const double s = p.scale * sum;
            // The inverse bandwidth is 1 / (scale * mean of the first t distances): scale 0.5 and
            // distances 0, 1, 2 give s = 1.5 and 3 / 1.5 = 2. A zero or NaN sum gives infinity.
            double ibw = s > 0.0 ? static_cast<double>(t) / s : inf;
            if (std::isnan(ibw) || (ibw_max < ibw)) ibw = std::isnan(ibw_max) ? ibw : ibw_max;
            const double w = std::pow(ibw, dim);
            if (std::isfinite(w)) {
                for (const auto& e : list) {
                    check_row(e.index, n);
                    const double c = w * kernel_density(p.kernel, ibw * static_cast<double>(e.distance));
                    D[static_cast<std::size_t>(e.index) * cols + j] += c;
                    // Neighbours come nearest first and no kernel rises with distance, so once a
                    // contribution is negligible the rest of the list can be skipped.
                    if (c < 1e-20) break;
                }
            } else {
                // An infinite weight would turn the product into inf or NaN, so each neighbour at
                // distance zero gets mass 1 instead, and the first one further away ends the loop.
                for (const auto& e : list) {
                    check_row(e.index, n);
                    const double c = e.distance == T(0) ? 1.0 : 0.0;
                    D[static_cast<std::size_t>(e.index) * cols + j] += c;
                    if (c < 1e-20) break;
                }
            }
            if (j + 1 == cols) break;
        }
    }

    auto scores = map_points<T>(n, [&](std::size_t row) {
        const auto& list = N[row];
        const std::size_t b = list.size();
        if (b == 0) return T(1);
        for (const auto& e : list) check_row(e.index, n);
        double z = 0.0;
        for (std::size_t j = 0; j < cols; ++j) {
            double mean = 0.0;
            for (const auto& e : list) mean += D[static_cast<std::size_t>(e.index) * cols + j];
            mean /= static_cast<double>(b);
            double var = 0.0;
            for (const auto& e : list) {
                const double dv = D[static_cast<std::size_t>(e.index) * cols + j] - mean;
                var += dv * dv;
            }
            // A single-entry list gives 0 / 0 here; the NaN fails the test below, so the column
            // adds nothing, just like one whose densities are all equal.
            var /= static_cast<double>(b - 1);
            // Positive when the row is sparser than its neighbours: densities 1, 2, 3 around a row
            // of density 1 give (2 - 1) / 1 = 1, which with K = 1 maps to about 0.84.
            if (var > 0.0) z += (mean - D[row * cols + j]) / std::sqrt(var);
        }
        return static_cast<T>(standard_normal_cdf(z / static_cast<double>(K)));
    });
    return make_result(std::move(scores), "KDEOS");
}

template api::Result<OutlierResult<float>> kdeos<float>(const Neighbourhood<float>&, const KdeosParams&);
template api::Result<OutlierResult<double>> kdeos<double>(const Neighbourhood<double>&, const KdeosParams&);

}  // namespace outlier
