#include "cluster/hierarchical/agnes.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "api/interrupt.hpp"
#include "cluster/hierarchical/matrix_run.hpp"
#include "cluster/hierarchical/scan.hpp"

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
template <math::Float T>
struct FirstMinima {
    std::vector<T> value;
    std::vector<std::uint32_t> column;

    explicit FirstMinima(std::size_t n) : value(n, std::numeric_limits<T>::quiet_NaN()), column(n, kNoColumn) {}

    void set(std::size_t k, RowFirst<T> f) {
        value[k] = f.column == kNoColumn ? std::numeric_limits<T>::quiet_NaN() : f.value;
        column[k] = f.column;
    }

    // The search over the rows below `end`: the first row whose minimum is
    // strictly below those of the rows before it, which is the run's first
    // minimum in the rows' own sense.
    RowFirst<T> search(std::size_t end) const { return scan_row(value.data(), end); }

    // Row k's first minimum after its value in column t changed, every other
    // column unchanged or turned NaN (column `gone`, after t). Rescans the
    // row only when its minimum sat in column t or `gone` and the new value
    // is not at most that minimum.
    void follow_column(const T* row, std::size_t k, std::size_t t, std::size_t gone) {
        const T x = row[t];
        const std::uint32_t c = column[k];
        if (c == t || c == gone) {
            // At most the old minimum, column t holds the first minimum: the
            // columns before the old minimum hold larger values, those after
            // it values at least as large.
            if (x <= value[k]) {
                value[k] = x;
                column[k] = static_cast<std::uint32_t>(t);
            } else {
                set(k, scan_row(row, k));
            }
        } else if (c == kNoColumn ? x == x : (x < value[k] || (x == value[k] && t < c))) {
            value[k] = x;
            column[k] = static_cast<std::uint32_t>(t);
        }
    }
};

// One merge under single linkage, slot s into slot t < s: every active k
// other than t and s takes min(w(s, k), w(t, k)) into its pair with t, each
// later row's first minimum follows, and the pieces of row t's first minimum
// come back in order. The merged value is at most both of its inputs, so no
// row's first minimum rises and no row is read again: column s is never read
// after the merge and is left as it is. Each piece of the active list falls
// into the slots below t (both values along rows t and s), those between t
// and s (column t and row s) and those above s (columns t and s of row k),
// each walked by a loop of its own.
template <math::Float T>
std::vector<RowFirst<T>> merge_single(api::parallel::Team* team, T* w, const std::vector<std::uint32_t>& active,
                                      std::size_t t, std::size_t s, FirstMinima<T>& first) {
    const std::size_t base_t = pair_index(t, 0);
    const std::size_t base_s = pair_index(s, 0);
    return over_pieces(team, active.size(), [&](std::size_t lo, std::size_t hi) {
        const std::uint32_t* a = active.data();
        const std::size_t at_t = std::lower_bound(a + lo, a + hi, static_cast<std::uint32_t>(t)) - a;
        const std::size_t at_s = std::lower_bound(a + at_t, a + hi, static_cast<std::uint32_t>(s)) - a;
        // The values above t lie one row apart: ask for them ahead.
        auto ahead = [&](std::size_t r) {
            if (r + kPrefetchAhead >= hi) return;
            const std::size_t k = a[r + kPrefetchAhead];
            if (k > t) __builtin_prefetch(w + pair_index(k, t), 1);
            if (k > s) __builtin_prefetch(w + pair_index(k, s), 0);
        };
        RowFirst<T> part;
        std::size_t r = lo;
        for (; r < at_t; ++r) {
            ahead(r);
            const std::uint32_t k = a[r];
            T& x = w[base_t + k];
            x = math::min_num(w[base_s + k], x);
            if (part.column == kNoColumn ? x == x : x < part.value) part = {x, k};
        }
        if (r < hi && a[r] == t) ++r;
        for (; r < at_s; ++r) {
            ahead(r);
            const std::uint32_t k = a[r];
            T* row = w + pair_index(k, 0);
            row[t] = math::min_num(w[base_s + k], row[t]);
            first.follow_column(row, k, t, s);
        }
        if (r < hi && a[r] == s) ++r;
        for (; r < hi; ++r) {
            ahead(r);
            const std::uint32_t k = a[r];
            T* row = w + pair_index(k, 0);
            row[t] = math::min_num(row[s], row[t]);
            first.follow_column(row, k, t, s);
        }
        return part;
    });
}

template <math::Float T, Linkage L>
api::Result<MergeHistory<T>> agnes_loop(WorkingMatrix<T>&& w, std::uint64_t n, bool squared) {
    std::unique_ptr<api::parallel::Team> team = make_team(n);
    MergeHistoryBuilder<T> builder = MergeHistoryBuilder<T>::for_points(n);
    Slots<T> slots(n, keeps_merge_values(L));
    const T nan = std::numeric_limits<T>::quiet_NaN();
    T* values = w.data();
    // The search takes the smallest value below +inf, the first in storage
    // order (rows ascending, then columns) among equal ones, and the first
    // +inf when nothing smaller is left. Each active row keeps its first
    // minimum, so the search reads one value a row. Values in the column of
    // a merged-away slot are NaN (set when it merged), so a row is searched
    // whole; single linkage never searches a row again and leaves them.
    FirstMinima<T> first(n);
    api::parallel::for_each_index_sized(n, n * (n - 1) / 2, [&](std::size_t i) {
        first.set(i, scan_row(values + pair_index(i, 0), i));
    });

    for (std::uint64_t step = 0; step + 1 < n; ++step) {
        if (auto e = api::interruption()) return *e;
        const RowFirst<T> best = first.search(slots.end());
        VN_CHECK(best.column != kNoColumn, "no merge candidate found");
        // The merged cluster takes the smaller slot t; slot s merges away.
        const std::size_t s = best.column;
        const std::size_t t = first.column[s];
        const T v = best.value;
        const MergeUpdate<T, L> update(v, slots.sizes[t], slots.sizes[s], slots.own_of(t), slots.own_of(s));
        slots.merge(builder, s, t, kNoPrototype, merge_height(L, v, squared), v);
        first.set(s, {});
        // Row t changes whole, every later row in column t; the rows after s
        // also lose column s. Each later row's first minimum follows its own
        // changes, so the rows are independent. Row t's new values come in
        // column order (its other columns are NaN): each piece keeps the
        // first minimum of its part, and the parts are joined in order.
        std::vector<RowFirst<T>> parts;
        if constexpr (L == Linkage::Single) {
            parts = merge_single(team.get(), values, slots.active, t, s, first);
        } else {
            parts = update_merged_row<RowFirst<T>>(
                team.get(), values, slots.active, t, s,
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
        }
        RowFirst<T> row_t;
        for (const RowFirst<T>& part : parts)
            if (part.column != kNoColumn && (row_t.column == kNoColumn || part.value < row_t.value)) row_t = part;
        first.set(t, row_t);
    }
    return std::move(builder.history);
}

}  // namespace

template <math::Float T>
api::Result<MergeHistory<T>> run_agnes(Linkage linkage, const MatrixInput<T>& input) {
    return run_matrix_algorithm<T>(linkage, input, [](auto l, WorkingMatrix<T>&& w, std::uint64_t n, bool squared) {
        return agnes_loop<T, decltype(l)::value>(std::move(w), n, squared);
    });
}

template api::Result<MergeHistory<float>> run_agnes(Linkage, const MatrixInput<float>&);
template api::Result<MergeHistory<double>> run_agnes(Linkage, const MatrixInput<double>&);

}  // namespace cluster::hierarchical
