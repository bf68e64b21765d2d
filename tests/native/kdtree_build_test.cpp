// The kd-tree build against a plain serial build of the same tree (split
// axis from sums taken over each range in order, a coordinate that is not
// finite adding 0, the same median selection
// on the coordinates' order keys, the range reordered in place): the permutation,
// split axes and values, the tree's copy of the rows and the positions must
// be the same bit for bit, on random, lattice (tied), duplicated and
// NaN-bearing data, in both precisions, at pool sizes 1, 2 and 3. Then the
// median selection itself.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <type_traits>
#include <vector>

#include "api/parallel.hpp"
#include "api/private_pool.hpp"
#include "harness.hpp"
#include "search/kdtree.hpp"
#include "search/select.hpp"

namespace {

// Runs fn on a private pool of `threads` threads (1 to 3), made once.
template <class F>
decltype(auto) on_pool(int threads, F&& fn) {
    static api::parallel::PrivatePool one(1), two(2), three(3);
    api::parallel::PrivatePool& pool = threads == 1 ? one : threads == 2 ? two : three;
    return pool.run(fn);
}

// The tree as one thread builds it step by step.
template <class T>
search::KdTree<T> reference_build(const std::vector<T>& x, std::size_t n, std::size_t d) {
    search::KdTree<T> tree;
    tree.n = n;
    tree.d = d;
    tree.points = x;
    tree.perm.assign(n, 0);
    tree.axis.assign(n, 0);
    tree.split.assign(n, T(0));
    std::vector<std::uint32_t> ids(n);
    std::iota(ids.begin(), ids.end(), 0u);
    using Key = decltype(search::order_key(T(0)));
    struct Keyed {
        Key key;
        std::uint32_t id;
    };
    std::vector<Keyed> keyed;
    std::vector<std::pair<std::size_t, std::size_t>> ranges{{0, n}};
    while (!ranges.empty()) {
        auto [lo, hi] = ranges.back();
        ranges.pop_back();
        const std::size_t count = hi - lo;
        T* rows = tree.points.data() + lo * d;
        std::size_t m = lo;
        if (count == 1) {
            tree.perm[lo] = ids[lo];
            tree.split[lo] = rows[0];
        } else {
            std::vector<double> sum(d, 0.0), sumsq(d, 0.0);
            for (std::size_t i = 0; i < count; ++i)
                for (std::size_t j = 0; j < d; ++j) {
                    const double v = std::isfinite(rows[i * d + j]) ? static_cast<double>(rows[i * d + j]) : 0.0;
                    sum[j] += v;
                    sumsq[j] += v * v;
                }
            std::size_t ax = 0;
            double best = 0.0;
            for (std::size_t j = 0; j < d; ++j) {
                const double mean = sum[j] / static_cast<double>(count);
                const double var = sumsq[j] / static_cast<double>(count) - mean * mean;
                if (j == 0 || var > best) ax = j, best = var;
            }
            m = lo + count / 2;
            keyed.resize(count);
            for (std::size_t i = 0; i < count; ++i) keyed[i] = {search::order_key(rows[i * d + ax]), std::uint32_t(i)};
            search::select_nth(keyed.data(), keyed.data() + (m - lo), keyed.data() + count);
            std::vector<std::uint32_t> moved_ids(count);
            std::vector<T> moved(count * d);
            for (std::size_t i = 0; i < count; ++i) {
                moved_ids[i] = ids[lo + keyed[i].id];
                std::copy_n(rows + keyed[i].id * d, d, moved.data() + i * d);
            }
            std::copy(moved_ids.begin(), moved_ids.end(), ids.begin() + static_cast<std::ptrdiff_t>(lo));
            std::copy(moved.begin(), moved.end(), rows);
            tree.perm[m] = ids[m];
            tree.axis[m] = static_cast<std::uint32_t>(ax);
            tree.split[m] = rows[(m - lo) * d + ax];
        }
        if (m + 1 < hi) ranges.push_back({m + 1, hi});
        if (lo < m) ranges.push_back({lo, m});
    }
    tree.position.assign(n, 0);
    for (std::size_t m = 0; m < n; ++m) tree.position[tree.perm[m]] = static_cast<std::uint32_t>(m);
    return tree;
}

template <class T>
bool same_values(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

enum class Kind { Random, Lattice, Duplicated, Special, Sorted };

// n rows of d columns of one kind of data.
template <class T>
std::vector<T> rows_of(Kind kind, std::size_t n, std::size_t d, unsigned seed) {
    std::mt19937 g(seed);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> small(0, 6);
    std::vector<T> x(n * d);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            T& v = x[i * d + j];
            switch (kind) {
                case Kind::Random: v = static_cast<T>(normal(g) * (j + 1)); break;
                case Kind::Lattice: v = static_cast<T>(small(g)); break;
                case Kind::Duplicated: v = i % 3 == 0 || i < 3 ? static_cast<T>(normal(g)) : x[(i / 3) * 3 * d + j]; break;
                case Kind::Special: {
                    const int r = small(g);
                    v = r == 0 ? std::numeric_limits<T>::quiet_NaN()
                        : r == 1 ? T(-0.0)
                        : r == 2 ? T(0)
                        : r == 3 && i % 7 == 0 ? std::numeric_limits<T>::infinity()
                                               : static_cast<T>(normal(g));
                    break;
                }
                case Kind::Sorted: v = static_cast<T>(j == 0 ? double(i) : double(n - i) * 0.5); break;
            }
        }
    return x;
}

// `gapped`: the rows are read through a view whose rows stand one value
// apart (the build then copies them instead of reading them in place).
template <class T>
void compare_builds(Kind kind, std::size_t n, std::size_t d, bool gapped = false) {
    const auto x = rows_of<T>(kind, n, d, static_cast<unsigned>(n * 7 + d));
    const auto want = reference_build(x, n, d);
    std::vector<T> spaced(n * (d + 1), T(-1));
    for (std::size_t i = 0; i < n; ++i) std::copy(x.begin() + i * d, x.begin() + (i + 1) * d, spaced.begin() + i * (d + 1));
    const api::View2D<T> view = gapped ? api::View2D<T>{spaced.data(), n, d, static_cast<std::ptrdiff_t>(d + 1), 1}
                                       : api::View2D<T>::row_major(x.data(), n, d);
    for (int threads : {1, 2, 3}) {
        const auto got = on_pool(threads, [&] { return search::kd_tree_build(view, api::DistanceKind::Euclidean).value(); });
        const bool same = got.perm == want.perm && got.axis == want.axis && same_values(got.split, want.split) &&
                          same_values(got.points, want.points) && got.position == want.position;
        if (!same)
            std::fprintf(stderr, "kd-tree build differs: kind %d, %zu x %zu%s, %s, %d threads\n", int(kind), n, d,
                         gapped ? " gapped" : "", sizeof(T) == 4 ? "f32" : "f64", threads);
        EXPECT(same);
    }
}

}  // namespace

TEST(kd_tree_build_matches_serial_reference) {
    // Large enough for the pool's split nodes (whose keys and moves go on
    // the pool from 65536 points: the roots of 65536 and 70000 rows, the
    // children of 140000) and the blockwise partition, and small shapes for
    // the single-thread path.
    for (Kind kind : {Kind::Random, Kind::Lattice, Kind::Duplicated, Kind::Special, Kind::Sorted}) {
        for (std::size_t d : {1, 2, 3, 5}) {
            compare_builds<double>(kind, 70000, d);
            compare_builds<float>(kind, 70000, d);
            compare_builds<double>(kind, 1000, d);
        }
        compare_builds<float>(kind, 65536, 2);
        compare_builds<double>(kind, 140000, 2);
    }
    compare_builds<double>(Kind::Random, 70000, 3, true);
    compare_builds<float>(Kind::Duplicated, 70000, 2, true);
    compare_builds<float>(Kind::Lattice, 1, 2);
    compare_builds<double>(Kind::Random, 2, 3);
}

namespace {

// Keys of n elements of one kind (the order keys of doubles, as the
// kd-tree build selects on): `distinct` values (0: any), sorted, reversed,
// or with NaNs, infinities and signed zeros among them.
enum class KeyKind { Shuffled, Sorted, Reversed, Special };

struct SelectKeyed {
    std::uint64_t key;
    std::uint32_t id;
};

std::vector<SelectKeyed> keys_of(KeyKind kind, std::size_t n, std::uint32_t distinct, std::mt19937& rng) {
    std::vector<SelectKeyed> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        double x = distinct == 0 ? std::ldexp(double(rng()), -16) - 32768.0 : double(rng() % distinct);
        if (kind == KeyKind::Special) {
            const std::uint32_t r = rng() % 8;
            x = r == 0 ? std::numeric_limits<double>::quiet_NaN()
                : r == 1 ? -0.0
                : r == 2 ? 0.0
                : r == 3 ? -std::numeric_limits<double>::infinity()
                : r == 4 && i % 5 == 0 ? std::numeric_limits<double>::infinity() : x;
        }
        v[i] = {search::order_key(x), static_cast<std::uint32_t>(i)};
    }
    auto by_key = [](const SelectKeyed& a, const SelectKeyed& b) { return a.key < b.key; };
    if (kind == KeyKind::Sorted) std::sort(v.begin(), v.end(), by_key);
    if (kind == KeyKind::Reversed) std::sort(v.rbegin(), v.rend(), by_key);
    return v;
}

}  // namespace

TEST(select_nth_orders_the_range_around_the_rank) {
    // Few distinct keys (long runs of ties, all equal), many, sorted,
    // reversed and NaN-bearing input, at lengths on both sides of the
    // blockwise partition's limit, every rank class: the selected key has
    // its rank, keys before it are not greater, keys after it not less, and
    // nothing is lost.
    std::mt19937 rng(7);
    for (std::size_t n : {1, 2, 3, 63, 64, 65, 129, 1000, 4099, 50000})
        for (std::uint32_t distinct : {1u, 2u, 7u, 1000u, 0u})
            for (KeyKind kind : {KeyKind::Shuffled, KeyKind::Sorted, KeyKind::Reversed, KeyKind::Special}) {
                const auto v = keys_of(kind, n, distinct, rng);
                std::vector<std::uint64_t> sorted(n);
                for (std::size_t i = 0; i < n; ++i) sorted[i] = v[i].key;
                std::sort(sorted.begin(), sorted.end());
                for (std::size_t rank : {std::size_t{0}, n / 3, n / 2, n - 1}) {
                    std::vector<SelectKeyed> w = v;
                    search::select_nth(w.data(), w.data() + rank, w.data() + n);
                    bool ok = w[rank].key == sorted[rank];
                    for (std::size_t i = 0; i < rank; ++i) ok = ok && !(w[rank].key < w[i].key);
                    for (std::size_t i = rank + 1; i < n; ++i) ok = ok && !(w[i].key < w[rank].key);
                    std::vector<std::uint32_t> ids(n);
                    for (std::size_t i = 0; i < n; ++i) ids[i] = w[i].id;
                    std::sort(ids.begin(), ids.end());
                    for (std::size_t i = 0; i < n; ++i) ok = ok && ids[i] == i;
                    EXPECT(ok);
                }
            }
}
