// Lloyd's k-means (classic.hpp): alternate assignments to the nearest centre
// and centre updates to the means of the running sums, until no label moves,
// the centres shift within the tolerance, or max_iter.
#include <cmath>

#include "cluster/kmeans/assign.hpp"
#include "cluster/kmeans/classic.hpp"
#include "cluster/kmeans/util.hpp"
#include "math/kernels.hpp"

namespace cluster::kmeans {

template <math::Float T>
api::Result<KMeansResult<T>> lloyd(KMeansRun<T>& run) {
    auto st = RunState<T>::start(run);
    const std::size_t k = st.k, d = st.d;
    const api::View2D<T>& data = run.data;
    const T tol = run.tol;
    KMeansResult<T>& out = st.out;
    ClusterSums<T>& sums = st.sums;
    std::vector<T> scratch(d);

    auto first = initial_assignment(run.init, data, k, out.centers, std::span<std::uint64_t>(out.labels), sums);
    if (!first) return std::move(first).error();
    T inertia = *first;
    if (auto e = api::interruption()) return *e;
    out.n_iter = 1;

    if (run.max_iter >= 2) {
        for (;;) {
            // Centre update: means of the running sums; an empty cluster keeps
            // its centre. The shift is summed while the centres are replaced.
            const T norm = tol > T(0) ? frobenius_norm(out.centers) : T(0);
            T shift2 = T(0);
            for (std::size_t c = 0; c < k; ++c) {
                if (sums.counts[c] == 0) continue;
                const T r = T(1) / static_cast<T>(sums.counts[c]);
                const T* sum = sums.sums.data.data() + c * d;
                for (std::size_t t = 0; t < d; ++t) scratch[t] = sum[t] * r;
                T* centre = out.centers.data.data() + c * d;
                if (tol > T(0)) shift2 += math::squared_euclidean_distance(centre, scratch.data(), d);
                std::copy(scratch.begin(), scratch.end(), centre);
            }
            out.n_iter += 1;
            if (shift_within_tol(std::sqrt(shift2), norm, tol)) break;

            const CentreSearch<T> search(out.centers);
            auto parts = lloyd_reassign_pass(data, search, std::span<std::uint64_t>(out.labels));
            if (auto e = api::interruption()) return *e;
            std::uint64_t moved = 0;
            inertia = merge_partials(parts, sums, &moved);
            if (moved == 0 || out.n_iter == run.max_iter) break;
        }
    }
    out.inertia = inertia;
    return std::move(out);
}

template api::Result<KMeansResult<float>> lloyd<float>(KMeansRun<float>&);
template api::Result<KMeansResult<double>> lloyd<double>(KMeansRun<double>&);

}  // namespace cluster::kmeans
