// The similarities of a run of rows to all centres: dense rows in blocks
// through the packed centres of the model (every value exactly the `dot` of
// the row with the centre), sparse rows one by one over their stored values.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "cluster/kmeans/spherical/common.hpp"

namespace cluster::kmeans::spherical {

// The largest of `top` and values[from .. to) (NaN never replaces; of equal
// zeros either sign may stay), a vector of lanes at a time.
template <math::Float T>
inline T largest_in(const T* values, std::size_t from, std::size_t to, T top) noexcept {
    constexpr std::size_t lanes = 16 / sizeof(T);
    typedef T V __attribute__((vector_size(16)));
    V t;
    for (std::size_t l = 0; l < lanes; ++l) t[l] = top;
    std::size_t c = from;
    for (; c + lanes <= to; c += lanes) {
        V v;
        std::memcpy(&v, values + c, sizeof(V));
        t = v > t ? v : t;
    }
    for (; c < to; ++c) top = values[c] > top ? values[c] : top;
    for (std::size_t l = 0; l < lanes; ++l) top = t[l] > top ? t[l] : top;
    return top;
}

// The centre a scan in index order picks from the k similarities `values`
// when it starts from `start` (with `start_value`, which it sets to the
// picked centre's value) and a later entry replaces the best when it is
// strictly greater. Without the scan's branches: the largest value M over
// the start value and the others (NaN never replaces) is found lanewise;
// the scan stays at `start` unless M exceeds the start value, and then ends
// at the first other index holding M (-0 and +0 being equal).
template <math::Float T>
inline std::size_t scan_best_from(const T* values, std::size_t k, std::size_t start, T& start_value) noexcept {
    const T v0 = start_value;
    const T m = largest_in(values, std::min(start + 1, k), k, largest_in(values, 0, std::min(start, k), v0));
    if (!(m > v0)) return start;
    std::size_t best = 0;
    while (best == start || !(values[best] == m)) ++best;
    start_value = values[best];
    return best;
}

// The largest of the k similarities `values` other than the one at `skip`
// (-inf when there is none; NaN never counts). Of equal zeros either sign
// may come back.
template <math::Float T>
inline T largest_other(const T* values, std::size_t k, std::size_t skip) noexcept {
    const T none = -std::numeric_limits<T>::infinity();
    return largest_in(values, std::min(skip + 1, k), k, largest_in(values, 0, std::min(skip, k), none));
}

// The scan from centre 0 (k > 0) in which an entry equal to the best also
// replaces it when at `prefer`, without its branches: a NaN at centre 0 keeps the point there; otherwise the scan ends at the largest value M
// (NaN never replaces), at `prefer` when that holds a value equal to M, else
// at the first index that does (-0 and +0 being equal).
template <math::Float T>
inline std::size_t scan_best(const T* values, std::size_t k, T& best_value, std::size_t prefer) noexcept {
    const T v0 = values[0];
    best_value = v0;
    if (v0 != v0) return 0;
    T top[4] = {v0, v0, v0, v0};
    std::size_t c = 1;
    for (; c + 4 <= k; c += 4)
        for (std::size_t l = 0; l < 4; ++l) top[l] = values[c + l] > top[l] ? values[c + l] : top[l];
    for (; c < k; ++c) top[0] = values[c] > top[0] ? values[c] : top[0];
    const T a = top[1] > top[0] ? top[1] : top[0];
    const T b = top[3] > top[2] ? top[3] : top[2];
    const T m = b > a ? b : a;
    std::size_t best = 0;
    if (prefer < k && values[prefer] == m) {
        best = prefer;
    } else {
        while (!(values[best] == m)) ++best;
    }
    best_value = values[best];
    return best;
}

// Calls fn(q, x, values) for the rows points[0..count) in order, with the
// row x (a view with sim, length, add_to and subtract_from) and its k
// similarities. Returns false when the run is to stop.
template <math::Float T, class Rows, class F>
bool with_similarities(const Rows& rows, const Model<T>& m, const std::size_t* points, std::size_t count, F&& fn) {
    if constexpr (std::is_same_v<Rows, DenseRows<T>>) {
        constexpr std::size_t kBlock = 64;
        const std::size_t d = m.d, k = m.k;
        // Rows of contiguous values are read in place, others copied.
        const bool in_place = rows.view.rows_contiguous();
        std::vector<T> copies(in_place ? 0 : api::require_buffer<T>(kBlock, d));
        std::vector<const T*> xs(kBlock);
        std::vector<T> values(api::require_buffer<T>(kBlock, k));
        for (std::size_t q0 = 0; q0 < count; q0 += kBlock) {
            if (api::interruption()) return false;
            const std::size_t block = std::min(kBlock, count - q0);
            for (std::size_t p = 0; p < block; ++p) {
                const std::size_t i = points[q0 + p];
                if (in_place) {
                    VN_CHECK(i < rows.rows(), "assertion failed: index < dim");
                    xs[p] = rows.view.row_start(i);
                } else {
                    rows.load(i, std::span<T>(copies.data() + p * d, d));
                    xs[p] = copies.data() + p * d;
                }
            }
            m.dots.dots(xs.data(), block, values.data());
            for (std::size_t p = 0; p < block; ++p) fn(q0 + p, DenseView<T>{xs[p], d}, values.data() + p * k);
        }
    } else {
        auto x = cursor(rows);
        std::vector<T> values(m.k);
        api::WorkChecks checks(kRowsPerCheck);
        for (std::size_t q = 0; q < count; ++q) {
            if (checks(1)) return false;
            x.load(points[q]);
            x.sims(m, values.data());
            fn(q, x, values.data());
        }
    }
    return true;
}

// The same for the consecutive rows first .. first + count - 1.
template <math::Float T, class Rows, class F>
bool with_similarities(const Rows& rows, const Model<T>& m, std::size_t first, std::size_t count, F&& fn) {
    std::vector<std::size_t> points(count);
    for (std::size_t q = 0; q < count; ++q) points[q] = first + q;
    return with_similarities<T>(rows, m, points.data(), count, std::forward<F>(fn));
}

}  // namespace cluster::kmeans::spherical
