// Hartigan-Wong k-means (Hartigan & Wong 1979, algorithm AS 136): single-point
// transfers judged by the change of the within-cluster sum of squares. Moving
// x from cluster a (m_a points) to cluster b (m_b points) changes it by
// dist(x, b) * m_b / (m_b + 1) - dist(x, a) * m_a / (m_a - 1), so a point
// moves only when its adding cost at b is below its removal cost at a.
//
// Both runs start from the means of the first assignment, measure every
// removal cost against the current centres when they test a move, and never
// move a point into its own cluster; a run that stops because a full pass
// moved nobody therefore returns a partition that no single-point move
// improves. The result holds the means of the final clusters and their inertia.
#include <limits>

#include "cluster/kmeans/assign.hpp"
#include "cluster/kmeans/classic.hpp"
#include "cluster/kmeans/partition.hpp"
#include "cluster/kmeans/util.hpp"
#include "math/kernels.hpp"

namespace cluster::kmeans {

namespace {

template <math::Float T>
struct TransferState {
    const api::View2D<T>& data;
    RunState<T> st;
    std::vector<std::uint64_t> second;  // the cluster each point is tried against first

    T dist(const T* x, std::size_t c) const {
        return math::squared_euclidean_distance(x, st.out.centers.data.data() + c * st.d, st.d);
    }

    // The nearest cluster other than `own`: strictly smaller wins, so ties go
    // to the lower index and a NaN is never chosen; `own` when no other
    // cluster has a distance below +inf (k = 1 among them).
    std::size_t nearest_other(const T* x, std::size_t own) const {
        std::size_t best = own;
        T best_dist = std::numeric_limits<T>::infinity();
        for (std::size_t c = 0; c < st.k; ++c) {
            if (c == own) continue;
            const T v = dist(x, c);
            if (v < best_dist) {
                best = c;
                best_dist = v;
            }
        }
        return best;
    }

    // Moves point p (row x) from a to b and recomputes both centres.
    void transfer(std::size_t p, const T* x, std::size_t a, std::size_t b) {
        const std::size_t d = st.d;
        auto& counts = st.sums.counts;
        T* sum_a = st.sums.sums.data.data() + a * d;
        counts[a] -= 1;
        subtract_row(sum_a, x, d);
        if (counts[a] != 0) center_from_sum(sum_a, counts[a], st.out.centers.data.data() + a * d, d);
        T* sum_b = st.sums.sums.data.data() + b * d;
        counts[b] += 1;
        add_row(sum_b, x, d);
        center_from_sum(sum_b, counts[b], st.out.centers.data.data() + b * d, d);
        st.out.labels[p] = b;
    }

    // The result: the means of the final clusters and their inertia.
    KMeansResult<T> finish() {
        st.out.inertia = means_of_partition(data, std::span<const std::uint64_t>(st.out.labels), st.out.centers);
        return std::move(st.out);
    }
};

// The first assignment, the centres moved to its means, and every point's
// second cluster; or the error of the seeding.
template <math::Float T>
api::Result<TransferState<T>> start(KMeansRun<T>& run) {
    TransferState<T> s{run.data, RunState<T>::start(run), {}};
    auto& out = s.st.out;
    auto first = initial_assignment(run.init, s.data, s.st.k, out.centers, std::span<std::uint64_t>(out.labels),
                                    s.st.sums);
    if (!first) return std::move(first).error();
    centers_from_sums(s.st.sums.sums, std::span<const std::uint64_t>(s.st.sums.counts), out.centers);
    RowReader<T> reader(s.data);
    s.second.assign(s.st.n, 0);
    api::WorkChecks checks(kPointsPerCheck);
    for (std::size_t p = 0; p < s.st.n; ++p) {
        if (checks(1)) return *checks.error();
        s.second[p] = s.nearest_other(reader(p), out.labels[p]);
    }
    out.n_iter = 1;
    return s;
}

template <math::Float T>
struct Factors {
    std::vector<T> add;     // m / (m + 1)
    std::vector<T> remove;  // m / (m - 1), or 1e30 below two points

    void update(const std::vector<std::uint64_t>& counts, std::size_t c) {
        const T m = static_cast<T>(counts[c]);
        add[c] = m / (m + T(1));
        remove[c] = counts[c] >= 2 ? m / (m - T(1)) : T(1e30);
    }
};

}  // namespace

template <math::Float T>
api::Result<KMeansResult<T>> hartigan_wong(KMeansRun<T>& run) {
    auto started = start(run);
    if (!started) return std::move(started).error();
    TransferState<T>& s = *started;
    const std::size_t n = s.st.n, k = s.st.k;
    const api::View2D<T>& data = run.data;
    const T tol = run.tol;
    KMeansResult<T>& out = s.st.out;
    ClusterSums<T>& sums = s.st.sums;

    Factors<T> f{std::vector<T>(k), std::vector<T>(k)};
    for (std::size_t c = 0; c < k; ++c) f.update(sums.counts, c);
    // When each cluster last changed: all ones after the set-up, the 1-based
    // position of a transfer in an optimal pass, q + 1 + n for a transfer in
    // quick pass q, and 0 after each quick-transfer stage.
    std::vector<std::uint64_t> stamp(k, ~std::uint64_t{0});
    RowReader<T> reader(data);
    api::OwnedMatrix<T> previous;
    while (run.max_iter >= 2) {
        if (auto e = api::interruption()) return *e;
        if (tol > T(0)) previous = out.centers;
        out.n_iter += 1;

        // Optimal transfers: every point against every other cluster.
        bool transferred = false;
        api::WorkChecks checks(kPointsPerCheck);
        for (std::size_t p = 0; p < n; ++p) {
            if (checks(1)) return *checks.error();
            const std::size_t a = out.labels[p];
            if (sums.counts[a] == 1) continue;
            const T* x = reader(p);
            const T removal = s.dist(x, a) * f.remove[a];
            std::size_t b = s.second[p];
            T best = s.dist(x, b) * f.add[b];
            for (std::size_t c = 0; c < k; ++c) {
                if (c == a || c == b) continue;
                const T v = s.dist(x, c) * f.add[c];
                if (v < best) {
                    b = c;
                    best = v;
                }
            }
            if (b == a || !(best < removal)) continue;
            s.transfer(p, x, a, b);
            s.second[p] = a;
            stamp[a] = stamp[b] = p + 1;
            f.update(sums.counts, a);
            f.update(sums.counts, b);
            transferred = true;
        }
        if (!transferred) break;

        // Quick transfers: each point against its second cluster only, in
        // passes until one moves nobody.
        for (std::uint64_t q = 0;; ++q) {
            if (auto e = api::interruption()) return *e;
            bool moved = false;
            for (std::size_t p = 0; p < n; ++p) {
                const std::size_t a = out.labels[p];
                if (sums.counts[a] == 1) continue;
                const std::size_t b = s.second[p];
                if (b == a) continue;
                if (q < stamp[a] && q < stamp[b]) continue;
                const T* x = reader(p);
                const T removal = s.dist(x, a) * f.remove[a];
                const T dd = s.dist(x, b);
                if (dd >= removal / f.add[b]) continue;
                s.transfer(p, x, a, b);
                s.second[p] = a;
                stamp[a] = stamp[b] = q + 1 + n;
                f.update(sums.counts, a);
                f.update(sums.counts, b);
                moved = true;
            }
            if (!moved || q + 1 >= run.max_iter) break;
        }
        std::fill(stamp.begin(), stamp.end(), 0);
        if (tol > T(0) && shift_within_tol(center_shift(out.centers, previous), frobenius_norm(previous), tol))
            break;
        if (out.n_iter == run.max_iter) break;
    }
    return s.finish();
}

template <math::Float T>
api::Result<KMeansResult<T>> hartigan_wong_quick(KMeansRun<T>& run) {
    auto started = start(run);
    if (!started) return std::move(started).error();
    TransferState<T>& s = *started;
    const std::size_t n = s.st.n, k = s.st.k;
    const api::View2D<T>& data = run.data;
    const T tol = run.tol;
    KMeansResult<T>& out = s.st.out;
    ClusterSums<T>& sums = s.st.sums;

    RowReader<T> reader(data);
    api::OwnedMatrix<T> previous;
    // The gain of moving x from a (removal cost r) to cluster c.
    auto gain = [&](T r, const T* x, std::size_t c) {
        const T m = static_cast<T>(sums.counts[c]);
        return r - (s.dist(x, c) * m) / (m + T(1));
    };
    while (run.max_iter >= 2) {
        if (auto e = api::interruption()) return *e;
        if (tol > T(0)) previous = out.centers;
        out.n_iter += 1;
        bool moved = false;
        api::WorkChecks checks(kPointsPerCheck);
        for (std::size_t p = 0; p < n; ++p) {
            if (checks(1)) return *checks.error();
            const std::size_t a = out.labels[p];
            if (sums.counts[a] < 2) continue;
            const T* x = reader(p);
            const T m_a = static_cast<T>(sums.counts[a]);
            const T r = (s.dist(x, a) * m_a) / (m_a - T(1));
            std::size_t t = s.second[p];
            T best = gain(r, x, t);
            if (!(best > T(0)) || t == a) {
                for (std::size_t c = 0; c < k; ++c) {
                    if (c == a || c == t) continue;
                    const T g = gain(r, x, c);
                    if (g > best) {
                        t = c;
                        best = g;
                    }
                }
                if (t == a || !(best > T(0))) continue;
            }
            s.transfer(p, x, a, t);
            s.second[p] = s.nearest_other(reader(p), t);
            moved = true;
        }
        if (tol > T(0) && shift_within_tol(center_shift(out.centers, previous), frobenius_norm(previous), tol))
            break;
        if (!moved || out.n_iter == run.max_iter) break;
    }
    return s.finish();
}

template api::Result<KMeansResult<float>> hartigan_wong<float>(KMeansRun<float>&);
template api::Result<KMeansResult<double>> hartigan_wong<double>(KMeansRun<double>&);
template api::Result<KMeansResult<float>> hartigan_wong_quick<float>(KMeansRun<float>&);
template api::Result<KMeansResult<double>> hartigan_wong_quick<double>(KMeansRun<double>&);

}  // namespace cluster::kmeans
