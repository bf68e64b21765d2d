// Spherical Elkan and its simplified form: one angle bound per point and
// centre (the own entry an upper bound, the others lower bounds), loosened
// after each centre update by the angle every centre turned. The full form
// also prunes with the half angles between centres.
#include "cluster/kmeans/spherical/common.hpp"
#include "cluster/kmeans/spherical/similarities.hpp"

#include <cstring>
#include <memory>
#include <type_traits>

namespace cluster::kmeans::spherical {

namespace {

// Lowers the k angle bounds B by the turns (when given) and tells whether
// any of them then falls below `reach` (or is NaN) while the half-angle
// bound H (when given) at the same centre does too: a vector of lanes at a
// time, without branches.
template <math::Float T>
bool loosen_and_test(T* B, const T* turns, const T* H, std::size_t k, T reach) noexcept {
    constexpr std::size_t lanes = 16 / sizeof(T);
    typedef T V __attribute__((vector_size(16)));
    using M = decltype(V{} <= V{});
    V r;
    for (std::size_t l = 0; l < lanes; ++l) r[l] = reach;
    M any = M{};
    std::size_t c = 0;
    for (; c + lanes <= k; c += lanes) {
        V b;
        std::memcpy(&b, B + c, sizeof(V));
        if (turns != nullptr) {
            V t;
            std::memcpy(&t, turns + c, sizeof(V));
            b -= t;
            std::memcpy(B + c, &b, sizeof(V));
        }
        M open = ~(r <= b);
        if (H != nullptr) {
            V h;
            std::memcpy(&h, H + c, sizeof(V));
            open &= ~(r <= h);
        }
        any |= open;
    }
    bool found = false;
    for (; c < k; ++c) {
        if (turns != nullptr) B[c] -= turns[c];
        found |= !(reach <= B[c]) & (H == nullptr || !(reach <= H[c]));
    }
    for (std::size_t l = 0; l < lanes; ++l) found |= any[l] != 0;
    return found;
}

}  // namespace

template <math::Float T, class Rows>
api::Result<KMeansResult<T>> elkan(const Rows& rows, KMeansInit<T>& init, std::uint64_t k, std::uint64_t max_iter,
                                   T tol, bool simplified) {
    auto made = make_model<T>(rows, init, static_cast<std::size_t>(k));
    if (!made) return std::move(made).error();
    Model<T> m = std::move(*made);
    const std::size_t n = rows.rows();
    const std::size_t kk = m.k;
    VN_CHECK(kk != 0, "chunk_size must not be zero");
    const std::size_t bound_count = api::require_buffer<T>(n, kk);
    // Every entry is written by the first pass: the buffer is left
    // uninitialised until then, so that its pages are first touched (and
    // zeroed by the system) by the pass's threads rather than all by this one.
    const std::unique_ptr<T[]> bounds(new T[bound_count]);
    std::vector<T> norms(n, T(0)), gaps(n, T(0));
    std::vector<T> halves, nearest;
    std::vector<Turn<T>> turns;
    std::vector<T> turn_angle(kk, T(0));
    const Allowance<T> allow(m.d);

    auto first = chunked_pass<T>(rows, m, std::span<T>(bounds.get(), bound_count), kk, [&](std::size_t start, std::span<std::uint64_t> labels,
                                                                     std::span<T> chunk_bounds, Log<T>& part) {
        with_similarities<T>(rows, m, start, labels.size(), [&](std::size_t j, const auto& x, const T* values) {
                                 T* B = chunk_bounds.data() + j * kk;
                                 const T r = x.length();
                                 const T e = allow.of(r);
                                 norms[start + j] = r;
                                 gaps[start + j] = angle_gap(r, e);
                                 T y = T(0);
                                 const std::size_t best = scan_best(values, kk, y, kk);
                                 // Similarities (or bounds on them) become angle bounds.
                                 for (std::size_t c = 0; c < kk; ++c)
                                     B[c] = c == best ? angle_below(y, r, e) : angle_above(values[c], r, e);
                                 labels[j] = best;
                                 part.add(start + j, best, x, m.d);
                             });
    });
    merge(m, std::move(first));
    if (auto e = api::interruption()) return *e;
    std::uint64_t iter = 1;
    if (max_iter < 2) return finish(std::move(m), iter, std::optional<T>());

    const T inf = std::numeric_limits<T>::infinity();
    ShiftTest<T> shift{tol, {}};
    for (;;) {
        shift.before_update(m);
        update_with_moves(m, turns);
        bool any_moved = false;
        for (std::size_t c = 0; c < kk; ++c) {
            turn_angle[c] = turns[c].angle;
            any_moved = any_moved || turns[c].moved();
        }
        if (!simplified) centre_half_angle_bounds<T>(m, &halves, &nearest);
        auto step = chunked_pass<T>(rows, m, std::span<T>(bounds.get(), bound_count), kk, [&](std::size_t start,
                                                                        std::span<std::uint64_t> labels,
                                                                        std::span<T> chunk_bounds, Log<T>& part) {
            auto x = cursor(rows);
            std::vector<T> all(kk);
            // Rows of this piece that needed an exact similarity, and those
            // of them that needed more than their own centre's.
            std::size_t exact_rows = 0, all_rows = 0;
            api::WorkChecks checks(kRowsPerCheck);
            for (std::size_t j = 0; j < labels.size(); ++j) {
                if (checks(1)) return;
                const std::size_t a = static_cast<std::size_t>(labels[j]);
                VN_CHECK(a < kk, "assertion failed: index < dim");
                T* B = chunk_bounds.data() + j * kk;
                const T r = norms[start + j];
                const T e = allow.of(r);
                const T gap = gaps[start + j];
                // Loosen the row's bounds by the centres' turns.
                T own = B[a];
                if (any_moved) own += turn_angle[a];
                if (!simplified && own + gap <= nearest[a]) {
                    if (any_moved) loosen_and_test<T>(B, turn_angle.data(), nullptr, kk, -inf);
                    B[a] = own;
                    continue;
                }
                // Most rows have no centre left to examine (one pass without
                // branches; the own entry is set aside meanwhile).
                B[a] = inf;
                const bool open = loosen_and_test<T>(B, any_moved ? turn_angle.data() : nullptr,
                                                  simplified ? nullptr : halves.data() + a * kk, kk, own + gap);
                B[a] = own;
                if (!open) continue;
                // The centre c cannot beat the best so far (h, at angle at
                // most `bound`).
                std::size_t h = a;
                T bound = own;
                auto pruned = [&](std::size_t c) {
                    return bound + gap <= B[c] || (!simplified && bound + gap <= halves[h * kk + c]);
                };
                bool exact = false, have_all = false, needed_all = false;
                T X = T(0), own_sim = T(0);
                // A sparse row gets its similarities to all centres at once
                // when it needs one beyond its own (the same values).
                auto sim = [&](std::size_t c) {
                    needed_all = true;
                    if constexpr (std::is_same_v<Rows, CompactSparseRows<T>>) {
                        if (!have_all) {
                            x.sims(m, all.data());
                            have_all = true;
                        }
                        return all[c];
                    } else {
                        return x.sim(m, c);
                    }
                };
                for (std::size_t c = 0; c < kk; ++c) {
                    if (c == a || pruned(c)) continue;
                    if (!exact) {
                        x.load(start + j);
                        // When most rows before it went on past their own
                        // centre, a sparse row gets all similarities at once.
                        bool eager = false;
                        if constexpr (std::is_same_v<Rows, CompactSparseRows<T>>) {
                            eager = 4 * all_rows >= 3 * exact_rows;
                            if (eager) {
                                x.sims(m, all.data());
                                have_all = true;
                            }
                        }
                        own_sim = X = eager ? all[a] : x.sim(m, a);
                        ++exact_rows;
                        bound = angle_below(X, r, e);
                        exact = true;
                        if (pruned(c)) continue;
                    }
                    const T s = sim(c);
                    B[c] = angle_above(s, r, e);
                    if (s > X) {
                        h = c;
                        X = s;
                        bound = angle_below(X, r, e);
                    }
                }
                all_rows += needed_all ? 1 : 0;
                B[h] = bound;
                if (h != a) {
                    B[a] = angle_above(own_sim, r, e);
                    labels[j] = h;
                    part.move(start + j, a, h, x, m.d);
                }
            }
        });
        ++iter;
        const std::uint64_t moved = merge(m, std::move(step));
        if (auto e = api::interruption()) return *e;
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
