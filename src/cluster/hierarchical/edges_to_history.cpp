#include "cluster/hierarchical/edges_to_history.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/kept_blocks.hpp"
#include "api/parallel.hpp"
#include "search/neighbors.hpp"

namespace cluster::hierarchical {

namespace {

// The merges of sorted spanning edges over n points (every cluster id, up
// to 2n - 2, fits in Id),
// replayed in a union-find of the points whose roots carry their cluster's
// id and size; then the components left over, in the order of their
// smallest point, joined one by one at +inf (n - 1 rows in all, written in
// place). Which point of a set is its root does not show in the rows. The
// edges' ends are random in the sorted order: the nodes of the ends a few
// edges ahead, and then their parents, are fetched ahead of time.
template <class Id, class T>
MergeHistory<T> replay_sorted(std::span<const search_mst::Edge<T>> edges, std::uint64_t n) {
    struct Node {
        Id parent;
        Id size;
        Id cluster;
    };
    api::KeptArray<Node> node;
    node.make(n);
    for (std::uint64_t p = 0; p < n; ++p) node[p] = {static_cast<Id>(p), 1, static_cast<Id>(p)};
    auto find = [&](Id x) {
        while (node[x].parent != x) {
            const Id up = node[node[x].parent].parent;
            node[x].parent = up;
            x = up;
        }
        return x;
    };
    // The columns are reserved and appended to, not zeroed first.
    auto history = MergeHistory<T>::with_capacity(n - 1);
    std::uint64_t rows = 0;
    auto join = [&](Id a, Id b, T w) {
        const std::uint64_t ca = node[a].cluster, cb = node[b].cluster;
        const Id size = node[a].size + node[b].size;
        history.idx1.push_back(std::min(ca, cb));
        history.idx2.push_back(std::max(ca, cb));
        history.distance.push_back(w);
        history.size.push_back(size);
        if (node[a].size < node[b].size) std::swap(a, b);
        node[b].parent = a;
        node[a].size = size;
        node[a].cluster = static_cast<Id>(n + rows);
        ++rows;
        return a;
    };
    constexpr std::size_t kAhead = 16;
    const std::size_t count = edges.size();
    for (std::size_t i = 0; i < count && rows < n - 1; ++i) {
        if (i + kAhead < count) {
            __builtin_prefetch(&node[edges[i + kAhead].a]);
            __builtin_prefetch(&node[edges[i + kAhead].b]);
        }
        if (i + kAhead / 2 < count) {
            __builtin_prefetch(&node[node[edges[i + kAhead / 2].a].parent]);
            __builtin_prefetch(&node[node[edges[i + kAhead / 2].b].parent]);
        }
        const Id a = find(static_cast<Id>(edges[i].a));
        const Id b = find(static_cast<Id>(edges[i].b));
        if (a != b) join(a, b, edges[i].w);
    }
    Id current = find(0);
    for (std::uint64_t p = 1; p < n && rows < n - 1; ++p) {
        const Id r = find(static_cast<Id>(p));
        if (r != current) current = join(current, r, std::numeric_limits<T>::infinity());
    }
    return history;
}

// The order of weights as unsigned integers: numbers ascending, -0 with
// +0, every NaN alike after +inf (search::distance_before).
template <class T>
std::uint64_t weight_key(T w) noexcept {
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    constexpr Bits kSign = Bits{1} << (8 * sizeof(T) - 1);
    if (std::isnan(w)) return std::numeric_limits<Bits>::max();
    const Bits bits = std::bit_cast<Bits>(w + T(0));
    return (bits & kSign) ? Bits(~bits) : Bits(bits | kSign);
}

// The order of a spanning forest's edges of one weight: the smaller end,
// then the larger.
template <class T>
bool ends_before(const search_mst::Edge<T>& x, const search_mst::Edge<T>& y) noexcept {
    const std::uint64_t xl = std::min(x.a, x.b), yl = std::min(y.a, y.b);
    if (xl != yl) return xl < yl;
    return std::max(x.a, x.b) < std::max(y.a, y.b);
}

// The order of a spanning forest's edges: weight (NaN last, -0 with +0),
// then the ends.
template <class T>
bool edge_before(const search_mst::Edge<T>& x, const search_mst::Edge<T>& y) noexcept {
    if (search::distance_before(x.w, y.w)) return true;
    if (search::distance_before(y.w, x.w)) return false;
    return ends_before(x, y);
}

// Sorts `edges` by edge_before on the calling thread: a
// least-significant-digit radix sort on the weight's key, a byte a pass
// (passes whose byte is the same for every edge are skipped), then each run
// of equal weights by its ends. The edges end in `edges` or in `spare`
// (n values): the span returned.
template <class T>
std::span<const search_mst::Edge<T>> radix_sort(std::span<search_mst::Edge<T>> edges,
                                                api::KeptArray<search_mst::Edge<T>>& spare) {
    using Edge = search_mst::Edge<T>;
    constexpr std::size_t kBytes = sizeof(T);
    const std::size_t count = edges.size();
    std::vector<std::array<std::size_t, 256>> counts(kBytes, std::array<std::size_t, 256>{});
    for (const Edge& e : edges) {
        std::uint64_t key = weight_key(e.w);
        for (std::size_t d = 0; d < kBytes; ++d, key >>= 8) ++counts[d][key & 0xff];
    }
    spare.make(count);
    std::span<Edge> from = edges, to{spare.data(), count};
    for (std::size_t d = 0; d < kBytes; ++d) {
        auto& c = counts[d];
        if (std::find(c.begin(), c.end(), count) != c.end()) continue;
        std::size_t at = 0;
        for (auto& k : c) at += std::exchange(k, at);
        const unsigned shift = static_cast<unsigned>(8 * d);
        for (const Edge& e : from) to[c[(weight_key(e.w) >> shift) & 0xff]++] = e;
        std::swap(from, to);
    }
    for (std::size_t i = 0; i < count;) {
        const std::uint64_t key = weight_key(from[i].w);
        std::size_t j = i + 1;
        while (j < count && weight_key(from[j].w) == key) ++j;
        if (j - i > 1) std::sort(from.begin() + i, from.begin() + j, ends_before<T>);
        i = j;
    }
    return from;
}

// Edges a share of the bucket sort counts and places (at most two shares a
// thread), edges a bucket holds on average, and the most buckets.
constexpr std::size_t kEdgesPerShare = 2048;
constexpr std::size_t kEdgesPerBucket = 16;
constexpr std::size_t kMostBuckets = std::size_t{1} << 14;

// Sorts `edges` by edge_before on the pool: each edge goes to one of many
// buckets by its weight's key (a bucket's keys all lie below the next
// bucket's), counted and placed share by share of the edges, and then the
// buckets are sorted side by side (one that holds more than an eighth of
// the edges, many equal weights, by the pool's comparison sort). The edges
// end in `spare` (n values): the span returned.
template <class T>
std::span<const search_mst::Edge<T>> bucket_sort(std::span<search_mst::Edge<T>> edges,
                                                 api::KeptArray<search_mst::Edge<T>>& spare) {
    using Edge = search_mst::Edge<T>;
    const std::size_t count = edges.size();
    const std::size_t shares =
        std::clamp<std::size_t>(count / kEdgesPerShare, 1, 2 * api::parallel::current_pool_size());
    std::vector<std::uint64_t> least(shares, ~std::uint64_t{0}), most(shares, 0);
    api::parallel::for_each_share(count, shares, [&](std::size_t k, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::uint64_t key = weight_key(edges[i].w);
            least[k] = std::min(least[k], key);
            most[k] = std::max(most[k], key);
        }
    });
    const std::uint64_t lo = *std::min_element(least.begin(), least.end());
    const std::uint64_t span = *std::max_element(most.begin(), most.end()) - lo;
    const std::size_t buckets = std::clamp<std::size_t>(count / kEdgesPerBucket, 1, kMostBuckets);
    // Monotone in the key: (key - lo) * buckets / (span + 1), in 128 bits.
    auto bucket_of = [&](const Edge& e) {
        const unsigned __int128 at = static_cast<unsigned __int128>(weight_key(e.w) - lo) * buckets;
        return static_cast<std::size_t>(at / (static_cast<unsigned __int128>(span) + 1));
    };
    std::vector<std::size_t> counts(shares * buckets, 0);  // share-major
    api::parallel::for_each_share(count, shares, [&](std::size_t k, std::size_t begin, std::size_t end) {
        std::size_t* c = counts.data() + k * buckets;
        for (std::size_t i = begin; i < end; ++i) ++c[bucket_of(edges[i])];
    });
    // Each bucket's start, and each share's place within each bucket.
    std::vector<std::size_t> start(buckets + 1, 0);
    std::size_t at = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        start[b] = at;
        for (std::size_t k = 0; k < shares; ++k) at += std::exchange(counts[k * buckets + b], at);
    }
    start[buckets] = at;
    spare.make(count);
    Edge* out = spare.data();
    api::parallel::for_each_share(count, shares, [&](std::size_t k, std::size_t begin, std::size_t end) {
        std::size_t* c = counts.data() + k * buckets;
        for (std::size_t i = begin; i < end; ++i) out[c[bucket_of(edges[i])]++] = edges[i];
    });
    const std::size_t large = std::max<std::size_t>(count / 8, 2 * kEdgesPerBucket);
    api::parallel::for_each_index(buckets, [&](std::size_t b) {
        if (start[b + 1] - start[b] <= large) std::sort(out + start[b], out + start[b + 1], edge_before<T>);
    });
    for (std::size_t b = 0; b < buckets; ++b)
        if (start[b + 1] - start[b] > large) api::parallel::sort(out + start[b], out + start[b + 1], edge_before<T>);
    return {out, count};
}

}  // namespace

// The edges of a spanning forest join no pair of points twice, so the key
// (weight, smaller end, larger end) orders them totally: any sort gives the
// one order a stable sort would, whatever the pool size. On a pool of one
// thread the radix sort (about four times as fast as a comparison sort
// there); on more, the bucket sort on the pool (on eight threads 0.45 ms at
// 20k edges and 3.1 ms at 200k, against 0.69 and 5.4 ms for the pool's
// comparison sort), and a comparison sort of a few edges on the calling
// thread.
template <math::Float T>
MergeHistory<T> edges_to_merge_history(search_mst::EdgeList<T>&& edges, std::uint64_t n) {
    if (n <= 1) return MergeHistory<T>::with_capacity(0);
    api::KeptArray<search_mst::Edge<T>> spare;
    std::span<const search_mst::Edge<T>> sorted = edges;
    if (api::parallel::current_pool_size() == 1) {
        sorted = radix_sort(std::span(edges), spare);
    } else if (edges.size() < kEdgesPerShare) {
        std::sort(edges.begin(), edges.end(), edge_before<T>);
    } else {
        sorted = bucket_sort(std::span(edges), spare);
    }
    // Cluster ids run to 2n - 2: 32-bit nodes while those fit.
    if (n - 1 <= std::numeric_limits<std::uint32_t>::max() / 2) return replay_sorted<std::uint32_t>(sorted, n);
    return replay_sorted<std::uint64_t>(sorted, n);
}

template MergeHistory<float> edges_to_merge_history<float>(search_mst::EdgeList<float>&&, std::uint64_t);
template MergeHistory<double> edges_to_merge_history<double>(search_mst::EdgeList<double>&&, std::uint64_t);

}  // namespace cluster::hierarchical
