// Parallel FasterPAM and the parallel silhouette, each run on a private pool
// that the call builds for itself (api/private_pool.hpp).
#pragma once

#include "api/parallel.hpp"
#include "cluster/kmedoids/silhouette.hpp"
#include "cluster/kmedoids/swap.hpp"

namespace cluster::kmedoids {

// Sums fn(lo, hi) over `pieces` contiguous pieces of [0, n) in parallel and
// adds the piece sums left to right.
template <class S, class F>
S parallel_piece_sum(std::size_t n, std::size_t pieces, F&& fn) {
    const std::size_t chunk = api::parallel::chunk_size(n, pieces);
    const std::size_t count = n == 0 ? 0 : (n + chunk - 1) / chunk;
    auto sums = api::parallel::collect(count, [&](std::size_t t) {
        return fn(t * chunk, std::min(n, (t + 1) * chunk));
    });
    S total{};
    for (S s : sums) total = add(total, s);
    return total;
}

// Randomised FasterPAM with the assignment, the candidate evaluation and the
// update spread over the current pool of `threads` threads. Integer input
// gives exactly the sequential result; float sums are grouped by piece,
// always in the same order for a pool size.
template <class T>
SwapResult<Sum<T>> par_fasterpam(const Condensed<T>& mat, std::vector<std::uint64_t>& meds, std::uint64_t max_iter,
                                 math::ChaCha12& rng, std::size_t threads, Checks& checks) {
    if (meds.size() == 1) return single_medoid_result(mat, meds, checks);
    const std::size_t n = mat.n, k = meds.size();
    check_sizes(n, k);
    check_medoids(mat, meds);
    std::vector<PointMedoids<T>> recs(n);
    Sum<T> loss = parallel_piece_sum<Sum<T>>(n, threads, [&](std::size_t lo, std::size_t hi) {
        Sum<T> s{};
        for (std::size_t i = lo; i < hi; ++i) s = add(s, widen(assign_two_point(mat, meds, i, recs[i])));
        return s;
    });
    std::vector<Sum<T>> rl(k);
    rebuild_removal_loss(recs, rl);
    const auto order = math::sample_permutation(rng, n);
    const std::size_t chunk = api::parallel::chunk_size(n, threads);
    // Jobs from t = n / chunk on have no points and add nothing.
    const std::size_t jobs = (n + chunk - 1) / chunk;

    struct Partial {
        std::vector<Sum<T>> w;
        Sum<T> g{};
    };
    auto evaluate = [&](std::size_t j) {
        auto parts = api::parallel::collect(jobs, [&](std::size_t t) {
            Partial p;
            const std::size_t lo = std::min(n, t * chunk), hi = std::min(n, (t + 1) * chunk);
            if (lo >= hi) return p;
            p.w.assign(k, Sum<T>{});
            mat.for_row_range(j, lo, hi, [&](std::size_t o, T d) {
                const auto& r = recs[o];
                if (d < r.nearest.distance) {
                    p.g = add(p.g, sub(widen(d), widen(r.nearest.distance)));
                    auto& s = p.w[r.nearest.medoid];
                    s = add(s, sub(widen(r.nearest.distance), widen(r.second.distance)));
                } else if (d < r.second.distance) {
                    auto& s = p.w[r.nearest.medoid];
                    s = add(s, sub(widen(d), widen(r.second.distance)));
                }
            });
            return p;
        });
        std::vector<Sum<T>> a = rl;
        Sum<T> g{};
        for (const auto& p : parts) {
            if (p.w.empty()) continue;
            for (std::size_t m = 0; m < k; ++m) a[m] = add(a[m], p.w[m]);
            g = add(g, p.g);
        }
        std::size_t b = first_min(a);
        return std::pair<Sum<T>, std::size_t>{add(a[b], g), b};
    };
    auto swap = [&](std::size_t b, std::size_t j) {
        VN_CHECK(b < k, "invalid medoid number");
        VN_CHECK(j < n, "invalid object number");
        meds[b] = j;
        auto bb = static_cast<std::uint32_t>(b);
        return parallel_piece_sum<Sum<T>>(n, threads, [&](std::size_t lo, std::size_t hi) {
            Sum<T> s{};
            mat.for_row_range(j, lo, hi, [&](std::size_t o, T d) {
                s = add(s, widen(apply_swap_to_point(mat, meds, bb, j, o, d, recs[o])));
            });
            return s;
        });
    };

    return fasterpam_passes(n, max_iter, loss, order, recs, meds, evaluate, [&](std::size_t b, std::size_t j) {
        Sum<T> next = swap(b, j);
        rebuild_removal_loss(recs, rl);
        return next;
    }, checks);
}

// The average silhouette with the points spread over the current pool; the
// per-point values are summed in point order, so the score equals the
// sequential one bit for bit. Every point asks `latch` first; once it says
// stop the pieces end and the score means nothing.
template <class T>
double par_silhouette(const Square<T>& mat, const std::vector<std::uint64_t>& labels, api::StopLatch& latch) {
    const std::size_t m = labels.size();
    if (m == 0) return std::numeric_limits<double>::quiet_NaN();
    if (m > mat.size()) fail_square_bounds();
    std::vector<std::uint32_t> dense;
    const std::size_t l = compact_labels(labels, dense);
    if (l < 2) return 0.0;
    std::vector<double> values(m);
    const std::size_t pieces = api::parallel::current_pool_size();
    const std::size_t chunk = api::parallel::chunk_size(m, pieces);
    api::parallel::for_each_piece(m, chunk, [&](std::size_t first, std::size_t end) {
        ClusterTable table(l);
        for (std::size_t i = first; i < end; ++i) {
            if (latch.stop()) return;
            values[i] = point_silhouette(mat, dense, i, table);
        }
    });
    double total = 0.0;
    for (double s : values) total += s;
    return total / static_cast<double>(m);
}

}  // namespace cluster::kmedoids
