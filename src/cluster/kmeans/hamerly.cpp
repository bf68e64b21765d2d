// Hamerly's k-means (Hamerly 2010, "Making k-means even faster") and its
// simplified form without centre-to-centre distances. A point keeps one upper
// bound on the distance to its centre and one lower bound on the distance to
// every other centre; after the centres move the bounds are loosened by the
// movements, and only a point whose bounds overlap is measured.
#include <cmath>
#include <limits>

#include "cluster/kmeans/bounded.hpp"
#include "cluster/kmeans/centre_kernels.hpp"
#include "math/kernels.hpp"

namespace cluster::kmeans {

namespace {

// One pass of the Hamerly rule; with `use_half` the half distance to the
// nearest other centre also settles points (Hamerly), without it only the
// lower bound does (simplified Hamerly). The points the bounds leave open are
// searched a block at a time for their two nearest centres.
template <math::Float T, bool UseHalf>
std::uint64_t hamerly_pass(const api::View2D<T>& data, BoundState<T>& s, std::vector<T>& bounds,
                           const PackedCenters<T>& packed) {
    constexpr std::size_t kBlock = PackedCenters<T>::kMaxPoints;
    const std::size_t k = s.st.k, d = s.st.d;
    return reassign_points(s, false, [&](std::size_t start, std::span<std::uint64_t> labels, MoveRecord<T> record) {
        T* chunk_bounds = bounds.data() + 2 * start;
        std::vector<T> row, rows, dist(k);
        const bool in_place = data.rows_contiguous();
        if (!in_place) rows.resize(kBlock * d);
        std::vector<std::uint8_t> need;
        std::vector<std::size_t> positions;
        std::vector<Unsettled<T>> open;
        unsettled_points(data, s, start, std::span<const std::uint64_t>(labels), chunk_bounds, UseHalf, !UseHalf, row,
                         need, positions, open);
        const T* xs[kBlock];
        std::uint64_t prefer[kBlock], best[kBlock];
        T prefer_value[kBlock], best_sq[kBlock], second_sq[kBlock];
        api::WorkChecks check(kPointsPerCheck);
        for (std::size_t q0 = 0; q0 < open.size(); q0 += kBlock) {
            const std::size_t m = std::min(kBlock, open.size() - q0);
            if (check(m)) return;
            for (std::size_t q = 0; q < m; ++q) {
                const Unsettled<T>& o = open[q0 + q];
                if (in_place) {
                    xs[q] = data.row_start(start + o.r);
                } else {
                    T* x = rows.data() + q * d;
                    api::copy_row(data, start + o.r, std::span<T>(x, d));
                    xs[q] = x;
                }
                prefer[q] = labels[o.r];
                // A NaN own distance is never replaced: the scan below keeps it.
                prefer_value[q] = o.own_sq == o.own_sq ? o.own_sq : T(0);
            }
            packed.two_nearest(xs, m, prefer, prefer_value, best, best_sq, second_sq);
            for (std::size_t q = 0; q < m; ++q) {
                const Unsettled<T>& o = open[q0 + q];
                const std::size_t a = labels[o.r];
                if (!(o.own_sq == o.own_sq)) {
                    packed.distances(SumOrder::EightLane, xs[q], dist.data());
                    best[q] = a;
                    best_sq[q] = o.own_sq;
                    second_sq[q] = std::numeric_limits<T>::infinity();
                    for (std::size_t j = 0; j < k; ++j)
                        if (j != a && dist[j] < second_sq[q]) second_sq[q] = dist[j];
                }
                chunk_bounds[2 * o.r] = std::sqrt(best_sq[q]);
                chunk_bounds[2 * o.r + 1] = std::sqrt(second_sq[q]);
                if (best[q] != a) {
                    labels[o.r] = best[q];
                    record.move(a, best[q], xs[q]);
                }
            }
        }
    });
}

template <math::Float T, bool UseHalf>
api::Result<KMeansResult<T>> hamerly_run(KMeansRun<T>& run) {
    auto s = BoundState<T>::start(run);
    std::vector<T> bounds;
    auto started = start_with_bound_pairs(run.init, run.data, s, bounds, nullptr);
    if (!started) return std::move(started).error();
    PackedCenters<T> packed;
    return iterate_bounded(
        run, s,
        [&] {
            if (UseHalf) centre_half_distances(s, false);
            packed.pack(s.st.out.centers.data.data(), s.st.k, s.st.d);
        },
        [&] { return hamerly_pass<T, UseHalf>(run.data, s, bounds, packed); });
}

}  // namespace

template <math::Float T>
api::Result<KMeansResult<T>> hamerly(KMeansRun<T>& run) {
    return hamerly_run<T, true>(run);
}

template <math::Float T>
api::Result<KMeansResult<T>> simp_hamerly(KMeansRun<T>& run) {
    return hamerly_run<T, false>(run);
}

template api::Result<KMeansResult<float>> hamerly<float>(KMeansRun<float>&);
template api::Result<KMeansResult<double>> hamerly<double>(KMeansRun<double>&);
template api::Result<KMeansResult<float>> simp_hamerly<float>(KMeansRun<float>&);
template api::Result<KMeansResult<double>> simp_hamerly<double>(KMeansRun<double>&);

}  // namespace cluster::kmeans
