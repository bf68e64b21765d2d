// Spherical k-means: rows are assigned to unit-length centres by dot product
// (the rows themselves are never normalised, so a row's length weights it in
// the centre sums). This header holds what the five algorithms share: row
// access for dense and sparse input, the dot kernel, the centre updates, the
// similarity bounds, the chunked passes and the shift test.
//
// Bounds. A row x of length r has similarity s = r cos(angle) to a unit
// centre. The bound-based algorithms keep their bounds in similarity units,
// and every angle argument is made with the row's own length: a bound is
// shifted by the angle a centre moved as cos(a +- b) scaled by r, with the
// cases where the angle sum passes pi (lower bound -r) or the difference
// passes 0 (upper bound r) handled explicitly, so the bounds stay valid for
// rows of any length and for negative similarities. Similarities themselves
// are compared as computed (never capped), so every bound-based form picks
// the same centres as Lloyd from the same start, barring exact ties.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "api/csr.hpp"
#include "api/interrupt.hpp"
#include "api/parallel.hpp"
#include "api/result.hpp"
#include "api/view.hpp"
#include "cluster/kmeans/types.hpp"
#include "math/kernels.hpp"

namespace cluster::kmeans::spherical {

enum class SphericalAlgorithm : std::uint8_t { Lloyd, Elkan, SimpElkan, Hamerly, SimpHamerly };

// Dense rows of any layout; each row is copied into a contiguous buffer.
template <math::Float T>
struct DenseRows {
    api::View2D<T> view;
    std::size_t rows() const noexcept { return view.rows; }
    std::size_t cols() const noexcept { return view.cols; }
    void load(std::size_t i, std::span<T> buf) const { api::copy_row(view, i, buf); }
};

// Rows of a validated CSR matrix; each row is expanded on its own.
template <math::Float T>
struct SparseRows {
    const api::CsrMatrix<T>* matrix;
    std::size_t rows() const noexcept { return static_cast<std::size_t>(matrix->rows); }
    std::size_t cols() const noexcept { return static_cast<std::size_t>(matrix->cols); }
    void load(std::size_t i, std::span<T> buf) const { api::csr_row_to_dense(*matrix, i, buf); }
};

// Writes the k initial centres (not yet normalised); errors are the
// initialisation's own (a seeding on non-finite distances, a refused k).
template <math::Float T>
api::Status initial_centres(KMeansInit<T>& init, const DenseRows<T>& rows, api::OwnedMatrix<T>& centers,
                            std::size_t k);
template <math::Float T>
api::Status initial_centres(KMeansInit<T>& init, const SparseRows<T>& rows, api::OwnedMatrix<T>& centers,
                            std::size_t k);

// The dot product: for d < 4 the products added left to right from the
// first (d = 0 gives -0); otherwise the eight-lane sum.
template <math::Float T>
inline T dot(const T* a, const T* b, std::size_t d) noexcept {
    if (d >= 4) return math::eight_lane_sum(a, b, d, [](const auto& x, const auto& y) { return x * y; });
    if (d == 0) return -T(0);
    T s = a[0] * b[0];
    if (d >= 2) s += a[1] * b[1];
    if (d == 3) s += a[2] * b[2];
    return s;
}

// cos(theta / 2) of two unit centres with dot product s: 1 above 1, 0 at or
// below -1 and for NaN.
template <math::Float T>
inline T half_angle_cosine(T s) noexcept {
    if (s > T(1)) return T(1);
    if (s > T(-1)) return std::sqrt((s + T(1)) * T(0.5));
    return T(0);
}

template <math::Float T>
inline T sqrt_positive(T t) noexcept {
    return t > T(0) ? std::sqrt(t) : T(0);
}

// A lower bound l on the similarity of a row of length r to a centre that
// then turned by the angle with cosine m: r cos(a + b), or -r once a + b
// reaches pi. NaN inputs give NaN (a bound that never prunes).
template <math::Float T>
inline T lower_shift(T l, T m, T r) noexcept {
    if (l <= -(r * m)) return -r;
    return l * m - sqrt_positive((r * r - l * l) * (T(1) - m * m));
}

// An upper bound u on the similarity of a row of length r to a centre that
// then turned by the angle with cosine m: r cos(a - b), or r once b reaches a.
// -inf (no other centre) stays -inf.
template <math::Float T>
inline T upper_shift(T u, T m, T r) noexcept {
    if (u == -std::numeric_limits<T>::infinity()) return u;
    if (u >= r * m) return r;
    return u * m + sqrt_positive((r * r - u * u) * (T(1) - m * m));
}

// An upper bound on the similarity of a row of length r to a centre at the
// angle with cosine z from a centre to which the row has similarity y:
// r cos(theta - a), or r once a reaches theta.
template <math::Float T>
inline T upper_by_triangle(T y, T z, T r) noexcept {
    if (y <= r * z) return r;
    return y * z + sqrt_positive((r * r - y * y) * (T(1) - z * z));
}

// Centres, running cluster sums and counts, and labels of one run.
template <math::Float T>
struct Model {
    std::size_t k = 0, d = 0;
    api::OwnedMatrix<T> centers, sums;
    std::vector<std::uint64_t> counts, labels;

    const T* center(std::size_t j) const noexcept { return centers.data.data() + j * d; }
};

// One chunk's contribution: member counts (first pass) or count changes,
// sums or sum changes, moved points and summed best similarity.
template <math::Float T>
struct Partial {
    std::vector<std::int64_t> counts;
    std::vector<T> sums;
    std::uint64_t moved = 0;
    T similarity = T(0);

    Partial(std::size_t k, std::size_t d) : counts(k, 0), sums(k * d, T(0)) {}

    void add(std::size_t j, const T* x, std::size_t d) {
        counts[j] += 1;
        T* s = sums.data() + j * d;
        for (std::size_t c = 0; c < d; ++c) s[c] += x[c];
    }
    void move(std::size_t from, std::size_t to, const T* x, std::size_t d) {
        counts[from] -= 1;
        T* s = sums.data() + from * d;
        for (std::size_t c = 0; c < d; ++c) s[c] -= x[c];
        add(to, x, d);
        ++moved;
    }
};

// Allocates the model and writes the normalised initial centres.
template <math::Float T, class Rows>
api::Result<Model<T>> make_model(const Rows& rows, KMeansInit<T>& init, std::size_t k);

// Merges partial results in chunk order; returns the moved total and sets
// `similarity` to the chunks' best similarities added in chunk order.
template <math::Float T>
std::uint64_t merge(Model<T>& m, const std::vector<Partial<T>>& parts, T* similarity = nullptr);

// Lloyd's update: a non-empty cluster's centre becomes its mean, normalised
// when its squared norm is positive (a zero or NaN mean is kept as written).
template <math::Float T>
void lloyd_update(Model<T>& m);

// The update of the bound-based forms: a non-empty cluster whose mean has a
// positive squared norm gets the normalised mean, and movement[j] its dot
// product with the previous centre (capped at 1); every other centre stays,
// with movement 1.
template <math::Float T>
void update_with_moves(Model<T>& m, std::vector<T>& movement);

// The smallest movement cosine (and its centre) and the smallest among the
// other centres (1 when there is none). Fails an index check for k = 0.
template <math::Float T>
struct MovementExtremes {
    T min, second;
    std::size_t arg;
    T other_than(std::size_t a) const noexcept { return a == arg ? second : min; }
};
template <math::Float T>
MovementExtremes<T> movement_extremes(const std::vector<T>& movement);

// H(a, b) = half_angle_cosine(c_a . c_b) for every pair (diagonal 1) into
// `table` (k x k, may be empty to skip it), and for every centre the largest
// value over the others (0 when k = 1) into `nearest`.
template <math::Float T>
void centre_half_angles(const Model<T>& m, std::vector<T>* table, std::vector<T>* nearest);

// The relative shift test: the copy is taken only when tol > 0.
template <math::Float T>
struct ShiftTest {
    T tol;
    api::OwnedMatrix<T> old;
    bool active = false;
    void before_update(const Model<T>& m) {
        active = tol > T(0);
        if (active) old = m.centers;
    }
    bool converged(const Model<T>& m);
};

// Runs fn(first_point, labels_chunk, second_chunk, partial) over chunks of
// max(1, ceil(n / pool size)) points, `second` cut in step with `stride`
// values per point (stride 0: not zipped). Partials in chunk order.
template <math::Float T, class Second, class F>
std::vector<Partial<T>> chunked_pass(Model<T>& m, std::span<Second> second, std::size_t stride, F&& fn) {
    auto body = [&](std::size_t start, std::span<std::uint64_t> labels, std::span<Second> sec) {
        Partial<T> part(m.k, m.d);
        fn(start, labels, sec, part);
        return part;
    };
    std::span<std::uint64_t> labels(m.labels);
    if (stride == 0) {
        return api::parallel::par_chunks_collect(labels, [&](std::size_t start, std::span<std::uint64_t> l) {
            return body(start, l, std::span<Second>());
        });
    }
    return api::parallel::par_zip_chunks_collect(labels, second, stride, body);
}

// Calls fn(start, end) over point ranges of max(1, ceil(n / pool size))
// points on the pool (for per-point work without partial results).
template <class F>
void for_point_ranges(std::size_t n, F&& fn) {
    const std::size_t c =
        api::parallel::chunk_size(n, std::max<std::size_t>(1, api::parallel::current_pool_size()));
    const std::size_t chunks = (n + c - 1) / c;
    api::parallel::for_each_index(chunks, [&](std::size_t q) { fn(q * c, std::min(n, (q + 1) * c)); });
}

// Polled inside chunk loops: true once the run is to stop (on the calling
// thread this also checks the interpreter's signals, throttled).
inline bool stop_requested(std::size_t j) {
    return (j & 63) == 0 && api::check_interrupted().has_value();
}

// The interruption check between phases.
inline std::optional<api::Error> interrupted() {
    if (auto text = api::check_interrupted()) return api::Error::runtime(*text);
    return std::nullopt;
}

// Best of k centres for row x: start from (best, value), scan the others in
// index order, replace on a strictly greater similarity.
template <math::Float T>
inline void scan_best(const Model<T>& m, const T* x, std::size_t skip, std::size_t& best, T& value) {
    for (std::size_t j = 0; j < m.k; ++j) {
        if (j == skip) continue;
        const T s = dot(x, m.center(j), m.d);
        if (s > value) {
            value = s;
            best = j;
        }
    }
}

template <math::Float T>
KMeansResult<T> finish(Model<T>&& m, std::uint64_t n_iter, std::optional<T> inertia) {
    KMeansResult<T> out;
    out.centers = std::move(m.centers);
    out.labels = std::move(m.labels);
    out.n_iter = n_iter;
    out.inertia = inertia;
    return out;
}

// The five algorithms.
template <math::Float T, class Rows>
api::Result<KMeansResult<T>> lloyd(const Rows& rows, KMeansInit<T>& init, std::uint64_t k, std::uint64_t max_iter,
                                   T tol);
template <math::Float T, class Rows>
api::Result<KMeansResult<T>> elkan(const Rows& rows, KMeansInit<T>& init, std::uint64_t k, std::uint64_t max_iter,
                                   T tol, bool simplified);
template <math::Float T, class Rows>
api::Result<KMeansResult<T>> hamerly(const Rows& rows, KMeansInit<T>& init, std::uint64_t k,
                                     std::uint64_t max_iter, T tol, bool simplified);

// Dispatch by algorithm.
template <math::Float T, class Rows>
api::Result<KMeansResult<T>> run(SphericalAlgorithm a, const Rows& rows, KMeansInit<T>& init, std::uint64_t k,
                                 std::uint64_t max_iter, T tol) {
    switch (a) {
        case SphericalAlgorithm::Lloyd: return lloyd<T>(rows, init, k, max_iter, tol);
        case SphericalAlgorithm::Elkan: return elkan<T>(rows, init, k, max_iter, tol, false);
        case SphericalAlgorithm::SimpElkan: return elkan<T>(rows, init, k, max_iter, tol, true);
        case SphericalAlgorithm::Hamerly: return hamerly<T>(rows, init, k, max_iter, tol, false);
        case SphericalAlgorithm::SimpHamerly: return hamerly<T>(rows, init, k, max_iter, tol, true);
    }
    return api::Error::value("unknown spherical algorithm");
}

}  // namespace cluster::kmeans::spherical
