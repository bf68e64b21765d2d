// Averaged online k-geometric medians: each point pulls its nearest working
// centre towards itself; the running averages of the working centres are the
// centres of the pass.
#include <algorithm>
#include <cmath>
#include <limits>

#include "cluster/kmeans/assign.hpp"
#include "cluster/kmeans/init.hpp"
#include "cluster/kmeans/util.hpp"
#include "cluster/kmeans/variants.hpp"
#include "cluster/kmeans/variants/common.hpp"

namespace cluster::kmeans {

namespace {

// The nearest row of `c` by the normalised distance (first of equal minima,
// NaN never taken) and that distance.
template <math::Float T>
std::pair<std::size_t, T> nearest_normalised(const T* x, const api::OwnedMatrix<T>& c, std::size_t k, std::size_t d,
                                             T root_d) {
    // Row 0 is measured before the loop, so there must be at least one centre.
    VN_CHECK(k > 0, "assertion failed: index < dim");
    T best = std::sqrt(variants::sq_distance(x, c.data.data(), d)) / root_d;
    std::size_t b = 0;
    for (std::size_t j = 1; j < k; ++j) {
        const T s = std::sqrt(variants::sq_distance(x, c.data.data() + j * d, d)) / root_d;
        if (s < best) {
            best = s;
            b = j;
        }
    }
    return {b, best};
}

}  // namespace

// Each pass sweeps the points twice: the first moves the working centres and their averages point
// by point, so the result depends on point order; the second labels the points against the
// finished averages and sums the objective.
template <math::Float T>
api::Result<KMeansResult<T>> kgmedians(KMeansRun<T>& run, T gamma, T alpha) {
    const api::View2D<T>& data = run.data;
    const std::size_t n = data.rows, d = data.cols;
    const std::size_t k = run.k;
    const T tol = run.tol;
    const T inf = std::numeric_limits<T>::infinity();
    KMeansResult<T> out;
    auto seeded = variants::seed_centres(run, out);
    if (!seeded) return std::move(seeded).error();

    const T root_d = std::sqrt(static_cast<T>(d));
    // Set once, outside the pass loop: the weights keep growing over all passes, so steps and
    // averaging rates keep shrinking instead of starting afresh.
    std::vector<T> weight(k, T(1));
    std::vector<T> totals(k);
    std::vector<T> diff(d);
    // A limit of 0 still runs one pass.
    const std::uint64_t passes = std::max<std::uint64_t>(run.max_iter, 1);
    T prev = inf;
    std::uint64_t t = 0;
    T objective = T(0);
    RowReader<T> reader(data);
    api::OwnedMatrix<T> work, avg;
    for (;;) {
        if (auto e = api::interruption()) return *e;
        // Both copies start from the averages of the previous pass; the working positions reached
        // in that pass are dropped.
        work = out.centers;
        avg = out.centers;
        out.labels.assign(n, 0);
        std::fill(totals.begin(), totals.end(), T(0));
        api::WorkChecks checks(kPointsPerCheck);
        for (std::size_t i = 0; i < n; ++i) {
            if (checks(1)) return *checks.error();
            const T* x = reader(i);
            const auto [p, m] = nearest_normalised(x, work, k, d, root_d);
            T* w_row = work.data.data() + p * d;
            // A point lying on its centre gives no direction to move in and would lead to a
            // division by zero.
            if (m > T(0)) {
                const T f = std::sqrt(m) * std::pow(weight[p], alpha);
                if (f > T(0)) {
                    // The step is a fraction of the way to the point. With gamma 1, alpha 0.5, m =
                    // 4 and weight 4, f is 2 * 2 = 4 and the centre moves a quarter of the way.
                    const T s = gamma / f;
                    for (std::size_t q = 0; q < d; ++q) diff[q] = x[q] - w_row[q];
                    for (std::size_t q = 0; q < d; ++q) diff[q] = s * diff[q];
                    for (std::size_t q = 0; q < d; ++q) w_row[q] = w_row[q] + diff[q];
                }
            }
            // Counted even if the centre did not move. The average is an incremental mean that
            // includes the starting centre: from 0 with weight 1, working positions 4 and 8 give 0
            // + 4/2 = 2, then 2 + 6/3 = 4, the mean of 0, 4 and 8.
            weight[p] = weight[p] + T(1);
            const T r = T(1) / weight[p];
            T* a_row = avg.data.data() + p * d;
            for (std::size_t q = 0; q < d; ++q) diff[q] = w_row[q] - a_row[q];
            for (std::size_t q = 0; q < d; ++q) diff[q] = r * diff[q];
            for (std::size_t q = 0; q < d; ++q) a_row[q] = a_row[q] + diff[q];
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (checks(1)) return *checks.error();
            const auto [q, dist] = nearest_normalised(reader(i), avg, k, d, root_d);
            out.labels[i] = q;
            totals[q] += dist;
        }
        objective = T(-0.0);
        for (std::size_t c = 0; c < k; ++c) objective += totals[c];
        // The floor of 1 makes the change relative for large objectives and absolute for small
        // ones: 200 to 190 gives 0.05, 0.5 to 0.4 gives 0.1. The first pass has no predecessor and
        // gives infinity, so it cannot stop on this test.
        const T rho = std::isfinite(prev) ? std::abs(prev - objective) / std::max(prev, T(1)) : inf;
        T sigma = inf;
        if (tol > T(0)) {
            sigma = center_shift(out.centers, avg);
            const T norm = frobenius_norm(out.centers);
            // If the old centres are all zero, the shift stays absolute rather than being divided
            // by zero.
            if (norm != T(0)) sigma = sigma / norm;
        }
        // Swapped before the exits, so the returned centres are the ones the labels and objective
        // were computed from.
        std::swap(out.centers.data, avg.data);
        ++t;
        if (tol > T(0) && (sigma <= tol || rho <= tol)) break;
        prev = objective;
        if (t == passes) break;
    }
    out.n_iter = t;
    out.inertia = objective;
    return out;
}

template api::Result<KMeansResult<float>> kgmedians<float>(KMeansRun<float>&, float, float);
template api::Result<KMeansResult<double>> kgmedians<double>(KMeansRun<double>&, double, double);

}  // namespace cluster::kmeans
