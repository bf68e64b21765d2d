// Reference: this file, the last branch of edges_to_merge_history (a comparison sort by edge_before on the
// calling thread, then the replay), which the fast sorts reproduce bit for bit.
// Forced by: DOVARURI_REPLAY_SORTS=off (read at each call, replay_sorts_forced_off); a pool of more than
// one thread also takes it below kEdgesPerShare edges.
// Differential test: tests/test_hierarchical_dataspace.py, test_single_link_merges_sorted_alike_at_every_pool_size
// (forced and not at pool sizes 1, 2, 3); tests/native/hierarchical_test.cpp,
// spanning_edges_replay_as_a_stable_sort_would (both forms against a stable sort and a plain replay).
//
// The replay of a spanning forest's edges into merges, with a sort chosen by
// pool size: on a pool of one thread a radix sort on the weights' keys
// (radix_sort); on more, from kEdgesPerShare edges, buckets of keys placed on
// the pool and sorted side by side while one thread replays them
// (sort_and_replay).
#include "cluster/hierarchical/edges_to_history.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/parallel.hpp"
#include "api/settings.hpp"
#include "api/working_blocks.hpp"
#include "search/neighbors.hpp"

namespace cluster::hierarchical {

namespace {

// The merges of sorted spanning edges over n points (every cluster id, up
// to 2n - 2, fits in Id), replayed in a union-find of the points whose roots
// carry their cluster's id and size, the edges taken a run at a time in
// order (take); then the components left over, in the order of their
// smallest point, joined one by one at +inf (finish: n - 1 rows in all,
// written in place). Which point of a set is its root does not show in the
// rows. The edges' ends are random in the sorted order: the nodes of the
// ends a few edges ahead in the run, and then their parents, are fetched
// ahead of time.
template <class Id, class T>
class Replay {
public:
    explicit Replay(std::uint64_t n) : n_(n), history_(MergeHistory<T>::with_capacity(n - 1)) {
        node_.make(n);
        for (std::uint64_t p = 0; p < n; ++p) node_[p] = {static_cast<Id>(p), 1, static_cast<Id>(p)};
    }

    void take(std::span<const search_mst::Edge<T>> edges) {
        constexpr std::size_t kAhead = 16;
        const std::size_t count = edges.size();
        for (std::size_t i = 0; i < count && rows_ < n_ - 1; ++i) {
            if (i + kAhead < count) {
                __builtin_prefetch(&node_[edges[i + kAhead].a]);
                __builtin_prefetch(&node_[edges[i + kAhead].b]);
            }
            if (i + kAhead / 2 < count) {
                __builtin_prefetch(&node_[node_[edges[i + kAhead / 2].a].parent]);
                __builtin_prefetch(&node_[node_[edges[i + kAhead / 2].b].parent]);
            }
            const Id a = find(static_cast<Id>(edges[i].a));
            const Id b = find(static_cast<Id>(edges[i].b));
            if (a != b) join(a, b, edges[i].w);
        }
    }

    MergeHistory<T> finish() {
        Id current = find(0);
        for (std::uint64_t p = 1; p < n_ && rows_ < n_ - 1; ++p) {
            const Id r = find(static_cast<Id>(p));
            if (r != current) current = join(current, r, std::numeric_limits<T>::infinity());
        }
        return std::move(history_);
    }

private:
    struct Node {
        Id parent;
        Id size;
        Id cluster;
    };

    Id find(Id x) {
        while (node_[x].parent != x) {
            const Id up = node_[node_[x].parent].parent;
            node_[x].parent = up;
            x = up;
        }
        return x;
    }

    // The columns are reserved and appended to, not zeroed first.
    Id join(Id a, Id b, T w) {
        const std::uint64_t ca = node_[a].cluster, cb = node_[b].cluster;
        const Id size = node_[a].size + node_[b].size;
        history_.idx1.push_back(std::min(ca, cb));
        history_.idx2.push_back(std::max(ca, cb));
        history_.distance.push_back(w);
        history_.size.push_back(size);
        if (node_[a].size < node_[b].size) std::swap(a, b);
        node_[b].parent = a;
        node_[a].size = size;
        node_[a].cluster = static_cast<Id>(n_ + rows_);
        ++rows_;
        return a;
    }

    std::uint64_t n_;
    api::BlockArray<Node> node_;
    MergeHistory<T> history_;
    std::uint64_t rows_ = 0;
};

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
                                                api::BlockArray<search_mst::Edge<T>>& spare) {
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

// Edges a share of the buckets' placing counts and places (at most two
// shares a thread), edges a bucket holds on average, and the most buckets.
constexpr std::size_t kEdgesPerShare = 2048;
constexpr std::size_t kEdgesPerBucket = 16;
constexpr std::size_t kMostBuckets = std::size_t{1} << 14;

// The edges placed in buckets by their weights' keys: every key of a bucket
// lies below every key of the next bucket; the buckets are not sorted yet.
template <class T>
struct Buckets {
    std::span<search_mst::Edge<T>> edges;
    std::vector<std::size_t> start;  // of each bucket, and the end
    std::size_t count() const noexcept { return start.size() - 1; }
    std::span<search_mst::Edge<T>> bucket(std::size_t b) const noexcept {
        return edges.subspan(start[b], start[b + 1] - start[b]);
    }
};

// Places `edges` in buckets on the pool: the range of the weights' keys is
// cut into equal parts, the edges are counted and placed share by share of
// them, each share's edges of a bucket after the earlier shares'. The edges
// end in `spare` (n values).
template <class T>
Buckets<T> place_in_buckets(std::span<search_mst::Edge<T>> edges, api::BlockArray<search_mst::Edge<T>>& spare) {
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
    Buckets<T> out;
    out.start.assign(buckets + 1, 0);
    std::size_t at = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        out.start[b] = at;
        for (std::size_t k = 0; k < shares; ++k) at += std::exchange(counts[k * buckets + b], at);
    }
    out.start[buckets] = at;
    spare.make(count);
    Edge* placed = spare.data();
    api::parallel::for_each_share(count, shares, [&](std::size_t k, std::size_t begin, std::size_t end) {
        std::size_t* c = counts.data() + k * buckets;
        for (std::size_t i = begin; i < end; ++i) placed[c[bucket_of(edges[i])]++] = edges[i];
    });
    out.edges = {placed, count};
    return out;
}

// The merges of `edges` on a pool of more than one thread: the edges are
// placed in buckets, and the buckets are sorted by edge_before side by side
// while one thread replays them in order, each as soon as it is sorted.
// Every bucket is sorted once, by whoever claims it first (state 0 -> 1;
// 2 when sorted): the sorters claim them in order, and the replay claims
// and sorts the next bucket itself when no sorter has, so it never waits
// for a bucket nobody sorts. A bucket that holds more than an eighth of the
// edges (many equal weights) is sorted by the pool's comparison sort
// before.
template <class Id, class T>
MergeHistory<T> sort_and_replay(std::span<search_mst::Edge<T>> edges, std::uint64_t n,
                                api::BlockArray<search_mst::Edge<T>>& spare) {
    const Buckets<T> buckets = place_in_buckets(edges, spare);
    const std::size_t count = buckets.count();
    std::vector<std::atomic<std::uint8_t>> state(count);
    const std::size_t large = std::max<std::size_t>(edges.size() / 8, 2 * kEdgesPerBucket);
    for (std::size_t b = 0; b < count; ++b) {
        const auto run = buckets.bucket(b);
        const bool sorted = run.size() > large;
        if (sorted) api::parallel::sort(run.begin(), run.end(), edge_before<T>);
        state[b].store(sorted ? 2 : 0, std::memory_order_relaxed);
    }
    auto claim_and_sort = [&](std::size_t b) {
        std::uint8_t free = 0;
        if (!state[b].compare_exchange_strong(free, 1, std::memory_order_acquire)) return false;
        const auto run = buckets.bucket(b);
        std::sort(run.begin(), run.end(), edge_before<T>);
        state[b].store(2, std::memory_order_release);
        return true;
    };
    Replay<Id, T> replay(n);
    std::atomic<std::size_t> next{0};
    const std::size_t sorters = api::parallel::current_pool_size() - 1;
    api::parallel::side_by_side(
        [&] {
            for (std::size_t b = 0; b < count; ++b) {
                if (!claim_and_sort(b)) {
                    while (state[b].load(std::memory_order_acquire) != 2) std::this_thread::yield();
                }
                replay.take(buckets.bucket(b));
            }
        },
        [&] {
            api::parallel::for_each_index(sorters, [&](std::size_t) {
                for (std::size_t b = next.fetch_add(1, std::memory_order_relaxed); b < count;
                     b = next.fetch_add(1, std::memory_order_relaxed))
                    claim_and_sort(b);
            });
        });
    return replay.finish();
}

// The test switch that sends every replay to the comparison sort.
bool replay_sorts_forced_off() { return api::settings::replay_sorts() == "off"; }

}  // namespace

// The edges of a spanning forest join no pair of points twice, so the key
// (weight, smaller end, larger end) orders them totally: any sort gives the
// one order a stable sort would, whatever the pool size. On a pool of one
// thread the radix sort (about four times as fast as a comparison sort
// there); on more, the buckets sorted on the pool while they are replayed
// (the buckets alone took 0.45 ms at 20k edges on eight threads and 3.1 ms
// at 200k, against 0.69 and 5.4 ms for the pool's comparison sort), and a
// comparison sort of a few edges on the calling thread (the form every pool
// size takes under the test switch).
template <math::Float T>
MergeHistory<T> edges_to_merge_history(search_mst::EdgeList<T>&& edges, std::uint64_t n) {
    if (n <= 1) return MergeHistory<T>::with_capacity(0);
    auto merges = [&]<class Id>(Id) {
        api::BlockArray<search_mst::Edge<T>> spare;
        const bool fast = !replay_sorts_forced_off();
        const std::size_t pool = api::parallel::current_pool_size();
        if (fast && pool > 1 && edges.size() >= kEdgesPerShare) {
            return api::parallel::in_current_pool([&] { return sort_and_replay<Id, T>(std::span(edges), n, spare); });
        }
        std::span<const search_mst::Edge<T>> sorted = edges;
        if (fast && pool == 1) {
            sorted = radix_sort(std::span(edges), spare);
        } else {
            std::sort(edges.begin(), edges.end(), edge_before<T>);
        }
        Replay<Id, T> replay(n);
        replay.take(sorted);
        return replay.finish();
    };
    // Cluster ids run to 2n - 2: 32-bit nodes while those fit.
    if (n - 1 <= std::numeric_limits<std::uint32_t>::max() / 2) return merges(std::uint32_t{0});
    return merges(std::uint64_t{0});
}

template MergeHistory<float> edges_to_merge_history<float>(search_mst::EdgeList<float>&&, std::uint64_t);
template MergeHistory<double> edges_to_merge_history<double>(search_mst::EdgeList<double>&&, std::uint64_t);

}  // namespace cluster::hierarchical
