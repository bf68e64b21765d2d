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

    auto first = chunked_pass<T>(
        rows, m, std::span<Bounds<T>>(bounds), 1,
        [&](std::size_t start, std::span<std::uint64_t> labels, std::span<Bounds<T>> b, Log<T>& part) {
            VN_CHECK(labels.empty() || kk > 0, "assertion failed: index < dim");
            with_similarities<T>(rows, m, start, labels.size(), [&](std::size_t j, const auto& x, const T* values) {
                                     norms[start + j] = x.length();
                                     T sb = T(0);
                                     const std::size_t best = scan_best(values, kk, sb, kk);
                                     labels[j] = best;
                                     b[j] = {sb, largest_other(values, kk, best)};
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
                const std::size_t count = labels.size();
                // First the bounds of every row, collecting (without
                // branches) the rows they do not settle; then those rows'
                // similarities to their own centres, so that the row loads
                // are not held up by mispredicted branches; last the rows
                // that stay open, with their own centre's similarity, to be
                // scanned in order.
                std::vector<std::size_t> open(count);
                std::vector<T> own(count);
                std::size_t unsettled = 0;
                for (std::size_t j = 0; j < count; ++j) {
                    if (stop_requested(j)) return;
                    const std::size_t a = static_cast<std::size_t>(labels[j]);
                    VN_CHECK(a < kk, "assertion failed: index < dim");
                    Bounds<T>& bd = b[j];
                    const T r = norms[start + j];
                    const T e = allow.of(r);
                    // Loosen the bounds by the turns of the centres.
                    bd.lower = lower_shift(bd.lower, turns[a], r, e);
                    bd.upper = upper_shift(bd.upper, ext.other_than(a), r, e);
                    const bool settled =
                        (bd.lower >= bd.upper) | (!simplified && within_half_angle(bd.lower, nearest[a], r, e));
                    open[unsettled] = j;
                    unsettled += settled ? 0 : 1;
                }
                // A row whose own similarity reaches its upper bound keeps
                // its centre with that similarity as its lower bound; the
                // bounds of the others are rewritten by the scan.
                std::size_t left = 0;
                for (std::size_t q = 0; q < unsettled; ++q) {
                    const std::size_t j = open[q];
                    x.load(start + j);
                    const T v = x.sim(m, static_cast<std::size_t>(labels[j]));
                    b[j].lower = v;
                    open[left] = start + j;
                    own[left] = v;
                    left += v >= b[j].upper ? 0 : 1;
                }
                with_similarities<T>(rows, m, open.data(), left,
                                     [&](std::size_t q, const auto& row, const T* values) {
                                         const std::size_t j = open[q] - start;
                                         const std::size_t a = static_cast<std::size_t>(labels[j]);
                                         T sb = own[q];
                                         const std::size_t best = scan_best_from(values, kk, a, sb);
                                         if (best != a) {
                                             labels[j] = best;
                                             part.move(open[q], a, best, row, m.d);
                                         }
                                         b[j] = {sb, largest_other(values, kk, best)};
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
