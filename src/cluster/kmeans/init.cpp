/*
 * Turns a seeding name into an initialisation state and fills a k x d centre matrix from it. The
 * `init_centers` family checks the matrix shape and then acts on the kind. The ++ kinds share one
 * loop, `plus_plus`, which measures all points against centre c, hands that column to a callback,
 * lowers the running minimum and draws centre c + 1 from it. The recording variants differ only in
 * their callback. Random choices advance `init.rng` in place, so adding, dropping or reordering a
 * draw changes every centre drawn after it.
 */
#include "cluster/kmeans/init.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "api/parallel.hpp"
#include "math/kernels.hpp"

namespace cluster::kmeans {

// The option list is written out by hand and has to stay in step with the comparisons in
// `parse_init_name`.
std::string unknown_init_message(std::string_view name) {
    return "unknown initialization method '" + std::string(name) +
           "', valid options are 'random', 'first', 'kmeans++', 'kgeometric++'";
}

// Matching is exact and case-sensitive. No name maps to `InitKind::Fixed`; a caller with its own
// centres sets that kind directly.
template <math::Float T>
api::Result<KMeansInit<T>> parse_init_name(std::string_view name, std::uint64_t seed) {
    KMeansInit<T> init;
    if (name == "first") {
        init.kind = InitKind::First;
        // Returns before the generator is seeded: taking the first k rows draws nothing, so `seed`
        // has no effect for this kind.
        return init;
    }
    if (name == "random") {
        init.kind = InitKind::Random;
    } else if (name == "kmeans++") {
        init.kind = InitKind::KMeansPlusPlus;
    } else if (name == "kgeometric++") {
        init.kind = InitKind::KGeometricPlusPlus;
    } else {
        return api::Error::value(unknown_init_message(name));
    }
    init.rng = math::pcg32_from_seed(seed);
    return init;
}

namespace {

// Below this many points the seeding computes its distances on its own thread.
constexpr std::size_t kParallelSeedingPoints = 1024;

// Retries of one weighted draw before the last point of positive weight is
// taken: a draw fails only when rounding leaves the running value at or above
// zero after the last point, and each retry shrinks the total by that rest.
constexpr int kMaxDrawAttempts = 64;

// 1023 rows are handled on the calling thread, 1024 go to the pool. Both routes switch kernels at
// the same column count, so crossing the threshold changes who computes a distance and not which
// kernel does.
template <math::Float T>
void distances_to_row(std::span<const T> center, const api::View2D<T>& rows, std::span<T> out) {
    const std::size_t n = rows.rows;
    if (n >= kParallelSeedingPoints) {
        sq_distances_to_center(center, rows, out);
    } else if (rows.cols <= 3) {
        api::squared_distances_to_rows_low_dim(center, rows, rows.cols, out, n);
    } else {
        api::squared_distances_to_rows(center, rows, rows.cols, out, n);
    }
}

// A squared distance of 9 weighs 9 for k-means++ and 3 for k-geometric++. The total in `plus_plus`
// and the walk in `weighted_draw` must both use this function, or the walk would not use up the
// total it starts from.
template <math::Float T>
T weight_of(T min_sq_dist, bool geometric) {
    return geometric ? std::sqrt(min_sq_dist) : min_sq_dist;
}

}  // namespace

// With weights 1, 0, 3 and total 4, u = 0.5 starts the walk at 2, which goes to 1, 1 and then -2,
// so index 2 is taken. Each attempt consumes one draw from `g`.
template <math::Float T>
std::size_t weighted_draw(math::Pcg32& g, std::span<const T> min_dist, bool geometric, T total) {
    const std::size_t n = min_dist.size();
    for (int attempt = 0; attempt < kMaxDrawAttempts; ++attempt) {
        T u = math::draw_unit_float<T>(g);
        T rest = total * u;
        for (std::size_t j = 0; j < n; ++j) {
            rest -= weight_of(min_dist[j], geometric);
            // The comparison is strict so that a point of weight zero, such as one lying on a
            // chosen centre, is never taken here: subtracting 0 from a value that is not negative
            // leaves it not negative, even when u is 0.
            if (rest < T(0)) return j;
        }
        // If the total were 10 but the weights summed to 9, u = 0.95 would end with a rest of 0.5
        // and the next attempt would use 9.5.
        total -= rest;
    }
    // The fallback takes the highest index of positive weight without another draw, and index 0
    // when no weight is positive.
    std::size_t last = 0;
    for (std::size_t j = 0; j < n; ++j)
        if (weight_of(min_dist[j], geometric) > T(0)) last = j;
    return last;
}

namespace {

// The ++ seeding. `record(c, dist)` sees the squared distances of all points to
// centre c before the running minimum is updated, for c = 0 .. k-2, and for
// c = k-1 too when `record_last` is set.
template <math::Float T, class Record>
api::Status plus_plus(KMeansInit<T>& init, const api::View2D<T>& data, api::OwnedMatrix<T>& centers,
                      std::size_t k, bool record_last, Record&& record) {
    // Leaves before the first draw and before row 0 is touched, so k = 0 succeeds even with no
    // points and does not advance the generator.
    if (k == 0) return api::Ok{};
    const bool geometric = init.kind == InitKind::KGeometricPlusPlus;
    math::Pcg32& g = init.rng;
    const std::size_t n = data.rows;
    const std::size_t first = math::draw_below(g, n);
    api::copy_row(data, first, centers.row(0));
    // `rows` is a view obtained from this local, which therefore has to stay in scope for the
    // whole loop.
    const auto contiguous = api::ensure_contiguous(data);
    const api::View2D<T> rows = contiguous.view();
    // Starting at +inf lets the distances to the first centre become the first running minimum.
    std::vector<T> min_dist(n, std::numeric_limits<T>::infinity());
    std::vector<T> dist(n);
    for (std::size_t c = 0; c < k; ++c) {
        // Each centre costs a pass over all points: a long seeding stops on
        // interruption between them.
        if (auto e = api::interruption()) return *e;
        // The last centre was already stored by the previous round, so its own pass only serves
        // the callback. For k = 3 there are two passes without `record_last` and three with it,
        // but the draws are the same, which keeps the centres identical in both modes.
        const bool last = c + 1 == k;
        if (last && !record_last) break;
        distances_to_row<T>(centers.row(c), rows, dist);
        // The span refers to a buffer that the next pass overwrites, so a callback has to copy
        // what it wants to keep.
        record(c, std::span<const T>(dist));
        if (last) break;
        // The total is rebuilt on this thread in index order, the order in which `weighted_draw`
        // subtracts, so its rounding does not depend on how the pool split the distances.
        T total = T(0);
        for (std::size_t j = 0; j < n; ++j) {
            min_dist[j] = math::min_num(min_dist[j], dist[j]);
            total += weight_of(min_dist[j], geometric);
        }
        // Finite distances whose sum overflows end here too. The centres chosen so far are already
        // in `centers` when the error is returned.
        if (!std::isfinite(total)) return api::Error::runtime("k-means++ seeding: non-finite distances");
        // Every point coincides with a chosen centre: no weighted draw can
        // succeed, so the next centre is drawn uniformly.
        const std::size_t next =
            total == T(0) ? static_cast<std::size_t>(math::draw_below(g, n))
                          : weighted_draw<T>(g, min_dist, geometric, total);
        auto src = api::row(rows, next);
        std::copy(src.begin(), src.end(), centers.row(c + 1).begin());
    }
    return api::Ok{};
}

template <math::Float T>
void check_centre_shape(const api::OwnedMatrix<T>& centers, std::size_t k, std::size_t d) {
    VN_CHECK(centers.rows == k && centers.cols == d, "centre matrix must be k x d");
}

// The file and line passed on are those of this helper, so its three callers all report the same
// place.
void fail_without_distances() {
    api::fail_check("Distances not provided by this initialization.", __FILE__, __LINE__);
}

}  // namespace

// Each piece writes only its own range of `out`, so the pieces need no locking.
template <math::Float T>
void sq_distances_to_center(std::span<const T> center, const api::View2D<T>& rows, std::span<T> out) {
    const std::size_t n = rows.rows;
    const std::size_t d = rows.cols;
    VN_CHECK(out.size() == n, "assertion `left == right` failed");
    // The lower bound of 1 keeps a reported pool size of zero from reaching the division into
    // chunks. Ten rows on a pool of four give chunks of 3, 3, 3 and 1.
    const std::size_t chunk = api::parallel::chunk_size(n, std::max<std::size_t>(1, api::parallel::current_pool_size()));
    api::parallel::for_each_piece(n, chunk, [&](std::size_t start, std::size_t end) {
        const std::size_t count = end - start;
        // Copying the view keeps its column count and layout; only the start and the row count are
        // narrowed to the piece.
        api::View2D<T> part = rows;
        part.ptr = rows.row_start(start);
        part.rows = count;
        std::span<T> dst = out.subspan(start, count);
        if (d <= 3) {
            api::squared_distances_to_rows_low_dim(center, part, d, dst, count);
        } else {
            api::squared_distances_to_rows(center, part, d, dst, count);
        }
    });
}

// Distinct means distinct row indices: two equal rows can both be drawn and give equal centres.
template <math::Float T>
void random_init_centers(math::Pcg32& g, const api::View2D<T>& data, api::OwnedMatrix<T>& centers, std::size_t k) {
    const auto idx = math::sample_distinct_indices(g, data.rows, k);
    for (std::size_t t = 0; t < k; ++t) api::copy_row(data, static_cast<std::size_t>(idx[t]), centers.row(t));
}

template <math::Float T>
void random_init_centers(math::Pcg32& g, const api::CsrMatrix<T>& csr, api::OwnedMatrix<T>& centers,
                         std::size_t k) {
    const auto idx = math::sample_distinct_indices(g, csr.rows, k);
    VN_CHECK(centers.cols >= csr.cols, "assertion failed: index < dim");
    for (std::size_t t = 0; t < k; ++t) {
        auto dst = centers.row(t);
        // Only the first `csr.cols` entries of the centre are written; columns of a wider centre
        // matrix keep what they held before.
        api::csr_row_to_dense(csr, static_cast<std::size_t>(idx[t]), dst.first(static_cast<std::size_t>(csr.cols)));
    }
}

template <math::Float T>
api::Status init_centers(KMeansInit<T>& init, const api::View2D<T>& data, api::OwnedMatrix<T>& centers,
                         std::size_t k) {
    check_centre_shape(centers, k, data.cols);
    switch (init.kind) {
        case InitKind::Random:
            random_init_centers(init.rng, data, centers, k);
            return api::Ok{};
        case InitKind::First:
            for (std::size_t i = 0; i < k; ++i) api::copy_row(data, i, centers.row(i));
            return api::Ok{};
        case InitKind::Fixed:
            VN_CHECK(init.fixed.rows == k && init.fixed.cols == data.cols, "fixed centres must be k x d");
            std::copy(init.fixed.data.begin(), init.fixed.data.end(), centers.data.begin());
            return api::Ok{};
        case InitKind::KMeansPlusPlus:
        case InitKind::KGeometricPlusPlus:
            // Nothing is recorded here, so the distance pass for the last centre is skipped.
            return plus_plus(init, data, centers, k, false, [](std::size_t, std::span<const T>) {});
    }
    // Every case above returns, so this is reached only by a kind outside the listed values, and
    // the centres stay untouched.
    return api::Ok{};
}

template <math::Float T>
api::Status init_centers_with_nearest(KMeansInit<T>& init, const api::View2D<T>& data,
                                      api::OwnedMatrix<T>& centers, std::size_t k, std::span<T> dist,
                                      std::span<std::uint64_t> labels) {
    check_centre_shape(centers, k, data.cols);
    if (init.kind == InitKind::Random || init.kind == InitKind::First) fail_without_distances();
    // Fixed centres return before the buffer sizes are checked, because the buffers are not used
    // for them.
    if (init.kind == InitKind::Fixed) return init_centers(init, data, centers, k);
    const std::size_t n = data.rows;
    VN_CHECK(dist.size() >= n && labels.size() >= n, "assertion failed: index < dim");
    return plus_plus(init, data, centers, k, true, [&](std::size_t c, std::span<const T> to_centre) {
        for (std::size_t j = 0; j < n; ++j) {
            // Centres arrive in index order, so distances 4, 4, 1 give label 0, keep 0 on the tie,
            // and end at 2.
            if (to_centre[j] < dist[j]) {
                dist[j] = to_centre[j];
                labels[j] = c;
            }
        }
    });
}

// Squared distances 5, 3, 4 trace as nearest 0; then nearest 1 with second 0; then second 2 at
// distance 4. With k = 1 the second place keeps its +inf distance.
template <math::Float T>
api::Status init_centers_with_two_nearest(KMeansInit<T>& init, const api::View2D<T>& data,
                                          api::OwnedMatrix<T>& centers, std::size_t k,
                                          std::span<std::uint64_t> nearest, std::span<std::uint64_t> second,
                                          std::span<T> nearest_sq, std::span<T> second_sq) {
    check_centre_shape(centers, k, data.cols);
    if (init.kind == InitKind::Random || init.kind == InitKind::First) fail_without_distances();
    if (init.kind == InitKind::Fixed) return init_centers(init, data, centers, k);
    const std::size_t n = data.rows;
    VN_CHECK(nearest.size() >= n && second.size() >= n && nearest_sq.size() >= n && second_sq.size() >= n,
             "assertion failed: index < dim");
    return plus_plus(init, data, centers, k, true, [&](std::size_t c, std::span<const T> to_centre) {
        for (std::size_t j = 0; j < n; ++j) {
            const T v = to_centre[j];
            if (v < nearest_sq[j]) {
                // The old nearest has to be moved to second place before it is overwritten below,
                // or both places would name centre c.
                second[j] = nearest[j];
                second_sq[j] = nearest_sq[j];
                nearest[j] = c;
                nearest_sq[j] = v;
            } else if (v < second_sq[j]) {
                // A centre that ties with the nearest lands here: distances 3, 3 give nearest 0
                // and second 1.
                second[j] = c;
                second_sq[j] = v;
            }
        }
    });
}

template <math::Float T>
api::Status init_centers_with_all_distances(KMeansInit<T>& init, const api::View2D<T>& data,
                                            api::OwnedMatrix<T>& centers, std::size_t k, std::span<T> bounds) {
    check_centre_shape(centers, k, data.cols);
    if (init.kind == InitKind::Random || init.kind == InitKind::First) fail_without_distances();
    if (init.kind == InitKind::Fixed) return init_centers(init, data, centers, k);
    const std::size_t n = data.rows;
    // The product is tested for overflow first, since a wrapped n * k could make too small a
    // buffer pass the size comparison.
    VN_CHECK(api::checked_mul(n, k).has_value() && bounds.size() >= n * k, "assertion failed: index < dim");
    return plus_plus(init, data, centers, k, true, [&](std::size_t c, std::span<const T> to_centre) {
        // One pass fills one column of the point-by-centre table: for k = 3, point 2 and centre 1
        // go to entry 7.
        for (std::size_t j = 0; j < n; ++j) bounds[j * k + c] = std::sqrt(to_centre[j]);
    });
}

// The template bodies live in this source file, so other sources can link only against the types
// instantiated here. A new public template or element type needs its own entry.
#define VN_INSTANTIATE_INIT(T)                                                                                   \
    template api::Result<KMeansInit<T>> parse_init_name<T>(std::string_view, std::uint64_t);                      \
    template void sq_distances_to_center<T>(std::span<const T>, const api::View2D<T>&, std::span<T>);            \
    template void random_init_centers<T>(math::Pcg32&, const api::View2D<T>&, api::OwnedMatrix<T>&, std::size_t); \
    template void random_init_centers<T>(math::Pcg32&, const api::CsrMatrix<T>&, api::OwnedMatrix<T>&,           \
                                         std::size_t);                                                           \
    template api::Status init_centers<T>(KMeansInit<T>&, const api::View2D<T>&, api::OwnedMatrix<T>&,             \
                                         std::size_t);                                                           \
    template api::Status init_centers_with_nearest<T>(KMeansInit<T>&, const api::View2D<T>&,                     \
                                                      api::OwnedMatrix<T>&, std::size_t, std::span<T>,           \
                                                      std::span<std::uint64_t>);                         \
    template api::Status init_centers_with_two_nearest<T>(KMeansInit<T>&, const api::View2D<T>&,                 \
                                                          api::OwnedMatrix<T>&, std::size_t,                     \
                                                          std::span<std::uint64_t>, std::span<std::uint64_t>,    \
                                                          std::span<T>, std::span<T>);                           \
    template api::Status init_centers_with_all_distances<T>(KMeansInit<T>&, const api::View2D<T>&,               \
                                                            api::OwnedMatrix<T>&, std::size_t, std::span<T>);
VN_INSTANTIATE_INIT(float)
VN_INSTANTIATE_INIT(double)
#undef VN_INSTANTIATE_INIT

template std::size_t weighted_draw<float>(math::Pcg32&, std::span<const float>, bool, float);
template std::size_t weighted_draw<double>(math::Pcg32&, std::span<const double>, bool, double);

}  // namespace cluster::kmeans
