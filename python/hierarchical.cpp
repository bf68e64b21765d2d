// Entries of the matrix-based hierarchical algorithms and the reading of
// precomputed distance input. Each entry checks its arguments in a fixed
// order (linkage text, distance text, linkage name, then the input), runs
// the algorithm on an interruptible worker and returns a merge history.
#include "hierarchical.hpp"

#include <string>

#include "api/distance.hpp"
#include "cluster/hierarchical/agnes.hpp"
#include "cluster/hierarchical/anderberg.hpp"
#include "cluster/hierarchical/muellner.hpp"
#include "cluster/hierarchical/nn_chain.hpp"
#include "cluster/hierarchical/linkage/linkage.hpp"
#include "run.hpp"

namespace py {

namespace hc = cluster::hierarchical;

// The dimension count is read first and decides which array conversion is tried: 1 means
// condensed, 2 means square, and any other count, 0 included, reaches the last error. The result
// pairs the borrowed matrix with the reference that keeps its memory alive, so a caller must not
// keep the matrix alone.
template <class T>
PyResult<PrecomputedInput<T>> condensed_from_precomputed(PyObject* data) {
    PyRef ndim_obj = PyRef::steal(PyObject_GetAttrString(data, "ndim"));
    if (!ndim_obj) return fetch_error();
    auto ndim = Convert<std::uint64_t>::from(ndim_obj.get());
    if (!ndim) return std::move(ndim).error();
    if (*ndim == 1) {
        auto array = Convert<Array<T, 1>>::from(data);
        if (!array) return name_argument("data", std::move(array).error());
        const std::size_t length = array->shape[0];
        // Recovers n from the length and gives nothing when no n fits. Length 6 gives n = 4, since
        // 4*3/2 = 6; length 5 is refused because n = 3 needs 3 values and n = 4 needs 6.
        auto n = hc::condensed_points(length);
        if (!n)
            return PyErr::lazy(PyExc_ValueError, "condensed distance vector length " + std::to_string(length) +
                                                     " is not n*(n-1)/2 for any n>=2");
        // Read in place through the stride (an unaligned vector arrives as
        // an aligned copy).
        auto matrix = hc::CondensedDistanceMatrix<T>::borrow_scipy(array->data, *n, array->strides[0]);
        // Moving the owner hands over the reference and leaves the array's elements where they
        // are, so the pointer already stored in the matrix stays valid.
        return PrecomputedInput<T>{std::move(array->owner), std::move(matrix)};
    }
    if (*ndim == 2) {
        auto array = Convert<Array<T, 2>>::from(data);
        if (!array) return name_argument("data", std::move(array).error());
        // Tested before the borrow, because the condensed form has a single n for both rows and
        // columns; a 3 by 4 array stops here.
        if (array->shape[0] != array->shape[1])
            return PyErr::lazy(PyExc_ValueError, "precomputed distance matrix must be square");
        auto matrix = hc::CondensedDistanceMatrix<T>::borrow_square(view_of(*array));
        return PrecomputedInput<T>{std::move(array->owner), std::move(matrix)};
    }
    return PyErr::lazy(PyExc_ValueError, "precomputed data must be a 1D condensed vector or 2D square matrix");
}

// Fills two outputs that belong together: `input` may point into the array that `held` references,
// so the caller has to keep `held` for as long as it uses `input`. The bool is true on each
// success and carries no further meaning; failures travel as the error.
template <class T>
PyResult<bool> read_matrix_input(Call& call, PyObject* data, const std::string& distance_text, PyRef& held,
                                 std::optional<cluster::hierarchical::MatrixInput<T>>& input) {
    // Tested before any name lookup, so "precomputed" is not searched for among the distance kinds
    // and the data may then be one-dimensional.
    if (api::is_precomputed(distance_text)) {
        auto pre = condensed_from_precomputed<T>(data);
        if (!pre) return std::move(pre).error();
        held = std::move(pre->owner);
        input.emplace(std::move(pre->matrix));
        return true;
    }
    auto array = Convert<Array<T, 2>>::from(data);
    if (!array)
        return name_array_argument("data", data, std::move(array).error(),
                                   "a condensed distance vector is read only with distance=\"precomputed\"; "
                                   "points go one per row in a 2-D array");
    // The name is converted only after the array has been accepted, which makes a bad array the
    // first error reported when both are wrong.
    auto lowered = Convert<LowerName>::from(call.raw("distance"));
    if (!lowered) return std::move(lowered).error();
    auto kind = api::distance_kind_from_lowered(lowered->text);
    if (!kind) return from_core(kind.error());
    // The view is taken while `array` still holds its owner; the reference moves to `held` on the
    // next line, so the rows stay referenced after `array` goes out of scope.
    input.emplace(hc::RowsWithDistance<T>{view_of(*array), *kind});
    held = std::move(array->owner);
    return true;
}

namespace {

enum class Algorithm { Agnes, Anderberg, NnChain, Muellner };

// A is a template argument, so just one of the four calls is compiled into each instantiation and
// no choice is left at run time.
template <class T, Algorithm A>
api::Result<hc::MergeHistory<T>> run_algorithm(hc::Linkage linkage, const hc::MatrixInput<T>& input) {
    if constexpr (A == Algorithm::Agnes) return hc::run_agnes(linkage, input);
    if constexpr (A == Algorithm::Anderberg) return hc::run_anderberg(linkage, input);
    if constexpr (A == Algorithm::NnChain) return hc::run_nn_chain(linkage, input);
    if constexpr (A == Algorithm::Muellner) return hc::run_muellner(linkage, input);
}

// The common body of the matrix entries (data, linkage, distance).
template <class T, Algorithm A>
PyResult<PyRef> matrix_entry(Call& call) {
    auto data = call.arg<AnyObject>("data");
    auto linkage_text = call.arg<std::string>("linkage");
    auto distance_text = call.arg<std::string>("distance");
    // All three arguments are fetched before this single test. The dereferences below rely on it,
    // since a failed conversion leaves its value unset.
    if (call.failed()) return call.take_error();
    const auto linkage = hc::linkage_from_lowered(hc::ascii_lower(*linkage_text));
    if (!linkage) return PyErr::lazy(PyExc_ValueError, std::string(hc::kUnsupportedLinkage));

    // Declared before `input` so that it is destroyed after it: locals go in reverse order, and
    // the borrowed matrix or rows must not outlive the array.
    PyRef held;
    std::optional<hc::MatrixInput<T>> input;
    if (auto read = read_matrix_input<T>(call, data->obj, *distance_text, held, input); !read)
        return std::move(read).error();
    // The lambda captures by reference, so `linkage`, `input` and `held` have to stay in this
    // frame until the run has returned.
    auto out = run_interruptible([&] { return run_algorithm<T, A>(*linkage, *input); });
    if (!out) return std::move(out).error();
    return merge_history_object(std::move(*out));
}

}  // namespace

template <class T>
PyResult<PyRef> agnes(Call& call) {
    return matrix_entry<T, Algorithm::Agnes>(call);
}

template <class T>
PyResult<PyRef> anderberg(Call& call) {
    return matrix_entry<T, Algorithm::Anderberg>(call);
}

template <class T>
PyResult<PyRef> nn_chain(Call& call) {
    return matrix_entry<T, Algorithm::NnChain>(call);
}

template <class T>
PyResult<PyRef> muellner(Call& call) {
    return matrix_entry<T, Algorithm::Muellner>(call);
}

// The template bodies live in this source file, so other sources can link only to the types
// instantiated here. A further element type needs its own line for each function.
template PyResult<PrecomputedInput<float>> condensed_from_precomputed<float>(PyObject*);
template PyResult<PrecomputedInput<double>> condensed_from_precomputed<double>(PyObject*);
template PyResult<bool> read_matrix_input<float>(Call&, PyObject*, const std::string&, PyRef&,
                                                std::optional<hc::MatrixInput<float>>&);
template PyResult<bool> read_matrix_input<double>(Call&, PyObject*, const std::string&, PyRef&,
                                                 std::optional<hc::MatrixInput<double>>&);
template PyResult<PyRef> agnes<float>(Call&);
template PyResult<PyRef> agnes<double>(Call&);
template PyResult<PyRef> anderberg<float>(Call&);
template PyResult<PyRef> anderberg<double>(Call&);
template PyResult<PyRef> nn_chain<float>(Call&);
template PyResult<PyRef> nn_chain<double>(Call&);
template PyResult<PyRef> muellner<float>(Call&);
template PyResult<PyRef> muellner<double>(Call&);

}  // namespace py
