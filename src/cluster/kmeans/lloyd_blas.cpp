#include <algorithm>
#include <atomic>
#include <climits>
#include <limits>
#include <type_traits>
#include <memory>

#include "api/parallel.hpp"
#include "cluster/kmeans/assign.hpp"
#include "cluster/kmeans/classic.hpp"
#include "cluster/kmeans/init.hpp"
#include "cluster/kmeans/partition.hpp"
#include "cluster/kmeans/util.hpp"
#include "math/blas.hpp"
#include "math/kernels.hpp"

namespace cluster::kmeans {

namespace {

// Rows of the inner-product matrix formed per BLAS call (one pool task each).
constexpr std::size_t kProductRows = 512;

// Rows fetched ahead of their use where the reads are scattered.
constexpr std::size_t kAhead = 8;

// Asks for the cache lines of `count` values from `values` on.
template <math::Float T>
void prefetch_row(const T* values, std::size_t count) {
    const char* bytes = reinterpret_cast<const char*>(values);
    for (std::size_t b = 0; b < count * sizeof(T); b += 64) __builtin_prefetch(bytes + b);
}

bool fits_int(std::size_t v) { return v <= static_cast<std::size_t>(INT_MAX); }

// Squared norm of a contiguous vector: BLAS dot from 32 values on, otherwise
// a plain sum of the products in index order.
template <math::Float T>
T squared_norm(const T* v, std::size_t d) {
    if (d >= 32 && fits_int(d)) return math::blas::dot(static_cast<int>(d), v, 1, v, 1);
    T sum = T(0);
    for (std::size_t t = 0; t < d; ++t) sum += v[t] * v[t];
    return sum;
}

// P (m x k) = rows (m x d) times centres^T (k x d). BLAS when some dimension of
// the whole problem exceeds 7 and all fit its integers; never with an empty
// dimension (BLAS refuses leading dimensions of 0).
template <math::Float T>
void inner_products(const T* rows, std::size_t m, const T* centers, std::size_t k, std::size_t d, bool use_blas,
                    T* out) {
    if (m == 0 || k == 0) return;
    if (d == 0) {
        std::fill(out, out + m * k, T(0));
        return;
    }
    if (use_blas) {
        math::blas::gemm_nt(static_cast<int>(m), static_cast<int>(k), static_cast<int>(d), rows, static_cast<int>(d),
                            centers, static_cast<int>(d), out, static_cast<int>(k));
        return;
    }
    for (std::size_t p = 0; p < m; ++p) {
        for (std::size_t j = 0; j < k; ++j) {
            T sum = T(0);
            for (std::size_t t = 0; t < d; ++t) sum += rows[p * d + t] * centers[j * d + t];
            out[p * k + j] = sum;
        }
    }
}

template <math::Float T>
struct ProductStep {
    api::View2D<T> rows;  // contiguous
    std::vector<T> point_norms;
    std::vector<T> best_dist;
    // On the pool, each block's points grouped by cluster and where each
    // cluster's group starts.
    std::vector<std::size_t> order;
    std::vector<std::size_t> starts;
    bool use_blas = false;
};

// Nearest centres of the points [p0, end) from the expanded distances
// (||x||^2 + ||c||^2) - 2 x.c, not clamped at 0; strictly smaller wins.
// `product` holds (end - p0) x k values. True when some point's label
// changes.
template <math::Float T>
bool assign_block(ProductStep<T>& step, const T* centers, const T* center_norms, std::size_t k, std::size_t p0,
                  std::size_t end, T* product, std::span<std::uint64_t> labels) {
    const std::size_t m = end - p0;
    const std::size_t d = step.rows.cols;
    const T two = T(2);
    inner_products(step.rows.row_start(p0), m, centers, k, d, step.use_blas, product);
    std::size_t q = 0;
    bool moved = false;
    using L = math::Lanes<T>;
    using Index = typename L::Mask;
    using Element = std::remove_cvref_t<decltype(Index{}[0])>;
    if (k <= static_cast<std::size_t>(std::numeric_limits<Element>::max())) {
        // Eight points at a time, one lane each: a lane walks the centres in
        // order with the scalar expression and the same strict comparison as
        // the loop below, so it picks the same centre.
        const L two8 = L::splat(two);
        for (; q + math::kLanes <= m; q += math::kLanes) {
            const T* rows[math::kLanes];
            for (std::size_t i = 0; i < math::kLanes; ++i) rows[i] = product + (q + i) * k;
            const L pn8 = L::load(step.point_norms.data() + p0 + q);
            L best{};
            Index index[L::regs] = {};
            for (std::size_t c = 0; c < k; c += L::per_reg) {
                L cols[L::per_reg];
                if (c + L::per_reg <= k) {
                    L::gather_columns(rows, c, cols);
                } else {
                    // The last columns; the places past k repeat column k - 1.
                    for (std::size_t t = 0; t < L::per_reg; ++t) cols[t] = L::gather(rows, std::min(c + t, k - 1));
                }
                for (std::size_t t = 0; t < L::per_reg && c + t < k; ++t) {
                    const std::size_t j = c + t;
                    const L dj = (pn8 + L::splat(center_norms[j])) - two8 * cols[t];
                    if (j == 0) {
                        best = dj;
                        continue;
                    }
                    const math::LaneMask<T> closer = dj < best;
                    best = math::select(closer, dj, best);
                    const Index at = Index{} + static_cast<Element>(j);
                    for (std::size_t r = 0; r < L::regs; ++r) index[r] = closer.reg[r] ? at : index[r];
                }
            }
            for (std::size_t i = 0; i < math::kLanes; ++i) {
                const auto label = static_cast<std::uint64_t>(index[i / L::per_reg][i % L::per_reg]);
                moved |= labels[p0 + q + i] != label;
                labels[p0 + q + i] = label;
                step.best_dist[p0 + q + i] = best[i];
            }
        }
    }
    for (; q < m; ++q) {
        const T* ip = product + q * k;
        const T pn = step.point_norms[p0 + q];
        std::size_t best = 0;
        T best_dist = (pn + center_norms[0]) - two * ip[0];
        for (std::size_t j = 1; j < k; ++j) {
            const T dj = (pn + center_norms[j]) - two * ip[j];
            if (dj < best_dist) {
                best = j;
                best_dist = dj;
            }
        }
        moved |= labels[p0 + q] != best;
        labels[p0 + q] = best;
        step.best_dist[p0 + q] = best_dist;
    }
    return moved;
}

// The points [p0, end) grouped by cluster, each group in point order, into
// order[p0 .. end); starts[c] .. starts[c + 1] (relative to p0) is cluster
// c's group.
inline void list_block_by_cluster(std::span<const std::uint64_t> labels, std::size_t p0, std::size_t end,
                                  std::size_t k, std::size_t* starts, std::size_t* order) {
    std::fill(starts, starts + k + 1, std::size_t{0});
    for (std::size_t p = p0; p < end; ++p) starts[labels[p] + 1] += 1;
    for (std::size_t c = 0; c < k; ++c) starts[c + 1] += starts[c];
    std::size_t next[kProductRows];
    std::copy_n(starts, k, next);
    for (std::size_t p = p0; p < end; ++p) order[p0 + next[labels[p]]++] = p;
}

// Counts and sums from the block lists: a task per cluster (and band of
// columns when there are fewer clusters than threads) adds the cluster's rows
// block by block, so in point order; each task fills a sum of its own and
// copies it out at its end.
template <math::Float T>
void sums_from_block_lists(const ProductStep<T>& step, std::span<const std::uint64_t> labels, std::size_t k,
                           ClusterSums<T>& sums) {
    const std::size_t n = labels.size();
    const std::size_t d = step.rows.cols;
    const std::size_t blocks = (n + kProductRows - 1) / kProductRows;
    const std::size_t pool = api::parallel::current_pool_size();
    const std::size_t line = std::max<std::size_t>(1, 64 / sizeof(T));
    const std::size_t lines = std::max<std::size_t>(1, (d + line - 1) / line);
    const std::size_t wanted = std::min(lines, std::max<std::size_t>(1, (pool + k - 1) / k));
    const std::size_t band_width = (lines + wanted - 1) / wanted * line;
    const std::size_t bands = std::max<std::size_t>(1, (d + band_width - 1) / band_width);
    api::parallel::for_each_index(k * bands, [&](std::size_t task) {
        const std::size_t c = task / bands;
        const std::size_t first = task % bands * band_width;
        const std::size_t width = std::min(band_width, d - std::min(first, d));
        std::vector<T> own(width, T(0));
        std::uint64_t count = 0;
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::size_t* starts = step.starts.data() + b * (k + 1);
            const std::size_t* members = step.order.data() + b * kProductRows;
            count += starts[c + 1] - starts[c];
            for (std::size_t i = starts[c]; i < starts[c + 1]; ++i) {
                // The rows are scattered: fetch a few ahead.
                if (i + kAhead < starts[c + 1]) prefetch_row(step.rows.row_start(members[i + kAhead]) + first, width);
                add_row(own.data(), step.rows.row_start(members[i]) + first, width);
            }
        }
        if (first == 0) sums.counts[c] = count;
        std::copy_n(own.data(), width, sums.sums.data.data() + c * d + first);
    });
}

// One assignment: the nearest centres, then the counts, the sums (every sum
// in point order, as one sequential pass forms it) and the inertia (the
// best distances added in point order); `moved` tells whether some label
// changed. On the pool the blocks of points are assigned first and summed in
// a second pass; on one thread each block is summed right after its
// assignment, while its rows are still in cache, and the rows of the next
// block are fetched meanwhile.
template <math::Float T>
T assign_by_matrix_product(ProductStep<T>& step, const api::OwnedMatrix<T>& centers,
                           std::span<std::uint64_t> labels, ClusterSums<T>& sums, bool& moved) {
    const std::size_t n = step.rows.rows;
    const std::size_t d = step.rows.cols;
    const std::size_t k = centers.rows;
    const api::OwnedMatrix<T> copy = centers;
    std::vector<T> center_norms(k);
    for (std::size_t j = 0; j < k; ++j) center_norms[j] = squared_norm(copy.data.data() + j * d, d);
    api::require_buffer<T>(kProductRows, k);  // each block's product buffer below
    moved = false;
    if (n > kProductRows && api::parallel::current_pool_size() > 1) {
        // Up to kProductRows clusters, each block also lists its points by
        // cluster (in point order) while its labels are in cache, and one
        // task a cluster (and band of columns) then adds the cluster's rows
        // block by block; with more clusters the lists would outgrow the
        // data, and the sums stream over all points instead.
        const bool listed = k <= kProductRows;
        const std::size_t blocks = (n + kProductRows - 1) / kProductRows;
        if (listed) {
            step.order.resize(n);
            step.starts.resize(api::require_buffer<std::size_t>(blocks, k + 1));
        }
        std::atomic<bool> any{false}, stopped{false};
        api::parallel::for_each_piece(n, kProductRows, [&](std::size_t p0, std::size_t end) {
            // A block is kProductRows points: the pass stops between blocks
            // once the run is interrupted (the caller's next check reports it).
            if (api::interruption()) {
                stopped.store(true, std::memory_order_relaxed);
                return;
            }
            const std::unique_ptr<T[]> product(new T[(end - p0) * k]);
            if (assign_block(step, copy.data.data(), center_norms.data(), k, p0, end, product.get(), labels))
                any.store(true, std::memory_order_relaxed);
            if (listed) list_block_by_cluster(labels, p0, end, k, step.starts.data() + p0 / kProductRows * (k + 1),
                                              step.order.data());
        });
        moved = any.load();
        if (stopped.load()) return T(0);
        if (listed)
            sums_from_block_lists(step, labels, k, sums);
        else
            cluster_sums_in_point_order(step.rows, std::span<const std::uint64_t>(labels.data(), n), sums);
        T inertia = T(0);
        for (std::size_t p = 0; p < n; ++p) inertia += step.best_dist[p];
        return inertia;
    }
    std::fill(sums.counts.begin(), sums.counts.end(), std::uint64_t{0});
    std::fill(sums.sums.data.begin(), sums.sums.data.end(), T(0));
    const std::unique_ptr<T[]> product(new T[std::min(n, kProductRows) * k]);
    T inertia = T(0);
    for (std::size_t p0 = 0; p0 < n; p0 += kProductRows) {
        if (api::interruption()) break;
        const std::size_t end = std::min(n, p0 + kProductRows);
        moved |= assign_block(step, copy.data.data(), center_norms.data(), k, p0, end, product.get(), labels);
        for (std::size_t p = p0; p < end; ++p) {
            if (p + kProductRows < n) prefetch_row(step.rows.row_start(p + kProductRows), d);
            const std::size_t c = labels[p];
            sums.counts[c] += 1;
            add_row(sums.sums.data.data() + c * d, step.rows.row_start(p), d);
            inertia += step.best_dist[p];
        }
    }
    return inertia;
}

}  // namespace

template <math::Float T>
api::Result<KMeansResult<T>> lloyd_blas(KMeansRun<T>& run) {
    auto st = RunState<T>::start(run);
    const std::size_t n = st.n, d = st.d, k = st.k;
    const api::View2D<T>& data = run.data;
    const T tol = run.tol;
    KMeansResult<T>& out = st.out;
    ClusterSums<T>& sums = st.sums;
    auto seeded = init_centers(run.init, data, out.centers, k);
    if (!seeded) return std::move(seeded).error();
    if (auto e = api::interruption()) return *e;

    const auto contiguous = api::ensure_contiguous(data);
    ProductStep<T> step;
    step.rows = contiguous.view();
    step.point_norms.resize(n);
    for (std::size_t p = 0; p < n; ++p) step.point_norms[p] = squared_norm(step.rows.row_start(p), d);
    step.best_dist.resize(n);
    step.use_blas = (n > 7 || k > 7 || d > 7) && fits_int(n) && fits_int(k) && fits_int(d);
    if (step.use_blas) math::blas::single_threaded();

    bool moved = false;
    T inertia = assign_by_matrix_product(step, out.centers, std::span<std::uint64_t>(out.labels), sums, moved);
    if (auto e = api::interruption()) return *e;
    out.n_iter = 1;
    if (run.max_iter >= 2) {
        api::OwnedMatrix<T> previous;
        for (;;) {
            T norm = T(0);
            if (tol > T(0)) {
                previous = out.centers;
                norm = frobenius_norm(out.centers);
            }
            for (std::size_t c = 0; c < k; ++c) {
                if (sums.counts[c] == 0) continue;
                const T count = static_cast<T>(sums.counts[c]);
                const T* sum = sums.sums.data.data() + c * d;
                T* centre = out.centers.data.data() + c * d;
                for (std::size_t t = 0; t < d; ++t) centre[t] = sum[t] / count;
            }
            out.n_iter += 1;
            if (tol > T(0) && shift_within_tol(center_shift(out.centers, previous), norm, tol)) break;
            inertia = assign_by_matrix_product(step, out.centers, std::span<std::uint64_t>(out.labels), sums, moved);
            if (auto e = api::interruption()) return *e;
            if (!moved || out.n_iter == run.max_iter) break;
        }
    }
    out.inertia = inertia;
    return std::move(out);
}

template api::Result<KMeansResult<float>> lloyd_blas<float>(KMeansRun<float>&);
template api::Result<KMeansResult<double>> lloyd_blas<double>(KMeansRun<double>&);

}  // namespace cluster::kmeans
