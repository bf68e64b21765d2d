// Spherical Lloyd: every point goes to the centre of greatest dot product,
// every non-empty cluster's centre becomes its normalised mean.
#include "cluster/kmeans/spherical/common.hpp"
#include "cluster/kmeans/spherical/similarities.hpp"

namespace cluster::kmeans::spherical {

// Runs a full assignment first, then alternates centre updates with reassignments until the
// centres settle, no label changes or max_iter is reached. Each pass logs its additions or moves
// per chunk, and merge folds those logs into the model before the next update uses them. With
// max_iter = 2 there are two passes and one update between them. A pending interruption is checked
// after each merge and returned in place of a result.
template <math::Float T, class Rows>
api::Result<KMeansResult<T>> lloyd(const Rows& rows, KMeansInit<T>& init, std::uint64_t k, std::uint64_t max_iter,
                                   T tol) {
    auto made = make_model<T>(rows, init, static_cast<std::size_t>(k));
    if (!made) return std::move(made).error();
    Model<T> m = std::move(*made);
    const std::size_t n = rows.rows();
    // One pass: with `first`, ties go to the lowest index; otherwise the
    // current label is kept when it is among the best.
    auto pass = [&](bool first) {
        return chunked_pass<T>(rows, m, std::span<T>(), 0, [&](std::size_t start, std::span<std::uint64_t> labels,
                                                               std::span<T>, Log<T>& part) {
            VN_CHECK(labels.empty() || m.k > 0, "assertion failed: index < dim");
            // Records the choice for point j of the chunk.
            auto settle = [&](std::size_t j, std::size_t best, T value, const auto& x) {
                // Read before the label is overwritten, since a move needs both the old and the
                // new centre.
                const std::size_t r = static_cast<std::size_t>(labels[j]);
                if (first) {
                    labels[j] = best;
                    part.add(start + j, best, x, m.d);
                } else if (best != r) {
                    labels[j] = best;
                    part.move(start + j, r, best, x, m.d);
                }
                // Added for unmoved rows too, so the total covers every row of the pass.
                part.add_similarity(value);
            };
            with_similarities<T>(rows, m, start, labels.size(), [&](std::size_t j, const auto& x, const T* values) {
                // m.k is no centre's index, so in the first pass no centre is preferred on a tie.
                const std::size_t prefer = first ? m.k : static_cast<std::size_t>(labels[j]);
                T value = T(0);
                const std::size_t best = scan_best(values, m.k, value, prefer);
                settle(j, best, value, x);
            });
        });
    };
    T similarity = T(0);
    merge(m, pass(true), &similarity);
    if (auto e = api::interruption()) return *e;
    std::uint64_t iter = 1;
    if (max_iter >= 2) {
        ShiftTest<T> shift{tol, {}};
        for (;;) {
            shift.before_update(m);
            lloyd_update(m);
            ++iter;
            // Stopping here skips the reassignment: labels and similarity stay those of the last
            // pass, taken against the centres before this update, while iter already counts the
            // update.
            if (shift.converged(m)) break;
            if (n == 0) {
                similarity = T(0);
                break;
            }
            const std::uint64_t moved = merge(m, pass(false), &similarity);
            if (auto e = api::interruption()) return *e;
            if (moved == 0 || iter == max_iter) break;
        }
    }
    // Negated so that a better clustering, with a larger total similarity, reports a smaller
    // value.
    return finish(std::move(m), iter, std::optional<T>(-similarity));
}

#define VN_SPHERICAL_LLOYD(T, R) \
    template api::Result<KMeansResult<T>> lloyd<T, R<T>>(const R<T>&, KMeansInit<T>&, std::uint64_t, std::uint64_t, T);
VN_SPHERICAL_LLOYD(float, DenseRows)
VN_SPHERICAL_LLOYD(double, DenseRows)
VN_SPHERICAL_LLOYD(float, CompactSparseRows)
VN_SPHERICAL_LLOYD(double, CompactSparseRows)
#undef VN_SPHERICAL_LLOYD

}  // namespace cluster::kmeans::spherical
