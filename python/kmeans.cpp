// Entry bodies of the k-means functions with the signature (data, params).
#include "kmeans.hpp"

#include "numpy.hpp"
#include "run.hpp"

namespace py {

// Consumes the result and returns (centers, labels, n_iter, inertia, secondary). Callers unpack by
// position, so the order is part of the interface.
template <class T>
PyResult<PyRef> kmeans_result_to_tuple(cluster::kmeans::KMeansResult<T>&& result) {
    // The shape is read before the next step moves the centre data away.
    const std::size_t k = result.centers.rows;
    const std::size_t d = result.centers.cols;
    PyRef centers = to_array_2d(std::move(result.centers.data), k, d);
    // Labels are copied into 64-bit integers so that the Python array has one fixed type.
    std::vector<std::int64_t> labels(result.labels.begin(), result.labels.end());
    result.labels = {};
    PyRef label_array = to_array_1d(std::move(labels));
    PyRef n_iter = expect_object(PyLong_FromUnsignedLongLong(result.n_iter));
    // A value the algorithm did not compute becomes None, not 0, so callers can tell the two
    // apart.
    auto optional_float = [](const std::optional<T>& v) {
        return v ? expect_object(PyFloat_FromDouble(static_cast<double>(*v))) : PyRef::borrow(Py_None);
    };
    PyRef inertia = optional_float(result.inertia);
    PyRef secondary = optional_float(result.secondary);
    PyRef tuple = expect_object(PyTuple_New(5));
    // PyTuple_SET_ITEM takes over the reference it is given, hence `release()`; passing `get()`
    // would drop each object twice.
    PyTuple_SET_ITEM(tuple.get(), 0, centers.release());
    PyTuple_SET_ITEM(tuple.get(), 1, label_array.release());
    PyTuple_SET_ITEM(tuple.get(), 2, n_iter.release());
    PyTuple_SET_ITEM(tuple.get(), 3, inertia.release());
    PyTuple_SET_ITEM(tuple.get(), 4, secondary.release());
    return tuple;
}

// The algorithm is a template argument, so each Python function gets its own instantiation of this
// body.
template <class T, cluster::kmeans::Algorithm A>
PyResult<PyRef> kmeans_entry(Call& call) {
    auto data = call.arg<Array<T, 2>>("data");
    auto params = call.arg<ClassArg<KMeansParamsClass>>("params");
    if (call.failed()) return call.take_error();
    const KMeansParamsValue& p = *params->borrow;
    const api::View2D<T> view = view_of(*data);
    // Leaves a note about k against the row count before anything that may fail.
    explain_count(call, "k", p.k, view.rows);
    auto init = resolve_init<T>(p, view.cols);
    if (!init) return std::move(init).error();
    // The tolerance is narrowed to the data's precision here, so a float run compares in float.
    cluster::kmeans::KMeansRun<T> request{view, std::move(*init), p.k, p.max_iter, static_cast<T>(p.tol)};
    auto out = run_interruptible([&] { return cluster::kmeans::run<T>(A, request); });
    if (!out) return std::move(out).error();
    return kmeans_result_to_tuple(std::move(*out));
}

template PyResult<PyRef> kmeans_result_to_tuple<float>(cluster::kmeans::KMeansResult<float>&&);
template PyResult<PyRef> kmeans_result_to_tuple<double>(cluster::kmeans::KMeansResult<double>&&);

// The argument already includes `Algorithm::`, and the macro puts the namespace before it. A new
// algorithm needs one more line below to be linkable.
#define VN_KMEANS_ENTRY(A)                                                  \
    template PyResult<PyRef> kmeans_entry<float, cluster::kmeans::A>(Call&); \
    template PyResult<PyRef> kmeans_entry<double, cluster::kmeans::A>(Call&);
VN_KMEANS_ENTRY(Algorithm::Lloyd)
VN_KMEANS_ENTRY(Algorithm::LloydNaive)
VN_KMEANS_ENTRY(Algorithm::LloydBlas)
VN_KMEANS_ENTRY(Algorithm::MacQueen)
VN_KMEANS_ENTRY(Algorithm::HartiganWong)
VN_KMEANS_ENTRY(Algorithm::HartiganWongQuick)
VN_KMEANS_ENTRY(Algorithm::Elkan)
VN_KMEANS_ENTRY(Algorithm::SimpElkan)
VN_KMEANS_ENTRY(Algorithm::Hamerly)
VN_KMEANS_ENTRY(Algorithm::SimpHamerly)
VN_KMEANS_ENTRY(Algorithm::Exponion)
VN_KMEANS_ENTRY(Algorithm::Shallot)
#undef VN_KMEANS_ENTRY

}  // namespace py
