// Entry bodies of the baselines, isolation forest and the distance-based
// detectors. Every detector runs on the interruptible worker; its result is
// converted on the calling thread.
#include "outlier.hpp"

#include <cmath>
#include <functional>
#include <optional>

#include "numpy.hpp"
#include "outlier/detectors.hpp"
#include "outlier_frame.hpp"
#include "run.hpp"
#include "search.hpp"

namespace py {

// Consumes a detector's result and returns the tuple (scores, meta). The scores buffer is moved
// into the array without copying, and the dictionary carries the label, the direction flag and the
// five reference values.
template <class T>
PyResult<PyRef> outlier_result_to_tuple(outlier::OutlierResult<T>&& result) {
    PyRef scores = to_array_1d(std::move(result.scores));
    PyRef meta = expect_object(PyDict_New());
    // PyDict_SetItemString takes its own reference, so the value passed in drops its reference on
    // return and the dictionary alone keeps the object.
    auto set = [&](const char* key, PyRef value) -> bool { return PyDict_SetItemString(meta.get(), key, value.get()) == 0; };
    auto number = [](T v) { return expect_object(PyFloat_FromDouble(static_cast<double>(v))); };
    {
        PyRef label = expect_object(PyUnicode_FromStringAndSize(result.label.data(),
                                                                static_cast<Py_ssize_t>(result.label.size())));
        result.label = std::string();
        if (!set("label", std::move(label))) return fetch_error();
    }
    if (!set("ascending", PyRef::borrow(result.ascending ? Py_True : Py_False))) return fetch_error();
    if (!set("baseline", number(result.baseline))) return fetch_error();
    if (!set("minimum", number(result.minimum))) return fetch_error();
    if (!set("maximum", number(result.maximum))) return fetch_error();
    if (!set("theoretical_minimum", number(result.theoretical_minimum))) return fetch_error();
    if (!set("theoretical_maximum", number(result.theoretical_maximum))) return fetch_error();
    // PyTuple_Pack also adds references, so scores and meta can go out of scope normally
    // afterwards.
    PyObject* pair = PyTuple_Pack(2, scores.get(), meta.get());
    return expect_object(pair);
}

namespace {

// Passes an error from the run through untouched and turns a finished result into the Python
// tuple. The detectors that do not go through with_neighbourhood end here.
template <class T>
PyResult<PyRef> convert(PyResult<outlier::OutlierResult<T>>&& r) {
    if (!r) return std::move(r).error();
    return outlier_result_to_tuple(std::move(*r));
}

// The rows of `data` as contiguous rows (a copy when they are not).
template <class T, class F>
PyResult<PyRef> run_on_rows(const Array<T, 2>& data, F&& body) {
    // The closure refers to this local by reference, so the run must be over before this frame
    // returns. Rows already contiguous are viewed in place, in which case the caller's array
    // supplies the memory.
    const api::MaybeOwned<T> rows = api::ensure_contiguous(view_of(data));
    return convert<T>(run_interruptible([&]() -> api::Result<outlier::OutlierResult<T>> { return body(rows.view()); }));
}

}  // namespace

// Only the row count reaches the detector, so a 100 x 3 array gives n = 100 and its values are not
// read. The argument must still convert as a two-dimensional array of T.
template <class T>
PyResult<PyRef> zero_detector(Call& call) {
    auto data = call.arg<Array<T, 2>>("data");
    if (call.failed()) return call.take_error();
    const std::size_t n = data->shape[0];
    return convert<T>(
        run_interruptible([&]() -> api::Result<outlier::OutlierResult<T>> { return outlier::zero_scores<T>(n); }));
}

template <class T>
PyResult<PyRef> random_detector(Call& call) {
    auto data = call.arg<Array<T, 2>>("data");
    auto seed = call.arg<std::optional<std::uint64_t>>("seed");
    if (call.failed()) return call.take_error();
    const std::size_t n = data->shape[0];
    // A seed of None is replaced by 0, so leaving the seed out is the same as passing 0.
    const std::uint64_t s = seed->value_or(0);
    return convert<T>(run_interruptible(
        [&]() -> api::Result<outlier::OutlierResult<T>> { return outlier::random_scores<T>(n, s); }));
}

namespace {

// Shared body of the two detectors that measure rows against a reference point. It reads the
// arguments, resolves the distance name and calls detector(rows, dist) on contiguous rows.
template <class T, class F>
PyResult<PyRef> reference_distance(Call& call, F&& detector) {
    auto data = call.arg<Array<T, 2>>("data");
    auto distance = call.arg<LowerName>("distance");
    // Both arguments are read before the one failure check, and neither may be dereferenced until
    // it has passed.
    if (call.failed()) return call.take_error();
    auto kind = api::distance_kind_from_lowered(distance->text);
    // An unknown distance name returns here, before the rows are made contiguous or a run is
    // started.
    if (!kind) return from_core(kind.error());
    const auto& dist = api::shared_distance<T>(*kind);
    return run_on_rows<T>(*data, [&](const api::View2D<T>& rows) { return detector(rows, dist); });
}

}  // namespace

template <class T>
PyResult<PyRef> distance_from_center_detector(Call& call) {
    // The lambda's parameters are generic, so T is named explicitly in the call to the detector.
    return reference_distance<T>(call, [](const auto& rows, const auto& dist) {
        return outlier::distance_from_center<T>(rows, dist);
    });
}

template <class T>
PyResult<PyRef> distance_from_origin_detector(Call& call) {
    return reference_distance<T>(call, [](const auto& rows, const auto& dist) {
        return outlier::distance_from_origin<T>(rows, dist);
    });
}

// Checks the forest's parameters and the row count before run_on_rows, so a refused call neither
// copies the data nor starts a run. A subsample_size larger than the number of rows is not refused
// here but passed on as given.
template <class T>
PyResult<PyRef> isolation_forest_detector(Call& call) {
    auto data = call.arg<Array<T, 2>>("data");
    auto num_trees = call.arg<std::uint64_t>("num_trees");
    auto subsample_size = call.arg<std::uint64_t>("subsample_size");
    auto seed = call.arg<std::optional<std::uint64_t>>("seed");
    if (call.failed()) return call.take_error();
    // A forest without trees, or of trees grown from fewer than two rows,
    // scores nothing: refused rather than answered with NaN or no scores.
    if (*num_trees == 0) return PyErr::lazy(PyExc_ValueError, "num_trees must be at least 1");
    if (*subsample_size < 2) return PyErr::lazy(PyExc_ValueError, "subsample_size must be at least 2");
    // The largest accepted count is 2^32 - 1 = 4294967295 rows.
    if (data->shape[0] >= (std::size_t{1} << 32))
        return PyErr::lazy(PyExc_ValueError, "isolation forest takes fewer than 2^32 rows");
    // The numbers are copied into plain locals, so the closure does not reach into the converted
    // arguments. An absent seed becomes 0, as in random_detector.
    const std::uint64_t trees = *num_trees, size = *subsample_size, s = seed->value_or(0);
    return run_on_rows<T>(*data, [&](const api::View2D<T>& rows) {
        return outlier::isolation_forest<T>(rows, trees, size, s);
    });
}

// The neighbourhood detectors share this pattern. with_neighbourhood gets the names of the numeric
// arguments, and the lambda fetches each value by its position in that list, so "k" is a.count(0).
// Reordering the names means changing the indices too.
template <class T>
PyResult<PyRef> knn_outlier_detector(Call& call) {
    return with_neighbourhood<T>(call, {"k"}, [](const auto& nb, const NumberArgs& a) {
        return outlier::knn_outlier<T>(nb, a.count(0));
    });
}

template <class T>
PyResult<PyRef> weighted_knn_detector(Call& call) {
    return with_neighbourhood<T>(call, {"k"}, [](const auto& nb, const NumberArgs& a) {
        return outlier::weighted_knn<T>(nb, a.count(0));
    });
}

template <class T>
PyResult<PyRef> knn_distance_deviation_detector(Call& call) {
    return with_neighbourhood<T>(call, {"k"}, [](const auto& nb, const NumberArgs& a) {
        return outlier::knn_distance_deviation<T>(nb, a.count(0));
    });
}

template <class T>
PyResult<PyRef> local_isolation_coefficient_detector(Call& call) {
    return with_neighbourhood<T>(call, {"k"}, [](const auto& nb, const NumberArgs& a) {
        return outlier::local_isolation_coefficient<T>(nb, a.count(0));
    });
}

// The ":f" suffix goes with values fetched through real() instead of count(). The distance d is
// cast to T, so for float data it is rounded to single precision before it is used.
template <class T>
PyResult<PyRef> db_outlier_score_detector(Call& call) {
    return with_neighbourhood<T>(call, {"d:f"}, [](const auto& nb, const NumberArgs& a) {
        return outlier::db_outlier_score<T>(nb, static_cast<T>(a.real(0)));
    });
}

template <class T>
PyResult<PyRef> db_outlier_detection_detector(Call& call) {
    // Here d is number 0 and is narrowed to T, while p is number 1 and stays a double.
    return with_neighbourhood<T>(call, {"d:f", "p:f"}, [](const auto& nb, const NumberArgs& a) {
        return outlier::db_outlier_detection<T>(nb, static_cast<T>(a.real(0)), a.real(1));
    });
}

template <class T>
PyResult<PyRef> odin_detector(Call& call) {
    return with_neighbourhood<T>(call, {"k"}, [](const auto& nb, const NumberArgs& a) {
        return outlier::odin<T>(nb, a.count(0));
    });
}

// Passes a second callback that looks at the numbers alone. A returned error refuses the call, and
// nullopt lets it go on.
template <class T>
PyResult<PyRef> dwof_detector(Call& call) {
    return with_neighbourhood<T>(
        call, {"k", "delta:f"},
        [](const auto& nb, const NumberArgs& a) {
            return outlier::dwof<T>(nb, a.count(0), static_cast<T>(a.real(1)));
        },
        [](const NumberArgs& a) -> std::optional<PyErr> {
            // With |delta| <= 1 the windows never widen and the iterations
            // could go on for ever; a NaN delta widens nothing either.
            const T delta = static_cast<T>(a.real(1));
            // Written as a negated condition because both comparisons are false for NaN, which is
            // therefore refused too. Testing delta >= -1 && delta <= 1 instead would let NaN
            // through.
            if (!(delta > T(1) || delta < T(-1)))
                return PyErr::lazy(PyExc_ValueError, "delta must be greater than 1 or less than -1");
            return std::nullopt;
        });
}

template <class T>
PyResult<PyRef> lof_detector(Call& call) {
    return with_neighbourhood<T>(call, {"k"}, [](const auto& nb, const NumberArgs& a) {
        return outlier::lof<T>(nb, a.count(0));
    });
}

template <class T>
PyResult<PyRef> simplified_lof_detector(Call& call) {
    return with_neighbourhood<T>(call, {"k"}, [](const auto& nb, const NumberArgs& a) {
        return outlier::simplified_lof<T>(nb, a.count(0));
    });
}

// Takes two neighbour counts, with krefer as number 0 and kreach as number 1. Both are counts, so
// swapping the indices would still compile and would silently exchange their roles.
template <class T>
PyResult<PyRef> flexible_lof_detector(Call& call) {
    return with_neighbourhood<T>(call, {"krefer", "kreach"}, [](const auto& nb, const NumberArgs& a) {
        return outlier::flexible_lof<T>(nb, a.count(0), a.count(1));
    });
}

template <class T>
PyResult<PyRef> ldof_detector(Call& call) {
    return with_neighbourhood<T>(call, {"k"}, [](const auto& nb, const NumberArgs& a) {
        return outlier::ldof<T>(nb, a.count(0));
    });
}

// Instantiates the entries for one element type, because their bodies are visible only in this
// source file. An entry left out of the list compiles here but fails to link where it is used.
#define VN_OUTLIER_ENTRIES(T)                                                          \
    template PyResult<PyRef> outlier_result_to_tuple<T>(outlier::OutlierResult<T>&&); \
    template PyResult<PyRef> zero_detector<T>(Call&);                                 \
    template PyResult<PyRef> random_detector<T>(Call&);                               \
    template PyResult<PyRef> distance_from_center_detector<T>(Call&);                 \
    template PyResult<PyRef> distance_from_origin_detector<T>(Call&);                 \
    template PyResult<PyRef> isolation_forest_detector<T>(Call&);                     \
    template PyResult<PyRef> knn_outlier_detector<T>(Call&);                          \
    template PyResult<PyRef> weighted_knn_detector<T>(Call&);                         \
    template PyResult<PyRef> knn_distance_deviation_detector<T>(Call&);               \
    template PyResult<PyRef> local_isolation_coefficient_detector<T>(Call&);          \
    template PyResult<PyRef> db_outlier_score_detector<T>(Call&);                     \
    template PyResult<PyRef> db_outlier_detection_detector<T>(Call&);                 \
    template PyResult<PyRef> odin_detector<T>(Call&);                                 \
    template PyResult<PyRef> dwof_detector<T>(Call&);                                 \
    template PyResult<PyRef> lof_detector<T>(Call&);                                  \
    template PyResult<PyRef> simplified_lof_detector<T>(Call&);                       \
    template PyResult<PyRef> flexible_lof_detector<T>(Call&);                         \
    template PyResult<PyRef> ldof_detector<T>(Call&);
VN_OUTLIER_ENTRIES(float)
VN_OUTLIER_ENTRIES(double)
#undef VN_OUTLIER_ENTRIES

}  // namespace py
