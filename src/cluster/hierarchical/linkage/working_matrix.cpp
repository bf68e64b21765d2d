#include "cluster/hierarchical/linkage/working_matrix.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <new>

#include "api/interrupt.hpp"
#include "api/pairwise.hpp"
#include "api/parallel.hpp"
#include "cluster/hierarchical/scan.hpp"

namespace cluster::hierarchical {

namespace {

// Matrices from this size on are mapped on their own (see allocate).
constexpr std::size_t kMapThreshold = std::size_t{4} << 20;

}  // namespace

template <math::Float T>
api::Result<WorkingMatrix<T>> WorkingMatrix<T>::allocate(std::uint64_t n) {
    WorkingMatrix m;
    m.n_ = n;
    if (n < 2) return m;
    if (n > (std::uint64_t{1} << 31)) {
        auto [a, b] = api::pair_count_factors(static_cast<std::size_t>(n));
        return api::Error::memory("working matrix is too large: " + api::allocation_text(a, b, sizeof(T)));
    }
    VN_TRY(count, api::checked_pair_buffer<T>(static_cast<std::size_t>(n)));
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kMapThreshold) {
        m.values_ = std::unique_ptr<T[], Release>(std::make_unique_for_overwrite<T[]>(count).release(), Release{});
    } else {
        // A large matrix gets its own mapping with transparent huge pages:
        // the algorithms read it along columns, one page apart per value,
        // and huge pages keep those reads from missing the TLB each time.
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw api::AllocationRefused(bytes);
        madvise(p, bytes, MADV_HUGEPAGE);
        m.values_ = std::unique_ptr<T[], Release>(static_cast<T*>(p), Release{bytes});
    }
    m.size_ = count;
    return m;
}

template <math::Float T>
bool WorkingMatrix<T>::pack(std::span<const std::uint32_t> keep) {
    VN_CHECK(keep.size() <= n_, "more slots kept than there are");
    for (std::size_t r = 0; r < keep.size(); ++r)
        VN_CHECK(keep[r] < n_ && (r == 0 || keep[r - 1] < keep[r]), "kept slots must ascend below n");
    // New row r starts no later than old row keep[r], and within it value c
    // comes from column keep[c] >= c: every value moves to a position at or
    // below the one it is read from, and every later read lies above it. A
    // forward pass therefore never overwrites a value it has still to read.
    T* w = values_.get();
    api::WorkChecks checks(256);  // rows between two asks
    for (std::size_t r = 1; r < keep.size(); ++r) {
        if (checks(1)) return false;
        const T* src = w + pair_index(keep[r], 0);
        T* dst = w + pair_index(r, 0);
        for (std::size_t c = 0; c < r; ++c) dst[c] = src[keep[c]];
    }
    n_ = keep.size();
    return true;
}

template <math::Float T>
void WorkingMatrix<T>::Release::operator()(T* p) const noexcept {
    if (mapped_bytes == 0) {
        std::default_delete<T[]>()(p);
    } else {
        munmap(p, mapped_bytes);
    }
}

namespace {

// Rows per block of the precomputed copies; a block x block tile of the
// input stays in the first-level cache while it is transposed.
constexpr std::size_t kBlock = 64;

// Runs block(b, scratch) for the blocks b = 0 .. count-1 on the pool, each
// piece of blocks with a Scratch of its own; a block that starts after the
// interruption state was seen set computes nothing. Returns "interrupted"
// when any block saw it.
template <class Scratch = api::parallel::NoScratch, class Block>
api::Status for_each_block(std::size_t count, Block&& block) {
    auto stopped = api::parallel::for_each_index_until<Scratch, api::Error>(
        count, [&](std::size_t b, Scratch& scratch) -> std::optional<api::Error> {
            if (auto e = api::interrupted_now()) return e;
            block(b, scratch);
            return std::nullopt;
        });
    if (stopped) return std::move(*stopped);
    return api::Ok{};
}

// Takes the values row[first, last) of a row into its running minimum, in
// ascending column order (a value at most the best so far wins, so the last
// of equal values does; NaN never).
template <class T>
void take_minimum(const T* row, std::size_t first, std::size_t last, RowMinimum<T>& best) {
    for (std::size_t c = first; c < last; ++c)
        if (row[c] <= best.distance) best = {row[c], static_cast<std::uint32_t>(c)};
}

// Calls tile(i0, i1, j0, j1) for the tiles of the rows [1, n) of a
// lower-triangle matrix, kBlock rows and columns each (the pairs (i, j), j <
// i, of rows [i0, i1) and columns [j0, j1)): on the pool, a block of rows
// per task, its tiles in ascending column order.
template <class Tile>
api::Status for_each_lower_tile(std::size_t n, Tile&& tile) {
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    return for_each_block(blocks, [&](std::size_t b, auto&) {
        const std::size_t i0 = std::max<std::size_t>(b * kBlock, 1);
        const std::size_t i1 = std::min(n, (b + 1) * kBlock);
        for (std::size_t j0 = 0; j0 < i1; j0 += kBlock) tile(i0, i1, j0, std::min(j0 + kBlock, i1));
    });
}

// Copies a tile of a lower-triangle matrix (the pairs (i, j), j < i, of rows
// [i0, i1) and columns [j0, j1)) into SciPy's order: column j's values are a
// run of row j there.
template <class T>
void lower_tile_to_scipy(std::size_t n, const T* lower, T* scipy, std::size_t i0, std::size_t i1, std::size_t j0,
                         std::size_t j1) {
    for (std::size_t j = j0; j < j1; ++j) {
        const std::size_t first = std::max(i0, j + 1);
        if (first >= i1) break;
        T* run = scipy + scipy_pair_index(n, j, first);
        for (std::size_t i = first; i < i1; ++i) run[i - first] = lower[pair_index(i, j)];
    }
}

// Fills rows [1, n) from the input, transformed, tile by tile: within a
// tile the output rows are written in order while the input tile, whatever
// its layout, is read from the cache. tile(j0, j1) gives the reader of the
// columns [j0, j1), called as read(hi, lo). With `minima`, each row's minimum
// follows its tiles (in ascending column order) while they are cached.
template <class T, class Tile, class Transform>
api::Status copy_tiled(std::size_t n, T* out, RowMinimum<T>* minima, Tile tile, Transform transform) {
    return for_each_lower_tile(n, [&](std::size_t i0, std::size_t i1, std::size_t j0, std::size_t j1) {
        const auto read = tile(j0, j1);
        for (std::size_t i = std::max(i0, j0 + 1); i < i1; ++i) {
            T* row = out + pair_index(i, 0);
            const std::size_t stop = std::min(j1, i);
            for (std::size_t j = j0; j < stop; ++j) row[j] = transform(read(i, j));
            if (minima != nullptr) take_minimum(row, j0, stop, minima[i]);
        }
    });
}

// The same tile everywhere: read(hi, lo) needs no set-up.
template <class Read>
auto every_tile(Read read) {
    return [read](std::size_t, std::size_t) { return read; };
}

// SciPy's order holds the pairs (i, j), i > j, of one point j one after
// another from position n j - j(j+1)/2: a column of the lower triangle is a
// run of the input, its values `stride` apart (one value when `Unit`, so
// that no step is multiplied).
template <class T, bool Unit>
struct ScipyColumns {
    const T* values;
    std::ptrdiff_t stride;
    std::size_t n;

    // Where column j starts.
    const T* column(std::size_t j) const noexcept {
        return values + static_cast<std::ptrdiff_t>(n * j - j * (j + 1) / 2) * stride;
    }
};

// SciPy's order into the lower-triangle rows, tile by tile as copy_tiled
// does, but each column of a tile, a run of the input, read in order and
// spread over the tile's rows (reading the tile's columns side by side, one
// value of each per output row, took twice as long); each row's minimum then
// follows the tile as in copy_tiled.
template <class T, bool Unit, class Transform>
api::Status copy_scipy_columns(std::size_t n, T* out, RowMinimum<T>* minima, ScipyColumns<T, Unit> in,
                               Transform transform) {
    return for_each_lower_tile(n, [&](std::size_t i0, std::size_t i1, std::size_t j0, std::size_t j1) {
        for (std::size_t j = j0; j < j1; ++j) {
            const std::size_t first = std::max(i0, j + 1);
            if (first >= i1) break;
            // The pair (i, j) lies (i - j - 1) steps into column j.
            const T* value = in.column(j) + static_cast<std::ptrdiff_t>(first - j - 1) * (Unit ? 1 : in.stride);
            std::size_t at = pair_index(first, j);
            for (std::size_t i = first; i < i1; ++i) {
                out[at] = transform(*value);
                at += i;
                value += Unit ? 1 : in.stride;
            }
        }
        if (minima == nullptr) return;
        for (std::size_t i = std::max(i0, j0 + 1); i < i1; ++i)
            take_minimum(out + pair_index(i, 0), j0, std::min(j1, i), minima[i]);
    });
}

template <class T, class Transform>
api::Status from_precomputed(const CondensedDistanceMatrix<T>& m, T* out, RowMinimum<T>* minima,
                             Transform transform) {
    using Layout = typename CondensedDistanceMatrix<T>::Layout;
    const std::size_t n = static_cast<std::size_t>(m.n());
    switch (m.layout()) {
        case Layout::LowerRows: {
            const T* src = m.lower_values();
            return copy_tiled(n, out, minima,
                              every_tile([src](std::size_t i, std::size_t j) { return src[pair_index(i, j)]; }),
                              transform);
        }
        case Layout::ScipyUpper: {
            const T* src = m.square().ptr;
            if (m.scipy_stride() == 1)
                return copy_scipy_columns(n, out, minima, ScipyColumns<T, true>{src, 1, n}, transform);
            return copy_scipy_columns(n, out, minima, ScipyColumns<T, false>{src, m.scipy_stride(), n}, transform);
        }
        case Layout::Square: {
            const api::View2D<T> v = m.square();
            return copy_tiled(n, out, minima, every_tile([v](std::size_t i, std::size_t j) { return v(i, j); }),
                              transform);
        }
    }
    api::fail_check("internal error: entered unreachable code: invalid matrix layout", __FILE__, __LINE__);
}

// Calls f(x, kernel) with the data rows as a view of contiguous rows (the
// kernels read each row as adjacent values; other layouts are copied) and
// the distance's kernel.
template <class T, class F>
api::Status with_dense_rows(const RowsWithDistance<T>& input, F&& f) {
    std::optional<api::OwnedMatrix<T>> copy;
    if (!input.rows.rows_contiguous()) copy.emplace(api::to_dense(input.rows));
    const api::View2D<T> x = copy ? copy->view() : input.rows;
    return api::with_distance<T>(input.kind, [&](auto kernel) { return f(x, kernel); });
}

// distance(row i, row j) for every j < i into out[0, i).
template <class T, class K>
void distances_before(const api::View2D<T>& x, std::size_t i, T* out) {
    api::distances_one_to_many<T, K>(x.row_start(i), x.ptr, i, x.cols, x.row_stride, out);
}

// Rows of a data matrix: every distance comes from the blocked pairwise
// kernels (the same values as the distance's own evaluation) and is turned
// into its working value while its block is still in the cache. With
// `minima`, the blocks that share their rows count the values they have
// written, and the block that completes those rows finds each row's last
// minimum in lanes, while the rows are still in a shared cache, instead of
// in a pass over the whole matrix afterwards.
template <class T, WorkingScale S, bool Squared>
api::Status from_rows(const RowsWithDistance<T>& input, T* out, RowMinimum<T>* minima) {
    const std::size_t n = input.rows.rows;
    // Values written so far into the rows of the blocks starting at row i0.
    std::vector<std::atomic<std::size_t>> written(minima != nullptr ? n : 0);
    std::function<void(std::size_t, std::size_t, std::size_t, std::size_t)> done;
    if (S != WorkingScale::Distance || minima != nullptr) {
        done = [&](std::size_t i0, std::size_t rows, std::size_t j0, std::size_t cols) {
            std::size_t count = 0;
            for (std::size_t i = std::max<std::size_t>(i0, 1); i < i0 + rows; ++i) {
                T* row = out + pair_index(i, 0);
                const std::size_t end = std::min(j0 + cols, i);
                if constexpr (S != WorkingScale::Distance)
                    for (std::size_t j = j0; j < end; ++j) row[j] = working_value<S, Squared>(row[j]);
                count += end > j0 ? end - j0 : 0;
            }
            if (minima == nullptr) return;
            // Rows i0 .. i0 + rows - 1 hold i values each once complete.
            const std::size_t total = pair_index(i0 + rows, 0) - (i0 == 0 ? 0 : pair_index(i0, 0));
            if (written[i0].fetch_add(count, std::memory_order_acq_rel) + count != total) return;
            for (std::size_t i = std::max<std::size_t>(i0, 1); i < i0 + rows; ++i) {
                const Minimum<T> m = last_minimum(out + pair_index(i, 0), i);
                if (m.found) minima[i] = {m.value, static_cast<std::uint32_t>(m.index)};
            }
        };
    }
    return api::condensed_distances_into(input.rows, input.kind, out, done);
}

// Points per block of the fills in SciPy's order.
constexpr std::size_t kScipyBlock = 32;

// Fills SciPy's order block by block of points: block(h0, h1, scratch)
// gives read(hi, lo) for the points hi of [h0, h1) and every lo < hi, and
// each row lo < h1 then takes the block's values as one run.
template <class T, class Block>
api::Status fill_scipy_order(std::size_t n, T* out, Block&& block) {
    const std::size_t blocks = (n + kScipyBlock - 1) / kScipyBlock;
    return for_each_block<std::vector<T>>(blocks, [&](std::size_t b, std::vector<T>& scratch) {
        const std::size_t h0 = b * kScipyBlock;
        const std::size_t h1 = std::min(n, h0 + kScipyBlock);
        const auto read = block(h0, h1, scratch);
        for (std::size_t lo = 0; lo + 1 < h1; ++lo) {
            const std::size_t first = std::max(h0, lo + 1);
            T* run = out + scipy_pair_index(n, lo, first);
            for (std::size_t hi = first; hi < h1; ++hi) run[hi - first] = read(hi, lo);
        }
    });
}

template <class T>
api::Status scipy_order_from_lower(std::size_t n, const T* src, T* out) {
    return for_each_lower_tile(n, [&](std::size_t i0, std::size_t i1, std::size_t j0, std::size_t j1) {
        lower_tile_to_scipy(n, src, out, i0, i1, j0, j1);
    });
}

// The values of a SciPy vector as they lie, in pieces of this many.
constexpr std::size_t kCopyPiece = std::size_t{1} << 16;

// The kernels whose distance of row a to row b has the bits of b to a: each
// term is the difference a - b, squared, or its absolute value (equal for
// either order; only the payload of a NaN may differ, and a NaN is never
// taken), summed or maximised in the same order. Their rows of SciPy's order
// are computed in place.
template <class K>
constexpr bool same_both_ways = K::kind == api::DistanceKind::Euclidean || K::kind == api::DistanceKind::SqEuclidean ||
                                K::kind == api::DistanceKind::Manhattan || K::kind == api::DistanceKind::Chebyshev;

template <class T>
api::Status scipy_order_from(const MatrixInput<T>& input, T* out) {
    const std::size_t n = static_cast<std::size_t>(input_points(input));
    if (const auto* rows = std::get_if<RowsWithDistance<T>>(&input)) {
        return with_dense_rows(*rows, [&](const api::View2D<T>& x, auto kernel) {
            using K = decltype(kernel);
            if constexpr (same_both_ways<K>) {
                // Row lo holds distance(row lo, row hi) for hi > lo.
                return for_each_block(n > 1 ? n - 1 : 0, [&](std::size_t lo, auto&) {
                    api::distances_one_to_many<T, K>(x.row_start(lo), x.row_start(lo + 1), n - lo - 1, x.cols,
                                                     x.row_stride, out + scipy_pair_index(n, lo, lo + 1));
                });
            }
            // The block's rows of distances, each as the lower-triangle fill
            // computes it, then spread over the rows of SciPy's order.
            return fill_scipy_order(n, out, [&](std::size_t h0, std::size_t h1, std::vector<T>& scratch) {
                scratch.resize(kScipyBlock * h1);
                for (std::size_t hi = std::max<std::size_t>(h0, 1); hi < h1; ++hi)
                    distances_before<T, K>(x, hi, scratch.data() + (hi - h0) * h1);
                const T* rows_of_block = scratch.data();
                return [rows_of_block, h0, h1](std::size_t hi, std::size_t lo) {
                    return rows_of_block[(hi - h0) * h1 + lo];
                };
            });
        });
    }
    const auto& m = std::get<CondensedDistanceMatrix<T>>(input);
    using Layout = typename CondensedDistanceMatrix<T>::Layout;
    switch (m.layout()) {
        case Layout::ScipyUpper: {
            const std::size_t size = pair_index(n, 0);
            return for_each_block((size + kCopyPiece - 1) / kCopyPiece, [&](std::size_t b, auto&) {
                const std::size_t first = b * kCopyPiece;
                const std::size_t last = std::min(size, first + kCopyPiece);
                if (m.scipy_stride() == 1) {
                    std::copy(m.square().ptr + first, m.square().ptr + last, out + first);
                } else {
                    for (std::size_t k = first; k < last; ++k) out[k] = m.scipy_value(k);
                }
            });
        }
        case Layout::LowerRows: return scipy_order_from_lower(n, m.lower_values(), out);
        case Layout::Square: {
            const api::View2D<T> v = m.square();
            return fill_scipy_order(n, out, [v](std::size_t, std::size_t, std::vector<T>&) {
                return [v](std::size_t hi, std::size_t lo) { return v(hi, lo); };
            });
        }
    }
    api::fail_check("internal error: entered unreachable code: invalid matrix layout", __FILE__, __LINE__);
}

template <class T, WorkingScale S, bool Squared>
api::Status fill(const MatrixInput<T>& input, T* out, RowMinimum<T>* minima) {
    auto transform = [](T d) { return working_value<S, Squared>(d); };
    if (const auto* m = std::get_if<CondensedDistanceMatrix<T>>(&input))
        return from_precomputed(*m, out, minima, transform);
    return from_rows<T, S, Squared>(std::get<RowsWithDistance<T>>(input), out, minima);
}

template <class T, WorkingScale S>
api::Status fill_scaled(const MatrixInput<T>& input, T* out, RowMinimum<T>* minima) {
    return input_squared(input) ? fill<T, S, true>(input, out, minima) : fill<T, S, false>(input, out, minima);
}

// The matrix, and the row minima into `row_minima` (n entries, sized here
// once the matrix fits) when given.
template <math::Float T>
api::Result<WorkingMatrix<T>> prepare(Linkage linkage, const MatrixInput<T>& input,
                                      std::vector<RowMinimum<T>>* row_minima) {
    VN_TRY(matrix, WorkingMatrix<T>::allocate(input_points(input)));
    RowMinimum<T>* minima = nullptr;
    if (row_minima != nullptr) {
        row_minima->assign(static_cast<std::size_t>(matrix.n()), RowMinimum<T>{});
        minima = row_minima->data();
    }
    if (matrix.size() == 0) return matrix;
    T* out = matrix.data();
    api::Status status = api::Ok{};
    switch (working_scale(linkage)) {
        case WorkingScale::Distance: status = fill<T, WorkingScale::Distance, false>(input, out, minima); break;
        case WorkingScale::Square: status = fill_scaled<T, WorkingScale::Square>(input, out, minima); break;
        case WorkingScale::HalfSquare: status = fill_scaled<T, WorkingScale::HalfSquare>(input, out, minima); break;
        case WorkingScale::QuarterSquare:
            status = fill_scaled<T, WorkingScale::QuarterSquare>(input, out, minima);
            break;
    }
    if (!status) return std::move(status).error();
    return matrix;
}

}  // namespace

template <math::Float T>
api::Result<WorkingMatrix<T>> prepare_linkage_matrix(Linkage linkage, const MatrixInput<T>& input) {
    return prepare<T>(linkage, input, nullptr);
}

template <math::Float T>
api::Result<WorkingMatrix<T>> prepare_linkage_matrix(Linkage linkage, const MatrixInput<T>& input,
                                                     std::vector<RowMinimum<T>>& minima) {
    return prepare<T>(linkage, input, &minima);
}

template <math::Float T>
api::Result<WorkingMatrix<T>> prepare_scipy_order_matrix(const MatrixInput<T>& input) {
    VN_TRY(matrix, WorkingMatrix<T>::allocate(input_points(input)));
    if (matrix.size() == 0) return matrix;
    api::Status status = scipy_order_from(input, matrix.data());
    if (!status) return std::move(status).error();
    return matrix;
}

template <math::Float T>
api::Result<std::pair<WorkingMatrix<T>, WorkingMatrix<T>>> single_linkage_both_orders(
    const RowsWithDistance<T>& rows) {
    const std::size_t n = rows.rows.rows;
    VN_TRY(lower, WorkingMatrix<T>::allocate(n));
    VN_TRY(copy, WorkingMatrix<T>::allocate(n));
    if (lower.size() == 0) return std::pair{std::move(lower), std::move(copy)};
    api::Status status = api::condensed_distances_into(
        rows.rows, rows.kind, lower.data(), [&](std::size_t i0, std::size_t count, std::size_t j0, std::size_t cols) {
            lower_tile_to_scipy(n, lower.data(), copy.data(), i0, i0 + count, j0, j0 + cols);
        });
    if (!status) return std::move(status).error();
    return std::pair{std::move(lower), std::move(copy)};
}

template class WorkingMatrix<float>;
template class WorkingMatrix<double>;
template api::Result<WorkingMatrix<float>> prepare_linkage_matrix(Linkage, const MatrixInput<float>&);
template api::Result<WorkingMatrix<double>> prepare_linkage_matrix(Linkage, const MatrixInput<double>&);
template api::Result<WorkingMatrix<float>> prepare_scipy_order_matrix(const MatrixInput<float>&);
template api::Result<WorkingMatrix<double>> prepare_scipy_order_matrix(const MatrixInput<double>&);
template api::Result<std::pair<WorkingMatrix<float>, WorkingMatrix<float>>> single_linkage_both_orders(
    const RowsWithDistance<float>&);
template api::Result<std::pair<WorkingMatrix<double>, WorkingMatrix<double>>> single_linkage_both_orders(
    const RowsWithDistance<double>&);
template api::Result<WorkingMatrix<float>> prepare_linkage_matrix(Linkage, const MatrixInput<float>&,
                                                                  std::vector<RowMinimum<float>>&);
template api::Result<WorkingMatrix<double>> prepare_linkage_matrix(Linkage, const MatrixInput<double>&,
                                                                   std::vector<RowMinimum<double>>&);

}  // namespace cluster::hierarchical
