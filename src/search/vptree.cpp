#include "search/vptree.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <type_traits>
#include <utility>

#include "api/parallel.hpp"

namespace search {

namespace {

// The candidate of largest spread among the five: for each candidate its
// distances to the other four (candidate first) are sorted, the third is the
// median, and the spread is the sum over the sorted distances of the squared
// differences from the median, divided by 4. The earliest candidate wins
// equal spreads, NaN spreads never win, and when all are NaN the first
// candidate is taken.
template <class T, class K>
std::size_t best_candidate(const api::View2D<T>& data, const std::array<std::uint32_t, 5>& cand) {
    std::size_t best = 0;
    T best_spread = std::numeric_limits<T>::quiet_NaN();
    for (std::size_t c = 0; c < 5; ++c) {
        std::array<T, 4> dists;
        std::size_t k = 0;
        for (std::size_t o = 0; o < 5; ++o) {
            if (o == c) continue;
            dists[k++] = K::eval(data.row_start(cand[c]), data.row_start(cand[o]), data.cols);
        }
        std::sort(dists.begin(), dists.end(), distance_before<T>);
        const T median = dists[2];
        T spread = T(0);
        for (T v : dists) {
            const T diff = v - median;
            spread += diff * diff;
        }
        spread /= T(4);
        if (std::isnan(spread)) continue;
        if (std::isnan(best_spread) || spread > best_spread) {
            best = c;
            best_spread = spread;
        }
    }
    return best;
}

// The sort key of a distance: an unsigned integer in the order of
// distance_before, equal for two distances exactly when neither comes before
// the other (both zeros share a key, every NaN has the largest key).
template <class T>
using KeyBits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

template <class T>
KeyBits<T> order_key(T v) noexcept {
    using U = KeyBits<T>;
    if (std::isnan(v)) return ~U{0};
    if (v == T(0)) v = T(0);
    const U bits = std::bit_cast<U>(v);
    constexpr U sign = U{1} << (8 * sizeof(U) - 1);
    return (bits & sign) ? ~bits : (bits | sign);
}

// A distance to sort: its key and its offset in the node's order before the
// sort.
template <class T>
struct SortEntry {
    KeyBits<T> key;
    std::uint32_t at;
};

// Below this many entries a comparison sort beats the radix passes.
constexpr std::size_t kRadixFrom = 256;

// Sorts the m entries of `a` (given in ascending `at`) by key, equal keys in
// ascending `at`: the order of a stable sort by distance. Uses `spare` (room
// for m entries) and returns whichever of the two holds the result.
template <class T>
SortEntry<T>* sort_entries(SortEntry<T>* a, SortEntry<T>* spare, std::size_t m) {
    using E = SortEntry<T>;
    if (m < kRadixFrom) {
        std::sort(a, a + m, [](const E& x, const E& y) { return x.key < y.key || (x.key == y.key && x.at < y.at); });
        return a;
    }
    // Least significant byte first; every pass is stable. A byte that all
    // keys share leaves the order as it is and is skipped.
    constexpr std::size_t kBytes = sizeof(KeyBits<T>);
    std::array<std::array<std::uint32_t, 256>, kBytes> count{};
    for (std::size_t i = 0; i < m; ++i) {
        const auto key = a[i].key;
        for (std::size_t b = 0; b < kBytes; ++b) ++count[b][(key >> (8 * b)) & 0xff];
    }
    E* from = a;
    E* to = spare;
    for (std::size_t b = 0; b < kBytes; ++b) {
        auto& c = count[b];
        if (c[(from[0].key >> (8 * b)) & 0xff] == m) continue;
        std::uint32_t sum = 0;
        for (auto& slot : c) {
            const std::uint32_t here = slot;
            slot = sum;
            sum += here;
        }
        for (std::size_t i = 0; i < m; ++i) to[c[(from[i].key >> (8 * b)) & 0xff]++] = from[i];
        std::swap(from, to);
    }
    return from;
}

// The vantage-point candidates of one node: five distinct offsets into its
// range.
using Draw = std::array<std::uint32_t, 5>;

// Nodes of more than five points, which draw candidates, in a tree of c
// points. Sizes of one depth differ by at most one, so few are remembered.
std::size_t drawing_nodes(std::size_t c, std::map<std::size_t, std::size_t>& memo) {
    if (c <= 5) return 0;
    if (auto it = memo.find(c); it != memo.end()) return it->second;
    const std::size_t count = 1 + drawing_nodes(c / 2 - 1, memo) + drawing_nodes(c - c / 2, memo);
    memo.emplace(c, count);
    return count;
}

// The candidates of every drawing node, in the order the nodes are built
// one after another (node, left subtree, right subtree). Node sizes follow
// from n alone, so the draws need no data and the subtrees can then be built
// in any order.
std::vector<Draw> draw_candidates(std::size_t n, math::Pcg32& rng) {
    std::vector<Draw> draws;
    std::vector<std::pair<std::size_t, std::size_t>> stack{{0, n}};
    while (!stack.empty()) {
        const auto [start, end] = stack.back();
        stack.pop_back();
        const std::size_t c = end - start;
        if (c == 1) continue;
        if (c > 5) {
            const std::vector<std::uint64_t> drawn = math::sample_distinct_indices(rng, c, 5);
            Draw d;
            for (std::size_t j = 0; j < 5; ++j) d[j] = static_cast<std::uint32_t>(drawn[j]);
            draws.push_back(d);
        }
        const std::size_t mid = VpTree<double>::middle(start, end);
        stack.push_back({mid, end});
        if (start + 1 < mid) stack.push_back({start + 1, mid});
    }
    return draws;
}

// A node to build: its range and the index of its first draw.
struct BuildNode {
    std::size_t start, end, slot;
};

// The build over shared arrays of n entries each: a node only touches the
// positions of its own range, so disjoint nodes build side by side.
template <class T, class K>
struct VpBuild {
    const api::View2D<T>& data;
    VpTree<T>& tree;
    const std::vector<Draw>& draws;
    std::vector<std::uint32_t> ids, sorted_ids;
    std::vector<T> values, sorted_values;
    std::vector<SortEntry<T>> entries, spare;

    VpBuild(const api::View2D<T>& d, VpTree<T>& t, const std::vector<Draw>& dr)
        : data(d), tree(t), draws(dr), ids(d.rows), sorted_ids(d.rows), values(d.rows), sorted_values(d.rows),
          entries(d.rows), spare(d.rows) {
        std::iota(ids.begin(), ids.end(), std::uint32_t{0});
    }

    // Picks the node's vantage point, orders the other points by their
    // distance to it (stably, so equal distances keep the node's order) and
    // sets the children's intervals.
    void split(const BuildNode& node) {
        const std::size_t start = node.start, end = node.end, c = end - start;
        VN_CHECK(start < end, "assertion failed: left < right");
        if (c == 1) {
            tree.indices[start] = ids[start];
            return;
        }
        if (c > 5) {
            const Draw& drawn = draws[node.slot];
            std::array<std::uint32_t, 5> cand;
            for (std::size_t j = 0; j < 5; ++j) cand[j] = ids[start + drawn[j]];
            const std::size_t best = best_candidate<T, K>(data, cand);
            std::swap(ids[start], ids[start + drawn[best]]);
        }
        const std::uint32_t vp = ids[start];
        tree.indices[start] = vp;
        const std::size_t first = start + 1, m = c - 1;
        const T* vrow = data.row_start(vp);
        for (std::size_t j = 0; j < m; ++j) {
            const T v = K::eval(vrow, data.row_start(ids[first + j]), data.cols);
            values[first + j] = v;
            entries[first + j] = {order_key(v), static_cast<std::uint32_t>(j)};
        }
        const SortEntry<T>* order = sort_entries(entries.data() + first, spare.data() + first, m);
        for (std::size_t p = 0; p < m; ++p) {
            sorted_ids[first + p] = ids[first + order[p].at];
            sorted_values[first + p] = values[first + order[p].at];
        }
        std::copy(sorted_ids.begin() + first, sorted_ids.begin() + end, ids.begin() + first);
        const std::size_t mid = VpTree<T>::middle(start, end);
        // Minimum and maximum ignoring NaN; (+inf, -inf) when all are NaN.
        auto interval_of = [&](std::size_t from, std::size_t to) {
            VpInterval<T> iv{kInfinity<T>, -kInfinity<T>};
            for (std::size_t p = from; p < to; ++p) {
                const T v = sorted_values[p];
                if (v < iv.lo) iv.lo = v;
                if (v > iv.hi) iv.hi = v;
            }
            return iv;
        };
        tree.intervals[mid] = interval_of(mid, end);
        if (first < mid) tree.intervals[first] = interval_of(first, mid);
    }

    // The children of a split node; the left one's draws come right after
    // the node's, the right one's after the whole left subtree's.
    static void children(const BuildNode& node, std::map<std::size_t, std::size_t>& memo,
                         std::vector<BuildNode>& out) {
        const std::size_t c = node.end - node.start;
        if (c == 1) return;
        const std::size_t mid = VpTree<T>::middle(node.start, node.end);
        const std::size_t left_slot = node.slot + (c > 5 ? 1 : 0);
        if (node.start + 1 < mid) out.push_back({node.start + 1, mid, left_slot});
        out.push_back({mid, node.end, left_slot + drawing_nodes(mid - node.start - 1, memo)});
    }

    // The whole subtree of `root`, one node after another in draw order.
    void subtree(const BuildNode& root) {
        std::vector<BuildNode> stack{root};
        std::size_t slot = root.slot;
        while (!stack.empty()) {
            BuildNode node = stack.back();
            stack.pop_back();
            node.slot = slot;
            split(node);
            const std::size_t c = node.end - node.start;
            if (c > 5) ++slot;
            if (c == 1) continue;
            const std::size_t mid = VpTree<T>::middle(node.start, node.end);
            // The right child goes under the left one, so the left subtree
            // (and its draws) comes first.
            stack.push_back({mid, node.end, 0});
            if (node.start + 1 < mid) stack.push_back({node.start + 1, mid, 0});
        }
    }
};

// From this many points on, and with more than one thread, the top levels
// split side by side and the subtrees below them are built in parallel.
constexpr std::size_t kParallelFrom = 4096;

template <class T, class K>
VpTree<T> build_with(const api::View2D<T>& data, math::Pcg32& rng) {
    const std::size_t n = data.rows;
    VpTree<T> tree;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    tree.indices.assign(n, 0);
    tree.intervals.assign(n, VpInterval<T>{nan, nan});
    const std::vector<Draw> draws = draw_candidates(n, rng);
    VpBuild<T, K> build(data, tree, draws);
    std::vector<BuildNode> level{{0, n, 0}};
    const std::size_t pool = api::parallel::current_pool_size();
    if (n >= kParallelFrom && pool > 1) {
        std::map<std::size_t, std::size_t> memo;
        while (!level.empty() && level.size() < 4 * pool) {
            api::parallel::for_each_index(level.size(), [&](std::size_t i) { build.split(level[i]); });
            std::vector<BuildNode> next;
            for (const BuildNode& node : level) VpBuild<T, K>::children(node, memo, next);
            level = std::move(next);
        }
    }
    api::parallel::for_each_index(level.size(), [&](std::size_t i) { build.subtree(level[i]); });
    return tree;
}

}  // namespace

template <class T>
VpTree<T> vp_tree_build(const api::View2D<T>& data, api::DistanceKind distance, math::Pcg32& rng) {
    VN_CHECK(data.rows > 0, "Data set must contain at least one point.");
    VN_CHECK(data.rows <= std::numeric_limits<std::uint32_t>::max(), "Data set size exceeds vpsize capacity");
    VN_CHECK(data.rows_contiguous(), "vantage-point construction needs contiguous rows");
    return api::with_distance<T>(distance, [&](auto kernel) {
        return build_with<T, decltype(kernel)>(data, rng);
    });
}

template VpTree<float> vp_tree_build<float>(const api::View2D<float>&, api::DistanceKind, math::Pcg32&);
template VpTree<double> vp_tree_build<double>(const api::View2D<double>&, api::DistanceKind, math::Pcg32&);

}  // namespace search
