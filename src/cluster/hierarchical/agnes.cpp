#include "cluster/hierarchical/agnes.hpp"

#include <cmath>
#include <limits>

#include "api/interrupt.hpp"
#include "cluster/hierarchical/linkage/working_matrix.hpp"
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

template <math::Float T, Linkage L>
api::Result<MergeHistory<T>> agnes_loop(WorkingMatrix<T>& w, std::uint64_t n, bool squared) {
    MergeHistoryBuilder<T> builder = MergeHistoryBuilder<T>::for_points(n);
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T inf = std::numeric_limits<T>::infinity();
    std::vector<std::uint32_t> ids(n);
    for (std::size_t s = 0; s < n; ++s) ids[s] = static_cast<std::uint32_t>(s);
    std::vector<std::uint64_t> sizes(n, 1);
    std::vector<T> own(keeps_merge_values(L) ? n : 0, T(0));
    std::size_t end = n;
    T* values = w.data();

    for (std::uint64_t step = 0; step + 1 < n; ++step) {
        if (auto text = api::check_interrupted()) return api::Error::runtime(*text);
        // Values of pairs with a retired slot are NaN (set when the slot
        // retired), so the search is one scan of the triangle below `end`
        // in storage order, which is the search order.
        const std::size_t span = pair_index(end, 0);
        Minimum<T> best = first_minimum_parallel(values, span);
        if (!best.found) {
            // Only +inf and NaN left: the first pair at +inf joins the
            // components at +inf.
            std::size_t f = 0;
            while (f < span && !(values[f] == inf)) ++f;
            VN_CHECK(f < span, "no merge candidate found");
            best = {inf, f, true};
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
        if (s + 1 == end)
            while (end > 0 && ids[end - 1] == kRetired) --end;
    }
    return std::move(builder.history);
}

}  // namespace

template <math::Float T>
api::Result<MergeHistory<T>> run_agnes(Linkage linkage, const MatrixInput<T>& input) {
    const std::uint64_t n = input_points(input);
    VN_CHECK(n > 0, "number of points must be positive");
    const bool squared = input_squared(input);
    VN_TRY(working, prepare_linkage_matrix(linkage, input));
    return with_linkage(linkage, [&](auto l) { return agnes_loop<T, decltype(l)::value>(working, n, squared); });
}

template api::Result<MergeHistory<float>> run_agnes(Linkage, const MatrixInput<float>&);
template api::Result<MergeHistory<double>> run_agnes(Linkage, const MatrixInput<double>&);

}  // namespace cluster::hierarchical
