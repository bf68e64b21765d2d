// MacQueen's k-means (classic.hpp): after a first assignment, passes over the
// points in order that move a point to its nearest centre and update both
// centres at once, so that every centre stays the mean of its cluster.
#include "cluster/kmeans/assign.hpp"
#include "cluster/kmeans/classic.hpp"
#include "cluster/kmeans/partition.hpp"
#include "cluster/kmeans/util.hpp"
#include "math/kernels.hpp"

namespace cluster::kmeans {

template <math::Float T>
api::Result<KMeansResult<T>> macqueen(KMeansRun<T>& run) {
    auto st = RunState<T>::start(run);
    const std::size_t n = st.n, d = st.d, k = st.k;
    const api::View2D<T>& data = run.data;
    const T tol = run.tol;
    KMeansResult<T>& out = st.out;
    ClusterSums<T>& sums = st.sums;
    auto first = initial_assignment(run.init, data, k, out.centers, std::span<std::uint64_t>(out.labels), sums);
    if (!first) return std::move(first).error();
    // The passes start from the means of the first assignment, not from the
    // seeds, so that every centre is the mean of its cluster throughout.
    centers_from_sums(sums.sums, std::span<const std::uint64_t>(sums.counts), out.centers);
    if (auto e = api::interruption()) return *e;
    out.n_iter = 1;

    if (run.max_iter >= 2) {
        PackedCenters<T> packed;
        packed.pack(out.centers.data.data(), k, d);
        RowReader<T> reader(data);
        api::OwnedMatrix<T> previous;
        for (;;) {
            if (tol > T(0)) previous = out.centers;
            std::uint64_t changed = 0;
            api::WorkChecks checks(kPointsPerCheck);
            for (std::size_t p = 0; p < n; ++p) {
                if (checks(1)) return *checks.error();
                const std::size_t a = out.labels[p];
                const T* x = reader(p);
                std::uint64_t best = 0;
                T best_dist;
                packed.nearest(SumOrder::EightLane, &x, 1, &best, &best_dist);
                if (best == a) continue;
                T* sum_a = sums.sums.data.data() + a * d;
                T* centre_a = out.centers.data.data() + a * d;
                if (sums.counts[a] <= 1) {
                    sums.counts[a] = 0;
                    std::fill(sum_a, sum_a + d, T(0));
                    std::fill(centre_a, centre_a + d, T(0));
                } else {
                    sums.counts[a] -= 1;
                    subtract_row(sum_a, x, d);
                    center_from_sum(sum_a, sums.counts[a], centre_a, d);
                }
                packed.update(a, centre_a);
                T* sum_b = sums.sums.data.data() + best * d;
                T* centre_b = out.centers.data.data() + best * d;
                sums.counts[best] += 1;
                add_row(sum_b, x, d);
                center_from_sum(sum_b, sums.counts[best], centre_b, d);
                packed.update(best, centre_b);
                out.labels[p] = best;
                ++changed;
            }
            out.n_iter += 1;
            if (auto e = api::interruption()) return *e;
            if (tol > T(0) &&
                shift_within_tol(center_shift(out.centers, previous), frobenius_norm(previous), tol))
                break;
            if (changed == 0 || out.n_iter == run.max_iter) break;
        }
    }
    // The result reports the means of the final clusters and their inertia.
    out.inertia = means_of_partition(data, std::span<const std::uint64_t>(out.labels), out.centers);
    return std::move(out);
}

template api::Result<KMeansResult<float>> macqueen<float>(KMeansRun<float>&);
template api::Result<KMeansResult<double>> macqueen<double>(KMeansRun<double>&);

}  // namespace cluster::kmeans
