/*
 * Exercises strided matrix views, row sources, CSR expansion and memory limit parsing on inputs
 * small enough to check by hand. Two constant buffers hold one 3 x 4 matrix in two memory orders,
 * and the view tests wrap them with different shapes and strides, then compare layout answers,
 * element values and buffer addresses. Comparing addresses tells a borrowed result from a copied
 * one, which values alone could not show. The CSR test builds its own arrays, and the tests share
 * no mutable state, so they can run in any order.
 */
#include <cstdint>
#include <vector>

#include "api/csr.hpp"
#include "api/data_source.hpp"
#include "api/result.hpp"
#include "api/view.hpp"
#include "harness.hpp"

namespace {

// 3 x 4 matrix with value 10 * r + c at (r, c), in C and Fortran order.
const std::vector<double> kCOrder = {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23};
const std::vector<double> kFOrder = {0, 10, 20, 1, 11, 21, 2, 12, 22, 3, 13, 23};

api::View2D<double> c_view() { return api::View2D<double>::row_major(kCOrder.data(), 3, 4); }
// The fields are pointer, rows, columns, row stride and column stride, with strides counted in
// elements. Here (2, 3) reads index 2 * 1 + 3 * 3 = 11, which holds 23.
api::View2D<double> f_view() { return {kFOrder.data(), 3, 4, 1, 3}; }

// Reads through v(r, c) alone, so the same expectation fits any strides. The value encodes its
// position, so swapped or shifted indices show up.
void expect_matrix(const api::View2D<double>& v) {
    EXPECT_EQ(v.rows, std::size_t(3));
    EXPECT_EQ(v.cols, std::size_t(4));
    for (std::size_t r = 0; r < v.rows; ++r)
        for (std::size_t c = 0; c < v.cols; ++c) EXPECT_EQ(v(r, c), double(10 * r + c));
}

}  // namespace

TEST(view_layout_predicates) {
    const double* p = kCOrder.data();
    // The two answers are independent: standard asks for plain row-major order over the whole
    // view, contiguous_rows only for column neighbours that are adjacent in memory. Strides along
    // an axis of length one do not count against either.
    struct Case {
        api::View2D<double> view;
        bool standard, contiguous_rows;
    };
    const Case cases[] = {
        {c_view(), true, true},
        {f_view(), false, false},
        {{p, 3, 1, 1, 5}, true, true},      // one column, column stride 5, row stride 1
        {{p, 3, 1, 4, 5}, false, true},     // one column but rows apart
        {{p, 1, 4, 99, 1}, true, true},     // one row, any row stride
        {{p, 1, 4, 99, 2}, false, false},   // one row with gaps between its values
        {{p, 0, 4, 7, 3}, true, false},     // no rows
        {{p, 3, 0, 7, 3}, true, true},      // no columns
        {{p + 8, 3, 4, -4, 1}, false, true},  // rows upside down
        {{p, 3, 2, 4, 1}, false, true},     // a column slice
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.view.standard_layout(), c.standard);
        EXPECT_EQ(c.view.rows_contiguous(), c.contiguous_rows);
    }
}

TEST(view_ensure_contiguous) {
    const auto borrowed = api::ensure_contiguous(c_view());
    EXPECT(!borrowed.is_owned());
    EXPECT(borrowed.view().ptr == kCOrder.data());

    // Left non-const because std::move on a const object could not select a move constructor, and
    // the check after the move would then test something else.
    auto copied = api::ensure_contiguous(f_view());
    EXPECT(copied.is_owned());
    EXPECT(copied.view().standard_layout());
    expect_matrix(copied.view());
    // The view stays valid after the owner moves.
    const auto moved = std::move(copied);
    expect_matrix(moved.view());

    // Upside-down rows and reversed columns are copied into plain order.
    const api::View2D<double> reversed{kCOrder.data() + 11, 3, 4, -4, -1};
    // Element (r, c) sits at 11 - 4r - c, so (0, 0) reads index 11, value 23, and (2, 3) reads
    // index 0, value 0.
    const auto flipped = api::ensure_contiguous(reversed);
    EXPECT(flipped.is_owned());
    EXPECT_EQ(flipped.view()(0, 0), 23.0);
    EXPECT_EQ(flipped.view()(2, 3), 0.0);

    // Strides 9 and 3 would not be row-major for a filled matrix, but with no elements there is
    // nothing to rearrange. The view is borrowed and its shape must survive, including the nonzero
    // dimension.
    for (const api::View2D<double> empty : {api::View2D<double>{kCOrder.data(), 0, 4, 9, 3},
                                            api::View2D<double>{kCOrder.data(), 3, 0, 9, 3}}) {
        const auto same = api::ensure_contiguous(empty);
        EXPECT(!same.is_owned());
        EXPECT_EQ(same.view().rows, empty.rows);
        EXPECT_EQ(same.view().cols, empty.cols);
    }

    const auto dense = api::to_dense(c_view());  // copies even a row-major view
    EXPECT(dense.data.data() != kCOrder.data());
    EXPECT(dense.data == kCOrder);
}

TEST(view_row_access) {
    const auto r = api::row(c_view(), 2);
    EXPECT_EQ(r.size(), std::size_t(4));
    EXPECT_EQ(r[1], 21.0);
    EXPECT_CHECK_FAILS(api::row(c_view(), 3), "assertion failed: index < dim");
    EXPECT_CHECK_FAILS(api::row(f_view(), 0), "contiguous rows");
    auto m = api::OwnedMatrix<float>::zeros(2, 3);
    // row() on an owned matrix gives writable access to its storage: row 1, column 2 of three
    // columns is data[1 * 3 + 2], index 5.
    m.row(1)[2] = 5.0f;
    EXPECT_EQ(m.data[5], 5.0f);
    EXPECT_CHECK_FAILS(m.row(2), "assertion failed: index < dim");
    // 2^40 * 2^40 is 2^80, which wraps to 0 in a 64-bit size. An unchecked product would therefore
    // pass for an empty matrix instead of raising bad_alloc.
    bool refused = false;
    try {
        (void)api::OwnedMatrix<double>::zeros(std::size_t(1) << 40, std::size_t(1) << 40);
    } catch (const std::bad_alloc&) {
        refused = true;
    }
    EXPECT(refused);
}

TEST(view_data_sources) {
    auto owned = api::OwnedMatrix<float>::zeros(3, 2);
    for (std::size_t i = 0; i < owned.data.size(); ++i) owned.data[i] = float(i);
    const api::OwnedMatrixSource<float> from_owned(owned);
    const api::ViewSource<double> from_view(c_view());
    // Calls go through the base interface, so both kinds of source are held to the same contract.
    const api::DataSource<float>& s32 = from_owned;
    const api::DataSource<double>& s64 = from_view;

    EXPECT_EQ(s32.len(), 3u);
    EXPECT_EQ(s32.num_points(), 3u);
    EXPECT_EQ(s32.dim(), 2u);
    EXPECT_EQ(s32.num_features(), 2u);
    EXPECT(!s32.is_empty());
    // The end is exclusive: three rows give (0, 3), and row 3 is refused below.
    EXPECT(s32.index_range() == std::make_pair(std::size_t(0), std::size_t(3)));
    // Neither source offers a flat slice, even though both matrices here are stored row-major.
    EXPECT(!s32.flat_slice().has_value());
    EXPECT(!s64.flat_slice().has_value());
    EXPECT_EQ(s32.row(2)[1], 5.0f);
    EXPECT_EQ(s64.row(1)[3], 13.0);

    std::vector<double> dst(4);
    s64.copy_row(2, dst);
    EXPECT(dst == std::vector<double>({20, 21, 22, 23}));
    // Row 0 exists, so only the length, 3 against 4 columns, can cause the failure. The later call
    // with row 3 uses a destination of the right length, which isolates the index check.
    std::vector<double> wrong(3);
    EXPECT_CHECK_FAILS(s64.copy_row(0, wrong), "does not match destination slice length (3)");
    EXPECT_CHECK_FAILS(s64.row(3), "assertion failed: index < dim");
    EXPECT_CHECK_FAILS(s64.copy_row(3, dst), "assertion failed: index < dim");

    const auto dense = s32.to_dense();
    EXPECT(dense.data == owned.data);
    EXPECT(dense.data.data() != owned.data.data());

    const api::ViewSource<double> empty(api::View2D<double>{kCOrder.data(), 0, 4, 4, 1});
    EXPECT(empty.is_empty());
    EXPECT(empty.index_range() == std::make_pair(std::size_t(0), std::size_t(0)));
    // A source hands out rows in place, so it refuses views whose rows are not contiguous.
    EXPECT_CHECK_FAILS(api::ViewSource<double>{f_view()}, "rows must be contiguous");
}

namespace {

// Passes on the vector's pointer and length with a width tag matching the element type. Give it a
// named vector that outlives the result.
api::IndexArray index_array(const std::vector<std::int32_t>& v) {
    return {v.data(), v.size(), api::IndexWidth::I32};
}
api::IndexArray index_array(const std::vector<std::int64_t>& v) {
    return {v.data(), v.size(), api::IndexWidth::I64};
}

}  // namespace

TEST(view_csr_to_dense) {
    // Row 0 lists column 2 twice (1.0, then 5.0); row 1 is empty; the last
    // stored value belongs to no row and its column index is never read.
    const std::vector<double> data = {1.0, 7.0, 5.0, 3.0, 9.0};
    const std::vector<std::int32_t> indices32 = {2, 0, 2, 1, -5};
    const std::vector<std::int64_t> indices64(indices32.begin(), indices32.end());
    // Row r owns entries indptr[r] up to but not including indptr[r + 1]: row 0 has entries 0 to
    // 2, row 1 none, row 2 entry 3.
    const std::vector<std::int64_t> indptr64 = {0, 3, 3, 4};
    const std::vector<std::int32_t> indptr32(indptr64.begin(), indptr64.end());
    // For a repeated column the later entry wins: column 2 of row 0 is 5, not the sum 6.
    const std::vector<double> expected = {7, 0, 5, 0, 0, 0, 0, 3, 0};
    for (const auto& indices : {index_array(indices32), index_array(indices64)})
        for (const auto& indptr : {index_array(indptr32), index_array(indptr64)}) {
            const api::CsrMatrix<double> csr{indices, indptr, data, 3, 3};
            EXPECT(api::csr_to_dense(csr).data == expected);
            // Filled with -1 so that the 0 expected in column 1, which row 0 never lists, proves
            // the destination is cleared.
            std::vector<double> row(3, -1.0);
            api::csr_row_to_dense(csr, 0, std::span<double>(row));
            EXPECT(row == std::vector<double>({7, 0, 5}));
        }

    const std::vector<std::int64_t> no_entries_ptr = {0, 0, 0};
    const std::vector<std::int64_t> nothing;
    const api::CsrMatrix<float> rows_only{index_array(nothing), index_array(no_entries_ptr), {}, 2, 0};
    auto d0 = api::csr_to_dense(rows_only);
    EXPECT_EQ(d0.rows, std::size_t(2));
    EXPECT(d0.data.empty());
    // Even with no rows the pointer array keeps one entry, as its length is the row count plus
    // one.
    const std::vector<std::int64_t> single = {0};
    const api::CsrMatrix<float> cols_only{index_array(nothing), index_array(single), {}, 0, 5};
    EXPECT_EQ(api::csr_to_dense(cols_only).cols, std::size_t(5));
    const std::vector<std::int64_t> three_rows = {0, 0, 0, 0};
    const auto zeros = api::csr_to_dense(api::CsrMatrix<float>{index_array(nothing), index_array(three_rows), {}, 3, 2});
    EXPECT(zeros.data == std::vector<float>(6, 0.0f));

    // A structure that breaks its invariants is refused, not read out of bounds.
    const std::vector<std::int64_t> beyond = {0, 9};
    // With three columns the valid indices are 0 to 2, so 3 is the first one out of range.
    const std::vector<std::int64_t> bad_column = {3};
    const std::vector<std::int64_t> one = {0, 1};
    const std::vector<double> one_value = {1.0};
    EXPECT_CHECK_FAILS(api::csr_to_dense(api::CsrMatrix<double>{index_array(indices64), index_array(beyond), data, 1, 3}),
                       "within nnz range");
    EXPECT_CHECK_FAILS(api::csr_to_dense(api::CsrMatrix<double>{index_array(bad_column), index_array(one), one_value, 1, 3}),
                       "out of bounds");
    // Two rows need three pointers but there are two. The column is bad as well, so the expected
    // message also pins that the length check comes first.
    EXPECT_CHECK_FAILS(api::csr_to_dense(api::CsrMatrix<double>{index_array(bad_column), index_array(one), one_value, 2, 3}),
                       "nrows + 1");
}

// The memory limit files of control groups: "max" or a byte count.
TEST(cgroup_limit_texts) {
    // A limit of 0 means that none was read. Trailing whitespace is accepted, while leading
    // whitespace, signs and suffixes reject the whole text rather than yielding a partial number.
    struct Case {
        const char* text;
        std::uint64_t limit;
    };
    const Case cases[] = {
        {"max\n", 0},
        {"", 0},
        {"\n", 0},
        {"2147483648\n", 2147483648ULL},
        {"9223372036854771712\n", 9223372036854771712ULL},  // cgroup v1 "unlimited"
        {"4096", 4096},
        {"4096 \t\r\n", 4096},
        {"4k\n", 0},                       // not a plain byte count: no limit read
        {"-1\n", 0},
        {" 4096\n", 0},
        {"99999999999999999999999\n", 0},  // beyond 64 bits
    };
    for (const auto& c : cases) EXPECT_EQ(api::cgroup_limit_value(c.text), c.limit);
    // Whatever the groups say, the bound never exceeds the machine's memory and swap.
    const std::uint64_t physical = api::machine_memory_bytes();
    // With physical at 0 the two expectations would contradict each other, so they are skipped.
    if (physical != 0) {
        EXPECT(api::usable_memory_bytes() <= physical);
        EXPECT(api::usable_memory_bytes() > 0);
    }
}
