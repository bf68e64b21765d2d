// Neighbour search at the core level: the collector and heaps, the trees
// against brute force (full k-nearest lists with their ties, range lists and
// their tie orders), the caches, the all-points lists and the priority
// searchers that Python cannot reach.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "api/interrupt.hpp"
#include "api/pairwise.hpp"
#include "api/parallel.hpp"
#include "api/private_pool.hpp"
#include "harness.hpp"
#include "search/batch.hpp"
#include "search/coordinate_sweep.hpp"
#include "search/heaps.hpp"
#include "search/index.hpp"
#include "search/priority.hpp"
#include "search/rows.hpp"

namespace {

using api::DistanceKind;
using search::IndexKind;
using search::Neighbor;
using search::NeighborList;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
struct Data {
    std::vector<T> values;
    std::size_t n, d;
    api::View2D<T> view() const { return api::View2D<T>::row_major(values.data(), n, d); }
};

template <class T>
Data<T> random_rows(std::size_t n, std::size_t d, unsigned seed) {
    std::mt19937 g(seed);
    std::normal_distribution<double> nd;
    Data<T> x{std::vector<T>(n * d), n, d};
    for (auto& v : x.values) v = static_cast<T>(nd(g));
    return x;
}

// Points of a small integer grid: many equal distances.
template <class T>
Data<T> grid_data(std::size_t side) {
    Data<T> x{{}, side * side, 2};
    for (std::size_t i = 0; i < side; ++i)
        for (std::size_t j = 0; j < side; ++j) {
            x.values.push_back(static_cast<T>(i));
            x.values.push_back(static_cast<T>(j));
        }
    return x;
}

// Every point at distance <= the k-th smallest, sorted by (distance, index).
template <class T>
NeighborList<T> brute_knn(const Data<T>& x, std::span<const T> q, DistanceKind kind, std::uint64_t k) {
    const auto& dist = api::shared_distance<T>(kind);
    NeighborList<T> all;
    for (std::size_t j = 0; j < x.n; ++j) all.push_back({j, dist.distance(q, api::row(x.view(), j))});
    search::sort_by_distance_then_index(std::span<Neighbor<T>>(all));
    if (k == 0) return {};
    return search::knn_with_ties<T>(k, all);
}

template <class T>
NeighborList<T> brute_range(const Data<T>& x, std::span<const T> q, DistanceKind kind, T radius) {
    const auto& dist = api::shared_distance<T>(kind);
    NeighborList<T> out;
    for (std::size_t j = 0; j < x.n; ++j) {
        T v = dist.distance(q, api::row(x.view(), j));
        if (v <= radius) out.push_back({j, v});
    }
    search::sort_by_distance_then_index(std::span<Neighbor<T>>(out));
    return out;
}

template <class T>
search::SearchIndex<T> build(IndexKind kind, const Data<T>& x, DistanceKind dist, std::uint64_t seed = 0) {
    switch (kind) {
        case IndexKind::KdTree: return search::build_kd_tree<T>(x.view(), dist).value();
        case IndexKind::VPTree: return search::build_vp_tree<T>(x.view(), dist, seed).value();
        case IndexKind::CoverTree: return search::build_cover_tree<T>(x.view(), dist, seed).value();
        case IndexKind::LinearScan: break;
    }
    auto index = search::build_linear_scan<T>(x.view(), dist);
    (void)search::add_cache(index, x.view(), 0);
    return index;
}

template <class T>
bool same_set(const NeighborList<T>& a, const NeighborList<T>& b) {
    if (a.size() != b.size()) return false;
    auto key = [](const NeighborList<T>& l) {
        std::vector<std::pair<std::uint64_t, T>> v;
        for (auto& e : l) v.push_back({e.index, e.distance});
        std::sort(v.begin(), v.end());
        return v;
    };
    return key(a) == key(b);
}

template <class T>
bool ascending(const NeighborList<T>& l) {
    for (std::size_t i = 1; i < l.size(); ++i)
        if (l[i].distance < l[i - 1].distance) return false;
    return true;
}

constexpr IndexKind kKinds[] = {IndexKind::LinearScan, IndexKind::VPTree, IndexKind::CoverTree, IndexKind::KdTree};

}  // namespace

TEST(knn_heap_keeps_ties_and_bound) {
    search::KnnHeap<double> h;
    h.reset(0, 0);
    EXPECT(std::isinf(h.push(1, 1.0)));
    EXPECT(h.into_sorted().empty());

    // k = 2: 5 and 3 fill it (bound 5); another 5 is a tie, 7 is dropped; a
    // second 3 displaces the 5 and the new k-th distance 3 < 5 empties the
    // ties.
    h.reset(2, 2);
    EXPECT(std::isinf(h.push(0, 5.0)));
    EXPECT_EQ(h.push(1, 3.0), 5.0);
    EXPECT_EQ(h.push(2, 5.0), 5.0);  // equal to the bound: a tie
    EXPECT_EQ(h.push(3, 7.0), 5.0);  // dropped
    EXPECT_EQ(h.push(4, 3.0), 3.0);
    auto l = h.into_sorted();
    EXPECT((l == NeighborList<double>{{1, 3.0}, {4, 3.0}}));

    // A displaced entry joins the ties when the new top has its distance.
    h.reset(2, 2);
    h.push(0, 4.0);
    h.push(1, 4.0);
    EXPECT_EQ(h.push(2, 1.0), 4.0);
    l = h.into_sorted();
    EXPECT((l == NeighborList<double>{{2, 1.0}, {0, 4.0}, {1, 4.0}}));

    // NaN comes after every number: offered to a heap full of numbers it is
    // dropped, and +inf displaces it.
    h.reset(1, 1);
    h.push(0, 1.0);
    EXPECT_EQ(h.push(1, kNaN), 1.0);
    l = h.into_sorted();
    EXPECT((l == NeighborList<double>{{0, 1.0}}));
    h.reset(2, 2);
    h.push(0, kNaN);
    h.push(1, 2.0);
    EXPECT(std::isinf(h.push(2, kInf)));
    l = h.into_sorted();
    EXPECT(l.size() == 2 && l[0].index == 1 && l[1].index == 2);

    // A NaN k-th distance prunes nothing (the bound is +inf), and every
    // further NaN ties with it.
    h.reset(2, 2);
    h.push(3, kNaN);
    EXPECT(std::isinf(h.push(0, 1.0)));
    EXPECT(std::isinf(h.push(1, kNaN)));
    l = h.into_sorted();
    EXPECT(l.size() == 3 && l[0].index == 0 && l[1].index == 1 && l[2].index == 3 && std::isnan(l[2].distance));
}

TEST(knn_with_ties_prefix_rule) {
    const NeighborList<double> list{{3, 0.0}, {1, 1.0}, {0, 2.0}, {2, 2.0}, {5, 3.0}};
    EXPECT((search::knn_with_ties<double>(1, list) == NeighborList<double>{{3, 0.0}}));
    EXPECT(search::knn_with_ties<double>(3, list).size() == 4);  // the tie at 2.0 comes along
    EXPECT(search::knn_with_ties<double>(9, list).size() == 5);
    EXPECT(search::knn_with_ties<double>(2, NeighborList<double>{}).empty());
    // NaN entries come last; a NaN at the k-th place ties with every NaN.
    const NeighborList<double> nan_last{{0, 1.0}, {2, kNaN}, {1, kNaN}};
    EXPECT((search::knn_with_ties<double>(1, nan_last) == NeighborList<double>{{0, 1.0}}));
    EXPECT(search::knn_with_ties<double>(2, nan_last).size() == 3);
}

TEST(sift_heap_pop_order) {
    // Equal distances leave by smaller index; the pop sinks the hole along
    // the right child unless the left one strictly precedes it.
    search::NeighborHeap<double> h;
    for (std::uint64_t i : {5, 3, 9, 1, 7}) h.push({i, 2.0});
    h.push({8, 1.0});
    h.push({0, kNaN});
    std::vector<std::uint64_t> order;
    Neighbor<double> e;
    while (h.pop(e)) order.push_back(e.index);
    // NaN comes after every number.
    EXPECT((order == std::vector<std::uint64_t>{8, 1, 3, 5, 7, 9, 0}));

    struct ByBound {
        bool operator()(const search::CoverQueueEntry<double>& a, const search::CoverQueueEntry<double>& b) const {
            return a.bound < b.bound;
        }
    };
    search::BinaryHeap<search::CoverQueueEntry<double>, ByBound> q;
    for (std::uint32_t i = 0; i < 6; ++i) q.push({i < 3 ? 1.0 : 0.5, i, 0.0, true});
    std::vector<std::uint32_t> nodes;
    search::CoverQueueEntry<double> c;
    while (q.pop(c)) nodes.push_back(c.node);
    EXPECT((nodes == std::vector<std::uint32_t>{3, 5, 4, 2, 1, 0}));
}

template <class T>
void aside_store_against_a_sorted_list(unsigned seed) {
    // Keys from many binades, exact repeats and 0; limits that mostly grow
    // and sometimes fall back; keys pushed below the last limit (a stream
    // over a tree whose bounds do not hold can bring them).
    std::mt19937_64 rng(seed);
    const T pool[] = {T(0), T(1e-30), T(3e-30), T(0.5), T(0.75), T(1), T(1), T(2), T(1e3), T(1e30), T(3e30)};
    auto draw = [&]() -> T {
        const std::uint64_t r = rng();
        if (r % 3 == 0) return pool[(r >> 8) % std::size(pool)];
        return std::ldexp(T(1) + static_cast<T>((r >> 16) % 1000) / T(1000), static_cast<int>((r >> 40) % 160) - 80);
    };
    search::CoverAsideStore<Neighbor<T>, T, search::CoverDistanceKey> store;
    std::vector<Neighbor<T>> model;
    std::uint64_t id = 0;
    T limit = T(0);
    for (int round = 0; round < 2; ++round) {
        store.clear();
        model.clear();
        for (int step = 0; step < 3000; ++step) {
            const std::uint64_t op = rng() % 10;
            if (op < 6) {
                T k = draw();
                if (op == 0) k = std::fmin(k, limit);  // at or below the last limit
                else if (k < limit) k = limit + k;
                store.push({id, k});
                model.push_back({id, k});
                ++id;
            } else {
                const T next = op == 6 ? draw() : std::fmax(limit, draw());
                limit = next;
                // Keep the entries above the limit and the odd ones at it.
                const auto keep = [&](const Neighbor<T>& e) {
                    return e.distance > limit || (e.distance == limit && e.index % 2 == 1);
                };
                store.take_upto(limit, keep);
                std::erase_if(model, [&](const Neighbor<T>& e) { return e.distance <= limit && !keep(e); });
            }
            T least = std::numeric_limits<T>::infinity();
            for (const auto& e : model) least = std::fmin(least, e.distance);
            EXPECT_EQ(store.empty(), model.empty());
            EXPECT_BITS(store.least(), least);
        }
        std::vector<Neighbor<T>> held;
        store.take_upto(std::numeric_limits<T>::infinity(), [&](const Neighbor<T>& e) {
            held.push_back(e);
            return false;
        });
        EXPECT(store.empty());
        const auto by_index = [](const Neighbor<T>& a, const Neighbor<T>& b) { return a.index < b.index; };
        std::sort(held.begin(), held.end(), by_index);
        std::sort(model.begin(), model.end(), by_index);
        EXPECT(held == model);
    }
}

TEST(cover_aside_store_holds_what_a_sorted_list_holds) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
        aside_store_against_a_sorted_list<double>(seed);
        aside_store_against_a_sorted_list<float>(seed);
    }
}

TEST(sift_bound_heap_pops_as_the_sift_heap) {
    // The same pushes and pops on both heaps, bounds from a few values so
    // that most are tied (NaN among them), sizes that cross the two-level
    // sinking: the entries must come out in the same order.
    struct Entry {
        double bound;
        std::uint32_t id;
    };
    struct ByBound {
        bool operator()(const Entry& a, const Entry& b) const { return a.bound < b.bound; }
    };
    const double values[] = {0.0, 0.5, 1.0, 1.0, 2.0, kNaN};
    for (unsigned seed = 0; seed < 20; ++seed) {
        std::mt19937 rng(seed);
        search::BinaryHeap<Entry, ByBound> want;
        search::SplitBinaryHeap<double, std::uint32_t> got;
        std::uint32_t next = 0;
        const std::size_t steps = 200 + 400 * (seed % 4);
        // Pushes and pops in a random mix, then pops until both are empty.
        for (std::size_t step = 0; step < 2 * steps; ++step) {
            if (step < steps && rng() % 5 < 3) {
                const double b = values[rng() % (seed % 2 ? 6 : 5)];
                want.push({b, next});
                got.push(b, next);
                ++next;
                continue;
            }
            Entry e{};
            double bound = 0;
            std::uint32_t id = 0;
            const bool a = want.pop(e), b = got.pop(bound, id);
            if (a != b || (a && (e.id != id || std::memcmp(&e.bound, &bound, sizeof bound) != 0))) {
                EXPECT(false);
                return;
            }
            EXPECT(want.size() == got.size());
            if (!want.empty()) {
                const double top = got.top_bound();
                EXPECT(std::memcmp(&want.top().bound, &top, sizeof top) == 0);
            }
        }
        EXPECT(got.empty());
    }
}

TEST(every_kind_finds_the_brute_force_lists) {
    const auto x = random_rows<double>(300, 3, 1);
    const auto grid = grid_data<double>(7);
    const DistanceKind dists[] = {DistanceKind::Euclidean, DistanceKind::Manhattan, DistanceKind::Chebyshev,
                                  DistanceKind::SqEuclidean};
    for (const auto* data : {&x, &grid}) {
        for (IndexKind kind : kKinds) {
            for (DistanceKind dk : dists) {
                if (kind == IndexKind::KdTree && dk == DistanceKind::Chebyshev) continue;
                if ((kind == IndexKind::VPTree || kind == IndexKind::CoverTree) && !api::distance_is_metric(dk))
                    continue;
                const auto index = build(kind, *data, dk);
                search::SearchContext<double> ctx(data->view(), &api::shared_distance<double>(dk));
                for (std::size_t i = 0; i < data->n; i += 7) {
                    auto q = search::SearchQuery<double>::of_row(ctx, i);
                    for (std::uint64_t k : {0, 1, 4, 9, 1000}) {
                        auto got = search::search_knn(index, q, k);
                        auto want = brute_knn(*data, api::row(data->view(), i), dk, k);
                        if (got != want) {
                            EXPECT(got == want);
                            return;
                        }
                    }
                    for (double r : {0.0, 1.0, 2.5}) {
                        auto got = search::search_range(index, q, r);
                        auto want = brute_range(*data, api::row(data->view(), i), dk, r);
                        const bool index_order = kind == IndexKind::KdTree || kind == IndexKind::LinearScan;
                        if (index_order ? got != want : !(same_set(got, want) && ascending(got))) {
                            EXPECT(false);
                            return;
                        }
                    }
                }
            }
        }
    }
}

TEST(range_radius_edge_cases) {
    const auto x = grid_data<double>(4);
    for (IndexKind kind : kKinds) {
        const auto index = build(kind, x, DistanceKind::Euclidean);
        search::SearchContext<double> ctx(x.view(), &api::shared_distance<double>(DistanceKind::Euclidean));
        auto q = search::SearchQuery<double>::of_row(ctx, 5);
        EXPECT(search::search_range(index, q, kNaN).empty());
        EXPECT(search::search_range(index, q, -1.0).empty());
        // -0.0: the kd-tree finds nothing for a radius with its sign bit
        // set; the others keep the point at distance 0 (0 <= -0.0).
        const auto zero = search::search_range(index, q, -0.0);
        EXPECT_EQ(zero.size(), kind == IndexKind::KdTree ? 0u : 1u);
        EXPECT_EQ(search::search_range(index, q, kInf).size(), x.n);
    }
}

TEST(cache_answers_like_a_search) {
    const auto x = grid_data<float>(6);
    for (IndexKind kind : kKinds) {
        auto index = build(kind, x, DistanceKind::Euclidean);
        auto cached = build(kind, x, DistanceKind::Euclidean);
        EXPECT(search::add_cache(cached, x.view(), 5).ok());
        EXPECT_EQ(cached.cache->cache_k, 5u);
        EXPECT_EQ(cached.cache->lists.size(), x.n);
        search::SearchContext<float> ctx(x.view(), &api::shared_distance<float>(DistanceKind::Euclidean));
        for (std::size_t i = 0; i < x.n; ++i) {
            auto q = search::SearchQuery<float>::of_row(ctx, i);
            for (std::uint64_t k = 0; k <= 6; ++k) {
                auto want = brute_knn(x, api::row(x.view(), i), DistanceKind::Euclidean, k);
                EXPECT(search::search_knn(cached, q, k) == want);
                if (kind != IndexKind::LinearScan) EXPECT(search::search_knn(index, q, k) == want);
            }
        }
        auto big = build(kind, x, DistanceKind::Euclidean);
        EXPECT(search::add_cache(big, x.view(), 1000).ok());
        EXPECT_EQ(big.cache->cache_k, x.n);
    }
}

TEST(uncached_linear_scan_is_refused_by_search_knn) {
    const auto x = grid_data<double>(3);
    auto index = search::build_linear_scan<double>(x.view(), DistanceKind::Euclidean);
    search::SearchContext<double> ctx(x.view(), &api::shared_distance<double>(DistanceKind::Euclidean));
    auto q = search::SearchQuery<double>::of_row(ctx, 0);
    EXPECT_CHECK_FAILS(search::search_knn(index, q, 0), "LinearScan SearchIndex cannot be used for outlier/HDBSCAN kNN");
    EXPECT_CHECK_FAILS(search::search_range(index, q, 1.0), "LinearScan SearchIndex cannot be used for outlier/HDBSCAN range search");
    // A context with fewer rows than the index: the row check fails.
    auto cached = build(IndexKind::VPTree, x, DistanceKind::Euclidean);
    const api::View2D<double> short_view = api::View2D<double>::row_major(x.values.data(), 2, 2);
    search::SearchContext<double> short_ctx(short_view, &api::shared_distance<double>(DistanceKind::Euclidean));
    auto q2 = search::SearchQuery<double>::of_row(short_ctx, 0);
    EXPECT_CHECK_FAILS(search::search_knn(cached, q2, 5), "assertion failed: index < dim");
}

TEST(fit_checks_name_both_sizes) {
    const auto x = grid_data<double>(3);
    auto vp = build(IndexKind::VPTree, x, DistanceKind::Euclidean);
    auto bad = search::check_data_fits(vp, 8, 2, "data");
    EXPECT(!bad.ok() && bad.error().message == "data has shape (8, 2) but the index was built on data of shape (9, 2)");
    auto cols = search::check_data_fits(vp, std::nullopt, 3, "query");
    EXPECT(!cols.ok() && cols.error().message.find("3 columns") != std::string::npos &&
           cols.error().message.find("2 columns") != std::string::npos);
    EXPECT(search::check_data_fits(vp, 9, 2, "data").ok());
    EXPECT(!search::check_distance_fits(vp, DistanceKind::Manhattan, true).ok());
    EXPECT(search::check_distance_fits(vp, DistanceKind::Euclidean, true).ok());
    auto kd = build(IndexKind::KdTree, x, DistanceKind::Euclidean);
    EXPECT(search::check_distance_fits(kd, DistanceKind::Manhattan, true).ok());
    EXPECT(!search::check_distance_fits(kd, DistanceKind::Manhattan, false).ok());
    auto refused = search::check_build_distance(IndexKind::CoverTree, DistanceKind::Cosine);
    EXPECT(!refused.ok() && refused.error().kind == api::ErrorKind::Value &&
           refused.error().message.find("accepted: euclidean, manhattan, chebyshev") != std::string::npos);
}

TEST(cover_tree_construction_rules) {
    EXPECT_EQ(search::cover_tree_min_level(1.5), -1747);
    EXPECT_BITS(search::cover_tree_power(1.5, 3), 3.375);
    EXPECT_BITS(search::cover_tree_power(1.5, -2), 1.0 / 2.25);
    EXPECT_BITS(search::cover_tree_power(1.5, 0), 1.0);

    // One point: a single node.
    Data<double> one{{2.0, 3.0}, 1, 2};
    auto single = search::cover_tree_new(one.view(), DistanceKind::Euclidean, 1.5, 0).value();
    EXPECT(single.size() == 1 && single[0].leaves.empty() && single[0].children.empty());
    // All points on the root: one leaf node holding them, radius 0.
    Data<double> same{{1, 1, 1, 1, 1, 1}, 3, 2};
    auto flat = search::cover_tree_new(same.view(), DistanceKind::Euclidean, 1.5, 1).value();
    EXPECT(flat.size() == 1 && flat[0].leaves.size() == 2 && flat[0].radius == 0.0);
    // Two points: the root with one leaf and no self child.
    Data<double> two{{0, 0, 3, 4}, 2, 2};
    auto pair = search::cover_tree_new(two.view(), DistanceKind::Euclidean, 1.5, 0).value();
    EXPECT(pair.size() == 1 && pair[0].radius == 5.0 && pair[0].leaves.size() == 1 &&
           pair[0].leaves[0].point == 1 && pair[0].leaves[0].distance == 5.0);

    // Every point once, stored distances as computed, radii cover the subtrees.
    const auto x = random_rows<double>(500, 4, 3);
    auto nodes = search::cover_tree_new(x.view(), DistanceKind::Euclidean, search::cover_tree_expansion(4), 17).value();
    const auto& dist = api::shared_distance<double>(DistanceKind::Euclidean);
    auto d = [&](std::uint64_t a, std::uint64_t b) { return dist.distance(api::row(x.view(), a), api::row(x.view(), b)); };
    std::vector<int> seen(x.n, 0);
    std::vector<bool> self(nodes.size(), false);
    for (auto& node : nodes)
        for (std::size_t c = 0; c < node.children.size(); ++c)
            if (nodes[node.children[c]].point == node.point) {
                self[node.children[c]] = true;
                EXPECT_EQ(c, 0u);
            }
    bool ok = nodes.size() < 2 * x.n && nodes[0].point == 17;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!self[i]) ++seen[nodes[i].point];
        for (auto& leaf : nodes[i].leaves) {
            ++seen[leaf.point];
            ok = ok && leaf.distance == d(nodes[i].point, leaf.point) && leaf.distance <= nodes[i].radius;
        }
        for (auto c : nodes[i].children)
            ok = ok && nodes[c].parent_distance == (self[c] ? 0.0 : d(nodes[i].point, nodes[c].point));
    }
    EXPECT(ok);
    EXPECT(std::all_of(seen.begin(), seen.end(), [](int s) { return s == 1; }));
}

TEST(cover_tree_survives_infinite_and_nan_rows) {
    // An infinite coordinate makes distances infinite (and inf - inf NaN);
    // the construction must end, with every point in the tree.
    Data<float> x{{0, 0, 1, 0, 1e20f, 0, std::numeric_limits<float>::infinity(), 1, 2, 2, kNaN, 3, 0.5f, 0.5f},
                  7, 2};
    for (std::uint64_t root : {0, 3, 5}) {
        auto nodes =
            search::cover_tree_new(x.view(), DistanceKind::Euclidean, search::cover_tree_expansion(2), root).value();
        EXPECT(!nodes.empty() && nodes.size() < 2 * x.n);
        auto index = search::build_cover_tree<float>(x.view(), DistanceKind::Euclidean, root).value();
        search::SearchContext<float> ctx(x.view(), &api::shared_distance<float>(DistanceKind::Euclidean));
        auto q = search::SearchQuery<float>::of_row(ctx, 0);
        auto near = search::search_knn(index, q, 2);
        EXPECT(near.size() >= 2 && near[0].index == 0 && near[1].index == 6);
    }
    Data<double> all_inf{std::vector<double>(10, kInf), 5, 2};
    EXPECT(!search::cover_tree_new(all_inf.view(), DistanceKind::Euclidean, 1.5, 0).value().empty());
}

TEST(vp_tree_shape_and_seed) {
    const auto x = random_rows<double>(6, 2, 5);
    math::Pcg32 g = math::pcg32_from_seed(0);
    auto tree = search::vp_tree_build(x.view(), DistanceKind::Euclidean, g).value();
    // Left child [1, 3) of two points, right child [3, 6) of three; the
    // root's interval is never set.
    EXPECT(std::isnan(tree.intervals[0].lo));
    const auto& dist = api::shared_distance<double>(DistanceKind::Euclidean);
    auto d = [&](std::size_t a, std::size_t b) {
        return dist.distance(api::row(x.view(), tree.indices[a]), api::row(x.view(), tree.indices[b]));
    };
    EXPECT(tree.intervals[1].lo == std::min(d(0, 1), d(0, 2)) && tree.intervals[1].hi == std::max(d(0, 1), d(0, 2)));
    EXPECT(tree.intervals[1].hi <= tree.intervals[3].lo);
    math::Pcg32 g2 = math::pcg32_from_seed(0);
    auto again = search::vp_tree_build(x.view(), DistanceKind::Euclidean, g2).value();
    EXPECT(again.indices == tree.indices);
    Data<double> none{{}, 0, 2};
    math::Pcg32 g3 = math::pcg32_from_seed(0);
    EXPECT_CHECK_FAILS((void)search::vp_tree_build(none.view(), DistanceKind::Euclidean, g3),
                       "Data set must contain at least one point.");
}

namespace {

// The vantage-point build as one plain walk: every node picks its vantage
// point from five drawn candidates (largest spread of the distances to the
// other four), sorts the other points stably by their distance to it and
// halves. The fast build (draws made ahead, subtrees in parallel, radix
// sorts) must give this tree bit for bit.
// Runs fn inside a private pool of `threads` threads.
template <class F>
auto with_pool(int threads, F&& fn) {
    api::parallel::PrivatePool pool(static_cast<std::size_t>(threads));
    return pool.run(std::forward<F>(fn));
}

template <class T>
search::VpTree<T> reference_vp_tree(const api::View2D<T>& data, DistanceKind kind, math::Pcg32& rng) {
    return api::with_distance<T>(kind, [&](auto kernel) {
        using K = decltype(kernel);
        auto dist = [&](std::uint32_t a, std::uint32_t b) { return K::eval(data.row_start(a), data.row_start(b), data.cols); };
        const std::size_t n = data.rows;
        const T nan = std::numeric_limits<T>::quiet_NaN();
        search::VpTree<T> tree;
        tree.indices.assign(n, 0);
        tree.intervals.assign(n, {nan, nan});
        std::vector<std::uint32_t> ids(n);
        std::iota(ids.begin(), ids.end(), std::uint32_t{0});
        struct Frame {
            std::size_t start, end;
            search::VpInterval<T> interval;
        };
        std::vector<Frame> stack{{0, n, {nan, nan}}};
        while (!stack.empty()) {
            const Frame f = stack.back();
            stack.pop_back();
            tree.intervals[f.start] = f.interval;
            const std::size_t c = f.end - f.start;
            if (c == 1) {
                tree.indices[f.start] = ids[f.start];
                continue;
            }
            if (c > 5) {
                const auto drawn = math::sample_distinct_indices(rng, c, 5);
                std::size_t best = 0;
                T best_spread = nan;
                for (std::size_t a = 0; a < 5; ++a) {
                    std::vector<T> ds;
                    for (std::size_t o = 0; o < 5; ++o)
                        if (o != a) ds.push_back(dist(ids[f.start + drawn[a]], ids[f.start + drawn[o]]));
                    std::sort(ds.begin(), ds.end(), search::distance_before<T>);
                    T spread = T(0);
                    for (T v : ds) spread += (v - ds[2]) * (v - ds[2]);
                    spread /= T(4);
                    if (!std::isnan(spread) && (std::isnan(best_spread) || spread > best_spread)) {
                        best = a;
                        best_spread = spread;
                    }
                }
                std::swap(ids[f.start], ids[f.start + drawn[best]]);
            }
            const std::uint32_t vp = ids[f.start];
            tree.indices[f.start] = vp;
            std::vector<std::pair<T, std::uint32_t>> pairs;
            for (std::size_t p = f.start + 1; p < f.end; ++p) pairs.push_back({dist(vp, ids[p]), ids[p]});
            std::stable_sort(pairs.begin(), pairs.end(),
                             [](const auto& a, const auto& b) { return search::distance_before(a.first, b.first); });
            for (std::size_t p = 0; p < pairs.size(); ++p) ids[f.start + 1 + p] = pairs[p].second;
            auto interval_of = [&](std::size_t from, std::size_t to) {
                search::VpInterval<T> iv{T(kInf), T(-kInf)};
                for (std::size_t p = from; p < to; ++p) {
                    const T v = pairs[p - f.start - 1].first;
                    if (v < iv.lo) iv.lo = v;
                    if (v > iv.hi) iv.hi = v;
                }
                return iv;
            };
            const std::size_t mid = search::VpTree<T>::middle(f.start, f.end);
            stack.push_back({mid, f.end, interval_of(mid, f.end)});
            if (f.start + 1 < mid) stack.push_back({f.start + 1, mid, interval_of(f.start + 1, mid)});
        }
        return tree;
    });
}

// Rows of the kinds that meet every branch of the build: spread values,
// lattice points (equal distances everywhere), repeated rows, distances
// equal up to their last bits, and rows with NaN or infinite values.
template <class T>
Data<T> vp_build_rows(const char* kind, std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::normal_distribution<double> nd;
    std::uniform_int_distribution<int> cell(0, 4);
    const std::string k = kind;
    const std::size_t d = 3;
    Data<T> x{std::vector<T>(n * d), n, d};
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            T& v = x.values[i * d + j];
            if (k == "lattice") v = static_cast<T>(cell(g));
            else if (k == "repeated") v = static_cast<T>(i % 7 == 0 ? 0.5 : (i % 3 == 0 ? nd(g) : 1.25));
            // Two tight clusters far apart: the distances across agree in
            // their leading bits and differ in the last ones.
            else if (k == "far_pairs") v = static_cast<T>((i % 2 ? 1e6 : 0.0) + 1e-3 * nd(g));
            else v = static_cast<T>(nd(g));
        }
    if (k == "nan_inf")
        for (std::size_t i = 0; i < n; i += 11) x.values[i * d + (i % d)] = (i % 2 ? T(kNaN) : T(kInf));
    return x;
}

// Groups of builds to compare: every size, distance and seed of a group at
// each of its pool sizes. The large sizes reach the splits of the top levels
// on the pool (from 4096 points) and the nodes whose passes are cut into
// pieces (from 32768).
struct VpBuildCases {
    std::vector<std::size_t> sizes;
    std::vector<DistanceKind> distances;
    std::vector<std::uint64_t> seeds;
    std::vector<int> threads;
};

template <class T>
void expect_vp_build_matches_reference() {
    const VpBuildCases groups[] = {
        {{1, 2, 5, 6, 7, 12, 300, 5000, 9001},
         {DistanceKind::Euclidean, DistanceKind::Manhattan, DistanceKind::Cosine},
         {0, 1, 97},
         {1, 2, 3}},
        {{4095, 4096, 32768, 70001}, {DistanceKind::Euclidean, DistanceKind::Chebyshev}, {5}, {2, 3, 8}},
    };
    const char* kinds[] = {"normal", "lattice", "repeated", "far_pairs", "nan_inf"};
    for (const auto& group : groups)
        for (const char* kind : kinds)
            for (std::size_t n : group.sizes)
                for (DistanceKind distance : group.distances) {
                    const auto x = vp_build_rows<T>(kind, n, static_cast<unsigned>(n));
                    for (std::uint64_t seed : group.seeds) {
                        math::Pcg32 g0 = math::pcg32_from_seed(seed);
                        const auto want = reference_vp_tree(x.view(), distance, g0);
                        for (int threads : group.threads) {
                            math::Pcg32 g = math::pcg32_from_seed(seed);
                            const auto got =
                                with_pool(threads, [&] { return search::vp_tree_build(x.view(), distance, g).value(); });
                            bool same = got.indices == want.indices && got.intervals.size() == want.intervals.size();
                            for (std::size_t p = 0; same && p < got.intervals.size(); ++p)
                                same = harness::same_bits(got.intervals[p].lo, want.intervals[p].lo) &&
                                       harness::same_bits(got.intervals[p].hi, want.intervals[p].hi);
                            // The generator stands where the plain walk left it.
                            math::Pcg32 after = g, want_after = g0;
                            same = same && math::draw_u64(after) == math::draw_u64(want_after);
                            if (!same)
                                std::fprintf(stderr, "vp build differs: %s n=%zu distance=%d seed=%llu threads=%d\n",
                                             kind, n, static_cast<int>(distance),
                                             static_cast<unsigned long long>(seed), threads);
                            EXPECT(same);
                        }
                    }
                }
}

}  // namespace

TEST(vp_tree_build_matches_the_plain_walk) {
    expect_vp_build_matches_reference<float>();
    expect_vp_build_matches_reference<double>();
}

namespace {

// Rows for the cover-tree digests from the raw words of std::mt19937 (fixed
// by the standard, unlike its distributions): uniform values, a coarse
// lattice (ties everywhere), repeated rows, and NaN or infinite values.
template <class T>
Data<T> cover_digest_rows(int kind, std::size_t n, std::size_t d) {
    std::mt19937 g(static_cast<unsigned>(1000 * kind + n + d));
    Data<T> x{std::vector<T>(n * d), n, d};
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            const double u = static_cast<double>(g() >> 5) * 0x1p-27;
            double v = u;
            if (kind == 1) v = static_cast<double>(g() % 4);
            if (kind == 2) v = (i % 5 == 0) ? u : static_cast<double>((i % 3) + j);
            x.values[i * d + j] = static_cast<T>(v);
        }
    if (kind == 3)
        for (std::size_t i = 0; i < n; i += 13) x.values[i * d + (i % d)] = (i % 2 ? T(kNaN) : T(kInf));
    return x;
}

// FNV-1a over every field of every node, in node order.
template <class T>
std::uint64_t cover_digest(const search::CoverTreeNodes<T>& nodes) {
    std::uint64_t h = 1469598103934665603ULL;
    auto mix = [&](std::uint64_t v) {
        for (int b = 0; b < 8; ++b) {
            h ^= (v >> (8 * b)) & 0xff;
            h *= 1099511628211ULL;
        }
    };
    auto bits = [](T v) {
        if constexpr (sizeof(T) == 4) return static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(v));
        else return std::bit_cast<std::uint64_t>(v);
    };
    mix(nodes.size());
    for (const auto& node : nodes) {
        mix(node.point);
        mix(bits(node.radius));
        mix(bits(node.parent_distance));
        mix(node.children.size());
        for (auto c : node.children) mix(c);
        mix(node.leaves.size());
        for (const auto& leaf : node.leaves) {
            mix(leaf.point);
            mix(bits(leaf.distance));
        }
    }
    return h;
}

struct CoverDigestCase {
    int kind;
    std::size_t n, d;
    std::uint64_t seed;
    std::uint64_t f32, f64;  // digests of the tree built one pass after another
};

}  // namespace

// The cover-tree builds (root choice included) give the trees they gave when
// every pass ran one after another, whatever the pool size: the digests were
// taken from that build. The shapes are long enough for the distance passes
// to run on the pool. Both forms of the build: subtrees set aside and built
// side by side, and (DOVARURI_COVER_TREE_POOL_BUILD=off) every subtree in
// turn; rows random (0), on four values (1: ties), repeated (2) and with NaN
// and infinite coordinates (3: the rows with a NaN or an infinity stay out
// of the tree).
TEST(cover_tree_build_keeps_its_trees) {
    const CoverDigestCase cases[] = {
        {0, 3000, 16, 0, 0xd09cb434ab6acfc9ULL, 0x5f297757cfbbcd68ULL},
        {0, 3000, 16, 5, 0xc2f00051a85d5b94ULL, 0xb11d5bdffd7ed381ULL},
        {0, 2000, 32, 0, 0x5e904e141a51ac91ULL, 0xc688da3d4fa89f5eULL},
        {0, 2000, 32, 5, 0x46d13c6f3d3a3fdcULL, 0xc419dbaea33d93eaULL},
        {0, 12000, 3, 0, 0x7ecb7143a6354914ULL, 0xfb4063f3dc93e3d8ULL},
        {0, 12000, 3, 5, 0x0aaddb480eebb735ULL, 0xf52ff72152e40ed2ULL},
        {1, 3000, 16, 0, 0xfe0594be1384c96eULL, 0x5abece07a346b8ccULL},
        {1, 3000, 16, 5, 0x72f1166439b412c6ULL, 0x000efdf9e5180152ULL},
        {1, 2000, 32, 0, 0xf976ec65fc05db91ULL, 0x723948bb0664a60bULL},
        {1, 2000, 32, 5, 0x9511f0ebded6a3abULL, 0xedc25c302773b349ULL},
        {1, 12000, 3, 0, 0xac64398ad92d8eeaULL, 0xfe5fe6154c68a5dbULL},
        {1, 12000, 3, 5, 0x24b2c1a0388f4099ULL, 0xd88fa81d58438fc2ULL},
        {2, 3000, 16, 0, 0x5e914b2f70ad5185ULL, 0x93c024039a0a4cb0ULL},
        {2, 3000, 16, 5, 0x5e914b2f70ad5185ULL, 0x93c024039a0a4cb0ULL},
        {2, 2000, 32, 0, 0xb11acccb420b0ee8ULL, 0x4f3191c57115de12ULL},
        {2, 2000, 32, 5, 0xac6c485b39a2b97fULL, 0x26f3c423be65f829ULL},
        {2, 12000, 3, 0, 0x8a0cbcce5fecc1fdULL, 0xb51af3098c3b018aULL},
        {2, 12000, 3, 5, 0x8a0cbcce5fecc1fdULL, 0xb51af3098c3b018aULL},
        {3, 3000, 16, 0, 0x499b2858a353d229ULL, 0x734be2227107ad78ULL},
        {3, 3000, 16, 5, 0x574565f5d80bab20ULL, 0x7fa14c67a207b489ULL},
        {3, 2000, 32, 0, 0x6a71809f2cc158ddULL, 0xcb76e8171dc95010ULL},
        {3, 2000, 32, 5, 0x87c9534f59fa2af6ULL, 0xf156dca054551d53ULL},
        {3, 12000, 3, 0, 0x3abfaf6d48c31cfcULL, 0xe8a668297c0e1a8dULL},
        {3, 12000, 3, 5, 0x1f23d722cbbb110bULL, 0x2479a6205cc5ccb7ULL},
    };
    for (const auto& c : cases) {
        const auto xf = cover_digest_rows<float>(c.kind, c.n, c.d);
        const auto xd = cover_digest_rows<double>(c.kind, c.n, c.d);
        for (const char* form : {static_cast<const char*>(nullptr), "off"}) {
            harness::EnvSwitch pool_build("DOVARURI_COVER_TREE_POOL_BUILD", form);
            for (int threads : {1, 2, 3}) {
                const auto a = with_pool(threads, [&] {
                    return search::build_cover_tree<float>(xf.view(), DistanceKind::Euclidean, c.seed).value();
                });
                const auto b = with_pool(threads, [&] {
                    return search::build_cover_tree<double>(xd.view(), DistanceKind::Euclidean, c.seed).value();
                });
                EXPECT_EQ(cover_digest(search::cover_nodes(a)), c.f32);
                EXPECT_EQ(cover_digest(search::cover_nodes(b)), c.f64);
            }
        }
    }
}

TEST(kd_tree_limits) {
    Data<double> flat{std::vector<double>(0), 3, 0};
    EXPECT_CHECK_FAILS((void)search::build_kd_tree<double>(flat.view(), DistanceKind::Euclidean),
                       "cannot index zero-dimensional points");
    Data<double> none{{}, 0, 0};
    auto empty = search::build_kd_tree<double>(none.view(), DistanceKind::Euclidean).value();
    search::SearchContext<double> ctx(none.view(), nullptr);
    std::vector<double> p;
    EXPECT(search::search_knn(empty, search::SearchQuery<double>::of_point(ctx, p), 3).empty());
    Data<double> one{{4.0, -1.0}, 1, 2};
    auto tree = search::kd_tree_build(one.view(), DistanceKind::Euclidean).value();
    EXPECT(tree.split[0] == 4.0 && tree.axis[0] == 0);
}

TEST(interrupted_builds_return_the_interruption) {
    // With the flag set every tree build and the pairwise distances stop at
    // their first check and say so, on one thread and on the pool. The
    // kd-tree and the vantage-point tree build their nodes on the first
    // search: that build stops and leaves them unbuilt.
    const auto x = random_rows<double>(3000, 4, 9);
    std::vector<double> out(3000 * 3000);
    for (int threads : {1, 3}) {
        with_pool(threads, [&] {
            api::interrupt_flag.store(1);
            const auto e = DistanceKind::Euclidean;
            auto cover = search::build_cover_tree<double>(x.view(), e, 0);
            EXPECT(!cover.ok() && cover.error().message == "interrupted");
            for (auto index : {search::build_kd_tree<double>(x.view(), e), search::build_vp_tree<double>(x.view(), e, 0)}) {
                EXPECT(index.ok() && !search::nodes_built(*index));
                auto made = search::ensure_nodes(*index);
                EXPECT(!made.ok() && made.error().message == "interrupted" && !search::nodes_built(*index));
            }
            auto square = api::square_distances_into<double>(x.view(), DistanceKind::Euclidean, out.data());
            auto condensed = api::condensed_distances_into<double>(x.view(), DistanceKind::Euclidean, out.data());
            EXPECT(!square.ok() && !condensed.ok() && condensed.error().message == "interrupted");
            api::interrupt_flag.store(0);
            auto kd = search::build_kd_tree<double>(x.view(), DistanceKind::Euclidean);
            EXPECT(kd.ok() && search::ensure_nodes(*kd).ok() && search::nodes_built(*kd));
            return 0;
        });
    }
}

// The completed builds of the nodes of a kd-tree or a vantage-point tree.
std::uint64_t node_builds(const search::SearchIndex<double>& index) {
    if (const auto* kd = std::get_if<search::KdIndex<double>>(&index.state)) return kd->nodes->builds;
    return std::get<search::VpIndex<double>>(index.state).nodes->builds;
}

TEST(searches_and_row_loops_over_unbuilt_nodes) {
    // A search that meets an interrupted build of its index's nodes throws
    // the interruption as api::Interrupted (a refused allocation would be a
    // std::bad_alloc, so the two never mix); the row loop over an index
    // builds the nodes before its first row, returns a stopped build as its
    // error without running a row, and builds them once.
    const auto x = random_rows<double>(3000, 4, 11);
    search::SearchContext<double> ctx(x.view(), &api::shared_distance<double>(DistanceKind::Euclidean));
    for (int threads : {1, 3}) {
        for (IndexKind kind : {IndexKind::KdTree, IndexKind::VPTree}) {
            with_pool(threads, [&] {
                const auto index = build(kind, x, DistanceKind::Euclidean);
                api::interrupt_flag.store(1);
                std::string thrown;
                try {
                    search::search_knn(index, search::SearchQuery<double>::of_row(ctx, 0), 3);
                } catch (const api::Interrupted& e) {
                    thrown = e.error().message;
                } catch (const std::bad_alloc&) {
                    thrown = "bad_alloc";
                }
                EXPECT(thrown == "interrupted" && !search::nodes_built(index));
                std::atomic<std::size_t> rows{0};
                struct NoScratch {};
                auto count = [&](std::size_t, NoScratch&) {
                    rows.fetch_add(1);
                    return std::optional<api::Error>();
                };
                auto stopped = search::for_each_row<NoScratch>(index, x.n, count);
                EXPECT(stopped && stopped->message == "interrupted" && rows.load() == 0 && !search::nodes_built(index));
                api::interrupt_flag.store(0);
                for (int loop = 0; loop < 2; ++loop)
                    EXPECT(!search::for_each_row<NoScratch>(index, x.n, count).has_value());
                EXPECT(rows.load() == 2 * x.n && search::nodes_built(index) && node_builds(index) == 1);
                // A loop of no rows builds nothing.
                const auto idle = build(kind, x, DistanceKind::Euclidean);
                EXPECT(!search::for_each_row<NoScratch>(idle, 0, count) && !search::nodes_built(idle));
                return 0;
            });
        }
    }
}

TEST(copies_of_an_index_share_its_nodes) {
    // A copy of a kd-tree or vantage-point tree finds the nodes that a search
    // of the original built (one build between them), and the reverse; a
    // cover tree and a linear scan have their structure from the start.
    api::interrupt_flag.store(0);
    const auto x = random_rows<double>(500, 3, 31);
    for (IndexKind kind : {IndexKind::KdTree, IndexKind::VPTree}) {
        const auto index = build(kind, x, DistanceKind::Euclidean);
        const auto copy = index;
        EXPECT(!search::nodes_built(copy) && search::ensure_nodes(copy).ok());
        EXPECT(search::nodes_built(index) && node_builds(index) == 1);
        EXPECT(search::ensure_nodes(index).ok() && node_builds(copy) == 1);
        if (kind == IndexKind::KdTree)
            EXPECT(&search::searched_kd(index) == &search::searched_kd(copy));
        else
            EXPECT(&search::searched_vp(index) == &search::searched_vp(copy));
    }
    for (IndexKind kind : {IndexKind::CoverTree, IndexKind::LinearScan}) {
        const auto copy = build(kind, x, DistanceKind::Euclidean);
        EXPECT(search::nodes_built(copy) && search::ensure_nodes(copy).ok());
    }
}

TEST(nodes_are_built_once_by_threads_that_share_an_index) {
    // Threads that search an unbuilt index at the same moment: one builds,
    // the others wait for it, and all find the same nodes as an index whose
    // nodes were built before.
    api::interrupt_flag.store(0);
    const auto x = random_rows<double>(60000, 3, 21);
    for (IndexKind kind : {IndexKind::KdTree, IndexKind::VPTree}) {
        const auto index = build(kind, x, DistanceKind::Euclidean);
        EXPECT(!search::nodes_built(index));
        std::vector<std::thread> threads;
        std::atomic<int> ready{0}, failed{0};
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                ready.fetch_add(1);
                while (ready.load() < 4) {
                }
                if (!search::ensure_nodes(index).ok()) failed.fetch_add(1);
            });
        for (auto& t : threads) t.join();
        EXPECT(failed.load() == 0 && search::nodes_built(index) && node_builds(index) == 1);
        EXPECT(search::ensure_nodes(index).ok() && node_builds(index) == 1);
        const auto eager = build(kind, x, DistanceKind::Euclidean);
        EXPECT(search::ensure_nodes(eager).ok());
        if (kind == IndexKind::KdTree) {
            const auto& got = search::searched_kd(index);
            const auto& want = search::searched_kd(eager);
            EXPECT(got.perm == want.perm && got.points == want.points);
        } else {
            EXPECT(search::searched_vp(index).indices == search::searched_vp(eager).indices);
        }
    }
}

TEST(all_points_lists) {
    const auto x = grid_data<double>(4);
    auto index = build(IndexKind::CoverTree, x, DistanceKind::Manhattan);
    search::SearchContext<double> ctx(x.view(), &api::shared_distance<double>(DistanceKind::Manhattan));
    api::interrupt_flag.store(0);
    auto kept = search::knn_all_points(index, ctx, 3, true, 0);
    auto cut = search::knn_all_points(index, ctx, 4, false, 3);
    EXPECT(kept.ok() && cut.ok());
    for (std::size_t i = 0; i < x.n; ++i) {
        auto want = brute_knn(x, api::row(x.view(), i), DistanceKind::Manhattan, 3);
        EXPECT((*kept)[i] == want);  // ties at the 3rd distance included
        auto others = brute_knn(x, api::row(x.view(), i), DistanceKind::Manhattan, 4);
        search::remove_index(others, i);
        others.resize(3);
        EXPECT((*cut)[i] == others);
    }
    auto ranges = search::range_all_points(index, ctx, 1.0, false);
    EXPECT(ranges.ok() && (*ranges)[0].size() == 2);  // corner: two neighbours at 1, itself removed
    api::interrupt_flag.store(1);
    auto stopped = search::knn_all_points(index, ctx, 3, true, 0);
    EXPECT(!stopped.ok() && stopped.error().message == "interrupted");
    api::interrupt_flag.store(0);
}

namespace {

struct SkipEven final : search::SearchFilter {
    bool skip_node(const void*, std::span<const std::uint32_t>) const override { return false; }
    bool skip_point(const void*, std::uint64_t p) const override { return p % 2 == 0; }
};

struct SkipAll final : search::SearchFilter {
    bool skip_node(const void*, std::span<const std::uint32_t>) const override { return true; }
    bool skip_point(const void*, std::uint64_t) const override { return true; }
};

}  // namespace

TEST(cover_stream_is_ascending_and_complete) {
    const auto x = random_rows<double>(400, 3, 7);
    auto index = build(IndexKind::CoverTree, x, DistanceKind::Euclidean);
    search::SearchContext<double> ctx(x.view(), &api::shared_distance<double>(DistanceKind::Euclidean));
    for (bool euclidean : {false, true}) {
        auto s = euclidean ? search::priority_searcher_euclidean(index) : search::priority_searcher(index);
        for (std::size_t i : {0u, 99u, 399u}) {
            auto q = search::SearchQuery<double>::of_row(ctx, i);
            s->restart();
            EXPECT_EQ(s->lower_bound(), 0.0);
            NeighborList<double> got;
            while (auto e = s->next_neighbor(q)) got.push_back(*e);
            EXPECT((got == brute_range(x, api::row(x.view(), i), DistanceKind::Euclidean, kInf)));
            // A window [0.5, 1.0]: exactly the points within it, ascending.
            s->restart_bounded(1.0, 0.5);
            got.clear();
            while (auto e = s->next_neighbor(q)) got.push_back(*e);
            NeighborList<double> want;
            for (auto& e : brute_range(x, api::row(x.view(), i), DistanceKind::Euclidean, 1.0))
                if (e.distance >= 0.5) want.push_back(e);
            EXPECT(got == want);
            // Shrinking below every pending bound ends the stream.
            s->restart();
            EXPECT(s->next_neighbor(q).has_value());
            s->shrink_radius(-1.0);
            EXPECT(!s->next_neighbor(q).has_value());
            // A filter hides points without ending the stream.
            s->restart();
            SkipEven even;
            std::size_t odd = 0;
            while (auto e = s->next_neighbor_filtered(q, nullptr, even)) {
                EXPECT(e->index % 2 == 1);
                ++odd;
            }
            EXPECT_EQ(odd, x.n / 2);
        }
    }
}

namespace {

// Hides the points whose first coordinate lies below a cut (a region of
// space, so that whole subtrees fall in it); `drops` also drops those
// subtrees, `exact` keeps them in the lower bound.
template <class T>
struct HideBelow final : search::SearchFilter {
    const Data<T>* x;
    const search::CoverSubtrees* subtrees;
    T cut;
    bool drops, exact;
    mutable std::size_t dropped = 0;

    HideBelow(const Data<T>& rows, const search::CoverSubtrees& t, T c, bool drop, bool keep_bound)
        : x(&rows), subtrees(&t), cut(c), drops(drop), exact(keep_bound) {}
    bool hidden(std::uint64_t p) const { return x->values[p * x->d] < cut; }
    bool skip_node(const void*, std::span<const std::uint32_t>) const override { return false; }
    bool skip_point(const void*, std::uint64_t p) const override { return hidden(p); }
    bool skip_subtree(const void*, std::uint32_t node) const override {
        for (std::uint32_t i = subtrees->begin[node]; i < subtrees->end[node]; ++i)
            if (!hidden(subtrees->ids[i])) return false;
        ++dropped;
        return true;
    }
    bool drops_subtrees() const override { return drops; }
    bool exact_lower_bound() const override { return exact; }
};

// Two integer grids on top of each other: every distance repeats.
template <class T>
Data<T> doubled_grid(std::size_t side) {
    Data<T> x = grid_data<T>(side);
    x.values.insert(x.values.end(), x.values.begin(), x.values.end());
    x.n *= 2;
    return x;
}

// Normal rows rounded to one decimal (many equal distances) with `value`
// in one coordinate of every 13th row (+inf and -inf by turns where it is
// infinite). A cover tree keeps both out of its structure: under chebyshev
// its streams measure the rows with a NaN and merge them with the tree's,
// and hand out those with an infinity, at +inf from the finite rows, last.
template <class T>
Data<T> rounded_rows_with(std::size_t n, unsigned seed, T value) {
    Data<T> x = random_rows<T>(n, 3, seed);
    for (auto& v : x.values) v = static_cast<T>(std::round(static_cast<double>(v) * 10) / 10);
    for (std::size_t i = 5; i < n; i += 13) x.values[i * 3 + i % 3] = i % 2 == 0 ? value : -value;
    return x;
}

// What a caller of a filtered stream sees: every point reported, and with
// `bounds` the lower bound before the first call and after every call. With
// `pausing` the search is paused after every call (its bound then read from
// the paused search) and runs again at the next.
template <class T>
std::vector<T> observed(search::PrioritySearcher<T>& s, const search::SearchQuery<T>& q,
                        const search::SearchFilter& filter, T floor, bool bounds = true, bool pausing = false) {
    s.restart_bounded(std::numeric_limits<T>::infinity(), floor);
    std::vector<T> seen;
    if (bounds) seen.push_back(s.lower_bound());
    while (auto e = s.next_neighbor_filtered(q, nullptr, filter)) {
        seen.push_back(static_cast<T>(e->index));
        seen.push_back(e->distance);
        if (pausing) s.pause(true);
        if (bounds) seen.push_back(s.lower_bound());
    }
    if (bounds) seen.push_back(s.lower_bound());
    return seen;
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](T u, T v) {
               return std::bit_cast<Bits>(u) == std::bit_cast<Bits>(v);
           });
}

// Streams whose filter drops the subtrees it hides, set aside (the lower
// bounds kept) and, where the index allows it, not set aside (the points
// alone kept), against the stream that walks them.
template <class T>
void check_aside_keeps_the_stream(const Data<T>& x, DistanceKind kind) {
    auto index = build(IndexKind::CoverTree, x, kind);
    search::SearchContext<T> ctx(x.view(), &api::shared_distance<T>(kind));
    EXPECT(search::cover_subtree_drops_keep_order(index, ctx));
    // Rows a chebyshev stream measures beside the tree's come by the tree's
    // lower bound: only drops set aside keep their place.
    const bool measured_outside = kind == DistanceKind::Chebyshev && !search::bounded_outside_rows(index).empty();
    const bool uncounted = search::cover_subtree_drops_keep_order(index, ctx, false);
    EXPECT(uncounted == !measured_outside);
    const auto subtrees = search::cover_subtrees(search::cover_nodes(index));
    auto full = search::priority_searcher(index);
    auto aside = search::priority_searcher(index);
    auto dropping = search::priority_searcher(index);
    auto pausing = search::priority_searcher(index);
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < x.n; i += 7) {
        auto q = search::SearchQuery<T>::of_row(ctx, i);
        const T cut = x.values[i * x.d] + T(0.5);
        const HideBelow<T> keep(x, subtrees, cut, false, false);
        const HideBelow<T> set_aside(x, subtrees, cut, true, true);
        const HideBelow<T> drop(x, subtrees, cut, true, false);
        for (T floor : {T(0), T(0.75), T(2)}) {
            const std::vector<T> want = observed(*full, q, keep, floor);
            EXPECT(same_bits(want, observed(*aside, q, set_aside, floor)));
            EXPECT(same_bits(want, observed(*pausing, q, set_aside, floor, true, true)));
            if (uncounted)
                EXPECT(same_bits(observed(*full, q, keep, floor, false), observed(*dropping, q, drop, floor, false)));
        }
        dropped += set_aside.dropped;
    }
    EXPECT(dropped > 0);
}

}  // namespace

// A stream that sets the subtrees its filter hides aside reports the same
// points and the same lower bounds, bit for bit, as one that walks them,
// also when paused after every call; one that drops them reports the same
// points. Under chebyshev too (the
// coordinates' differences are rounded once, so a bound loosened by the
// pruning margin stays below every distance in its subtree), where the
// rows with a NaN the tree keeps out are merged into the stream; and over
// rows with an infinity, whose points at +inf come after every other (the
// subtrees set aside are let go at the first of them).
TEST(cover_stream_with_subtrees_aside_reads_like_the_full_stream) {
    for (DistanceKind kind : {DistanceKind::Euclidean, DistanceKind::Manhattan, DistanceKind::Chebyshev}) {
        check_aside_keeps_the_stream(random_rows<double>(400, 3, 21), kind);
        check_aside_keeps_the_stream(random_rows<float>(400, 3, 22), kind);
        check_aside_keeps_the_stream(doubled_grid<double>(14), kind);
        check_aside_keeps_the_stream(doubled_grid<float>(14), kind);
        check_aside_keeps_the_stream(rounded_rows_with<double>(500, 23, kNaN), kind);
        check_aside_keeps_the_stream(rounded_rows_with<float>(500, 24, NAN), kind);
        check_aside_keeps_the_stream(rounded_rows_with<double>(500, 25, kInf), kind);
        check_aside_keeps_the_stream(rounded_rows_with<float>(500, 26, INFINITY), kind);
    }
}

// A coordinate's order is sorted in checked runs and merges: the rows by
// value, equal values (-0 and +0 among them) by id, as a stable sort gives
// them, in runs that fit one piece and in many. An interruption stops the
// making of an axis with api::Interrupted and leaves it unmade: the next
// call makes it whole.
TEST(coordinate_orders_sort_in_checked_runs_and_stop_on_interruption) {
    for (std::size_t n : {std::size_t{1000}, 3 * search::kCoordinateSortRun + 123}) {
        std::mt19937 g(static_cast<unsigned>(n));
        Data<double> x{std::vector<double>(n * 2), n, 2};
        for (std::size_t i = 0; i < n; ++i) {
            x.values[2 * i] = static_cast<double>(g() % 500) - 250.0;
            x.values[2 * i + 1] = g() % 7 == 0 ? kNaN : (g() % 2 == 0 ? 0.0 : -0.0);
        }
        for (std::size_t c = 0; c < 2; ++c) {
            std::vector<std::uint32_t> want;
            for (std::size_t i = 0; i < n; ++i)
                if (std::isfinite(x.values[2 * i + c])) want.push_back(static_cast<std::uint32_t>(i));
            std::stable_sort(want.begin(), want.end(),
                             [&](std::uint32_t a, std::uint32_t b) { return x.values[2 * a + c] < x.values[2 * b + c]; });
            search::CoordinateOrders<double> orders;
            api::interrupt_setup();
            api::interrupt_flag = 1;
            bool thrown = false;
            try {
                (void)orders.axis(c, x.view());
            } catch (const api::Interrupted&) {
                thrown = true;
            }
            api::interrupt_flag = 0;
            EXPECT(thrown);
            const auto& axis = orders.axis(c, x.view());
            EXPECT(axis.ids == want);
            EXPECT_EQ(axis.values.size(), want.size());
            EXPECT_EQ(axis.others.size(), n - want.size());
            for (std::size_t j = 0; j < want.size(); ++j) EXPECT_BITS(axis.values[j], x.values[2 * want[j] + c]);
        }
    }
}

TEST(vp_stream_finds_nearest_with_the_lower_bound_rule) {
    const auto x = random_rows<float>(500, 3, 11);
    auto index = build(IndexKind::VPTree, x, DistanceKind::Euclidean);
    search::SearchContext<float> ctx(x.view(), &api::shared_distance<float>(DistanceKind::Euclidean));
    auto s = search::priority_searcher(index);
    for (std::size_t i = 0; i < x.n; i += 37) {
        auto q = search::SearchQuery<float>::of_row(ctx, i);
        // The nearest point other than the query itself.
        s->restart_bounded(std::numeric_limits<float>::infinity(), 0.0f);
        float best = std::numeric_limits<float>::infinity();
        std::uint64_t best_index = 0;
        std::size_t reported = 0;
        while (s->lower_bound() < best) {
            auto e = s->next_neighbor(q);
            if (!e) break;
            ++reported;
            if (e->index != i && (e->distance < best || (e->distance == best && e->index < best_index))) {
                best = e->distance;
                best_index = e->index;
                s->shrink_radius(best);
            }
        }
        auto want = brute_knn(x, api::row(x.view(), i), DistanceKind::Euclidean, 2);
        EXPECT(best == want[1].distance);
        EXPECT(reported < x.n);
        // Every point is reported once when nothing is pruned.
        s->restart();
        std::set<std::uint64_t> all;
        while (auto e = s->next_neighbor(q)) all.insert(e->index);
        EXPECT_EQ(all.size(), x.n);
        // min_distance hides nearer points; skip_node drops everything.
        s->restart_bounded(std::numeric_limits<float>::infinity(), 1.0f);
        while (auto e = s->next_neighbor(q)) EXPECT(e->distance >= 1.0f);
        s->restart();
        SkipAll none;
        EXPECT(!s->next_neighbor_filtered(q, nullptr, none).has_value());
    }
}

TEST(priority_searcher_refusals) {
    const auto x = grid_data<double>(3);
    auto kd = build(IndexKind::KdTree, x, DistanceKind::Euclidean);
    EXPECT_CHECK_FAILS(search::priority_searcher(kd),
                       "KdTree does not support arbitrary distance metrics for priority search; use VPTree or CoverTree");
    auto scan = build(IndexKind::LinearScan, x, DistanceKind::Euclidean);
    EXPECT_CHECK_FAILS(search::priority_searcher_euclidean(scan), "LinearScan SearchIndex has no priority searcher");
}

// The seed heap of OPTICS was the standard library's heap: BinaryHeap gives
// out the same entries in the same order, equal keys included.
TEST(binary_heap_pops_as_the_standard_heap) {
    struct Entry {
        int key;
        int id;
    };
    struct ByKey {
        bool operator()(const Entry& a, const Entry& b) const noexcept { return a.key < b.key; }
    };
    auto after = [](const Entry& a, const Entry& b) { return b.key < a.key; };
    std::mt19937 gen(5);
    search::BinaryHeap<Entry, ByKey> heap;
    std::vector<Entry> standard;
    for (int step = 0; step < 3000; ++step) {
        if (standard.empty() || gen() % 3 != 0) {
            const Entry e{static_cast<int>(gen() % 5), step};
            heap.push(e);
            standard.push_back(e);
            std::push_heap(standard.begin(), standard.end(), after);
        } else {
            Entry got{};
            EXPECT(heap.pop(got));
            std::pop_heap(standard.begin(), standard.end(), after);
            EXPECT_EQ(got.id, standard.back().id);
            standard.pop_back();
        }
    }
}

// The bound heap kept at k values holds the k smallest bounds offered: its
// top is the k-th smallest after every offer, with ties, infinities and k of
// one, of a few and of every value.
TEST(bound_heap_top_is_the_kth_smallest_offered) {
    std::mt19937 gen(11);
    for (const std::size_t k : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}}) {
        std::vector<float> heap(k);
        std::vector<float> seen;
        std::size_t size = 0;
        for (int step = 0; step < 64; ++step) {
            const std::uint32_t draw = gen();
            const float v = draw % 11 == 0 ? std::numeric_limits<float>::infinity() : static_cast<float>(draw % 9);
            seen.push_back(v);
            if (size < k) {
                search::bound_heap_push(heap.data(), size++, v);
            } else if (v < heap[0]) {
                search::bound_heap_replace_top(heap.data(), k, v);
            }
            std::vector<float> sorted = seen;
            std::sort(sorted.begin(), sorted.end());
            if (size == k) EXPECT_EQ(heap[0], sorted[k - 1]);
            std::vector<float> held(heap.begin(), heap.begin() + static_cast<std::ptrdiff_t>(size));
            std::sort(held.begin(), held.end());
            EXPECT(std::equal(held.begin(), held.end(), sorted.begin()));
        }
    }
}
