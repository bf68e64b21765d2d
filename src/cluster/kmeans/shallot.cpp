// Shallot k-means (Borgelt 2020, "Even faster exact k-means clustering"):
// Hamerly's bounds plus a remembered second centre per point; a point the
// bounds cannot settle walks the sorted neighbour list of the nearer of its
// two remembered centres, within a radius that shrinks as nearer candidates
// are found.
//
// The radius is half of (distance to the pivot + an upper bound U on the
// distance to the second nearest centre): a centre farther from the pivot
// cannot be nearer to the point than U. When the walk finds a new nearest
// centre, the previous nearest becomes the second, so U shrinks to that
// centre's distance (not to the new nearest's, which would cut off centres
// that can still be second and leave lower bounds that are too high).
#include <cmath>
#include <limits>

#include "cluster/kmeans/bounded.hpp"
#include "math/kernels.hpp"

namespace cluster::kmeans {

namespace {

template <math::Float T>
std::uint64_t shallot_pass(const api::View2D<T>& data, BoundState<T>& s, std::vector<T>& bounds,
                           std::vector<std::uint64_t>& second_labels, const CentreOrders<T>& orders) {
    const std::size_t k = s.st.k, d = s.st.d;
    const T* centres = s.st.out.centers.data.data();
    return search_open_points(data, s, bounds, [&](const OpenPoint<T>& o) {
        if (k == 1) return;  // only NaN distances get here; there is nothing to search
        auto dist2 = [&](std::size_t c) { return squared_distance(o.x, centres + c * d, d); };
        const std::size_t a = o.labels[o.r];
        const T qa = o.own_sq;
        const T u = std::sqrt(qa);
        // A second label that names no centre (no second was found at the
        // start) stands for the point's own centre.
        const std::size_t c2 = second_labels[o.i] < k ? second_labels[o.i] : a;
        const T q2 = dist2(c2);
        const T e = std::sqrt(q2);
        // The pivot: the nearer of the two remembered centres.
        const bool from_second = q2 < qa;
        const std::size_t p = from_second ? c2 : a;
        const std::size_t other = from_second ? a : c2;
        const T q_other = from_second ? qa : q2;
        const T dp = from_second ? e : u;
        std::size_t best = p;
        T qb = from_second ? q2 : qa;
        const auto list = orders.list(p);
        const auto list_half = orders.distances(p);
        const std::uint64_t w = list[0];
        const T via_neighbour = T(2) * (dp + list_half[0]);
        std::size_t second = u + e < via_neighbour ? other : w;
        T reach = math::min_num(u + e, via_neighbour);
        T qs = reach * reach;
        T radius = math::min_num(dp + s.half[p], (dp + reach) * T(0.5));
        for (std::size_t j = 0; j < list.size(); ++j) {
            if (list_half[j] > radius) break;
            const std::size_t c = list[j];
            const T q = c == other ? q_other : dist2(c);
            if (q < qb) {
                // The previous nearest becomes the second.
                if (qb < reach * reach) {
                    reach = std::sqrt(qb);
                    radius = math::min_num(radius, (dp + reach) * T(0.5));
                }
                second = best;
                qs = qb;
                best = c;
                qb = q;
            } else if (q < qs) {
                reach = std::sqrt(q);
                radius = math::min_num(radius, (dp + reach) * T(0.5));
                second = c;
                qs = q;
            }
        }
        o.settle(a, best, best == a ? dp : std::sqrt(qb), second == a ? dp : std::sqrt(qs));
        if (second != second_labels[o.i]) second_labels[o.i] = second;
    });
}

}  // namespace

template <math::Float T>
api::Result<KMeansResult<T>> shallot(KMeansRun<T>& run) {
    auto s = BoundState<T>::start(run);
    CentreOrders<T> orders(s.st.k);
    std::vector<T> bounds;
    std::vector<std::uint64_t> second_labels;
    auto started = start_with_bound_pairs(run.init, run.data, s, bounds, &second_labels);
    if (!started) return std::move(started).error();
    return iterate_bounded(
        run, s,
        [&] {
            centre_half_distances(s, true);
            orders.sort(s.pair_half);
        },
        [&] { return shallot_pass(run.data, s, bounds, second_labels, orders); });
}

template api::Result<KMeansResult<float>> shallot<float>(KMeansRun<float>&);
template api::Result<KMeansResult<double>> shallot<double>(KMeansRun<double>&);

}  // namespace cluster::kmeans
