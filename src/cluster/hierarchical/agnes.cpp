#include "cluster/hierarchical/agnes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "api/interrupt.hpp"
#include "cluster/hierarchical/matrix_run.hpp"
#include "cluster/hierarchical/scan.hpp"

namespace cluster::hierarchical {

namespace {

constexpr std::uint32_t kRetired = ~std::uint32_t{0};

// The pair (i, j), j < i, at flat index f of the lower triangle.
std::pair<std::size_t, std::size_t> pair_at(std::size_t f) {
    auto i = static_cast<std::size_t>((1.0 + std::sqrt(1.0 + 8.0 * static_cast<double>(f))) / 2.0);
    while (i > 1 && pair_index(i, 0) > f) --i;
    while (pair_index(i + 1, 0) <= f) ++i;
    return {i, f - pair_index(i, 0)};
}

// The first smallest value below +inf over the rows of the active slots, in
// storage order; the rows are cut into pieces of about equal length that are
// searched in parallel and combined in order.
template <math::Float T>
Minimum<T> first_minimum_of_rows(const T* values, const std::vector<std::size_t>& active) {
    constexpr std::size_t kMinPiece = std::size_t{1} << 15;
    std::size_t total = 0;
    for (std::size_t i : active) total += i;
    const std::size_t pieces = std::min(api::parallel::current_pool_size(), total / kMinPiece);
    auto search = [&](std::size_t first, std::size_t last) {
        Minimum<T> best;
        for (std::size_t r = first; r < last; ++r) {
            const std::size_t i = active[r];
            Minimum<T> m = first_minimum(values + pair_index(i, 0), i);
            if (m.found && (!best.found || m.value < best.value)) best = {m.value, pair_index(i, 0) + m.index, true};
        }
        return best;
    };
    if (pieces < 2) return search(0, active.size());
    // bounds[p]: the first row of piece p.
    std::vector<std::size_t> bounds(pieces + 1, active.size());
    bounds[0] = 0;
    std::size_t acc = 0;
    std::size_t p = 1;
    for (std::size_t r = 0; r < active.size() && p < pieces; ++r) {
        acc += active[r];
        if (acc * pieces >= total * p) bounds[p++] = r + 1;
    }
    auto parts = api::parallel::collect(pieces, [&](std::size_t q) { return search(bounds[q], bounds[q + 1]); });
    Minimum<T> best;
    for (const auto& m : parts)
        if (m.found && (!best.found || m.value < best.value)) best = m;
    return best;
}

template <math::Float T, Linkage L>
api::Result<MergeHistory<T>> agnes_loop(WorkingMatrix<T>&& w, std::uint64_t n, bool squared) {
    MergeHistoryBuilder<T> builder = MergeHistoryBuilder<T>::for_points(n);
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T inf = std::numeric_limits<T>::infinity();
    std::vector<std::uint32_t> ids(n);
    for (std::size_t s = 0; s < n; ++s) ids[s] = static_cast<std::uint32_t>(s);
    std::vector<std::uint64_t> sizes(n, 1);
    std::vector<T> own(keeps_merge_values(L) ? n : 0, T(0));
    std::size_t end = n;
    T* values = w.data();
    std::vector<std::size_t> active(n);
    for (std::size_t s = 0; s < n; ++s) active[s] = s;

    for (std::uint64_t step = 0; step + 1 < n; ++step) {
        if (auto e = api::interruption()) return *e;
        // Values of pairs with a retired slot are NaN (set when the slot
        // retired), so the search reads the rows of the active slots in
        // storage order, which is the search order.
        Minimum<T> best = first_minimum_of_rows(values, active);
        if (!best.found) {
            // Only +inf and NaN left: the first pair at +inf joins the
            // components at +inf.
            for (std::size_t i : active) {
                const T* row = values + pair_index(i, 0);
                std::size_t j = 0;
                while (j < i && !(row[j] == inf)) ++j;
                if (j < i) {
                    best = {inf, pair_index(i, j), true};
                    break;
                }
            }
            VN_CHECK(best.found, "no merge candidate found");
        }
        const auto [s, t] = pair_at(best.index);
        const T v = best.value;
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
        active.erase(std::lower_bound(active.begin(), active.end(), s));
        if (s + 1 == end)
            while (end > 0 && ids[end - 1] == kRetired) --end;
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
