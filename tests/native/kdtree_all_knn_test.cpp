// The k-nearest searches of every point of a kd-tree (kd_tree_knn_all, the
// points of a subtree offered their own subtree before their walks, buckets
// measured a panel at a time) against one plain kd_tree_knn search per
// point: the same lists, ties of the k-th distance included, ids and
// distances bit for bit, on normal, tied lattice, duplicated and distinct
// grid data, 1, 2, 3, 5, 8 and 11 columns (the narrow and the wide
// buckets, the eight-lane sums' blocks), the three kd metrics, both
// precisions, at pool sizes 1, 2 and 3, on every tier.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "api/parallel.hpp"
#include "api/private_pool.hpp"
#include "harness.hpp"
#include "search/heaps.hpp"
#include "search/kd_all_knn.hpp"
#include "search/kdtree.hpp"
#include "tiers.hpp"

namespace {

enum class Kind { Normal, Lattice, Duplicated, Grid };

template <class T>
std::vector<T> rows_of(Kind kind, std::size_t n, std::size_t d, unsigned seed) {
    std::mt19937 g(seed);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> small(0, 4);
    std::vector<T> x(n * d);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            T& v = x[i * d + j];
            switch (kind) {
                case Kind::Normal: v = static_cast<T>(normal(g)); break;
                case Kind::Lattice: v = static_cast<T>(small(g)); break;
                // Every row three times (the copies spread over the ids).
                case Kind::Duplicated: v = i < n / 3 ? static_cast<T>(normal(g)) : x[(i % (n / 3)) * d + j]; break;
                // Distinct points of an integer grid: many equal distances,
                // no equal rows (the digits of i in base 6, then i itself).
                case Kind::Grid: {
                    std::size_t rest = i;
                    for (std::size_t s = 0; s < j; ++s) rest /= 6;
                    v = static_cast<T>(j + 1 == d ? rest : rest % 6);
                    break;
                }
            }
        }
    return x;
}

// The sorted list of every point's search, by position.
template <class T>
using Lists = std::vector<std::vector<search::Neighbor<T>>>;

template <class T, class M>
Lists<T> plain_lists(const search::KdTree<T>& tree, std::uint64_t k) {
    Lists<T> out(tree.n);
    search::KnnHeap<T> heap;
    search::KdScratch<T> scratch;
    const search::KdOwnRows<T> rows{&tree};
    for (std::size_t m = 0; m < tree.n; ++m) {
        search::kd_tree_knn<T, M>(tree, rows, std::span<const T>(tree.row_at_position(m), tree.d), k, heap, scratch);
        const auto list = heap.sort_in_place();
        out[m].assign(list.begin(), list.end());
    }
    return out;
}

template <class T, class M>
Lists<T> all_lists(const search::KdTree<T>& tree, std::uint64_t k) {
    Lists<T> out(tree.n);
    const auto stopped = search::kd_tree_knn_all<T, M, search::KnnHeap<T>>(
        tree, k, [](search::KnnHeap<T>&, std::uint32_t) {},
        [&](search::KnnHeap<T>& heap, std::uint32_t m) {
            const auto list = heap.sort_in_place();
            out[m].assign(list.begin(), list.end());
        });
    EXPECT(!stopped);
    return out;
}

template <class T>
bool same_lists(const Lists<T>& a, const Lists<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t m = 0; m < a.size(); ++m) {
        if (a[m].size() != b[m].size()) return false;
        for (std::size_t i = 0; i < a[m].size(); ++i)
            if (a[m][i].index != b[m][i].index ||
                std::memcmp(&a[m][i].distance, &b[m][i].distance, sizeof(T)) != 0)
                return false;
    }
    return true;
}

template <class T>
void compare(Kind kind, std::size_t n, std::size_t d, api::DistanceKind metric, std::uint64_t k) {
    const auto x = rows_of<T>(kind, n, d, static_cast<unsigned>(n * 31 + d * 7 + k));
    const auto view = api::View2D<T>::row_major(x.data(), n, d);
    const auto tree = search::kd_tree_build(view, metric).value();
    search::with_kd_metric<T>(metric, [&](auto kd) {
        using M = decltype(kd);
        const Lists<T> want = plain_lists<T, M>(tree, k);
        tiers::for_each_tier([&] {
            for (int threads : {1, 2, 3}) {
                api::parallel::PrivatePool pool(static_cast<std::size_t>(threads));
                const Lists<T> got = pool.run([&] { return all_lists<T, M>(tree, k); });
                const bool same = same_lists(got, want);
                if (!same)
                    std::fprintf(stderr,
                                 "all k-nearest lists differ: kind %d, %zu x %zu, metric %d, k %llu, %s, %d threads, "
                                 "tier %d\n",
                                 int(kind), n, d, int(metric), static_cast<unsigned long long>(k),
                                 sizeof(T) == 4 ? "f32" : "f64", threads, static_cast<int>(math::cpu::tier()));
                EXPECT(same);
            }
        });
    });
}

}  // namespace

TEST(kd_tree_knn_all_matches_one_search_per_point) {
    for (Kind kind : {Kind::Normal, Kind::Lattice, Kind::Duplicated, Kind::Grid})
        for (std::size_t d : {1, 2, 3, 5, 8, 11}) {
            compare<double>(kind, 3000, d, api::DistanceKind::Euclidean, 9);
            compare<float>(kind, 3000, d, api::DistanceKind::Euclidean, 9);
            compare<double>(kind, 1000, d, api::DistanceKind::SqEuclidean, 1);
            compare<float>(kind, 1000, d, api::DistanceKind::Manhattan, 25);
        }
    // Trees of a single leaf or batch, k beyond the point count, and none.
    for (std::size_t n : {1, 2, 12, 13, 32, 33})
        for (std::uint64_t k : {0, 1, 3, 40}) {
            compare<double>(Kind::Normal, n, 2, api::DistanceKind::Euclidean, k);
            compare<float>(Kind::Lattice, n, 3, api::DistanceKind::Euclidean, k);
        }
}
