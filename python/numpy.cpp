// Moves numeric data between NumPy arrays and the module's own buffers. On the way in, Convert
// tests an object with is_array_of and yields a strided view, or the TypeError built by
// array_type_error. On the way out, to_array hands a vector's buffer to a new array through a
// capsule, while new_array_1d and new_array_2d allocate an array to be filled in place. These
// paths call NumPy through its C function table, so ensure_numpy has to run first. The macro names
// that table's symbol and must be defined before arrayobject.h is included.
#define PY_ARRAY_UNIQUE_SYMBOL vornal_ARRAY_API
#include "numpy.hpp"

#include <numpy/arrayobject.h>

#include "api/allocation.hpp"

#include <memory>
#include <mutex>

namespace py {

void ensure_numpy() {
    // Runs with the interpreter lock held, so a plain flag is enough.
    static bool loaded = false;
    // The flag is set only after a successful import, so later calls return here at once.
    if (loaded) return;
    if (_import_array() < 0) {
        // This function has no result to carry a Python error, so the pending exception is
        // reported as unraisable before the check fails.
        PyErr_WriteUnraisable(nullptr);
        api::fail_check("failed to load the NumPy C API", __FILE__, __LINE__);
    }
    loaded = true;
}

// Each element type in VN_ARRAY_TYPES needs a specialisation here, since the header declares the
// primary template without a body.
template <> int numpy_type<float>() { return NPY_FLOAT32; }
template <> int numpy_type<double>() { return NPY_FLOAT64; }
template <> int numpy_type<std::int32_t>() { return NPY_INT32; }
template <> int numpy_type<std::int64_t>() { return NPY_INT64; }
template <> int numpy_type<std::uint32_t>() { return NPY_UINT32; }
template <> int numpy_type<std::uint64_t>() { return NPY_UINT64; }
template <> int numpy_type<std::uint8_t>() { return NPY_UINT8; }


template <class T, int N>
bool is_array_of(PyObject* obj) {
    ensure_numpy();
    if (!PyArray_Check(obj)) return false;
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(arr) != N) return false;
    PyArray_Descr* want = PyArray_DescrFromType(numpy_type<T>());
    // Equivalence rather than equal type numbers lets two C integer types of the same size and
    // kind match. An array in foreign byte order is not equivalent and is rejected.
    bool same = PyArray_EquivTypes(PyArray_DESCR(arr), want);
    // PyArray_DescrFromType returns a new reference, while PyArray_DESCR only lends one, so just
    // this one is dropped.
    Py_DECREF(want);
    return same;
}

namespace {

// The name of a dtype ("float64", ">f8", "<U3").
std::string dtype_name(PyArray_Descr* descr) {
    return str_of(reinterpret_cast<PyObject*>(descr)).value_or("<unnamed dtype>");
}

}  // namespace

template <class T, int N>
PyErr array_type_error(PyObject* obj, const char* layout) {
    ensure_numpy();
    PyArray_Descr* want = PyArray_DescrFromType(numpy_type<T>());
    std::string expected = "a " + std::to_string(N) + "-D numpy.ndarray of " + dtype_name(want);
    Py_DECREF(want);
    if (layout != nullptr) expected += std::string(" (") + layout + ")";
    // Stays empty when obj is not an array, which leaves cast_error without a shape or dtype to
    // report.
    std::string given;
    if (PyArray_Check(obj)) {
        auto* arr = reinterpret_cast<PyArrayObject*>(obj);
        given = "a " + std::to_string(PyArray_NDIM(arr)) + "-D " + type_qualname(obj) + " of " +
                dtype_name(PyArray_DESCR(arr));
    }
    return cast_error(obj, "ndarray", expected, given);
}

// Walks from the last axis outwards, comparing each stride with the product of the lengths inside
// it. Shape (3, 4) needs strides (4, 1). An axis of length 1 is never stepped along, so its stride
// may be anything.
template <class T, int N>
bool Array<T, N>::c_contiguous() const {
    std::ptrdiff_t expect = 1;
    for (int k = N - 1; k >= 0; --k) {
        if (shape[k] != 1 && strides[k] != expect) return false;
        expect *= static_cast<std::ptrdiff_t>(shape[k]);
    }
    return true;
}

template <class T, int N>
PyResult<Array<T, N>> Convert<Array<T, N>>::from(PyObject* obj) {
    if (!is_array_of<T, N>(obj)) return array_type_error<T, N>(obj);
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    bool readable = PyArray_ISALIGNED(arr);
    // A float64 field inside 12-byte records has stride 12, and 12 % 8 = 4, so it cannot be
    // expressed in whole elements and is copied. A reversed array with stride -8 passes and gets
    // stride -1.
    for (int k = 0; k < N && readable; ++k)
        readable = PyArray_STRIDES(arr)[k] % static_cast<npy_intp>(sizeof(T)) == 0;
    PyRef owner;
    if (readable) {
        owner = PyRef::borrow(obj);
    } else {
        // Unaligned or odd byte strides: read an aligned C-ordered copy.
        owner = PyRef::steal(PyArray_NewCopy(arr, NPY_CORDER));
        if (!owner) return fetch_error();
        arr = reinterpret_cast<PyArrayObject*>(owner.get());
    }
    Array<T, N> out;
    // Data, shape and strides are read from arr, which by now may be the copy, and owner keeps
    // that memory alive. Only source still refers to the original argument.
    out.data = static_cast<const T*>(PyArray_DATA(arr));
    for (int k = 0; k < N; ++k) {
        out.shape[k] = static_cast<std::size_t>(PyArray_DIMS(arr)[k]);
        out.strides[k] = PyArray_STRIDES(arr)[k] / static_cast<npy_intp>(sizeof(T));
    }
    out.owner = std::move(owner);
    out.source = obj;
    return out;
}

namespace {

template <class T>
void free_buffer(PyObject* capsule) {
    // The name must equal the one given to PyCapsule_New. With another name PyCapsule_GetPointer
    // returns null and the vector would never be freed.
    delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, "dovaruri.buffer"));
}

}  // namespace

template <class T>
PyRef to_array(std::vector<T>&& values, std::span<const std::size_t> shape) {
    ensure_numpy();
    std::size_t total = 1;
    npy_intp dims[NPY_MAXDIMS];
    for (std::size_t k = 0; k < shape.size(); ++k) {
        dims[k] = static_cast<npy_intp>(shape[k]);
        total *= shape[k];
    }
    VN_CHECK(total == values.size(), "result shape does not match its buffer");
    // An empty vector may have a null data pointer, so NumPy allocates its own array of the
    // requested shape.
    if (values.empty()) {
        return expect_object(PyArray_ZEROS(static_cast<int>(shape.size()), dims, numpy_type<T>(), 0));
    }
    auto holder = std::make_unique<std::vector<T>>(std::move(values));
    PyRef capsule = expect_object(PyCapsule_New(holder.get(), "dovaruri.buffer", &free_buffer<T>));
    // Ownership passes from the unique_ptr to the capsule only once the capsule exists, so the
    // vector has one owner at each step.
    T* data = holder.release()->data();
    PyRef array = expect_object(
        PyArray_SimpleNewFromData(static_cast<int>(shape.size()), dims, numpy_type<T>(), data));
    // The array does not own its data; its base object, the capsule, frees the vector when the
    // array dies. PyArray_SetBaseObject steals the capsule reference even when it fails, hence
    // release().
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0)
        fail_null_object();
    return array;
}

namespace {

// An uninitialised C-ordered array of shape (a) or (a, b); MemoryError with
// the module's own text when NumPy cannot allocate it.
template <class T>
PyResult<PyRef> new_empty_array(int dims_count, std::size_t a, std::size_t b, T*& data) {
    ensure_numpy();
    npy_intp dims[2] = {static_cast<npy_intp>(a), static_cast<npy_intp>(b)};
    PyObject* array = PyArray_EMPTY(dims_count, dims, numpy_type<T>(), 0);
    if (array == nullptr) {
        // Errors other than MemoryError are passed on unchanged.
        if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return fetch_error();
        // The module's own MemoryError text, as for its other buffers.
        PyErr_Clear();
        return PyErr::lazy(PyExc_MemoryError, api::allocation_text(a, dims_count == 2 ? b : 1, sizeof(T)));
    }
    data = static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    return PyRef::steal(array);
}

}  // namespace

template <class T>
PyResult<PyRef> new_array_1d(std::size_t n, T*& data) {
    return new_empty_array<T>(1, n, 1, data);
}

template <class T>
PyResult<PyRef> new_array_2d(std::size_t rows, std::size_t cols, T*& data) {
    return new_empty_array<T>(2, rows, cols, data);
}

// To support another element type, add it here and give it a numpy_type specialisation.
#define VN_ARRAY_TYPES(X) X(float) X(double) X(std::int32_t) X(std::int64_t) X(std::uint64_t) X(std::uint32_t) X(std::uint8_t)
#define VN_INSTANTIATE_RESULT(T)                                                    \
    template PyRef to_array<T>(std::vector<T>&&, std::span<const std::size_t>); \
    template PyResult<PyRef> new_array_1d<T>(std::size_t, T*&);         \
    template PyResult<PyRef> new_array_2d<T>(std::size_t, std::size_t, T*&);
VN_ARRAY_TYPES(VN_INSTANTIATE_RESULT)
#define VN_INSTANTIATE_ARG(T)                                          \
    template struct Convert<Array<T, 1>>;                              \
    template struct Convert<Array<T, 2>>;                              \
    template bool is_array_of<T, 1>(PyObject*);                        \
    template PyErr array_type_error<T, 1>(PyObject*, const char*);     \
    template PyErr array_type_error<T, 2>(PyObject*, const char*);     \
    template bool is_array_of<T, 2>(PyObject*);                        \
    template bool Array<T, 1>::c_contiguous() const;                   \
    template bool Array<T, 2>::c_contiguous() const;
VN_ARRAY_TYPES(VN_INSTANTIATE_ARG)

}  // namespace py
