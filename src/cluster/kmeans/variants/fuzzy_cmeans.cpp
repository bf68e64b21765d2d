// Fuzzy c-means: memberships from the ratios of squared distances, centres
// as membership^m weighted means; stops when no hard label changes.
#include <cmath>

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

    RowReader<T> reader(data);
    api::OwnedMatrix<T> sums = api::OwnedMatrix<T>::zeros(k, d);
    std::vector<T> dist(k);
    const T e = T(1) / (m - T(1));
    std::uint64_t t = 0;
    T objective = T(0);
    for (;;) {
        if (auto err = iteration_check()) return *err;
        ++t;
        for (std::size_t j = 0; j < k; ++j) {
            if (auto err = iteration_check()) return *err;
            T* s = sums.data.data() + j * d;
            std::fill(s, s + d, T(0));
            T w_total = T(0);
            for (std::size_t i = 0; i < n; ++i) {
                const T w = std::pow(out.memberships.data[i * k + j], m);
                if (w == T(0)) continue;
                const T* x = reader(i);
                for (std::size_t q = 0; q < d; ++q) s[q] += w * x[q];
                w_total += w;
            }
            if (w_total == T(0)) continue;
            const T r = T(1) / w_total;
            T* c = out.centers.data.data() + j * d;
            for (std::size_t q = 0; q < d; ++q) c[q] = s[q] * r;
        }
        if (n == 0) {
            objective = T(0);
            break;
        }
        objective = T(0);
        std::uint64_t changed = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (auto err = point_check(i)) return *err;
            const T* x = reader(i);
            T* u_row = out.memberships.data.data() + i * k;
            std::size_t zero_at = k;
            for (std::size_t j = 0; j < k; ++j) {
                dist[j] = variants::sq_distance(x, out.centers.data.data() + j * d, d);
                if (dist[j] == T(0)) zero_at = j;
            }
            std::size_t label = 0;
            if (zero_at < k) {
                for (std::size_t j = 0; j < k; ++j) u_row[j] = T(0);
                u_row[zero_at] = T(1);
                label = zero_at;
            } else {
                T best = T(0);
                for (std::size_t j = 0; j < k; ++j) {
                    T s = T(0);
                    for (std::size_t l = 0; l < k; ++l) s += std::pow(dist[j] / dist[l], e);
                    const T u = T(1) / s;
                    u_row[j] = u;
                    objective += dist[j] * std::pow(u, m);
                    if (u > best) {
                        best = u;
                        label = j;
                    }
                }
            }
            if (label != out.labels[i]) {
                out.labels[i] = label;
                ++changed;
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
