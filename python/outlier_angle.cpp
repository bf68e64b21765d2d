// Entry bodies of the angle-based, subspace and correlation outlier
// detectors. Option names are parsed on the calling thread (the distance
// first, even where it is not used); the detector runs on the interruptible
// worker on rows made contiguous.
#include "outlier_angle.hpp"

#include <optional>
#include <string>

#include "numpy.hpp"
#include "outlier.hpp"
#include "outlier/angle.hpp"
#include "outlier_frame.hpp"
#include "run.hpp"

namespace py {

namespace {

// Both callers get the same refusal: lb_abod_entry and abod_detector use the parsed value, while
// fast_abod_detector calls this only as a check.
PyResult<outlier::AbodKernel> parse_kernel(const std::string& name) {
    if (auto kernel = outlier::abod_kernel_from_name(name)) return *kernel;
    return PyErr::lazy(PyExc_ValueError,
                       "unknown ABOD kernel '" + name + "', valid values: poly2, poly3, linear");
}

// `body` receives a contiguous view and returns the detector's result. Both the rows and the
// captured values stay on this stack frame while the worker reads them, so nothing here may return
// before run_interruptible does.
template <class T, class F>
PyResult<PyRef> run_rows(const Array<T, 2>& data, F&& body) {
    // MaybeOwned has to stay a named local: the view handed to the body refers to what it holds.
    const api::MaybeOwned<T> rows = api::ensure_contiguous(view_of(data));
    auto result = run_interruptible([&]() -> api::Result<outlier::OutlierResult<T>> { return body(rows.view()); });
    if (!result) return std::move(result).error();
    return outlier_result_to_tuple(std::move(*result));
}

// The plain or kernel form of LB-ABOD; `kernel` is read only when asked.
template <class T>
PyResult<PyRef> lb_abod_entry(Call& call, bool with_kernel) {
    auto data = call.arg<Array<T, 2>>("data");
    auto k = call.arg<std::uint64_t>("k");
    auto l = call.arg<std::uint64_t>("l");
    std::optional<LowerName> kernel_name;
    // After an earlier conversion failure the kernel is left unread and kernel_name stays empty;
    // the failed() test further down returns before anything dereferences it.
    if (with_kernel && !call.failed()) {
        auto name = call.arg<LowerName>("kernel");
        if (name) kernel_name = std::move(*name);
    }
    auto distance = call.arg<LowerName>("distance");
    if (call.failed()) return call.take_error();
    // The kind is looked up only to reject unknown names and is not passed to the detector. If the
    // distance and the kernel are both wrong, the distance is the one reported.
    if (auto kind = api::distance_kind_from_lowered(distance->text); !kind) return from_core(kind.error());
    outlier::AbodKernel kernel{0};
    if (with_kernel) {
        // kernel_name is set here: with_kernel was true and no conversion failed.
        auto parsed = parse_kernel(kernel_name->text);
        if (!parsed) return std::move(parsed).error();
        kernel = *parsed;
    }
    const std::uint64_t kk = *k, ll = *l;
    return run_rows<T>(*data, [&](const api::View2D<T>& rows) { return outlier::lb_abod<T>(rows, kk, ll, kernel); });
}

}  // namespace

template <class T>
PyResult<PyRef> abod_detector(Call& call) {
    auto data = call.arg<Array<T, 2>>("data");
    auto kernel_name = call.arg<LowerName>("kernel");
    auto distance = call.arg<LowerName>("distance");
    if (call.failed()) return call.take_error();
    // Same rule as in lb_abod_entry: the distance name is validated, then dropped.
    if (auto kind = api::distance_kind_from_lowered(distance->text); !kind) return from_core(kind.error());
    auto kernel = parse_kernel(kernel_name->text);
    if (!kernel) return std::move(kernel).error();
    const outlier::AbodKernel kv = *kernel;
    return run_rows<T>(*data, [&](const api::View2D<T>& rows) { return outlier::abod<T>(rows, kv); });
}

// Positions in NumberArgs follow the spec list, so 0 is k and 1 is the kernel text; reordering the
// specs means renumbering both lambdas.
template <class T>
PyResult<PyRef> fast_abod_detector(Call& call) {
    return with_neighbourhood<T>(
        call, {"k", "kernel:s"},
        [](const auto& nb, const NumberArgs& a) {
            // Dereferenced without a test because the check below has already accepted this name
            // on the calling thread, before the worker starts.
            return outlier::fast_abod<T>(nb, a.count(0), *outlier::abod_kernel_from_name(a.text(1)));
        },
        [](const NumberArgs& a) -> std::optional<PyErr> {
            // The parsed value is thrown away; only the refusal matters, and the detector looks
            // the name up again.
            auto kernel = parse_kernel(a.text(1));
            if (!kernel) return std::move(kernel).error();
            return std::nullopt;
        });
}

template <class T>
PyResult<PyRef> lb_abod_detector(Call& call) {
    return lb_abod_entry<T>(call, false);
}

template <class T>
PyResult<PyRef> lb_abod_kernel_detector(Call& call) {
    return lb_abod_entry<T>(call, true);
}

template <class T>
PyResult<PyRef> sod_detector(Call& call) {
    return with_neighbourhood<T>(call, {"k", "alpha:f"}, [](const auto& nb, const NumberArgs& a) {
        return outlier::sod<T>(nb, a.count(0), a.real(1));
    });
}

template <class T>
PyResult<PyRef> cop_detector(Call& call) {
    return with_neighbourhood<T>(
        call, {"k", "expect:f", "dist:s"},
        [](const auto& nb, const NumberArgs& a) {
            // The name at position 2 was accepted by the check below, which with_neighbourhood
            // runs first.
            return outlier::cop<T>(nb, a.count(0), a.real(1), *outlier::cop_distribution_from_name(a.text(2)));
        },
        [](const NumberArgs& a) -> std::optional<PyErr> {
            // An empty optional means "no objection" to with_neighbourhood; a PyErr stops the call
            // before the index is checked against the data.
            if (outlier::cop_distribution_from_name(a.text(2))) return std::nullopt;
            return PyErr::lazy(PyExc_ValueError, "unknown COP distribution '" + a.text(2) +
                                                     "', valid values are 'chi2' or 'gamma'")
                .with_note("argument 'dist' names the distribution the scores are fitted to");
        });
}

template <class T>
PyResult<PyRef> loci_detector(Call& call) {
    return with_neighbourhood<T>(call, {"rmax:f", "nmin", "alpha:f"}, [](const auto& nb, const NumberArgs& a) {
        // Float options are held as double, so the f32 entry narrows rmax and alpha here. nmin
        // does not begin with 'k' and therefore is not counted as a neighbour count.
        return outlier::loci<T>(nb, static_cast<T>(a.real(0)), a.count(1), static_cast<T>(a.real(2)));
    });
}

template <class T>
PyResult<PyRef> aloci_detector(Call& call) {
    auto data = call.arg<Array<T, 2>>("data");
    auto nmin = call.arg<std::uint64_t>("nmin");
    auto alpha = call.arg<std::uint64_t>("alpha");
    auto g = call.arg<std::uint64_t>("g");
    // Two layers: the outer one tells whether the conversion worked, the inner one whether a seed
    // was given.
    auto seed = call.arg<std::optional<std::uint64_t>>("seed");
    auto distance = call.arg<LowerName>("distance");
    if (call.failed()) return call.take_error();
    if (auto kind = api::distance_kind_from_lowered(distance->text); !kind) return from_core(kind.error());
    // Cell count sums are exact for fewer than 2^32 rows.
    if (data->shape[0] >= (std::size_t{1} << 32))
        return PyErr::lazy(PyExc_ValueError, "aLOCI takes fewer than 2^32 rows");
    // None becomes 0, so seed=None and seed=0 produce the same call.
    const std::uint64_t nm = *nmin, al = *alpha, gg = *g, sd = seed->value_or(0);
    return run_rows<T>(*data, [&](const api::View2D<T>& rows) { return outlier::aloci<T>(rows, nm, al, gg, sd); });
}

// The definitions live in this source file, so each entry the registration table names for float
// and double needs its instantiation here; a detector left out of the list fails at link time.
#define VN_ANGLE_ENTRIES(T)                                 \
    template PyResult<PyRef> abod_detector<T>(Call&);       \
    template PyResult<PyRef> fast_abod_detector<T>(Call&);  \
    template PyResult<PyRef> lb_abod_detector<T>(Call&);    \
    template PyResult<PyRef> lb_abod_kernel_detector<T>(Call&); \
    template PyResult<PyRef> sod_detector<T>(Call&);        \
    template PyResult<PyRef> cop_detector<T>(Call&);        \
    template PyResult<PyRef> loci_detector<T>(Call&);       \
    template PyResult<PyRef> aloci_detector<T>(Call&);
VN_ANGLE_ENTRIES(float)
VN_ANGLE_ENTRIES(double)
#undef VN_ANGLE_ENTRIES

}  // namespace py
