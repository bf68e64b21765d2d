#include "cluster/hierarchical/single_tree.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <numeric>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "api/interrupt.hpp"
#include "api/pairwise.hpp"
#include "api/team.hpp"
#include "cluster/hierarchical/linkage/linkage.hpp"
#include "cluster/hierarchical/matrix_run.hpp"
#include "cluster/hierarchical/scan.hpp"
#include "cluster/union_find.hpp"
#include "math/cpu.hpp"

namespace cluster::hierarchical {

namespace {

template <math::Float T>
struct TreeEdge {
    T weight;
    std::uint32_t a;
    std::uint32_t b;
};

// The smallest key of a range of positions, where it lies, and whether
// another position holds the same key.
template <math::Float T>
struct Lightest {
    T value = math::Traits<T>::infinity();
    std::size_t at = 0;
    bool repeated = false;

    // Folds in the result of another range.
    void then(const Lightest& other) noexcept {
        if (other.value < value) {
            *this = other;
        } else if (other.value == value) {
            repeated = true;
        }
    }
};

// A point index or flag as wide as T, so that the updates of keys and
// points run in the same vector lanes.
template <math::Float T>
using Slot = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

// Takes the distances v[j] into the keys, j < len: a smaller distance
// replaces the key and its tree point u and clears the tie mark, an equal
// one sets the mark. Returns the smallest key, its first position and
// whether another position holds it.
template <math::Float T>
[[gnu::always_inline]] inline Lightest<T> relax_keys(const T* __restrict v, T* __restrict key,
                                                     Slot<T>* __restrict from, Slot<T>* __restrict tied, Slot<T> u,
                                                     std::size_t len) noexcept {
    for (std::size_t j = 0; j < len; ++j) {
        const T k = key[j];
        const bool lower = v[j] < k;
        const bool same = v[j] == k;
        key[j] = lower ? v[j] : k;
        from[j] = lower ? u : from[j];
        tied[j] = lower ? Slot<T>{0} : (same ? Slot<T>{1} : tied[j]);
    }
    Lightest<T> best;
    best.value = smallest_value(key, len, static_cast<const T*>(nullptr));
    if (!(best.value < math::Traits<T>::infinity())) return best;
    best.at = first_holding(key, static_cast<const T*>(nullptr), len, best.value);
    const std::size_t rest = len - best.at - 1;
    best.repeated = first_holding(key + best.at + 1, static_cast<const T*>(nullptr), rest, best.value) != rest;
    return best;
}

template <math::Float T>
Lightest<T> relax_plain(const T* v, T* key, Slot<T>* from, Slot<T>* tied, std::uint32_t u, std::size_t len) noexcept {
    return relax_keys<T>(v, key, from, tied, u, len);
}

// The same in 32-byte registers (the processor has AVX2).
template <math::Float T>
#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2")))
#endif
Lightest<T> relax_avx2(const T* v, T* key, Slot<T>* from, Slot<T>* tied, std::uint32_t u, std::size_t len) noexcept {
    return relax_keys<T>(v, key, from, tied, u, len);
}

// The points outside the tree during Prim's method, packed at positions
// 0 .. count-1: position j holds point `point[j]`, its row, the lightest
// distance `key[j]` from it to a tree point so far, that tree point `from[j]`,
// and whether a second tree point gave the same distance (`tied[j]`). The
// rows lie in panels of eight, as the distance kernels read them (position
// j's value at column c at (j / 8) 8d + 8c + j % 8). A point that joins the
// tree leaves its position to the last one.
template <math::Float T>
struct Outside {
    static constexpr std::size_t kLanes = math::kLanes;

    std::size_t d = 0;
    std::size_t count = 0;
    std::vector<T> panels;
    std::vector<std::uint32_t> point;
    std::vector<T> key;
    std::vector<Slot<T>> from;
    std::vector<Slot<T>> tied;
    std::vector<T> distance;  // the distances of the newest tree point

    T& at(std::size_t j, std::size_t c) noexcept { return panels[j / kLanes * kLanes * d + c * kLanes + j % kLanes]; }

    // Points 1 .. n-1 from the rows of x; false when a value is not finite.
    bool fill(const api::View2D<T>& x) {
        const std::size_t n = x.rows;
        d = x.cols;
        count = n - 1;
        const std::size_t padded = (count + kLanes - 1) / kLanes * kLanes;
        panels.assign(padded * d, T(0));
        point.resize(count);
        key.assign(count, math::Traits<T>::infinity());
        from.assign(count, 0);
        tied.assign(count, 0);
        distance.resize(padded);
        for (std::size_t j = 0; j < count; ++j) {
            point[j] = static_cast<std::uint32_t>(j + 1);
            for (std::size_t c = 0; c < d; ++c) {
                const T v = x(j + 1, c);
                if (!std::isfinite(v)) return false;
                at(j, c) = v;
            }
        }
        return true;
    }

    // Takes the distances of tree point u (row q) to the positions
    // [first, last), first a multiple of 8, into their keys; returns the
    // smallest key there.
    Lightest<T> relax(const api::PanelDistances<T>& kernel, bool avx2, const T* q, std::uint32_t u,
                      std::size_t first, std::size_t last) noexcept {
        kernel(q, panels.data() + first * d, last - first, d, distance.data() + first);
        const auto relaxed = avx2 ? relax_avx2<T> : relax_plain<T>;
        Lightest<T> best = relaxed(distance.data() + first, key.data() + first, from.data() + first,
                                   tied.data() + first, u, last - first);
        best.at += first;
        return best;
    }

    void copy_row(std::size_t j, T* q) noexcept {
        for (std::size_t c = 0; c < d; ++c) q[c] = at(j, c);
    }

    // Moves the last position into position j.
    void remove(std::size_t j) noexcept {
        const std::size_t last = --count;
        if (j == last) return;
        for (std::size_t c = 0; c < d; ++c) at(j, c) = at(last, c);
        point[j] = point[last];
        key[j] = key[last];
        from[j] = from[last];
        tied[j] = tied[last];
    }
};

// Coordinate terms per piece of a relaxation on the team. A step of Prim's
// method is short and each one waits for its slowest piece, so only steps
// with this much work for every piece are split: on a busy machine the wait
// for a descheduled member costs more than smaller pieces gain.
constexpr std::size_t kPrimPieceWork = std::size_t{1} << 16;

// Prim's method from point 0 over the rows of x: the n - 1 tree edges in
// the order they join. Nothing when a step's lightest edge across the cut is
// not unique or not below +inf, when a row is not finite, or, if `distinct`,
// when two tree edges weigh the same.
template <math::Float T>
api::Result<std::optional<std::vector<TreeEdge<T>>>> prim(const api::View2D<T>& x, const api::PanelDistances<T>& kernel,
                                                          bool distinct) {
    const std::size_t n = x.rows;
    Outside<T> out;
    if (!out.fill(x)) return std::optional<std::vector<TreeEdge<T>>>();
    const std::size_t d = out.d;
    std::vector<T> q(d);
    for (std::size_t k = 0; k < d; ++k) q[k] = x(0, k);
    std::uint32_t u = 0;
    std::vector<TreeEdge<T>> edges;
    edges.reserve(n - 1);
    std::unordered_set<Slot<T>> weights;  // the bits of the tree weights so far (one zero)
    if (distinct) weights.reserve(n - 1);
    const std::size_t width = std::max<std::size_t>(d, 1);
    std::unique_ptr<api::parallel::Team> team = n * width >= 2 * kPrimPieceWork ? make_team(n) : nullptr;
    std::vector<Lightest<T>> parts;
    api::WorkChecks checks;
    const bool avx2 = math::cpu::at_least(math::cpu::Tier::Avx2);
    while (out.count > 0) {
        if (checks(out.count * (d + 1))) {
            if (auto e = checks.error()) return std::move(*e);
            return api::Error::interrupted();
        }
        const std::size_t count = out.count;
        Lightest<T> best;
        const std::size_t pieces = team == nullptr ? 1 : std::min(team->size(), count * width / kPrimPieceWork);
        if (pieces < 2) {
            best = out.relax(kernel, avx2, q.data(), u, 0, count);
        } else {
            const std::size_t step = ((count + pieces - 1) / pieces + math::kLanes - 1) / math::kLanes * math::kLanes;
            parts.assign(pieces, Lightest<T>{});
            auto job = [&](std::size_t p) {
                const std::size_t first = std::min(count, p * step);
                parts[p] = out.relax(kernel, avx2, q.data(), u, first, std::min(count, first + step));
            };
            team->run(pieces, job);
            for (const auto& part : parts) best.then(part);
        }
        if (best.repeated || !(best.value < math::Traits<T>::infinity()) || out.tied[best.at] != 0)
            return std::optional<std::vector<TreeEdge<T>>>();
        // A weight met before ends the method at once when equal weights
        // are refused: the rest of the tree would be wasted.
        if (distinct && !weights.insert(std::bit_cast<Slot<T>>(best.value == T(0) ? T(0) : best.value)).second)
            return std::optional<std::vector<TreeEdge<T>>>();
        const std::size_t j = best.at;
        u = out.point[j];
        edges.push_back({best.value, static_cast<std::uint32_t>(out.from[j]), u});
        out.copy_row(j, q.data());
        out.remove(j);
    }
    return std::optional<std::vector<TreeEdge<T>>>(std::move(edges));
}

// Clusters of points joined along tree edges: each is known by its slot
// (its lowest point, as in the matrix algorithms, where the lower slot keeps
// a merged cluster) and keeps the tree edges that touch it, lightest first;
// edges that joined two of its own points are dropped when they surface.
template <math::Float T>
class TreeClusters {
public:
    TreeClusters(std::size_t n, const std::vector<TreeEdge<T>>& edges)
        : edges_(edges), sets_(n), slot_(n), touching_(n) {
        std::iota(slot_.begin(), slot_.end(), std::uint32_t{0});
        for (std::size_t e = 0; e < edges.size(); ++e) {
            touching_[edges[e].a].push_back(static_cast<std::uint32_t>(e));
            touching_[edges[e].b].push_back(static_cast<std::uint32_t>(e));
        }
        for (auto& heap : touching_) std::make_heap(heap.begin(), heap.end(), heavier());
    }

    std::uint32_t slot_of_point(std::uint32_t p) { return slot_[sets_.find(p)]; }

    // The weight of the lightest tree edges between the cluster in slot s
    // and others, and into `ends` the slots of the clusters at their other
    // ends (distinct: two subtrees share at most one tree edge).
    T lightest_leaving(std::uint32_t s, std::vector<std::uint32_t>& ends) {
        auto& heap = touching_[sets_.find(s)];
        ends.clear();
        taken_.clear();
        T w = 0;
        while (!heap.empty()) {
            const std::uint32_t e = heap.front();
            const bool inside = sets_.find(edges_[e].a) == sets_.find(edges_[e].b);
            if (!inside && !taken_.empty() && !(edges_[e].weight == w)) break;
            std::pop_heap(heap.begin(), heap.end(), heavier());
            heap.pop_back();
            if (inside) continue;  // joined two of the cluster's own points: gone for good
            w = edges_[e].weight;
            taken_.push_back(e);
            ends.push_back(across(edges_[e], s));
        }
        VN_CHECK(!taken_.empty(), "a cluster without a tree edge to another");
        for (std::uint32_t e : taken_) {
            heap.push_back(e);
            std::push_heap(heap.begin(), heap.end(), heavier());
        }
        return w;
    }

    // The slot of the other cluster at the end of edge e of slot s.
    std::uint32_t across(const TreeEdge<T>& e, std::uint32_t s) {
        const std::uint32_t a = slot_of_point(e.a);
        return a == s ? slot_of_point(e.b) : a;
    }

    // Joins the clusters of slots lo < hi; the joined one keeps slot lo.
    void join(std::uint32_t lo, std::uint32_t hi) {
        const std::uint32_t a = sets_.find(lo);
        const std::uint32_t b = sets_.find(hi);
        const std::uint32_t root = sets_.unite(a, b);
        const std::uint32_t other = root == a ? b : a;
        // The smaller list goes into the larger one.
        if (touching_[root].size() < touching_[other].size()) std::swap(touching_[root], touching_[other]);
        for (std::uint32_t e : touching_[other]) {
            touching_[root].push_back(e);
            std::push_heap(touching_[root].begin(), touching_[root].end(), heavier());
        }
        std::vector<std::uint32_t>().swap(touching_[other]);
        slot_[root] = lo;
    }

private:
    auto heavier() const {
        return [this](std::uint32_t x, std::uint32_t y) { return edges_[x].weight > edges_[y].weight; };
    }

    const std::vector<TreeEdge<T>>& edges_;
    UnionFind<std::uint32_t> sets_;
    std::vector<std::uint32_t> slot_;  // per root
    std::vector<std::vector<std::uint32_t>> touching_;  // per root, a heap of edge numbers
    std::vector<std::uint32_t> taken_;                   // scratch of lightest_leaving
};

// Records the merge of the clusters in slots lo < hi at height h, as the
// matrix algorithms do: the smaller cluster id first, the new id to lo.
template <math::Float T>
void record(MergeHistoryBuilder<T>& builder, std::vector<std::uint32_t>& ids, std::uint32_t lo, std::uint32_t hi,
            T h) {
    ids[lo] = builder.record_merge(std::min(ids[lo], ids[hi]), std::max(ids[lo], ids[hi]), kNoPrototype, h);
    ids[hi] = kInactive;
}

// The nearest-neighbour chain's steps on the tree. A cluster's nearest
// clusters are those across its lightest leaving tree edges (every other
// pair is heavier); the chain's rule picks among them: its starting
// candidate c (the entry below, or at a restart the lowest active slot
// above slot 0) when c is one of them, else the lowest slot. The chain
// restarts from slot 0 (never merged away), and the top two entries merge
// once each is the other's neighbour. Nothing when the chain would meet a
// merged-away entry below its top.
template <math::Float T>
std::optional<MergeHistory<T>> replay_chain(std::size_t n, const std::vector<TreeEdge<T>>& edges) {
    MergeHistoryBuilder<T> builder = MergeHistoryBuilder<T>::for_points(n);
    std::vector<std::uint32_t> ids(n);
    std::iota(ids.begin(), ids.end(), std::uint32_t{0});
    TreeClusters<T> clusters(n, edges);
    std::vector<std::uint32_t> chain;
    chain.reserve(std::max<std::size_t>(n / 4, 2));
    std::vector<std::uint32_t> nearest;
    std::uint32_t second = 1;  // the lowest active slot above 0
    for (std::size_t merges = 0; merges + 1 < n; ++merges) {
        std::uint32_t c = 0;
        if (chain.size() >= 2) {
            c = chain.back();
            chain.pop_back();
            if (ids[chain.back()] == kInactive) return std::nullopt;
        } else {
            while (ids[second] == kInactive) ++second;
            c = second;
            chain.assign(1, 0);
        }
        std::uint32_t t = chain.back();
        std::uint32_t b = 0;
        T x = 0;
        for (;;) {
            x = clusters.lightest_leaving(t, nearest);
            b = std::find(nearest.begin(), nearest.end(), c) != nearest.end()
                    ? c
                    : *std::min_element(nearest.begin(), nearest.end());
            chain.push_back(b);
            const std::size_t p = chain.size() - 1;
            if (p >= 2 && b == chain[p - 2]) break;
            c = t;
            t = b;
        }
        const std::uint32_t lo = std::min(t, b);
        const std::uint32_t hi = std::max(t, b);
        record(builder, ids, lo, hi, merge_height(Linkage::Single, x, false));
        clusters.join(lo, hi);
        chain.resize(chain.size() - 3);
        chain.push_back(lo);
    }
    sort_merges_by_height(builder);
    return std::move(builder.history);
}

// The candidate queue's steps on the tree: the tree edges from the lightest
// up (no two of equal weight), each joining the clusters at its ends, the
// higher slot dying.
template <math::Float T>
MergeHistory<T> replay_greedy(std::size_t n, const std::vector<TreeEdge<T>>& edges) {
    MergeHistoryBuilder<T> builder = MergeHistoryBuilder<T>::for_points(n);
    std::vector<std::uint32_t> ids(n);
    std::iota(ids.begin(), ids.end(), std::uint32_t{0});
    TreeClusters<T> clusters(n, edges);
    std::vector<std::uint32_t> order(edges.size());
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t x, std::uint32_t y) { return edges[x].weight < edges[y].weight; });
    for (std::uint32_t e : order) {
        const std::uint32_t a = clusters.slot_of_point(edges[e].a);
        const std::uint32_t b = clusters.slot_of_point(edges[e].b);
        const std::uint32_t lo = std::min(a, b);
        const std::uint32_t hi = std::max(a, b);
        record(builder, ids, lo, hi, merge_height(Linkage::Single, edges[e].weight, false));
        clusters.join(lo, hi);
    }
    return std::move(builder.history);
}

// The kernels whose distance of row a to row b has the bits of b to a.
constexpr bool symmetric_bits(api::DistanceKind kind) noexcept {
    return kind == api::DistanceKind::Euclidean || kind == api::DistanceKind::SqEuclidean ||
           kind == api::DistanceKind::Manhattan || kind == api::DistanceKind::Chebyshev;
}

}  // namespace

template <math::Float T>
api::Result<std::optional<MergeHistory<T>>> single_linkage_by_tree(const RowsWithDistance<T>& input,
                                                                   TreeOrder order) {
    using Out = std::optional<MergeHistory<T>>;
    const std::size_t n = input.rows.rows;
    // Point ids and slots are 32 bits wide; larger inputs take the matrix
    // path, which refuses them.
    if (n < 3 || n > (std::size_t{1} << 31) || !symmetric_bits(input.kind)) return Out();
    const std::optional<api::PanelDistances<T>> kernel = api::PanelDistances<T>::of(input.kind);
    if (!kernel) return Out();
    auto tree = prim<T>(input.rows, *kernel, order == TreeOrder::Greedy);
    if (!tree) return std::move(tree).error();
    if (!*tree) return Out();
    if (order == TreeOrder::Greedy) return Out(replay_greedy(n, **tree));
    return Out(replay_chain(n, **tree));
}

template api::Result<std::optional<MergeHistory<float>>> single_linkage_by_tree(const RowsWithDistance<float>&,
                                                                                TreeOrder);
template api::Result<std::optional<MergeHistory<double>>> single_linkage_by_tree(const RowsWithDistance<double>&,
                                                                                 TreeOrder);

}  // namespace cluster::hierarchical
