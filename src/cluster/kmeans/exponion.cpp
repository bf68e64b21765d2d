// Exponion k-means (Newling & Fleuret 2016, "Fast k-means with accurate
// bounds"): Hamerly's bounds, and for a point they cannot settle a search of
// the other centres in ascending distance from the point's centre, stopped at
// the first centre outside the ball that must hold the nearest and the
// second-nearest centre.
#include <cmath>
#include <limits>

#include "cluster/kmeans/bounded.hpp"
#include "math/kernels.hpp"

namespace cluster::kmeans {

namespace {

template <math::Float T>
std::uint64_t exponion_pass(const api::View2D<T>& data, BoundState<T>& s, std::vector<T>& bounds,
                            const CentreOrders<T>& orders) {
    const std::size_t k = s.st.k, d = s.st.d;
    const T* centres = s.st.out.centers.data.data();
    return search_open_points(data, s, bounds, [&](const OpenPoint<T>& o) {
        const std::size_t a = o.labels[o.r];
        const T u = std::sqrt(o.own_sq);
        // Every centre that can be the nearest or the second nearest lies
        // within half distance u + half[a] of centre a; the list of a is in
        // ascending half distance, so the walk stops at the first one beyond.
        const T radius = u + s.half[a];
        std::size_t best = a, second = k;
        T best_sq = o.own_sq, second_sq = std::numeric_limits<T>::infinity();
        const auto list = orders.list(a);
        const auto list_half = orders.distances(a);
        for (std::size_t q = 0; q < list.size(); ++q) {
            if (list_half[q] > radius) break;
            const std::size_t c = list[q];
            const T v = squared_distance(o.x, centres + c * d, d);
            if (v < best_sq) {
                second = best;
                second_sq = best_sq;
                best = c;
                best_sq = v;
            } else if (v < second_sq) {
                second = c;
                second_sq = v;
            }
        }
        o.settle(a, best, best == a ? u : std::sqrt(best_sq), second == a ? u : std::sqrt(second_sq));
    });
}

}  // namespace

template <math::Float T>
api::Result<KMeansResult<T>> exponion(KMeansRun<T>& run) {
    auto s = BoundState<T>::start(run);
    CentreOrders<T> orders(s.st.k);
    std::vector<T> bounds;
    auto started = start_with_bound_pairs(run.init, run.data, s, bounds, nullptr);
    if (!started) return std::move(started).error();
    return iterate_bounded(
        run, s,
        [&] {
            centre_half_distances(s, true);
            orders.sort(s.pair_half);
        },
        [&] { return exponion_pass(run.data, s, bounds, orders); });
}

template api::Result<KMeansResult<float>> exponion<float>(KMeansRun<float>&);
template api::Result<KMeansResult<double>> exponion<double>(KMeansRun<double>&);

}  // namespace cluster::kmeans
