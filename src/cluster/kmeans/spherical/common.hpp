// Spherical k-means: rows are assigned to unit-length centres by dot product
// (the rows themselves are never normalised, so a row's length weights it in
// the centre sums). This header holds what the five algorithms share: row
// access for dense and sparse input, the dot kernel, the centre updates, the
// similarity bounds, the chunked passes and the shift test.
//
// Bounds. A row x of length r has similarity s = r cos(angle) to a unit
// centre. Elkan's forms keep their bounds as angles: for a row, an upper
// bound on the angle to its own centre and lower bounds on the angles to the
// others; a centre that turns by an angle b moves every such angle by at most
// b, so a bound is loosened by one addition or subtraction. Hamerly's forms
// keep their two bounds in similarity units, shifted by the turn as
// r cos(a +- b). Either way, bounds are made from similarities as computed,
// widened by the rounding of the similarity (see Allowance), and a centre is
// passed over only when the bounds leave room for that rounding on both
// sides, so the computed similarities compare as the bounds say. Turns are
// measured from the chord between a centre's old and new position, so turns
// too small for their cosine to differ from 1 still loosen the bounds.
// Similarities themselves are compared as computed (never capped), so every
// bound-based form picks the same centres as Lloyd from the same start,
// barring exact ties.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/csr.hpp"
#include "api/interrupt.hpp"
#include "api/parallel.hpp"
#include "api/result.hpp"
#include "api/view.hpp"
#include "cluster/kmeans/spherical/centre_dots.hpp"
#include "cluster/kmeans/types.hpp"
#include "math/kernels.hpp"

namespace cluster::kmeans::spherical {

// The loops over the rows of a pass ask for an interruption once every this
// many rows (api::WorkChecks): a row's similarities to every centre take
// microseconds at most.
inline constexpr std::uint64_t kRowsPerCheck = 64;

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

template <math::Float T>
struct CompactSparseRows;
template <math::Float T>
api::Status initial_centres(KMeansInit<T>& init, const CompactSparseRows<T>& rows, api::OwnedMatrix<T>& centers,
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

// Rounding allowances. Bounds are kept on the similarities as computed, not
// on exact ones: a computed dot product of a row of length r with a centre
// whose length is within `relative` of 1 lies within allowance(r) of r times
// the cosine of their angle (the dot product's rounding, the centre's length,
// the rounding of r itself and of the bound arithmetic, with room to spare;
// the absolute term covers products that fall below the normal range).
template <math::Float T>
struct Allowance {
    T relative;
    T absolute;
    explicit Allowance(std::size_t d) {
        const T u = std::numeric_limits<T>::epsilon() / T(2);
        const T dim = static_cast<T>(d);
        relative = (T(4) * dim + T(64)) * u;
        absolute = (dim + T(8)) * std::numeric_limits<T>::denorm_min() * T(4);
    }
    T of(T r) const noexcept { return r * relative + absolute; }
    // A centre of squared length q counts as unit length.
    bool unit(T q) const noexcept { return std::fabs(q - T(1)) <= relative; }
};

// The length of a row: the square root of its squared norm, or, when that
// squared norm leaves the range where it is accurate (it underflows or
// overflows), the length computed on the row scaled by its largest magnitude.
// NaN for a row with NaN, +inf for an infinite one.
template <math::Float T>
inline bool accurate_square(T s) noexcept {
    return s >= std::numeric_limits<T>::min() / std::numeric_limits<T>::epsilon() &&
           s <= std::numeric_limits<T>::max() / T(4);
}
template <math::Float T>
inline T row_length(const T* x, std::size_t d) noexcept {
    const T s = dot(x, x, d);
    if (accurate_square(s)) return std::sqrt(s);
    if (std::isnan(s)) return s;
    T top = T(0);
    for (std::size_t c = 0; c < d; ++c) top = std::max(top, std::fabs(x[c]));
    if (top == T(0) || std::isinf(top)) return top;
    T acc = T(0);
    for (std::size_t c = 0; c < d; ++c) {
        const T t = x[c] / top;
        acc += t * t;
    }
    return top * std::sqrt(acc);
}

// Absolute room for the rounding of an angle (radians) and of the acos,
// asin and additions that make it.
template <math::Float T>
constexpr T angle_pad() noexcept {
    return T(16) * std::numeric_limits<T>::epsilon();
}

// How far a centre turned in one update, as an upper bound on the angle
// between its old and new directions: 0 when the centre did not change at
// all, more than pi (any angle) when either position is not of unit length.
// The angle, its cosine and its sine are derived from an upper bound c on the
// chord between the directions (angle 2 asin(c / 2), cos = 1 - c^2/2,
// sin = c sqrt(1 - c^2/4)), which keeps turns whose cosine rounds to 1.
template <math::Float T>
struct Turn {
    T angle = T(0);
    T cos = T(1);
    T sin = T(0);
    bool moved() const noexcept { return angle > T(0); }
    static Turn from_chord(T c) noexcept {
        const T u = std::numeric_limits<T>::epsilon();
        Turn t;
        if (!(c < T(2))) {
            t.angle = T(4);
            t.cos = T(-1);
            return t;
        }
        t.angle = T(2) * std::asin(c * T(0.5)) * (T(1) + T(4) * u) + angle_pad<T>();
        t.cos = T(1) - c * c * T(0.5);
        t.sin = c * std::sqrt(T(1) - c * c * T(0.25));
        return t;
    }
};

template <math::Float T>
inline T sqrt_positive(T t) noexcept {
    return t > T(0) ? std::sqrt(t) : T(0);
}

// A lower bound l on the computed similarity of a row of length r (allowance
// e) to a centre that then turned by `t`: r cos(a + b) on exact values, or -r
// once a + b reaches pi, widened by the allowance on both sides. A centre that
// did not change leaves the bound as it is; NaN gives NaN (never prunes).
template <math::Float T>
inline T lower_shift(T l, const Turn<T>& t, T r, T e) noexcept {
    if (!t.moved()) return l;
    const T g = l - T(2) * e;
    T s = g;
    if (r > T(0)) {
        const T c = g / r;
        if (c <= -t.cos) {
            s = -r;
        } else {
            const T cc = std::min(c, T(1));
            s = r * (cc * t.cos - sqrt_positive(T(1) - cc * cc) * t.sin);
        }
    }
    return s - T(2) * e;
}

// An upper bound u on the computed similarity of a row of length r (allowance
// e) to a centre that then turned by `t`: r cos(a - b) on exact values, or r
// once b reaches a, widened on both sides. A centre that did not change
// leaves the bound as it is, -inf (no other centre) stays, a zero row keeps
// its bound widened, and NaN gives NaN.
template <math::Float T>
inline T upper_shift(T u, const Turn<T>& t, T r, T e) noexcept {
    if (!t.moved() || u == -std::numeric_limits<T>::infinity()) return u;
    const T g = u + T(2) * e;
    T s = g;
    if (r > T(0)) {
        const T c = g / r;
        if (c >= t.cos) {
            s = r;
        } else {
            const T cc = std::max(c, T(-1));
            s = r * (cc * t.cos + sqrt_positive(T(1) - cc * cc) * t.sin);
        }
    }
    return s + T(2) * e;
}

// A lower bound on the angle between a row of length r (allowance e) and a
// unit centre to which its computed similarity is s; NaN unless r > 0.
template <math::Float T>
inline T angle_above(T s, T r, T e) noexcept {
    if (!(r > T(0))) return std::numeric_limits<T>::quiet_NaN();
    const T c = (s + T(2) * e) / r;
    return std::acos(c < T(1) ? c : T(1)) - angle_pad<T>();
}

// An upper bound on that angle; NaN unless r > 0.
template <math::Float T>
inline T angle_below(T s, T r, T e) noexcept {
    if (!(r > T(0))) return std::numeric_limits<T>::quiet_NaN();
    const T c = (s - T(2) * e) / r;
    return std::acos(c > T(-1) ? c : T(-1)) + angle_pad<T>();
}

// The room a row of length r (allowance e) needs between the angle to its
// own centre (at most a) and the angle to another (at least b) for the
// other's computed similarity to be at most its own: a + gap <= b. Then
// r cos a - r cos b >= r (1 - cos gap) >= 2e. NaN (never passes) unless r > 0.
template <math::Float T>
inline T angle_gap(T r, T e) noexcept {
    if (!(r > T(0))) return std::numeric_limits<T>::quiet_NaN();
    const T q = std::sqrt(e / r) * (T(1) + T(4) * std::numeric_limits<T>::epsilon());
    return T(2) * std::asin(q < T(1) ? q : T(1)) + angle_pad<T>();
}

// The angle bound of a computed similarity that stands for "no other
// centre": +inf, which no turn brings down.
template <math::Float T>
inline T angle_above_or_none(T s, T r, T e) noexcept {
    return s == -std::numeric_limits<T>::infinity() ? std::numeric_limits<T>::infinity() : angle_above(s, r, e);
}

template <math::Float T>
struct Partial;

// Centres, running cluster sums and counts, and labels of one run, for
// every centre whether all its values are finite, and for dense rows the
// centres packed for the similarity kernel (refresh() after a change).
template <math::Float T>
struct Model {
    std::size_t k = 0, d = 0;
    api::OwnedMatrix<T> centers, sums;
    std::vector<std::uint64_t> counts, labels;
    std::vector<char> finite;
    enum class Packing : std::uint8_t { None, Rows, Columns } packing = Packing::None;
    CentreDots<T> dots;        // for dense rows
    CentreColumns<T> columns;  // for sparse rows
    // The partial results of the last pass, kept so that the next pass
    // reuses their memory (k x d values per chunk).
    std::vector<Partial<T>> spare;

    const T* center(std::size_t j) const noexcept { return centers.data.data() + j * d; }
    void refresh() {
        finite.assign(k, 1);
        for (std::size_t j = 0; j < k; ++j) {
            const T* c = center(j);
            for (std::size_t i = 0; i < d; ++i) {
                if (!std::isfinite(c[i])) {
                    finite[j] = 0;
                    break;
                }
            }
        }
        if (packing == Packing::Rows) dots.pack(centers.data.data(), k, d);
        if (packing == Packing::Columns) columns.pack(centers.data.data(), k, d);
    }
};

// One dense row in contiguous memory, as the algorithms use it.
template <math::Float T>
struct DenseView {
    const T* x = nullptr;
    std::size_t d = 0;
    T sim(const Model<T>& m, std::size_t j) const noexcept { return dot(x, m.center(j), m.d); }
    T length() const noexcept { return row_length(x, d); }
    void add_to(T* s) const noexcept {
        for (std::size_t c = 0; c < d; ++c) s[c] += x[c];
    }
    void subtract_from(T* s) const noexcept {
        for (std::size_t c = 0; c < d; ++c) s[c] -= x[c];
    }
};

// A task's cursor over dense rows: the current row read in place when its
// values are contiguous, otherwise copied into a contiguous buffer.
template <math::Float T>
class DenseRow : public DenseView<T> {
public:
    explicit DenseRow(const DenseRows<T>& rows)
        : rows_(&rows), buf_(rows.view.rows_contiguous() ? 0 : rows.cols()) {
        this->x = buf_.data();
        this->d = rows.cols();
    }
    DenseRow(DenseRow&&) noexcept = default;
    DenseRow(const DenseRow&) = delete;
    DenseRow& operator=(const DenseRow&) = delete;
    void load(std::size_t i) {
        if (rows_->view.rows_contiguous()) {
            VN_CHECK(i < rows_->rows(), "assertion failed: index < dim");
            this->x = rows_->view.row_start(i);
        } else {
            rows_->load(i, buf_);
        }
    }

private:
    const DenseRows<T>* rows_;
    std::vector<T> buf_;
};

// Sparse rows with every row's columns in increasing order and each column
// once (a repeated column keeps its later value, as the dense expansion
// does), so that a dot product over the stored values alone adds the same
// products in the same order as the dense one: the missing terms are zeros,
// which change no partial sum of the eight-lane order.
template <math::Float T>
struct CompactSparseRows {
    const SparseRows<T>* source = nullptr;
    std::size_t d = 0;
    std::vector<std::size_t> start;
    std::vector<std::uint64_t> columns;
    std::vector<T> vals;
    std::optional<api::Error> stopped;  // the interruption that cut the build short

    explicit CompactSparseRows(const SparseRows<T>& rows);
    std::size_t rows() const noexcept { return start.size() - 1; }
    std::size_t cols() const noexcept { return d; }
};

// A task's cursor over compact sparse rows. Dot products run over the stored
// values when the dimension has a whole block of eight and the centre is
// finite (0 times an infinity or NaN is NaN); otherwise over the expanded
// row, as the dense form computes them.
template <math::Float T>
class SparseRow {
public:
    explicit SparseRow(const CompactSparseRows<T>& rows) : rows_(&rows) {}
    void load(std::size_t i) {
        first_ = rows_->start[i];
        end_ = rows_->start[i + 1];
        expanded_ = false;
    }
    T sim(const Model<T>& m, std::size_t j) const noexcept {
        if (m.d < 8 || !m.finite[j]) return dot(dense(), m.center(j), m.d);
        return stored_dot(m.center(j));
    }
    // sim(m, j) for every centre into out (k values).
    void sims(const Model<T>& m, T* out) const {
        if (m.d >= 8) {
            if (lanes_.size() < m.columns.lane_values()) lanes_.resize(m.columns.lane_values());
            m.columns.dots(rows_->columns.data() + first_, rows_->vals.data() + first_, end_ - first_,
                           lanes_.data(), out);
        }
        for (std::size_t j = 0; j < m.k; ++j)
            if (m.d < 8 || !m.finite[j]) out[j] = dot(dense(), m.center(j), m.d);
    }
    T length() const noexcept {
        if (rows_->d < 8) return row_length(dense(), rows_->d);
        const T s = stored_dot(nullptr);
        return accurate_square(s) ? std::sqrt(s) : row_length(dense(), rows_->d);
    }
    void add_to(T* s) const noexcept {
        for (std::size_t p = first_; p < end_; ++p) s[rows_->columns[p]] += rows_->vals[p];
    }
    void subtract_from(T* s) const noexcept {
        for (std::size_t p = first_; p < end_; ++p) s[rows_->columns[p]] -= rows_->vals[p];
    }

private:
    // The eight-lane sum over the stored values, with `c` (or the row itself
    // when null) as the other factor.
    T stored_dot(const T* c) const noexcept {
        const std::uint64_t whole = rows_->d - rows_->d % 8;
        const std::uint64_t* cols = rows_->columns.data();
        const T* vals = rows_->vals.data();
        T lane[8] = {T(0), T(0), T(0), T(0), T(0), T(0), T(0), T(0)};
        std::size_t p = first_;
        for (; p < end_ && cols[p] < whole; ++p) lane[cols[p] % 8] += vals[p] * (c ? c[cols[p]] : vals[p]);
        T total = lane[0];
        for (int l = 1; l < 8; ++l) total += lane[l];
        for (; p < end_; ++p) total += vals[p] * (c ? c[cols[p]] : vals[p]);
        return total;
    }
    const T* dense() const {
        if (!expanded_) {
            buf_.assign(rows_->d, T(0));
            for (std::size_t p = first_; p < end_; ++p) buf_[rows_->columns[p]] = rows_->vals[p];
            expanded_ = true;
        }
        return buf_.data();
    }

    const CompactSparseRows<T>* rows_;
    std::size_t first_ = 0, end_ = 0;
    mutable std::vector<T> buf_, lanes_;
    mutable bool expanded_ = false;
};

template <math::Float T>
inline DenseRow<T> cursor(const DenseRows<T>& rows) {
    return DenseRow<T>(rows);
}
template <math::Float T>
inline SparseRow<T> cursor(const CompactSparseRows<T>& rows) {
    return SparseRow<T>(rows);
}

// One chunk's contribution: member counts (first pass) or count changes,
// sums or sum changes, moved points and summed best similarity.
template <math::Float T>
struct Partial {
    std::vector<std::int64_t> counts;
    std::vector<T> sums;
    std::uint64_t moved = 0;
    T similarity = T(0);

    Partial(std::size_t k, std::size_t d) : counts(k, 0), sums(k * d, T(0)) {}

    // Back to the state of a new partial result.
    void clear() {
        std::fill(counts.begin(), counts.end(), 0);
        std::fill(sums.begin(), sums.end(), T(0));
        moved = 0;
        similarity = T(0);
    }

    template <class Row>
    void add(std::size_t j, const Row& x, std::size_t d) {
        counts[j] += 1;
        x.add_to(sums.data() + j * d);
    }
    template <class Row>
    void move(std::size_t from, std::size_t to, const Row& x, std::size_t d) {
        counts[from] -= 1;
        x.subtract_from(sums.data() + from * d);
        add(to, x, d);
        ++moved;
    }
};

// Allocates the model and writes the normalised initial centres.
template <math::Float T, class Rows>
api::Result<Model<T>> make_model(const Rows& rows, KMeansInit<T>& init, std::size_t k);

// Merges partial results in chunk order (and keeps them for the next pass);
// returns the moved total and sets `similarity` to the chunks' best
// similarities added in chunk order.
template <math::Float T>
std::uint64_t merge(Model<T>& m, std::vector<Partial<T>>&& parts, T* similarity = nullptr);

// Lloyd's update: a non-empty cluster's centre becomes its mean, normalised
// when its squared norm is positive (a zero or NaN mean is kept as written).
template <math::Float T>
void lloyd_update(Model<T>& m);

// The update of the bound-based forms: a non-empty cluster whose mean has a
// positive squared norm gets the normalised mean, and turns[j] how far it
// turned; every other centre stays, with no turn.
template <math::Float T>
void update_with_moves(Model<T>& m, std::vector<Turn<T>>& turns);

// The largest turn (and its centre) and the largest among the other centres
// (no turn when there is none). Fails an index check for k = 0.
template <math::Float T>
struct TurnExtremes {
    Turn<T> max, second;
    std::size_t arg;
    const Turn<T>& other_than(std::size_t a) const noexcept { return a == arg ? second : max; }
};
template <math::Float T>
TurnExtremes<T> turn_extremes(const std::vector<Turn<T>>& turns);

// For every pair of centres an upper bound on the cosine of half their angle
// (diagonal 1; 1 whenever either centre is not of unit length) into `table`
// (k x k, may be null to skip it), and for every centre the largest value
// over the others (0 when k = 1) into `nearest`.
template <math::Float T>
void centre_half_angles(const Model<T>& m, std::vector<T>* table, std::vector<T>* nearest);

// The same as lower bounds on the half angles themselves (radians; 0 where
// the cosine bound is 1, pi/2 and more where it is 0).
template <math::Float T>
void centre_half_angle_bounds(const Model<T>& m, std::vector<T>* table, std::vector<T>* nearest);

// Whether a computed similarity y of a row of length r (allowance e) to a
// centre is large enough that no centre whose half-angle cosine to it is at
// most h can have a greater computed similarity: the row then lies within
// half that angle of the centre, with room for the rounding.
template <math::Float T>
inline bool within_half_angle(T y, T h, T r, T e) noexcept {
    return y >= r * h + T(4) * e;
}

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

// What one piece of a chunk contributes, in point order: first assignments
// (of the piece's leading points, each to the label it was given), moves and
// best similarities (a pass either assigns or moves, never both). The chunk's partial result replays them afterwards, so
// that it adds the same rows in the same order however the chunk was cut.
template <math::Float T>
struct Log {
    struct Move {
        std::size_t point, from, to;
    };
    std::size_t first = 0;     // the piece's first point
    std::size_t assigned = 0;  // points first .. first + assigned - 1 were assigned
    std::vector<Move> moves;
    std::vector<T> similarities;

    template <class Row>
    void add(std::size_t point, std::size_t, const Row&, std::size_t) {
        VN_CHECK(point == first + assigned, "first assignments must come in point order");
        ++assigned;
    }
    template <class Row>
    void move(std::size_t point, std::size_t from, std::size_t to, const Row&, std::size_t) {
        moves.push_back({point, from, to});
    }
    void add_similarity(T s) { similarities.push_back(s); }
};

// Runs fn(first_point, labels, second, log) over pieces of the chunks of
// max(1, ceil(n / pool size)) points, `second` cut in step with `stride`
// values per point (stride 0: not zipped). The pieces are spread over the
// pool as it has threads free; then each chunk's pieces are replayed in
// order into the chunk's partial result. Partials in chunk order.
template <math::Float T, class Rows, class Second, class F>
std::vector<Partial<T>> chunked_pass(const Rows& rows, Model<T>& m, std::span<Second> second, std::size_t stride,
                                     F&& fn) {
    constexpr std::size_t kPiece = 2048;
    const std::size_t n = m.labels.size();
    const std::size_t c = api::parallel::chunk_size(n, api::parallel::current_pool_size());
    if (stride != 0) {
        VN_CHECK(c * stride != 0, "chunk_size must not be zero");
        VN_CHECK(second.size() == n * stride, "second sequence must hold stride values per item");
    }
    const std::size_t chunks = (n + c - 1) / c;
    const std::size_t per_chunk = (c + kPiece - 1) / kPiece;
    const std::size_t piece = (c + per_chunk - 1) / per_chunk;
    // Piece r of chunk q covers points q c + r piece ... within the chunk.
    auto bounds_of = [&](std::size_t q, std::size_t r) {
        const std::size_t chunk_end = std::min(n, (q + 1) * c);
        const std::size_t first = std::min(chunk_end, q * c + r * piece);
        return std::pair<std::size_t, std::size_t>(first, std::min(chunk_end, first + piece));
    };
    std::vector<Log<T>> logs(chunks * per_chunk);
    std::span<std::uint64_t> labels(m.labels);
    api::parallel::for_each_index(logs.size(), [&](std::size_t i) {
        const auto [first, end] = bounds_of(i / per_chunk, i % per_chunk);
        logs[i].first = first;
        if (first == end) return;
        fn(first, labels.subspan(first, end - first),
           stride == 0 ? std::span<Second>() : second.subspan(first * stride, (end - first) * stride), logs[i]);
    });
    std::vector<Partial<T>> spare = std::move(m.spare);
    return api::parallel::collect(chunks, [&](std::size_t q) {
        Partial<T> part = q < spare.size() ? std::move(spare[q]) : Partial<T>(m.k, m.d);
        part.clear();
        auto x = cursor(rows);
        for (std::size_t r = 0; r < per_chunk; ++r) {
            const Log<T>& log = logs[q * per_chunk + r];
            for (std::size_t i = log.first; i < log.first + log.assigned; ++i) {
                x.load(i);
                part.add(static_cast<std::size_t>(m.labels[i]), x, m.d);
            }
            for (const auto& e : log.moves) {
                x.load(e.point);
                part.move(e.from, e.to, x, m.d);
            }
            for (const T s : log.similarities) part.similarity += s;
        }
        return part;
    });
}

// Calls fn(start, end) over point ranges of max(1, ceil(n / pool size))
// points on the pool (for per-point work without partial results).
template <class F>
void for_point_ranges(std::size_t n, F&& fn) {
    const std::size_t c =
        api::parallel::chunk_size(n, std::max<std::size_t>(1, api::parallel::current_pool_size()));
    api::parallel::for_each_piece(n, c, fn);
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

// Sparse input runs on its compact form.
template <math::Float T>
api::Result<KMeansResult<T>> run(SphericalAlgorithm a, const SparseRows<T>& rows, KMeansInit<T>& init,
                                 std::uint64_t k, std::uint64_t max_iter, T tol) {
    const CompactSparseRows<T> compact(rows);
    if (compact.stopped) return *compact.stopped;
    return run<T, CompactSparseRows<T>>(a, compact, init, k, max_iter, tol);
}

}  // namespace cluster::kmeans::spherical
