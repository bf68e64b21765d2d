// Reference: single_loop in src/cluster/hierarchical/agnes.cpp (the matrix updated merge by merge).
// Forced by: DOVARURI_SINGLE_TREE=off (read at each call); a zero merge value with a -0 among the values.
// Differential test: tests/test_hierarchical.py, test_agnes_single_linkage_at_pool_sizes_1_2_3 (with and without the switch).
#include "cluster/hierarchical/agnes_single_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <utility>
#include <vector>

#include "api/interrupt.hpp"
#include "math/cpu.hpp"
#include "cluster/hierarchical/scan.hpp"
#include "cluster/union_find.hpp"
#include "math/kernels.hpp"

namespace cluster::hierarchical {

namespace {

// Values per step of the 32-byte form of the relaxation: four registers.
template <math::Float T>
constexpr std::size_t kWideRun = 4 * 32 / sizeof(T);

// best[k] = v[k] where v[k] < best[k], for k below len (a multiple of
// kWideRun); returns the smallest best value below `low`, or `low`. The same
// values as the plain form (comparisons only), 32 bytes a register.
template <math::Float T>
__attribute__((target("avx2"))) T relax_avx2(const T* v, T* best, std::size_t len, T low) {
    typedef T V __attribute__((vector_size(32)));
    typedef T U __attribute__((vector_size(32), aligned(alignof(T)), may_alias));
    constexpr std::size_t per = 32 / sizeof(T);
    V lanes[4];
    for (V& l : lanes) l = V{} + low;
    for (std::size_t k = 0; k < len; k += kWideRun<T>) {
        for (std::size_t r = 0; r < 4; ++r) {
            const V c = *reinterpret_cast<const U*>(v + k + r * per);
            const V b = *reinterpret_cast<const U*>(best + k + r * per);
            const V nb = c < b ? c : b;
            *reinterpret_cast<U*>(best + k + r * per) = nb;
            lanes[r] = nb < lanes[r] ? nb : lanes[r];
        }
    }
    for (const V& l : lanes)
        for (std::size_t q = 0; q < per; ++q)
            if (l[q] < low) low = l[q];
    return low;
}

template <math::Float T>
struct TreeEdge {
    std::uint32_t a, b;
    T w;
};

// Prim's tree, grown from point 0, recorded as the path of the points in
// the order they join: each joins at its smallest value to the tree, and the
// edge kept links it to the point that joined just before it. For every
// value w, the path's edges of at most w (or below w) link the same sets of
// points as the tree's own edges: the points that joined since the last
// step above w hang from one another by edges of at most w, the new point's
// neighbour in the tree among them. So the path is a spanning tree with the
// same merges, and no point needs to remember its neighbour in the tree.
//
// best[i] is the smallest value of a point i outside the tree to the tree:
// +inf while it has none (a NaN value is no value), NaN once i is in the
// tree, which no comparison takes. A +inf value and no value look alike;
// when +inf is the smallest left, `reach` tells them apart from then on
// (1 where a point outside has a value to the tree).
template <math::Float T>
class Prim {
public:
    explicit Prim(std::size_t n) : best_(n, math::Traits<T>::infinity()) {}

    // Point x joins the tree: its values to the points outside are taken
    // where smaller than what they have. Returns the smallest value below
    // +inf now kept (+inf when there is none).
    T take_point(const PointRows<T>& rows, std::size_t x) {
        best_[x] = std::numeric_limits<T>::quiet_NaN();
        T low = math::Traits<T>::infinity();
        for_rows(rows, x, [&](const T* v, std::ptrdiff_t step, std::size_t first, std::size_t len) {
            low = reach_.empty() ? relax(v, step, first, len, low) : relax_reaching(v, step, first, len, low);
        });
        return low;
    }

    // The next point to join at the smallest value `low` (from take_point):
    // the first point that keeps it, or the first with a value at +inf when
    // `low` is +inf (the points in `tree` so far are then read to tell).
    // Nothing when no point outside has a value.
    std::optional<std::size_t> next(const PointRows<T>& rows, T low, const std::vector<TreeEdge<T>>& tree) {
        const std::size_t n = best_.size();
        if (low < math::Traits<T>::infinity()) return first_at(low);
        if (reach_.empty()) {
            reach_.assign(n, 0);
            auto mark = [&](std::size_t x) {
                for_rows(rows, x, [&](const T* v, std::ptrdiff_t step, std::size_t first, std::size_t len) {
                    for (std::size_t k = 0; k < len; ++k) {
                        const T value = v[static_cast<std::ptrdiff_t>(k) * step];
                        if (value == value) reach_[first + k] = 1;
                    }
                });
            };
            mark(tree.empty() ? 0 : tree.front().a);
            for (const TreeEdge<T>& e : tree) mark(e.b);
        }
        for (std::size_t i = 0; i < n; ++i)
            if (reach_[i] && best_[i] == math::Traits<T>::infinity()) return i;
        return std::nullopt;
    }

    T value(std::size_t i) const noexcept { return best_[i]; }

private:
    // Calls f(values, step, first, len) for the two rows of x: the values of
    // the points first .. first + len - 1 at values[k * step].
    template <class F>
    void for_rows(const PointRows<T>& rows, std::size_t x, F&& f) const {
        const std::size_t n = best_.size();
        if (x > 0) f(rows.earlier + rows.earlier_start(x), rows.earlier_step, std::size_t{0}, x);
        if (x + 1 < n) {
            const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(scipy_pair_index(n, x, x + 1));
            f(rows.later + start * rows.later_step, rows.later_step, x + 1, n - x - 1);
        }
    }

    // The first point whose best value is `low` (one is).
    std::size_t first_at(T low) const noexcept {
        using L = math::Lanes<T>;
        const T* best = best_.data();
        const std::size_t n = best_.size();
        const L target = L::splat(low);
        std::size_t i = 0;
        for (; i + math::kLanes <= n; i += math::kLanes) {
            const auto hit = L::load(best + i) == target;
            auto any = hit.reg[0];
            for (std::size_t r = 1; r < L::regs; ++r) any |= hit.reg[r];
            bool found = false;
            for (std::size_t q = 0; q < L::per_reg; ++q) found = found || any[q] != 0;
            if (found) break;
        }
        while (!(best[i] == low)) ++i;
        return i;
    }

    T relax(const T* v, std::ptrdiff_t step, std::size_t first, std::size_t len, T low) {
        T* best = best_.data() + first;
        std::size_t k = 0;
        if (step == 1 && math::cpu::at_least(math::cpu::Tier::Avx2)) {
            k = len - len % kWideRun<T>;
            low = relax_avx2(v, best, k, low);
        } else if (step == 1 && len >= math::kLanes) {
            using L = math::Lanes<T>;
            L lanes = L::splat(low);
            for (; k + math::kLanes <= len; k += math::kLanes) {
                const L c = L::load(v + k);
                const L b = L::load(best + k);
                const L nb = math::select(c < b, c, b);
                nb.store(best + k);
                lanes = math::select(nb < lanes, nb, lanes);
            }
            for (std::size_t q = 0; q < math::kLanes; ++q)
                if (lanes[q] < low) low = lanes[q];
        }
        for (; k < len; ++k) {
            const T c = v[static_cast<std::ptrdiff_t>(k) * step];
            if (c < best[k]) best[k] = c;
            if (best[k] < low) low = best[k];
        }
        return low;
    }

    // The same, also marking the points outside that have a value.
    T relax_reaching(const T* v, std::ptrdiff_t step, std::size_t first, std::size_t len, T low) {
        T* best = best_.data() + first;
        std::uint8_t* reach = reach_.data() + first;
        for (std::size_t k = 0; k < len; ++k) {
            const T c = v[static_cast<std::ptrdiff_t>(k) * step];
            if (c == c && best[k] == best[k]) reach[k] = 1;
            if (c < best[k]) best[k] = c;
            if (best[k] < low) low = best[k];
        }
        return low;
    }

    std::vector<T> best_;
    std::vector<std::uint8_t> reach_;
};

// Whether any value is a zero with its sign set.
template <math::Float T>
bool holds_negative_zero(const PointRows<T>& rows) {
    const std::size_t n = rows.n;
    for (std::size_t lo = 0; lo + 1 < n; ++lo) {
        const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(scipy_pair_index(n, lo, lo + 1));
        for (std::size_t k = 0; k < n - lo - 1; ++k) {
            const T v = rows.later[(start + static_cast<std::ptrdiff_t>(k)) * rows.later_step];
            if (v == T(0) && std::signbit(v)) return true;
        }
    }
    return false;
}

// The clusters as AGNES holds them while the edges are replayed: a
// union-find of the points whose roots carry the cluster's id, and the
// points of each cluster on a ring (ring[p] the next point of p's cluster).
// A cluster's slot in AGNES is its smallest point.
template <math::Float T>
class Clusters {
public:
    explicit Clusters(std::uint64_t n)
        : builder_(MergeHistoryBuilder<T>::for_points(n)), sets_(n), id_(n), ring_(n) {
        for (std::size_t p = 0; p < n; ++p) id_[p] = ring_[p] = static_cast<std::uint32_t>(p);
    }

    std::uint32_t root(std::uint32_t p) { return sets_.find(p); }

    // Merges the clusters of points p and q at `height`.
    void merge(std::uint32_t p, std::uint32_t q, T height) {
        const std::uint32_t a = sets_.find(p);
        const std::uint32_t b = sets_.find(q);
        VN_CHECK(a != b, "merge of a cluster with itself");
        const std::uint32_t id = builder_.record_merge(std::min(id_[a], id_[b]), std::max(id_[a], id_[b]),
                                                       kNoPrototype, height);
        std::swap(ring_[a], ring_[b]);
        id_[sets_.unite(a, b)] = id;
    }

    // The points of the cluster of p, p first.
    template <class Visit>
    void for_each_point(std::uint32_t p, Visit&& visit) const {
        std::uint32_t q = p;
        do {
            visit(q);
            q = ring_[q];
        } while (q != p);
    }

    MergeHistory<T> finish() { return std::move(builder_.history); }

private:
    MergeHistoryBuilder<T> builder_;
    UnionFind<std::uint32_t> sets_;
    std::vector<std::uint32_t> id_;
    std::vector<std::uint32_t> ring_;
};

// Whether a point of points[a0, a1) and one of points[b0, b1) hold h.
template <math::Float T>
bool linked(const PointRows<T>& rows, const std::vector<std::uint32_t>& points, std::size_t a0, std::size_t a1,
            std::size_t b0, std::size_t b1, T h) {
    for (std::size_t u = a0; u < a1; ++u)
        for (std::size_t w = b0; w < b1; ++w)
            if (rows.at(std::min(points[u], points[w]), std::max(points[u], points[w])) == h) return true;
    return false;
}

// A merge of a run of equal values, by the slots of its two clusters.
struct SlotPair {
    std::uint32_t hi, lo;
    friend bool operator<(const SlotPair& a, const SlotPair& b) noexcept {
        return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo;
    }
};

// AGNES's merges within one group of k clusters that a run of equal values
// joins, the clusters numbered 0 .. k-1 in ascending order of slot and
// linked by `links` (k rows of `words` 64-bit words, symmetric): each
// merge takes the cluster with the smallest number that is linked to a
// smaller one, into the smallest it is linked to, which keeps its number
// and takes over its links. slot[c] is cluster c's slot. Returns the merges
// in order.
std::vector<SlotPair> merges_in_group(std::vector<std::uint64_t>& links, std::size_t k,
                                      const std::vector<std::uint32_t>& slot) {
    const std::size_t words = (k + 63) / 64;
    auto row = [&](std::size_t c) { return links.data() + c * words; };
    auto lowest = [&](std::size_t c) {
        const std::uint64_t* r = row(c);
        for (std::size_t w = 0; w < words; ++w)
            if (r[w] != 0) return w * 64 + static_cast<std::size_t>(__builtin_ctzll(r[w]));
        return k;
    };
    std::vector<std::size_t> low(k);
    for (std::size_t c = 0; c < k; ++c) low[c] = lowest(c);
    std::vector<SlotPair> out;
    std::size_t from = 0;
    for (;;) {
        std::size_t i = from;
        while (i < k && !(low[i] < i)) ++i;
        if (i == k) break;
        const std::size_t j = low[i];
        out.push_back({slot[i], slot[j]});
        // i's links go to j. A cluster p linked to i is now linked to j < i
        // instead: its smallest link becomes j if that was i. The next merge
        // is then that of the smallest such p (j < p < i) or comes after i:
        // the clusters below i that were not linked to a smaller one are
        // still not, j included (i had no link below j).
        std::uint64_t* ri = row(i);
        std::uint64_t* rj = row(j);
        std::size_t next = i + 1;
        for (std::size_t w = 0; w < words; ++w) {
            for (std::uint64_t bits = ri[w]; bits != 0; bits &= bits - 1) {
                const std::size_t p = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
                std::uint64_t* rp = row(p);
                rp[i / 64] &= ~(std::uint64_t{1} << (i % 64));
                if (p == j) continue;
                rp[j / 64] |= std::uint64_t{1} << (j % 64);
                rj[p / 64] |= std::uint64_t{1} << (p % 64);
                if (j < low[p]) low[p] = j;
                if (low[p] < p) next = std::min(next, p);
            }
            ri[w] = 0;
        }
        low[i] = k;
        low[j] = lowest(j);
        from = next;
    }
    return out;
}

// The merges of one run of equal values `h` (tree edges first .. last - 1,
// at least two) in AGNES's order, made in `clusters`. The run's edges make
// groups of the clusters they join; each group is one cluster afterwards,
// so the pairs of points read to link its clusters (at most those of two
// different clusters) are never read for another run: all runs together
// read at most n(n-1)/2 pairs.
template <math::Float T>
void merge_run(const PointRows<T>& rows, Clusters<T>& clusters, const std::vector<TreeEdge<T>>& edges,
               std::size_t first, std::size_t last) {
    const T h = edges[first].w;
    // The clusters the run joins (by root), and the groups the run's edges
    // make of them.
    std::vector<std::uint32_t> roots;
    for (std::size_t e = first; e < last; ++e) {
        roots.push_back(clusters.root(edges[e].a));
        roots.push_back(clusters.root(edges[e].b));
    }
    std::sort(roots.begin(), roots.end());
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    auto number = [&](std::uint32_t r) {
        return static_cast<std::uint32_t>(std::lower_bound(roots.begin(), roots.end(), r) - roots.begin());
    };
    UnionFind<std::uint32_t> groups(roots.size());
    for (std::size_t e = first; e < last; ++e)
        groups.unite(number(clusters.root(edges[e].a)), number(clusters.root(edges[e].b)));

    // Each cluster's slot and group; the clusters ranked by group, then
    // slot; their points, tagged with their cluster's rank, in rank order.
    const std::size_t count = roots.size();
    std::vector<std::uint32_t> slot(count);
    std::vector<std::uint32_t> group_of(count);
    for (std::size_t c = 0; c < count; ++c) {
        std::uint32_t low = roots[c];
        clusters.for_each_point(roots[c], [&](std::uint32_t p) { low = std::min(low, p); });
        slot[c] = low;
        group_of[c] = groups.find(static_cast<std::uint32_t>(c));
    }
    std::vector<std::uint32_t> order(count);
    for (std::size_t c = 0; c < count; ++c) order[c] = static_cast<std::uint32_t>(c);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return group_of[a] != group_of[b] ? group_of[a] < group_of[b] : slot[a] < slot[b];
    });
    std::vector<std::uint32_t> points;
    std::vector<std::size_t> start(count + 1, 0);  // rank r's points at points[start[r], start[r + 1])
    for (std::size_t r = 0; r < count; ++r) {
        clusters.for_each_point(roots[order[r]], [&](std::uint32_t p) { points.push_back(p); });
        start[r + 1] = points.size();
    }

    // Per group: its clusters, linked where a pair of their points holds h;
    // then its merges.
    std::vector<std::vector<SlotPair>> sequences;
    for (std::size_t r0 = 0; r0 < count;) {
        std::size_t r1 = r0;
        while (r1 < count && group_of[order[r1]] == group_of[order[r0]]) ++r1;
        const std::size_t k = r1 - r0;
        const std::size_t words = (k + 63) / 64;
        std::vector<std::uint64_t> links(k * words, 0);
        std::vector<std::uint32_t> member_slot(k);
        for (std::size_t qa = 0; qa < k; ++qa) {
            member_slot[qa] = slot[order[r0 + qa]];
            for (std::size_t qb = qa + 1; qb < k; ++qb) {
                if (linked(rows, points, start[r0 + qa], start[r0 + qa + 1], start[r0 + qb], start[r0 + qb + 1], h)) {
                    links[qa * words + qb / 64] |= std::uint64_t{1} << (qb % 64);
                    links[qb * words + qa / 64] |= std::uint64_t{1} << (qa % 64);
                }
            }
        }
        sequences.push_back(merges_in_group(links, k, member_slot));
        r0 = r1;
    }

    // The groups' merges interleaved as one search over all of them would
    // take them: the group whose next merge comes first goes next.
    using Head = std::pair<SlotPair, std::size_t>;
    auto later = [](const Head& a, const Head& b) { return b.first < a.first; };
    std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
    std::vector<std::size_t> taken(sequences.size(), 0);
    for (std::size_t g = 0; g < sequences.size(); ++g)
        if (!sequences[g].empty()) heads.push({sequences[g][0], g});
    while (!heads.empty()) {
        const auto [pair, g] = heads.top();
        heads.pop();
        clusters.merge(pair.hi, pair.lo, h);
        if (++taken[g] < sequences[g].size()) heads.push({sequences[g][taken[g]], g});
    }
}

}  // namespace

template <math::Float T>
api::Result<std::optional<MergeHistory<T>>> agnes_single_linkage_by_tree(const PointRows<T>& rows) {
    const std::size_t n = static_cast<std::size_t>(rows.n);
    VN_CHECK(n > 0, "number of points must be positive");
    std::vector<TreeEdge<T>> edges;
    edges.reserve(n - 1);
    {
        Prim<T> prim(n);
        std::size_t x = 0;
        for (std::size_t step = 0; step + 1 < n; ++step) {
            if (auto e = api::interruption()) return *e;
            const std::optional<std::size_t> y = prim.next(rows, prim.take_point(rows, x), edges);
            VN_CHECK(y.has_value() && *y < n, "no merge candidate found");
            edges.push_back({static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(*y), prim.value(*y)});
            x = *y;
        }
    }
    // Ascending values; equal values in the order the tree took them (any
    // order would do: a run of equal values is settled as a whole).
    std::stable_sort(edges.begin(), edges.end(), [](const TreeEdge<T>& a, const TreeEdge<T>& b) { return a.w < b.w; });
    bool zero = false;
    for (const TreeEdge<T>& e : edges) zero = zero || e.w == T(0);
    if (zero && holds_negative_zero(rows)) return std::optional<MergeHistory<T>>{};

    Clusters<T> clusters(n);
    for (std::size_t first = 0; first < edges.size();) {
        std::size_t last = first + 1;
        while (last < edges.size() && edges[last].w == edges[first].w) ++last;
        if (last == first + 1) {
            clusters.merge(edges[first].a, edges[first].b, edges[first].w);
        } else {
            if (auto e = api::interruption()) return *e;
            merge_run(rows, clusters, edges, first, last);
        }
        first = last;
    }
    return std::optional<MergeHistory<T>>{clusters.finish()};
}

template api::Result<std::optional<MergeHistory<float>>> agnes_single_linkage_by_tree(const PointRows<float>&);
template api::Result<std::optional<MergeHistory<double>>> agnes_single_linkage_by_tree(const PointRows<double>&);

}  // namespace cluster::hierarchical
