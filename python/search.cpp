// Entry bodies of the search family: the eight index builders and the two
// SearchIndex methods.
//
// The tree builders build with the interpreter lock released, interruptible
// by a signal; every builder computes the neighbour cache on the pool with
// the lock released, interruptible too. knn and
// radius_search run on the interruptible worker with the rows spread over the
// pool.
#define NO_IMPORT_ARRAY
#define PY_ARRAY_UNIQUE_SYMBOL vornal_ARRAY_API
#include "search.hpp"

#include <numpy/arrayobject.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <string>

#include "numpy.hpp"
#include "run.hpp"
#include "search/batch.hpp"

namespace py {

template <class T>
const search::SearchIndex<T>& typed_index(const SearchIndexValue& value, const char* operation) {
    const auto* index = std::get_if<search::SearchIndex<T>>(&value.index);
    if (index == nullptr) {
        const bool f32 = std::is_same_v<T, float>;
        api::fail_check(std::string("internal error: entered unreachable code: ") + operation + " called with " +
                            (f32 ? "f64 variant on f32 impl" : "f32 variant on f64 impl"),
                        __FILE__, __LINE__);
    }
    return *index;
}

namespace {

// Shortest text that reads back as the same value.
template <class T>
std::string value_text(T v) {
    char buf[64];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    return std::string(buf, end);
}

}  // namespace

namespace {

// Whether the weak reference `weak` names the live object `obj`.
bool refers_to(PyObject* weak, PyObject* obj) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* target = nullptr;
    if (PyWeakref_GetRef(weak, &target) < 0) {
        PyErr_Clear();
        return false;
    }
    const bool same = target != nullptr && target == obj;
    Py_XDECREF(target);
    return same;
#else
    return PyWeakref_GetObject(weak) == obj;
#endif
}

}  // namespace

SeenArray::Mark SeenArray::mark_of(PyObject* source) {
    auto* arr = reinterpret_cast<PyArrayObject*>(source);
    VN_CHECK(PyArray_NDIM(arr) == 2, "a data argument has two dimensions");
    return {PyArray_DATA(arr),
            {PyArray_DIMS(arr)[0], PyArray_DIMS(arr)[1]},
            {PyArray_STRIDES(arr)[0], PyArray_STRIDES(arr)[1]}};
}

bool SeenArray::recognises(PyObject* obj) const {
    const Mark mark = mark_of(obj);
    PyRef weak;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!weak_ || !(mark_ == mark)) return false;
        weak = weak_.dup();
    }
    return refers_to(weak.get(), obj);
}

void SeenArray::remember(PyObject* obj) {
    const Mark mark = mark_of(obj);
    PyRef weak = PyRef::steal(PyWeakref_NewRef(obj, nullptr));
    // An object without weak references is compared at every call.
    if (!weak) PyErr_Clear();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(weak_, weak);
        mark_ = weak_ ? mark : Mark{};
    }
    // The reference replaced is dropped here, outside the lock.
}

// search::check_same_data with a note naming the first cell that differs,
// for the array the index does not recognise (SeenArray); an array that
// passes is remembered. The comparison (half a second over 8M x 3 rows) runs
// with the interpreter lock released, and a signal during it raises its
// own exception.
template <class T>
PyResult<api::Ok> same_data_or_note(const SearchIndexValue& value, const search::SearchIndex<T>& index,
                                    const Array<T, 2>& data) {
    if (!search::own_rows(index) || value.seen->recognises(data.source)) return api::Ok{};
    const api::View2D<T> rows = view_of(data);
    auto compared = run_in_place([&] { return search::first_difference(index, rows); });
    if (!compared) return std::move(compared).error();
    const std::optional<search::DataCell>& cell = *compared;
    if (!cell) {
        value.seen->remember(data.source);
        return api::Ok{};
    }
    return from_core(search::other_data_error())
        .with_note("the first value that differs is at row " + std::to_string(cell->row) + ", column " +
                   std::to_string(cell->col) + ": " + value_text(rows(cell->row, cell->col)) +
                   " in the data passed, " + value_text(search::built_value(index, *cell)) + " in the data the index was built on");
}

namespace {

// The rows a search of `index` reads once `data` has passed the data check:
// the index's own copy, or the data itself for an index that keeps none.
template <class T>
api::MaybeOwned<T> searched_rows(const search::SearchIndex<T>& index, const Array<T, 2>& data) {
    if (auto own = search::own_rows(index)) return api::MaybeOwned<T>::borrowed(*own);
    return api::ensure_contiguous(view_of(data));
}

}  // namespace

template <class T>
PyResult<api::MaybeOwned<T>> check_index_fits(const SearchIndexValue& value, const Array<T, 2>& data,
                                              api::DistanceKind distance) {
    return std::visit(
        [&](const auto& index) -> PyResult<api::MaybeOwned<T>> {
            if (auto ok = search::check_data_fits(index, data.shape[0], data.shape[1], "data"); !ok)
                return from_core(ok.error());
            if (auto ok = search::check_distance_fits(index, distance, false); !ok) return from_core(ok.error());
            // An index of the other precision is refused where it is used.
            if constexpr (std::is_same_v<std::decay_t<decltype(index)>, search::SearchIndex<T>>) {
                if (auto ok = same_data_or_note(value, index, data); !ok) return std::move(ok).error();
                return searched_rows(index, data);
            } else {
                return api::ensure_contiguous(view_of(data));
            }
        },
        value.index);
}

namespace {

template <class T>
PyResult<PyRef> wrap(search::SearchIndex<T>&& index) {
    return new_instance<SearchIndexClass>(SearchIndexValue{std::move(index)});
}

// The cache, when `precompute` was given: computed on the pool with the
// interpreter lock released while this thread watches for signals (a signal
// raises its own exception).
template <class T>
PyResult<api::Ok> maybe_cache(search::SearchIndex<T>& index, const api::View2D<T>& rows,
                              const std::optional<std::uint64_t>& precompute) {
    if (!precompute) return api::Ok{};
    return run_in_place([&] { return search::add_cache(index, rows, *precompute); });
}

// Builds a tree with the interpreter lock released while this thread
// watches for signals (a signal raises its own exception), then adds the
// cache.
template <class T, class Build>
PyResult<PyRef> build_tree(const Array<T, 2>& data, const std::optional<std::uint64_t>& precompute, Build&& build) {
    const api::MaybeOwned<T> rows = api::ensure_contiguous(view_of(data));
    auto index = run_in_place([&] { return build(rows.view()); });
    if (!index) return std::move(index).error();
    if (auto cached = maybe_cache(*index, rows.view(), precompute); !cached) return std::move(cached).error();
    return wrap(std::move(*index));
}

template <class T>
PyResult<api::DistanceKind> metric_distance(const std::optional<LowerName>& name, search::IndexKind kind) {
    auto parsed = api::distance_kind_from_lowered(name ? name->text : "euclidean");
    if (!parsed) return from_core(parsed.error());
    if (auto ok = search::check_build_distance(kind, *parsed); !ok) return from_core(ok.error());
    return *parsed;
}

}  // namespace

template <class T>
PyResult<PyRef> build_kd_tree(Call& call) {
    auto data = call.arg<Array<T, 2>>("data");
    auto distance = call.arg<std::optional<LowerName>>("distance");
    auto precompute = call.arg<std::optional<std::uint64_t>>("precompute");
    if (call.failed()) return call.take_error();
    auto metric = search::kd_tree_metric(*distance ? (*distance)->text : "euclidean");
    if (!metric) return from_core(metric.error());
    return build_tree<T>(*data, *precompute, [&](const api::View2D<T>& rows) {
        return search::build_kd_tree<T>(rows, *metric);
    });
}

template <class T>
PyResult<PyRef> build_vp_tree(Call& call) {
    auto data = call.arg<Array<T, 2>>("data");
    auto distance = call.arg<std::optional<LowerName>>("distance");
    auto seed = call.arg<std::optional<std::uint64_t>>("seed");
    auto precompute = call.arg<std::optional<std::uint64_t>>("precompute");
    if (call.failed()) return call.take_error();
    auto kind = metric_distance<T>(*distance, search::IndexKind::VPTree);
    if (!kind) return std::move(kind).error();
    return build_tree<T>(*data, *precompute, [&](const api::View2D<T>& rows) {
        return search::build_vp_tree<T>(rows, *kind, seed->value_or(0));
    });
}

template <class T>
PyResult<PyRef> build_cover_tree(Call& call) {
    auto data = call.arg<Array<T, 2>>("data");
    auto distance = call.arg<std::optional<LowerName>>("distance");
    auto seed = call.arg<std::optional<std::uint64_t>>("seed");
    auto precompute = call.arg<std::optional<std::uint64_t>>("precompute");
    if (call.failed()) return call.take_error();
    auto kind = metric_distance<T>(*distance, search::IndexKind::CoverTree);
    if (!kind) return std::move(kind).error();
    return build_tree<T>(*data, *precompute, [&](const api::View2D<T>& rows) {
        return search::build_cover_tree<T>(rows, *kind, seed->value_or(0));
    });
}

template <class T>
PyResult<PyRef> build_linear_scan(Call& call) {
    auto distance = call.arg<std::optional<LowerName>>("distance");
    auto precompute = call.arg<std::optional<std::uint64_t>>("precompute");
    auto object = call.arg<AnyObject>("data");
    if (call.failed()) return call.take_error();
    auto data = Convert<Array<T, 2>>::from(object->obj);
    if (!data) return name_array_argument("data", object->obj, std::move(data).error());
    auto kind = api::distance_kind_from_lowered(*distance ? (*distance)->text : "euclidean");
    if (!kind) return from_core(kind.error());
    const api::MaybeOwned<T> rows = api::ensure_contiguous(view_of(*data));
    auto index = search::build_linear_scan<T>(rows.view(), *kind);
    if (auto cached = maybe_cache(index, rows.view(), *precompute); !cached) return std::move(cached).error();
    return wrap(std::move(index));
}

namespace {

// The arguments of knn and radius_search after conversion.
struct MethodArgs {
    Borrowed<SearchIndexValue> self;
    PyObject* data;
    PyObject* query;
    std::string distance;
};

// Reads self, data, query and distance, in the order of the methods'
// conversion; the remaining scalar goes through `rest`.
template <class Rest>
PyResult<MethodArgs> method_args(Call& call, Rest&& rest) {
    auto self = extract_instance<SearchIndexClass>(call.self());
    if (!self) return std::move(self).error();
    auto data = call.arg<AnyObject>("data");
    auto query = call.arg<AnyObject>("query");
    auto distance = call.arg<LowerName>("distance");
    rest();
    if (call.failed()) return call.take_error();
    return MethodArgs{std::move(*self), data->obj, query->obj, std::move(distance->text)};
}

constexpr const char* kOnePointPerRow = "one query point per row, so one point q goes as q.reshape(1, -1)";

// The checked, contiguous data and queries of one batch call.
template <class T>
struct Prepared {
    Array<T, 2> data_arg, query_arg;
    api::MaybeOwned<T> data, queries;
    api::DistanceKind distance;
};

// The queries of a batch call as its searches read them. Queries that are
// the data's own rows (the array passed as `data`, with values equal to the
// index's copy) are read from that copy, so that the batch knows them for
// the data's rows; any other queries where they lie, or from a contiguous
// copy.
template <class T>
api::MaybeOwned<T> query_rows(const Array<T, 2>& data, const Array<T, 2>& query, const api::View2D<T>& data_rows) {
    const api::View2D<T> q = view_of(query);
    const api::View2D<T> d = view_of(data);
    if (q.same_layout(d) && q.ptr != data_rows.ptr && q.rows_contiguous() && data_rows.rows == q.rows &&
        data_rows.cols == q.cols && q.rows > 0 && q.cols > 0) {
        bool equal = true;
        for (std::size_t i = 0; i < q.rows && equal; ++i)
            equal = std::memcmp(q.row_start(i), data_rows.row_start(i), q.cols * sizeof(T)) == 0;
        if (equal) return api::MaybeOwned<T>::borrowed(data_rows);
    }
    return api::ensure_contiguous(q);
}

template <class T>
PyResult<Prepared<T>> prepare(const SearchIndexValue& value, const search::SearchIndex<T>& index,
                              const MethodArgs& args) {
    // The uncached linear scan checks the query first; the others the data.
    const bool plain_scan = index.kind == search::IndexKind::LinearScan && !index.has_cache();
    PyObject* first = plain_scan ? args.query : args.data;
    PyObject* second = plain_scan ? args.data : args.query;
    const auto named = [&](PyObject* obj, PyErr err) {
        return obj == args.query ? name_array_argument("query", obj, std::move(err), kOnePointPerRow)
                                 : name_array_argument("data", obj, std::move(err));
    };
    auto a = Convert<Array<T, 2>>::from(first);
    if (!a) return named(first, std::move(a).error());
    auto b = Convert<Array<T, 2>>::from(second);
    if (!b) return named(second, std::move(b).error());
    Array<T, 2>& data = plain_scan ? *b : *a;
    Array<T, 2>& query = plain_scan ? *a : *b;
    // The uncached scan measures with its own distance whatever is named.
    api::DistanceKind kind = index.distance;
    if (index.kind == search::IndexKind::KdTree) {
        auto metric = search::kd_tree_metric(args.distance);
        if (!metric) return from_core(metric.error());
        kind = *metric;
    } else if (!plain_scan) {
        auto parsed = api::distance_kind_from_lowered(args.distance);
        if (!parsed) return from_core(parsed.error());
        kind = *parsed;
    }
    if (auto ok = search::check_data_fits(index, data.shape[0], data.shape[1], "data"); !ok)
        return from_core(ok.error());
    if (auto ok = search::check_data_fits(index, std::nullopt, query.shape[1], "query"); !ok)
        return from_core(ok.error());
    if (auto ok = search::check_distance_fits(index, kind, true); !ok) return from_core(ok.error());
    if (auto ok = same_data_or_note(value, index, data); !ok) return std::move(ok).error();
    auto data_rows = searched_rows(index, data);
    auto queries = query_rows(data, query, data_rows.view());
    return Prepared<T>{std::move(data), std::move(query), std::move(data_rows), std::move(queries), kind};
}

// The coordinate terms a batch of this many query rows may measure at most
// (every query measuring every point: q * n * d) for the batch to run on the
// calling thread with the interpreter lock released (run_in_place) instead
// of on the interruptible worker: a few milliseconds of work at most, so a
// signal is still seen and raised within a fraction of a second, at the end
// of the call. Below it, handing the call to another thread costs more than
// the search: a thread's start, and two wake-ups through the scheduler,
// which on a busy machine wait for a processor each.
constexpr std::size_t kInPlaceSearchTerms = std::size_t{1} << 24;

// Whether a batch of `queries` rows runs on the calling thread: its worst
// case is below kInPlaceSearchTerms and what its searches walk is built (a
// first search that builds it takes the worker, as a long call).
template <class T>
bool search_in_place(const search::SearchIndex<T>& index, const search::BatchInput<T>& in) {
    const std::size_t queries = in.queries.rows;
    const auto terms = api::checked_mul(queries, index.n);
    if (!terms) return false;
    const auto all = api::checked_mul(*terms, std::max<std::size_t>(index.d, 1));
    return all && *all <= kInPlaceSearchTerms && search::batch_built(index, in.distance, in.queries);
}

// Runs a batch's search where search_in_place says.
template <class T, class F>
auto run_search(const search::SearchIndex<T>& index, const search::BatchInput<T>& in, F&& search) {
    return search_in_place(index, in) ? run_in_place(search) : run_interruptible(search);
}

template <class T>
PyResult<PyRef> knn_typed(const search::SearchIndex<T>& index, const MethodArgs& args, std::uint64_t k,
                          bool exclude_self) {
    auto prepared = prepare(*args.self, index, args);
    if (!prepared) return std::move(prepared).error();
    const std::size_t q = prepared->queries.view().rows;
    // Both tables have shape (q, k); their cell count must fit a signed
    // 64-bit size.
    const auto cells = api::checked_mul(std::max<std::size_t>(q, 1), static_cast<std::size_t>(k));
    if (!cells || k > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        *cells > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()))
        return PyErr::lazy(PyExc_ValueError, "ShapeError/Overflow: arithmetic overflow");
    const std::size_t count = q * static_cast<std::size_t>(k);
    if (auto room = api::checked_buffer<std::int64_t>(count); !room) return from_core(room.error());
    // Both tables are held whole: refused up front beyond the memory the
    // process may hold, before any search.
    if (auto held = api::checked_working_set(count, sizeof(std::int64_t) + sizeof(T)); !held)
        return from_core(held.error());
    std::vector<std::int64_t> indices(count, -1);
    std::vector<T> distances(count, std::numeric_limits<T>::infinity());
    const search::BatchInput<T> in{prepared->data.view(), prepared->queries.view(), prepared->distance};
    auto done = run_search(index, in, [&] {
        return search::knn_batch(index, in, k, exclude_self, std::span<std::int64_t>(indices), std::span<T>(distances));
    });
    if (!done) return std::move(done).error();
    PyRef idx = to_array_2d(std::move(indices), q, static_cast<std::size_t>(k));
    PyRef dist = to_array_2d(std::move(distances), q, static_cast<std::size_t>(k));
    return expect_object(PyTuple_Pack(2, idx.get(), dist.get()));
}

template <class T>
PyResult<PyRef> radius_typed(const search::SearchIndex<T>& index, const MethodArgs& args, double radius,
                             bool exclude_self) {
    auto prepared = prepare(*args.self, index, args);
    if (!prepared) return std::move(prepared).error();
    const search::BatchInput<T> in{prepared->data.view(), prepared->queries.view(), prepared->distance};
    const T r = static_cast<T>(radius);
    auto lists = run_search(index, in, [&] { return search::radius_batch(index, in, r, exclude_self); });
    if (!lists) return std::move(lists).error();
    PyRef index_list = expect_object(PyList_New(0));
    PyRef distance_list = expect_object(PyList_New(0));
    for (auto& list : *lists) {
        std::vector<std::int64_t> ids(list.size());
        std::vector<T> dists(list.size());
        for (std::size_t j = 0; j < list.size(); ++j) {
            ids[j] = static_cast<std::int64_t>(list[j].index);
            dists[j] = list[j].distance;
        }
        search::NeighborList<T>().swap(list);
        PyRef a = to_array_1d(std::move(ids));
        if (PyList_Append(index_list.get(), a.get()) < 0) return fetch_error();
        PyRef b = to_array_1d(std::move(dists));
        if (PyList_Append(distance_list.get(), b.get()) < 0) return fetch_error();
    }
    return expect_object(PyTuple_Pack(2, index_list.get(), distance_list.get()));
}

}  // namespace

PyResult<PyRef> search_index_knn(Call& call) {
    std::optional<std::uint64_t> k;
    std::optional<bool> exclude_self;
    auto args = method_args(call, [&] {
        k = call.arg<std::uint64_t>("k");
        exclude_self = call.arg<bool>("exclude_self");
    });
    if (!args) return std::move(args).error();
    return std::visit([&](const auto& index) { return knn_typed(index, *args, *k, *exclude_self); },
                      args->self->index);
}

PyResult<PyRef> search_index_radius_search(Call& call) {
    std::optional<double> radius;
    std::optional<bool> exclude_self;
    auto args = method_args(call, [&] {
        radius = call.arg<double>("radius");
        exclude_self = call.arg<bool>("exclude_self");
    });
    if (!args) return std::move(args).error();
    return std::visit([&](const auto& index) { return radius_typed(index, *args, *radius, *exclude_self); },
                      args->self->index);
}

#define VN_SEARCH_ENTRIES(T)                                                                           \
    template const search::SearchIndex<T>& typed_index<T>(const SearchIndexValue&, const char*);       \
    template PyResult<api::MaybeOwned<T>> check_index_fits<T>(const SearchIndexValue&, const Array<T, 2>&, \
                                                              api::DistanceKind);                      \
    template PyResult<PyRef> build_kd_tree<T>(Call&);                                                  \
    template PyResult<PyRef> build_vp_tree<T>(Call&);                                                  \
    template PyResult<PyRef> build_cover_tree<T>(Call&);                                               \
    template PyResult<PyRef> build_linear_scan<T>(Call&);
VN_SEARCH_ENTRIES(float)
VN_SEARCH_ENTRIES(double)
#undef VN_SEARCH_ENTRIES

namespace {

// SearchIndex.nodes_built: whether the index's search structure exists (a
// kd-tree or a vantage-point tree builds it on its first search).
PyObject* get_nodes_built(PyObject* self, void*) noexcept {
    auto out = guarded<PyRef>([&]() -> PyResult<PyRef> {
        auto held = extract_instance<SearchIndexClass>(self);
        if (!held) return std::move(held).error();
        const bool built = std::visit([](const auto& index) { return search::nodes_built(index); }, (*held)->index);
        return PyRef::steal(PyBool_FromLong(built ? 1 : 0));
    });
    return out ? out->release() : nullptr;
}

}  // namespace

PyObject* search_index_new(PyTypeObject*, PyObject*, PyObject*) noexcept {
    PyObject* exc = PyObject_CallFunction(PyExc_TypeError, "s", "cannot create 'builtins.SearchIndex' instances");
    if (exc == nullptr) return nullptr;
    add_note(exc,
             "an index comes from one of its builders: build_kd_tree_f32/_f64, build_vp_tree_f32/_f64, "
             "build_cover_tree_f32/_f64 or build_linear_scan_f32/_f64");
    PyErr_SetObject(PyExc_TypeError, exc);
    Py_DECREF(exc);
    return nullptr;
}

PyGetSetDef* SearchIndexClass::properties() {
    static PyGetSetDef defs[] = {
        {"nodes_built", &get_nodes_built, nullptr,
         "Whether the search structure exists: True from the start for a cover tree and a linear scan; a kd-tree "
         "or a vantage-point tree builds its nodes on the first search that needs them.",
         nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return defs;
}

}  // namespace py
