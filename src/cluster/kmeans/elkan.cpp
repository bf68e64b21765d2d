// Elkan's k-means (Elkan 2003, "Using the triangle inequality to accelerate
// k-means") and its simplified form without centre-to-centre distances. A
// point keeps one bound per centre: at its label an upper bound on the
// distance to its centre, elsewhere lower bounds on the distances to the other
// centres; each moves by its own centre's movement, and a distance is computed
// only where a lower bound (or, in Elkan's form, half the distance between the
// centres) fails to rule the centre out.
#include <cmath>

#include "cluster/kmeans/bounded.hpp"
#include "math/kernels.hpp"

namespace cluster::kmeans {

namespace {

template <math::Float T, bool UseCentreDistances>
std::uint64_t elkan_pass(const api::View2D<T>& data, BoundState<T>& s, std::vector<T>& bounds) {
    const std::size_t k = s.st.k, d = s.st.d;
    const T* centres = s.st.out.centers.data.data();
    return reassign_points(s, false, [&](std::size_t start, std::span<std::uint64_t> labels, MoveRecord<T> record) {
        std::vector<T> x(d);
        auto dist = [&](std::size_t c) {
            return std::sqrt(math::squared_euclidean_distance(centres + c * d, x.data(), d));
        };
        api::WorkChecks check(kPointsPerCheck);
        for (std::size_t r = 0; r < labels.size(); ++r) {
            if (check(1)) return;
            const std::size_t i = start + r;
            const std::size_t a = labels[r];
            T* row = bounds.data() + i * k;
            const T old = row[a];
            for (std::size_t j = 0; j < k; ++j) row[j] -= s.movement[j];
            T u = old + s.movement[a];
            if (UseCentreDistances && u < s.half[a]) {
                row[a] = u;
                continue;
            }
            // A centre is skipped when the upper bound does not exceed its
            // lower bound or half its distance from the best centre so far.
            auto ruled_out = [&](std::size_t best, std::size_t j) {
                return u <= row[j] || (UseCentreDistances && u <= s.pair_half[center_pair_index(best, j)]);
            };
            std::size_t best = a;
            bool tight = false;
            for (std::size_t j = 0; j < k; ++j) {
                if (j == a || ruled_out(best, j)) continue;
                if (!tight) {
                    api::copy_row(data, i, std::span<T>(x));
                    u = dist(a);
                    row[a] = u;
                    tight = true;
                    if (ruled_out(best, j)) continue;
                }
                const T e = dist(j);
                row[j] = e;
                if (e < u) {
                    best = j;
                    u = e;
                }
            }
            row[best] = u;
            if (best != a) {
                labels[r] = best;
                record.move(a, best, x.data());
            }
        }
    });
}

template <math::Float T, bool UseCentreDistances>
api::Result<KMeansResult<T>> elkan_run(KMeansRun<T>& run) {
    auto s = BoundState<T>::start(run);
    std::vector<T> bounds;
    auto started = start_with_all_bounds(run.init, run.data, s, bounds);
    if (!started) return std::move(started).error();
    return iterate_bounded(
        run, s,
        [&] {
            if (UseCentreDistances) centre_half_distances(s, true);
        },
        [&] { return elkan_pass<T, UseCentreDistances>(run.data, s, bounds); });
}

}  // namespace

template <math::Float T>
api::Result<KMeansResult<T>> elkan(KMeansRun<T>& run) {
    return elkan_run<T, true>(run);
}

template <math::Float T>
api::Result<KMeansResult<T>> simp_elkan(KMeansRun<T>& run) {
    return elkan_run<T, false>(run);
}

template api::Result<KMeansResult<float>> elkan<float>(KMeansRun<float>&);
template api::Result<KMeansResult<double>> elkan<double>(KMeansRun<double>&);
template api::Result<KMeansResult<float>> simp_elkan<float>(KMeansRun<float>&);
template api::Result<KMeansResult<double>> simp_elkan<double>(KMeansRun<double>&);

}  // namespace cluster::kmeans
