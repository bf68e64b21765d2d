#include "cluster/hierarchical/agnes.hpp"

#include <algorithm>
#include <limits>

#include "api/interrupt.hpp"
#include "cluster/hierarchical/matrix_run.hpp"
#include "cluster/hierarchical/scan.hpp"

namespace cluster::hierarchical {

namespace {

constexpr std::uint32_t kRetired = ~std::uint32_t{0};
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

// Row k's first minimum after its value in column t changed to x, every
// other column unchanged or turned NaN (column `gone`). Rescans the row only
// when its minimum sat in column `gone`, or in column t and x is no longer
// at most that minimum.
template <math::Float T>
void follow_column(RowFirst<T>& f, const T* row, std::size_t k, std::size_t t, std::size_t gone) {
    const T x = row[t];
    if (f.column == gone || (f.column == t && !(x <= f.value))) {
        f = scan_row(row, k);
    } else if (f.column == t) {
        // Still the first minimum: the columns before t hold larger values,
        // those after it values at least as large.
        f.value = x;
    } else if (f.column == kNoColumn ? x == x : (x < f.value || (x == f.value && t < f.column))) {
        f = {x, static_cast<std::uint32_t>(t)};
    }
}

template <math::Float T, Linkage L>
api::Result<MergeHistory<T>> agnes_loop(WorkingMatrix<T>&& w, std::uint64_t n, bool squared) {
    MergeHistoryBuilder<T> builder = MergeHistoryBuilder<T>::for_points(n);
    const T nan = std::numeric_limits<T>::quiet_NaN();
    std::vector<std::uint32_t> ids(n);
    for (std::size_t s = 0; s < n; ++s) ids[s] = static_cast<std::uint32_t>(s);
    std::vector<std::uint64_t> sizes(n, 1);
    std::vector<T> own(keeps_merge_values(L) ? n : 0, T(0));
    std::size_t end = n;
    T* values = w.data();
    std::vector<std::size_t> active(n);
    for (std::size_t s = 0; s < n; ++s) active[s] = s;
    // The search takes the smallest value below +inf, the first in storage
    // order (rows ascending, then columns) among equal ones, and the first
    // +inf when nothing smaller is left. Each active row keeps its first
    // minimum, so the search reads one value a row: the first row whose
    // minimum is strictly below those of the rows before it holds the pair.
    std::vector<RowFirst<T>> first(n);
    api::parallel::for_each_index_sized(n, n * (n - 1) / 2, [&](std::size_t i) {
        first[i] = scan_row(values + pair_index(i, 0), i);
    });

    for (std::uint64_t step = 0; step + 1 < n; ++step) {
        if (auto e = api::interruption()) return *e;
        std::size_t s = 0;
        bool found = false;
        for (std::size_t i : active) {
            const RowFirst<T>& f = first[i];
            if (f.column != kNoColumn && (!found || f.value < first[s].value)) {
                s = i;
                found = true;
            }
        }
        VN_CHECK(found, "no merge candidate found");
        const std::size_t t = first[s].column;
        const T v = first[s].value;
        const std::uint32_t a = ids[s];
        const std::uint32_t b = ids[t];
        VN_CHECK(a != kRetired && b != kRetired, "merge of a retired slot");
        const std::uint64_t size_s = sizes[s];
        const std::uint64_t size_t_ = sizes[t];
        const T height = merge_height(L, v, squared);
        const std::uint32_t id = builder.record_merge(std::min(a, b), std::max(a, b), kNoPrototype, height);

        const T own_s = keeps_merge_values(L) ? own[s] : T(0);
        const T own_t = keeps_merge_values(L) ? own[t] : T(0);
        const MergeUpdate<T, L> update(v, size_t_, size_s, own_t, own_s);
        for (std::size_t k = 0; k < end; ++k) {
            if (k == s || k == t || ids[k] == kRetired) continue;
            T& tk = w(t, k);
            tk = update(tk, w(s, k), sizes[k], keeps_merge_values(L) ? own[k] : T(0));
        }
        ids[t] = id;
        ids[s] = kRetired;
        sizes[t] = size_s + size_t_;
        if constexpr (keeps_merge_values(L)) {
            own[t] = v;
            own[s] = nan;
        }
        // Retire slot s: its row and column below `end` become NaN.
        for (std::size_t k = 0; k < s; ++k) values[pair_index(s, k)] = nan;
        for (std::size_t k = s + 1; k < end; ++k) values[pair_index(k, s)] = nan;
        first[s] = {};
        const auto at_s = std::lower_bound(active.begin(), active.end(), s);
        active.erase(at_s);
        if (s + 1 == end)
            while (end > 0 && ids[end - 1] == kRetired) --end;
        // Row t changed whole; every later row changed in column t (and lost
        // column s).
        first[t] = scan_row(values + pair_index(t, 0), t);
        for (auto r = std::upper_bound(active.begin(), active.end(), t); r != active.end(); ++r)
            follow_column(first[*r], values + pair_index(*r, 0), *r, t, s);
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
