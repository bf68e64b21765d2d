/*
 * Assigns points to their nearest centres and gathers per-cluster counts, coordinate sums and cost
 * over chunks of the label array. The first assignment produces full totals, either from labels
 * and distances that the seeding already found or from a blockwise search. Later passes compare
 * each point's new centre with its stored label and produce only the changes in counts and sums.
 * Both kinds of result are added up by the same merge step, so the labels and the running totals
 * must describe the same assignment when a reassignment pass starts.
 */
#include "cluster/kmeans/assign.hpp"

#include <algorithm>
#include <limits>

#include "api/parallel.hpp"
#include "cluster/kmeans/init.hpp"
#include "math/kernels.hpp"

namespace cluster::kmeans {

namespace {

// The first assignment of the Random, First and Fixed kinds: every point
// against every centre with running sums in coordinate order (the values of
// the point-centre distance matrix), computed block by block instead of as one
// n x k matrix; labels, counts, sums and cost as the matrix pass gives them.
template <math::Float T>
std::vector<PartialClusterSums<T>> assign_by_sequential_distances(const api::View2D<T>& data,
                                                                  const api::OwnedMatrix<T>& centers,
                                                                  std::span<std::uint64_t> labels) {
    const std::size_t k = centers.rows;
    const std::size_t d = centers.cols;
    // Built once and shared by the chunks; the scratch space, distance buffer and row reader below
    // belong to one chunk each.
    const CentreSearch<T> search(centers);
    return api::parallel::collect_chunks(labels, [&](std::size_t start, std::span<std::uint64_t> chunk) {
        auto part = empty_partial<T>(k, d);
        typename CentreSearch<T>::Scratch scratch;
        T dist[CentreSearch<T>::kBlock];
        RowReader<T> reader(data);
        api::WorkChecks check(kPointsPerCheck);
        for (std::size_t p0 = 0; p0 < chunk.size(); p0 += CentreSearch<T>::kBlock) {
            // The last block may be short: with a block size of 4, a chunk of 10 points is
            // searched as 4, 4 and 2.
            const std::size_t count = std::min(CentreSearch<T>::kBlock, chunk.size() - p0);
            // Stopping here leaves the chunk's later labels unwritten and its part incomplete,
            // which is why initial_assignment tests for interruption before it merges.
            if (check(count)) break;
            // Labels go straight into the chunk because no earlier label is needed. Data rows are
            // counted from the start of the data, labels from the start of the chunk, hence start
            // + p0 against p0.
            search.nearest(SumOrder::Sequential, data, start + p0, count, chunk.data() + p0, dist, scratch);
            for (std::size_t q = 0; q < count; ++q) {
                const std::size_t best = chunk[p0 + q];
                part.counts[best] += 1;
                add_row(part.sums.data() + best * d, reader(start + p0 + q), d);
                part.cost += dist[q];
            }
        }
        return part;
    });
}

// Counts, sums and cost of labels and squared distances already known.
template <math::Float T>
std::vector<PartialClusterSums<T>> accumulate_cluster_sums(const api::View2D<T>& data, std::size_t k,
                                                           std::span<const T> sq_dist,
                                                           std::span<std::uint64_t> labels) {
    const std::size_t d = data.cols;
    return api::parallel::collect_chunks(labels, [&](std::size_t start, std::span<std::uint64_t> chunk) {
        auto part = empty_partial<T>(k, d);
        RowReader<T> reader(data);
        for (std::size_t p = 0; p < chunk.size(); ++p) {
            const std::size_t c = chunk[p];
            // The label becomes an offset into the raw sums array, so it is checked before its
            // first use.
            VN_CHECK(c < k, "assertion failed: index < dim");
            part.counts[c] += 1;
            add_row(part.sums.data() + c * d, reader(start + p), d);
            part.cost += sq_dist[start + p];
        }
        return part;
    });
}

}  // namespace

// Adds to the totals in `into` without clearing them, so full parts need zeroed totals and parts
// holding changes need the previous ones. The returned cost starts from zero on each call. `moved`
// may be null; otherwise it is added to as well.
template <math::Float T>
T merge_partials(const std::vector<PartialClusterSums<T>>& parts, ClusterSums<T>& into, std::uint64_t* moved) {
    const std::size_t k = into.counts.size();
    const std::size_t d = into.sums.cols;
    T cost = T(0);
    for (const auto& part : parts) {
        for (std::size_t c = 0; c < k; ++c) {
            into.counts[c] += part.counts[c];
            add_row(into.sums.data.data() + c * d, part.sums.data() + c * d, d);
        }
        cost += part.cost;
        if (moved != nullptr) *moved += part.moved;
    }
    return cost;
}

// `sums` must be zero on entry to end up as plain totals. On an error or interruption it is left
// untouched, though the labels may already have been overwritten.
template <math::Float T>
api::Result<T> initial_assignment(KMeansInit<T>& init, const api::View2D<T>& data, std::size_t k,
                                  api::OwnedMatrix<T>& centers, std::span<std::uint64_t> labels,
                                  ClusterSums<T>& sums) {
    VN_CHECK(k > 0, "k must be positive");
    const std::size_t n = data.rows;
    VN_CHECK(labels.size() == n, "assertion `left == right` failed");
    std::vector<PartialClusterSums<T>> parts;
    if (init.plus_plus()) {
        std::vector<T> sq_dist(n, std::numeric_limits<T>::infinity());
        std::fill(labels.begin(), labels.end(), 0);
        auto seeded = init_centers_with_nearest(init, data, centers, k, std::span<T>(sq_dist), labels);
        if (!seeded) return std::move(seeded).error();
        // The seeding has left each point's label and squared distance behind, so this branch
        // needs no second search over the centres.
        parts = accumulate_cluster_sums<T>(data, k, sq_dist, labels);
    } else {
        auto seeded = init_centers(init, data, centers, k);
        if (!seeded) return std::move(seeded).error();
        VN_CHECK(api::checked_mul(n, k).has_value(), "point count overflow");
        parts = assign_by_sequential_distances(data, centers, labels);
    }
    if (auto e = api::interruption()) return *e;  // the pass may have ended early
    return merge_partials(parts, sums, nullptr);
}

// The parts hold net changes in counts and sums against the labels on entry, but the cost of every
// visited point. After an interruption the changed labels still match the parts, while the cost
// covers only part of the data, so a caller must test for interruption before using it.
template <math::Float T>
std::vector<PartialClusterSums<T>> lloyd_reassign_pass(const api::View2D<T>& data, const CentreSearch<T>& centers,
                                                       std::span<std::uint64_t> labels) {
    const std::size_t k = centers.k();
    const std::size_t d = data.cols;
    return api::parallel::collect_chunks(labels, [&](std::size_t start, std::span<std::uint64_t> chunk) {
        auto part = empty_partial<T>(k, d);
        typename CentreSearch<T>::Scratch scratch;
        RowReader<T> reader(data);
        std::uint64_t nearest[CentreSearch<T>::kBlock];
        T dist[CentreSearch<T>::kBlock];
        api::WorkChecks check(kPointsPerCheck);
        for (std::size_t p0 = 0; p0 < chunk.size(); p0 += CentreSearch<T>::kBlock) {
            const std::size_t count = std::min(CentreSearch<T>::kBlock, chunk.size() - p0);
            if (check(count)) break;
            // Results go to a separate buffer because the old labels in the chunk are still needed
            // for comparison.
            centers.nearest(SumOrder::EightLane, data, start + p0, count, nearest, dist, scratch);
            for (std::size_t q = 0; q < count; ++q) {
                const std::size_t best = nearest[q];
                const std::size_t old = chunk[p0 + q];
                // A point with x = (1, 3) going from cluster 2 to cluster 0 takes 1 from count 2
                // and (1, 3) from its sums, and adds the same to cluster 0. A point that stays
                // changes neither.
                if (best != old) {
                    VN_CHECK(old < k, "assertion failed: index < dim");
                    const T* x = reader(start + p0 + q);
                    chunk[p0 + q] = best;
                    part.counts[old] -= 1;
                    part.counts[best] += 1;
                    subtract_row(part.sums.data() + old * d, x, d);
                    add_row(part.sums.data() + best * d, x, d);
                    part.moved += 1;
                }
                // Outside the test for a move, since a point that keeps its label still adds its
                // distance to the cost.
                part.cost += dist[q];
            }
        }
        return part;
    });
}

// The template bodies are visible only in this source file, so other files can link only to the
// types instantiated here. A new template declared for outside use needs its own line in the
// macro.
#define VN_INSTANTIATE_ASSIGN(T)                                                                               \
    template T merge_partials<T>(const std::vector<PartialClusterSums<T>>&, ClusterSums<T>&, std::uint64_t*);  \
    template api::Result<T> initial_assignment<T>(KMeansInit<T>&, const api::View2D<T>&, std::size_t,          \
                                                  api::OwnedMatrix<T>&, std::span<std::uint64_t>,              \
                                                  ClusterSums<T>&);                                            \
    template std::vector<PartialClusterSums<T>> lloyd_reassign_pass<T>(                                        \
        const api::View2D<T>&, const CentreSearch<T>&, std::span<std::uint64_t>);
VN_INSTANTIATE_ASSIGN(float)
VN_INSTANTIATE_ASSIGN(double)
#undef VN_INSTANTIATE_ASSIGN

}  // namespace cluster::kmeans
