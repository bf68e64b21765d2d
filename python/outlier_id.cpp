// LID and IDOS run on the calling thread (a failed check there stays an
// internal failure of the call), which watches the signals while their
// per-point loops run on the shared pool; SOS, kNN-SOS and ISOS run on the
// interruptible worker.
#include "outlier_id.hpp"

#include <cmath>
#include <optional>
#include <string_view>

#include "api/interrupt.hpp"
#include "intrinsicdimensionality/estimators.hpp"
#include "numpy.hpp"
#include "outlier.hpp"
#include "outlier/id/detectors.hpp"
#include "outlier_frame.hpp"
#include "run.hpp"
#include "search.hpp"

namespace py {

namespace {

// data, the counts in `counts`, estimator (None: agg_hill), distance, index:
// converted, the names resolved (the distance first), the index checked
// against the data; then body(estimator, neighbourhood, counts) runs.
template <class T, class Body>
PyResult<PyRef> with_estimator(Call& call, std::initializer_list<std::string_view> counts, Body&& body) {
    auto data = call.arg<Array<T, 2>>("data");
    NumberArgs numbers;
    // convert stops at the first parameter that fails and leaves the later positions unfilled; the
    // failed() test below returns before a body can read them.
    if (!call.failed()) numbers.convert(call, counts);
    auto estimator = call.arg<std::optional<LowerName>>("estimator");
    auto distance = call.arg<LowerName>("distance");
    auto index = call.arg<IndexArg>("index");
    if (call.failed()) return call.take_error();
    // largest_k covers all counts whose names begin with 'k'. With k_c=20 and k_r=30 it is k_r
    // with 30; on a tie the first name stays.
    explain_index_use<T>(call, *index->borrow, IndexUse::Neighbourhoods, numbers.largest_k());
    auto kind = api::distance_kind_from_lowered(distance->text);
    if (!kind) return from_core(kind.error());
    // The view points into `estimator` or at the literal, both of which outlive the parse.
    auto chosen = idim::parse_id_estimator(estimator->has_value() ? std::string_view((*estimator)->text)
                                                                   : std::string_view("agg_hill"));
    if (!chosen) return from_core(chosen.error());
    auto rows = check_index_fits(*index->borrow, *data, *kind);
    if (!rows) return std::move(rows).error();
    // The context is built on a view of `rows`, so `rows` has to stay alive until the body
    // returns.
    const search::SearchContext<T> context(rows->view(), &api::shared_distance<T>(*kind));
    const SearchIndexValue& value = *index->borrow;
    // The index is fetched through a callback that is not called here. It captures `value` by
    // reference, as the neighbourhood relies on locals of this frame: a body must finish all work
    // with `nb` before it returns.
    const outlier::Neighbourhood<T> nb{context,
                                       [&]() -> const search::SearchIndex<T>& { return typed_index<T>(value); }};
    return body(*chosen, nb, numbers);
}

}  // namespace

template <class T>
PyResult<PyRef> local_intrinsic_dimensionality_detector(Call& call) {
    return with_estimator<T>(
        call, {"k"}, [](idim::IdEstimator e, const auto& nb, const NumberArgs& a) -> PyResult<PyRef> {
            // Unlike the bodies that go through with_neighbourhood, this one picks its own way of
            // running; with_estimator leaves that choice to the body.
            auto r = run_in_place([&]() { return outlier::lid_scores<T>(e, nb, a.count(0)); });
            if (!r) return std::move(r).error();
            return outlier_result_to_tuple(std::move(*r));
        });
}

template <class T>
PyResult<PyRef> intrinsic_dimensionality_outlier_score_detector(Call& call) {
    return with_estimator<T>(
        call, {"k_c", "k_r"}, [](idim::IdEstimator e, const auto& nb, const NumberArgs& a) -> PyResult<PyRef> {
            // Position 0 is k_c and position 1 is k_r, in the order of the spec list above.
            auto r = run_in_place([&]() { return outlier::idos_scores<T>(e, nb, a.count(0), a.count(1)); });
            if (!r) return std::move(r).error();
            return outlier_result_to_tuple(std::move(*r));
        });
}

template <class T>
PyResult<PyRef> stochastic_outlier_selection_detector(Call& call) {
    return with_neighbourhood<T>(
        call, {"perplexity:f"},
        [](const auto& nb, const NumberArgs& a) { return outlier::sos_scores<T>(nb, a.real(0)); },
        [](const NumberArgs& a) -> std::optional<PyErr> {
            // No entropy search can aim at ln of a perplexity that is not a
            // positive number.
            const double h = a.real(0);
            // NaN fails h > 0 as zero and negatives do, and isfinite turns away +infinity. A value
            // such as 0.5 passes.
            if (h > 0 && std::isfinite(h)) return std::nullopt;
            return PyErr::lazy(PyExc_ValueError, "perplexity must be positive finite");
        });
}

template <class T>
PyResult<PyRef> knn_sos_detector(Call& call) {
    return with_neighbourhood<T>(call, {"k"}, [](const auto& nb, const NumberArgs& a) {
        return outlier::knn_sos_scores<T>(nb, a.count(0));
    });
}

template <class T>
PyResult<PyRef> intrinsic_sos_detector(Call& call) {
    // Shares the estimator handling with LID and IDOS, but starts the interruptible worker itself.
    // The lambda captures by reference, which holds because run_interruptible is waited for inside
    // the body, while `nb` still exists.
    return with_estimator<T>(call, {"k"}, [](idim::IdEstimator e, const auto& nb, const NumberArgs& a) -> PyResult<PyRef> {
        const std::uint64_t k = a.count(0);
        auto result = run_interruptible([&]() { return outlier::isos_scores<T>(e, nb, k); });
        if (!result) return std::move(result).error();
        return outlier_result_to_tuple(std::move(*result));
    });
}

// The registration table takes the addresses of these entries from another source file, so both
// precisions have to be instantiated where the templates are defined.
#define VN_OUTLIER_ID_ENTRIES(T)                                                       \
    template PyResult<PyRef> local_intrinsic_dimensionality_detector<T>(Call&);        \
    template PyResult<PyRef> intrinsic_dimensionality_outlier_score_detector<T>(Call&); \
    template PyResult<PyRef> stochastic_outlier_selection_detector<T>(Call&);          \
    template PyResult<PyRef> knn_sos_detector<T>(Call&);                               \
    template PyResult<PyRef> intrinsic_sos_detector<T>(Call&);
VN_OUTLIER_ID_ENTRIES(float)
VN_OUTLIER_ID_ENTRIES(double)
#undef VN_OUTLIER_ID_ENTRIES

}  // namespace py
