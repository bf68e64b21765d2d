// Spherical Hamerly and its simplified form: two bounds per point, a lower
// bound on the similarity to its own centre and an upper bound on the
// similarity to every other centre, loosened after each centre update. The
// full form also prunes with each centre's nearest half-angle cosine and
// prunes its first assignment with the half-angle cosines between centres.
#include "cluster/kmeans/spherical/common.hpp"

namespace cluster::kmeans::spherical {

namespace {

template <math::Float T>
struct Bounds {
    T lower = T(0);
    T upper = -std::numeric_limits<T>::infinity();
};

// Keeps the best and second-best similarity of a scan: a strictly greater
// value takes the first place (the old best becomes second), else a strictly
// greater value than the second takes the second; NaN never enters.
template <math::Float T>
inline void offer(T v, std::size_t c, std::size_t& best, T& sb, T& second) {
    if (v > sb) {
        second = sb;
        sb = v;
        best = c;
    } else if (v > second) {
        second = v;
    }
}

}  // namespace

template <math::Float T, class Rows>
api::Result<KMeansResult<T>> hamerly(const Rows& rows, KMeansInit<T>& init, std::uint64_t k,
                                     std::uint64_t max_iter, T tol, bool simplified) {
    auto made = make_model<T>(rows, init, static_cast<std::size_t>(k));
    if (!made) return std::move(made).error();
    Model<T> m = std::move(*made);
    const std::size_t n = rows.rows();
    const std::size_t kk = m.k;
    std::vector<Bounds<T>> bounds(n);
    std::vector<T> norms(n, T(0));
    std::vector<T> table, nearest;
    std::vector<Turn<T>> turns;
    const Allowance<T> allow(m.d);
    if (!simplified) centre_half_angles<T>(m, &table, nullptr);
    constexpr T kNone = -std::numeric_limits<T>::infinity();

    auto first = chunked_pass<T, Bounds<T>>(
        m, std::span<Bounds<T>>(bounds), 1,
        [&](std::size_t start, std::span<std::uint64_t> labels, std::span<Bounds<T>> b, Partial<T>& part) {
            VN_CHECK(labels.empty() || kk > 0, "assertion failed: index < dim");
            auto x = cursor(rows);
            for (std::size_t j = 0; j < labels.size(); ++j) {
                if (stop_requested(j)) return;
                x.load(start + j);
                const T r = x.length();
                const T e = allow.of(r);
                norms[start + j] = r;
                std::size_t best = 0;
                T sb = x.sim(m, 0);
                T second = kNone;
                for (std::size_t c = 1; c < kk; ++c) {
                    // Skipped centres lie at least as far from x as half
                    // their angle to the best: below the second best.
                    if (!simplified && within_half_angle(second, table[best * kk + c], r, e)) continue;
                    offer(x.sim(m, c), c, best, sb, second);
                }
                labels[j] = best;
                b[j] = {sb, second};
                part.add(best, x, m.d);
            }
        });
    merge(m, first);
    table = {};
    if (auto e = interrupted()) return *e;
    std::uint64_t iter = 1;
    if (max_iter < 2) return finish(std::move(m), iter, std::optional<T>());

    TurnExtremes<T> ext{};
    auto step = [&] {
        return chunked_pass<T, Bounds<T>>(
            m, std::span<Bounds<T>>(bounds), 1,
            [&](std::size_t start, std::span<std::uint64_t> labels, std::span<Bounds<T>> b, Partial<T>& part) {
                auto x = cursor(rows);
                for (std::size_t j = 0; j < labels.size(); ++j) {
                    if (stop_requested(j)) return;
                    const std::size_t a = static_cast<std::size_t>(labels[j]);
                    VN_CHECK(a < kk, "assertion failed: index < dim");
                    Bounds<T>& bd = b[j];
                    const T r = norms[start + j];
                    const T e = allow.of(r);
                    // Loosen the bounds by the turns of the centres.
                    bd.lower = lower_shift(bd.lower, turns[a], r, e);
                    bd.upper = upper_shift(bd.upper, ext.other_than(a), r, e);
                    if (bd.lower >= bd.upper) continue;
                    if (!simplified && within_half_angle(bd.lower, nearest[a], r, e)) continue;
                    x.load(start + j);
                    const T v = x.sim(m, a);
                    if (v >= bd.upper) {
                        bd.lower = v;
                        continue;
                    }
                    std::size_t best = a;
                    T sb = v;
                    T second = kNone;
                    for (std::size_t c = 0; c < kk; ++c) {
                        if (c == a) continue;
                        offer(x.sim(m, c), c, best, sb, second);
                    }
                    if (best != a) {
                        labels[j] = best;
                        part.move(a, best, x, m.d);
                    }
                    bd = {sb, second};
                }
            });
    };

    ShiftTest<T> shift{tol, {}};
    for (;;) {
        shift.before_update(m);
        update_with_moves(m, turns);
        if (simplified) {
            ++iter;
            if (shift.converged(m)) break;
        }
        ext = turn_extremes(turns);
        if (!simplified) centre_half_angles<T>(m, nullptr, &nearest);
        const std::uint64_t moved = merge(m, step());
        if (auto e = interrupted()) return *e;
        if (!simplified) {
            ++iter;
            if (moved == 0 || n == 0 || shift.converged(m) || iter == max_iter) break;
        } else if (moved == 0 || iter == max_iter) {
            break;
        }
    }
    return finish(std::move(m), iter, std::optional<T>());
}

#define VN_SPHERICAL_HAMERLY(T, R)                                                                           \
    template api::Result<KMeansResult<T>> hamerly<T, R<T>>(const R<T>&, KMeansInit<T>&, std::uint64_t,       \
                                                           std::uint64_t, T, bool);
VN_SPHERICAL_HAMERLY(float, DenseRows)
VN_SPHERICAL_HAMERLY(double, DenseRows)
VN_SPHERICAL_HAMERLY(float, CompactSparseRows)
VN_SPHERICAL_HAMERLY(double, CompactSparseRows)
#undef VN_SPHERICAL_HAMERLY

}  // namespace cluster::kmeans::spherical
