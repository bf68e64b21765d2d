// The four pairwise-distance functions. They run on the calling thread with
// the interpreter lock released, spread the rows over the shared pool and
// stop on a signal (which raises its own exception).
#include "api/pairwise.hpp"
#include "entries.hpp"
#include "numpy.hpp"
#include "run.hpp"

namespace py {

namespace {

template <class T>
struct PairwiseArgs {
    Array<T, 2> data;
    api::DistanceKind kind;
};

template <class T>
PyResult<PairwiseArgs<T>> pairwise_args(Call& call) {
    auto data = call.arg<Array<T, 2>>("data");
    auto distance = call.arg<LowerName>("distance");
    if (call.failed()) return call.take_error();
    auto kind = api::distance_kind_from_lowered(distance->text);
    if (!kind) return from_core(kind.error());
    return PairwiseArgs<T>{std::move(*data), *kind};
}

}  // namespace

// The result arrays are made empty and filled in place: no copy, and their
// pages are first touched by the pool threads that compute into them.
template <class T>
PyResult<PyRef> pairwise_square(Call& call) {
    auto args = pairwise_args<T>(call);
    if (!args) return std::move(args).error();
    const std::size_t n = args->data.shape[0];
    // The matrix is held whole: refused up front beyond the memory the
    // process may hold, before its pages are touched.
    auto count = api::checked_held_buffer<T>(n, n);
    if (!count) return from_core(count.error());
    T* out = nullptr;
    auto array = new_array_2d<T>(n, n, out);
    if (!array) return std::move(array).error();
    auto done = run_in_place([&] { return api::square_distances_into<T>(view_of(args->data), args->kind, out); });
    if (!done) return std::move(done).error();
    return std::move(*array);
}

template <class T>
PyResult<PyRef> pairwise_condensed(Call& call) {
    auto args = pairwise_args<T>(call);
    if (!args) return std::move(args).error();
    const std::size_t n = args->data.shape[0];
    std::size_t pairs = 0;
    if (n > 1) {
        auto [a, b] = api::pair_count_factors(n);
        auto count = api::checked_held_buffer<T>(a, b);
        if (!count) return from_core(count.error());
        pairs = *count;
    }
    T* out = nullptr;
    auto array = new_array_1d<T>(pairs, out);
    if (!array) return std::move(array).error();
    auto done = run_in_place([&] { return api::condensed_distances_into<T>(view_of(args->data), args->kind, out); });
    if (!done) return std::move(done).error();
    return std::move(*array);
}

template PyResult<PyRef> pairwise_square<float>(Call&);
template PyResult<PyRef> pairwise_square<double>(Call&);
template PyResult<PyRef> pairwise_condensed<float>(Call&);
template PyResult<PyRef> pairwise_condensed<double>(Call&);

}  // namespace py
