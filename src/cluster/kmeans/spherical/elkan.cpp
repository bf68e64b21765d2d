// Spherical Elkan and its simplified form: one bound per point and centre
// (the own entry a lower bound, the others upper bounds), loosened after each
// centre update by the angle every centre turned. The full form also prunes
// with the half-angle cosines between centres.
#include "cluster/kmeans/spherical/common.hpp"

namespace cluster::kmeans::spherical {

template <math::Float T, class Rows>
api::Result<KMeansResult<T>> elkan(const Rows& rows, KMeansInit<T>& init, std::uint64_t k, std::uint64_t max_iter,
                                   T tol, bool simplified) {
    auto made = make_model<T>(rows, init, static_cast<std::size_t>(k));
    if (!made) return std::move(made).error();
    Model<T> m = std::move(*made);
    const std::size_t n = rows.rows();
    const std::size_t kk = m.k;
    VN_CHECK(kk != 0, "chunk_size must not be zero");
    const auto bound_count = api::checked_mul(n, kk);
    if (!bound_count) throw std::bad_alloc();
    std::vector<T> bounds(*bound_count, T(0));
    std::vector<T> norms(n, T(0));
    std::vector<T> table, nearest;
    std::vector<Turn<T>> turns;
    std::vector<T> turn_cos(kk), turn_sin(kk), turn_moved(kk);
    const Allowance<T> allow(m.d);
    if (!simplified) centre_half_angles<T>(m, &table, nullptr);

    auto first = chunked_pass<T, T>(m, std::span<T>(bounds), kk, [&](std::size_t start, std::span<std::uint64_t> labels,
                                                                     std::span<T> chunk_bounds, Partial<T>& part) {
        auto x = cursor(rows);
        std::vector<char> skipped(kk);
        for (std::size_t j = 0; j < labels.size(); ++j) {
            if (stop_requested(j)) return;
            x.load(start + j);
            T* B = chunk_bounds.data() + j * kk;
            const T r = x.length();
            const T e = allow.of(r);
            norms[start + j] = r;
            std::size_t best = 0;
            T y = x.sim(m, 0);
            B[0] = y;
            for (std::size_t c = 1; c < kk; ++c) {
                skipped[c] = !simplified && within_half_angle(y, table[best * kk + c], r, e);
                if (skipped[c]) continue;
                const T s = x.sim(m, c);
                B[c] = s;
                if (s > y) {
                    best = c;
                    y = s;
                }
            }
            if (!simplified) {
                for (std::size_t c = 1; c < kk; ++c) {
                    if (!skipped[c]) continue;
                    const T h = table[best * kk + c];
                    B[c] = upper_by_triangle(y, T(2) * h * h - T(1), r, e);
                }
            }
            labels[j] = best;
            part.add(best, x, m.d);
        }
    });
    merge(m, first);
    if (auto e = interrupted()) return *e;
    std::uint64_t iter = 1;
    if (max_iter < 2) return finish(std::move(m), iter, std::optional<T>());

    ShiftTest<T> shift{tol, {}};
    for (;;) {
        shift.before_update(m);
        update_with_moves(m, turns);
        bool any_moved = false;
        for (std::size_t c = 0; c < kk; ++c) {
            turn_cos[c] = turns[c].cos;
            turn_sin[c] = turns[c].sin;
            turn_moved[c] = turns[c].moved() ? T(1) : T(0);
            any_moved = any_moved || turns[c].moved();
        }
        if (!simplified) centre_half_angles<T>(m, &table, &nearest);
        auto step = chunked_pass<T, T>(m, std::span<T>(bounds), kk, [&](std::size_t start,
                                                                        std::span<std::uint64_t> labels,
                                                                        std::span<T> chunk_bounds, Partial<T>& part) {
            auto x = cursor(rows);
            for (std::size_t j = 0; j < labels.size(); ++j) {
                if (stop_requested(j)) return;
                const std::size_t a = static_cast<std::size_t>(labels[j]);
                VN_CHECK(a < kk, "assertion failed: index < dim");
                T* B = chunk_bounds.data() + j * kk;
                const T r = norms[start + j];
                const T e = allow.of(r);
                // Loosen the row's bounds by the centres' turns.
                if (any_moved) {
                    const T own = lower_shift(B[a], turns[a], r, e);
                    if (r > T(0) && r < std::numeric_limits<T>::infinity()) {
                        loosen_uppers(B, turn_cos.data(), turn_sin.data(), turn_moved.data(), kk, r, e);
                    } else {
                        for (std::size_t c = 0; c < kk; ++c) B[c] = upper_shift(B[c], turns[c], r, e);
                    }
                    B[a] = own;
                }
                T X = B[a];
                std::size_t h = a;
                if (!simplified && within_half_angle(X, nearest[a], r, e)) continue;
                // Most rows have no centre left to examine (one pass without branches).
                bool open = false;
                if (simplified) {
                    for (std::size_t c = 0; c < kk; ++c) open |= !(X >= B[c]);
                } else {
                    const T* H = table.data() + a * kk;
                    for (std::size_t c = 0; c < kk; ++c) open |= !(X >= B[c]) & !within_half_angle(X, H[c], r, e);
                }
                if (!open) continue;
                // The centre c cannot beat the best so far.
                auto pruned = [&](std::size_t c) {
                    return X >= B[c] || (!simplified && within_half_angle(X, table[h * kk + c], r, e));
                };
                bool exact = false;
                for (std::size_t c = 0; c < kk; ++c) {
                    if (c == a || pruned(c)) continue;
                    if (!exact) {
                        x.load(start + j);
                        X = x.sim(m, a);
                        B[a] = X;
                        exact = true;
                        if (pruned(c)) continue;
                    }
                    const T s = x.sim(m, c);
                    B[c] = s;
                    if (s > X) {
                        h = c;
                        X = s;
                    }
                }
                B[h] = X;
                if (h != a) {
                    labels[j] = h;
                    part.move(a, h, x, m.d);
                }
            }
        });
        ++iter;
        const std::uint64_t moved = merge(m, step);
        if (auto e = interrupted()) return *e;
        if (moved == 0 || shift.converged(m) || iter == max_iter) break;
    }
    return finish(std::move(m), iter, std::optional<T>());
}

#define VN_SPHERICAL_ELKAN(T, R)                                                                                   \
    template api::Result<KMeansResult<T>> elkan<T, R<T>>(const R<T>&, KMeansInit<T>&, std::uint64_t, std::uint64_t, \
                                                         T, bool);
VN_SPHERICAL_ELKAN(float, DenseRows)
VN_SPHERICAL_ELKAN(double, DenseRows)
VN_SPHERICAL_ELKAN(float, CompactSparseRows)
VN_SPHERICAL_ELKAN(double, CompactSparseRows)
#undef VN_SPHERICAL_ELKAN

}  // namespace cluster::kmeans::spherical
