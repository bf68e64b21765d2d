// Reference: the index's own search of one query, search::search_knn_with / search_range_into (src/search/query.cpp).
// Forced by: fewer than 16 queries in a call, or fewer columns than the bars of search::screen_pays (screened.cpp).
// Differential test: tests/test_search.py, test_wide_searches_equal_brute_force, test_wide_knn_with_non_finite_values*.
#include "search/screen.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <utility>

#include "api/interrupt.hpp"
#include "api/parallel.hpp"
#include "math/blas.hpp"
#include "search/context.hpp"
#include "search/heaps.hpp"
#include "search/rows.hpp"
#include "search/screen_kernels.hpp"

namespace search {

namespace {

using screen_kernels::Margin;

constexpr std::size_t kTile = 2048;      // data rows per product
constexpr std::size_t kMaxBlock = 256;   // query rows per product
constexpr std::size_t kHeapBudget = std::size_t{1} << 20;  // floats of the threshold heaps of one block

// The moved query (or data) row in single precision and its squared norm,
// computed in double. False when a value is not finite or the norm is too
// large to bound (the margins need s far below the float range).
template <class T>
bool move_row(const T* x, const double* centre, std::size_t d, float* out, float& norm) {
    double sum = 0;
    for (std::size_t t = 0; t < d; ++t) {
        const double v = static_cast<double>(x[t]) - centre[t];
        out[t] = static_cast<float>(v);
        sum += v * v;
    }
    constexpr double kLimit = static_cast<double>(std::numeric_limits<float>::max()) / 64.0;
    if (!(sum < kLimit)) return false;  // NaN, infinities and overflow fail here
    norm = static_cast<float>(sum);
    return std::isfinite(norm);
}

// For the cosine distance: the row divided by its norm and by sqrt(2), in
// single precision, with the norm slot 1/2, so that the products' formula
// a = (1/2 + 1/2) - 2 g gives 1 - cos. False for a row the cosine kernel
// treats apart or that the margins do not cover: a value that is not
// finite, a zero norm (its distances are 0 by definition), and squared
// norms so small that the kernel's own products underflow, or so large that
// they overflow single precision.
template <class T>
bool unit_row(const T* x, std::size_t d, float* out, float& norm) {
    double sum = 0;
    for (std::size_t t = 0; t < d; ++t) sum += static_cast<double>(x[t]) * static_cast<double>(x[t]);
    constexpr double kLimit = static_cast<double>(std::numeric_limits<float>::max()) / 64.0;
    if (!(sum >= 0x1p-60 && sum < kLimit)) return false;  // NaN and infinities fail here
    const double scale = 1.0 / std::sqrt(2.0 * sum);
    for (std::size_t t = 0; t < d; ++t) out[t] = static_cast<float>(static_cast<double>(x[t]) * scale);
    norm = 0.5f;
    return true;
}

// The row as the products of the rows' distance read it (see above).
template <class T>
bool screen_row(const ScreenedRows<T>& rows, const T* x, float* out, float& norm) {
    if (rows.kind() == api::DistanceKind::Cosine) return unit_row(x, rows.cols(), out, norm);
    return move_row(x, rows.centre(), rows.cols(), out, norm);
}

// Moves the block's queries into s.queries and marks which can be bounded.
template <class T>
void prepare_queries(const ScreenedRows<T>& rows, const T* const* qs, std::size_t count, ScreenScratch<T>& s) {
    const std::size_t d = rows.cols();
    s.queries.resize(count * d);
    s.qnorms.resize(count);
    s.served.assign(count, 0);
    if (s.lists.size() < count) s.lists.resize(count);
    if (s.candidates.size() < count) s.candidates.resize(count);
    for (std::size_t p = 0; p < count; ++p) {
        float* out = s.queries.data() + p * d;
        s.lists[p].clear();
        s.candidates[p].clear();
        if (screen_row(rows, qs[p], out, s.qnorms[p])) {
            s.served[p] = 1;
        } else {
            std::fill(out, out + d, 0.0f);
            s.qnorms[p] = 0.0f;
        }
    }
}

// The k smallest upper bounds each query has seen (a max-heap of `held`
// values per query, none when every row is in every list) and the
// threshold they give: the k-th smallest, or a smaller valid seed.
struct UpperBounds {
    std::size_t held = 0;
    float* thresholds = nullptr;
    float* uppers = nullptr;      // held values per query
    std::size_t* sizes = nullptr;  // values held per query

    // Row j passed query p's threshold: a candidate, and its upper bound
    // may lower the threshold.
    template <class Candidates>
    void offer(std::size_t p, std::size_t j, float lower, float upper, Candidates& candidates) {
        candidates.push_back({static_cast<std::uint32_t>(j), lower});
        if (held == 0) return;
        float* h = uppers + p * held;
        float& thr = thresholds[p];
        std::size_t& size = sizes[p];
        if (size < held) {
            bound_heap_push(h, size++, upper);
            if (size == held) thr = std::min(thr, h[0]);
        } else if (upper < h[0]) {
            bound_heap_replace_top(h, held, upper);
            thr = std::min(thr, h[0]);
        }
    }
};

// A starting threshold from n upper bounds (0 < held <= n): a value with at
// least `held` of them at or below it, so no smaller than the held-th
// smallest, and close to it. Of a spread sample of at least 2 held values,
// the held smallest are put in order (a selection, then a sort of the part
// below it); the held-th qualifies (the sample alone reaches the count), and
// a binary search over the sample below it finds the smallest sample value
// that still does, each step counting with vector comparisons. Much cheaper
// than selecting the held-th smallest of all n values, whose branches the
// processor cannot predict.
constexpr std::size_t kFewHeld = 16;
// The smallest sample a seed is taken from, so that a small `held` still
// reads values spread over the whole row.
constexpr std::size_t kMinSeedSample = 64;

inline float seed_threshold(const float* v, std::size_t n, std::size_t held, std::vector<float>& sample) {
    const std::size_t size = std::min(n, std::max<std::size_t>(kMinSeedSample, 2 * held));
    sample.resize(size);
    // Sample i is v[floor(i n / size)], stepped without a division per value.
    const std::size_t step = n / size, extra = n % size;
    std::size_t at = 0, carry = 0;
    for (std::size_t i = 0; i < size; ++i) {
        sample[i] = v[at];
        at += step;
        carry += extra;
        if (carry >= size) {
            carry -= size;
            ++at;
        }
    }
    // NaN last: a strict weak order whatever the values (they are finite).
    auto before = [](float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); };
    if (held <= kFewHeld) {
        // Few held: insertion into the ordered prefix; after the first values
        // most are rejected by one comparison with its last.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < size; ++i) {
            const float x = sample[i];
            if (kept == held && !before(x, sample[held - 1])) continue;
            std::size_t j = kept < held ? kept++ : held - 1;
            for (; j > 0 && before(x, sample[j - 1]); --j) sample[j] = sample[j - 1];
            sample[j] = x;
        }
    } else {
        const auto kth = sample.begin() + static_cast<std::ptrdiff_t>(held - 1);
        std::nth_element(sample.begin(), kth, sample.end(), before);
        std::sort(sample.begin(), kth, before);
    }
    std::size_t lo = 0, hi = held - 1;  // sample[hi] qualifies
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (screen_kernels::count_at_most(v, n, sample[mid]) >= held)
            hi = mid;
        else
            lo = mid + 1;
    }
    return sample[hi];
}

// Rows of a tile are checked against the threshold by groups of this many,
// so that a threshold lowered by one group's rows already applies to the next.
constexpr std::size_t kGroup = 256;

// Runs the products tile by tile; for each query p and data row j of a tile
// whose lower bound is <= thresholds[p] (as it stands when the row's group
// is reached) calls visit(p, j, lower, upper), which may lower the
// threshold. Before the first tile of query p is scanned, seed(p, products,
// data norms, tile rows, query norm) may set its threshold.
template <class T, class Seed, class Visit>
void screen_tiles(const ScreenedRows<T>& rows, std::size_t count, ScreenScratch<T>& s, Seed&& seed, Visit&& visit) {
    const std::size_t n = rows.rows(), d = rows.cols();
    const Margin margin{rows.relative(), rows.absolute()};
    s.products.resize(count * std::min(n, kTile));
    float lower[kTile];
    std::uint32_t hits[kGroup];
    math::blas::single_threaded();
    for (std::size_t j0 = 0; j0 < n; j0 += kTile) {
        const std::size_t tile = std::min(kTile, n - j0);
        math::blas::gemm_nt(static_cast<int>(count), static_cast<int>(tile), static_cast<int>(d), s.queries.data(),
                            static_cast<int>(d), rows.values() + j0 * d, static_cast<int>(d), s.products.data(),
                            static_cast<int>(tile));
        const float* xn = rows.norms() + j0;
        for (std::size_t p = 0; p < count; ++p) {
            if (!s.served[p]) continue;
            const float* g = s.products.data() + p * tile;
            const float qn = s.qnorms[p];
            if (j0 == 0) seed(p, g, xn, tile, qn);
            screen_kernels::tile_bounds(g, xn, tile, qn, margin, false, lower);
            for (std::size_t g0 = 0; g0 < tile; g0 += kGroup) {
                const std::size_t end = std::min(tile, g0 + kGroup);
                const std::size_t found = screen_kernels::positions_at_most(lower + g0, end - g0, s.thresholds[p], hits);
                for (std::size_t h = 0; h < found; ++h) {
                    const std::size_t j = g0 + hits[h];
                    if (!(lower[j] <= s.thresholds[p])) continue;
                    visit(p, j0 + j, lower[j], margin.upper(qn, xn[j], g[j]));
                }
            }
        }
    }
}

// The exact kernel of the data's distance from query q to data row j.
template <class T>
struct Exact {
    const ScreenedRows<T>& rows;
    T operator()(const T* q, std::size_t j) const {
        const T* x = rows.exact_rows().row_start(j);
        switch (rows.kind()) {
            case api::DistanceKind::Euclidean: return eval_inline<api::dist::Euclidean<T>>(q, x, rows.cols());
            case api::DistanceKind::Cosine: return eval_inline<api::dist::Cosine<T>>(q, x, rows.cols());
            default: return eval_inline<api::dist::SqEuclidean<T>>(q, x, rows.cols());
        }
    }
};

// The list of query q from its candidates: those whose lower bound is
// within the final threshold, measured with the exact kernel and gathered
// by the k-nearest collector.
template <class T, class Candidates>
void finish_list(const ScreenedRows<T>& rows, const T* q, const Candidates& candidates, float thr, std::uint64_t k,
                 KnnHeap<T>& heap, NeighborList<T>& out) {
    const Exact<T> exact{rows};
    heap.reset(k, static_cast<std::size_t>(std::min<std::uint64_t>(k, rows.rows())));
    for (const auto& c : candidates)
        if (c.lower <= thr) heap.push(rows.id(c.row), exact(q, c.row));
    const auto sorted = heap.sort_in_place();
    out.assign(sorted.begin(), sorted.end());
}

}  // namespace

template <class T>
std::optional<ScreenedRows<T>> ScreenedRows<T>::prepare(const api::View2D<T>& rows, const std::uint32_t* ids,
                                                      api::DistanceKind kind) {
    constexpr std::size_t kMaxSide = std::size_t{1} << 31;
    if (!screen_distance(kind) || rows.rows == 0 || rows.cols == 0 || rows.rows >= kMaxSide ||
        rows.cols >= kMaxSide || !rows.rows_contiguous())
        return std::nullopt;
    const auto cells = api::checked_mul(rows.rows, rows.cols);
    if (!cells || !api::checked_buffer<float>(*cells).ok()) return std::nullopt;
    ScreenedRows out;
    out.rows_ = rows;
    out.ids_ = ids;
    out.kind_ = kind;
    out.n_ = rows.rows;
    out.d_ = rows.cols;
    const std::size_t n = rows.rows, d = rows.cols;
    // The mean in double, summed row by row (only the bound depends on it);
    // the cosine distance compares directions and takes the rows as they are.
    out.centre_.assign(d, 0.0);
    for (std::size_t i = 0; i < n && kind != api::DistanceKind::Cosine; ++i) {
        const T* x = rows.row_start(i);
        for (std::size_t t = 0; t < d; ++t) out.centre_[t] += static_cast<double>(x[t]);
    }
    for (double& c : out.centre_) {
        c /= static_cast<double>(n);
        if (!std::isfinite(c)) return std::nullopt;
    }
    out.values_.resize(*cells);
    out.norms_.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        if (!screen_row(out, rows.row_start(i), out.values_.data() + i * d, out.norms_[i])) return std::nullopt;
    constexpr float u = std::numeric_limits<float>::epsilon() / 2;
    out.relative_ = 32.0f * static_cast<float>(d + 8) * u;
    out.absolute_ = 64.0f * static_cast<float>(d) * std::numeric_limits<float>::min();
    return out;
}

template <class T>
std::size_t ScreenedRows<T>::block_for(std::uint64_t k) const noexcept {
    const std::uint64_t held = std::min<std::uint64_t>(k, n_);
    if (held == 0) return kMaxBlock;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(kHeapBudget / held, 1, kMaxBlock));
}

template <class T>
void screen_knn(const ScreenedRows<T>& rows, const T* const* qs, std::size_t count, std::uint64_t k,
                ScreenScratch<T>& s) {
    VN_CHECK(count <= rows.block_for(k), "the screen takes at most block_for(k) queries");
    prepare_queries(rows, qs, count, s);
    const std::size_t n = rows.rows();
    if (k == 0) return;
    // With k >= n every row is in every list: no threshold.
    const std::size_t held = k < n ? static_cast<std::size_t>(k) : 0;
    const float inf = std::numeric_limits<float>::infinity();
    s.thresholds.assign(count, inf);
    s.uppers.resize(count * held);
    std::vector<std::size_t> sizes(count, 0);
    UpperBounds bounds{held, s.thresholds.data(), s.uppers.data(), sizes.data()};
    // The first tile's upper bounds start the threshold (a value with k of
    // them at or below it: the k-th smallest of all rows is no larger), so
    // that the scan of the first tile already passes few rows on.
    float seed_buffer[kTile];
    auto seed = [&](std::size_t p, const float* g, const float* xn, std::size_t tile, float qn) {
        if (held == 0 || held > tile) return;
        screen_kernels::tile_bounds(g, xn, tile, qn, Margin{rows.relative(), rows.absolute()}, true, seed_buffer);
        s.thresholds[p] = seed_threshold(seed_buffer, tile, held, s.seeds);
    };
    screen_tiles(rows, count, s, seed, [&](std::size_t p, std::size_t j, float lower, float upper) {
        bounds.offer(p, j, lower, upper, s.candidates[p]);
    });
    for (std::size_t p = 0; p < count; ++p)
        if (s.served[p]) finish_list(rows, qs[p], s.candidates[p], s.thresholds[p], k, s.heap, s.lists[p]);
}

template <class T>
void screen_range(const ScreenedRows<T>& rows, const T* const* qs, std::size_t count, T radius, ScreenScratch<T>& s) {
    VN_CHECK(count <= rows.block_for(0), "the screen takes at most block_for(0) queries");
    prepare_queries(rows, qs, count, s);
    if (std::isnan(radius) || radius < T(0)) return;  // no distance is <= it
    // A row can be within the radius only if its kernel value is; for the
    // euclidean distance the square root's rounding allows a squared sum a
    // few units above radius^2. The other two compare the distance itself.
    const double r = static_cast<double>(radius);
    const double reach = (rows.kind() == api::DistanceKind::Euclidean ? r * r : r) * (1.0 + 0x1p-20);
    const float limit = reach < static_cast<double>(std::numeric_limits<float>::max())
                            ? static_cast<float>(reach) * (1.0f + 0x1p-20f)
                            : std::numeric_limits<float>::infinity();
    const Exact<T> exact{rows};
    s.thresholds.assign(count, limit);
    auto no_seed = [](std::size_t, const float*, const float*, std::size_t, float) {};
    screen_tiles(rows, count, s, no_seed, [&](std::size_t p, std::size_t j, float lower, float) {
        s.candidates[p].push_back({static_cast<std::uint32_t>(j), lower});
    });
    for (std::size_t p = 0; p < count; ++p) {
        if (!s.served[p]) continue;
        NeighborList<T>& out = s.lists[p];
        for (const auto& c : s.candidates[p]) {
            const T dist = exact(qs[p], c.row);
            if (dist <= radius) out.push_back({rows.id(c.row), dist});
        }
        sort_by_distance_then_index(std::span<Neighbor<T>>(out));
    }
}

namespace {

// Work buffers of one block pair of the all-points screen.
struct PairTask {
    std::vector<float> products;
    std::vector<float> lower;
    std::vector<float> seeds;
    std::vector<std::uint32_t> hits;
    std::vector<std::uint32_t> column_hits;
};

// Rows of a block of the all-points screen: a few hundred, so that a block
// pair's products are cheap next to the pair's bookkeeping, and at least
// four blocks per thread where the rows allow, so that a thread finishing a
// pair nearly always finds another whose blocks are free.
constexpr std::size_t kPairRows = 512;
constexpr std::size_t kMinPairRows = 128;
constexpr std::size_t kPairBlocksPerThread = 4;
// Floats of the products of one chunk of a pair's rows (they stay in cache
// while the chunk's bounds are read).
constexpr std::size_t kChunkFloats = std::size_t{1} << 17;
// The fewest rows of a chunk, however long the other block: fewer would
// spend more on each product's set-up than on the product.
constexpr std::size_t kMinChunkRows = 8;

std::size_t all_points_blocks(std::size_t n) {
    const std::size_t threads = std::max<std::size_t>(1, api::parallel::current_pool_size());
    std::size_t blocks = std::max((n + kPairRows - 1) / kPairRows, kPairBlocksPerThread * threads);
    blocks = std::min(blocks, std::max<std::size_t>(1, n / kMinPairRows));
    return std::max<std::size_t>(1, std::min(blocks, n));
}

// The block pairs of the all-points screen handed out to the pool's threads:
// a thread takes the first pair (in the order given) whose two blocks no
// other thread holds, so that the rows of a pair are written by one thread at
// a time, and no thread waits for a round to end. A thread finding every
// remaining pair blocked waits for a running pair to finish (some thread
// holds a block, and it releases it without waiting for anything); a stopped
// queue hands out nothing more.
class PairQueue {
public:
    PairQueue(std::size_t blocks, std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs)
        : pairs_(std::move(pairs)), taken_(pairs_.size(), 0), busy_(blocks, 0) {}

    // The next pair's position, or nothing when every pair is taken or the
    // queue stopped.
    std::optional<std::size_t> take() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (stopped_) return std::nullopt;
            while (first_open_ < pairs_.size() && taken_[first_open_]) ++first_open_;
            if (first_open_ == pairs_.size()) return std::nullopt;
            for (std::size_t i = first_open_; i < pairs_.size(); ++i) {
                if (taken_[i]) continue;
                const auto [a, b] = pairs_[i];
                if (busy_[a] || busy_[b]) continue;
                taken_[i] = 1;
                busy_[a] = busy_[b] = 1;
                return i;
            }
            changed_.wait(lock);
        }
    }

    void release(std::size_t i) {
        {
            std::lock_guard lock(mutex_);
            busy_[pairs_[i].first] = busy_[pairs_[i].second] = 0;
        }
        changed_.notify_all();
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }

    std::pair<std::uint32_t, std::uint32_t> operator[](std::size_t i) const { return pairs_[i]; }

private:
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;
    std::vector<std::uint8_t> taken_;
    std::vector<std::uint8_t> busy_;
    std::size_t first_open_ = 0;
    bool stopped_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Every block against itself first (their own rows seed the thresholds),
// then the pairs of distinct blocks in rounds of disjoint pairs by the
// circle method (block 0 stays, the others turn one place a round), which
// spreads each block's pairs over the run.
std::vector<std::pair<std::uint32_t, std::uint32_t>> pair_order(std::size_t blocks) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (std::size_t b = 0; b < blocks; ++b) pairs.emplace_back(b, b);
    const std::size_t even = blocks + (blocks % 2);  // an odd count gets an empty seat
    std::vector<std::size_t> ring(even);
    for (std::size_t b = 0; b < even; ++b) ring[b] = b;
    for (std::size_t round = 0; round + 1 < even; ++round) {
        for (std::size_t i = 0; i < even / 2; ++i) {
            std::size_t a = ring[i], b = ring[even - 1 - i];
            if (a >= blocks || b >= blocks) continue;
            if (a > b) std::swap(a, b);
            pairs.emplace_back(a, b);
        }
        std::rotate(ring.begin() + 1, ring.end() - 1, ring.end());
    }
    return pairs;
}

}  // namespace

template <class T>
std::optional<api::Error> screen_knn_all_points(const ScreenedRows<T>& rows, std::uint64_t k,
                                                std::vector<NeighborList<T>>& lists) {
    using Candidate = typename ScreenScratch<T>::Candidate;
    const std::size_t n = rows.rows(), d = rows.cols();
    lists.assign(n, {});
    if (k == 0) return std::nullopt;
    const std::size_t held = k < n ? static_cast<std::size_t>(k) : 0;
    const Margin margin{rows.relative(), rows.absolute()};
    std::vector<float> thresholds(n, std::numeric_limits<float>::infinity());
    std::vector<float> uppers(n * held);
    std::vector<std::size_t> sizes(n, 0);
    std::vector<std::vector<Candidate>> candidates(n);
    // Room for the candidates a row typically gathers, reserved on the pool
    // (few rows then grow their lists while the products run).
    api::parallel::for_each_index(n, [&](std::size_t p) { candidates[p].reserve(4 * held + 8); });
    UpperBounds bounds{held, thresholds.data(), uppers.data(), sizes.data()};
    const std::size_t blocks = all_points_blocks(n);
    const std::size_t size = (n + blocks - 1) / blocks;
    auto first_of = [&](std::size_t b) { return std::min(n, b * size); };
    auto rows_of = [&](std::size_t b) { return first_of(b + 1) - first_of(b); };
    math::blas::single_threaded();
    // Rows of block a against rows of block b (a == b: the block against
    // itself, each pair offered to the row query only, which covers both
    // orders; otherwise offered to both queries). The rows of a go through
    // the products in chunks whose products stay in cache.
    auto pair = [&](std::size_t a, std::size_t b, PairTask& t) -> std::optional<api::Error> {
        if (auto e = api::interrupted_now()) return e;
        const std::size_t a0 = first_of(a), na = rows_of(a), b0 = first_of(b), nbr = rows_of(b);
        if (na == 0 || nbr == 0) return std::nullopt;
        const std::size_t chunk = std::clamp<std::size_t>(kChunkFloats / nbr, kMinChunkRows, na);
        t.products.resize(chunk * nbr);
        t.lower.resize(nbr);
        t.hits.resize(nbr);
        t.column_hits.resize(nbr);
        const float* xn = rows.norms() + b0;
        auto offer = [&](std::size_t query, std::size_t row, std::size_t j, float qn, const float* g) {
            const Margin::Bounds b = margin.bounds(qn, xn[j], g[j]);
            bounds.offer(query, row, b.lower, b.upper, candidates[query]);
        };
        for (std::size_t c0 = 0; c0 < na; c0 += chunk) {
            // A pair of large blocks takes long: its chunks check the flag too.
            if (auto e = api::interrupted_now()) return e;
            const std::size_t nc = std::min(chunk, na - c0);
            math::blas::gemm_nt(static_cast<int>(nc), static_cast<int>(nbr), static_cast<int>(d),
                                rows.values() + (a0 + c0) * d, static_cast<int>(d), rows.values() + b0 * d,
                                static_cast<int>(d), t.products.data(), static_cast<int>(nbr));
            for (std::size_t i = 0; i < nc; ++i) {
                const std::size_t p = a0 + c0 + i;
                const float* g = t.products.data() + i * nbr;
                const float qn = rows.norms()[p];
                if (a == b && held != 0 && held <= nbr) {
                    // The block's own rows seed the threshold.
                    screen_kernels::tile_bounds(g, xn, nbr, qn, margin, true, t.lower.data());
                    thresholds[p] = std::min(thresholds[p], seed_threshold(t.lower.data(), nbr, held, t.seeds));
                }
                const screen_kernels::HitCounts found =
                    screen_kernels::pair_hits(g, xn, nbr, qn, margin, thresholds[p], thresholds.data() + b0,
                                              t.hits.data(), a == b ? nullptr : t.column_hits.data());
                for (std::size_t h = 0; h < found.rows; ++h) {
                    const std::size_t j = t.hits[h];
                    if (margin.lower(qn, xn[j], g[j]) <= thresholds[p]) offer(p, b0 + j, j, qn, g);
                }
                for (std::size_t h = 0; h < found.cols; ++h) {
                    const std::size_t j = t.column_hits[h];
                    offer(b0 + j, p, j, qn, g);
                }
            }
        }
        if (auto e = api::interruption()) return *e;
        return std::nullopt;
    };
    PairQueue queue(blocks, pair_order(blocks));
    const std::size_t workers = std::max<std::size_t>(1, std::min(api::parallel::current_pool_size(), blocks));
    auto failed = for_each_row<PairTask>(workers, [&](std::size_t, PairTask& t) -> std::optional<api::Error> {
        // A pair that fails or throws stops the queue, so that no thread
        // waits for blocks that are never released.
        struct StopOnUnwind {
            PairQueue& queue;
            bool armed = true;
            ~StopOnUnwind() {
                if (armed) queue.stop();
            }
        } guard{queue};
        while (auto i = queue.take()) {
            const auto [a, b] = queue[*i];
            if (auto e = pair(a, b, t)) return e;
            queue.release(*i);
        }
        guard.armed = false;
        return std::nullopt;
    });
    if (failed) return failed;
    failed = for_each_row<KnnHeap<T>>(n, [&](std::size_t p, KnnHeap<T>& heap) -> std::optional<api::Error> {
        if (auto e = api::interrupted_now()) return e;
        finish_list(rows, rows.exact_rows().row_start(p), candidates[p], thresholds[p], k, heap, lists[p]);
        std::vector<Candidate>().swap(candidates[p]);
        return std::nullopt;
    });
    if (failed) return failed;
    return std::nullopt;
}

template class ScreenedRows<float>;
template class ScreenedRows<double>;
template void screen_knn<float>(const ScreenedRows<float>&, const float* const*, std::size_t, std::uint64_t,
                                ScreenScratch<float>&);
template void screen_knn<double>(const ScreenedRows<double>&, const double* const*, std::size_t, std::uint64_t,
                                 ScreenScratch<double>&);
template std::optional<api::Error> screen_knn_all_points<float>(const ScreenedRows<float>&, std::uint64_t,
                                                                std::vector<NeighborList<float>>&);
template std::optional<api::Error> screen_knn_all_points<double>(const ScreenedRows<double>&, std::uint64_t,
                                                                 std::vector<NeighborList<double>>&);
template void screen_range<float>(const ScreenedRows<float>&, const float* const*, std::size_t, float,
                                  ScreenScratch<float>&);
template void screen_range<double>(const ScreenedRows<double>&, const double* const*, std::size_t, double,
                                   ScreenScratch<double>&);

}  // namespace search
