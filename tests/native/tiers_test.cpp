// Every vectorised kernel on every instruction-set tier against its plain
// form, bit for bit, on values with ties, duplicates, NaN and infinities.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "cluster/hierarchical/dataspace/centre_columns.hpp"
#include "cluster/kmeans/centre_kernels.hpp"
#include "cluster/kmeans/spherical/centre_dots.hpp"
#include "harness.hpp"
#include "search/screen_kernels.hpp"
#include "tiers.hpp"

namespace {

using tiers::Bytes;
using tiers::same_on_every_tier;

// Values drawn from a few repeated ones (ties, both zeros) and a spread of
// magnitudes, with NaN and both infinities where `special` allows, and the
// second half of every row block a copy of the first (duplicate rows of
// `width` values).
template <class T>
std::vector<T> awkward(std::size_t count, std::size_t width, unsigned seed, bool special = true) {
    // The same seed gives the same values on each call, so a failure can be run again. A count of
    // 0 is allowed: the loops below don't run and the result is empty.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const T repeated[] = {T(0), -T(0), T(1), T(-2), T(0.5), T(3)};
    std::vector<T> v(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Six of the sixteen picks take a repeated value. The other ten scale a number in [-1, 1)
        // by a power of ten between 0.01 and 100, so sums mix large and small terms and show a
        // change in the order of additions.
        const unsigned pick = gen() % 16;
        if (pick < 6) v[i] = repeated[pick];
        else v[i] = static_cast<T>(unit(gen) * std::pow(10.0, 2.0 * unit(gen)));
    }
    // Every third row from the middle on becomes a copy of a row in the first half, and the last
    // row is left as drawn. With 21 rows, rows 10, 13, 16 and 19 copy rows 0, 3, 6 and 9; with one
    // row nothing is copied.
    const std::size_t rows = count / width;
    for (std::size_t r = rows / 2; r + 1 < rows; r += 3)
        for (std::size_t t = 0; t < width; ++t) v[r * width + t] = v[(r - rows / 2) * width + t];
    // Written after the copying, so a special value stays in one place and isn't spread to a
    // duplicate row. Above 8 values the three positions are distinct, for example 1, 4 and 6 when
    // count is 9.
    if (special && count > 8) {
        v[1] = std::numeric_limits<T>::quiet_NaN();
        v[count / 2] = std::numeric_limits<T>::infinity();
        v[count - 3] = -std::numeric_limits<T>::infinity();
    }
    return v;
}

// The pointers lead into x, which has to outlive them and must not be resized while they are in
// use.
template <class T>
std::vector<const T*> row_pointers(const std::vector<T>& x, std::size_t n, std::size_t d) {
    std::vector<const T*> xs(n);
    for (std::size_t p = 0; p < n; ++p) xs[p] = x.data() + p * d;
    return xs;
}

// The k-means kernels on packed centres (packed on each tier, as the
// kernels read them in that tier's width).
template <class T>
void kmeans_kernels(std::size_t k, std::size_t d, unsigned seed) {
    namespace km = cluster::kmeans;
    // 21 is no multiple of 4, 8 or 16, so a kernel that takes points in groups of such a size has
    // some left over.
    const std::size_t n = 21;
    const auto centres = awkward<T>(k * d, d, seed);
    const auto points = awkward<T>(n * d, d, seed + 1);
    const auto xs = row_pointers(points, n, d);
    auto packed_on_tier = [&] {
        km::PackedCenters<T> packed;
        packed.pack(centres.data(), k, d);
        return packed;
    };
    same_on_every_tier("k-means distances and nearest", [&] {
        const auto packed = packed_on_tier();
        std::vector<T> out(n * k), dist(n);
        std::vector<std::uint64_t> labels(n);
        Bytes bytes;
        // add copies the bytes at once, so both orders can share the output buffers.
        for (auto order : {km::SumOrder::EightLane, km::SumOrder::Sequential}) {
            packed.distances(order, xs.data(), n, out.data(), k);
            packed.nearest(order, xs.data(), n, labels.data(), dist.data());
            bytes.add(out).add(labels).add(dist);
        }
        return bytes;
    });
    same_on_every_tier("k-means two nearest", [&] {
        const auto packed = packed_on_tier();
        std::vector<T> all(k), best_sq(n), second_sq(n), prefer_value(n);
        std::vector<std::uint64_t> prefer(n), best(n);
        // two_nearest is handed a preferred centre for each point along with its distance. That
        // distance comes from the packed centres of the same tier, one point at a time, so it
        // belongs to the centre named. With k = 16 the preferred centres run 0, 5, 10, 15, 4 and
        // so on.
        for (std::size_t p = 0; p < n; ++p) {
            prefer[p] = (p * 5) % k;
            packed.distances(km::SumOrder::EightLane, &xs[p], 1, all.data(), k);
            prefer_value[p] = all[prefer[p]];
        }
        packed.two_nearest(xs.data(), n, prefer.data(), prefer_value.data(), best.data(), best_sq.data(),
                           second_sq.data());
        return Bytes{}.add(best).add(best_sq).add(second_sq);
    });
    same_on_every_tier("k-means loosened bounds", [&] {
        // Values of the data stand in for bounds, movements and half distances.
        std::vector<T> bounds(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(std::min(2 * n, n * d)));
        // With d = 1 there are only 21 data values for the 42 bounds, two per point, and the rest
        // are filled with 1. From d = 3 on the data suffices.
        bounds.resize(2 * n, T(1));
        // The first k and the last k values of the centres; both ranges fit because there are k *
        // d values. With d = 1 they are the same values.
        std::vector<T> movement(centres.begin(), centres.begin() + static_cast<std::ptrdiff_t>(k)),
            half(centres.end() - static_cast<std::ptrdiff_t>(k), centres.end());
        std::vector<std::uint64_t> owner(n);
        for (std::size_t r = 0; r < n; ++r) owner[r] = r % k;
        Bytes bytes;
        // Once without half distances and once with them. The bounds are passed as writable memory
        // and compared afterwards, so each pass starts from a fresh copy.
        for (const T* h : {static_cast<const T*>(nullptr), static_cast<const T*>(half.data())}) {
            std::vector<T> b = bounds;
            std::vector<std::uint8_t> need(n);
            km::loosen_bound_pairs<T>(owner.data(), b.data(), n, movement.data(), h, k / 2, T(2), T(1), need.data());
            bytes.add(b).add(need);
        }
        return bytes;
    });
    // Nearest centres from inner products (values with ties, NaN and
    // infinities standing in for the products and norms), against the scan
    // in index order; and the sums by label.
    same_on_every_tier("k-means nearest by products", [&] {
        // The point values are read again as a table of m rows with k products each. With d = 17
        // and k = 5, the 357 values give 71 rows; with d = 1 and k = 33, m is 0 and the kernel
        // gets an empty run.
        const std::size_t m = points.size() / k;
        // One array holds both sets of norms: the first m belong to the rows, the k after them to
        // the centres, hence norms[m + j] below.
        const auto norms = awkward<T>(m + k, 1, seed + 2);
        std::vector<std::uint64_t> labels(m);
        std::vector<T> dist(m);
        km::nearest_by_products(points.data(), m, k, norms.data(), norms.data() + m, labels.data(), dist.data());
        // The expected answer, worked out in scalar code on each tier, so the plain tier is
        // checked too and not just used as the reference. The strict comparison gives a tie to the
        // lowest index and never lets a NaN win. If centre 0 itself gives NaN, nothing compares
        // below it and the label stays 0.
        for (std::size_t p = 0; p < m; ++p) {
            std::uint64_t best = 0;
            // The two norms are added before the product is taken off. Another grouping could
            // round differently and fail the bit comparison.
            T best_dist = (norms[p] + norms[m]) - T(2) * points[p * k];
            for (std::size_t j = 1; j < k; ++j) {
                const T dj = (norms[p] + norms[m + j]) - T(2) * points[p * k + j];
                if (dj < best_dist) {
                    best = j;
                    best_dist = dj;
                }
            }
            EXPECT_EQ(labels[p], best);
            EXPECT_BITS(dist[p], best_dist);
        }
        return Bytes{}.add(labels).add(dist);
    });
    same_on_every_tier("k-means sums by label", [&] {
        // The sums start from the centres' values rather than from zero, in a fresh copy for each
        // tier, since the call gets them as writable memory.
        std::vector<T> sums(centres);
        std::vector<std::uint64_t> counts(k), owner(n);
        // Labels that repeat and don't come in order: with k = 5 they begin 0, 2, 4, 2, 4. With k
        // = 33 there are fewer points than centres, so some centres get none.
        for (std::size_t p = 0; p < n; ++p) owner[p] = (p * 7 + p / 3) % k;
        const T inertia = km::add_rows_by_label(points.data(), n, d, owner.data(), points.data(), sums.data(),
                                                counts.data(), T(1));
        return Bytes{}.add(sums).add(counts).add(inertia);
    });
    // The screen approximates with the tier's own fused operations, so only
    // what it settles is compared: a settled point's label is the exact
    // nearest centre of the plain tier.
    std::vector<std::uint64_t> exact(n);
    std::vector<T> dist(n);
    // The tier must be forced before packing, as the centres are packed for the tier in use. Plain
    // then stays in force until for_each_tier below, which ends by setting the best tier again.
    math::cpu::force_tier(math::cpu::Tier::Plain);
    {
        km::PackedCenters<T> packed;
        packed.pack(centres.data(), k, d);
        packed.nearest(km::SumOrder::EightLane, xs.data(), n, exact.data(), dist.data());
    }
    // Half of epsilon is the largest relative error of one rounding to nearest. The first and
    // third terms below grow with d, as longer sums gather more error: for float and d = 8 the
    // first is 192 * 2^-24, about 1.1e-5.
    const T u = std::numeric_limits<T>::epsilon() / 2;
    const km::BoundTerms<T> terms{T(16) * T(d + 4) * u, T(4) * u,
                                  T(4) * T(d + 4) * std::numeric_limits<T>::min(), std::numeric_limits<T>::max() / 8};
    tiers::for_each_tier([&] {
        km::PackedCenters<T> packed;
        packed.pack(centres.data(), k, d);
        std::vector<std::uint64_t> labels(n);
        std::vector<std::uint8_t> single(n);
        packed.screen(xs.data(), n, terms, labels.data(), single.data());
        // Labels of points that were not settled are ignored, so tiers may settle different points
        // without failing.
        for (std::size_t p = 0; p < n; ++p)
            if (single[p]) EXPECT_EQ(labels[p], exact[p]);
    });
}

// The spherical k-means dot products (dense and by stored column).
template <class T>
void spherical_kernels(std::size_t k, std::size_t d, unsigned seed) {
    namespace sk = cluster::kmeans::spherical;
    const std::size_t n = 9;
    const auto centres = awkward<T>(k * d, d, seed);
    const auto points = awkward<T>(n * d, d, seed + 1);
    const auto xs = row_pointers(points, n, d);
    same_on_every_tier("spherical dots", [&] {
        sk::CentreDots<T> dense;
        dense.pack(centres.data(), k, d);
        sk::CentreColumns<T> columns;
        columns.pack(centres.data(), k, d);
        // The size of the work space is asked of the packed columns, so this has to come after
        // pack.
        std::vector<T> dots(n * k), sparse(k), lanes(columns.lane_values());
        dense.dots(xs.data(), n, dots.data());
        Bytes out;
        out.add(dots);
        for (std::size_t p = 0; p < n; ++p) {
            std::vector<std::uint64_t> cols;
            std::vector<T> vals;
            // Keeps the nonzero entries with their columns in rising order. Both zeros are
            // dropped, while NaN stays because it compares unequal to zero: the row 0, NaN, -0, 3
            // gives columns 1 and 3. A row of zeros gives an empty list.
            for (std::size_t t = 0; t < d; ++t)
                if (xs[p][t] != T(0)) {
                    cols.push_back(t);
                    vals.push_back(xs[p][t]);
                }
            columns.dots(cols.data(), vals.data(), cols.size(), lanes.data(), sparse.data());
            // The sparse results are compared with the plain tier's sparse results, not with the
            // dense ones above.
            out.add(sparse);
        }
        return out;
    });
}

// The hierarchical clustering's column kernels: one centre against a run of
// centres stored by coordinate.
template <class T>
void column_kernels(std::size_t count, std::size_t d, unsigned seed) {
    namespace hc = cluster::hierarchical;
    // Each coordinate's run is three values longer than the count of centres, so a kernel that
    // steps by count instead of stride reads the wrong values.
    const std::size_t stride = count + 3;
    const auto coord = awkward<T>(d * stride, stride, seed);
    const auto q = awkward<T>(d, d, seed + 1, d > 8);
    // No special values here: the loop below turns these into whole sizes of at least 1, whose
    // inverses are finite and at most 1. For example -2 gives size 3 and inverse 1/3, and 0.5
    // gives size 1.
    const auto sizes = awkward<T>(count, count, seed + 2, false);
    std::vector<T> size(count), inv(count);
    for (std::size_t i = 0; i < count; ++i) {
        size[i] = std::floor(std::fabs(sizes[i])) + T(1);
        inv[i] = T(1) / size[i];
    }
    same_on_every_tier("column kernels", [&] {
        Bytes out;
        std::vector<T> dist(count);
        std::vector<std::uint8_t> near(count);
        for (T limit : {T(0), T(4), std::numeric_limits<T>::infinity()}) {
            out.add(hc::squared_distance_columns<T>(q.data(), d, coord.data(), stride, count, T(0.5), limit,
                                                    dist.data(), near.data()));
            out.add(dist).add(near);
            for (auto filter : {hc::ColumnFilter::Plain, hc::ColumnFilter::Product, hc::ColumnFilter::Variance}) {
                // Cleared for each filter because a run may stop early. near is compared even
                // then, and would otherwise still hold marks from the call before.
                std::fill(dist.begin(), dist.end(), T(0));
                std::fill(near.begin(), near.end(), std::uint8_t{0});
                const bool any = hc::filtered_distance_columns<T>(q.data(), d, coord.data(), stride, count, filter,
                                                                  limit, T(0.5), T(2), inv.data(), size.data(),
                                                                  dist.data(), near.data());
                out.add(any).add(near);
                if (any) out.add(dist);  // otherwise the run may be left unfinished
            }
        }
        std::vector<T> nearest(coord.begin(), coord.begin() + static_cast<std::ptrdiff_t>(count));
        for (T& v : nearest) v = std::fabs(v);
        // The entries start at 7, which differs from the 3 passed to the call, so an entry set to
        // 3 can be told from one left alone.
        std::vector<std::uint32_t> from(count, 7);
        out.add(hc::nearest_update_columns<T>(q.data(), d, coord.data(), stride, count, nearest.data(), from.data(),
                                              3));
        out.add(nearest).add(from);
        // Signs are kept here, unlike in nearest above. The root of a negative value is NaN, which
        // Bytes writes in one form, while -0 keeps its sign and differs from +0 in the bytes.
        std::vector<T> roots(coord.begin(), coord.begin() + static_cast<std::ptrdiff_t>(count));
        hc::square_roots<T>(roots.data(), count);
        return out.add(roots);
    });
}

}  // namespace

TEST(vector_kernels_equal_their_plain_form_on_every_tier) {
    // The sizes here and below fall under, on and just past multiples of 8, so that both full
    // vectors and leftovers occur. Seeds are made from the sizes, so each combination gets the
    // same data on every run.
    for (std::size_t d : {1u, 3u, 8u, 9u, 17u}) {
        for (std::size_t k : {1u, 5u, 16u, 33u}) {
            kmeans_kernels<float>(k, d, static_cast<unsigned>(7 * d + k));
            kmeans_kernels<double>(k, d, static_cast<unsigned>(11 * d + k));
            spherical_kernels<float>(k, d, static_cast<unsigned>(13 * d + k));
            spherical_kernels<double>(k, d, static_cast<unsigned>(17 * d + k));
        }
        for (std::size_t count : {1u, 7u, 8u, 31u, 64u}) {
            column_kernels<float>(count, d, static_cast<unsigned>(19 * d + count));
            column_kernels<double>(count, d, static_cast<unsigned>(23 * d + count));
        }
    }
}

namespace {

namespace sc = search::screen_kernels;

// The screen's kernels work in single precision whatever the data's type.
void screen_kernels(std::size_t n, unsigned seed) {
    auto g = awkward<float>(n, 1, seed);
    auto xn = awkward<float>(n, 1, seed + 1);
    // Makes the values nonnegative and turns -infinity into infinity; NaN stays NaN.
    for (float& v : xn) v = std::fabs(v);
    auto col_thr = awkward<float>(n, 1, seed + 2);
    const sc::Margin margin{1e-5f, 1e-30f};
    same_on_every_tier("screen kernels", [&] {
        Bytes out;
        std::vector<float> lower(n), upper(n);
        std::vector<std::uint32_t> rows(n), cols(n);
        for (float qn : {0.0f, 2.5f, std::numeric_limits<float>::infinity()}) {
            sc::tile_bounds(g.data(), xn.data(), n, qn, margin, false, lower.data());
            sc::tile_bounds(g.data(), xn.data(), n, qn, margin, true, upper.data());
            out.add(lower).add(upper);
            // With a NaN threshold an ordered comparison is false for every value, which a vector
            // comparison has to reproduce.
            for (float thr : {-1.0f, 0.0f, 3.0f, std::numeric_limits<float>::quiet_NaN()}) {
                const std::size_t found = sc::positions_at_most(lower.data(), n, thr, rows.data());
                // Only the first found entries are the result. The rest of rows may hold positions
                // from an earlier threshold, so it is left out of the comparison.
                out.add(found).add(std::vector<std::uint32_t>(rows.begin(), rows.begin() + found));
                out.add(sc::count_at_most(upper.data(), n, thr));
                // Without column thresholds there is no column output either, and cols is passed
                // as null. Its old contents are then not compared, though the count in hits.cols
                // still is.
                for (const float* c : {static_cast<const float*>(nullptr), static_cast<const float*>(col_thr.data())}) {
                    const sc::HitCounts hits = sc::pair_hits(g.data(), xn.data(), n, qn, margin, thr, c, rows.data(),
                                                             c == nullptr ? nullptr : cols.data());
                    out.add(hits.rows).add(hits.cols);
                    out.add(std::vector<std::uint32_t>(rows.begin(), rows.begin() + hits.rows));
                    if (c != nullptr) out.add(std::vector<std::uint32_t>(cols.begin(), cols.begin() + hits.cols));
                }
            }
        }
        return out;
    });
}

}  // namespace

TEST(screen_kernels_equal_their_plain_form_on_every_tier) {
    // 0 tests the empty run, 8 and 64 whole groups of eight, and 203 is 25 groups with 3 left
    // over.
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 64u, 203u}) screen_kernels(n, static_cast<unsigned>(n + 5));
}

TEST(screen_margin_vector_form_equals_the_scalar_form) {
    // On a processor below this tier the test ends here and passes without comparing anything.
    if (math::cpu::best_tier() < math::cpu::Tier::Avx2) return;
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const auto g = awkward<float>(64, 8, 3);
    auto xn = awkward<float>(64, 8, 4);
    // awkward puts its special values at the same indices, 1, 32 and 61, in both arrays. These two
    // add places where only xn is special and g is an ordinary number.
    xn[5] = nan;
    xn[6] = inf;
    for (const sc::Margin margin : {sc::Margin{1e-5f, 1e-30f}, sc::Margin{0.0f, 0.0f}, sc::Margin{0.25f, 1.0f}}) {
        for (float qn : {0.0f, 1.0f, 3e30f, inf}) {
            // Eight values at a time; 64 divides evenly, so no group reads past the end. Each lane
            // is then held against the scalar bounds for the same index.
            for (std::size_t j0 = 0; j0 < 64; j0 += 8) {
                float lower[8], upper[8];
                sc::vector_bounds(margin, qn, xn.data() + j0, g.data() + j0, lower, upper);
                for (std::size_t l = 0; l < 8; ++l) {
                    const auto b = margin.bounds(qn, xn[j0 + l], g[j0 + l]);
                    EXPECT_BITS(lower[l], b.lower);
                    EXPECT_BITS(upper[l], b.upper);
                }
            }
        }
    }
}
