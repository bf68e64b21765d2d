// Entry bodies of the HDBSCAN constructions and the methods of the hierarchy
// classes. The constructions compute with the interpreter lock released, the
// search-driven ones as one piece of the pool's work while the calling
// thread watches for signals; the methods run with the lock held.
#include "hdbscan.hpp"

#include "cluster/hdbscan/extraction.hpp"
#include "hierarchical.hpp"
#include "index_use.hpp"
#include "numpy.hpp"
#include "run.hpp"
#include "search.hpp"

namespace py {

namespace {

using cluster::hdbscan::HdbscanHierarchy;
using cluster::hdbscan::SearchConstruction;

// Prim and SLINK: (data, min_points, distance).
template <class T, class Build>
PyResult<PyRef> quadratic_entry(Call& call, Build&& build) {
    // All arguments are fetched before the one test of failed(), so the dereferences further down
    // are reached only when every conversion has succeeded.
    auto data = call.arg<Array<T, 2>>("data");
    auto min_points = call.arg<std::uint64_t>("min_points");
    auto distance = call.arg<LowerName>("distance");
    if (call.failed()) return call.take_error();
    // This does not end the call. Explanations held by the call become notes if an internal check
    // fails later, and failure_explanations then returns them in place of its own look at the rows
    // of data.
    explain_positive(call, "min_points", *min_points);
    auto kind = api::distance_kind_from_lowered(distance->text);
    if (!kind) return from_core(kind.error());
    // rows may own a contiguous copy or refer to the caller's array. Both it and data have to stay
    // alive until the run is over, because build gets only a view.
    const api::MaybeOwned<T> rows = api::ensure_contiguous(view_of(*data));
    // The interpreter lock is released during the run, so the lambda may touch only plain values
    // and the view, never a Python object.
    auto out = run_in_place([&] { return build(rows.view(), *kind, *min_points); });
    if (!out) return std::move(out).error();
    return new_instance<HdbscanHierarchyClass<T>>(std::move(*out));
}

// The search-driven constructions: (data, min_points[, slack], *, distance,
// index). The index must have been built on data of this shape with this
// distance (a kd-tree: with its own metric).
template <class T>
PyResult<PyRef> search_entry(Call& call, SearchConstruction construction, bool with_slack) {
    auto data = call.arg<Array<T, 2>>("data");
    auto min_points = call.arg<std::uint64_t>("min_points");
    // Stays 0 for the constructions without a slack; they never ask the call for that argument,
    // and search_hdbscan gets the 0.
    std::uint64_t slack = 0;
    if (with_slack) {
        auto s = call.arg<std::uint64_t>("slack");
        // The conversion may have failed, so the value is read only when there is one; the failure
        // itself is picked up by the common test of failed() below.
        if (s) slack = *s;
    }
    auto distance = call.arg<LowerName>("distance");
    auto index = call.arg<IndexArg>("index");
    if (call.failed()) return call.take_error();
    explain_positive(call, "min_points", *min_points);
    if (with_slack) explain_positive(call, "slack", slack);
    explain_precision<T, search::SearchIndex>(call, "index", index->borrow->index);
    explain_index_use<T>(call, *index->borrow, IndexUse::PrioritySearch);
    auto kind = api::distance_kind_from_lowered(distance->text);
    if (!kind) return from_core(kind.error());
    const std::size_t n = data->shape[0];
    // An index is checked against the shape and distance of the data only when there are rows.
    // With n == 0 the check is passed over and the empty view goes on, to be met by the empty
    // index chosen inside the run.
    auto rows = n > 0 ? check_index_fits(*index->borrow, *data, *kind)
                      : PyResult<api::MaybeOwned<T>>(api::ensure_contiguous(view_of(*data)));
    if (!rows) return std::move(rows).error();
    // The context is built on a view of rows and a pointer to the shared distance object, so rows
    // must outlive it.
    const search::SearchContext<T> context(rows->view(), &api::shared_distance<T>(*kind));
    auto out = run_in_place([&] {
        // Stands in for the caller's index when there are no rows, so that typed_index is not
        // asked for one that was never checked against this data. It is declared outside the
        // choice because typed may refer to it during the whole search.
        const search::SearchIndex<T> none;
        const auto& typed = n == 0 ? none : typed_index<T>(*index->borrow, "search_knn");
        return cluster::hdbscan::search_hdbscan<T>(construction, typed, context, *min_points, slack);
    });
    if (!out) return std::move(out).error();
    return new_instance<HdbscanHierarchyClass<T>>(std::move(*out));
}

// The borrow has to be kept for as long as the hierarchy is read. In the methods below, **self
// first opens the result and then the borrow, which is valid only after the test for an error.
template <class T>
PyResult<Borrowed<HdbscanHierarchy<T>>> self_of(Call& call) {
    return extract_instance<HdbscanHierarchyClass<T>>(call.self());
}

// Copies value by value into signed 64-bit integers; numbers up to 2^63 - 1 keep their value.
PyRef int64_array(const std::vector<std::uint64_t>& values) {
    return to_array_1d(std::vector<std::int64_t>(values.begin(), values.end()));
}

// The dict takes a reference of its own, so the one held by value is dropped on return, whether or
// not the insertion succeeded.
PyResult<api::Ok> set_item(PyObject* dict, const char* key, PyRef value) {
    if (PyDict_SetItemString(dict, key, value.get()) != 0) return fetch_error();
    return api::Ok{};
}

// {"nodes": [{"distance", "members", "children"}, ...], "roots": int64}.
template <class T>
PyResult<PyRef> tree_dict(const cluster::hdbscan::ExtractedTree<T>& tree) {
    // Nodes are appended in the order of tree.nodes, so the node at position 3 of the vector is
    // item 3 of the list. The numbers in children and roots are passed on unchanged. On an early
    // return the PyRef objects release whatever part was already built.
    PyRef list = expect_object(PyList_New(0));
    for (const auto& node : tree.nodes) {
        PyRef d = expect_object(PyDict_New());
        // A Python float is a double, so single-precision distances are widened exactly: 0.1f
        // shows up as about 0.10000000149, not as 0.1.
        if (auto r = set_item(d.get(), "distance", expect_object(PyFloat_FromDouble(static_cast<double>(node.distance))));
            !r)
            return std::move(r).error();
        if (auto r = set_item(d.get(), "members", int64_array(node.members)); !r) return std::move(r).error();
        if (auto r = set_item(d.get(), "children", int64_array(node.children)); !r) return std::move(r).error();
        // The list takes its own reference, and d gives up the first one at the end of each pass.
        if (PyList_Append(list.get(), d.get()) != 0) return fetch_error();
    }
    PyRef out = expect_object(PyDict_New());
    if (auto r = set_item(out.get(), "nodes", std::move(list)); !r) return std::move(r).error();
    if (auto r = set_item(out.get(), "roots", int64_array(tree.roots)); !r) return std::move(r).error();
    return out;
}

}  // namespace

// Only the build function differs from slink_hdbscan; arguments, explanations and the wrapping of
// the result are shared in quadratic_entry.
template <class T>
PyResult<PyRef> hdbscan_prim(Call& call) {
    return quadratic_entry<T>(call, [](const api::View2D<T>& d, api::DistanceKind k, std::uint64_t m) {
        return cluster::hdbscan::hdbscan_prim<T>(d, k, m);
    });
}

template <class T>
PyResult<PyRef> slink_hdbscan(Call& call) {
    return quadratic_entry<T>(call, [](const api::View2D<T>& d, api::DistanceKind k, std::uint64_t m) {
        return cluster::hdbscan::slink_hdbscan<T>(d, k, m);
    });
}

// The last argument of search_entry has to agree with the Python signature: true makes it fetch
// "slack", which the two buffered constructions take.
template <class T>
PyResult<PyRef> buffered_search_hdbscan(Call& call) {
    return search_entry<T>(call, SearchConstruction::Buffered, true);
}

template <class T>
PyResult<PyRef> lazy_buffered_search_hdbscan(Call& call) {
    return search_entry<T>(call, SearchConstruction::LazyBuffered, true);
}

// Takes no slack, so false keeps search_entry from asking the call for an argument by that name.
template <class T>
PyResult<PyRef> boruvka_searchers_hdbscan(Call& call) {
    return search_entry<T>(call, SearchConstruction::Boruvka, false);
}

template <class T>
PyResult<PyRef> heap_of_searchers_hdbscan(Call& call) {
    return search_entry<T>(call, SearchConstruction::HeapOfSearchers, false);
}

template <class T>
PyResult<PyRef> restarting_search_hdbscan(Call& call) {
    return search_entry<T>(call, SearchConstruction::Restarting, false);
}

template <class T>
PyResult<PyRef> hierarchy_core_distances(Call& call) {
    auto self = self_of<T>(call);
    if (!self) return std::move(self).error();
    // The vector is copied on purpose: the hierarchy still belongs to the Python object, and
    // moving its distances out would leave later method calls with an empty vector.
    return to_array_1d(std::vector<T>((*self)->core_distances));
}

template <class T>
PyResult<PyRef> hierarchy_to_scipy_linkage(Call& call) {
    auto self = self_of<T>(call);
    if (!self) return std::move(self).error();
    // Built from the merge history alone; the core distances are not part of the linkage and have
    // to be fetched through their own method.
    return scipy_linkage_array((*self)->history);
}

template <class T>
PyResult<PyRef> hierarchy_extract_clusters_with_noise(Call& call) {
    // The instance is borrowed before the arguments are converted, so an unusable self is reported
    // ahead of a bad argument.
    auto self = self_of<T>(call);
    if (!self) return std::move(self).error();
    auto num_clusters = call.arg<std::uint64_t>("num_clusters");
    auto min_cluster_size = call.arg<std::uint64_t>("min_cluster_size");
    if (call.failed()) return call.take_error();
    return to_array_1d(cluster::hdbscan::extract_clusters_with_noise(**self, *num_clusters, *min_cluster_size));
}

template <class T>
PyResult<PyRef> hierarchy_extract_simplified(Call& call) {
    auto self = self_of<T>(call);
    if (!self) return std::move(self).error();
    auto min_cluster_size = call.arg<std::uint64_t>("min_cluster_size");
    if (call.failed()) return call.take_error();
    // The extracted tree is a temporary that tree_dict only reads; the dict holds copies and does
    // not depend on the hierarchy afterwards.
    return tree_dict(cluster::hdbscan::extract_simplified(**self, *min_cluster_size));
}

template <class T>
PyResult<PyRef> hierarchy_extract_hdbscan(Call& call) {
    auto self = self_of<T>(call);
    if (!self) return std::move(self).error();
    auto min_cluster_size = call.arg<std::uint64_t>("min_cluster_size");
    auto hierarchical = call.arg<bool>("hierarchical");
    if (call.failed()) return call.take_error();
    auto extraction = cluster::hdbscan::extract_hdbscan(**self, *min_cluster_size, *hierarchical);
    // Only the tree is converted here, by const reference, which leaves the glosh scores in
    // extraction untouched for the move below.
    auto tree = tree_dict(extraction.tree);
    if (!tree) return std::move(tree).error();
    PyRef out = expect_object(PyDict_New());
    if (auto r = set_item(out.get(), "hierarchy", std::move(*tree)); !r) return std::move(r).error();
    // Moving is fine here, unlike for the core distances, because extraction is local to this call
    // and is not read again.
    if (auto r = set_item(out.get(), "glosh", to_array_1d(std::move(extraction.glosh))); !r)
        return std::move(r).error();
    return out;
}

// The template bodies are defined in this source file, so other files can link only to the
// instantiations listed here. A new entry needs a line in this macro, which covers both precisions
// at once.
#define VN_HDBSCAN_ENTRIES(T)                                                    \
    template PyResult<PyRef> hdbscan_prim<T>(Call&);                             \
    template PyResult<PyRef> slink_hdbscan<T>(Call&);                            \
    template PyResult<PyRef> buffered_search_hdbscan<T>(Call&);                  \
    template PyResult<PyRef> lazy_buffered_search_hdbscan<T>(Call&);             \
    template PyResult<PyRef> boruvka_searchers_hdbscan<T>(Call&);                \
    template PyResult<PyRef> heap_of_searchers_hdbscan<T>(Call&);                \
    template PyResult<PyRef> restarting_search_hdbscan<T>(Call&);                \
    template PyResult<PyRef> hierarchy_core_distances<T>(Call&);                 \
    template PyResult<PyRef> hierarchy_to_scipy_linkage<T>(Call&);               \
    template PyResult<PyRef> hierarchy_extract_clusters_with_noise<T>(Call&);    \
    template PyResult<PyRef> hierarchy_extract_simplified<T>(Call&);             \
    template PyResult<PyRef> hierarchy_extract_hdbscan<T>(Call&);
VN_HDBSCAN_ENTRIES(float)
VN_HDBSCAN_ENTRIES(double)
#undef VN_HDBSCAN_ENTRIES

}  // namespace py
