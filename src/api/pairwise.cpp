#include "api/pairwise.hpp"

#include "api/parallel.hpp"

namespace api {

namespace {

// Calls fn(i, x, count, out) to fill out[0 .. count) with the distances of
// row `x` to `count` consecutive rows starting at row i — bit for bit the
// kernel's per-pair values, computed by the batch kernels (cosine-family
// kernels with the squared norms of all rows computed once).
template <class T, class K>
struct RowBatch {
    const View2D<T>& x;
    std::vector<T> norms;

    explicit RowBatch(const View2D<T>& rows) : x(rows) {
        if constexpr (requires { requires K::separable_norms; }) {
            norms.resize(rows.rows);
            parallel::for_each_index(rows.rows, [&](std::size_t i) {
                norms[i] = sequential_sq_norm(rows.row_start(i), rows.cols);
            });
        }
    }

    // Distances of row i to rows first .. first + count - 1.
    void operator()(std::size_t i, std::size_t first, std::size_t count, T* out) const {
        if (count == 0) return;
        if constexpr (requires { requires K::separable_norms; }) {
            distances_one_to_many_with_norms<T, K>(x.row_start(i), norms[i], x.row_start(first), norms.data() + first,
                                                   count, x.cols, x.row_stride, out);
        } else {
            distances_one_to_many<T, K>(x.row_start(i), x.row_start(first), count, x.cols, x.row_stride, out);
        }
    }
};

}  // namespace

template <class T>
Result<std::vector<T>> square_distance_rows(const View2D<T>& view, DistanceKind kind) {
    const std::size_t n = view.rows;
    VN_TRY(count, checked_buffer<T>(n, n));
    // Every kernel call reads two contiguous rows, whatever the input layout.
    MaybeOwned<T> rows = ensure_contiguous(view);
    const View2D<T> x = rows.view();
    std::vector<T> out(count, T{0});
    T* res = out.data();
    with_distance<T>(kind, [&](auto kernel) {
        using K = decltype(kernel);
        const RowBatch<T, K> batch(x);
        // Row i computes its pairs j >= i once and mirrors them below the
        // diagonal; no other row writes those cells.
        parallel::for_each_index(n, [&](std::size_t i) {
            T* row = res + i * n;
            batch(i, i, n - i, row + i);
            for (std::size_t j = i + 1; j < n; ++j) res[j * n + i] = row[j];
        });
    });
    return out;
}

template <class T>
Result<std::vector<T>> condensed_distance_rows(const View2D<T>& view, DistanceKind kind) {
    const std::size_t n = view.rows;
    if (n <= 1) return std::vector<T>();
    VN_TRY(count, checked_pair_buffer<T>(n));
    MaybeOwned<T> rows = ensure_contiguous(view);
    const View2D<T> x = rows.view();
    std::vector<T> out(count);
    T* res = out.data();
    with_distance<T>(kind, [&](auto kernel) {
        using K = decltype(kernel);
        // Row i (1 ≤ i < n) writes its i values at offset i(i-1)/2.
        const RowBatch<T, K> batch(x);
        parallel::for_each_index(n - 1, [&](std::size_t item) {
            const std::size_t i = item + 1;
            batch(i, 0, i, res + i * (i - 1) / 2);
        });
    });
    return out;
}

template Result<std::vector<float>> square_distance_rows(const View2D<float>&, DistanceKind);
template Result<std::vector<double>> square_distance_rows(const View2D<double>&, DistanceKind);
template Result<std::vector<float>> condensed_distance_rows(const View2D<float>&, DistanceKind);
template Result<std::vector<double>> condensed_distance_rows(const View2D<double>&, DistanceKind);

}  // namespace api
