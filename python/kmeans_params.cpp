// The KMeansParams class: a passive record of the shared k-means parameters
// with a borrow counter, so that its values cannot change while a computation
// that uses them runs. Also the resolution of its `init` into an
// initialisation, which reads NumPy arrays directly.
#define NO_IMPORT_ARRAY
// Both macros must stand before numpy/arrayobject.h is included. They make NumPy's C API table an
// external symbol of this name, shared by the extension's files and filled where import_array
// runs. Without them this file would get a table of its own that nothing fills, and the first
// PyArray call would go through a null pointer.
#define PY_ARRAY_UNIQUE_SYMBOL vornal_ARRAY_API
#include "kmeans.hpp"

#include <numpy/arrayobject.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "numpy.hpp"

namespace py {

namespace {

using Instance = py::Instance<KMeansParamsValue>;

// An unchecked cast: the caller must already know the type, from downcast or because it has just
// allocated the object.
Instance* as_instance(PyObject* self) { return reinterpret_cast<Instance*>(self); }

// Instances of Python subclasses pass as well, since PyObject_TypeCheck follows the base types. A
// null self is reported as None so that the cast error has an object to describe.
PyResult<Instance*> downcast(PyObject* self) {
    PyObject* type = class_object<KMeansParamsClass>();
    if (self == nullptr || !PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type)))
        return cast_error(self == nullptr ? Py_None : self, KMeansParamsClass::name);
    return as_instance(self);
}

// The result is an owned reference in both cases, None included, so a getter can release it to the
// interpreter.
PyRef optional_u64(const std::optional<std::uint64_t>& v) {
    if (!v) return PyRef::borrow(Py_None);
    return expect_object(PyLong_FromUnsignedLongLong(*v));
}

// One property: how to read the field into a Python object, and how to
// convert and store a new value.
struct KField {
    // These three functions are what get_property and set_property expect of a field type: get
    // runs under a shared borrow, convert before any borrow is taken, and set under the exclusive
    // one.
    static PyRef get(const KMeansParamsValue& v) { return expect_object(PyLong_FromUnsignedLongLong(v.k)); }
    static PyResult<std::uint64_t> convert(PyObject* o) { return Convert<std::uint64_t>::from(o); }
    static void set(KMeansParamsValue& v, std::uint64_t x) { v.k = x; }
};
struct MaxIterField {
    static PyRef get(const KMeansParamsValue& v) { return expect_object(PyLong_FromUnsignedLongLong(v.max_iter)); }
    static PyResult<std::uint64_t> convert(PyObject* o) { return Convert<std::uint64_t>::from(o); }
    static void set(KMeansParamsValue& v, std::uint64_t x) { v.max_iter = x; }
};
struct TolField {
    static PyRef get(const KMeansParamsValue& v) { return expect_object(PyFloat_FromDouble(v.tol)); }
    static PyResult<double> convert(PyObject* o) { return Convert<double>::from(o); }
    static void set(KMeansParamsValue& v, double x) { v.tol = x; }
};
// An empty seed reads back as None, but resolve_init turns it into 0, so leaving the seed out
// gives the same start as seed=0 and not a fresh random one.
struct SeedField {
    static PyRef get(const KMeansParamsValue& v) { return optional_u64(v.seed); }
    static PyResult<std::optional<std::uint64_t>> convert(PyObject* o) {
        return Convert<std::optional<std::uint64_t>>::from(o);
    }
    static void set(KMeansParamsValue& v, std::optional<std::uint64_t> x) { v.seed = x; }
};
// Any object is accepted here, because the shape to check against depends on the data's column
// count, known only in resolve_init. None becomes an empty reference. The getter hands out the
// stored object itself and not a copy, so an array edited in place through it affects later calls.
struct InitField {
    static PyRef get(const KMeansParamsValue& v) { return v.init ? v.init.dup() : PyRef::borrow(Py_None); }
    static PyResult<PyRef> convert(PyObject* o) { return o == Py_None ? PyRef() : PyRef::borrow(o); }
    static void set(KMeansParamsValue& v, PyRef x) { v.init = std::move(x); }
};

// The value is turned into a Python object of its own reference while the shared borrow is held,
// so the result stays valid after the borrow ends. A null return tells the interpreter that an
// exception is set.
template <class F>
PyObject* get_property(PyObject* self, void*) noexcept {
    auto out = guarded<PyRef>([&]() -> PyResult<PyRef> {
        auto inst = downcast(self);
        if (!inst) return std::move(inst).error();
        auto borrow = borrow_shared(*inst);
        if (!borrow) return std::move(borrow).error();
        return F::get(**borrow);
    });
    return out ? out->release() : nullptr;
}

// The closure carries the property's name from the table in properties(), used to word a
// conversion error. Conversion comes before the instance is touched, so a bad value leaves the old
// one in place and the exclusive borrow covers only the store.
template <class F>
int set_property(PyObject* self, PyObject* value, void* closure) noexcept {
    const char* name = static_cast<const char*>(closure);
    auto done = guarded<api::Ok>([&]() -> PyResult<api::Ok> {
        // The interpreter calls a setter with a null value for `del params.k`, so this test must
        // come before convert sees the pointer.
        if (value == nullptr) return PyErr::lazy(PyExc_AttributeError, "property has no deleter");
        auto converted = F::convert(value);
        if (!converted) return wrap_argument_error(name, std::move(converted).error());
        auto inst = downcast(self);
        if (!inst) return std::move(inst).error();
        auto held = borrow_exclusive(*inst);
        if (!held) return std::move(held).error();
        F::set(**held, std::move(*converted));
        return api::Ok{};
    });
    return done ? 0 : -1;
}

// Parsed once, on first use, and kept for the life of the process. The parameter names in this
// string must match those that construct asks for, since it looks arguments up by name.
const Description& constructor_description() {
    static const Description d =
        Description::parse("__new__(k, max_iter=300, tol=1e-4, seed=None, init=None)", KMeansParamsClass::name);
    return d;
}

// Builds the C++ value completely before allocating the Python object, so a bad argument never
// leaves a half-made instance behind.
PyResult<PyRef> construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The interpreter passes a tuple and a dict; the argument matcher takes
    // the fast-call form (positional values, then keyword values with their
    // names in a tuple), keywords in the dict's order.
    std::vector<PyObject*> flat;
    // The pointers in flat are borrowed from args and kwargs, which the interpreter keeps alive
    // during the call. For KMeansParams(8, tol=0.1), flat becomes {8, 0.1}, nargs is 1 and kwnames
    // is ("tol",).
    const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
    PyRef kwnames;
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
        kwnames = expect_object(PyTuple_New(PyDict_GET_SIZE(kwargs)));
        Py_ssize_t pos = 0, i = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            // PyDict_Next lends the key while PyTuple_SET_ITEM takes over a reference, so one has
            // to be added or the key would be released twice.
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.get(), i++, key);
            flat.push_back(value);
        }
    }
    Call call(constructor_description(), nullptr);
    // nargs counts the positional values only; the number of keyword values in flat follows from
    // the length of kwnames.
    if (auto e = call.match(flat.data(), nargs, kwnames.get())) return std::move(*e);
    auto k = call.arg<std::uint64_t>("k");
    auto max_iter = call.arg<std::uint64_t>("max_iter");
    auto tol = call.arg<double>("tol");
    auto seed = call.arg<std::optional<std::uint64_t>>("seed");
    auto init = call.arg<AnyObject>("init");
    // All five conversions are tried before this one test, and none of the results may be
    // dereferenced before it.
    if (call.failed()) return call.take_error();
    KMeansParamsValue value{*k, *max_iter, *tol, *seed, {}};
    if (init->obj != nullptr && init->obj != Py_None) value.init = PyRef::borrow(init->obj);
    // Allocating through the type passed in gives a subclass its own layout. tp_alloc returns
    // zeroed memory and runs no C++ constructor, hence the placement new below.
    PyRef obj = PyRef::steal(type->tp_alloc(type, 0));
    if (!obj) return fetch_error();
    auto* inst = as_instance(obj.get());
    new (inst->storage) KMeansParamsValue(std::move(value));
    // Set only after the value exists. The borrow counter can be stored relaxed because no other
    // thread has seen the object yet.
    inst->has_value = true;
    inst->borrow.store(0, std::memory_order_relaxed);
    return obj;
}

// Row-major and contiguous, judged from the array's own strides: a (k, d)
// array passes when k or d is 0, or when its column step is one element
// (unless d = 1) and its row step d elements (unless k = 1).
bool row_major_contiguous(PyArrayObject* arr) {
    // Example: a (3, 2) float64 array needs a column step of 8 bytes and a row step of 16. The
    // same shape in Fortran order has steps 24 and 8 and is refused. The step along an axis of
    // length 1 is never taken, so its value is ignored.
    const npy_intp k = PyArray_DIM(arr, 0), d = PyArray_DIM(arr, 1);
    if (k == 0 || d == 0) return true;
    const npy_intp item = PyArray_ITEMSIZE(arr);
    const bool cols_ok = d == 1 || PyArray_STRIDE(arr, 1) == item;
    const bool rows_ok = k == 1 || PyArray_STRIDE(arr, 0) == item * d;
    return cols_ok && rows_ok;
}

}  // namespace

PyObject* kmeans_params_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    auto out = guarded<PyRef>([&] { return construct(type, args, kwargs); });
    return out ? out->release() : nullptr;
}

// The tables are static because the type keeps pointers into them. The names are writable arrays
// since the closure field is a plain void*, and the all-null entry ends the list.
PyGetSetDef* KMeansParamsClass::properties() {
    static char k_name[] = "k", max_iter_name[] = "max_iter", tol_name[] = "tol", seed_name[] = "seed",
                init_name[] = "init";
    static PyGetSetDef defs[] = {
        {"k", &get_property<KField>, &set_property<KField>, "Number of clusters.", k_name},
        {"max_iter", &get_property<MaxIterField>, &set_property<MaxIterField>, "Maximum number of iterations.",
         max_iter_name},
        {"tol", &get_property<TolField>, &set_property<TolField>,
         "Convergence tolerance (relative change in inertia or center shift).\n"
         "Stored as f64; cast to the algorithm's float type at call time.",
         tol_name},
        {"seed", &get_property<SeedField>, &set_property<SeedField>, "Optional RNG seed for reproducibility.",
         seed_name},
        {"init", &get_property<InitField>, &set_property<InitField>,
         "Initialization method: 'random', 'first', 'kmeans++', 'kgeometric++',\n"
         "or a 2-D numpy array of shape (k, d) for fixed initial centers.",
         init_name},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return defs;
}

PyResult<api::Ok> add_kmeans_params_class(PyObject* module) { return add_class<KMeansParamsClass>(module); }

namespace {

// The error of an init that is neither a name nor a 2-D array of the call's
// type. The note says what is wrong with it: the dtype of a 2-D array, the
// dimensions of another array, or the type of anything else.
template <class T>
PyErr init_refused(PyObject* obj) {
    PyErr err = PyErr::lazy(PyExc_ValueError, "init must be a string or a 2D numpy array");
    const std::string wanted = std::is_same_v<T, float> ? "float32" : "float64";
    if (!PyArray_Check(obj))
        return std::move(err).with_note("init is a " + type_qualname(obj) +
                                        ": give an initialisation name or a 2-D numpy array of " + wanted);
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    // Converting the dtype to text can itself fail; the fallback wording keeps the ValueError as
    // the error reported.
    const std::string dtype = str_of(reinterpret_cast<PyObject*>(PyArray_DESCR(arr))).value_or("another type");
    if (PyArray_NDIM(arr) == 2)
        return std::move(err).with_note("init is a 2-D array of " + dtype + ": its dtype must be the data's, " +
                                        wanted + " (init.astype(numpy." + wanted + "))");
    return std::move(err).with_note("init is a " + std::to_string(PyArray_NDIM(arr)) + "-D array of " + dtype +
                                    ": it must be 2-D, one starting centre per row, of " + wanted);
}

}  // namespace

// Tries the cases in order: absent, a string, then an array. Type is checked before shape and
// shape before layout, so each later step can rely on the earlier ones.
template <class T>
PyResult<cluster::kmeans::KMeansInit<T>> resolve_init(const KMeansParamsValue& params, std::size_t d) {
    using cluster::kmeans::KMeansInit;
    const std::uint64_t seed = params.seed.value_or(0);
    auto by_name = [&](std::string_view name) -> PyResult<KMeansInit<T>> {
        auto init = cluster::kmeans::parse_init_name<T>(name, seed);
        if (!init) return from_core(init.error());
        return std::move(*init);
    };
    if (!params.init) return by_name("random");
    // A reference of its own keeps the object alive through the checks and the copy, and also
    // keeps the UTF-8 buffer below valid, which belongs to the string object.
    PyRef obj = params.init.dup();
    if (PyUnicode_Check(obj.get())) {
        Py_ssize_t len = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(obj.get(), &len);
        if (utf8 != nullptr) return by_name(std::string_view(utf8, static_cast<std::size_t>(len)));
        PyErr_Clear();  // not encodable (a lone surrogate): not taken as a name
    }
    if (!is_array_of<T, 2>(obj.get())) return init_refused<T>(obj.get());
    auto* arr = reinterpret_cast<PyArrayObject*>(obj.get());
    const std::size_t rows = static_cast<std::size_t>(PyArray_DIM(arr, 0));
    const std::size_t cols = static_cast<std::size_t>(PyArray_DIM(arr, 1));
    // With k = 3 and two data columns only (3, 2) passes; a (2, 3) array is refused although it
    // also holds six values.
    if (rows != params.k || cols != d) {
        return PyErr::lazy(PyExc_ValueError, "init array must have shape (k, d) = (" + std::to_string(params.k) +
                                                 ", " + std::to_string(d) + "), got (" + std::to_string(rows) + ", " +
                                                 std::to_string(cols) + ")");
    }
    if (!row_major_contiguous(arr))
        return PyErr::lazy(PyExc_ValueError, "init array must be contiguous and owned by numpy");
    // The centres are copied, so the run does not depend on the NumPy array afterwards. The single
    // memcpy relies on the layout test above; a (3, 2) float64 array copies 48 bytes. It is
    // skipped for an empty matrix, whose data pointer may be null.
    KMeansInit<T> init;
    init.kind = cluster::kmeans::InitKind::Fixed;
    init.fixed = api::OwnedMatrix<T>::zeros(rows, cols);
    if (!init.fixed.data.empty())
        std::memcpy(init.fixed.data.data(), PyArray_DATA(arr), init.fixed.data.size() * sizeof(T));
    return init;
}

// The template body lives in this file, so other files can link only against the types listed
// here.
template PyResult<cluster::kmeans::KMeansInit<float>> resolve_init<float>(const KMeansParamsValue&, std::size_t);
template PyResult<cluster::kmeans::KMeansInit<double>> resolve_init<double>(const KMeansParamsValue&, std::size_t);

}  // namespace py
