// K-geometric clustering with a reassignment pruned by simplified Hamerly
// bounds: every point keeps its exact distance to its own centre and a lower
// bound on its distance to every other centre.
#include <cmath>
#include <limits>

#include "cluster/kmeans/init.hpp"
#include "cluster/kmeans/variants.hpp"
#include "cluster/kmeans/variants/geometric_median.hpp"

namespace cluster::kmeans {

namespace {

// The largest centre movement of a pass, its centre, and the largest
// movement among the other centres.
template <math::Float T>
struct Movement {
    T largest = T(0);
    // Stays 0 when no centre moved. That is harmless, because `largest` and `second` are then both
    // 0 and every bound drops by nothing.
    std::size_t mover = 0;
    T second = T(0);
};

// Reassigns points start .. start + labels.size() - 1 after the centres moved. The distance to a
// point's own centre is always measured again. The other centres are measured only if the lowered
// bound can no longer prove that none of them is strictly closer. The spans cover this chunk
// alone, so they are indexed by q, while the data is indexed by start + q.
template <math::Float T>
variants::ChunkDelta reassign_chunk(const api::View2D<T>& data, const api::OwnedMatrix<T>& c, const Movement<T>& mv,
                          std::size_t start, std::span<std::uint64_t> labels, std::span<T> own,
                          std::span<T> lower) {
    const std::size_t k = c.rows, d = c.cols;
    const T inf = std::numeric_limits<T>::infinity();
    variants::ChunkDelta delta;
    delta.counts.assign(k, 0);
    RowReader<T> reader(data);
    for (std::size_t q = 0; q < labels.size(); ++q) {
        const T* x = reader(start + q);
        const std::size_t r = labels[q];
        VN_CHECK(r < k, "assertion failed: index < dim");
        // By the triangle inequality a centre that moved by m can be at most m closer to a point.
        // The bound concerns the other centres only, so points of the fastest mover subtract the
        // second movement. With centre 2 moving 3 and the next largest movement 1, a lower bound
        // of 5 becomes 4 for a point labelled 2 and 2 for other points.
        const T dec = r == mv.mover ? mv.second : mv.largest;
        const T l = lower[q] - dec;
        // The root is required: movements can be subtracted from distances, but not from squared
        // distances.
        const T u = std::sqrt(variants::sq_distance(x, c.data.data() + r * d, d));
        own[q] = u;
        // Equality also skips the scan, which matches the strict comparison below: a tie leaves
        // the point with its current centre. With a single centre the bound is infinite, so this
        // branch is taken.
        if (u <= l) {
            lower[q] = l;
            continue;
        }
        std::size_t best = r;
        // The scan starts from the current centre, so its distance falls back to second place when
        // another centre wins. With u = 5 and other centres at 3 and 4, the pair goes from (5,
        // inf) to (3, 5) to (3, 4).
        T best_d = u, second_d = inf;
        for (std::size_t j = 0; j < k; ++j) {
            if (j == r) continue;
            const T delta_j = std::sqrt(variants::sq_distance(x, c.data.data() + j * d, d));
            if (delta_j < best_d) {
                second_d = best_d;
                best_d = delta_j;
                best = j;
            } else if (delta_j < second_d) {
                second_d = delta_j;
            }
        }
        // Now the exact distance to the closest centre other than the chosen one, which makes the
        // bound as tight as possible for the next pass.
        lower[q] = second_d;
        own[q] = best_d;
        if (best != r) {
            labels[q] = best;
            delta.counts[r] -= 1;
            delta.counts[best] += 1;
            ++delta.moved;
        }
    }
    return delta;
}

}  // namespace

// Seeds the centres, assigns every point in full, then alternates moving the centres in place with
// the bounded reassignment. `own` and `lower` hold plain distances and must stay in step with
// `out.labels` and the centres between passes.
template <math::Float T>
api::Result<KMeansResult<T>> kgeometric_sh(KMeansRun<T>& run, std::uint64_t steps) {
    const api::View2D<T>& data = run.data;
    const std::size_t n = data.rows, d = data.cols;
    const std::size_t k = run.k;
    const T tol = run.tol;
    const T inf = std::numeric_limits<T>::infinity();
    KMeansResult<T> out;
    const bool seeding = run.init.plus_plus();
    auto seeded = variants::seed_centres(run, out);
    if (!seeded) return std::move(seeded).error();
    VN_CHECK(k > 0 || n == 0, "assertion failed: index < dim");

    // First assignment: nearest and second-nearest centre of every point, in
    // centre order (the order in which a seeding chose them), strictly
    // smaller wins. After a seeding a point may stay unassigned (label 0,
    // infinite distance); otherwise it must find a centre.
    std::vector<T> own(n), lower(n);
    std::vector<std::uint64_t> counts(k, 0);
    out.labels.assign(n, 0);
    RowReader<T> reader(data);
    for (std::size_t i = 0; i < n; ++i) {
        const T* x = reader(i);
        // Squared distances suffice for ranking here. The roots are taken once per point when the
        // bounds are stored.
        T best = inf, second = inf;
        std::size_t b = k;
        for (std::size_t j = 0; j < k; ++j) {
            const T s = variants::sq_distance(x, out.centers.data.data() + j * d, d);
            if (s < best) {
                second = best;
                best = s;
                b = j;
            } else if (s < second) {
                second = s;
            }
        }
        // b is still k only if no squared distance compared below infinity, so each was infinite
        // or NaN.
        if (b == k) {
            VN_CHECK(seeding, "no centre at a finite distance from a point");
            b = 0;
        }
        out.labels[i] = b;
        counts[b] += 1;
        own[i] = std::sqrt(best);
        lower[i] = std::sqrt(second);
    }
    // The first assignment counts as iteration 1, so a limit of 0 or 1 skips the loop and reports
    // 1.
    std::uint64_t iter = 1;
    if (run.max_iter >= 2) {
        variants::ClusterMembers members;
        std::vector<T> y(d);
        for (;;) {
            if (auto e = api::interruption()) return *e;
            // Must be taken before the loop below overwrites the centres, since the tolerance is
            // relative to their old positions.
            const T norm = tol > T(0) ? frobenius_norm(out.centers) : T(0);
            Movement<T> mv;
            T shift_sq = T(0);
            members.build(out.labels, k);
            for (std::size_t c = 0; c < k; ++c) {
                if (counts[c] == 0) continue;  // an empty cluster keeps its centre
                if (auto e = api::interruption()) return *e;
                T* centre = out.centers.data.data() + c * d;
                // The update works on a copy, because the old centre is still needed to measure
                // how far it moved.
                std::copy(centre, centre + d, y.begin());
                // The stored distances are valid here: each centre is updated once per pass, so
                // centre c has not moved since `own` was computed for its members.
                if (auto e = variants::geometric_median_update(reader, members.members(c), std::span<T>(y), steps,
                                                               [&](std::size_t i) { return own[i]; }))
                    return *e;
                const T m = std::sqrt(variants::sq_distance(y.data(), centre, d));
                if (tol > T(0)) shift_sq += m * m;
                std::copy(y.begin(), y.end(), centre);
                // Keeps the two largest movements. For 2, 5, 3 the pair (largest, second) goes (2,
                // 0), (5, 2), (5, 3) with centre 1 as mover. A movement equal to the largest lands
                // in `second`, so the bound stays valid on ties.
                if (m > mv.largest) {
                    mv.second = mv.largest;
                    mv.largest = m;
                    mv.mover = c;
                } else if (m > mv.second) {
                    mv.second = m;
                }
            }
            ++iter;
            if (tol > T(0)) {
                const T shift = std::sqrt(shift_sq);
                // Leaves with the centres already moved but labels and bounds still those of the
                // previous centres. The labelling after the loop makes up for this.
                if (shift_within_tol(shift, norm, tol)) break;
            }
            const std::uint64_t moved = variants::reassign_all(
                std::span<std::uint64_t>(out.labels), std::span<std::uint64_t>(counts),
                [&](std::size_t start, std::span<std::uint64_t> labels) {
                    return reassign_chunk(data, out.centers, mv, start, labels,
                                      std::span<T>(own).subspan(start, labels.size()),
                                      std::span<T>(lower).subspan(start, labels.size()));
                });
            if (moved == 0 || iter == run.max_iter) break;
        }
    }
    // Labels and objective come from the final centres, whichever exit the loop took.
    const T objective = variants::label_by_nearest(reader, out.centers, std::span<std::uint64_t>(out.labels));
    out.n_iter = iter;
    out.inertia = objective;
    return out;
}

template api::Result<KMeansResult<float>> kgeometric_sh<float>(KMeansRun<float>&, std::uint64_t);
template api::Result<KMeansResult<double>> kgeometric_sh<double>(KMeansRun<double>&, std::uint64_t);

}  // namespace cluster::kmeans
