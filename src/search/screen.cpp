#include "search/screen.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <immintrin.h>

#include "api/interrupt.hpp"
#include "api/parallel.hpp"
#include "math/blas.hpp"
#include "search/context.hpp"
#include "search/rows.hpp"

namespace search {

namespace {

constexpr std::size_t kTile = 2048;      // data rows per product
constexpr std::size_t kMaxBlock = 256;   // query rows per product
constexpr std::size_t kHeapBudget = std::size_t{1} << 20;  // floats of the threshold heaps of one block
constexpr std::size_t kAllPointsBlock = 1024;  // largest block of the all-points screen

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

// Min-of-k upper bounds as a max-heap on floats (the top is the threshold).
inline void heap_sift_down(float* h, std::size_t n, float v) {
    std::size_t pos = 0;
    for (;;) {
        std::size_t c = 2 * pos + 1;
        if (c >= n) break;
        if (c + 1 < n && h[c + 1] > h[c]) ++c;
        if (!(h[c] > v)) break;
        h[pos] = h[c];
        pos = c;
    }
    h[pos] = v;
}

inline void heap_push(float* h, std::size_t n, float v) {  // n entries held before the push
    std::size_t m = n;
    while (m > 0) {
        const std::size_t parent = (m - 1) / 2;
        if (!(v > h[parent])) break;
        h[m] = h[parent];
        m = parent;
    }
    h[m] = v;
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
        if (move_row(qs[p], rows.centre(), d, out, s.qnorms[p])) {
            s.served[p] = 1;
        } else {
            std::fill(out, out + d, 0.0f);
            s.qnorms[p] = 0.0f;
        }
    }
}

// out[j] = a_j + sign m_j (sign -1: the lower bounds, +1: the upper ones)
// for the n rows of a tile against one query (a the approximate squared
// distance, m its margin); the rows are then checked
// against the threshold by groups of kGroup (positions_at_most). Plain
// element-wise loops that the compiler vectorizes, for the machine's widest
// vectors where it can.
constexpr std::size_t kGroup = 256;

__attribute__((target_clones("avx2", "default"))) void tile_bounds(const float* g, const float* xn, std::size_t n,
                                                                   float qn, float rel, float abs, float sign,
                                                                   float* out) {
    for (std::size_t j = 0; j < n; ++j) {
        const float sn = qn + xn[j];
        const float a = sn - 2.0f * g[j];
        const float m = rel * sn + abs;
        out[j] = a + sign * m;
    }
}

// The positions j < n with v[j] <= thr (NaN never), in increasing order,
// into out; returns their count. With AVX2 eight comparisons give one mask
// whose set bits are the positions.
__attribute__((target("avx2"))) std::size_t positions_at_most_avx2(const float* v, std::size_t n, float thr,
                                                                   std::uint32_t* out) {
    std::size_t c = 0, j = 0;
    const __m256 t = _mm256_set1_ps(thr);
    for (; j + 8 <= n; j += 8) {
        unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(v + j), t, _CMP_LE_OQ)));
        while (mask != 0) {
            out[c++] = static_cast<std::uint32_t>(j + static_cast<std::size_t>(__builtin_ctz(mask)));
            mask &= mask - 1;
        }
    }
    for (; j < n; ++j)
        if (v[j] <= thr) out[c++] = static_cast<std::uint32_t>(j);
    return c;
}

std::size_t positions_at_most_plain(const float* v, std::size_t n, float thr, std::uint32_t* out) {
    std::size_t c = 0;
    for (std::size_t j = 0; j < n; ++j) {
        out[c] = static_cast<std::uint32_t>(j);
        c += v[j] <= thr ? 1 : 0;
    }
    return c;
}

std::size_t positions_at_most(const float* v, std::size_t n, float thr, std::uint32_t* out) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? positions_at_most_avx2(v, n, thr, out) : positions_at_most_plain(v, n, thr, out);
}

// The positions j < n with v[j] <= t[j] (NaN never), as above.
__attribute__((target("avx2"))) std::size_t positions_each_at_most_avx2(const float* v, const float* t,
                                                                        std::size_t n, std::uint32_t* out) {
    std::size_t c = 0, j = 0;
    for (; j + 8 <= n; j += 8) {
        unsigned mask = static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(v + j), _mm256_loadu_ps(t + j), _CMP_LE_OQ)));
        while (mask != 0) {
            out[c++] = static_cast<std::uint32_t>(j + static_cast<std::size_t>(__builtin_ctz(mask)));
            mask &= mask - 1;
        }
    }
    for (; j < n; ++j)
        if (v[j] <= t[j]) out[c++] = static_cast<std::uint32_t>(j);
    return c;
}

std::size_t positions_each_at_most(const float* v, const float* t, std::size_t n, std::uint32_t* out) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return positions_each_at_most_avx2(v, t, n, out);
    std::size_t c = 0;
    for (std::size_t j = 0; j < n; ++j) {
        out[c] = static_cast<std::uint32_t>(j);
        c += v[j] <= t[j] ? 1 : 0;
    }
    return c;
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
            heap_push(h, size++, upper);
            if (size == held) thr = std::min(thr, h[0]);
        } else if (upper < h[0]) {
            heap_sift_down(h, held, upper);
            thr = std::min(thr, h[0]);
        }
    }
};

// The held-th smallest of the n values (held <= n), with h as the heap.
inline float smallest_of(const float* v, std::size_t n, std::size_t held, float* h) {
    for (std::size_t j = 0; j < held; ++j) heap_push(h, j, v[j]);
    for (std::size_t j = held; j < n; ++j)
        if (v[j] < h[0]) heap_sift_down(h, held, v[j]);
    return h[0];
}

// Runs the products tile by tile; for each query p and data row j of a tile
// whose lower bound is <= thresholds[p] (as it stands when the row's group
// is reached) calls visit(p, j, lower, upper), which may lower the
// threshold. Before the first tile of query p is scanned, seed(p, products,
// data norms, tile rows, query norm) may set its threshold.
template <class T, class Seed, class Visit>
void screen_tiles(const ScreenedRows<T>& rows, std::size_t count, ScreenScratch<T>& s, Seed&& seed, Visit&& visit) {
    const std::size_t n = rows.rows(), d = rows.cols();
    const float rel = rows.relative(), abs = rows.absolute();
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
            tile_bounds(g, xn, tile, qn, rel, abs, -1.0f, lower);
            for (std::size_t g0 = 0; g0 < tile; g0 += kGroup) {
                const std::size_t end = std::min(tile, g0 + kGroup);
                const std::size_t found = positions_at_most(lower + g0, end - g0, s.thresholds[p], hits);
                for (std::size_t h = 0; h < found; ++h) {
                    const std::size_t j = g0 + hits[h];
                    if (!(lower[j] <= s.thresholds[p])) continue;
                    const float sn = qn + xn[j];
                    const float a = sn - 2.0f * g[j];
                    const float m = rel * sn + abs;
                    visit(p, j0 + j, lower[j], a + m);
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
        if (rows.kind() == api::DistanceKind::Euclidean)
            return eval_inline<api::dist::Euclidean<T>>(q, x, rows.cols());
        return eval_inline<api::dist::SqEuclidean<T>>(q, x, rows.cols());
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
    // The mean in double, summed row by row (only the bound depends on it).
    out.centre_.assign(d, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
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
        if (!move_row(rows.row_start(i), out.centre_.data(), d, out.values_.data() + i * d, out.norms_[i]))
            return std::nullopt;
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
    // The k-th smallest upper bound of the first tile starts the threshold
    // (the k-th smallest of all rows is no larger), so that the scan of the
    // first tile already passes few rows on.
    float seed_buffer[kTile];
    s.seeds.resize(held);
    auto seed = [&](std::size_t p, const float* g, const float* xn, std::size_t tile, float qn) {
        if (held == 0 || held > tile) return;
        tile_bounds(g, xn, tile, qn, rows.relative(), rows.absolute(), 1.0f, seed_buffer);
        s.thresholds[p] = smallest_of(seed_buffer, tile, held, s.seeds.data());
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
    // few units above radius^2.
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
};

// The blocks of rows of the all-points screen: an even number, a multiple
// of twice the pool's threads where the block size allows, so that each
// round of disjoint pairs fills the pool.
std::size_t all_points_blocks(std::size_t n) {
    const std::size_t threads = std::max<std::size_t>(1, api::parallel::current_pool_size());
    const std::size_t unit = 2 * threads;
    std::size_t blocks = unit;
    while ((n + blocks - 1) / blocks > kAllPointsBlock) blocks += unit;
    return blocks;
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
    const float rel = rows.relative(), abs = rows.absolute();
    std::vector<float> thresholds(n, std::numeric_limits<float>::infinity());
    std::vector<float> uppers(n * held);
    std::vector<std::size_t> sizes(n, 0);
    std::vector<std::vector<Candidate>> candidates(n);
    UpperBounds bounds{held, thresholds.data(), uppers.data(), sizes.data()};
    const std::size_t blocks = all_points_blocks(n);
    const std::size_t size = (n + blocks - 1) / blocks;
    auto first_of = [&](std::size_t b) { return std::min(n, b * size); };
    auto rows_of = [&](std::size_t b) { return first_of(b + 1) - first_of(b); };
    math::blas::single_threaded();
    // Rows of block a against rows of block b (a == b: the block against
    // itself, each pair offered to the row query only, which covers both
    // orders; otherwise offered to both queries).
    auto pair = [&](std::size_t a, std::size_t b, PairTask& t) -> std::optional<api::Error> {
        if (api::interrupt_requested()) return api::Error::interrupted();
        const std::size_t a0 = first_of(a), na = rows_of(a), b0 = first_of(b), nbr = rows_of(b);
        if (na == 0 || nbr == 0) return std::nullopt;
        t.products.resize(na * nbr);
        t.lower.resize(nbr);
        t.hits.resize(nbr);
        math::blas::gemm_nt(static_cast<int>(na), static_cast<int>(nbr), static_cast<int>(d), rows.values() + a0 * d,
                            static_cast<int>(d), rows.values() + b0 * d, static_cast<int>(d), t.products.data(),
                            static_cast<int>(nbr));
        const float* xn = rows.norms() + b0;
        for (std::size_t i = 0; i < na; ++i) {
            const std::size_t p = a0 + i;
            const float* g = t.products.data() + i * nbr;
            const float qn = rows.norms()[p];
            if (a == b && held != 0 && held <= nbr) {
                // The block's own rows seed the threshold.
                t.seeds.resize(held);
                tile_bounds(g, xn, nbr, qn, rel, abs, 1.0f, t.lower.data());
                thresholds[p] = std::min(thresholds[p], smallest_of(t.lower.data(), nbr, held, t.seeds.data()));
            }
            tile_bounds(g, xn, nbr, qn, rel, abs, -1.0f, t.lower.data());
            auto offer = [&](std::size_t query, std::size_t row, std::size_t j) {
                const float sn = qn + xn[j];
                const float av = sn - 2.0f * g[j];
                const float m = rel * sn + abs;
                bounds.offer(query, row, t.lower[j], av + m, candidates[query]);
            };
            std::size_t found = positions_at_most(t.lower.data(), nbr, thresholds[p], t.hits.data());
            for (std::size_t h = 0; h < found; ++h) {
                const std::size_t j = t.hits[h];
                if (t.lower[j] <= thresholds[p]) offer(p, b0 + j, j);
            }
            if (a == b) continue;
            found = positions_each_at_most(t.lower.data(), thresholds.data() + b0, nbr, t.hits.data());
            for (std::size_t h = 0; h < found; ++h) {
                const std::size_t j = t.hits[h];
                offer(b0 + j, p, j);
            }
        }
        if (auto text = api::check_interrupted()) return api::Error::runtime(*text);
        return std::nullopt;
    };
    // Round 0: every block against itself. Then rounds of disjoint pairs by
    // the circle method: block 0 stays, the others turn one place a round.
    if (auto failed = for_each_row<PairTask>(blocks, [&](std::size_t b, PairTask& t) { return pair(b, b, t); }))
        return failed;
    std::vector<std::size_t> ring(blocks);
    for (std::size_t b = 0; b < blocks; ++b) ring[b] = b;
    for (std::size_t round = 0; round + 1 < blocks; ++round) {
        auto failed = for_each_row<PairTask>(blocks / 2, [&](std::size_t i, PairTask& t) {
            return pair(ring[i], ring[blocks - 1 - i], t);
        });
        if (failed) return failed;
        std::rotate(ring.begin() + 1, ring.end() - 1, ring.end());
    }
    auto failed = for_each_row<KnnHeap<T>>(n, [&](std::size_t p, KnnHeap<T>& heap) -> std::optional<api::Error> {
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
