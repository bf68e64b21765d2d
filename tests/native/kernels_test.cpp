/*
 * Compares the squared-distance, centre-merging and row-copying kernels with plain loops or values
 * worked out by hand, and pins down how they fail on bad lengths and indices. Floating-point sums
 * depend on the order of their additions, so the references spell that order out instead of
 * allowing a tolerance. Seeded random vectors feed both kernel and reference, which makes a
 * failure repeatable. One matrix is stored in several memory layouts, so that a view's strides can
 * be tested apart from its values.
 */
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "api/view.hpp"
#include "harness.hpp"
#include "math/kernels.hpp"

namespace {

// The eight-lane rule written out plainly, one lane at a time.
template <class T>
T eight_lane_reference(const std::vector<T>& a, const std::vector<T>& b) {
    // The longer vector's extra elements are ignored: {1, 2, 3, 4, 5} against {1, 2, 5} compares
    // three pairs and gives 4.
    const std::size_t n = std::min(a.size(), b.size());
    // Elements from this index on do not go through the lanes; for n = 67 it is 64, which leaves a
    // tail of three.
    const std::size_t whole = n - n % 8;
    T lanes[8] = {};
    for (std::size_t i = 0; i < whole; ++i) {
        const T diff = a[i] - b[i];
        lanes[i % 8] += diff * diff;
    }
    // The lanes are folded in rising order, starting from lane 0. Another order, such as pairwise,
    // could round differently and would no longer match bit for bit.
    T total = lanes[0];
    for (int k = 1; k < 8; ++k) total += lanes[k];
    // The tail joins the folded total, not the lanes. With fewer than eight elements the lanes
    // stay zero and this is a plain running sum.
    for (std::size_t i = whole; i < n; ++i) {
        const T diff = a[i] - b[i];
        total += diff * diff;
    }
    return total;
}

template <class T>
std::vector<T> random_values(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> dist(-10.0, 10.0);
    std::vector<T> v(n);
    // The draws are made in double and then narrowed, so one seed gives the float vector as the
    // rounded double vector.
    for (auto& x : v) x = static_cast<T>(dist(gen));
    return v;
}

// An 11 x 10 matrix (a partial block of rows, more columns than lanes)
// stored in C order, in Fortran order, and upside down behind a negative row
// stride; all three views show the same values.
struct Layouts {
    std::vector<double> c_order, f_order, reversed;
    std::size_t rows = 11, cols = 10;

    Layouts() {
        c_order = random_values<double>(rows * cols, 5);
        f_order.resize(rows * cols);
        reversed.resize(rows * cols);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c) {
                f_order[c * rows + r] = c_order[r * cols + c];
                // Rows are written last to first: row 0 starts at element 100 and row 10 at
                // element 0.
                reversed[(rows - 1 - r) * cols + c] = c_order[r * cols + c];
            }
    }
    api::View2D<double> c_view() const { return api::View2D<double>::row_major(c_order.data(), rows, cols); }
    api::View2D<double> f_view() const {
        // Neighbouring rows are 1 element apart and neighbouring columns 11, so (r, c) is read at
        // c * 11 + r, where the constructor put it.
        return {f_order.data(), rows, cols, 1, static_cast<std::ptrdiff_t>(rows)};
    }
    // Negative row stride; the rows themselves stay contiguous.
    api::View2D<double> reversed_view() const {
        // The pointer starts at the last stored row, element 100, because the stride of -10 walks
        // back from there to element 0 at row 10.
        return {reversed.data() + (rows - 1) * cols, rows, cols, -static_cast<std::ptrdiff_t>(cols), 1};
    }
    // Column stride 2 over a C-ordered buffer: neither contiguous nor in place.
    api::View2D<double> every_other_column(const std::vector<double>& wide) const {
        // The caller must supply 2 * rows * cols values, with (r, c) at 2 * (r * cols + c).
        return {wide.data(), rows, cols, static_cast<std::ptrdiff_t>(2 * cols), 2};
    }
};

}  // namespace

TEST(kernels_squared_euclidean_lengths_and_lanes) {
    EXPECT_BITS(math::squared_euclidean_distance(std::span<const double>(), std::span<const double>()), 0.0);
    const std::vector<double> five = {1, 2, 3, 4, 5}, three = {1, 2, 5};
    EXPECT_BITS(math::squared_euclidean_distance(std::span<const double>(five), std::span<const double>(three)),
                4.0);
    // Lengths just below, at and above one and two blocks of eight, then longer ones with and
    // without a tail.
    for (std::size_t n : {1, 7, 8, 9, 15, 16, 23, 64, 67}) {
        const auto a = random_values<double>(n, n), b = random_values<double>(n, n + 100);
        EXPECT_BITS(math::squared_euclidean_distance(a.data(), b.data(), n), eight_lane_reference(a, b));
        const auto fa = random_values<float>(n, n), fb = random_values<float>(n, n + 100);
        EXPECT_BITS(math::squared_euclidean_distance(fa.data(), fb.data(), n), eight_lane_reference(fa, fb));
    }
}

TEST(kernels_distances_to_rows_low_dim) {
    const std::vector<double> m = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // 4 x 3
    const auto view = api::View2D<double>::row_major(m.data(), 4, 3);
    const api::View2D<double> transposed_storage{m.data(), 3, 4, 1, 3};  // column-major 3 x 4
    const std::vector<double> v = {1, 1, 1};
    struct Case {
        std::size_t d;
        std::vector<double> expected;
    };
    // Each expected value adds one more column: row 1 is (4, 5, 6), so against (1, 1, 1) it gives
    // 9, then 9 + 16 = 25, then 50.
    for (const auto& c : std::vector<Case>{{0, {0, 0, 0, 0}},
                                           {1, {0, 9, 36, 81}},
                                           {2, {1, 25, 85, 181}},
                                           {3, {5, 50, 149, 302}}}) {
        // Filled with -1 so that the zeros expected for d = 0 must really have been written.
        std::vector<double> out(4, -1.0);
        api::squared_distances_to_rows_low_dim<double>(v, view, c.d, out, 4);
        for (std::size_t j = 0; j < 4; ++j) EXPECT_BITS(out[j], c.expected[j]);
    }
    // Strided rows give the same sums: row j of the column-major view is (m[j], m[j+3], m[j+6], m[j+9]).
    std::vector<double> out(3);
    api::squared_distances_to_rows_low_dim<double>(v, transposed_storage, 2, out, 3);
    EXPECT_BITS(out[0], 9.0);
    EXPECT_BITS(out[2], 4.0 + 25.0);
}

TEST(kernels_distances_to_rows_contiguous_and_strided) {
    const Layouts l;
    const auto v = random_values<double>(l.cols, 99);
    std::vector<double> contiguous(l.rows), fortran(l.rows), reversed(l.rows), stepped(l.rows);
    api::squared_distances_to_rows<double>(v, l.c_view(), l.cols, contiguous, l.rows);
    api::squared_distances_to_rows<double>(v, l.f_view(), l.cols, fortran, l.rows);
    api::squared_distances_to_rows<double>(v, l.reversed_view(), l.cols, reversed, l.rows);
    std::vector<double> wide(l.rows * l.cols * 2, 0.0);
    // The gaps stay zero, so a kernel that ignored the column stride would read wrong values.
    for (std::size_t i = 0; i < l.c_order.size(); ++i) wide[2 * i] = l.c_order[i];
    api::squared_distances_to_rows<double>(v, l.every_other_column(wide), l.cols, stepped, l.rows);
    for (std::size_t j = 0; j < l.rows; ++j) {
        const std::vector<double> row(l.c_order.begin() + j * l.cols, l.c_order.begin() + (j + 1) * l.cols);
        EXPECT_BITS(contiguous[j], eight_lane_reference(v, row));
        // A negative row stride leaves each row contiguous, so the eight-lane sum still applies,
        // here with a tail of two columns.
        EXPECT_BITS(reversed[j], contiguous[j]);
        // Layouts whose rows are not contiguous keep one running sum per row,
        // read in place (Fortran order) or gathered (other strides).
        double running = 0;
        for (std::size_t k = 0; k < l.cols; ++k) running += (v[k] - row[k]) * (v[k] - row[k]);
        EXPECT_BITS(fortran[j], running);
        EXPECT_BITS(stepped[j], running);
    }
    // Asking for fewer columns than the matrix has reads only the first d.
    std::vector<double> first4(l.rows);
    api::squared_distances_to_rows<double>(v, l.f_view(), 4, first4, l.rows);
    double running = 0;
    for (std::size_t k = 0; k < 4; ++k) running += (v[k] - l.c_order[k]) * (v[k] - l.c_order[k]);
    EXPECT_BITS(first4[0], running);
}

TEST(kernels_distances_to_rows_checks) {
    const std::vector<double> m = {1, 2, 3, 4, 5, 6};  // 3 x 2
    const auto view = api::View2D<double>::row_major(m.data(), 3, 2);
    const api::View2D<double> empty{m.data(), 0, 2, 2, 1};
    const std::vector<double> v1 = {1}, v2 = {1, 2};
    std::vector<double> out3(3, -1.0), out2(2, -1.0), none;
    using Fn = void (*)(std::span<const double>, const api::View2D<double>&, std::size_t, std::span<double>,
                        std::size_t);
    for (Fn fn : {Fn(&api::squared_distances_to_rows_low_dim<double>), Fn(&api::squared_distances_to_rows<double>)}) {
        EXPECT_CHECK_FAILS(fn(v1, view, 2, out3, 3), "assertion failed: v1.len() >= d && v2.len() >= d");
        EXPECT_CHECK_FAILS(fn(v2, view, 3, out3, 3), "assertion failed: v1.len() >= d && v2.len() >= d");
        // v1 is too short here as well, yet the index message is expected: the row check comes
        // before the length check.
        EXPECT_CHECK_FAILS(fn(v1, empty, 2, out3, 3), "assertion failed: index < dim");
        EXPECT_CHECK_FAILS(fn(v2, view, 2, out2, 3), "left: 2\n right: 3");
        EXPECT_BITS(out2[0], -1.0);  // nothing written before the length check
        std::vector<double> out4(4, -1.0);
        // The output has room for four rows but the view has three, so the length check passes and
        // the row index fails.
        EXPECT_CHECK_FAILS(fn(v2, view, 2, out4, 4), "assertion failed: index < dim");
        fn(v2, empty, 2, none, 0);  // nothing to do, nothing checked
    }
}

TEST(kernels_merge_centres) {
    const std::vector<double> c1 = {4, 8, -2}, c2 = {8, 0, 2, 99};
    // Weights are 1/4 and 3/4, so the first value is 0.25 * 4 + 0.75 * 8 = 7. The first centre
    // sets the result's length, and the 99 is ignored.
    const auto merged = math::merge_centres<double>(c1, 1, c2, 3);
    EXPECT_EQ(merged.size(), std::size_t(3));
    EXPECT_BITS(merged[0], 7.0);
    EXPECT_BITS(merged[1], 2.0);
    EXPECT_BITS(merged[2], 1.0);
    const std::vector<float> f1 = {4, 8}, f2 = {8, 0};
    const auto fmerged = math::merge_centres<float>(f1, 1, f2, 3);
    EXPECT_BITS(fmerged[0], 7.0f);
    // Two zero counts make the weights 0/0, hence NaN.
    for (double x : math::merge_centres<double>(c1, 0, c2, 0)) EXPECT(std::isnan(x));
    EXPECT(math::merge_centres<double>(std::span<const double>(), 1, c2, 1).empty());
    // The second centre may be longer than the first but not shorter: three values against four
    // fail.
    EXPECT_CHECK_FAILS(math::merge_centres<double>(c2, 1, c1, 1), "assertion failed: v1.len() >= d && v2.len() >= d");
    // The product f2 * c2_k is rounded before f1 * c1_k is added.
    const std::vector<double> a = {0.1}, b = {0.7};
    const double f1w = 3.0 / 10.0, f2w = 7.0 / 10.0;
    // A fused multiply-add would round once instead of twice and could change the last bit.
    EXPECT_BITS(math::merge_centres<double>(a, 3, b, 7)[0], f2w * 0.7 + (f1w * 0.1));
}

TEST(kernels_copy_row) {
    const Layouts l;
    std::vector<double> from_c(l.cols), from_f(l.cols), from_reversed(l.cols);
    for (std::size_t i = 0; i < l.rows; ++i) {
        api::copy_row<double>(l.c_view(), i, from_c);
        api::copy_row<double>(l.f_view(), i, from_f);
        api::copy_row<double>(l.reversed_view(), i, from_reversed);
        EXPECT(from_c == from_f);
        EXPECT(from_c == from_reversed);
        // Ties the copies to the raw buffer, since three equal copies could all be wrong in the
        // same way.
        EXPECT_BITS(from_c[3], l.c_order[i * l.cols + 3]);
    }
    EXPECT_CHECK_FAILS(api::copy_row<double>(l.c_view(), l.rows, from_c), "assertion failed: index < dim");
    std::vector<double> short_dst(l.cols - 1);
    EXPECT_CHECK_FAILS(api::copy_row<double>(l.c_view(), 0, short_dst),
                       "source slice length (10) does not match destination slice length (9)");
}
