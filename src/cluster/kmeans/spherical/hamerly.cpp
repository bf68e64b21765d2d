// Spherical Hamerly and its simplified form: two bounds per point, a lower
// bound on the similarity to its own centre and an upper bound on the
// similarity to every other centre, loosened after each centre update. The
// full form also prunes with each centre's nearest half-angle cosine and
// prunes its first assignment with the half-angle cosines between centres.
#include "cluster/kmeans/spherical/common.hpp"
#include "cluster/kmeans/spherical/similarities.hpp"

namespace cluster::kmeans::spherical {

namespace {

template <math::Float T>
struct Bounds {
    T lower = T(0);
    T upper = -std::numeric_limits<T>::infinity();
};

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
    std::vector<T> nearest;
    std::vector<Turn<T>> turns;
    const Allowance<T> allow(m.d);
    constexpr T kNone = -std::numeric_limits<T>::infinity();

    // The largest value over the centres other than `best` (-inf when none).
    auto second_of = [&](const T* values, std::size_t best) {
        T second = kNone;
        for (std::size_t c = 0; c < kk; ++c) {
            if (c != best && values[c] > second) second = values[c];
        }
        return second;
    };
    auto first = chunked_pass<T>(
        rows, m, std::span<Bounds<T>>(bounds), 1,
        [&](std::size_t start, std::span<std::uint64_t> labels, std::span<Bounds<T>> b, Log<T>& part) {
            VN_CHECK(labels.empty() || kk > 0, "assertion failed: index < dim");
            with_similarities<T>(rows, m, start, labels.size(), [&](std::size_t j, const auto& x, const T* values) {
                                     norms[start + j] = x.length();
                                     T sb = T(0);
                                     const std::size_t best = scan_best(values, kk, sb, kk);
                                     labels[j] = best;
                                     b[j] = {sb, second_of(values, best)};
                                     part.add(start + j, best, x, m.d);
                                 });
        });
    merge(m, std::move(first));
    if (auto e = interrupted()) return *e;
    std::uint64_t iter = 1;
    if (max_iter < 2) return finish(std::move(m), iter, std::optional<T>());

    TurnExtremes<T> ext{};
    auto step = [&] {
        return chunked_pass<T>(
            rows, m, std::span<Bounds<T>>(bounds), 1,
            [&](std::size_t start, std::span<std::uint64_t> labels, std::span<Bounds<T>> b, Log<T>& part) {
                auto x = cursor(rows);
                // Rows whose bounds do not settle them, with their own
                // centre's similarity: scanned afterwards, in order.
                std::vector<std::size_t> open;
                std::vector<T> own;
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
                    open.push_back(start + j);
                    own.push_back(v);
                }
                with_similarities<T>(rows, m, open.data(), open.size(),
                                     [&](std::size_t q, const auto& row, const T* values) {
                                         const std::size_t j = open[q] - start;
                                         const std::size_t a = static_cast<std::size_t>(labels[j]);
                                         T sb = own[q];
                                         const std::size_t best = scan_best(values, kk, a, sb, kk);
                                         if (best != a) {
                                             labels[j] = best;
                                             part.move(open[q], a, best, row, m.d);
                                         }
                                         b[j] = {sb, second_of(values, best)};
                                     });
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
