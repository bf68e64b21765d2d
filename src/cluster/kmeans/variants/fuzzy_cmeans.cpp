// Fuzzy c-means: memberships from the ratios of squared distances, centres
// as membership^m weighted means; stops when no hard label changes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "cluster/kmeans/assign.hpp"
#include "cluster/kmeans/init.hpp"
#include "cluster/kmeans/variants.hpp"
#include "cluster/kmeans/variants/common.hpp"

namespace cluster::kmeans {

template <math::Float T>
api::Result<FuzzyCMeansResult<T>> fuzzy_cmeans(KMeansRun<T>& run, T m) {
    VN_CHECK(m > T(1), "fuzziness exponent must be > 1");
    const api::View2D<T>& data = run.data;
    const std::size_t n = data.rows, d = data.cols;
    const std::size_t k = run.k;
    // With no centre a point has no cluster to belong to.
    if (k == 0 && n > 0) return api::Error::value("k must be positive when there are points");
    FuzzyCMeansResult<T> out;
    out.centers = api::OwnedMatrix<T>::zeros(k, d);
    out.memberships = api::OwnedMatrix<T>::zeros(n, k);
    out.labels.assign(n, 0);
    if (k > 0) {
        ClusterSums<T> sums = ClusterSums<T>::zeros(k, d);
        auto first = initial_assignment(run.init, data, k, out.centers, std::span<std::uint64_t>(out.labels), sums);
        if (!first) return std::move(first).error();
    } else {
        auto seeded = init_centers(run.init, data, out.centers, k);
        if (!seeded) return std::move(seeded).error();
    }
    for (std::size_t i = 0; i < n; ++i) out.memberships.data[i * k + out.labels[i]] = T(1);
    if (run.max_iter == 0) return out;

    // The membership pass takes k + 1 powers per point and membership: it runs
    // on the pool, a block of points at a time, and keeps every point's new
    // label and objective terms so that labels change and the objective is
    // summed point by point and centre by centre, as one pass in order would. The centres are independent of each other: each sums
    // its points in order, on a pool thread of its own.
    constexpr std::size_t kBlockPoints = std::size_t{1} << 15;
    api::OwnedMatrix<T> sums = api::OwnedMatrix<T>::zeros(k, d);
    std::vector<T> terms(std::min(n, kBlockPoints) * k);
    std::vector<std::uint64_t> proposed(std::min(n, kBlockPoints));
    const T e = T(1) / (m - T(1));
    std::uint64_t t = 0;
    T objective = T(0);
    for (;;) {
        if (auto err = api::interruption()) return *err;
        ++t;
        variants::for_each_task(k, n, [&](std::size_t j) {
            RowReader<T> reader(data);
            api::WorkChecks check(kPointsPerCheck);
            T* s = sums.data.data() + j * d;
            std::fill(s, s + d, T(0));
            T w_total = T(0);
            for (std::size_t i = 0; i < n; ++i) {
                if (check(1)) return;
                const T w = std::pow(out.memberships.data[i * k + j], m);
                if (w == T(0)) continue;
                const T* x = reader(i);
                for (std::size_t q = 0; q < d; ++q) s[q] += w * x[q];
                w_total += w;
            }
            if (w_total == T(0)) return;
            const T r = T(1) / w_total;
            T* c = out.centers.data.data() + j * d;
            for (std::size_t q = 0; q < d; ++q) c[q] = s[q] * r;
        });
        if (auto err = api::interruption()) return *err;
        if (n == 0) {
            objective = T(0);
            break;
        }
        objective = T(0);
        std::uint64_t changed = 0;
        for (std::size_t b0 = 0; b0 < n; b0 += kBlockPoints) {
            const std::size_t count = std::min(kBlockPoints, n - b0);
            variants::for_each_point(data, b0, b0 + count, [&](std::size_t i, const T* x) {
                T* u_row = out.memberships.data.data() + i * k;
                // The point's squared distances, then its objective terms in
                // their place.
                T* term = terms.data() + (i - b0) * k;
                std::size_t zero_at = k;
                for (std::size_t j = 0; j < k; ++j) {
                    term[j] = variants::sq_distance(x, out.centers.data.data() + j * d, d);
                    if (term[j] == T(0)) zero_at = j;
                }
                std::size_t label = 0;
                if (zero_at < k) {
                    // A point at a centre belongs to it alone and adds nothing
                    // to the objective (terms of +0 leave the sum unchanged:
                    // it starts at +0 and no term is negative).
                    std::fill(u_row, u_row + k, T(0));
                    u_row[zero_at] = T(1);
                    std::fill(term, term + k, T(0));
                    label = zero_at;
                } else {
                    T best = T(0);
                    for (std::size_t j = 0; j < k; ++j) {
                        T s = T(0);
                        for (std::size_t l = 0; l < k; ++l) s += std::pow(term[j] / term[l], e);
                        const T u = T(1) / s;
                        u_row[j] = u;
                        if (u > best) {
                            best = u;
                            label = j;
                        }
                    }
                    for (std::size_t j = 0; j < k; ++j) term[j] = term[j] * std::pow(u_row[j], m);
                }
                proposed[i - b0] = label;
            });
            if (auto err = api::interruption()) return *err;
            for (std::size_t p = 0; p < count; ++p) {
                if (proposed[p] != out.labels[b0 + p]) {
                    out.labels[b0 + p] = proposed[p];
                    ++changed;
                }
                for (std::size_t j = 0; j < k; ++j) objective += terms[p * k + j];
            }
        }
        if (changed == 0 || t >= run.max_iter) break;
    }
    out.n_iter = t;
    out.objective = objective;
    return out;
}

template api::Result<FuzzyCMeansResult<float>> fuzzy_cmeans<float>(KMeansRun<float>&, float);
template api::Result<FuzzyCMeansResult<double>> fuzzy_cmeans<double>(KMeansRun<double>&, double);

}  // namespace cluster::kmeans
