/*
 * Turns a Python call of a k-means variant into a run of the C++ algorithm and its result back
 * into a tuple. Each entry converts all arguments first, records explanations for checks that the
 * run may fail, resolves the shared parameters through run_request, and then computes inside
 * run_interruptible. The variant is a template argument, so the choice of extra numbers and of
 * algorithm is made at compile time. The data view and the request live in the entry's frame and
 * must outlast the run.
 */
#include "kmeans_variants.hpp"

#include <cmath>

#include "cluster/kmeans/variants.hpp"
#include "numpy.hpp"
#include "run.hpp"

namespace py {

namespace km = cluster::kmeans;

namespace {

// The run request of a call: the data view, the resolved initialisation
// (its ValueError on a bad init) and the parameters, tol in T.
template <class T>
PyResult<km::KMeansRun<T>> run_request(const api::View2D<T>& view, const KMeansParamsValue& p) {
    // The column count of the data is the d that an array init must match. k and max_iter are
    // copied into the request, while the view still points at the caller's data. With T = float,
    // tol is rounded to the nearest float here.
    auto init = resolve_init<T>(p, view.cols);
    if (!init) return std::move(init).error();
    return km::KMeansRun<T>{view, std::move(*init), p.k, p.max_iter, static_cast<T>(p.tol)};
}

}  // namespace

// The extra numbers sit in optionals that stay empty for variants without them. The branch that
// fills one and the branch that dereferences it test the same V, so the two lists must be changed
// together.
template <class T, VariantKind V>
PyResult<PyRef> kmeans_variant_entry(Call& call) {
    auto data = call.arg<Array<T, 2>>("data");
    auto params = call.arg<ClassArg<KMeansParamsClass>>("params");
    // The extra numbers in signature order; alpha of trimmed k-means is
    // taken in the function's own precision, like every other number.
    std::optional<T> first, second;
    std::optional<std::uint64_t> steps;
    if constexpr (V == VariantKind::TKMeans) first = call.arg<T>("alpha");
    if constexpr (V == VariantKind::KHarmonic) first = call.arg<T>("p");
    if constexpr (V == VariantKind::KGMedians) {
        first = call.arg<T>("gamma");
        second = call.arg<T>("alpha");
    }
    if constexpr (V == VariantKind::KGeometric || V == VariantKind::KGeometricSH)
        steps = call.arg<std::uint64_t>("steps");
    if (call.failed()) return call.take_error();
    // Reading params is allowed only after the failed() test above. The explain calls stop nothing
    // here; they record facts for a later failure, and control goes on to the run.
    explain_count(call, "k", params->borrow->k, data->shape[0]);
    if constexpr (V == VariantKind::KHarmonic) {
        // An infinite exponent makes every distance's power 0 or infinite
        // and every centre NaN; a p not above 0 fails the run's own check.
        if (std::isinf(*first) && *first > T(0)) return refused_number("p", static_cast<double>(*first), "finite");
        // Negative infinity gets past the test above, which looks for the positive one only, and
        // is covered here as a p that is not above 0.
        explain_above(call, "p", static_cast<double>(*first), 0.0, "");
    }
    if constexpr (V == VariantKind::KGMedians) {
        // A step size that is not a number or infinite moves every centre
        // to NaN.
        if (!std::isfinite(*first)) return refused_number("gamma", static_cast<double>(*first), "a finite number");
    }
    auto prepared = run_request<T>(view_of(*data), *params->borrow);
    if (!prepared) return std::move(prepared).error();
    km::KMeansRun<T>& request = *prepared;
    // Just one of these branches is compiled for a given V, so the lambda has a single return. A
    // new VariantKind needs a branch here and a line in the instantiation list at the end.
    auto out = run_interruptible([&]() -> api::Result<km::KMeansResult<T>> {
        if constexpr (V == VariantKind::KMedians) return km::kmedians<T>(request);
        if constexpr (V == VariantKind::TKMeans) return km::tkmeans<T>(request, *first);
        if constexpr (V == VariantKind::KHarmonic) return km::kharmonic<T>(request, *first);
        if constexpr (V == VariantKind::KGMedians) return km::kgmedians<T>(request, *first, *second);
        if constexpr (V == VariantKind::KGeometric) return km::kgeometric<T>(request, *steps);
        if constexpr (V == VariantKind::KGeometricSH) return km::kgeometric_sh<T>(request, *steps);
    });
    if (!out) return std::move(out).error();
    return kmeans_result_to_tuple(std::move(*out));
}

// Follows the same steps as kmeans_variant_entry but builds its own tuple, because memberships and
// an objective take the place of the inertia and the secondary result.
template <class T>
PyResult<PyRef> fuzzy_lloyd_entry(Call& call) {
    auto data = call.arg<Array<T, 2>>("data");
    auto params = call.arg<ClassArg<KMeansParamsClass>>("params");
    auto m = call.arg<T>("m");
    if (call.failed()) return call.take_error();
    explain_count(call, "k", params->borrow->k, data->shape[0]);
    explain_above(call, "m", static_cast<double>(*m), 1.0, "2 is usual");
    auto prepared = run_request<T>(view_of(*data), *params->borrow);
    if (!prepared) return std::move(prepared).error();
    km::KMeansRun<T>& request = *prepared;
    auto out = run_interruptible([&] { return km::fuzzy_cmeans<T>(request, *m); });
    if (!out) return std::move(out).error();
    km::FuzzyCMeansResult<T>& r = *out;
    // The dimensions are read before the membership data is moved out below.
    const std::size_t n = r.memberships.rows, k = r.memberships.cols;
    PyRef centers = to_array_2d(std::move(r.centers.data), r.centers.rows, r.centers.cols);
    PyRef memberships = to_array_2d(std::move(r.memberships.data), n, k);
    // The labels are copied element by element into int64, so the array's dtype does not depend on
    // the label type of the result.
    PyRef labels = to_array_1d(std::vector<std::int64_t>(r.labels.begin(), r.labels.end()));
    PyRef n_iter = expect_object(PyLong_FromUnsignedLongLong(r.n_iter));
    PyRef objective = expect_object(PyFloat_FromDouble(static_cast<double>(r.objective)));
    // All five items exist before the tuple is made. PyTuple_SET_ITEM takes over each reference,
    // which is why every item is released into it.
    PyRef tuple = expect_object(PyTuple_New(5));
    PyTuple_SET_ITEM(tuple.get(), 0, centers.release());
    PyTuple_SET_ITEM(tuple.get(), 1, memberships.release());
    PyTuple_SET_ITEM(tuple.get(), 2, labels.release());
    PyTuple_SET_ITEM(tuple.get(), 3, n_iter.release());
    PyTuple_SET_ITEM(tuple.get(), 4, objective.release());
    return tuple;
}

// Each use instantiates one variant for both float and double; a variant left out here would fail
// at link time.
#define VN_VARIANT_ENTRY(V)                                                \
    template PyResult<PyRef> kmeans_variant_entry<float, VariantKind::V>(Call&); \
    template PyResult<PyRef> kmeans_variant_entry<double, VariantKind::V>(Call&);
VN_VARIANT_ENTRY(KMedians)
VN_VARIANT_ENTRY(TKMeans)
VN_VARIANT_ENTRY(KHarmonic)
VN_VARIANT_ENTRY(KGMedians)
VN_VARIANT_ENTRY(KGeometric)
VN_VARIANT_ENTRY(KGeometricSH)
#undef VN_VARIANT_ENTRY
template PyResult<PyRef> fuzzy_lloyd_entry<float>(Call&);
template PyResult<PyRef> fuzzy_lloyd_entry<double>(Call&);

}  // namespace py
