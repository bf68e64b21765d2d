// The naive Lloyd (classic.hpp): every point against every centre at every
// step, the means recomputed from the labels; a cluster left empty is
// reported on stdout and its centre becomes zero.
#include <cstdio>
#include <limits>

#include "cluster/kmeans/assign.hpp"
#include "cluster/kmeans/classic.hpp"
#include "cluster/kmeans/init.hpp"
#include "cluster/kmeans/util.hpp"

namespace cluster::kmeans {

namespace {

void report_empty_cluster() {
    static const char line[] = "Cluster has become empty, not handled in naive implementation!\n";
    VN_CHECK(std::fwrite(line, 1, sizeof(line) - 1, stdout) == sizeof(line) - 1, "failed printing to stdout");
}

}  // namespace

template <math::Float T>
api::Result<KMeansResult<T>> lloyd_naive(KMeansRun<T>& run) {
    auto st = RunState<T>::start(run);
    const std::size_t n = st.n, d = st.d, k = st.k;
    const api::View2D<T>& data = run.data;
    const T tol = run.tol;
    KMeansResult<T>& out = st.out;
    std::vector<std::uint64_t>& counts = st.sums.counts;
    auto seeded = init_centers(run.init, data, out.centers, k);
    if (!seeded) return std::move(seeded).error();
    if (auto e = api::interruption()) return *e;
    // k means "no cluster yet": the first assignment changes every label.
    out.labels.assign(n, k);
    if (run.max_iter == 0) {
        out.inertia = std::numeric_limits<T>::infinity();
        return std::move(out);
    }
    if (n == 0) {
        if (auto e = api::interruption()) return *e;
        out.n_iter = 1;
        out.inertia = T(0);
        return std::move(out);
    }

    PackedCenters<T> packed;
    RowReader<T> reader(data);
    std::vector<T> dist(k);
    api::OwnedMatrix<T> snapshot;
    T inertia = T(0);
    std::uint64_t i = 0;
    for (;;) {
        if (auto e = api::interruption()) return *e;
        if (tol > T(0)) snapshot = out.centers;
        ++i;
        packed.pack(out.centers.data.data(), k, d);
        inertia = T(0);
        std::uint64_t changed = 0;
        api::WorkChecks checks(kPointsPerCheck);
        for (std::size_t p = 0; p < n; ++p) {
            if (checks(1)) return *checks.error();
            packed.distances(SumOrder::EightLane, reader(p), dist.data());
            std::size_t best = k;
            T best_dist = std::numeric_limits<T>::infinity();
            for (std::size_t j = 0; j < k; ++j) {
                if (dist[j] < best_dist) {
                    best = j;
                    best_dist = dist[j];
                }
            }
            // A point whose distances are all NaN or +inf is never chosen by a
            // strictly smaller distance; it goes to centre 0 (with that
            // distance), as in the matrix passes, so every label is a cluster.
            if (best == k) {
                best = 0;
                best_dist = dist[0];
            }
            if (best != out.labels[p]) {
                out.labels[p] = best;
                ++changed;
            }
            inertia += best_dist;
        }
        if (changed == 0) break;

        std::fill(counts.begin(), counts.end(), 0);
        std::fill(out.centers.data.begin(), out.centers.data.end(), T(0));
        for (std::size_t p = 0; p < n; ++p) {
            const std::size_t c = out.labels[p];
            add_row(out.centers.data.data() + c * d, reader(p), d);
            counts[c] += 1;
        }
        bool reported = false;
        for (std::size_t c = 0; c < k; ++c) {
            if (counts[c] == 0) {
                report_empty_cluster();
                reported = true;
                continue;
            }
            const T r = T(1) / static_cast<T>(counts[c]);
            T* centre = out.centers.data.data() + c * d;
            for (std::size_t t = 0; t < d; ++t) centre[t] *= r;
        }
        if (reported) std::fflush(stdout);
        if (tol > T(0) && shift_within_tol(center_shift(out.centers, snapshot), frobenius_norm(snapshot), tol)) break;
        if (i == run.max_iter) break;
    }
    out.n_iter = i;
    out.inertia = inertia;
    return std::move(out);
}

template api::Result<KMeansResult<float>> lloyd_naive<float>(KMeansRun<float>&);
template api::Result<KMeansResult<double>> lloyd_naive<double>(KMeansRun<double>&);

}  // namespace cluster::kmeans
