// The four pairwise-distance functions. They run on the calling thread with
// the interpreter lock held and spread the rows over the shared pool.
#include "api/pairwise.hpp"
#include "entries.hpp"
#include "numpy.hpp"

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

template <class T>
PyResult<PyRef> pairwise_square(Call& call) {
    auto args = pairwise_args<T>(call);
    if (!args) return std::move(args).error();
    auto out = api::square_distance_rows<T>(view_of(args->data), args->kind);
    if (!out) return from_core(out.error());
    const std::size_t n = args->data.shape[0];
    return to_array_2d(std::move(*out), n, n);
}

template <class T>
PyResult<PyRef> pairwise_condensed(Call& call) {
    auto args = pairwise_args<T>(call);
    if (!args) return std::move(args).error();
    auto out = api::condensed_distance_rows<T>(view_of(args->data), args->kind);
    if (!out) return from_core(out.error());
    return to_array_1d(std::move(*out));
}

template PyResult<PyRef> pairwise_square<float>(Call&);
template PyResult<PyRef> pairwise_square<double>(Call&);
template PyResult<PyRef> pairwise_condensed<float>(Call&);
template PyResult<PyRef> pairwise_condensed<double>(Call&);

}  // namespace py
