// K-harmonic means: centres weighted by the harmonic-average objective of the
// distances to all centres, raised to the power p.
#include <cmath>
#include <limits>
#include <vector>

#include "cluster/kmeans/assign.hpp"
#include "cluster/kmeans/init.hpp"
#include "cluster/kmeans/variants.hpp"
#include "cluster/kmeans/variants/common.hpp"

namespace cluster::kmeans {

// Each iteration fills `dist` from the current centres, sums the harmonic shares into the
// objective, tests for convergence, and only then derives memberships and weights and rebuilds the
// centres. The distances are kept in an n x k table because the membership step and the final
// labelling read them again.
template <math::Float T>
api::Result<KMeansResult<T>> kharmonic(KMeansRun<T>& run, T p) {
    VN_CHECK(run.k > 0, "assertion failed: k > 0");
    VN_CHECK(p > T(0), "assertion failed: p > N::zero()");
    const api::View2D<T>& data = run.data;
    const std::size_t n = data.rows, d = data.cols;
    const std::size_t k = run.k;
    const T tol = run.tol;
    const T inf = std::numeric_limits<T>::infinity();
    KMeansResult<T> out;
    auto seeded = variants::seed_centres(run, out);
    if (!seeded) return std::move(seeded).error();
    if (auto e = api::interruption()) return *e;

    // The n x k tables are zeroed in runs, with a check before each.
    api::WorkChecks zeroing;
    auto zeroed = api::OwnedMatrix<T>::zeros_until(n, k, zeroing);
    if (!zeroed) return *zeroing.error();
    api::OwnedMatrix<T> dist = std::move(*zeroed);
    out.labels.assign(n, 0);
    // With a limit of 0 no iteration runs, and infinity is returned as the objective with 0
    // iterations.
    T objective = inf;
    std::uint64_t iter = 0;
    const T kt = static_cast<T>(k);
    const T neg_p = -p;
    const T neg_p2 = -(p + T(2));

    if (run.max_iter > 0) {
        T prev = inf;
        auto zeroed_member = api::OwnedMatrix<T>::zeros_until(n, k, zeroing);
        if (!zeroed_member) return *zeroing.error();
        api::OwnedMatrix<T> member = std::move(*zeroed_member);
        std::vector<T> weight(n);
        std::vector<T> share(n);
        for (std::uint64_t t = 1;; ++t) {
            if (auto e = api::interruption()) return *e;
            // Without points the objective is 0 from the first iteration on. As `prev` starts
            // infinite, a positive finite tolerance is met in the second iteration at the
            // earliest; with tolerance 0 the loop runs to the limit.
            if (n == 0) {
                if (std::abs(prev) < tol) {
                    out.n_iter = t;
                    out.inertia = prev;
                    return out;
                }
                // Every centre update of an empty data set gives zero rows.
                std::fill(out.centers.data.begin(), out.centers.data.end(), T(0));
                prev = T(0);
                if (t == run.max_iter) {
                    iter = t;
                    objective = T(0);
                    break;
                }
                continue;
            }
            // Every point's distances and harmonic share on the pool; the
            // shares are added in point order.
            variants::for_each_point(data, [&](std::size_t i, const T* x) {
                T* row = dist.data.data() + i * k;
                for (std::size_t j = 0; j < k; ++j)
                    row[j] = std::sqrt(variants::sq_distance(x, out.centers.data.data() + j * d, d));
                T a = T(0);
                // A zero distance adds infinity, which makes the share k / inf = 0, so a point on
                // a centre costs nothing. With p = 2 and distances 1 and 2 to two centres, a = 1 +
                // 0.25 = 1.25 and the share is 2 / 1.25 = 1.6.
                for (std::size_t j = 0; j < k; ++j) a += row[j] > T(0) ? std::pow(row[j], neg_p) : inf;
                share[i] = kt / a;
            });
            if (auto e = api::interruption()) return *e;
            T total = T(0);
            for (std::size_t i = 0; i < n; ++i) total += share[i];
            // The tolerance is an absolute change of the objective and the comparison is strict,
            // so tolerance 0 never stops the loop here. Leaving before the update keeps the
            // centres that `dist` was measured from.
            if (std::abs(prev - total) < tol) {
                iter = t;
                objective = total == T(0) ? prev : total;
                break;
            }
            variants::for_point_ranges(n, [&](std::size_t begin, std::size_t end) {
                api::WorkChecks check(kPointsPerCheck);
                for (std::size_t i = begin; i < end; ++i) {
                    if (check(1)) return;
                    const T* row = dist.data.data() + i * k;
                    T* mem = member.data.data() + i * k;
                    T a = T(0), b = T(0);
                    for (std::size_t j = 0; j < k; ++j) {
                        // Centres at distance zero are left out of both sums: their negative
                        // powers would be infinite and turn the quotients below into NaN.
                        if (row[j] > T(0)) {
                            a += std::pow(row[j], neg_p);
                            const T q = std::pow(row[j], neg_p2);
                            b += q;
                            mem[j] = q;
                        } else {
                            mem[j] = T(0);
                        }
                    }
                    const T aa = a * a;
                    // For p = 2 and distances 1 and 2, a = 1.25 and b = 1 + 1/16 = 1.0625. The
                    // weight is 1.0625 / 1.5625 = 0.68 and the memberships are about 0.94 and
                    // 0.06. The guards cover sums that are zero, as when every distance of the
                    // point is zero.
                    weight[i] = aa > T(0) ? b / aa : T(0);
                    if (b > T(0))
                        for (std::size_t j = 0; j < k; ++j) mem[j] = mem[j] / b;
                }
            });
            // The range bodies return early when their check fires, leaving rows of `member` and
            // `weight` from before, so this test must come before the centres are built from them.
            if (auto e = api::interruption()) return *e;
            // Each centre sums its points in order, on a thread of its own.
            variants::for_each_task(k, n, [&](std::size_t j) {
                RowReader<T> rows(data);
                api::WorkChecks check(kPointsPerCheck);
                T* c = out.centers.data.data() + j * d;
                // The old centre can be overwritten directly: this step reads only the data,
                // `member` and `weight`, and each task writes its own row.
                std::fill(c, c + d, T(0));
                T w = T(0);
                for (std::size_t i = 0; i < n; ++i) {
                    if (check(1)) return;
                    const T u = member.data[i * k + j];
                    if (u == T(0)) continue;
                    const T* x = rows(i);
                    const T f = u * weight[i];
                    for (std::size_t q = 0; q < d; ++q) c[q] += f * x[q];
                    w += f;
                }
                // A centre that received no weight stays at the origin, where the fill above put
                // it.
                if (w > T(0)) {
                    const T r = T(1) / w;
                    for (std::size_t q = 0; q < d; ++q) c[q] *= r;
                }
            });
            if (auto e = api::interruption()) return *e;
            prev = total;
            // The limit is tested after the update, so on this exit the centres are one step ahead
            // of `dist` and of the objective reported.
            if (t == run.max_iter) {
                iter = t;
                objective = total;
                break;
            }
        }
    }
    // Labels are read from the distances already in the table, with the lowest index winning ties.
    // With a single centre the zeros assigned at the start are already right.
    if (k > 1) {
        api::WorkChecks labelling;
        for (std::size_t i = 0; i < n; ++i) {
            // Charges k units per point, since each row scan looks at k distances.
            if (labelling(k)) return *labelling.error();
            const T* row = dist.data.data() + i * k;
            T best = row[0];
            std::size_t b = 0;
            for (std::size_t j = 1; j < k; ++j)
                if (row[j] < best) {
                    best = row[j];
                    b = j;
                }
            out.labels[i] = b;
        }
    }
    out.n_iter = iter;
    out.inertia = objective;
    return out;
}

template api::Result<KMeansResult<float>> kharmonic<float>(KMeansRun<float>&, float);
template api::Result<KMeansResult<double>> kharmonic<double>(KMeansRun<double>&, double);

}  // namespace cluster::kmeans
