// Entries of the hierarchical algorithms that work without a distance
// matrix. Arguments are converted and checked on the calling thread; the
// computation runs on an interruptible worker and its merge history becomes
// a MergeHistoryF32/F64 object.
#include "hierarchical_dataspace.hpp"

#include <optional>
#include <string>

#include "api/distance.hpp"
#include "cluster/hierarchical/dataspace/pointer_algorithms.hpp"
#include "hierarchical.hpp"
#include "run.hpp"

namespace py {

namespace hc = cluster::hierarchical;

namespace {

enum class PointerAlgorithm { Slink, Clink };

// (data, distance): "precomputed" (ASCII case folded) reads a condensed
// vector or a square matrix; anything else names the distance of the rows.
// A bad array is reported before a bad distance name.
template <class T, PointerAlgorithm A>
PyResult<PyRef> pointer_entry(Call& call) {
    auto data = call.arg<AnyObject>("data");
    auto distance_text = call.arg<std::string>("distance");
    if (call.failed()) return call.take_error();
    PyRef held;
    std::optional<hc::MatrixInput<T>> input;
    if (api::is_precomputed(*distance_text)) {
        auto pre = condensed_from_precomputed<T>(data->obj);
        if (!pre) return std::move(pre).error();
        held = std::move(pre->owner);
        input.emplace(std::move(pre->matrix));
    } else {
        auto array = Convert<Array<T, 2>>::from(data->obj);
        if (!array) return std::move(array).error();
        auto lowered = Convert<LowerName>::from(call.raw("distance"));
        if (!lowered) return std::move(lowered).error();
        auto kind = api::distance_kind_from_lowered(lowered->text);
        if (!kind) return from_core(kind.error());
        input.emplace(hc::RowsWithDistance<T>{view_of(*array), *kind});
        held = std::move(array->owner);
    }
    auto out = run_interruptible([&] {
        if constexpr (A == PointerAlgorithm::Slink) return hc::slink<T>(*input);
        else return hc::clink<T>(*input);
    });
    if (!out) return std::move(out).error();
    return merge_history_object(std::move(*out));
}

}  // namespace

template <class T>
PyResult<PyRef> slink(Call& call) {
    return pointer_entry<T, PointerAlgorithm::Slink>(call);
}

template <class T>
PyResult<PyRef> clink(Call& call) {
    return pointer_entry<T, PointerAlgorithm::Clink>(call);
}

#define VN_DATASPACE_ENTRIES(T)                  \
    template PyResult<PyRef> slink<T>(Call&);    \
    template PyResult<PyRef> clink<T>(Call&);
VN_DATASPACE_ENTRIES(float)
VN_DATASPACE_ENTRIES(double)
#undef VN_DATASPACE_ENTRIES

}  // namespace py
