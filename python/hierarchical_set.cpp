// Set-linkage entries. Checks, in order: argument binding, `linkage` and
// `distance` as strings, the lower-cased linkage name, then the input (a
// precomputed matrix when `distance` is "precomputed" in any case, else
// two-dimensional data rows and the distance name). The algorithm runs on an
// interruptible worker.
#include "hierarchical_set.hpp"

#include <optional>
#include <string>

#include "api/distance.hpp"
#include "cluster/hierarchical/linkage/linkage.hpp"
#include "cluster/hierarchical/setlinkage/set_linkage.hpp"
#include "hierarchical.hpp"
#include "run.hpp"

namespace py {

namespace hc = cluster::hierarchical;

namespace {

// The values serve only as template arguments, so their order has no effect.
enum class SetAlgorithm { Agnes, Anderberg, Muellner, NnChain };

// Maps the compile-time choice to its run function. An enumerator added without a branch here
// would leave an instantiation that returns nothing.
template <class T, SetAlgorithm A>
api::Result<hc::MergeHistory<T>> run_set(hc::SetLinkage linkage, const hc::MatrixInput<T>& input) {
    if constexpr (A == SetAlgorithm::Agnes) return hc::run_set_agnes(linkage, input);
    if constexpr (A == SetAlgorithm::Anderberg) return hc::run_set_anderberg(linkage, input);
    if constexpr (A == SetAlgorithm::Muellner) return hc::run_set_muellner(linkage, input);
    if constexpr (A == SetAlgorithm::NnChain) return hc::run_set_nn_chain(linkage, input);
}

// The one body behind the four set entries. It differs from the other matrix entries in its table
// of linkage names and in the functions it runs, and shares `read_matrix_input` with them.
template <class T, SetAlgorithm A>
PyResult<PyRef> set_entry(Call& call) {
    auto data = call.arg<AnyObject>("data");
    auto linkage_text = call.arg<std::string>("linkage");
    auto distance_text = call.arg<std::string>("distance");
    if (call.failed()) return call.take_error();
    // Case is folded for ASCII letters before the lookup, so upper and lower case spellings of a
    // name are equal. An unknown name returns before the data is looked at.
    const auto linkage = hc::set_linkage_from_lowered(hc::ascii_lower(*linkage_text));
    if (!linkage) return PyErr::lazy(PyExc_ValueError, std::string(hc::kUnsupportedSetLinkage));
    // Must come before `input`: destruction runs in reverse, so the borrowing input goes first and
    // the array reference last.
    PyRef held;
    std::optional<hc::MatrixInput<T>> input;
    if (auto read = read_matrix_input<T>(call, data->obj, *distance_text, held, input); !read)
        return std::move(read).error();
    // Both captured values are locals of this frame and have to last until the run returns.
    auto out = run_interruptible([&] { return run_set<T, A>(*linkage, *input); });
    if (!out) return std::move(out).error();
    return merge_history_object(std::move(*out));
}

}  // namespace

template <class T>
PyResult<PyRef> set_agnes(Call& call) {
    return set_entry<T, SetAlgorithm::Agnes>(call);
}
template <class T>
PyResult<PyRef> set_anderberg(Call& call) {
    return set_entry<T, SetAlgorithm::Anderberg>(call);
}
template <class T>
PyResult<PyRef> set_muellner(Call& call) {
    return set_entry<T, SetAlgorithm::Muellner>(call);
}
template <class T>
PyResult<PyRef> set_nn_chain(Call& call) {
    return set_entry<T, SetAlgorithm::NnChain>(call);
}

// Each entry is instantiated for both precisions here, since its body cannot be seen from the
// header.
template PyResult<PyRef> set_agnes<float>(Call&);
template PyResult<PyRef> set_agnes<double>(Call&);
template PyResult<PyRef> set_anderberg<float>(Call&);
template PyResult<PyRef> set_anderberg<double>(Call&);
template PyResult<PyRef> set_muellner<float>(Call&);
template PyResult<PyRef> set_muellner<double>(Call&);
template PyResult<PyRef> set_nn_chain<float>(Call&);
template PyResult<PyRef> set_nn_chain<double>(Call&);

}  // namespace py
