// The SearchIndex class, its builders and methods, and what other families
// need to take an `index` argument.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <variant>

#include "classes.hpp"
#include "numpy.hpp"
#include "search/index.hpp"

namespace py {

// The last array an index accepted as its `data` after comparing every
// value with its own copy. A later call that passes the same array object
// again (still alive, with the same buffer address, shape and strides; the
// conversion admits only the index's element type in native byte order;
// an array read through an aligned copy is known by the array itself) is
// not compared again: the searches read the index's copy, never the array,
// so a change made to the array in place afterwards cannot mix into an
// answer. The array is held by a weak reference, so the index keeps no
// user data alive, and an array made later at the same address is another
// object, which the dead reference does not name. Used with the
// interpreter lock held (or attached, without the lock, on a free-threaded
// build: the mutex guards the record).
class SeenArray {
public:
    // Whether `source`, an array argument the conversion accepted, is the
    // array remembered.
    bool recognises(PyObject* source) const;
    // Remembers `source` in place of the array remembered before.
    void remember(PyObject* source);

private:
    // What identifies the array's values besides the object: where they lie
    // and how they are laid out (byte strides).
    struct Mark {
        const void* ptr = nullptr;
        std::array<std::ptrdiff_t, 2> shape{};
        std::array<std::ptrdiff_t, 2> strides{};
        bool operator==(const Mark&) const = default;
    };
    static Mark mark_of(PyObject* source);

    mutable std::mutex mutex_;
    PyRef weak_;  // a weak reference to the array; none before the first accepted array
    Mark mark_;
};

// The value a SearchIndex object carries: an index of one precision and the
// array it last accepted as its data.
struct SearchIndexValue {
    std::variant<search::SearchIndex<float>, search::SearchIndex<double>> index;
    std::unique_ptr<SeenArray> seen = std::make_unique<SeenArray>();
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
// equal copy (search::check_same_data; the array the index last accepted
// is recognised without reading it, see SeenArray). Returns the rows the
// call searches with: the index's own copy (search::own_rows), or `data`
// with contiguous rows for an index that keeps none (the linear scan
// without a cache). The index's precision is not checked here (typed_index
// does that where it is used); an index of the other precision skips the
// data check, and its call reads `data`.
template <class T>
PyResult<api::MaybeOwned<T>> check_index_fits(const SearchIndexValue& value, const Array<T, 2>& data,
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
