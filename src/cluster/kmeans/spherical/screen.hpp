// The similarities of blocks of dense rows to all centres, from one matrix
// product per block, with exact dot products only where they decide.
//
// A product of a row of length r with a centre of length at most c, however
// its terms are summed and whether or not they are fused, lies within
// about d u r c of the exact value, and so does the eight-lane dot product
// that the algorithms compare; the screen takes twice the row's rounding
// allowance (see Allowance) times max(1, c) as the bound M on their
// difference. A centre whose approximate similarity is more than 2M below
// the largest one has a computed similarity strictly below the best
// computed one: it can neither win nor tie. Every other centre (the
// candidates) gets its computed similarity; the rest get the upper bound
// approximation + M. Rows or centres that are not finite, or values that
// could overflow, get computed similarities for every centre.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "cluster/kmeans/spherical/common.hpp"

namespace cluster::kmeans::spherical {

template <math::Float T>
class DenseScreen {
public:
    static constexpr std::size_t kRows = 64;

    struct Scratch {
        std::vector<T> rows, products, values;
        std::vector<char> exact;
        std::vector<std::size_t> index;
    };

    DenseScreen(const DenseRows<T>& rows, const Model<T>& m);

    // Copies the rows index[0..count) (count <= kRows) into the block and
    // forms their approximate similarities.
    void load(const std::size_t* index, std::size_t count, Scratch& s) const;

    // Row p of the loaded block.
    DenseView<T> row(std::size_t p, const Scratch& s) const noexcept { return {s.rows.data() + p * d_, d_}; }

    // Fills s.values (k values: computed similarities where s.exact is 1,
    // upper bounds on them elsewhere) for row p and returns its length.
    T evaluate(std::size_t p, Scratch& s) const;

private:
    const DenseRows<T>* rows_;
    const Model<T>* m_;
    std::size_t d_, k_;
    bool usable_ = false;
    T scale_ = T(1);  // max(1, largest centre length)
    Allowance<T> allow_;
};

// The centre a scan in index order picks from s.values over the exact
// entries: it starts from `start` (with `start_value`), and a later entry
// replaces the best when it is strictly greater, or equal and at `prefer`.
// Entries before `start` are not scanned unless `from_first`: then the scan
// starts at the first exact entry instead.
template <math::Float T>
inline std::size_t scan_exact(const std::vector<T>& values, const std::vector<char>& exact, std::size_t k,
                              std::size_t start, T& start_value, std::size_t prefer, bool from_first) {
    std::size_t c0 = 0;
    if (from_first) {
        while (c0 < k && !exact[c0]) ++c0;
        start = c0;
        start_value = values[c0];
        ++c0;
    }
    std::size_t best = start;
    T value = start_value;
    for (std::size_t c = c0; c < k; ++c) {
        if (c == start || !exact[c]) continue;
        if (values[c] > value || (c == prefer && values[c] == value)) {
            best = c;
            value = values[c];
        }
    }
    start_value = value;
    return best;
}

// Calls fn(q, x, r, values, exact) for the rows points[0..count) in order,
// with the row x (a view with sim, add_to and subtract_from), its length r
// and, for every centre, its computed similarity (exact[c] = 1) or an upper
// bound on it. Dense rows go through the screen in blocks; sparse rows get
// every similarity computed. Returns false when the run is to stop.
template <math::Float T, class Rows, class F>
bool with_similarities(const Rows& rows, const Model<T>& m, const std::size_t* points, std::size_t count, F&& fn) {
    if constexpr (std::is_same_v<Rows, DenseRows<T>>) {
        const DenseScreen<T> screen(rows, m);
        typename DenseScreen<T>::Scratch scratch;
        for (std::size_t q0 = 0; q0 < count; q0 += DenseScreen<T>::kRows) {
            if (api::check_interrupted().has_value()) return false;
            const std::size_t block = std::min(DenseScreen<T>::kRows, count - q0);
            screen.load(points + q0, block, scratch);
            for (std::size_t p = 0; p < block; ++p) {
                const T r = screen.evaluate(p, scratch);
                fn(q0 + p, screen.row(p, scratch), r, scratch.values, scratch.exact);
            }
        }
    } else {
        auto x = cursor(rows);
        std::vector<T> values(m.k);
        std::vector<char> exact(m.k, 1);
        for (std::size_t q = 0; q < count; ++q) {
            if (stop_requested(q)) return false;
            x.load(points[q]);
            for (std::size_t c = 0; c < m.k; ++c) values[c] = x.sim(m, c);
            fn(q, x, x.length(), values, exact);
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
