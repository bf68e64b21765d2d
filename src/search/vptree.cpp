// Reference: the plain serial walk, reference_vp_tree in tests/native/search_test.cpp (reproduced bit for bit).
// Forced by: a pool of one thread, or fewer than kParallelFrom points (the build then runs on the calling thread).
// Differential test: tests/native/search_test.cpp, vp_tree_build_matches_the_plain_walk (pool sizes 1, 2 and 3).
#include "search/vptree.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <type_traits>
#include <utility>

#include "api/parallel.hpp"
#include "search/select.hpp"

namespace search {

namespace {

// Kernels whose distance from b to a has the bits of the one from a to b:
// every term depends on |a_i - b_i| alone. (A NaN's payload may differ,
// which never matters here: a NaN distance makes its candidate's spread NaN
// either way.)
template <class K>
constexpr bool kSymmetric = K::kind == api::DistanceKind::Euclidean || K::kind == api::DistanceKind::SqEuclidean ||
                            K::kind == api::DistanceKind::Manhattan || K::kind == api::DistanceKind::Chebyshev;

// The candidate of largest spread among the five: for each candidate its
// distances to the other four (candidate first) are sorted, the third is the
// median, and the spread is the sum over the sorted distances of the squared
// differences from the median, divided by 4. The earliest candidate wins
// equal spreads, NaN spreads never win, and when all are NaN the first
// candidate is taken. A symmetric kernel computes each pair once.
template <class T, class K>
std::size_t best_candidate(const api::View2D<T>& data, const std::array<std::uint32_t, 5>& cand) {
    std::array<std::array<T, 5>, 5> pair;
    for (std::size_t c = 0; c < 5; ++c)
        for (std::size_t o = 0; o < 5; ++o) {
            if (o == c) continue;
            pair[c][o] = kSymmetric<K> && o < c ? pair[o][c]
                                                : K::eval(data.row_start(cand[c]), data.row_start(cand[o]), data.cols);
        }
    std::size_t best = 0;
    T best_spread = std::numeric_limits<T>::quiet_NaN();
    for (std::size_t c = 0; c < 5; ++c) {
        std::array<T, 4> dists;
        std::size_t k = 0;
        for (std::size_t o = 0; o < 5; ++o)
            if (o != c) dists[k++] = pair[c][o];
        // A NaN distance makes the spread NaN. Otherwise a sorting network
        // orders the four: values that compare equal (+0 and -0 at most)
        // give the spread the same bits in either order.
        if (std::isnan(dists[0]) || std::isnan(dists[1]) || std::isnan(dists[2]) || std::isnan(dists[3])) continue;
        const auto order = [&](std::size_t i, std::size_t j) {
            const T lo = std::min(dists[i], dists[j]), hi = std::max(dists[i], dists[j]);
            dists[i] = lo;
            dists[j] = hi;
        };
        order(0, 1);
        order(2, 3);
        order(0, 2);
        order(1, 3);
        order(1, 2);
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

// A distance to sort: its key and its offset in the node's order before the
// sort.
template <class T>
struct SortEntry {
    KeyBits<T> key;
    std::uint32_t at;
};

// How many rows ahead the distance loops fetch.
constexpr std::size_t kFetchAhead = 8;

// Entries in the order of a stable sort by distance: key, then offset.
template <class T>
bool entry_before(const SortEntry<T>& x, const SortEntry<T>& y) noexcept {
    return x.key < y.key || (x.key == y.key && x.at < y.at);
}

// Below this many entries counting each entry's place beats the radix
// passes (and a comparison sort, whose branches go either way).
constexpr std::size_t kRadixFrom = 65;

// The radix passes order by the high four bytes of the key only (half of a
// double's, all of a float's); a last pass sorts each run of entries whose
// high bytes agree, which for spread distances are runs of one.
template <class T>
constexpr std::size_t kRadixBytes = 4;

// Points between two interruption checks of a thread that builds a subtree
// or runs a pass over the points of a long node (well under a millisecond
// of work).
constexpr std::size_t kCheckPoints = std::size_t{1} << 14;

// Room for one X per piece of a pass: in place for one piece, so that the
// nodes built one after another allocate nothing.
template <class X>
class PerPiece {
public:
    explicit PerPiece(std::size_t chunks) : many_(chunks > 1 ? chunks : 0), at_(chunks > 1 ? many_.data() : &one_) {}
    PerPiece(const PerPiece&) = delete;
    PerPiece& operator=(const PerPiece&) = delete;
    X& operator[](std::size_t k) noexcept { return at_[k]; }

private:
    X one_;
    std::vector<X> many_;
    X* at_;
};

// Sorts the m entries of `a` (given in ascending `at`) with entry_before,
// which is a stable sort by key. Uses `spare` (room for m entries) and
// returns whichever of the two holds the result. Every radix pass is cut
// into `chunks` pieces on the pool: each piece counts its digits, and a
// piece's entries of one digit go after those of the pieces before it, so
// every pass stays stable. Between the passes of a long sort `stop` is
// asked; once it says stop the sort ends unfinished.
template <class T>
SortEntry<T>* sort_entries(SortEntry<T>* a, SortEntry<T>* spare, std::size_t m, std::size_t chunks,
                           api::StopLatch& stop) {
    using E = SortEntry<T>;
    using Counts = std::array<std::uint32_t, 256>;
    constexpr std::size_t kLow = sizeof(KeyBits<T>) - kRadixBytes<T>;
    if (m < kRadixFrom) {
        // Each entry's place is the number of entries before it: those of
        // smaller keys, and of equal keys those of smaller offsets, which
        // stand before it in `a`. Counted without branches.
        for (std::size_t i = 0; i < m; ++i) {
            std::size_t place = 0;
            for (std::size_t j = 0; j < i; ++j) place += a[j].key <= a[i].key;
            for (std::size_t j = i + 1; j < m; ++j) place += a[j].key < a[i].key;
            spare[place] = a[i];
        }
        return spare;
    }
    // The digits are those of the high bytes less `base`. For doubles that
    // is their least value: the high bytes hold only 20 bits of mantissa,
    // so the distances of a node, unless they span a factor of 2^16, then
    // share a leading zero digit and that pass is skipped.
    const auto high = [](const E& e) { return static_cast<std::uint32_t>(e.key >> (8 * kLow)); };
    std::uint32_t base = 0;
    if constexpr (kLow > 0) {
        PerPiece<std::uint32_t> least(chunks);
        api::parallel::for_each_share(m, chunks, [&](std::size_t k, std::size_t begin, std::size_t end) {
            std::uint32_t low = high(a[begin]);
            for (std::size_t i = begin + 1; i < end; ++i) low = std::min(low, high(a[i]));
            least[k] = low;
        });
        base = least[0];
        for (std::size_t k = 1; k < chunks; ++k) base = std::min(base, least[k]);
    }
    const auto digit = [&](const E& e, std::size_t shift) { return ((high(e) - base) >> shift) & 0xff; };
    // The digits of a byte are the same whatever the order, so one count of
    // all bytes tells which passes would move nothing.
    PerPiece<std::array<Counts, kRadixBytes<T>>> all(chunks);
    api::parallel::for_each_share(m, chunks, [&](std::size_t k, std::size_t begin, std::size_t end) {
        auto& c = all[k];
        c = {};
        for (std::size_t i = begin; i < end; ++i)
            for (std::size_t b = 0; b < kRadixBytes<T>; ++b) ++c[b][digit(a[i], 8 * b)];
    });
    PerPiece<Counts> piece(chunks);
    E* from = a;
    E* to = spare;
    const auto stopping = [&] { return m >= kCheckPoints && stop.stop(); };
    for (std::size_t b = 0; b < kRadixBytes<T>; ++b) {
        if (stopping()) return from;
        const std::size_t shift = 8 * b;
        std::uint32_t first_digit_total = 0;
        for (std::size_t k = 0; k < chunks; ++k) first_digit_total += all[k][b][digit(from[0], shift)];
        if (first_digit_total == m) continue;
        if (chunks == 1) {
            piece[0] = all[0][b];
        } else {
            api::parallel::for_each_share(m, chunks, [&](std::size_t k, std::size_t begin, std::size_t end) {
                auto& c = piece[k];
                c = {};
                for (std::size_t i = begin; i < end; ++i) ++c[digit(from[i], shift)];
            });
        }
        std::uint32_t sum = 0;
        for (std::size_t digit = 0; digit < 256; ++digit)
            for (std::size_t k = 0; k < chunks; ++k) {
                const std::uint32_t here = piece[k][digit];
                piece[k][digit] = sum;
                sum += here;
            }
        api::parallel::for_each_share(m, chunks, [&](std::size_t k, std::size_t begin, std::size_t end) {
            auto& c = piece[k];
            for (std::size_t i = begin; i < end; ++i) to[c[digit(from[i], shift)]++] = from[i];
        });
        std::swap(from, to);
    }
    if constexpr (kLow > 0) {
        if (stopping()) return from;
        // Runs of equal high bytes stand in ascending offset; each run is
        // sorted by the whole key. A piece takes the runs that begin in it,
        // its bounds moved forward to the next run's beginning.
        const auto run_start = [&](std::size_t i) {
            while (i > 0 && i < m && high(from[i]) == high(from[i - 1])) ++i;
            return i;
        };
        api::parallel::for_each_share(m, chunks, [&](std::size_t, std::size_t begin, std::size_t end) {
            const std::size_t stop = run_start(end);
            for (std::size_t i = run_start(begin); i < stop;) {
                std::size_t j = i + 1;
                while (j < stop && high(from[j]) == high(from[i])) ++j;
                if (j - i > 1) std::sort(from + i, from + j, entry_before<T>);
                i = j;
            }
        });
    }
    return from;
}

// The vantage-point candidates of one node: five distinct offsets into its
// range.
using Draw = std::array<std::uint32_t, 5>;

// Five distinct offsets below c < 2^32: the draws of
// math::sample_distinct_indices(rng, c, 5), which takes Floyd's method for
// them, without its allocation.
Draw draw_five(math::Pcg32& rng, std::size_t c) {
    Draw out{};
    std::size_t k = 0;
    for (std::size_t j = c - 5; j < c; ++j) {
        const auto t = static_cast<std::uint32_t>(math::draw_below(rng, j + 1));
        for (std::size_t i = 0; i < k; ++i)
            if (out[i] == t) {
                out[i] = static_cast<std::uint32_t>(j);
                break;
            }
        out[k++] = t;
    }
    return out;
}

// Nodes of more than five points, which draw candidates, in a tree of c
// points. Sizes of one depth differ by at most one, so few are remembered.
std::size_t drawing_nodes(std::size_t c, std::map<std::size_t, std::size_t>& memo) {
    if (c <= 5) return 0;
    if (auto it = memo.find(c); it != memo.end()) return it->second;
    const std::size_t count = 1 + drawing_nodes(c / 2 - 1, memo) + drawing_nodes(c - c / 2, memo);
    memo.emplace(c, count);
    return count;
}

// The candidates of every drawing node of a tree of n points, in the order
// the nodes are built one after another (node, left subtree, right
// subtree), into `draws` from the one at `from` on (those before it were
// drawn already). Node sizes follow from n alone, so the draws need no data
// and the subtrees can then be built in any order.
void draw_candidates(std::size_t n, std::size_t from, math::Pcg32& rng, Draw* draws) {
    std::vector<std::pair<std::size_t, std::size_t>> stack{{0, n}};
    std::size_t k = 0;
    while (!stack.empty()) {
        const auto [start, end] = stack.back();
        stack.pop_back();
        const std::size_t c = end - start;
        if (c == 1) continue;
        if (c > 5) {
            if (k >= from) draws[k] = draw_five(rng, c);
            ++k;
        }
        const std::size_t mid = VpTree<double>::middle(start, end);
        stack.push_back({mid, end});
        if (start + 1 < mid) stack.push_back({start + 1, mid});
    }
}

// A node to build: its range, the index of its first draw and which of the
// two order buffers holds its points (the children's order goes to the
// other one, so no node copies its order back).
struct BuildNode {
    std::size_t start, end, slot;
    std::size_t side;
};

// From this many points on, and with more than one thread, the top levels
// split side by side and the subtrees below them are built in parallel.
constexpr std::size_t kParallelFrom = 4096;
// A node of this many points on the top levels also cuts its own passes
// into pieces of at least half this many points, at most one per thread.
constexpr std::size_t kWideFrom = 32768;

// The pieces of the passes of a top-level node of c points.
std::size_t pieces(std::size_t c, std::size_t pool) {
    return c >= kWideFrom ? std::min(pool, c / (kWideFrom / 2)) : 1;
}

// The build over shared arrays of n entries each: a node only touches the
// positions of its own range, so disjoint nodes build side by side.
template <class T, class K>
struct VpBuild {
    template <class X>
    using Buffer = std::unique_ptr<X[]>;

    const api::View2D<T>& data;
    VpTree<T>& tree;
    const Draw* draws;
    api::StopLatch& latch;  // once it says stop, no further node is split
    // Asked at point j of a pass: every kCheckPoints points, over `latch`.
    const api::WorkChecks point_checks;
    std::array<Buffer<std::uint32_t>, 2> ids;
    Buffer<T> values;
    Buffer<SortEntry<T>> entries, spare;

    template <class X>
    static Buffer<X> buffer(std::size_t count) {
        return std::make_unique_for_overwrite<X[]>(count);
    }

    VpBuild(const api::View2D<T>& x, VpTree<T>& t, const Draw* dr, api::StopLatch& st)
        : data(x), tree(t), draws(dr), latch(st), point_checks(st, kCheckPoints), ids{buffer<std::uint32_t>(x.rows), buffer<std::uint32_t>(x.rows)},
          values(buffer<T>(x.rows)), entries(buffer<SortEntry<T>>(x.rows)),
          spare(buffer<SortEntry<T>>(x.rows)) {}

    // Puts the points in the data's order into the first order buffer, over
    // `chunks` pieces.
    void start_order(std::size_t chunks) {
        api::parallel::for_each_share(data.rows, chunks, [&](std::size_t, std::size_t begin, std::size_t stop) {
            std::iota(&ids[0][begin], &ids[0][0] + stop, static_cast<std::uint32_t>(begin));
        });
    }

    // Picks the node's vantage point, orders the other points by their
    // distance to it (stably, so equal distances keep the node's order) and
    // sets the children's intervals. The passes over the node's points are
    // cut into `chunks` pieces on the pool.
    void split(const BuildNode& node, std::size_t chunks = 1) {
        const std::size_t start = node.start, end = node.end, c = end - start;
        VN_CHECK(start < end, "assertion failed: left < right");
        std::uint32_t* id = ids[node.side].get();
        if (c == 1) {
            tree.indices[start] = id[start];
            return;
        }
        if (c > 5) {
            const Draw& drawn = draws[node.slot];
            std::array<std::uint32_t, 5> cand;
            for (std::size_t j = 0; j < 5; ++j) cand[j] = id[start + drawn[j]];
            const std::size_t best = best_candidate<T, K>(data, cand);
            const std::size_t at = start + drawn[best];
            std::swap(id[start], id[at]);
        }
        const std::uint32_t vp = id[start];
        tree.indices[start] = vp;
        const std::size_t first = start + 1, m = c - 1;
        const T* vrow = data.row_start(vp);
        api::parallel::for_each_share(m, chunks, [&](std::size_t, std::size_t begin, std::size_t stop) {
            for (std::size_t j = begin; j < stop; ++j) {
                if (point_checks.at(j)) return;
                // The rows stand anywhere in the data: fetch a few ahead.
                if (j + kFetchAhead < stop) __builtin_prefetch(data.row_start(id[first + j + kFetchAhead]));
                const T v = K::eval(vrow, data.row_start(id[first + j]), data.cols);
                values[first + j] = v;
                entries[first + j] = {order_key(v), static_cast<std::uint32_t>(j)};
            }
        });
        if (latch.stopped()) return;
        const SortEntry<T>* order = sort_entries(&entries[first], &spare[first], m, chunks, latch);
        if (latch.stopped()) return;
        std::uint32_t* next_id = ids[node.side ^ 1].get();
        const std::size_t mid = VpTree<T>::middle(start, end), left = mid - first;
        // The children's intervals: minimum and maximum ignoring NaN,
        // (+inf, -inf) when all are NaN; the first of equal extremes in the
        // children's order is kept (so a piece keeps its own first, and the
        // pieces are joined in order).
        using Pair = std::array<VpInterval<T>, 2>;
        const auto widen = [](VpInterval<T>& iv, T v) {
            if (v < iv.lo) iv.lo = v;
            if (v > iv.hi) iv.hi = v;
        };
        PerPiece<Pair> found(chunks);
        api::parallel::for_each_share(m, chunks, [&](std::size_t k, std::size_t begin, std::size_t stop) {
            Pair iv;
            iv.fill({kInfinity<T>, -kInfinity<T>});
            for (std::size_t side = 0; side < 2; ++side) {
                const std::size_t from_p = side == 0 ? begin : std::max(begin, left);
                const std::size_t to_p = side == 0 ? std::min(stop, left) : stop;
                for (std::size_t p = from_p; p < to_p; ++p) {
                    if (point_checks.at(p)) return;
                    const std::size_t from = first + order[p].at;
                    next_id[first + p] = id[from];
                    widen(iv[side], values[from]);
                }
            }
            found[k] = iv;
        });
        for (std::size_t k = 1; k < chunks; ++k)
            for (std::size_t side = 0; side < 2; ++side) {
                const VpInterval<T> iv = found[k][side];
                if (!(iv.lo <= iv.hi)) continue;  // no value but NaN in this piece
                widen(found[0][side], iv.lo);
                widen(found[0][side], iv.hi);
            }
        if (latch.stopped()) return;
        tree.intervals[mid] = found[0][1];
        if (first < mid) tree.intervals[first] = found[0][0];
    }

    // The children of a split node; the left one's draws come right after
    // the node's, the right one's after the whole left subtree's.
    static void children(const BuildNode& node, std::map<std::size_t, std::size_t>& memo,
                         std::vector<BuildNode>& out) {
        const std::size_t c = node.end - node.start;
        if (c == 1) return;
        const std::size_t mid = VpTree<T>::middle(node.start, node.end);
        const std::size_t left_slot = node.slot + (c > 5 ? 1 : 0);
        const std::size_t side = node.side ^ 1;
        if (node.start + 1 < mid) out.push_back({node.start + 1, mid, left_slot, side});
        out.push_back({mid, node.end, left_slot + drawing_nodes(mid - node.start - 1, memo), side});
    }

    // The subtree of `node` on the pool of `pool` threads: a node of more
    // than `grain` points splits (its passes cut into pieces when it is
    // wide; isolated, so that a thread waiting for the pieces takes no
    // subtree of another branch) and its two subtrees go on side by side;
    // smaller subtrees are built whole on one thread. No level waits for the
    // whole level above it.
    void spread(const BuildNode& node, std::size_t grain, std::size_t pool) {
        if (latch.stop()) return;
        const std::size_t c = node.end - node.start;
        if (c <= grain) {
            subtree(node);
            return;
        }
        api::parallel::isolated([&] { split(node, pieces(c, pool)); });
        if (latch.stop()) return;
        std::vector<BuildNode> next;
        std::map<std::size_t, std::size_t> memo;
        children(node, memo, next);
        api::parallel::for_each_index(next.size(), [&](std::size_t i) { spread(next[i], grain, pool); });
    }

    // The whole subtree of `root`, one node after another in draw order
    // (none once the build is stopped).
    void subtree(const BuildNode& root) {
        // A pop pushes at most two nodes and ranges halve, so the stack
        // holds at most one node per level of a tree of < 2^32 points and
        // the one taken next.
        std::array<BuildNode, 66> stack;
        stack[0] = root;
        std::size_t depth = 1;
        std::size_t slot = root.slot;
        // Checked before the first node and then every kCheckPoints points.
        api::WorkChecks node_checks(latch, kCheckPoints);
        while (depth > 0) {
            BuildNode node = stack[--depth];
            node.slot = slot;
            if (node_checks(node.end - node.start)) return;
            split(node);
            if (latch.stopped()) return;
            const std::size_t c = node.end - node.start;
            if (c > 5) ++slot;
            if (c == 1) continue;
            const std::size_t mid = VpTree<T>::middle(node.start, node.end);
            // The right child goes under the left one, so the left subtree
            // (and its draws) comes first.
            stack[depth++] = {mid, node.end, 0, node.side ^ 1};
            if (node.start + 1 < mid) stack[depth++] = {node.start + 1, mid, 0, node.side ^ 1};
        }
    }
};

// The tree, or as much of it as was made before `stop` said stop.
template <class T, class K>
VpTree<T> build_with(const api::View2D<T>& data, math::Pcg32& rng, api::StopLatch& stop) {
    const std::size_t n = data.rows;
    VpTree<T> tree;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    tree.indices.assign(n, 0);
    tree.intervals.assign(n, VpInterval<T>{nan, nan});
    std::map<std::size_t, std::size_t> memo;
    auto draws = std::make_unique_for_overwrite<Draw[]>(drawing_nodes(n, memo));
    VpBuild<T, K> build(data, tree, draws.get(), stop);
    const BuildNode root{0, n, 0, 0};
    const std::size_t pool = api::parallel::current_pool_size();
    if (n < kParallelFrom || pool == 1) {
        draw_candidates(n, 0, rng, draws.get());
        build.start_order(1);
        build.subtree(root);
        return tree;
    }
    // The root needs only its own candidates, so the draws of all the other
    // nodes go on beside its split.
    draws[0] = draw_five(rng, n);
    const auto split_root = [&] {
        build.start_order(pool);
        build.split(root, pieces(n, pool));
    };
    api::parallel::side_by_side([&] { draw_candidates(n, 1, rng, draws.get()); },
                                [&] { api::parallel::isolated(split_root); });
    if (stop.stop()) return tree;
    std::vector<BuildNode> next;
    VpBuild<T, K>::children(root, memo, next);
    const std::size_t grain = n / (4 * pool);
    api::parallel::for_each_index(next.size(), [&](std::size_t i) { build.spread(next[i], grain, pool); });
    return tree;
}

}  // namespace

template <class T>
api::Result<VpTree<T>> vp_tree_build(const api::View2D<T>& data, api::DistanceKind distance, math::Pcg32& rng) {
    VN_CHECK(data.rows > 0, "Data set must contain at least one point.");
    VN_CHECK(data.rows <= std::numeric_limits<std::uint32_t>::max(), "Data set size exceeds vpsize capacity");
    VN_CHECK(data.rows_contiguous(), "vantage-point construction needs contiguous rows");
    // Inside the pool, so that the passes of the top levels split at little
    // cost.
    api::StopLatch stop;
    VpTree<T> tree = api::parallel::in_current_pool([&] {
        return api::with_distance<T>(distance,
                                     [&](auto kernel) { return build_with<T, decltype(kernel)>(data, rng, stop); });
    });
    if (auto e = stop.error()) return *e;
    return tree;
}

template api::Result<VpTree<float>> vp_tree_build<float>(const api::View2D<float>&, api::DistanceKind, math::Pcg32&);
template api::Result<VpTree<double>> vp_tree_build<double>(const api::View2D<double>&, api::DistanceKind,
                                                           math::Pcg32&);

}  // namespace search
