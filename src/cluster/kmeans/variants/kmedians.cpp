// K-medians: Manhattan assignment and coordinate-wise upper medians.
#include <algorithm>
#include <cmath>

#include "cluster/kmeans/assign.hpp"
#include "cluster/kmeans/init.hpp"
#include "cluster/kmeans/util.hpp"
#include "cluster/kmeans/variants.hpp"
#include "cluster/kmeans/variants/common.hpp"

namespace cluster::kmeans {

namespace {

// The centre of a point by Manhattan distance. In a reassignment (current
// label r given) the current centre keeps the point among equal minima;
// otherwise the lowest index wins. A NaN distance is never taken.
template <math::Float T>
std::size_t nearest_l1(const T* x, const api::OwnedMatrix<T>& c, std::size_t k, std::size_t d, std::size_t r,
                       bool keep_current) {
    VN_CHECK(k > 0, "assertion failed: index < dim");
    T best = variants::l1_distance(x, c.data.data(), d);
    std::size_t b = 0;
    for (std::size_t j = 1; j < k; ++j) {
        const T s = variants::l1_distance(x, c.data.data() + j * d, d);
        if (s < best || (keep_current && j == r && s == best)) {
            best = s;
            b = j;
        }
    }
    return b;
}

template <math::Float T>
T euclidean_cost(const T* x, const api::OwnedMatrix<T>& c, std::size_t b, std::size_t d) {
    return std::sqrt(variants::sq_distance(c.data.data() + b * d, x, d));
}

}  // namespace

template <math::Float T>
api::Result<KMeansResult<T>> kmedians(KMeansRun<T>& run) {
    const api::View2D<T>& data = run.data;
    const std::size_t n = data.rows, d = data.cols;
    const std::size_t k = run.k;
    const T tol = run.tol;
    KMeansResult<T> out;
    out.labels.assign(n, 0);
    std::vector<std::uint64_t> counts(k, 0);
    auto seeded = variants::seed_centres(run, out);
    if (!seeded) return std::move(seeded).error();

    RowReader<T> reader(data);
    T cost = T(0);
    for (std::size_t i = 0; i < n; ++i) {
        if (auto e = point_check(i)) return *e;
        const T* x = reader(i);
        const std::size_t b = nearest_l1(x, out.centers, k, d, 0, false);
        out.labels[i] = b;
        counts[b] += 1;
        cost += euclidean_cost(x, out.centers, b, d);
    }
    std::uint64_t iter = 1;
    if (auto e = iteration_check()) return *e;

    if (run.max_iter >= 2) {
        api::OwnedMatrix<T> next = api::OwnedMatrix<T>::zeros(k, d);
        variants::ClusterMembers members;
        std::vector<T> values;
        for (;;) {
            if (auto e = iteration_check()) return *e;
            const T norm = tol > T(0) ? frobenius_norm(out.centers) : T(0);
            members.build(out.labels, k);
            ++iter;
            for (std::size_t c = 0; c < k; ++c) {
                if (auto e = iteration_check()) return *e;  // sorting a large cluster's coordinates is long
                T* row = next.data.data() + c * d;
                const T* old = out.centers.data.data() + c * d;
                auto pts = members.members(c);
                if (counts[c] == 0) {
                    std::copy(old, old + d, row);
                    continue;
                }
                for (std::size_t j = 0; j < d; ++j) {
                    values.clear();
                    for (std::size_t i : pts) values.push_back(data(i, j));
                    if (values.size() >= 2) {
                        // The median of a list holding NaN has no order.
                        for (T v : values) VN_CHECK(!std::isnan(v), "cannot sort a coordinate list holding NaN");
                        std::stable_sort(values.begin(), values.end());
                    }
                    row[j] = values[values.size() / 2];
                }
            }
            bool converged = false;
            if (tol > T(0)) converged = shift_within_tol(center_shift(out.centers, next), norm, tol);
            std::swap(out.centers.data, next.data);
            if (converged) break;
            if (n == 0) {
                cost = T(0);
                break;
            }
            cost = T(0);
            std::uint64_t moved = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (auto e = point_check(i)) return *e;
                const T* x = reader(i);
                const std::size_t r = out.labels[i];
                const std::size_t b = nearest_l1(x, out.centers, k, d, r, true);
                if (b != r) {
                    out.labels[i] = b;
                    counts[r] -= 1;
                    counts[b] += 1;
                    ++moved;
                }
                cost += euclidean_cost(x, out.centers, b, d);
            }
            if (moved == 0 || iter == run.max_iter) break;
        }
    }
    out.n_iter = iter;
    out.inertia = cost;
    return out;
}

template api::Result<KMeansResult<float>> kmedians<float>(KMeansRun<float>&);
template api::Result<KMeansResult<double>> kmedians<double>(KMeansRun<double>&);

}  // namespace cluster::kmeans
