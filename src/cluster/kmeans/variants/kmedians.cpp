// K-medians: Manhattan assignment and coordinate-wise upper medians.
#include <algorithm>
#include <cmath>
#include <vector>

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

// The element a stable sort of `values` (column j of the points `members`,
// in point order; at least two) puts at index size / 2. Selection finds its
// value; equal values have equal bits except for zeros of both signs, which a
// stable sort keeps in point order: a zero middle is the zero of rank
// size / 2 - (values below zero) among the zeros in point order.
template <math::Float T, class Members>
T middle_in_stable_order(std::vector<T>& values, const Members& members, const api::View2D<T>& data,
                         std::size_t j) {
    // The median of a list holding NaN has no order.
    for (T v : values) VN_CHECK(!std::isnan(v), "cannot sort a coordinate list holding NaN");
    const std::size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
    const T middle = values[mid];
    if (middle != T(0)) return middle;
    std::size_t rank = mid - static_cast<std::size_t>(std::count_if(values.begin(), values.end(),
                                                                    [](T v) { return v < T(0); }));
    for (std::size_t i : members) {
        const T v = data(i, j);
        if (v == T(0) && rank-- == 0) return v;
    }
    VN_CHECK(false, "assertion failed: index < dim");
    return middle;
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

    // The passes over points find every point's centre and cost on the pool;
    // counts and the cost are then taken in point order.
    std::vector<std::size_t> nearest(n);
    std::vector<T> point_cost(n);
    const auto assign = [&](bool keep_current) {
        variants::for_each_point(data, [&](std::size_t i, const T* x) {
            const std::size_t b = nearest_l1(x, out.centers, k, d, out.labels[i], keep_current);
            nearest[i] = b;
            point_cost[i] = euclidean_cost(x, out.centers, b, d);
        });
        return api::interruption();
    };
    if (auto e = assign(false)) return *e;
    T cost = T(0);
    for (std::size_t i = 0; i < n; ++i) {
        out.labels[i] = nearest[i];
        counts[nearest[i]] += 1;
        cost += point_cost[i];
    }
    std::uint64_t iter = 1;
    if (auto e = api::interruption()) return *e;

    if (run.max_iter >= 2) {
        api::OwnedMatrix<T> next = api::OwnedMatrix<T>::zeros(k, d);
        variants::ClusterMembers members;
        for (;;) {
            if (auto e = api::interruption()) return *e;
            const T norm = tol > T(0) ? frobenius_norm(out.centers) : T(0);
            members.build(out.labels, k);
            ++iter;
            // One coordinate of one cluster per task: the upper median of its
            // members' values, the element a stable sort would put at the
            // middle (a large cluster's selection is long, so each task first
            // looks for an interruption).
            variants::for_each_task(k * d, n, [&](std::size_t cj) {
                if (api::interruption()) return;
                const std::size_t c = cj / d, j = cj % d;
                T* row = next.data.data() + c * d;
                if (counts[c] == 0) {
                    row[j] = out.centers.data[c * d + j];
                    return;
                }
                std::vector<T> values;
                values.reserve(counts[c]);
                for (std::size_t i : members.members(c)) values.push_back(data(i, j));
                row[j] = values.size() >= 2 ? middle_in_stable_order(values, members.members(c), data, j)
                                            : values[0];
            });
            if (auto e = api::interruption()) return *e;
            bool converged = false;
            if (tol > T(0)) converged = shift_within_tol(center_shift(out.centers, next), norm, tol);
            std::swap(out.centers.data, next.data);
            if (converged) break;
            if (n == 0) {
                cost = T(0);
                break;
            }
            if (auto e = assign(true)) return *e;
            cost = T(0);
            std::uint64_t moved = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t r = out.labels[i];
                const std::size_t b = nearest[i];
                if (b != r) {
                    out.labels[i] = b;
                    counts[r] -= 1;
                    counts[b] += 1;
                    ++moved;
                }
                cost += point_cost[i];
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
