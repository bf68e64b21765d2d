#include "api/pairwise.hpp"

#include "api/parallel.hpp"

namespace api {

template <class T>
Result<std::vector<T>> square_distance_rows(const View2D<T>& view, DistanceKind kind) {
    const std::size_t n = view.rows;
    const std::size_t d = view.cols;
    auto cells = checked_mul(n, n);
    if (!cells) return Error::memory("pairwise distance matrix is too large");
    VN_TRY(count, checked_buffer<T>(*cells));
    // Every kernel call reads two contiguous rows, whatever the input layout.
    MaybeOwned<T> rows = ensure_contiguous(view);
    const View2D<T> x = rows.view();
    std::vector<T> out(count, T{0});
    T* res = out.data();
    with_distance<T>(kind, [&](auto kernel) {
        using K = decltype(kernel);
        parallel::for_each_index(n, [&](std::size_t i) {
            const T* xi = x.row_start(i);
            for (std::size_t j = i; j < n; ++j) {
                T v = K::eval(xi, x.row_start(j), d);
                res[i * n + j] = v;
                res[j * n + i] = v;
            }
        });
    });
    return out;
}

template <class T>
Result<std::vector<T>> condensed_distance_rows(const View2D<T>& view, DistanceKind kind) {
    const std::size_t n = view.rows;
    const std::size_t d = view.cols;
    if (n <= 1) return std::vector<T>();
    auto half = checked_mul(n, n - 1);
    if (!half) return Error::memory("pairwise distance vector is too large");
    VN_TRY(count, checked_buffer<T>(*half / 2));
    MaybeOwned<T> rows = ensure_contiguous(view);
    const View2D<T> x = rows.view();
    std::vector<T> out(count);
    T* res = out.data();
    with_distance<T>(kind, [&](auto kernel) {
        using K = decltype(kernel);
        // Row i (1 ≤ i < n) writes its i values at offset i(i-1)/2.
        parallel::for_each_index(n - 1, [&](std::size_t item) {
            const std::size_t i = item + 1;
            const T* xi = x.row_start(i);
            T* dst = res + i * (i - 1) / 2;
            for (std::size_t j = 0; j < i; ++j) dst[j] = K::eval(xi, x.row_start(j), d);
        });
    });
    return out;
}

template Result<std::vector<float>> square_distance_rows(const View2D<float>&, DistanceKind);
template Result<std::vector<double>> square_distance_rows(const View2D<double>&, DistanceKind);
template Result<std::vector<float>> condensed_distance_rows(const View2D<float>&, DistanceKind);
template Result<std::vector<double>> condensed_distance_rows(const View2D<double>&, DistanceKind);

}  // namespace api
