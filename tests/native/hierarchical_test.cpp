// The hierarchical core without Python: merge history, reordering by height,
// union-find, flat cuts, pointer conversion, precomputed input and the
// linkage rules.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <bit>
#include <limits>
#include <random>
#include <vector>

#include "api/interrupt.hpp"
#include "api/parallel.hpp"
#include "api/private_pool.hpp"
#include "cluster/union_find.hpp"
#include "cluster/hierarchical/edges_to_history.hpp"
#include "cluster/hierarchical/extraction/extraction.hpp"
#include "cluster/hierarchical/input.hpp"
#include "cluster/hierarchical/linkage/working_matrix.hpp"
#include "cluster/hierarchical/merge_history.hpp"
#include "cluster/hierarchical/pointer.hpp"
#include "cluster/search_mst/packed_ids.hpp"
#include "harness.hpp"

namespace hc = cluster::hierarchical;
using U64 = std::vector<std::uint64_t>;

namespace {

constexpr std::uint64_t kNone = hc::kNoPrototype;
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

struct Row {
    std::uint64_t a, b;
    double h;
};

// A builder for n points with the rows recorded in order.
hc::MergeHistoryBuilder<double> recorded(std::uint64_t n, std::initializer_list<Row> rows) {
    auto b = hc::MergeHistoryBuilder<double>::for_points(n);
    for (const Row& r : rows)
        b.record_merge(static_cast<std::uint32_t>(r.a), static_cast<std::uint32_t>(r.b), kNone, r.h);
    return b;
}

void expect_rows(const hc::MergeHistory<double>& h, std::initializer_list<Row> rows, U64 sizes) {
    EXPECT_EQ(h.len(), rows.size());
    std::size_t i = 0;
    for (const Row& r : rows) {
        if (i >= h.len()) break;
        EXPECT_EQ(h.idx1[i], r.a);
        EXPECT_EQ(h.idx2[i], r.b);
        EXPECT_BITS(h.distance[i], r.h);
        EXPECT_EQ(h.size[i], sizes[i]);
        ++i;
    }
}

}  // namespace

TEST(merge_history_records_sizes_ids_and_order) {
    auto b = hc::MergeHistoryBuilder<double>::for_points(5);
    EXPECT(!b.history.get(0).has_value());
    EXPECT_EQ(b.record_merge(3, 1, kNone, 1.0), 5u);  // first merge of n points returns n
    EXPECT_EQ(b.record_merge(0, 5, kNone, 2.0), 6u);
    expect_rows(b.history, {{3, 1, 1.0}, {0, 5, 2.0}}, {2, 3});
    EXPECT(!b.history.prototype.has_value());
    EXPECT_EQ(b.history.get(1)->prototype, kNone);
    EXPECT_CHECK_FAILS(b.record_merge(2, 9, kNone, 3.0), "merge id beyond");
}

TEST(merge_history_prototype_column_is_created_lazily) {
    auto h = hc::MergeHistory<double>::with_capacity(4);
    h.push({0, 1, 1.0, 2, kNone});
    h.push({2, 3, 1.0, 2, kNone});
    EXPECT(!h.prototype.has_value());
    h.push({4, 5, 2.0, 4, 7});
    h.push({6, 7, 3.0, 5, kNone});
    EXPECT(h.prototype.has_value());
    EXPECT(*h.prototype == (U64{kNone, kNone, 7, kNone}));
    EXPECT(h.prototype->capacity() >= 4);
    EXPECT_EQ(h.get(2)->prototype, 7u);
}

TEST(sort_by_height_examples) {
    // Already in order (equal heights included), one row, no rows: untouched.
    for (auto b : {recorded(3, {{0, 1, 1.0}, {2, 3, 1.0}}), recorded(2, {{0, 1, 4.0}}), recorded(1, {})})
        EXPECT(!hc::sort_merges_by_height(b).has_value());
    // Heights 1, NaN, 0.5: neighbours only, never across a NaN.
    auto nan_between = recorded(4, {{0, 1, 1.0}, {2, 4, kNan}, {3, 5, 0.5}});
    EXPECT(!hc::sort_merges_by_height(nan_between).has_value());

    auto b = recorded(4, {{0, 1, 5.0}, {2, 3, 1.0}, {4, 5, 6.0}});
    auto map = hc::sort_merges_by_height(b);
    EXPECT(map.has_value() && *map == (U64{1, 0, 2}));
    expect_rows(b.history, {{2, 3, 1.0}, {0, 1, 5.0}, {5, 4, 6.0}}, {2, 2, 4});

    // A lower merge that contains a higher one stays after it.
    auto nested = recorded(3, {{0, 1, 5.0}, {2, 3, 3.0}});
    auto same = hc::sort_merges_by_height(nested);
    EXPECT(same.has_value() && *same == (U64{0, 1}));
    expect_rows(nested.history, {{0, 1, 5.0}, {2, 3, 3.0}}, {2, 3});

    // Independent merges of equal height keep their old relative order.
    auto ties = recorded(6, {{0, 1, 2.0}, {2, 3, 1.0}, {4, 5, 1.0}});
    EXPECT(*hc::sort_merges_by_height(ties) == (U64{2, 0, 1}));
    expect_rows(ties.history, {{2, 3, 1.0}, {4, 5, 1.0}, {0, 1, 2.0}}, {2, 2, 2});
}

TEST(sort_by_height_keeps_prototypes_and_refuses_cycles) {
    auto b = hc::MergeHistoryBuilder<double>::for_points(4);
    b.record_merge(0, 1, 1, 5.0);
    b.record_merge(2, 3, kNone, 1.0);
    b.record_merge(4, 5, 3, 6.0);
    EXPECT(hc::sort_merges_by_height(b).has_value());
    EXPECT(*b.history.prototype == (U64{kNone, 1, 3}));

    // Merge 0 used by two rows: one of them never becomes ready.
    auto twice = hc::MergeHistoryBuilder<double>::for_points(4);
    twice.history.push({0, 1, 3.0, 2, kNone});
    twice.history.push({4, 2, 1.0, 3, kNone});
    twice.history.push({4, 3, 2.0, 3, kNone});
    EXPECT_CHECK_FAILS(hc::sort_merges_by_height(twice), "merge history contains a cycle");
}

// Packed ids hand back every id added, in any order of adding and packing:
// deltas of one byte and of five (ids near 2^32), repeats, and a tail left
// unpacked.
TEST(packed_ids_hand_back_every_id) {
    struct Case {
        std::vector<std::uint32_t> first, second;
        bool pack_second;
    };
    const std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
    const Case cases[] = {
        {{}, {}, true},
        {{0}, {}, true},
        {{5, 3, 3, 900, 1}, {2, 1000000, 4}, true},
        {{top, 0, top - 1}, {127, 128, 16383, 16384}, false},
        {{7, 6, 5}, {top, 6}, true},
    };
    for (const Case& c : cases) {
        cluster::search_mst::PackedIds ids;
        for (auto id : c.first) ids.add(id);
        ids.pack();
        for (auto id : c.second) ids.add(id);
        if (c.pack_second) ids.pack();
        std::vector<std::uint32_t> want = c.first, got;
        want.insert(want.end(), c.second.begin(), c.second.end());
        ids.each([&](std::uint32_t id) { got.push_back(id); });
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT(got == want);
        EXPECT(ids.size() == want.size());
    }
}

TEST(union_find_examples) {
    cluster::UnionFind<std::uint64_t> one(1);
    EXPECT_EQ(one.find(0), 0u);
    auto same = one.join(0, 0);
    EXPECT(!same.joined && same.root == 0u);

    cluster::UnionFind<std::uint64_t> a(2);
    EXPECT_EQ(a.join(0, 1).root, 0u);
    EXPECT_EQ(a.parent(1), 0u);
    EXPECT_EQ(a.size(0), 2u);
    cluster::UnionFind<std::uint32_t> b(2);
    EXPECT_EQ(b.unite(1, 0), 1u);

    cluster::UnionFind<std::uint64_t> four(5);
    four.join(0, 1);
    four.join(2, 3);
    auto joined = four.join(3, 1);
    EXPECT(joined.joined && joined.root == 2u);
    // A singleton joined with the set of three keeps the larger set's root.
    EXPECT_EQ(four.join(4, 0).root, 2u);
    auto again = four.join(0, 3);
    EXPECT(!again.joined && again.root == 2u && four.size(2) == 5u);

    // Compression: after joining {2,3} under 0's root, find(3) points 3 at 0.
    cluster::UnionFind<std::uint32_t> deep(4);
    deep.join(0, 1);
    deep.join(2, 3);
    deep.join(0, 2);
    EXPECT_EQ(deep.parent(3), 2u);
    EXPECT_EQ(deep.find(3), 0u);
    EXPECT_EQ(deep.parent(3), 0u);
    EXPECT_CHECK_FAILS(deep.find(4), "out of range");
}

TEST(flat_cuts_examples) {
    auto h = recorded(4, {{0, 1, 1.0}, {2, 3, 2.0}, {4, 5, 3.0}}).history;
    struct HeightCase {
        double t;
        U64 labels;
    };
    for (const auto& c : {HeightCase{2.5, {0, 0, 1, 1}}, HeightCase{2.0, {0, 0, 1, 2}}, HeightCase{0.5, {0, 1, 2, 3}},
                          HeightCase{10, {0, 0, 0, 0}}, HeightCase{kNan, {0, 0, 0, 0}}})
        EXPECT(hc::cut_by_height(h, c.t) == c.labels);
    EXPECT(hc::cut_by_number_of_clusters(h, 1) == (U64{0, 0, 0, 0}));
    EXPECT(hc::cut_by_number_of_clusters(h, 2) == (U64{0, 0, 1, 1}));
    EXPECT(hc::cut_by_number_of_clusters(h, 4) == (U64{0, 1, 2, 3}));
    EXPECT(hc::cut_by_number_of_clusters(h, 40) == (U64{0, 1, 2, 3}));
    EXPECT_CHECK_FAILS(hc::cut_by_number_of_clusters(h, 0), "min_clusters must be positive");

    // Ties at the cut are not split.
    auto tied = recorded(4, {{0, 1, 1.0}, {2, 3, 1.0}, {4, 5, 2.0}}).history;
    EXPECT(hc::cut_by_number_of_clusters(tied, 3) == (U64{0, 1, 2, 3}));
    EXPECT(hc::cut_by_number_of_clusters(tied, 2) == (U64{0, 0, 1, 1}));
    // Labels follow first appearance.
    auto order = recorded(4, {{1, 2, 1.0}, {0, 3, 2.0}, {4, 5, 3.0}}).history;
    EXPECT(hc::cut_by_number_of_clusters(order, 2) == (U64{0, 1, 1, 0}));
    // One point.
    auto empty = hc::MergeHistory<double>::with_capacity(0);
    EXPECT(hc::cut_by_height(empty, 1.0) == U64{0});
    EXPECT(hc::cut_by_number_of_clusters(empty, 3) == U64{0});
    EXPECT_CHECK_FAILS(hc::labels_after_merges(h, 5, 1), "history length does not match n");
    EXPECT_CHECK_FAILS(hc::labels_after_merges(h, 4, 4), "split out of range");

    // Single precision: the threshold is rounded before it is compared.
    auto f = hc::MergeHistory<float>::with_capacity(1);
    f.push({0, 1, 0.1f, 2, kNone});
    EXPECT(hc::cut_by_height(f, 0.100000002) == (U64{0, 1}));
    EXPECT(hc::cut_by_height(f, 0.1000001) == (U64{0, 0}));
}

TEST(pointer_representation_examples) {
    auto convert = [](U64 parent, std::vector<double> height) {
        return hc::pointer_to_merge_history(hc::PointerRepresentation<double>{std::move(parent), std::move(height)});
    };
    EXPECT_EQ(convert({0}, {kInf}).len(), 0u);
    expect_rows(convert({1, 1}, {2.5, kInf}), {{0, 1, 2.5}}, {2});
    expect_rows(convert({1, 3, 3, 3}, {1.0, 2.0, 0.5, kInf}), {{2, 3, 0.5}, {0, 1, 1.0}, {4, 5, 2.0}}, {2, 2, 4});
    expect_rows(convert({2, 2, 2}, {1.0, 1.0, kInf}), {{0, 2, 1.0}, {1, 3, 1.0}}, {2, 3});
    // NaN heights sort after every number.
    expect_rows(convert({1, 2, 2}, {kNan, 1.0, kInf}), {{1, 2, 1.0}, {0, 3, kNan}}, {2, 3});
    EXPECT_CHECK_FAILS(convert({0, 1}, {1.0, 1.0}), "invalid pointer representation");
    EXPECT_CHECK_FAILS(convert({1, 0, 2}, {1.0, 2.0, kInf}), "invalid pointer representation");
    EXPECT_CHECK_FAILS(convert({3, 0, 0}, {1.0, 1.0, 1.0}), "out of range");
}

TEST(condensed_lengths) {
    struct Case {
        std::uint64_t length;
        std::uint64_t n;  // 0: refused
    };
    for (const auto& c : {Case{1, 2}, Case{3, 3}, Case{6, 4}, Case{10, 5}, Case{0, 0}, Case{2, 0}, Case{4, 0},
                          Case{5, 0}, Case{7, 0}, Case{19999u * 10000u, 20000}})
        EXPECT_EQ(hc::condensed_points(c.length).value_or(0), c.n);
}

TEST(working_matrix_cells_and_layouts) {
    using L = hc::Linkage;
    // SciPy order of n = 4: (0,1), (0,2), (0,3), (1,2), (1,3), (2,3).
    const std::vector<double> scipy = {1, 2, 4, 3, 5, 6};
    auto upper = hc::CondensedDistanceMatrix<double>::borrow_scipy(scipy.data(), 4);
    auto w = hc::prepare_linkage_matrix<double>(L::Single, upper);
    EXPECT(w.ok());
    const std::vector<double> lower = {1, 2, 3, 4, 5, 6};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(w->data()[i], lower[i]);

    // A square matrix read through strides: only the part below the diagonal.
    const std::vector<double> square = {0, 9, 9, 1, 0, 9, 2, 3, 0};
    api::View2D<double> transposed{square.data(), 3, 3, 1, 3};  // element (i, j) = square[3j + i]
    auto t = hc::prepare_linkage_matrix<double>(L::Complete, hc::CondensedDistanceMatrix<double>::borrow_square(transposed));
    EXPECT(t.ok() && t->data()[0] == 9 && t->data()[1] == 9 && t->data()[2] == 9);

    struct Cell {
        L linkage;
        double d, cell;
    };
    for (const auto& c : {Cell{L::Centroid, 3, 9}, Cell{L::Median, 3, 9}, Cell{L::Ward, 3, 4.5},
                          Cell{L::MinimumSumSquares, 3, 4.5}, Cell{L::MinimumVariance, 3, 2.25},
                          Cell{L::MinimumVarianceIncrease, 3, 2.25}, Cell{L::Average, 3, 3},
                          Cell{L::Centroid, -2, 4}, Cell{L::Single, -2, -2}}) {
        auto m = hc::CondensedDistanceMatrix<double>::from_lower({c.d}, 2);
        auto cell = hc::prepare_linkage_matrix<double>(c.linkage, m);
        EXPECT(cell.ok() && cell->size() == 1);
        EXPECT_EQ(cell->data()[0], c.cell);
    }
    auto big = hc::CondensedDistanceMatrix<float>::from_lower({2e19f}, 2);
    EXPECT(std::isinf(hc::prepare_linkage_matrix<float>(L::Ward, big)->data()[0]));
    EXPECT_EQ(hc::prepare_linkage_matrix<float>(L::Single, big)->data()[0], 2e19f);

    // The interruption state stops a build with rows, not an empty one.
    api::interrupt_flag.store(1);
    EXPECT(!hc::prepare_linkage_matrix<double>(L::Single, upper).ok());
    EXPECT(hc::prepare_linkage_matrix<double>(L::Single, hc::CondensedDistanceMatrix<double>::from_lower({}, 1)).ok());
    api::interrupt_flag.store(0);
}

TEST(working_matrix_orders_across_tiles) {
    // 150 points (three tiles of 64 a side) whose pair (lo, hi) holds
    // 1000 hi + lo: every copy between the two orders, from each layout, puts
    // each pair where the order reads it.
    const std::size_t n = 150;
    auto value = [](std::size_t lo, std::size_t hi) {
        return 1000.0 * static_cast<double>(hi) + static_cast<double>(lo);
    };
    std::vector<double> lower(hc::pair_index(n, 0)), scipy(lower.size()), scipy_strided(2 * lower.size());
    for (std::size_t hi = 1; hi < n; ++hi) {
        for (std::size_t lo = 0; lo < hi; ++lo) {
            lower[hc::pair_index(hi, lo)] = value(lo, hi);
            scipy[hc::scipy_pair_index(n, lo, hi)] = value(lo, hi);
            scipy_strided[2 * hc::scipy_pair_index(n, lo, hi)] = value(lo, hi);
        }
    }
    const std::vector<hc::CondensedDistanceMatrix<double>> inputs = {
        hc::CondensedDistanceMatrix<double>::from_lower(lower, n),
        hc::CondensedDistanceMatrix<double>::borrow_scipy(scipy.data(), n),
        hc::CondensedDistanceMatrix<double>::borrow_scipy(scipy_strided.data(), n, 2)};
    for (const auto& m : inputs) {
        auto to_lower = hc::prepare_linkage_matrix<double>(hc::Linkage::Single, m);
        auto to_scipy = hc::prepare_scipy_order_matrix<double>(m);
        EXPECT(to_lower.ok() && to_scipy.ok());
        EXPECT(std::equal(lower.begin(), lower.end(), to_lower->data()));
        EXPECT(std::equal(scipy.begin(), scipy.end(), to_scipy->data()));
    }
}

TEST(linkage_update_examples) {
    using L = hc::Linkage;
    EXPECT_EQ((hc::MergeUpdate<double, L::Single>(1, 1, 1, 0, 0)(2, kNan, 1, 0)), 2.0);
    EXPECT_EQ((hc::MergeUpdate<double, L::Complete>(1, 1, 1, 0, 0)(kNan, 2, 1, 0)), 2.0);
    EXPECT(std::isnan(hc::MergeUpdate<double, L::Average>(1, 1, 1, 0, 0)(kNan, 2, 1, 0)));
    EXPECT_EQ((hc::MergeUpdate<double, L::Average>(1, 1, 1, 0, 0)(3, 1, 1, 0)), 2.0);
    EXPECT_EQ((hc::MergeUpdate<double, L::MinimumSumSquares>(0.5, 1, 1, 0, 0)(2, 0.5, 1, 0)), 2.0);
    EXPECT_EQ((hc::MergeUpdate<double, L::WeightedAverage>(1, 1, 1, 0, 0)(kInf, 1, 1, 0)), kInf);
    EXPECT_BITS(hc::merge_height(L::Centroid, -1.0, false), std::sqrt(-1.0));
    EXPECT_EQ(hc::merge_height(L::Ward, 0.5 * 9.0, false), 3.0);
    EXPECT_EQ(hc::merge_height(L::Ward, 0.5 * 9.0, true), 9.0);
    EXPECT_EQ(hc::merge_height(L::MinimumVariance, 0.25 * 9.0, false), 3.0);
    EXPECT(hc::linkage_from_lowered("missq") == L::Ward);
    EXPECT(!hc::linkage_from_lowered("ward ").has_value());
    EXPECT(!hc::linkage_from_lowered("").has_value());
}

namespace {

// The merges of spanning-forest edges, replayed by a plain reference: a
// stable sort by (weight with NaN last and -0 equal to +0, smaller end,
// larger end), then the joins with their cluster ids, then the components
// left over joined in the order of their smallest point at +inf.
template <class T>
cluster::hierarchical::MergeHistory<T> reference_merges(std::vector<cluster::search_mst::Edge<T>> edges,
                                                        std::uint64_t n) {
    auto before = [](T x, T y) { return std::isnan(x) || std::isnan(y) ? !std::isnan(x) && std::isnan(y) : x < y; };
    std::stable_sort(edges.begin(), edges.end(), [&](const auto& x, const auto& y) {
        if (before(x.w, y.w)) return true;
        if (before(y.w, x.w)) return false;
        const auto xl = std::min(x.a, x.b), yl = std::min(y.a, y.b);
        return xl != yl ? xl < yl : std::max(x.a, x.b) < std::max(y.a, y.b);
    });
    std::vector<std::uint64_t> parent(n), cluster(n), size(n, 1);
    for (std::uint64_t p = 0; p < n; ++p) parent[p] = cluster[p] = p;
    auto find = [&](std::uint64_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    auto h = cluster::hierarchical::MergeHistory<T>::with_capacity(n - 1);
    auto join = [&](std::uint64_t a, std::uint64_t b, T w) {
        h.idx1.push_back(std::min(cluster[a], cluster[b]));
        h.idx2.push_back(std::max(cluster[a], cluster[b]));
        h.distance.push_back(w);
        h.size.push_back(size[a] + size[b]);
        if (size[a] < size[b]) std::swap(a, b);
        parent[b] = a;
        size[a] += size[b];
        cluster[a] = n + h.idx1.size() - 1;
    };
    for (const auto& e : edges) {
        const auto a = find(e.a), b = find(e.b);
        if (a != b) join(a, b, e.w);
    }
    for (std::uint64_t p = 1; p < n; ++p)
        if (find(p) != find(0)) join(find(0), find(p), std::numeric_limits<T>::infinity());
    return h;
}

template <class T>
void expect_merges_match_reference(std::uint64_t n, std::uint64_t missing, int threads) {
    std::mt19937_64 rng(n + missing);
    // Weights with ties, both zeros, negatives, infinities and NaN.
    const T pool[] = {T(0), -T(0), T(1.5), T(1.5), T(-2), T(3e-5), std::numeric_limits<T>::infinity(),
                      -std::numeric_limits<T>::infinity(), std::numeric_limits<T>::quiet_NaN(), T(7)};
    std::vector<cluster::search_mst::Edge<T>> edges;
    for (std::uint64_t p = 1 + missing; p < n; ++p) {
        const std::uint64_t q = rng() % p;
        const T w = rng() % 3 == 0 ? pool[rng() % std::size(pool)] : static_cast<T>(std::ldexp(double(rng() % 1000), -int(rng() % 40)));
        const auto a = static_cast<std::uint32_t>(p), b = static_cast<std::uint32_t>(q);
        if (rng() % 2) edges.push_back({a, b, w});
        else edges.push_back({b, a, w});
    }
    std::shuffle(edges.begin(), edges.end(), rng);
    const auto want = reference_merges(edges, n);
    cluster::search_mst::EdgeList<T> list(edges.begin(), edges.end());
    api::parallel::PrivatePool on(static_cast<std::size_t>(threads));
    const auto got = on.run([&] { return cluster::hierarchical::edges_to_merge_history(std::move(list), n); });
    EXPECT(got.idx1 == want.idx1);
    EXPECT(got.idx2 == want.idx2);
    EXPECT(got.size == want.size);
    EXPECT_EQ(got.distance.size(), want.distance.size());
    bool same = got.distance.size() == want.distance.size();
    for (std::size_t i = 0; same && i < got.distance.size(); ++i)
        same = std::bit_cast<std::uint64_t>(double(got.distance[i])) == std::bit_cast<std::uint64_t>(double(want.distance[i])) ||
               (std::isnan(got.distance[i]) && std::isnan(want.distance[i]));
    EXPECT(same);
}

}  // namespace

// The replay of spanning edges equals a stable sort and a plain replay, in
// both precisions: weights with ties, -0 and +0, negatives, infinities and
// NaN; ends given either way round; a forest (components left over); on
// one thread (the radix sort), on several (the buckets sorted side by side
// from 2048 edges, a comparison sort below) and with the comparison sort
// forced.
TEST(spanning_edges_replay_as_a_stable_sort_would) {
    struct Case {
        std::uint64_t n, missing;
        int threads;
    };
    const Case cases[] = {{2, 0, 1}, {3, 1, 2}, {1000, 0, 1}, {1000, 7, 3}, {200000, 0, 1}, {200000, 11, 4}};
    // Each case also with every sort forced to the comparison sort on the
    // calling thread (DOVARURI_REPLAY_SORTS=off).
    for (const char* sorts : {static_cast<const char*>(nullptr), "off"}) {
        harness::EnvSwitch forced("DOVARURI_REPLAY_SORTS", sorts);
        for (const Case& c : cases) {
            expect_merges_match_reference<double>(c.n, c.missing, c.threads);
            expect_merges_match_reference<float>(c.n, c.missing, c.threads);
        }
    }
}
