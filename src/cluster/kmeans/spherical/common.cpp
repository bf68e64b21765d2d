/*
 * Seeds the centres of spherical k-means, keeps them at unit length and bounds the angles between
 * them and the turns they make. make_model draws the starting centres and normalises them; after
 * that, merge adds per-chunk counts and sums to the model, and lloyd_update or update_with_moves
 * turns those totals into new unit centres. Whatever changes the centres ends with Model::refresh,
 * once all rows are final. The half-angle functions only read the centres, so their values hold
 * until the next update.
 */
#include "cluster/kmeans/spherical/common.hpp"

#include <algorithm>
#include <string>
#include <type_traits>

#include "cluster/kmeans/init.hpp"
#include "cluster/kmeans/util.hpp"
#include "math/random.hpp"

namespace cluster::kmeans::spherical {

namespace {

// Row count from which one pass of seeding distances is split over the pool; smaller inputs stay
// on the calling thread.
constexpr std::size_t kParallelSeedingPoints = 1024;

// Centre-by-centre work of at least this many values runs on the pool, one
// centre (or pair row) per item; each item's arithmetic is the same either way.
constexpr std::size_t kParallelCentreValues = std::size_t{1} << 14;

// Calls fn(j) for j < k, on the pool when `values` (the work's size) is large.
template <class F>
void for_centres(std::size_t k, std::size_t values, F&& fn) {
    // On the pool the calls may overlap, so fn(j) may write only what belongs to item j, whichever
    // branch is taken.
    if (values < kParallelCentreValues) {
        for (std::size_t j = 0; j < k; ++j) fn(j);
        return;
    }
    api::parallel::for_each_index(k, fn);
}

// Squared distances of every sparse row to `centre`, each row expanded on its
// own (in parallel chunks from kParallelSeedingPoints rows on).
template <math::Float T>
void sparse_distances_to(const SparseRows<T>& rows, std::span<const T> centre, std::span<T> out) {
    const std::size_t n = rows.rows();
    const std::size_t d = rows.cols();
    auto piece = [&](std::size_t start, std::size_t end) {
        // Each piece owns its buffer, so tasks share nothing but `out`, where they write separate
        // entries. The buffer is not cleared between rows, so load has to write all d values,
        // zeros included.
        std::vector<T> buf(d);
        for (std::size_t j = start; j < end; ++j) {
            rows.load(j, buf);
            out[j] = math::squared_euclidean_distance(centre.data(), buf.data(), d);
        }
    };
    if (n < kParallelSeedingPoints) {
        piece(0, n);
        return;
    }
    // The maximum keeps the divisor at least 1. Chunk borders cannot alter the result, because
    // out[j] depends on row j and the centre alone.
    const std::size_t chunk =
        api::parallel::chunk_size(n, std::max<std::size_t>(1, api::parallel::current_pool_size()));
    api::parallel::for_each_piece(n, chunk, piece);
}

// k-means++ / k-geometric++ on sparse rows, with the draws of the dense
// seeding; no dense copy of the matrix is made.
template <math::Float T>
api::Status sparse_plus_plus(KMeansInit<T>& init, const SparseRows<T>& rows, api::OwnedMatrix<T>& centers,
                             std::size_t k) {
    // Has to come first: without a centre there is no row 0 to load into, and no draw is taken
    // from the generator.
    if (k == 0) return api::Ok{};
    const bool geometric = init.kind == InitKind::KGeometricPlusPlus;
    const std::size_t n = rows.rows();
    const std::size_t first = static_cast<std::size_t>(math::draw_below(init.rng, n));
    rows.load(first, centers.row(0));
    std::vector<T> min_dist(n, std::numeric_limits<T>::infinity());
    std::vector<T> dist(n);
    // Pass c folds in the distances to the centre chosen last and then draws centre c + 1. For k =
    // 3 that makes two passes; the final centre needs none, since nothing is drawn after it.
    for (std::size_t c = 0; c + 1 < k; ++c) {
        if (auto e = api::interruption()) return *e;
        sparse_distances_to<T>(rows, centers.row(c), dist);
        T total = T(0);
        for (std::size_t j = 0; j < n; ++j) {
            min_dist[j] = math::min_num(min_dist[j], dist[j]);
            // The total must use the same weights as the draw below: squared distances for
            // k-means++, plain distances for the geometric kind. Squared distances 4 and 9 add up
            // to 13 in the first case and to 2 + 3 = 5 in the second.
            total += geometric ? std::sqrt(min_dist[j]) : min_dist[j];
        }
        // One NaN or infinite weight makes the total non-finite, as does an overflow of the sum
        // itself, so this single test covers all rows.
        if (!std::isfinite(total)) return api::Error::runtime("k-means++ seeding: non-finite distances");
        // A total of zero means that every row lies at computed distance 0 from a chosen centre,
        // for example when there are fewer distinct rows than k. No weight is left to draw by, so
        // the row is drawn uniformly and centres may repeat.
        const std::size_t next = total == T(0) ? static_cast<std::size_t>(math::draw_below(init.rng, n))
                                               : weighted_draw<T>(init.rng, min_dist, geometric, total);
        rows.load(next, centers.row(c + 1));
    }
    return api::Ok{};
}

}  // namespace

template <math::Float T>
api::Status initial_centres(KMeansInit<T>& init, const DenseRows<T>& rows, api::OwnedMatrix<T>& centers,
                            std::size_t k) {
    return init_centers(init, rows.view, centers, k);
}

template <math::Float T>
api::Status initial_centres(KMeansInit<T>& init, const SparseRows<T>& rows, api::OwnedMatrix<T>& centers,
                            std::size_t k) {
    switch (init.kind) {
        case InitKind::Random:
            random_init_centers(init.rng, *rows.matrix, centers, k);
            return api::Ok{};
        case InitKind::First:
            // Checked before the loop, which would otherwise load rows past the end of the matrix.
            if (k > rows.rows()) {
                return api::Error::value("init 'first' needs k <= the number of rows (k = " + std::to_string(k) +
                                         ", rows = " + std::to_string(rows.rows()) + ")");
            }
            for (std::size_t i = 0; i < k; ++i) rows.load(i, centers.row(i));
            return api::Ok{};
        case InitKind::Fixed:
            VN_CHECK(init.fixed.rows == k && init.fixed.cols == rows.cols(), "fixed centres must be k x d");
            std::copy(init.fixed.data.begin(), init.fixed.data.end(), centers.data.begin());
            return api::Ok{};
        case InitKind::KMeansPlusPlus:
        case InitKind::KGeometricPlusPlus:
            return sparse_plus_plus(init, rows, centers, k);
    }
    return api::Ok{};
}

// Seeds from the rows the compact form was built from, so the draws and centres are those of the
// plain sparse overload.
template <math::Float T>
api::Status initial_centres(KMeansInit<T>& init, const CompactSparseRows<T>& rows, api::OwnedMatrix<T>& centers,
                            std::size_t k) {
    return initial_centres(init, *rows.source, centers, k);
}

// Copies the matrix into rows with strictly increasing columns, the order CentreColumns::dots
// relies on. Row i takes the entries from start[i] up to start[i + 1]. Only the address of `rows`
// is kept, so it must outlive this object.
template <math::Float T>
CompactSparseRows<T>::CompactSparseRows(const SparseRows<T>& rows) : source(&rows), d(rows.cols()) {
    const api::CsrMatrix<T>& csr = *rows.matrix;
    const std::size_t n = rows.rows();
    start.assign(n + 1, 0);
    columns.reserve(csr.nnz());
    vals.reserve(csr.nnz());
    std::vector<std::pair<std::uint64_t, std::size_t>> order;
    api::WorkChecks checks(1024);  // rows between two asks
    for (std::size_t i = 0; i < n; ++i) {
        // An interruption leaves the rest of `start` at 0 and the later rows uncopied, so
        // `stopped` has to be looked at before the rows are used.
        if (checks(1)) {
            stopped = checks.error();
            return;
        }
        const std::int64_t lo = csr.indptr[i], hi = csr.indptr[i + 1];
        VN_CHECK(lo >= 0 && hi >= lo && static_cast<std::uint64_t>(hi) <= csr.nnz(),
                 "csr indptr must be monotonic and within nnz range");
        bool sorted = true;
        for (std::int64_t p = lo; p < hi; ++p) {
            const std::int64_t col = csr.indices[static_cast<std::size_t>(p)];
            VN_CHECK(col >= 0 && static_cast<std::uint64_t>(col) < csr.cols, "csr indices out of bounds for shape");
            // Equal neighbours count as unsorted too, which sends rows with duplicate columns
            // through the branch that drops them. The index at p - 1 has already passed the bounds
            // check.
            if (p > lo && col <= csr.indices[static_cast<std::size_t>(p - 1)]) sorted = false;
        }
        if (sorted) {
            for (std::int64_t p = lo; p < hi; ++p) {
                columns.push_back(static_cast<std::uint64_t>(csr.indices[static_cast<std::size_t>(p)]));
                vals.push_back(csr.data[static_cast<std::size_t>(p)]);
            }
        } else {
            // By column, then by position: the last of equal columns wins.
            order.clear();
            for (std::int64_t p = lo; p < hi; ++p)
                order.emplace_back(static_cast<std::uint64_t>(csr.indices[static_cast<std::size_t>(p)]),
                                   static_cast<std::size_t>(p));
            std::sort(order.begin(), order.end());
            // Stored columns 5, 2, 5 with values a, b, c sort to (2, 1), (5, 0), (5, 2). The entry
            // (5, 0) is skipped because column 5 follows again, which leaves 2: b and 5: c.
            for (std::size_t q = 0; q < order.size(); ++q) {
                if (q + 1 < order.size() && order[q + 1].first == order[q].first) continue;
                columns.push_back(order[q].first);
                vals.push_back(csr.data[order[q].second]);
            }
        }
        // Taken from the output's size rather than from indptr, since dropped duplicates make rows
        // shorter. An empty row repeats the previous offset.
        start[i + 1] = columns.size();
    }
}

// Scales a row of d values to unit length when its squared norm is positive.
template <math::Float T>
void normalize_row(T* row, std::size_t d) {
    const T s = dot(row, row, d);
    // Written as a negation so that NaN also returns here; such a row and a zero row stay as they
    // are. A row (3, 4) has s = 25 and becomes (0.6, 0.8).
    if (!(s > T(0))) return;
    const T r = T(1) / std::sqrt(s);
    for (std::size_t c = 0; c < d; ++c) row[c] *= r;
}

template <math::Float T, class Rows>
api::Result<Model<T>> make_model(const Rows& rows, KMeansInit<T>& init, std::size_t k) {
    Model<T> m;
    m.k = k;
    m.d = rows.cols();
    m.centers = api::OwnedMatrix<T>::zeros(k, m.d);
    m.sums = api::OwnedMatrix<T>::zeros(k, m.d);
    m.counts.assign(k, 0);
    m.labels.assign(rows.rows(), 0);
    // Dense rows are multiplied with centres packed in groups, sparse ones with centres kept by
    // column, so the row type settles the packing for the whole run.
    m.packing = std::is_same_v<Rows, DenseRows<T>> ? Model<T>::Packing::Rows : Model<T>::Packing::Columns;
    if (auto st = initial_centres(init, rows, m.centers, k); !st) return std::move(st).error();
    // Seeds are data rows or given centres of any length, so they are normalised here, before
    // refresh takes over the final values.
    for (std::size_t j = 0; j < k; ++j) normalize_row(m.centers.data.data() + j * m.d, m.d);
    m.refresh();
    return m;
}

// Adds the parts to what the model's counts and sums already hold; nothing is cleared here.
// `similarity` may be null when the caller does not need the total.
template <math::Float T>
std::uint64_t merge(Model<T>& m, std::vector<Partial<T>>&& parts, T* similarity) {
    std::uint64_t moved = 0;
    T total = T(0);
    for (const auto& p : parts) {
        moved += p.moved;
        total += p.similarity;
    }
    // Every count and sum takes the parts' contributions in chunk order.
    for_centres(m.k, parts.size() * m.k * m.d, [&](std::size_t j) {
        T* s = m.sums.data.data() + j * m.d;
        for (const auto& p : parts) {
            // Unsigned addition wraps, so a negative count in a part would subtract correctly: 5
            // plus the converted -2 gives 3.
            m.counts[j] += static_cast<std::uint64_t>(p.counts[j]);
            const T* q = p.sums.data() + j * m.d;
            for (std::size_t c = 0; c < m.d; ++c) s[c] += q[c];
        }
    });
    if (similarity != nullptr) *similarity = total;
    // Hands the parts' buffers to the model. This has to follow the loops above, which still read
    // them.
    m.spare = std::move(parts);
    return moved;
}

template <math::Float T>
void lloyd_update(Model<T>& m) {
    for (std::size_t j = 0; j < m.k; ++j) {
        // Avoids dividing by zero; an empty cluster keeps its centre.
        if (m.counts[j] == 0) continue;
        const T inv = T(1) / static_cast<T>(m.counts[j]);
        T* c = m.centers.data.data() + j * m.d;
        const T* s = m.sums.data.data() + j * m.d;
        for (std::size_t i = 0; i < m.d; ++i) c[i] = s[i] * inv;
        normalize_row(c, m.d);
    }
    m.refresh();
}

// Does the update of lloyd_update and also records an upper bound on how far each centre turned.
// Clusters that are empty, have a mean without positive length or keep the very same centre leave
// early with the default Turn.
template <math::Float T>
void update_with_moves(Model<T>& m, std::vector<Turn<T>>& turns) {
    const Allowance<T> allow(m.d);
    // Below this a chord's squared terms may have underflowed.
    const T floor = std::sqrt(static_cast<T>(m.d) * std::numeric_limits<T>::min());
    turns.assign(m.k, Turn<T>{});
    for_centres(m.k, m.k * m.d, [&](std::size_t j) {
        if (m.counts[j] == 0) return;
        // Allocated per item because items may run at the same time. The new centre is built here
        // so that the old one is still there to measure against.
        std::vector<T> buf(m.d);
        const T inv = T(1) / static_cast<T>(m.counts[j]);
        const T* s = m.sums.data.data() + j * m.d;
        for (std::size_t i = 0; i < m.d; ++i) buf[i] = s[i] * inv;
        const T q = dot(buf.data(), buf.data(), m.d);
        if (!(q > T(0))) return;
        const T r = T(1) / std::sqrt(q);
        for (std::size_t i = 0; i < m.d; ++i) buf[i] *= r;
        T* c = m.centers.data.data() + j * m.d;
        // An exactly equal centre has not moved; going on would charge it the rounding allowances
        // for nothing.
        if (std::equal(buf.begin(), buf.end(), c)) return;
        // Two unit vectors are at most 2 apart, so this bound holds without measuring. It stays
        // when either length is not close enough to 1 for the estimate below.
        T chord = T(2);
        if (allow.unit(dot(c, c, m.d)) && allow.unit(dot(buf.data(), buf.data(), m.d))) {
            T sq = T(0);
            for (std::size_t i = 0; i < m.d; ++i) {
                const T t = buf[i] - c[i];
                sq += t * t;
            }
            // Both lengths are within `relative` of 1: the chord between the
            // directions is within twice that of the chord between the vectors.
            chord = std::sqrt(sq) * (T(1) + allow.relative) + T(2) * allow.relative + floor;
        }
        // The chord must not be too small. Up to d squares, each below the smallest normal number,
        // may be lost from `sq`, which lowers its root by at most `floor`. From (1, 0) to (0, 1),
        // sq is 2 and the chord is 1.414 plus the allowances.
        turns[j] = Turn<T>::from_chord(chord);
        std::copy(buf.begin(), buf.end(), c);
    });
    m.refresh();
}

template <math::Float T>
TurnExtremes<T> turn_extremes(const std::vector<Turn<T>>& turns) {
    VN_CHECK(!turns.empty(), "assertion failed: index < dim");
    TurnExtremes<T> e{turns[0], Turn<T>{}, 0};
    for (std::size_t j = 1; j < turns.size(); ++j) {
        const Turn<T>& t = turns[j];
        // After the loop `second` is the largest turn among the centres other than `arg`. Angles
        // 0.3, 0.1, 0.3 give arg 0 and second 0.3: a tie does not displace the maximum but still
        // counts as second. With one centre `second` stays the default.
        if (t.angle > e.max.angle) {
            e.second = e.max;
            e.max = t;
            e.arg = j;
        } else if (t.angle > e.second.angle) {
            e.second = t;
        }
    }
    return e;
}

// Computes upper bounds on the cosine of half the angle between centres, where a larger value
// means closer centres. `table` gets all pairs and `nearest` each centre's largest value over the
// others; either may be null.
template <math::Float T>
void centre_half_angles(const Model<T>& m, std::vector<T>* table, std::vector<T>* nearest) {
    const std::size_t k = m.k;
    const Allowance<T> allow(m.d);
    const T u = std::numeric_limits<T>::epsilon() / T(2);
    std::vector<char> unit(k);
    for (std::size_t a = 0; a < k; ++a) unit[a] = allow.unit(dot(m.center(a), m.center(a), m.d));
    if (table != nullptr) {
        table->assign(k * k, T(0));
        for (std::size_t a = 0; a < k; ++a) (*table)[a * k + a] = T(1);
    }
    if (nearest != nullptr) nearest->assign(k, T(0));
    // The bound of the pair (a, b); the same for (b, a).
    auto pair = [&](std::size_t a, std::size_t b) {
        T h = T(1);
        if (unit[a] && unit[b]) {
            // The dot product of the directions is at most the computed
            // one plus twice the allowance; NaN gives 1.
            const T s = dot(m.center(a), m.center(b), m.d) + T(2) * allow.relative;
            // Half-angle formula: cos(x / 2) = sqrt((1 + cos x) / 2). Orthogonal centres with s
            // near 0 give q = 0.5 and h = 0.707, the cosine of 45 degrees. The inner maximum keeps
            // a slightly negative q of opposite centres out of the root, and the last factor
            // covers rounding.
            const T q = (s + T(1)) * T(0.5);
            if (q < T(1)) h = std::min(T(1), std::sqrt(std::max(q, T(0))) * (T(1) + T(4) * u));
        }
        return h;
    };
    if (table == nullptr) {
        // Each centre's largest value over all the others (never NaN, and
        // only a greater value replaces the initial 0, so the order of the
        // pairs does not matter).
        if (nearest == nullptr) return;
        // Every pair is computed twice here, once from each side, so that item a writes only its
        // own entry and needs no table.
        for_centres(k, k * k * m.d, [&](std::size_t a) {
            T top = T(0);
            for (std::size_t b = 0; b < k; ++b) {
                if (b == a) continue;
                const T h = pair(a, b);
                if (h > top) top = h;
            }
            (*nearest)[a] = top;
        });
        return;
    }
    // The pairs (a, b), b < a, row by row, then mirrored.
    for_centres(k, k * k / 2 * m.d, [&](std::size_t a) {
        // Item a writes only row a. The mirrored entries and `nearest` touch other rows as well,
        // so they are filled by the serial loop afterwards.
        for (std::size_t b = 0; b < a; ++b) (*table)[a * k + b] = pair(a, b);
    });
    for (std::size_t a = 1; a < k; ++a) {
        for (std::size_t b = 0; b < a; ++b) {
            const T h = (*table)[a * k + b];
            (*table)[b * k + a] = h;
            if (nearest != nullptr) {
                if (h > (*nearest)[a]) (*nearest)[a] = h;
                if (h > (*nearest)[b]) (*nearest)[b] = h;
            }
        }
    }
}

template <math::Float T>
void centre_half_angle_bounds(const Model<T>& m, std::vector<T>* table, std::vector<T>* nearest) {
    centre_half_angles(m, table, nearest);
    auto to_angles = [](std::vector<T>& v) {
        // acos falls as its argument grows, so an upper bound on the cosine becomes a lower bound
        // on the half angle; the pad covers rounding and the maximum stops it going below 0. The
        // value 1 gives 0, meaning no known separation, and the largest cosine in `nearest`
        // becomes the smallest half angle.
        for (T& h : v) h = std::max(T(0), std::acos(h) - angle_pad<T>());
    };
    if (table != nullptr) to_angles(*table);
    if (nearest != nullptr) to_angles(*nearest);
}

template <math::Float T>
bool ShiftTest<T>::converged(const Model<T>& m) {
    if (!active) return false;
    // Each activation is good for one test: later calls return false until `active` is set again.
    // `old` has to hold the centres from before the update, as the shift is judged relative to
    // their norm.
    active = false;
    return shift_within_tol(center_shift(m.centers, old), frobenius_norm(old), tol);
}

// The template bodies are in this source file, so other sources can link only to the
// instantiations listed here. A new shared function or row type needs its own line.
#define VN_SPHERICAL_COMMON(T)                                                                                  \
    template api::Status initial_centres<T>(KMeansInit<T>&, const DenseRows<T>&, api::OwnedMatrix<T>&,          \
                                            std::size_t);                                                       \
    template api::Status initial_centres<T>(KMeansInit<T>&, const SparseRows<T>&, api::OwnedMatrix<T>&,         \
                                            std::size_t);                                                       \
    template api::Result<Model<T>> make_model<T, DenseRows<T>>(const DenseRows<T>&, KMeansInit<T>&, std::size_t); \
    template api::Result<Model<T>> make_model<T, CompactSparseRows<T>>(const CompactSparseRows<T>&,             \
                                                                       KMeansInit<T>&, std::size_t);            \
    template struct CompactSparseRows<T>;                                                                       \
    template std::uint64_t merge<T>(Model<T>&, std::vector<Partial<T>>&&, T*);                             \
    template void lloyd_update<T>(Model<T>&);                                                                   \
    template void update_with_moves<T>(Model<T>&, std::vector<Turn<T>>&);                                       \
    template TurnExtremes<T> turn_extremes<T>(const std::vector<Turn<T>>&);                                     \
    template void centre_half_angles<T>(const Model<T>&, std::vector<T>*, std::vector<T>*);                     \
    template void centre_half_angle_bounds<T>(const Model<T>&, std::vector<T>*, std::vector<T>*);               \
    template struct ShiftTest<T>;
VN_SPHERICAL_COMMON(float)
VN_SPHERICAL_COMMON(double)
#undef VN_SPHERICAL_COMMON

}  // namespace cluster::kmeans::spherical
