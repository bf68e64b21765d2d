// Lloyd's k-means with the distances from matrix products (BLAS).
//
// Fast path: on a pool of more than one thread the counts and sums of a
// chunk of points are added in the parallel pass that assigns the next
// chunk, a task per cluster (ChunkSums), beside the matrix products.
// Reference: assign_by_matrix_product's loop on one thread, which sums
// each block right after its assignment (add_rows_by_label): the same sums
// and inertia, each added in point order.
// Forced by: a pool of one thread; DOVARURI_LLOYD_PIPELINE=off (read at
// each call) takes the loop on one thread at every pool size.
// Differential test: tests/test_kmeans.py,
// test_lloyd_blas_pipelined_sums_equal_the_loop_on_one_thread.
#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>

#include "api/parallel.hpp"
#include "api/settings.hpp"
#include "cluster/kmeans/assign.hpp"
#include "cluster/kmeans/centre_kernels.hpp"
#include "cluster/kmeans/classic.hpp"
#include "cluster/kmeans/init.hpp"
#include "cluster/kmeans/partition.hpp"
#include "cluster/kmeans/util.hpp"
#include "math/blas.hpp"

namespace cluster::kmeans {

namespace {

// Rows of the inner-product matrix formed per BLAS call (one pool task each).
constexpr std::size_t kProductRows = 512;

// Rows of a chunk of blocks on the pool (at least a block a thread): one
// parallel pass assigns a chunk and sums the chunk before it.
constexpr std::size_t kChunkBytes = std::size_t{2} << 20;
// and, so that a cluster's task has rows enough to be worth its start, at
// least this many rows a cluster.
constexpr std::size_t kChunkRowsPerCluster = 256;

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
    inner_products(step.rows.row_start(p0), m, centers, k, d, step.use_blas, product);
    std::uint64_t found[kProductRows];
    nearest_by_products(product, m, k, step.point_norms.data() + p0, center_norms, found,
                        step.best_dist.data() + p0);
    bool moved = false;
    for (std::size_t q = 0; q < m; ++q) {
        moved |= labels[p0 + q] != found[q];
        labels[p0 + q] = found[q];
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

// The places in the block lists of cluster c's points in the blocks
// [b0, b1), in point order.
class ClusterMembers {
public:
    ClusterMembers(const std::size_t* starts, std::size_t k, std::size_t c, std::size_t b0, std::size_t b1)
        : starts_(starts), k_(k), c_(c), b_(b0), b1_(b1) {
        if (b_ < b1_) enter();
        settle();
    }
    bool more() const noexcept { return b_ < b1_; }
    // The next place (call only while more()).
    std::size_t next() noexcept {
        const std::size_t place = b_ * kProductRows + i_++;
        settle();
        return place;
    }

private:
    void enter() noexcept {
        i_ = starts_[b_ * (k_ + 1) + c_];
        end_ = starts_[b_ * (k_ + 1) + c_ + 1];
    }
    void settle() noexcept {
        while (i_ == end_ && ++b_ < b1_) enter();
    }
    const std::size_t* starts_;
    std::size_t k_, c_, b_, b1_, i_ = 0, end_ = 0;
};

// Counts, sums and inertia of a chunk of blocks added to those of the blocks
// before it, from the block lists, in tasks: a task per cluster (and band of
// columns when there are fewer clusters than threads) adds the cluster's rows
// block by block, so in point order, into a sum of its own that starts from
// and goes back to the cluster's sum; one more task, the longest (one
// dependent addition a point), adds the best distances to the inertia in
// point order.
template <math::Float T>
class ChunkSums {
public:
    ChunkSums(const ProductStep<T>& step, std::size_t n, std::size_t k, ClusterSums<T>& sums, T& inertia)
        : step_(step), n_(n), k_(k), sums_(sums), inertia_(inertia) {
        const std::size_t d = step.rows.cols;
        const std::size_t pool = api::parallel::current_pool_size();
        const std::size_t line = std::max<std::size_t>(1, 64 / sizeof(T));
        const std::size_t lines = std::max<std::size_t>(1, (d + line - 1) / line);
        const std::size_t wanted = std::min(lines, std::max<std::size_t>(1, (pool + k - 1) / k));
        band_width_ = (lines + wanted - 1) / wanted * line;
        bands_ = std::max<std::size_t>(1, (d + band_width_ - 1) / band_width_);
    }

    std::size_t tasks() const noexcept { return k_ * bands_ + 1; }

    // Task `task` of the blocks [b0, b1).
    void run(std::size_t task, std::size_t b0, std::size_t b1) const {
        if (task == 0) {
            T total = inertia_;
            for (std::size_t p = b0 * kProductRows, end = std::min(n_, b1 * kProductRows); p < end; ++p)
                total += step_.best_dist[p];
            inertia_ = total;
            return;
        }
        const std::size_t d = step_.rows.cols;
        const std::size_t c = (task - 1) / bands_;
        const std::size_t first = (task - 1) % bands_ * band_width_;
        const std::size_t width = std::min(band_width_, d - std::min(first, d));
        T* sum = sums_.sums.data.data() + c * d + first;
        std::vector<T> own(sum, sum + width);
        std::uint64_t count = 0;
        ClusterMembers ahead(step_.starts.data(), k_, c, b0, b1), at = ahead;
        for (std::size_t i = 0; i < kAhead && ahead.more(); ++i)
            prefetch_row(step_.rows.row_start(step_.order[ahead.next()]) + first, width);
        while (at.more()) {
            // The rows are scattered: fetch a few ahead, across blocks.
            if (ahead.more()) prefetch_row(step_.rows.row_start(step_.order[ahead.next()]) + first, width);
            add_row(own.data(), step_.rows.row_start(step_.order[at.next()]) + first, width);
            ++count;
        }
        if (first == 0) sums_.counts[c] += count;
        std::copy_n(own.data(), width, sum);
    }

private:
    const ProductStep<T>& step_;
    std::size_t n_, k_;
    ClusterSums<T>& sums_;
    T& inertia_;
    std::size_t band_width_ = 1, bands_ = 1;
};

// One assignment: the nearest centres, then the counts, the sums (every sum
// in point order, as one sequential pass forms it) and the inertia (the
// best distances added in point order); `moved` tells whether some label
// changed. On the pool (with `pipelined`) the points go in chunks of about kChunkBytes of rows,
// each summed in the pass that assigns the next one: the sums, which wait on
// scattered rows, run beside the matrix products, which compute. On one
// thread each block is summed right after its assignment, while its rows are
// still in cache.
template <math::Float T>
T assign_by_matrix_product(ProductStep<T>& step, const api::OwnedMatrix<T>& centers,
                           std::span<std::uint64_t> labels, ClusterSums<T>& sums, bool& moved, bool pipelined) {
    const std::size_t n = step.rows.rows;
    const std::size_t d = step.rows.cols;
    const std::size_t k = centers.rows;
    const api::OwnedMatrix<T> copy = centers;
    std::vector<T> center_norms(k);
    for (std::size_t j = 0; j < k; ++j) center_norms[j] = squared_norm(copy.data.data() + j * d, d);
    api::require_buffer<T>(kProductRows, k);  // each block's product buffer below
    moved = false;
    // The counts and sums grow from zero, block by block or chunk by chunk.
    std::fill(sums.counts.begin(), sums.counts.end(), std::uint64_t{0});
    std::fill(sums.sums.data.begin(), sums.sums.data.end(), T(0));
    const std::size_t pool = api::parallel::current_pool_size();
    if (n > kProductRows && pool > 1 && pipelined) {
        // Up to kProductRows clusters, each block also lists its points by
        // cluster (in point order) while its labels are in cache, and one
        // task a cluster (and band of columns) then adds the cluster's rows
        // block by block; with more clusters the lists would outgrow the
        // data, and the sums stream over all points at the end instead.
        const bool listed = k <= kProductRows;
        const std::size_t blocks = (n + kProductRows - 1) / kProductRows;
        std::size_t chunk = blocks;
        if (listed) {
            step.order.resize(n);
            step.starts.resize(api::require_buffer<std::size_t>(blocks, k + 1));
            const std::size_t block_bytes = kProductRows * std::max<std::size_t>(1, d) * sizeof(T);
            const std::size_t for_clusters = (k * kChunkRowsPerCluster + kProductRows - 1) / kProductRows;
            chunk = std::max({pool, kChunkBytes / block_bytes, for_clusters});
        }
        T inertia = T(0);
        std::atomic<bool> any{false}, stopped{false};
        const ChunkSums<T> chunk_sums(step, n, k, sums, inertia);
        // Round r assigns chunk r and, in the same parallel pass, sums chunk
        // r - 1: the sums wait on memory while the assignment computes.
        const std::size_t chunks = (blocks + chunk - 1) / chunk;
        for (std::size_t r = 0; r <= chunks; ++r) {
            const std::size_t a0 = std::min(blocks, r * chunk), a1 = std::min(blocks, a0 + chunk);
            const std::size_t s0 = r == 0 ? 0 : (r - 1) * chunk, s1 = a0;
            const std::size_t summing = listed && r > 0 ? chunk_sums.tasks() : 0;
            api::parallel::for_each_index(summing + (a1 - a0), [&](std::size_t i) {
                if (i < summing) {
                    chunk_sums.run(i, s0, s1);
                    return;
                }
                // A block is kProductRows points: the pass stops between
                // blocks once the run is interrupted (the caller's next check
                // reports it).
                if (api::interruption()) {
                    stopped.store(true, std::memory_order_relaxed);
                    return;
                }
                const std::size_t b = a0 + (i - summing);
                const std::size_t p0 = b * kProductRows, end = std::min(n, p0 + kProductRows);
                const std::unique_ptr<T[]> product(new T[(end - p0) * k]);
                if (assign_block(step, copy.data.data(), center_norms.data(), k, p0, end, product.get(), labels))
                    any.store(true, std::memory_order_relaxed);
                if (listed)
                    list_block_by_cluster(labels, p0, end, k, step.starts.data() + b * (k + 1), step.order.data());
            });
            if (stopped.load()) return T(0);
        }
        moved = any.load();
        if (!listed) {
            cluster_sums_in_point_order(step.rows, std::span<const std::uint64_t>(labels.data(), n), sums);
            for (std::size_t p = 0; p < n; ++p) inertia += step.best_dist[p];
        }
        return inertia;
    }
    const std::unique_ptr<T[]> product(new T[std::min(n, kProductRows) * k]);
    T inertia = T(0);
    for (std::size_t p0 = 0; p0 < n; p0 += kProductRows) {
        if (api::interruption()) break;
        const std::size_t end = std::min(n, p0 + kProductRows);
        moved |= assign_block(step, copy.data.data(), center_norms.data(), k, p0, end, product.get(), labels);
        inertia = add_rows_by_label(step.rows.row_start(p0), end - p0, d, labels.data() + p0,
                                    step.best_dist.data() + p0, sums.sums.data.data(), sums.counts.data(), inertia);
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

    // The test switch DOVARURI_LLOYD_PIPELINE=off: the loop on one thread.
    const bool pipelined = api::settings::lloyd_pipeline() != "off";
    bool moved = false;
    T inertia =
        assign_by_matrix_product(step, out.centers, std::span<std::uint64_t>(out.labels), sums, moved, pipelined);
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
            inertia = assign_by_matrix_product(step, out.centers, std::span<std::uint64_t>(out.labels), sums, moved,
                                               pipelined);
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
