// Entries of the hierarchical algorithms that work without a distance
// matrix. Arguments are converted and checked on the calling thread; the
// computation runs on an interruptible worker and its merge history becomes
// a MergeHistoryF32/F64 object.
#include "hierarchical_dataspace.hpp"

#include <optional>
#include <string>

#include "api/distance.hpp"
#include "cluster/hierarchical/dataspace/nn_chain_dataspace.hpp"
#include "cluster/hierarchical/dataspace/pointer_algorithms.hpp"
#include "cluster/hierarchical/dataspace/search_single_link.hpp"
#include "cluster/hierarchical/linkage/linkage.hpp"
#include "hierarchical.hpp"
#include "index_use.hpp"
#include "run.hpp"
#include "search.hpp"

namespace py {

namespace hc = cluster::hierarchical;

namespace {

// Selects the algorithm at compile time, so that both entries share one body for reading arguments
// and returning the history.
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
    if (auto read = read_matrix_input<T>(call, data->obj, *distance_text, held, input); !read)
        return std::move(read).error();
    // The branch not taken is discarded when the template is instantiated, so the lambda's return
    // type comes from the chosen call alone.
    auto out = run_interruptible([&] {
        if constexpr (A == PointerAlgorithm::Slink) return hc::slink<T>(*input);
        else return hc::clink<T>(*input);
    });
    if (!out) return std::move(out).error();
    return merge_history_object(std::move(*out));
}

// The search-based single-link entries: data, [slack,] index, distance, in
// that order; the index must have been built on data's shape and answer for
// the distance. The index's kind and precision are checked by the searcher
// on the worker.
template <class T, bool WithSlack, class Construction>
PyResult<PyRef> search_single_link_entry(Call& call, Construction&& construction) {
    auto data = call.arg<Array<T, 2>>("data");
    // Stays empty for constructions without slack. With slack it is fetched between `data` and
    // `index`, which keeps the fetches in the order of the Python signature. A failed conversion
    // leaves it empty too, but then the `failed()` test below returns before it is used.
    std::optional<std::uint64_t> slack;
    if constexpr (WithSlack) {
        auto s = call.arg<std::uint64_t>("slack");
        if (s) slack = *s;
    }
    auto index = call.arg<IndexArg>("index");
    auto distance = call.arg<LowerName>("distance");
    if (call.failed()) return call.take_error();
    // The notes about slack and index are left on the call before the checks and the search that
    // may fail, because a note added after an early return would never be reached.
    if (slack) explain_positive(call, "slack", *slack);
    explain_index_use<T>(call, *index->borrow, IndexUse::PrioritySearch);
    auto kind = api::distance_kind_from_lowered(distance->text);
    if (!kind) return from_core(kind.error());
    // The fit is tested against the distance the caller named, so the kind must be resolved first.
    // The returned `rows` supplies the view for the search and has to outlive `context`.
    auto rows = check_index_fits(*index->borrow, *data, *kind);
    if (!rows) return std::move(rows).error();
    // The context is built from a view and a pointer, not from the rows themselves; `rows`
    // therefore stays a local of this frame during the run.
    const search::SearchContext<T> context(rows->view(), &api::shared_distance<T>(*kind));
    auto out = run_interruptible([&] {
        const auto& typed = typed_index<T>(*index->borrow, "priority_searcher");
        // The fallback 0 reaches only constructions called without slack, whose lambdas ignore the
        // parameter. When WithSlack is set, a value is present by now, as a failed conversion has
        // already returned.
        return construction(typed, context, slack.value_or(0));
    });
    if (!out) return std::move(out).error();
    return merge_history_object(std::move(*out));
}

// Shared by both centre-based entries, whose messages differ only in the family word put before
// it. The list is plain text apart from the parser, so a change to the accepted names has to be
// made here too.
constexpr const char* kLinkageList =
    "expected one of average, group_average, centroid, ward, minimum_sum_squares, minimum_variance, "
    "minimum_variance_increase";

// The linkage text, ASCII lower-cased, as one of the centre-based linkages.
PyResult<hc::GeometricLinkage> geometric_linkage_arg(const std::string& text, const char* family) {
    auto linkage = hc::geometric_linkage_from_lowered(hc::ascii_lower(text));
    if (!linkage) return PyErr::lazy(PyExc_ValueError, std::string("unsupported ") + family + " linkage: " + kLinkageList);
    return *linkage;
}

// Cluster ids are 32 bits wide: 2n - 1 ids must fit below 2^32 - 1.
PyResult<api::Ok> check_cluster_ids(std::size_t n) {
    // The limit itself passes: n = 2^31 gives 2^32 - 1 ids, numbered 0 to 2^32 - 2, so the largest
    // 32-bit value stays unused. One more point would add two ids and go past that.
    if (n > (std::size_t{1} << 31))
        return PyErr::lazy(PyExc_ValueError, "too many points for 32-bit cluster ids: " + std::to_string(n));
    return api::Ok{};
}

}  // namespace

// The linkage name and the point count are tested before the rows are made contiguous, so a call
// that is going to be refused does not pay for a possible copy of the data.
template <class T>
PyResult<PyRef> geometric_nn_chain(Call& call) {
    auto data = call.arg<Array<T, 2>>("data");
    auto linkage_text = call.arg<std::string>("linkage");
    if (call.failed()) return call.take_error();
    auto linkage = geometric_linkage_arg(*linkage_text, "geometric");
    if (!linkage) return std::move(linkage).error();
    if (auto ok = check_cluster_ids(data->shape[0]); !ok) return std::move(ok).error();
    // May own a copy or merely refer to the caller's array. In both cases `rows` and `data` have
    // to live until the run returns, because the worker sees only a view.
    const api::MaybeOwned<T> rows = api::ensure_contiguous(view_of(*data));
    auto out = run_interruptible([&] { return hc::geometric_nn_chain<T>(*linkage, rows.view()); });
    if (!out) return std::move(out).error();
    return merge_history_object(std::move(*out));
}

// Takes its linkage like the geometric chain but also searches an index, so it joins the checks of
// both families: linkage name, id limit, then the fit of the index to the data.
template <class T>
PyResult<PyRef> incremental_nn_chain(Call& call) {
    auto data = call.arg<Array<T, 2>>("data");
    auto linkage_text = call.arg<std::string>("linkage");
    auto index = call.arg<IndexArg>("index");
    if (call.failed()) return call.take_error();
    explain_index_use<T>(call, *index->borrow, IndexUse::PrioritySearch);
    auto linkage = geometric_linkage_arg(*linkage_text, "incremental");
    if (!linkage) return std::move(linkage).error();
    if (auto ok = check_cluster_ids(data->shape[0]); !ok) return std::move(ok).error();
    // The signature has no distance argument; the index is required to answer for Euclidean
    // distance, whatever the linkage.
    auto rows = check_index_fits(*index->borrow, *data, api::DistanceKind::Euclidean);
    if (!rows) return std::move(rows).error();
    auto out = run_interruptible([&] {
        // The typed index is looked up inside the lambda, so an index of the wrong kind or
        // precision shows up as the outcome of the run, after the note above has been kept.
        const auto& typed = typed_index<T>(*index->borrow, "priority_searcher");
        return hc::incremental_nn_chain<T>(*linkage, rows->view(), typed);
    });
    if (!out) return std::move(out).error();
    return merge_history_object(std::move(*out));
}

// The shared body passes a slack to each construction; the unnamed third parameter takes that 0
// and drops it. The next two entries do the same.
template <class T>
PyResult<PyRef> boruvka_searchers_single_link(Call& call) {
    return search_single_link_entry<T, false>(call, [](const auto& index, const auto& context, std::uint64_t) {
        return hc::boruvka_searchers_single_link<T>(index, context);
    });
}

template <class T>
PyResult<PyRef> heap_of_searchers_single_link(Call& call) {
    return search_single_link_entry<T, false>(call, [](const auto& index, const auto& context, std::uint64_t) {
        return hc::heap_of_searchers_single_link<T>(index, context);
    });
}

template <class T>
PyResult<PyRef> restarting_search_single_link(Call& call) {
    return search_single_link_entry<T, false>(call, [](const auto& index, const auto& context, std::uint64_t) {
        return hc::restarting_search_single_link<T>(index, context);
    });
}

// With `true` the shared body also reads `slack` from the call and passes it on, so the Python
// signature has four arguments here instead of three.
template <class T>
PyResult<PyRef> buffered_search_single_link(Call& call) {
    return search_single_link_entry<T, true>(call, [](const auto& index, const auto& context, std::uint64_t slack) {
        return hc::buffered_search_single_link<T>(index, context, slack);
    });
}

template <class T>
PyResult<PyRef> lazy_buffered_search_single_link(Call& call) {
    return search_single_link_entry<T, true>(call, [](const auto& index, const auto& context, std::uint64_t slack) {
        return hc::lazy_buffered_search_single_link<T>(index, context, slack);
    });
}

template <class T>
PyResult<PyRef> slink(Call& call) {
    return pointer_entry<T, PointerAlgorithm::Slink>(call);
}

template <class T>
PyResult<PyRef> clink(Call& call) {
    return pointer_entry<T, PointerAlgorithm::Clink>(call);
}

// One explicit instantiation per entry, expanded for float and double below. The bodies are
// visible only in this source file, so an entry missing from this list would fail at link time
// where it is used.
#define VN_DATASPACE_ENTRIES(T)                  \
    template PyResult<PyRef> slink<T>(Call&);    \
    template PyResult<PyRef> clink<T>(Call&);                                  \
    template PyResult<PyRef> geometric_nn_chain<T>(Call&);                     \
    template PyResult<PyRef> incremental_nn_chain<T>(Call&);                   \
    template PyResult<PyRef> boruvka_searchers_single_link<T>(Call&);          \
    template PyResult<PyRef> heap_of_searchers_single_link<T>(Call&);          \
    template PyResult<PyRef> restarting_search_single_link<T>(Call&);          \
    template PyResult<PyRef> buffered_search_single_link<T>(Call&);            \
    template PyResult<PyRef> lazy_buffered_search_single_link<T>(Call&);
VN_DATASPACE_ENTRIES(float)
VN_DATASPACE_ENTRIES(double)
#undef VN_DATASPACE_ENTRIES

}  // namespace py
