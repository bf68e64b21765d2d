// AGNES: the merges of a working matrix, the smallest value first.
//
// Fast path: under single linkage the merge search keeps the smallest first
// minimum of each block of 64 rows and reads again only the blocks where a
// row's value was set or lowered since (FirstMinima<T, true>).
// Reference: the search over every row's first minimum at every merge
// (FirstMinima<T, false>, as the other linkages run it), which takes the
// same merges.
// Forced by: DOVARURI_SINGLE_TREE=unblocked (read at each call) sends single
// linkage to the matrix loop with that search.
// Differential test: tests/test_hierarchical.py,
// test_agnes_single_linkage_at_pool_sizes_1_2_3 (the "unblocked" rows).
#include "cluster/hierarchical/agnes.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <string_view>

#include "api/interrupt.hpp"
#include "api/settings.hpp"
#include "cluster/hierarchical/matrix_run.hpp"
#include "cluster/hierarchical/scan.hpp"
#include "cluster/hierarchical/agnes_single_tree.hpp"

namespace cluster::hierarchical {

namespace {

constexpr std::uint32_t kNoColumn = ~std::uint32_t{0};

// The first minimum of one row i: the smallest of its values w(i, j), j < i,
// at the first column among equal values (-0 and +0 included), where +inf
// counts as a value and NaN does not. A row with a value below +inf names
// the pair the merge search would take from it; a row of only +inf and NaN
// names its first +inf; a row of only NaN names no column.
template <math::Float T>
struct RowFirst {
    T value = math::Traits<T>::infinity();
    std::uint32_t column = kNoColumn;
};

template <math::Float T>
RowFirst<T> scan_row(const T* row, std::size_t len) {
    const Minimum<T> m = first_minimum(row, len);
    if (m.found) return {m.value, static_cast<std::uint32_t>(m.index)};
    const T inf = math::Traits<T>::infinity();
    for (std::size_t j = 0; j < len; ++j)
        if (row[j] == inf) return {inf, static_cast<std::uint32_t>(j)};
    return {};
}

// The first minimum of every row, its value apart from its column so that
// the merge search reads the values as one run: a row with no column (only
// NaN, or a merged-away slot) holds NaN there, which the search never takes.
// With `Blocked` (single linkage, where a merge changes few rows' values),
// the search keeps the smallest value of each block of 64 rows and finds
// again only those of the blocks where a row's value was set or lowered
// since (marked by the writer, which may be any thread of a merge pass; a
// value rises only through set()). Under the other linkages a merge changes
// the values of rows in most blocks, and the search reads them all.
template <math::Float T, bool Blocked>
struct FirstMinima {
    static constexpr std::size_t kBlock = 64;

    std::vector<T> value;
    std::vector<std::uint32_t> column;
    std::vector<T> block;             // smallest value of each block of rows, NaN when none
    std::vector<std::uint8_t> stale;  // 1: the block's smallest value is to be found again

    explicit FirstMinima(std::size_t n)
        : value(n, std::numeric_limits<T>::quiet_NaN()),
          column(n, kNoColumn),
          block(Blocked ? (n + kBlock - 1) / kBlock : 0),
          stale(block.size(), 1) {}

    // An atomic mark (merge passes run on several threads), written only
    // with `Blocked`: the compiler keeps no load across an atomic, even one
    // that is never reached, out of the loops it sits in.
    void touch(std::size_t k) noexcept {
        if constexpr (Blocked) std::atomic_ref<std::uint8_t>(stale[k / kBlock]).store(1, std::memory_order_relaxed);
    }

    void set(std::size_t k, RowFirst<T> f) {
        value[k] = f.column == kNoColumn ? std::numeric_limits<T>::quiet_NaN() : f.value;
        column[k] = f.column;
        touch(k);
    }

    // The search over the rows below `end`: the first row whose minimum is
    // strictly below those of the rows before it, which is the run's first
    // minimum in the rows' own sense. The first block with the smallest
    // value (below +inf, else the first +inf) holds it, at the first row of
    // the block with that value. Rows from `end` on hold NaN.
    RowFirst<T> search(std::size_t end) {
        if constexpr (!Blocked) return scan_row(value.data(), end);
        const std::size_t blocks = (end + kBlock - 1) / kBlock;
        for (std::size_t b = 0; b < blocks; ++b) {
            if (!stale[b]) continue;
            const std::size_t first = b * kBlock;
            const RowFirst<T> f = scan_row(value.data() + first, std::min(value.size(), first + kBlock) - first);
            block[b] = f.column == kNoColumn ? std::numeric_limits<T>::quiet_NaN() : f.value;
            stale[b] = 0;
        }
        const RowFirst<T> in_blocks = scan_row(block.data(), blocks);
        if (in_blocks.column == kNoColumn) return {};
        const std::size_t first = std::size_t{in_blocks.column} * kBlock;
        RowFirst<T> f = scan_row(value.data() + first, std::min(end, first + kBlock) - first);
        f.column += static_cast<std::uint32_t>(first);
        return f;
    }

    // Row k's first minimum after its value in column t changed to x, every
    // other column unchanged or turned NaN (column `gone`, after t). Returns
    // false, the row's first minimum left as it was, when it sat in column t
    // or `gone` and x is not at most it: the row must then be read again.
    bool follow(std::size_t k, std::size_t t, std::size_t gone, T x) {
        const std::uint32_t c = column[k];
        if (c == t || c == gone) {
            // At most the old minimum, column t holds the first minimum: the
            // columns before the old minimum hold larger values, those after
            // it values at least as large.
            if (!(x <= value[k])) return false;
            if (x < value[k]) touch(k);
            value[k] = x;
            column[k] = static_cast<std::uint32_t>(t);
        } else if (c == kNoColumn ? x == x : (x < value[k] || (x == value[k] && t < c))) {
            // An equal value leaves its block's smallest value as it was.
            if (!(value[k] <= x)) touch(k);
            value[k] = x;
            column[k] = static_cast<std::uint32_t>(t);
        }
        return true;
    }

    // The same for row k of the lower-triangle matrix, read again when needed.
    void follow_column(const T* row, std::size_t k, std::size_t t, std::size_t gone) {
        if (!follow(k, t, gone, row[t])) set(k, scan_row(row, k));
    }
};

// Single linkage runs over its matrix in SciPy's order, where row j holds
// j's pairs with the later slots and a row of the lower triangle (the rows
// whose first minima the search keeps) is a column. A merge of s into t < s
// then reads rows t and s along for the slots after t, and goes down columns
// only for the slots before s: once a cluster has grown, its slot is small,
// and most merges walk far fewer columns than in the lower-triangle order.

// Where row j of SciPy's order would hold column 0 for n points: the pair
// (j, i), i > j, is at scipy_row(n, j) + i (the sum wraps to the pair's
// index when j = 0).
inline std::size_t scipy_row(std::size_t n, std::size_t j) noexcept { return n * j - j * (j + 1) / 2 - j - 1; }

// Columns per piece of the first minima's start.
constexpr std::size_t kColumnPiece = 256;

// Every row's first minimum from the matrix in SciPy's order: each piece of
// rows (columns of that order) reads the rows of that order in turn, eight
// columns at a time, and takes a value when it is strictly below the best so
// far, which keeps the first of equal values, as scan_row does along a row.
// The row of that order a value came from is kept as a T alongside (exact:
// a matrix of 2^24 points would not fit in memory). A row with no value
// below +inf is then read down its column for its first +inf.
template <math::Float T, bool Blocked>
void start_first_minima(const T* u, std::size_t n, FirstMinima<T, Blocked>& first) {
    using L = math::Lanes<T>;
    const T inf = math::Traits<T>::infinity();
    const std::size_t pieces = (n + kColumnPiece - 1) / kColumnPiece;
    api::parallel::for_each_index_sized(pieces, n * (n - 1) / 2, [&](std::size_t p) {
        const std::size_t c0 = p * kColumnPiece;
        const std::size_t c1 = std::min(n, c0 + kColumnPiece);
        T* best = first.value.data() + c0;
        T from[kColumnPiece] = {};
        std::fill(best, best + (c1 - c0), inf);
        for (std::size_t j = 0; j + 1 < c1; ++j) {
            // Index arithmetic: the sum wraps to a position in the matrix.
            const std::size_t row = scipy_row(n, j) + c0;
            const L here = L::splat(static_cast<T>(j));
            std::size_t i = std::max(c0, j + 1) - c0;
            for (; i + math::kLanes <= c1 - c0; i += math::kLanes) {
                const L x = L::load(u + (row + i));
                const L b = L::load(best + i);
                const auto take = x < b;
                math::select(take, x, b).store(best + i);
                math::select(take, here, L::load(from + i)).store(from + i);
            }
            for (; i < c1 - c0; ++i) {
                if (u[row + i] < best[i]) {
                    best[i] = u[row + i];
                    from[i] = static_cast<T>(j);
                }
            }
        }
        for (std::size_t i = c0; i < c1; ++i) {
            if (best[i - c0] < inf) {
                first.column[i] = static_cast<std::uint32_t>(from[i - c0]);
                continue;
            }
            RowFirst<T> f;
            for (std::size_t j = 0; j < i; ++j)
                if (u[scipy_row(n, j) + i] == inf) {
                    f = {inf, static_cast<std::uint32_t>(j)};
                    break;
                }
            first.set(i, f);
        }
    });
}

// One merge under single linkage, slot s into slot t < s, over the matrix in
// SciPy's order: every active k other than t and s takes min(w(s, k), w(t,
// k)) into its pair with t, each later row's first minimum follows, and the
// pieces of row t's first minimum come back in order. The merged value is at
// most both of its inputs, so no row's first minimum rises and no row is
// read again: the pairs of s are never read after the merge and are left as
// they are. Each piece of the active list falls into the slots below t (row
// k at columns t and s), those between t and s (row t along, row k at column
// s) and those above s (rows t and s along), each walked by a loop of its
// own.
// Asks for the values (k, t), when k < t, and (k, s) of the matrix in
// SciPy's order.
template <math::Float T>
inline void ask_column_values(const T* u, std::size_t n, std::size_t k, std::size_t t, std::size_t s) noexcept {
    const std::size_t row_k = scipy_row(n, k);
    if (k < t) __builtin_prefetch(u + (row_k + t), 1);
    __builtin_prefetch(u + (row_k + s), 0);
}

template <math::Float T, bool Blocked>
std::vector<RowFirst<T>> merge_single(api::parallel::Team* team, T* u, std::size_t n,
                                      const std::vector<std::uint32_t>& active, std::size_t t, std::size_t s,
                                      FirstMinima<T, Blocked>& first) {
    const std::size_t row_t = scipy_row(n, t);
    const std::size_t row_s = scipy_row(n, s);
    return over_pieces(team, active.size(), [&](std::size_t lo, std::size_t hi) {
        const std::uint32_t* a = active.data();
        const std::size_t at_t = std::lower_bound(a + lo, a + hi, static_cast<std::uint32_t>(t)) - a;
        const std::size_t at_s = std::lower_bound(a + at_t, a + hi, static_cast<std::uint32_t>(s)) - a;
        RowFirst<T> part;
        std::size_t r = lo;
        // The values of the slots before s lie one row apart: ask for them
        // ahead.
        for (; r < at_t; ++r) {
            if (r + kPrefetchAhead < at_s) ask_column_values(u, n, a[r + kPrefetchAhead], t, s);
            const std::uint32_t k = a[r];
            const std::size_t row_k = scipy_row(n, k);
            T& x = u[row_k + t];
            x = math::min_num(u[row_k + s], x);
            if (part.column == kNoColumn ? x == x : x < part.value) part = {x, k};
        }
        if (r < hi && a[r] == t) ++r;
        for (; r < at_s; ++r) {
            if (r + kPrefetchAhead < at_s) ask_column_values(u, n, a[r + kPrefetchAhead], t, s);
            const std::uint32_t k = a[r];
            T& x = u[row_t + k];
            x = math::min_num(u[scipy_row(n, k) + s], x);
            first.follow(k, t, s, x);
        }
        if (r < hi && a[r] == s) ++r;
        for (; r < hi; ++r) {
            const std::uint32_t k = a[r];
            T& x = u[row_t + k];
            x = math::min_num(u[row_s + k], x);
            first.follow(k, t, s, x);
        }
        return part;
    });
}

// One merge as the passes see it: slot s into slot t at working value v,
// with the two clusters' sizes and merge values from before it.
template <math::Float T>
struct Joined {
    std::size_t t, s;
    T v;
    std::uint64_t n_t, n_s;
    T own_t, own_s;
};

// The merges, n - 1 times. The search takes the smallest value below +inf,
// the first in storage order (rows ascending, then columns) among equal
// ones, and the first +inf when nothing smaller is left; each active row
// keeps its first minimum in `first`, so the search reads one value a row.
// After each merge, pass(team, slots, joined) brings the matrix and the
// later rows' first minima up to date and returns the pieces of row t's new
// first minimum in order.
template <math::Float T, Linkage L, bool Blocked, class Pass>
api::Result<MergeHistory<T>> merge_all(std::uint64_t n, bool squared, FirstMinima<T, Blocked>& first, Pass&& pass) {
    std::unique_ptr<api::parallel::Team> team = make_team(n);
    MergeHistoryBuilder<T> builder = MergeHistoryBuilder<T>::for_points(n);
    Slots<T> slots(n, keeps_merge_values(L));
    for (std::uint64_t step = 0; step + 1 < n; ++step) {
        if (auto e = api::interruption()) return *e;
        const RowFirst<T> best = first.search(slots.end());
        VN_CHECK(best.column != kNoColumn, "no merge candidate found");
        // The merged cluster takes the smaller slot t; slot s merges away.
        const std::size_t s = best.column;
        const std::size_t t = first.column[s];
        const T v = best.value;
        const Joined<T> joined{t, s, v, slots.sizes[t], slots.sizes[s], slots.own_of(t), slots.own_of(s)};
        slots.merge(builder, s, t, kNoPrototype, merge_height(L, v, squared), v);
        first.set(s, {});
        const std::vector<RowFirst<T>> parts = pass(team.get(), slots, joined);
        RowFirst<T> row_t;
        for (const RowFirst<T>& part : parts)
            if (part.column != kNoColumn && (row_t.column == kNoColumn || part.value < row_t.value)) row_t = part;
        first.set(t, row_t);
    }
    return std::move(builder.history);
}

// Every linkage but single, over the lower-triangle matrix.
template <math::Float T, Linkage L>
api::Result<MergeHistory<T>> agnes_loop(WorkingMatrix<T>&& w, std::uint64_t n, bool squared) {
    const T nan = std::numeric_limits<T>::quiet_NaN();
    T* values = w.data();
    // Values in the column of a merged-away slot are NaN (set when it
    // merged), so a row is searched whole.
    FirstMinima<T, false> first(n);
    api::parallel::for_each_index_sized(n, n * (n - 1) / 2, [&](std::size_t i) {
        first.set(i, scan_row(values + pair_index(i, 0), i));
    });
    return merge_all<T, L>(n, squared, first,
                           [&](api::parallel::Team* team, const Slots<T>& slots, const Joined<T>& joined) {
        const std::size_t t = joined.t;
        const std::size_t s = joined.s;
        const MergeUpdate<T, L> update(joined.v, joined.n_t, joined.n_s, joined.own_t, joined.own_s);
        // Row t changes whole, every later row in column t; the rows after s
        // also lose column s. Each later row's first minimum follows its own
        // changes, so the rows are independent. Row t's new values come in
        // column order (its other columns are NaN): each piece keeps the
        // first minimum of its part, and the parts are joined in order.
        return update_merged_row<RowFirst<T>>(
            team, values, slots.active, t, s,
            [&](T t_k, T s_k, std::size_t k) { return update(t_k, s_k, slots.sizes[k], slots.own_of(k)); },
            [&](RowFirst<T>& part, std::uint32_t k, T x) {
                if (k < t) {
                    if (part.column == kNoColumn ? x == x : x < part.value) part = {x, k};
                    return;
                }
                T* row = values + pair_index(k, 0);
                if (k > s) row[s] = nan;
                first.follow_column(row, k, t, s);
            });
    });
}

// Single linkage over its matrix in SciPy's order; `Blocked` false only
// under the test switch (see the file's head).
template <math::Float T, bool Blocked = true>
api::Result<MergeHistory<T>> single_loop(WorkingMatrix<T>&& w, std::uint64_t n) {
    T* u = w.data();
    FirstMinima<T, Blocked> first(n);
    start_first_minima(u, n, first);
    return merge_all<T, Linkage::Single>(n, false, first,
                                         [&](api::parallel::Team* team, const Slots<T>& slots, const Joined<T>& j) {
        return merge_single(team, u, n, slots.active, j.t, j.s, first);
    });
}

// Single linkage: the merges from a spanning tree of the values (see
// agnes_single_tree.hpp), which reads each point's pairs with the later points in
// SciPy's order and those with the earlier points in the lower-triangle
// order: from the input where it holds them so, else from a copy (data rows
// are filled in the lower-triangle order by the blocked distance kernels,
// each block copied into SciPy's order while it is still cached). The
// matrix loop decides when the tree leaves the order to it, and always with
// DOVARURI_SINGLE_TREE=off or =unblocked.
template <math::Float T>
api::Result<MergeHistory<T>> run_single(const MatrixInput<T>& input) {
    using Layout = typename CondensedDistanceMatrix<T>::Layout;
    const std::uint64_t n = checked_points(input);
    const std::string_view switched = api::settings::single_tree();
    if (switched == "off" || switched == "unblocked") {
        VN_TRY(working, prepare_scipy_order_matrix(input));
        if (switched == "unblocked") return single_loop<T, false>(std::move(working), n);
        return single_loop(std::move(working), n);
    }
    const auto* m = std::get_if<CondensedDistanceMatrix<T>>(&input);
    const bool scipy_input = m != nullptr && m->layout() == Layout::ScipyUpper;
    PointRows<T> rows{n};
    WorkingMatrix<T> later;    // SciPy's order, unless the input is
    WorkingMatrix<T> earlier;  // the lower-triangle order, unless the input has its rows
    if (m == nullptr) {
        VN_TRY(both, single_linkage_both_orders(std::get<RowsWithDistance<T>>(input)));
        earlier = std::move(both.first);
        later = std::move(both.second);
    } else if (scipy_input) {
        rows.later = m->square().ptr;
        rows.later_step = m->scipy_stride();
        VN_TRY(lower, prepare_linkage_matrix(Linkage::Single, input));
        earlier = std::move(lower);
    } else {
        VN_TRY(copy, prepare_scipy_order_matrix(input));
        later = std::move(copy);
    }
    if (later.size() > 0) rows.later = later.data();
    if (earlier.size() > 0) {
        rows.earlier = earlier.data();
    } else if (m != nullptr && m->layout() == Layout::LowerRows) {
        rows.earlier = m->lower_values();
    } else if (m != nullptr && m->layout() == Layout::Square) {
        rows.earlier = m->square().ptr;
        rows.earlier_triangle = false;
        rows.earlier_rows = m->square().row_stride;
        rows.earlier_step = m->square().col_stride;
    }
    VN_TRY(tree, agnes_single_linkage_by_tree(rows));
    if (tree) return std::move(*tree);
    earlier = WorkingMatrix<T>{};
    if (scipy_input) {
        VN_TRY(copy, prepare_scipy_order_matrix(input));
        later = std::move(copy);
    }
    return single_loop(std::move(later), n);
}

}  // namespace

template <math::Float T>
api::Result<MergeHistory<T>> run_agnes(Linkage linkage, const MatrixInput<T>& input) {
    if (linkage == Linkage::Single) return run_single(input);
    return run_matrix_algorithm<T>(linkage, input, [](auto l, WorkingMatrix<T>&& w, std::uint64_t n, bool squared) {
        return agnes_loop<T, decltype(l)::value>(std::move(w), n, squared);
    });
}

template api::Result<MergeHistory<float>> run_agnes(Linkage, const MatrixInput<float>&);
template api::Result<MergeHistory<double>> run_agnes(Linkage, const MatrixInput<double>&);

}  // namespace cluster::hierarchical
