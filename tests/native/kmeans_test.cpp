/*
 * Checks the k-means distance, search, bound and seeding code against plain scalar loops or a
 * simpler kernel, in most places bit for bit. Inputs come from random_values with fixed seeds, so
 * the cases share no state and can run in any order. The check templates build packed centres, run
 * the kernel under test and compare it with a reference such as running_sum, first_minimum or
 * scan_two. Many tests call their check through for_each_tier. Small hand-made cases pin ties,
 * NaN, infinity, empty shapes and the text of failed checks.
 */
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "cluster/kmeans/bounded.hpp"
#include "cluster/kmeans/centre_kernels.hpp"
#include "cluster/kmeans/centre_search.hpp"
#include "cluster/kmeans/distance_matrix.hpp"
#include "cluster/kmeans/init.hpp"
#include "cluster/kmeans/spherical/common.hpp"
#include "cluster/kmeans/util.hpp"
#include "harness.hpp"
#include "tiers.hpp"
#include "math/kernels.hpp"

namespace {

using cluster::kmeans::PackedCenters;
using cluster::kmeans::SumOrder;

// Draws in double and narrows to T at the end. With unit in [-1, 1) the scale factor lies between
// 0.001 and 1000, so the values stay below about 1000 in size and their squares are far from
// overflow, even in float. A count of 0 gives an empty vector, which the d = 0 cases rely on.
template <class T>
std::vector<T> random_values(std::size_t count, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<T> v(count);
    // Magnitudes spread over several decades, so that summation order shows.
    for (auto& x : v) x = static_cast<T>(unit(gen) * std::pow(10.0, 3.0 * unit(gen)));
    return v;
}

// Reference for the sequential order: one accumulator, strictly from t = 0 upwards. Splitting or
// regrouping this loop would change the rounding and break the bit comparisons built on it. With d
// = 0 the result is 0.
template <class T>
T running_sum(const T* x, const T* c, std::size_t d) {
    T sum = T(0);
    for (std::size_t t = 0; t < d; ++t) {
        const T diff = x[t] - c[t];
        sum += diff * diff;
    }
    return sum;
}

// The scan the nearest-centre kernel must reproduce.
template <class T>
std::size_t first_minimum(const std::vector<T>& v) {
    // Starting at index 0 with a strict comparison fixes the special cases: a tie keeps the lower
    // index, a NaN at 0 is never replaced because no comparison with it holds, and a NaN further
    // on never wins. The vector must not be empty, since callers index with the result.
    std::size_t best = 0;
    for (std::size_t j = 1; j < v.size(); ++j)
        if (v[j] < v[best]) best = j;
    return best;
}

using tiers::for_each_tier;

// Compares both summation orders of the packed kernel with scalar code for each point and centre,
// then checks nearest against a scan of the distances just verified. A wrong label therefore
// points at the selection step and not at the arithmetic.
template <class T>
void check_kernels(std::size_t k, std::size_t d, unsigned seed) {
    const std::size_t n = 37;  // more than one block of points
    auto centers = random_values<T>(k * d, seed);
    // The next seed keeps the points from repeating the centres' values, which would give zero
    // distances.
    auto points = random_values<T>(n * d, seed + 1);
    PackedCenters<T> packed;
    packed.pack(centers.data(), k, d);
    std::vector<const T*> xs(n);
    // The kernels take one pointer per point, so rows need not be adjacent in memory. With d = 0
    // the pointers are all equal and no coordinate is read through them here.
    for (std::size_t p = 0; p < n; ++p) xs[p] = points.data() + p * d;
    std::vector<T> eight(n * k), seq(n * k), near_dist(n);
    std::vector<std::uint64_t> near_label(n);
    // The last argument, k, is the distance between result rows: point p against centre j is read
    // back at p * k + j.
    packed.distances(SumOrder::EightLane, xs.data(), n, eight.data(), k);
    packed.distances(SumOrder::Sequential, xs.data(), n, seq.data(), k);
    for (std::size_t p = 0; p < n; ++p) {
        std::vector<T> row(k);
        for (std::size_t j = 0; j < k; ++j) {
            const T* c = centers.data() + j * d;
            EXPECT_BITS(eight[p * k + j], math::squared_euclidean_distance(xs[p], c, d));
            EXPECT_BITS(seq[p * k + j], running_sum(xs[p], c, d));
            // Keeps the eight-lane values, because nearest is asked for the same order below; a
            // row summed sequentially could round to another minimum.
            row[j] = eight[p * k + j];
        }
        // Passes a count of 1 with the addresses of slot p, so the outputs are single elements.
        // Longer runs of points go through nearest in check_search.
        packed.nearest(SumOrder::EightLane, &xs[p], 1, &near_label[p], &near_dist[p]);
        EXPECT_EQ(near_label[p], first_minimum(row));
        EXPECT_BITS(near_dist[p], row[first_minimum(row)]);
    }
}

}  // namespace

// The dimensions surround the eight-lane block: 7 has only a remainder, 8 is one whole block, 9
// adds one value, and 17 and 33 are two and four blocks plus one. With d = 0 the distances are
// empty sums, so they tie at 0 and the label must be 0. A k of 17 leaves one centre over for
// groups of 2, 4, 8 or 16.
TEST(packed_kernels_are_bit_exact) {
    for_each_tier([] {
        for (std::size_t d : {0u, 1u, 2u, 3u, 4u, 7u, 8u, 9u, 17u, 33u}) {
            for (std::size_t k : {1u, 3u, 8u, 17u, 40u}) {
                check_kernels<float>(k, d, static_cast<unsigned>(31 * d + k));
                check_kernels<double>(k, d, static_cast<unsigned>(77 * d + k));
            }
        }
    });
}

namespace {

// The similarity kernels of spherical k-means against the scalar dot product
// they must reproduce: dense rows through the centres packed by group,
// sparse rows (their non-zero values) through the centres stored by column.
template <class T>
void check_spherical_dots(std::size_t k, std::size_t d, unsigned seed) {
    namespace sk = cluster::kmeans::spherical;
    const std::size_t n = 6;
    const auto centers = random_values<T>(k * d, seed);
    // Not const, because every third value is overwritten next: i = 0 and 6 become -0, i = 3 and 9
    // become +0.
    auto points = random_values<T>(n * d, seed + 1);
    // Zeros of both signs, as sparse rows leave them out.
    for (std::size_t i = 0; i < points.size(); i += 3) points[i] = i % 2 ? T(0) : -T(0);
    std::vector<const T*> xs(n);
    for (std::size_t p = 0; p < n; ++p) xs[p] = points.data() + p * d;
    sk::CentreDots<T> packed;
    packed.pack(centers.data(), k, d);
    sk::CentreColumns<T> columns;
    columns.pack(centers.data(), k, d);
    // Values past the n x k results must stay as they are.
    const std::size_t guard = 16;
    // The guard tail starts as 7 and must still be 7 after the call, which catches a kernel that
    // stores a full vector for a part-filled last group. lanes is working space whose size the
    // column store itself dictates.
    std::vector<T> dense(n * k + guard, T(7)), sparse(k), lanes(columns.lane_values());
    packed.dots(xs.data(), n, dense.data());
    for (std::size_t i = n * k; i < dense.size(); ++i) EXPECT_BITS(dense[i], T(7));
    for (std::size_t p = 0; p < n; ++p) {
        std::vector<std::uint64_t> cols;
        std::vector<T> vals;
        for (std::size_t t = 0; t < d; ++t) {
            // Both -0 and +0 compare equal to 0, so neither is stored. The scan goes up through t,
            // which leaves the column indices ascending.
            if (xs[p][t] != T(0)) {
                cols.push_back(t);
                vals.push_back(xs[p][t]);
            }
        }
        columns.dots(cols.data(), vals.data(), cols.size(), lanes.data(), sparse.data());
        for (std::size_t j = 0; j < k; ++j) {
            // The scalar dot runs over the full row, zeros included, so one reference serves both
            // the dense and the sparse result.
            const T want = sk::dot(xs[p], centers.data() + j * d, d);
            EXPECT_BITS(dense[p * k + j], want);
            // Left-out zeros change no lane sum once there is a whole block.
            if (d >= 8) EXPECT_BITS(sparse[j], want);
        }
    }
}

}  // namespace

// Adds d = 16 to the sizes used for the distance kernels, two whole blocks with no remainder.
// Below d = 8 only the dense result is compared.
TEST(spherical_similarity_kernels_are_bit_exact) {
    for_each_tier([] {
        for (std::size_t d : {0u, 1u, 2u, 3u, 4u, 7u, 8u, 9u, 16u, 17u, 33u}) {
            for (std::size_t k : {1u, 3u, 8u, 17u, 40u}) {
                check_spherical_dots<float>(k, d, static_cast<unsigned>(13 * d + k));
                check_spherical_dots<double>(k, d, static_cast<unsigned>(59 * d + k));
            }
        }
    });
}

namespace {

// Spherical Hamerly (both forms) on dense rows against Lloyd from the same
// centres: the same labels, centres and iteration count, whatever the
// vector width of the bound loosening. The rows have lengths over several
// decades and a zero row; their count leaves a part-vector at the end.
template <class T>
void check_spherical_hamerly(std::size_t n, std::size_t d, std::size_t k, unsigned seed) {
    namespace sk = cluster::kmeans::spherical;
    auto x = random_values<T>(n * d, seed);
    for (std::size_t t = 0; t < d; ++t) x[(n / 2) * d + t] = T(0);
    const auto rows = sk::DenseRows<T>{api::View2D<T>::row_major(x.data(), n, d)};
    // Builds a new init for each run, so that no run can alter the start of the next. A failed run
    // is reported and gives an empty result, so the value is never taken out of a failed outcome.
    auto run = [&](sk::SphericalAlgorithm a) {
        cluster::kmeans::KMeansInit<T> init;
        init.kind = cluster::kmeans::InitKind::First;
        auto out = sk::run<T>(a, rows, init, k, 60, T(0));
        EXPECT(out.ok());
        return out.ok() ? std::move(*out) : cluster::kmeans::KMeansResult<T>{};
    };
    const auto want = run(sk::SphericalAlgorithm::Lloyd);
    for (auto a : {sk::SphericalAlgorithm::Hamerly, sk::SphericalAlgorithm::SimpHamerly}) {
        // Bounds may only save work. One loosened too little would keep a stale label, which moves
        // a centre and then shows in the labels, the centres or the iteration count; one loosened
        // too much costs time but changes nothing here.
        const auto got = run(a);
        EXPECT_EQ(got.n_iter, want.n_iter);
        EXPECT(got.labels == want.labels);
        for (std::size_t i = 0; i < want.centers.data.size(); ++i)
            EXPECT_BITS(got.centers.data[i], want.centers.data[i]);
    }
}

}  // namespace

// 203 is odd, so it leaves a remainder for any even vector width, while 1000 is a multiple of 8.
// The dimension 5 stays below one eight-lane block and 16 fills two.
TEST(spherical_hamerly_follows_lloyd_on_every_tier) {
    for_each_tier([] {
        for (std::size_t n : {203u, 1000u}) {
            check_spherical_hamerly<float>(n, 5, 7, static_cast<unsigned>(n + 1));
            check_spherical_hamerly<double>(n, 5, 7, static_cast<unsigned>(n + 2));
            check_spherical_hamerly<float>(n, 16, 20, static_cast<unsigned>(n + 3));
            check_spherical_hamerly<double>(n, 16, 20, static_cast<unsigned>(n + 4));
        }
    });
}

namespace {

// Pins the selection rules with distances that can be worked out by hand, as random data would
// hardly ever produce ties, NaN or infinities.
void check_nearest_rules() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // One-dimensional centres; the point sits at 0, so distance = c^2.
    struct Case {
        std::vector<double> centers;
        double x;
        std::uint64_t label;
    };
    // In the first case the distances are 4, 1, 1, 9, so label 1 wins over the equal value at 2.
    // In the long case 1e300 squared overflows to +inf, the 5 gives 25, and the three centres at 4
    // tie at 16, so the first of them, index 3, must win even though another sits at index 10.
    const Case cases[] = {
        {{2, -1, 1, 3}, 0, 1},                       // tie between 1 and 2: lower index
        {{nan, 0, 1}, 0, 0},                         // NaN at centre 0 keeps the point there
        {{3, nan, 1, nan, 1}, 0, 2},                 // NaN elsewhere never wins
        {{inf, inf, nan}, 0, 0},                     // nothing below +inf
        {{1e300, 1e300, 5, 4, 4, 9, 9, 9, 9, 9, 4, 1e300}, 0, 3},  // across groups
        {{nan, nan}, nan, 0},                        // a NaN point
    };
    for (const auto& c : cases) {
        PackedCenters<double> packed;
        packed.pack(c.centers.data(), c.centers.size(), 1);
        // The kernel wants an array of row pointers; the address of this one pointer serves as an
        // array of length 1.
        const double* x = &c.x;
        // 99 is no label of these cases, so a kernel that leaves the label unwritten fails, even
        // where 0 is expected.
        std::uint64_t label = 99;
        double dist = 0;
        packed.nearest(SumOrder::Sequential, &x, 1, &label, &dist);
        EXPECT_EQ(label, c.label);
    }
}

}  // namespace

TEST(nearest_follows_the_scan_on_ties_nan_and_inf) {
    for_each_tier([] { check_nearest_rules(); });
}

// Centre 2 moves from (9, 9) to (1, 1). From the point (1, 1) its distance must then be 0, while
// centre 1 at (5, 5) still gives 16 + 16 = 32, which shows that its neighbour in the packed
// storage was left alone.
TEST(packed_update_replaces_one_centre) {
    std::vector<float> centers = {0, 0, 5, 5, 9, 9};
    PackedCenters<float> packed;
    packed.pack(centers.data(), 3, 2);
    const float moved[2] = {1, 1};
    packed.update(2, moved);
    const float x[2] = {1, 1};
    std::vector<float> out(3);
    packed.distances(SumOrder::EightLane, x, out.data());
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(out[1], 32.0f);
    // There are three centres, so index 3 is the first one out of range and must be refused by the
    // check, not written.
    EXPECT_CHECK_FAILS(packed.update(3, moved), "index < dim");
}

// Spells out the summation by hand: with d = 9 a row is one block of eight lanes plus one
// remaining value. The bit comparison fails if the lanes are combined in another order or the
// remainder is added earlier.
TEST(norm_and_shift_sum_rows_in_eight_lanes) {
    const std::size_t rows = 3, d = 9;
    auto a = api::OwnedMatrix<float>::zeros(rows, d);
    auto b = api::OwnedMatrix<float>::zeros(rows, d);
    auto va = random_values<float>(rows * d, 5);
    auto vb = random_values<float>(rows * d, 6);
    a.data = va;
    b.data = vb;
    float norm2 = 0, shift2 = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        const float* ra = va.data() + i * d;
        const float* rb = vb.data() + i * d;
        // A lane holds a single square here, because a row of nine has just one whole block.
        float lanes[8];
        for (int l = 0; l < 8; ++l) lanes[l] = ra[l] * ra[l];
        float row = lanes[0];
        for (int l = 1; l < 8; ++l) row += lanes[l];
        row += ra[8] * ra[8];
        // Rows are finished separately and then added to the total. One sum running across row
        // borders would round differently.
        norm2 += row;
        shift2 += math::squared_euclidean_distance(ra, rb, d);
    }
    // The root is taken once, from the total over the rows, not row by row.
    EXPECT_BITS(cluster::kmeans::frobenius_norm(a), std::sqrt(norm2));
    EXPECT_BITS(cluster::kmeans::center_shift(a, b), std::sqrt(shift2));
    EXPECT_EQ(cluster::kmeans::center_shift(a, a), 0.0f);
    // A matrix without rows and one without columns both have an empty sum, so the norm is 0 and
    // no element is read.
    EXPECT_EQ(cluster::kmeans::frobenius_norm(api::OwnedMatrix<float>::zeros(0, 4)), 0.0f);
    EXPECT_EQ(cluster::kmeans::frobenius_norm(api::OwnedMatrix<float>::zeros(4, 0)), 0.0f);
    // One column fewer makes the second row shorter than d, which must trip the length check
    // before anything is read past its end.
    auto narrow = api::OwnedMatrix<float>::zeros(rows, d - 1);
    EXPECT_CHECK_FAILS(cluster::kmeans::center_shift(a, narrow), "v1.len() >= d && v2.len() >= d");
}

TEST(shift_test_rules) {
    using cluster::kmeans::shift_within_tol;
    // Arguments are shift, norm and tolerance. A plain quotient would be 0 / 0 = NaN here and
    // never pass, so a zero norm needs its own rule.
    EXPECT(shift_within_tol(0.0, 0.0, 1e-4));         // nothing moves at the origin
    EXPECT(shift_within_tol(1e-5, 0.0, 1e-4));        // norm 0: absolute shift
    EXPECT(!shift_within_tol(2e-4, 0.0, 1e-4));
    // Sits right at the limit: a shift of 1e-3 against 10 * 1e-4.
    EXPECT(shift_within_tol(1e-3, 10.0, 1e-4));       // relative
    // A shift of 0 is still refused when the tolerance is 0, negative or NaN, so the test cannot
    // end a run unless the tolerance is positive.
    EXPECT(!shift_within_tol(0.0, 1.0, 0.0));          // tol 0 disables the test
    EXPECT(!shift_within_tol(0.0, 1.0, -1.0));
    EXPECT(!shift_within_tol(0.0, 1.0, std::nan("")));
    EXPECT(!shift_within_tol(std::nan(""), 1.0, 1.0));  // a NaN shift never passes
}

// 3001 is odd, so an even number of workers cannot get equal shares. Cutting the rows differently
// must not alter a single bit, since a distance depends on its own row alone.
TEST(pooled_distances_to_a_centre_equal_the_serial_ones) {
    const std::size_t n = 3001, d = 13;
    auto rows = random_values<double>(n * d, 9);
    const auto view = api::View2D<double>::row_major(rows.data(), n, d);
    // The centre is a copy of row 0, so the first distance is exactly 0.
    std::vector<double> centre(rows.begin(), rows.begin() + d), pooled(n), serial(n);
    cluster::kmeans::sq_distances_to_center<double>(centre, view, pooled);
    api::squared_distances_to_rows<double>(centre, view, d, serial, n);
    for (std::size_t j = 0; j < n; ++j) EXPECT_BITS(pooled[j], serial[j]);
}

TEST(sparse_random_centres) {
    // Rows: {0: 1.0, 2: 2.0}, {} (empty), {1: 5.0, 1: 7.0} (column stored twice).
    const std::vector<std::int64_t> indices = {0, 2, 1, 1};
    // Row i owns the entries from indptr[i] up to indptr[i + 1]: 0 to 2, then 2 to 2 for the empty
    // row, then 2 to 4.
    const std::vector<std::int64_t> indptr = {0, 2, 2, 4};
    const std::vector<double> values = {1.0, 2.0, 5.0, 7.0};
    const api::CsrMatrix<double> csr{{indices.data(), indices.size(), api::IndexWidth::I64},
                                     {indptr.data(), indptr.size(), api::IndexWidth::I64},
                                     values,
                                     3,
                                     3};
    auto centers = api::OwnedMatrix<double>::zeros(3, 3);
    math::Pcg32 g = math::pcg32_from_seed(0);
    // A copy of the generator, taken before use, lets the test replay the same draw and learn
    // which rows were picked.
    math::Pcg32 h = g;
    cluster::kmeans::random_init_centers(g, csr, centers, 3);
    const auto order = math::sample_distinct_indices(h, 3, 3);
    // The repeated column in the last row must end as 7, the value stored last, and not as the sum
    // 12. The empty row must become a centre of zeros.
    const std::vector<std::vector<double>> dense = {{1, 0, 2}, {0, 0, 0}, {0, 7, 0}};
    for (std::size_t t = 0; t < 3; ++t)
        for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(centers.data[t * 3 + c], dense[order[t]][c]);
    // Equal states show that seeding draws the row sample and nothing more from the generator.
    EXPECT_EQ(g.state, h.state);
    // Four distinct rows cannot be drawn from three.
    EXPECT_CHECK_FAILS(cluster::kmeans::random_init_centers(g, csr, centers, 4),
                       "`amount` of samples must be less than or equal to `length`");
}

TEST(seeding_with_nearest_records) {
    // Points 0, 1, 2, 10, 11 with k-means++ from seed 0; the records must be the
    // first centre at the smallest distance.
    std::vector<double> rows = {0, 1, 2, 10, 11, 2};
    const auto view = api::View2D<double>::row_major(rows.data(), rows.size(), 1);
    auto init = *cluster::kmeans::parse_init_name<double>("kmeans++", 0);
    // Copied before either seeding runs, so both start from the same generator state and must make
    // the same choices.
    auto plain = init;
    auto centers = api::OwnedMatrix<double>::zeros(3, 1);
    auto again = api::OwnedMatrix<double>::zeros(3, 1);
    // Infinity lets the first centre replace the starting record of each point, whatever its
    // distance.
    std::vector<double> dist(rows.size(), std::numeric_limits<double>::infinity());
    std::vector<std::uint64_t> labels(rows.size(), 0);
    EXPECT(cluster::kmeans::init_centers_with_nearest<double>(init, view, centers, 3, dist, labels).ok());
    EXPECT(cluster::kmeans::init_centers<double>(plain, view, again, 3).ok());
    // Keeping records must change neither the chosen centres nor the number of draws, which the
    // generator states compare next.
    EXPECT(centers.data == again.data);
    EXPECT_EQ(init.rng.state, plain.rng.state);
    for (std::size_t p = 0; p < rows.size(); ++p) {
        std::vector<double> to(3);
        // The coordinates are small integers, so these squares are exact and plain equality is
        // enough. For point 10 and a centre at 2 the value is 64.
        for (std::size_t c = 0; c < 3; ++c) to[c] = (rows[p] - centers.data[c]) * (rows[p] - centers.data[c]);
        EXPECT_EQ(labels[p], first_minimum(to));
        EXPECT_EQ(dist[p], to[first_minimum(to)]);
    }
    // This seeding provides no distances, so asking it for records must trip a check instead of
    // leaving the arrays at their old contents.
    auto first = *cluster::kmeans::parse_init_name<double>("first", 0);
    EXPECT_CHECK_FAILS(
        (void)cluster::kmeans::init_centers_with_nearest<double>(first, view, centers, 3, dist, labels),
        "Distances not provided by this initialization.");
}

TEST(point_centre_matrix_by_points_and_by_centres) {
    // n >= pool size cuts by points, n below it by centres (pool of 4 or more
    // in the tests); d = 5 exercises neither multiples of the blocks.
    for (std::size_t n : {1u, 2u, 6u, 50u}) {
        for (std::size_t k : {1u, 3u, 9u, 10u}) {
            const std::size_t d = 5;
            auto data = random_values<double>(n * d, static_cast<unsigned>(n + 7 * k));
            auto centres = random_values<float>(k * d, static_cast<unsigned>(3 * n + k));
            // Keeps a row-major copy in float, narrowed from the double data, as the reference
            // input for running_sum.
            std::vector<float> fdata(data.begin(), data.end());
            // Column-major data: any strides are read.
            std::vector<float> fortran(n * d);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t t = 0; t < d; ++t) fortran[t * n + i] = fdata[i * d + t];
            // Strides are 1 from row to row and n from column to column, so element (i, t) is read
            // at t * n + i, where the loop above put it.
            const api::View2D<float> x{fortran.data(), n, d, 1, static_cast<std::ptrdiff_t>(n)};
            const auto c = api::View2D<float>::row_major(centres.data(), k, d);
            // A squared distance is never negative, so a cell still at -1 was skipped.
            std::vector<float> out(n * k, -1.0f);
            cluster::kmeans::sq_distance_matrix<float>(x, c, out);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < k; ++j)
                    EXPECT_BITS(out[i * k + j], running_sum(fdata.data() + i * d, centres.data() + j * d, d));
        }
    }
    std::vector<double> none;
    std::vector<double> rows(40, 1.0);
    const auto x = api::View2D<double>::row_major(rows.data(), 20, 2);
    // Zero centres: the output would be 20 * 0 values, hence the empty span, and the call must be
    // refused by the check named below.
    const auto c = api::View2D<double>::row_major(none.data(), 0, 2);
    EXPECT_CHECK_FAILS(cluster::kmeans::sq_distance_matrix<double>(x, c, std::span<double>()),
                       "chunk_size must not be zero");
}

namespace {

// CentreSearch must give the labels and distances of the full kernel, bit
// for bit, whether it screens a point or not.
template <class T>
void check_search(std::size_t n, std::size_t d, std::size_t k, unsigned seed) {
    // The rows and columns edited below need at least 10 centres, 5 points and 6 dimensions; the
    // smallest call uses 12, 40 and 8.
    auto centres_v = random_values<T>(k * d, seed);
    // Two duplicated centres (their points need the full kernel) and a centre
    // at the same distance from point 0 as another (a tie).
    for (std::size_t t = 0; t < d; ++t) centres_v[5 * d + t] = centres_v[2 * d + t];
    auto points = random_values<T>(n * d, seed + 1);
    // Mirrors centre 3 through point 0: with the point at 1 and centre 3 at 4, centre 7 lands at
    // -2, and both are 3 away, up to rounding.
    for (std::size_t t = 0; t < d; ++t) centres_v[7 * d + t] = T(2) * points[t] - centres_v[3 * d + t];
    // The next three edits cover non-finite arithmetic: a NaN coordinate makes the distances of
    // point 1 NaN, an infinite one makes those of point 2 infinite, and max / 4 in point 3 is
    // finite but overflows when squared.
    points[1 * d + 3] = std::numeric_limits<T>::quiet_NaN();
    points[2 * d + 5] = std::numeric_limits<T>::infinity();
    points[3 * d + 1] = std::numeric_limits<T>::max() / 4;
    for (std::size_t t = 0; t < d; ++t) points[4 * d + t] = centres_v[9 * d + t];  // on a centre
    auto centres = api::OwnedMatrix<T>::zeros(k, d);
    centres.data = centres_v;
    cluster::kmeans::CentreSearch<T> search(centres);
    PackedCenters<T> packed;
    packed.pack(centres_v.data(), k, d);
    const auto view = api::View2D<T>::row_major(points.data(), n, d);
    // One scratch is reused for all blocks and both orders, so values left over from an earlier
    // block must not reach a later result.
    typename cluster::kmeans::CentreSearch<T>::Scratch scratch;
    for (SumOrder order : {SumOrder::EightLane, SumOrder::Sequential}) {
        // At most kBlock points go into one call, and the last block may be shorter. The search
        // takes the view and the index p0, while the full kernel takes row pointers for the same
        // points.
        for (std::size_t p0 = 0; p0 < n; p0 += cluster::kmeans::CentreSearch<T>::kBlock) {
            const std::size_t count = std::min(cluster::kmeans::CentreSearch<T>::kBlock, n - p0);
            std::vector<std::uint64_t> got_label(count), want_label(count);
            std::vector<T> got_dist(count), want_dist(count);
            std::vector<const T*> xs(count);
            for (std::size_t q = 0; q < count; ++q) xs[q] = points.data() + (p0 + q) * d;
            search.nearest(order, view, p0, count, got_label.data(), got_dist.data(), scratch);
            packed.nearest(order, xs.data(), count, want_label.data(), want_dist.data());
            for (std::size_t q = 0; q < count; ++q) {
                EXPECT_EQ(got_label[q], want_label[q]);
                EXPECT_BITS(got_dist[q], want_dist[q]);
            }
        }
    }
}

}  // namespace

// Dimensions 50 and 97 leave remainders of 2 and 1 after blocks of eight, and 64 leaves none.
TEST(centre_search_equals_the_full_kernel) {
    for_each_tier([] {
        check_search<double>(150, 64, 70, 3);
        check_search<float>(150, 64, 70, 4);
        check_search<double>(70, 50, 200, 5);
        check_search<float>(70, 97, 49, 6);
        check_search<double>(40, 8, 12, 7);  // below the screening sizes
    });
}

namespace {

// Screening may leave a point undecided but must not settle it wrongly. The test therefore checks
// labels only where the flag is set, and separately that enough flags are set.
void check_screening() {
    const std::size_t n = 32, d = 64, k = 64;
    auto centres = random_values<double>(k * d, 11);
    auto points = random_values<double>(n * d, 12);
    for (std::size_t t = 0; t < d; ++t) centres[1 * d + t] = centres[0 * d + t];  // a duplicate
    for (std::size_t t = 0; t < d; ++t) points[0 * d + t] = centres[0 * d + t];   // on it
    points[1 * d] = std::numeric_limits<double>::quiet_NaN();
    PackedCenters<double> packed;
    packed.pack(centres.data(), k, d);
    std::vector<const double*> xs(n);
    for (std::size_t p = 0; p < n; ++p) xs[p] = points.data() + p * d;
    // Half of epsilon is the unit roundoff, 2^-53. The first term grows with d because longer sums
    // gather more rounding error: 16 * 68 * u is about 1.2e-13. The third is built from the
    // smallest normal number, and the fourth is an eighth of the largest finite one.
    const double u = std::numeric_limits<double>::epsilon() / 2;
    const cluster::kmeans::BoundTerms<double> terms{16 * (d + 4) * u, 4 * u,
                                                    4 * (d + 4) * std::numeric_limits<double>::min(),
                                                    std::numeric_limits<double>::max() / 8};
    std::vector<std::uint64_t> labels(n), exact_labels(n);
    std::vector<std::uint8_t> single(n);
    std::vector<double> dist(n);
    packed.screen(xs.data(), n, terms, labels.data(), single.data());
    packed.nearest(SumOrder::EightLane, xs.data(), n, exact_labels.data(), dist.data());
    // Point 0 lies on centres 0 and 1 at once, so both distances are 0 and no margin can separate
    // them.
    EXPECT_EQ(single[0], 0);  // two centres tie
    EXPECT_EQ(single[1], 0);  // NaN
    std::size_t settled = 0;
    for (std::size_t p = 0; p < n; ++p) {
        if (!single[p]) continue;
        ++settled;
        EXPECT_EQ(labels[p], exact_labels[p]);
    }
    // At least 28 of the 32 must be settled. Points 0 and 1 cannot be, which leaves room for two
    // more. Without this count a screen that settles nothing would pass.
    EXPECT(settled >= n - 4);
}

}  // namespace

TEST(screening_settles_most_points_and_never_the_doubtful) {
    for_each_tier([] { check_screening(); });
}

// The expected positions fit a * (a - 1) / 2 + b for the larger index a and the smaller b: the
// pair (3, 2) gives 3 + 2 = 5. The order of the arguments does not matter, and a centre forms no
// pair with itself.
TEST(center_pair_index_positions) {
    using cluster::kmeans::center_pair_index;
    EXPECT_EQ(center_pair_index(0, 1), 0u);
    EXPECT_EQ(center_pair_index(1, 0), 0u);
    EXPECT_EQ(center_pair_index(0, 2), 1u);
    EXPECT_EQ(center_pair_index(2, 1), 2u);
    EXPECT_EQ(center_pair_index(3, 0), 3u);
    EXPECT_EQ(center_pair_index(3, 2), 5u);
    EXPECT_CHECK_FAILS(center_pair_index(4, 4), "assertion failed: a != b");
}

TEST(centre_orders_sort_stably_and_refuse_nan) {
    // Four centres; pair half distances in condensed order (0,1) (0,2) (1,2)
    // (0,3) (1,3) (2,3). From centre 0: 1 -> 2.0, 2 -> 1.0, 3 -> 1.0.
    cluster::kmeans::CentreOrders<double> orders(4);
    std::vector<double> half = {2.0, 1.0, 5.0, 1.0, 3.0, 4.0};
    orders.sort(half);
    const auto list0 = orders.list(0);
    EXPECT_EQ(list0[0], 2u);  // equal distances keep the earlier order (2 before 3)
    EXPECT_EQ(list0[1], 3u);
    EXPECT_EQ(list0[2], 1u);
    // The distances stand in the same order as the list, so the last entry belongs to centre 1.
    EXPECT_EQ(orders.distances(0)[2], 2.0);
    // Position 1 is the pair (0, 2), so from centre 0 the distances become 1.0 for centre 3, 1.5
    // for centre 2 and 2.0 for centre 1.
    half[1] = 1.5;  // now 3 comes before 2; the sort starts from the last order
    orders.sort(half);
    EXPECT_EQ(orders.list(0)[0], 3u);
    // Position 4 is the pair (1, 3). NaN has no place in an ordering, so the sort must fail
    // instead of returning some arbitrary list.
    half[4] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_CHECK_FAILS(orders.sort(half), "NaN");
}

namespace {

// The scan two_nearest must reproduce: start at `prefer`, replace only on a
// strictly smaller value; second = second smallest of all values.
template <class T>
void scan_two(const std::vector<T>& v, std::uint64_t prefer, std::uint64_t& best, T& best_sq, T& second_sq) {
    // Keeps best_sq no larger than second_sq for ordinary values: a beaten best moves down to
    // second. For {4, 1, 3} with prefer 0, the 1 takes over and pushes 4 to second, then 3
    // replaces it, giving label 1 with 1 and 3. With a single value, second stays infinite. prefer
    // must be a valid index.
    best = prefer;
    best_sq = v[prefer];
    second_sq = std::numeric_limits<T>::infinity();
    for (std::size_t j = 0; j < v.size(); ++j) {
        if (j == prefer) continue;
        if (v[j] < best_sq) {
            second_sq = best_sq;
            best = j;
            best_sq = v[j];
        } else if (v[j] < second_sq) {
            second_sq = v[j];
        }
    }
}

// Runs two_nearest on a whole set of points with differing preferred centres and compares the
// label and both distances with scan_two. The preferred centre decides ties, so the plain
// first_minimum would be the wrong reference here.
template <class T>
void check_two_nearest(std::size_t k, std::size_t d, unsigned seed) {
    const std::size_t n = 40;
    auto centres = random_values<T>(k * d, seed);
    auto points = random_values<T>(n * d, seed + 1);
    // Exact ties: centre 3 a copy of centre 1, point 0 on centre 2.
    if (k > 3)
        for (std::size_t t = 0; t < d; ++t) centres[3 * d + t] = centres[1 * d + t];
    if (k > 2)
        for (std::size_t t = 0; t < d; ++t) points[t] = centres[2 * d + t];
    PackedCenters<T> packed;
    packed.pack(centres.data(), k, d);
    std::vector<const T*> xs(n);
    std::vector<std::uint64_t> prefer(n), best(n);
    std::vector<T> prefer_value(n), best_sq(n), second_sq(n), all(k);
    for (std::size_t p = 0; p < n; ++p) {
        xs[p] = points.data() + p * d;
        // Spreads the preferred centres over the range: for k = 5 the points start at 0, 2, 4, 1,
        // 3. Many of these are not the nearest, so the kernel has to move away from them.
        prefer[p] = (p * 7) % k;
        // The caller supplies this distance, and it must be summed in the same eight-lane order as
        // the kernel's own values. Otherwise rounding could turn a tie into a win.
        prefer_value[p] = math::squared_euclidean_distance(xs[p], centres.data() + prefer[p] * d, d);
    }
    packed.two_nearest(xs.data(), n, prefer.data(), prefer_value.data(), best.data(), best_sq.data(),
                       second_sq.data());
    for (std::size_t p = 0; p < n; ++p) {
        packed.distances(SumOrder::EightLane, xs[p], all.data());
        std::uint64_t want_best;
        T want_best_sq, want_second_sq;
        scan_two(all, prefer[p], want_best, want_best_sq, want_second_sq);
        EXPECT_EQ(best[p], want_best);
        EXPECT_BITS(best_sq[p], want_best_sq);
        EXPECT_BITS(second_sq[p], want_second_sq);
    }
}

// Bounds are stored in pairs, upper at 2r and lower at 2r + 1. The upper grows by the movement of
// the row's own centre; the lower shrinks by the largest movement among the other centres.
template <class T>
void check_loosen() {
    const std::size_t n = 37, k = 5;
    std::vector<std::uint64_t> labels(n);
    std::vector<T> bounds(2 * n), expected;
    // Centre 2 moves farthest, by 2, and centre 4 next, by 1. These are the arguments 2, T(2) and
    // T(1) in the call below.
    const std::vector<T> movement = {T(0.5), T(0), T(2), T(0.25), T(1)};
    const std::vector<T> half = {T(1), T(3), T(0.5), T(2), T(4)};
    auto values = random_values<T>(2 * n, 21);
    for (std::size_t r = 0; r < n; ++r) {
        labels[r] = r % k;
        bounds[2 * r] = std::fabs(values[2 * r]);
        bounds[2 * r + 1] = std::fabs(values[2 * r + 1]);
    }
    // Row 1 gets a NaN upper bound. Comparisons with it are false, so the row must be marked as
    // needing work.
    bounds[2] = std::numeric_limits<T>::quiet_NaN();
    // The null pointer runs the kernel without the half-distance test, leaving the comparison of
    // the two bounds as the only way to settle a row.
    for (const T* h : {static_cast<const T*>(nullptr), half.data()}) {
        // The kernel updates the pairs in place, so each pass works on a fresh copy and the
        // original stays for computing the expected values.
        std::vector<T> b = bounds;
        std::vector<std::uint8_t> need(n);
        cluster::kmeans::loosen_bound_pairs<T>(labels.data(), b.data(), n, movement.data(), h, 2, T(2), T(1),
                                               need.data());
        for (std::size_t r = 0; r < n; ++r) {
            const std::size_t a = labels[r];
            const T u = bounds[2 * r] + movement[a];
            // Rows labelled 2 own the centre that moved farthest, so only the runner-up's 1 can
            // bring another centre closer to them; the other rows lose 2.
            const T l = bounds[2 * r + 1] - (a == 2 ? T(1) : T(2));
            EXPECT_BITS(b[2 * r], u);
            EXPECT_BITS(b[2 * r + 1], l);
            const bool settled = u <= l || (h != nullptr && u <= half[a]);
            EXPECT_EQ(need[r], settled ? 0 : 1);
        }
    }
}

}  // namespace

// With k = 1 there is no second centre, so its distance must be infinite. The dimension 3 has no
// whole block of eight, and 11 has one block plus three values.
TEST(two_nearest_and_loosened_bounds_on_every_tier) {
    for_each_tier([] {
        for (std::size_t k : {1u, 2u, 5u, 17u, 40u}) {
            check_two_nearest<double>(k, 3, static_cast<unsigned>(k));
            check_two_nearest<float>(k, 11, static_cast<unsigned>(k + 100));
        }
        check_loosen<double>();
        check_loosen<float>();
    });
}

TEST(seedings_with_records_choose_the_plain_seeding_centres) {
    const std::size_t n = 1100, d = 5, k = 6;  // pooled distance passes
    auto rows = random_values<float>(n * d, 31);
    const auto view = api::View2D<float>::row_major(rows.data(), n, d);
    for (const char* name : {"kmeans++", "kgeometric++"}) {
        auto plain = *cluster::kmeans::parse_init_name<float>(name, 5);
        // The copies are taken before any seeding, so the three variants start from one generator
        // state.
        auto two = plain, all = plain;
        auto c_plain = api::OwnedMatrix<float>::zeros(k, d), c_two = c_plain, c_all = c_plain;
        EXPECT(cluster::kmeans::init_centers<float>(plain, view, c_plain, k).ok());
        std::vector<std::uint64_t> nearest(n, 0), second(n, 0);
        std::vector<float> nearest_sq(n, INFINITY), second_sq(n, INFINITY), bounds(n * k);
        EXPECT(cluster::kmeans::init_centers_with_two_nearest<float>(two, view, c_two, k, nearest, second,
                                                                     nearest_sq, second_sq)
                   .ok());
        EXPECT(cluster::kmeans::init_centers_with_all_distances<float>(all, view, c_all, k, bounds).ok());
        // Recording must be a pure by-product: the same centres, and below the same generator
        // state, as the plain seeding.
        EXPECT(c_plain.data == c_two.data && c_plain.data == c_all.data);
        EXPECT_EQ(plain.rng.state, two.rng.state);
        EXPECT_EQ(plain.rng.state, all.rng.state);
        for (std::size_t p = 0; p < n; ++p) {
            std::vector<float> to(k);
            api::squared_distances_to_rows<float>(std::span<const float>(rows.data() + p * d, d), c_plain.view(), d, to,
                                                  k);
            // The full table holds distances, while the nearest and second records hold squares,
            // hence the root on this side only.
            for (std::size_t c = 0; c < k; ++c) EXPECT_BITS(bounds[p * k + c], std::sqrt(to[c]));
            std::uint64_t best;
            float best_sq, second_best_sq;
            // Preferring 0 makes the scan keep the first centre at the smallest distance, the same
            // tie rule the records must follow.
            scan_two(to, 0, best, best_sq, second_best_sq);
            EXPECT_EQ(nearest[p], best);
            EXPECT_BITS(nearest_sq[p], best_sq);
            EXPECT_BITS(second_sq[p], second_best_sq);
        }
    }
}
