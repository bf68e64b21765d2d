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

// Runs block(b) for the blocks b = 0 .. count-1 on the pool; a block that
// starts after the interruption state was seen set computes nothing.
// Returns "interrupted" when any block saw it.
template <class Block>
api::Status for_each_block(std::size_t count, Block&& block) {
    auto stopped = api::parallel::for_each_index_until<api::parallel::NoScratch, api::Error>(
        count, [&](std::size_t b, api::parallel::NoScratch&) -> std::optional<api::Error> {
            if (auto e = api::interrupted_now()) return e;
            block(b);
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

// Fills rows [1, n) from read(hi, lo), transformed, tile by tile: within a
// tile the output rows are written in order while the input tile, whatever
// its layout, is read from the cache. With `minima`, each row's minimum
// follows its tiles (in ascending column order) while they are cached.
template <class T, class Read, class Transform>
api::Status copy_tiled(std::size_t n, T* out, RowMinimum<T>* minima, Read read, Transform transform) {
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    return for_each_block(blocks, [&](std::size_t b) {
        const std::size_t i0 = std::max<std::size_t>(b * kBlock, 1);
        const std::size_t i1 = std::min(n, (b + 1) * kBlock);
        for (std::size_t j0 = 0; j0 < i1; j0 += kBlock) {
            const std::size_t j1 = std::min(j0 + kBlock, i1);
            for (std::size_t i = std::max(i0, j0 + 1); i < i1; ++i) {
                T* row = out + pair_index(i, 0);
                const std::size_t stop = std::min(j1, i);
                for (std::size_t j = j0; j < stop; ++j) row[j] = transform(read(i, j));
                if (minima != nullptr) take_minimum(row, j0, stop, minima[i]);
            }
        }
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
            return copy_tiled(n, out, minima, [&](std::size_t i, std::size_t j) { return src[pair_index(i, j)]; }, transform);
        }
        case Layout::ScipyUpper: {
            const T* src = m.square().ptr;
            if (m.scipy_stride() == 1)
                return copy_tiled(n, out, minima, [&](std::size_t i, std::size_t j) { return src[m.scipy_index(i, j)]; },
                                  transform);
            return copy_tiled(n, out, minima, [&](std::size_t i, std::size_t j) { return m.scipy_value(m.scipy_index(i, j)); },
                              transform);
        }
        case Layout::Square: {
            const api::View2D<T> v = m.square();
            return copy_tiled(n, out, minima, [&](std::size_t i, std::size_t j) { return v(i, j); }, transform);
        }
    }
    api::fail_check("internal error: entered unreachable code: invalid matrix layout", __FILE__, __LINE__);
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

template class WorkingMatrix<float>;
template class WorkingMatrix<double>;
template api::Result<WorkingMatrix<float>> prepare_linkage_matrix(Linkage, const MatrixInput<float>&);
template api::Result<WorkingMatrix<double>> prepare_linkage_matrix(Linkage, const MatrixInput<double>&);
template api::Result<WorkingMatrix<float>> prepare_linkage_matrix(Linkage, const MatrixInput<float>&,
                                                                  std::vector<RowMinimum<float>>&);
template api::Result<WorkingMatrix<double>> prepare_linkage_matrix(Linkage, const MatrixInput<double>&,
                                                                   std::vector<RowMinimum<double>>&);

}  // namespace cluster::hierarchical
