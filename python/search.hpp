// The SearchIndex class, its builders and methods, and what other families
// need to take an `index` argument.
#pragma once

#include <variant>

#include "classes.hpp"
#include "numpy.hpp"
#include "search/index.hpp"

namespace py {

// The value a SearchIndex object carries: an index of one precision and,
// for a cached linear scan, the array it was built on (kept alive with the
// index; its rows are what such an index scans).
struct SearchIndexValue {
    std::variant<search::SearchIndex<float>, search::SearchIndex<double>> index;
    PyRef kept_data;
};

PyResult<PyRef> search_index_knn(Call& call);
PyResult<PyRef> search_index_radius_search(Call& call);

// SearchIndex(): refused with the TypeError of a class that has no
// constructor, and a note naming the four builders.
PyObject* search_index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;

struct SearchIndexClass {
    using Value = SearchIndexValue;
    static constexpr const char* name = "SearchIndex";
    static constexpr const char* doc = "";
    static constexpr newfunc tp_new = &search_index_new;
    static PyGetSetDef* properties();
    static constexpr MethodDef methods[] = {
        {"knn", "knn($self, data, query, distance, k, exclude_self)", "", &search_index_knn},
        {"radius_search", "radius_search($self, data, query, distance, radius, exclude_self)", "",
         &search_index_radius_search},
    };
};

// An `index` argument: call.arg<IndexArg>("index") tests the class and holds
// a shared borrow of the object for the call.
using IndexArg = ClassArg<SearchIndexClass>;

// The index of precision T. An index of the other precision fails the
// internal assertion "internal error: entered unreachable code: <operation>
// called with f64 variant on f32 impl" (or the reverse).
template <class T>
const search::SearchIndex<T>& typed_index(const SearchIndexValue& value, const char* operation = "search_knn");

// The fit checks of an entry that queries an index about its own data rows
// with search_knn or search_range: `data` must have the shape of the data
// the index was built on, the index must answer exactly for `distance`
// (ValueError naming both otherwise), and `data` must be that data or an
// equal copy (search::check_same_data). The index's precision is not
// checked here (typed_index does that where it is used); an index of the
// other precision skips the last check.
template <class T>
PyResult<api::Ok> check_index_fits(const SearchIndexValue& value, const Array<T, 2>& data,
                                   api::DistanceKind distance);

// The builders.
template <class T>
PyResult<PyRef> build_kd_tree(Call& call);
template <class T>
PyResult<PyRef> build_vp_tree(Call& call);
template <class T>
PyResult<PyRef> build_cover_tree(Call& call);
template <class T>
PyResult<PyRef> build_linear_scan(Call& call);

}  // namespace py
