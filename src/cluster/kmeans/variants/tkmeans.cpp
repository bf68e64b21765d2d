// Trimmed k-means: each pass averages only the h points nearest to their
// centres.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "cluster/kmeans/assign.hpp"
#include "cluster/kmeans/init.hpp"
#include "cluster/kmeans/util.hpp"
#include "cluster/kmeans/variants.hpp"
#include "cluster/kmeans/variants/common.hpp"

namespace cluster::kmeans {

namespace {

// The number of points kept: alpha >= 1 trims floor(alpha) points, a smaller
// alpha the share floor((1 - alpha) * n) is kept (computed in T); a negative
// alpha counts as 0 and a NaN alpha keeps nothing.
template <math::Float T>
std::size_t keep_count(T alpha, std::size_t n) {
    if (alpha < T(0)) alpha = T(0);
    if (alpha >= T(1)) {
        const T whole = std::floor(alpha);
        // Infinity and whole parts of n or more return here, so the integer cast below only sees
        // values it can represent.
        if (!(whole < static_cast<T>(n))) return 0;
        const auto trimmed = static_cast<std::uint64_t>(whole);
        return trimmed >= n ? 0 : n - static_cast<std::size_t>(trimmed);
    }
    const T m = std::isnan(alpha) ? T(1) : std::min(alpha, T(1));
    // An alpha of 0.25 with n = 10 gives 7.5 and keeps 7 points.
    const T v = std::floor((T(1) - m) * static_cast<T>(n));
    // With alpha 0 the product is n rounded to T, which for float can differ from n above 2^24.
    // Returning n itself keeps every point and lets the caller take its h == n branch.
    if (!(v < static_cast<T>(n))) return n;
    return static_cast<std::size_t>(v);
}

}  // namespace

// Each pass assigns all points to the packed centres, selects the h to keep and rebuilds the
// centres as means of those. Labels and distances date from the assignment, so a run ended by the
// tolerance or the pass limit returns centres one update newer than its labels and inertia.
template <math::Float T>
api::Result<KMeansResult<T>> tkmeans(KMeansRun<T>& run, T alpha) {
    VN_CHECK(run.k > 0, "assertion failed: k > 0");
    const api::View2D<T>& data = run.data;
    const std::size_t n = data.rows, d = data.cols;
    const std::size_t k = run.k;
    const T tol = run.tol;
    KMeansResult<T> out;
    auto seeded = variants::seed_centres(run, out);
    if (!seeded) return std::move(seeded).error();
    if (auto e = api::interruption()) return *e;

    out.labels.assign(n, 0);
    std::vector<std::uint64_t> prev_labels(n, 0);
    std::vector<T> dist(n, T(0));
    std::vector<std::uint8_t> kept(n, 0), prev_kept(n, 0);
    std::vector<std::uint64_t> counts(k, 0);
    api::OwnedMatrix<T> old;
    std::vector<std::size_t> order(n);
    const std::size_t h = keep_count(alpha, n);

    PackedCenters<T> packed;
    PointBlock<T> block(data);
    std::uint64_t pass = 0;
    for (;;) {
        if (pass > 0)
            if (auto e = api::interruption()) return *e;
        ++pass;
        // The centres are rewritten at the end of a pass, so the packed copy has to be renewed
        // before the next assignment.
        packed.pack(out.centers.data.data(), k, d);
        api::WorkChecks check(kPointsPerCheck);
        for (std::size_t start = 0; start < n; start += PointBlock<T>::kSize) {
            const std::size_t count = std::min(PointBlock<T>::kSize, n - start);
            if (check(count)) return *check.error();
            block.load(start, count);
            packed.nearest(SumOrder::EightLane, block.rows(), count, out.labels.data() + start, dist.data() + start);
        }
        if (h == n) {
            std::fill(kept.begin(), kept.end(), 1);
        } else {
            // The h smallest distances, ties in point order, NaN after all.
            std::iota(order.begin(), order.end(), std::size_t{0});
            // The index as last key makes this a strict total order, so the kept set is unique
            // although nth_element leaves its front part unsorted: distances {3, 1, NaN, 1} with h
            // = 2 keep points 1 and 3.
            auto before = [&](std::size_t a, std::size_t b) {
                const T da = dist[a], db = dist[b];
                const bool na = std::isnan(da), nb = std::isnan(db);
                if (na != nb) return nb;
                if (!na && da != db) return da < db;
                return a < b;
            };
            // For h = 0 the offset h - 1 would wrap; the selection is skipped and nothing gets
            // marked.
            if (h > 0) std::nth_element(order.begin(), order.begin() + (h - 1), order.end(), before);
            std::fill(kept.begin(), kept.end(), 0);
            for (std::size_t q = 0; q < h; ++q) kept[order[q]] = 1;
        }
        // The previous arrays start as zeros, which a first pass can match (k = 1 with h = 0), so
        // the comparison only counts once the centres have been rebuilt.
        if (pass >= 2 && out.labels == prev_labels && kept == prev_kept) break;
        prev_labels = out.labels;
        prev_kept = kept;
        // The copy and the norm must be taken before the centres are zeroed to collect the new
        // sums.
        old = out.centers;
        const T norm = tol > T(0) ? frobenius_norm(out.centers) : T(0);
        std::fill(counts.begin(), counts.end(), 0);
        std::fill(out.centers.data.begin(), out.centers.data.end(), T(0));
        RowReader<T> reader(data);
        for (std::size_t i = 0; i < n; ++i) {
            if (!kept[i]) continue;
            const std::size_t c = out.labels[i];
            counts[c] += 1;
            add_row(out.centers.data.data() + c * d, reader(i), d);
        }
        for (std::size_t c = 0; c < k; ++c) {
            if (counts[c] == 0) continue;  // stays the zero vector
            const T inv = T(1) / static_cast<T>(counts[c]);
            T* row = out.centers.data.data() + c * d;
            for (std::size_t j = 0; j < d; ++j) row[j] *= inv;
        }
        if (tol > T(0) && shift_within_tol(center_shift(out.centers, old), norm, tol)) break;
        // Tested after the update, so a max_iter of 0 still runs one pass.
        if (pass >= run.max_iter) break;
    }
    T inertia = T(0);
    // Trimmed points are included in this sum.
    for (std::size_t i = 0; i < n; ++i) inertia += dist[i];
    out.n_iter = pass;
    out.inertia = inertia;
    return out;
}

template api::Result<KMeansResult<float>> tkmeans<float>(KMeansRun<float>&, float);
template api::Result<KMeansResult<double>> tkmeans<double>(KMeansRun<double>&, double);

}  // namespace cluster::kmeans
