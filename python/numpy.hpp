// NumPy arrays: argument conversion to strided views, and result arrays that
// take over the module's buffers without copying.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "api/view.hpp"
#include "args.hpp"

namespace py {

// Loads NumPy's C API on first use (the module does not import NumPy at
// import time). Requires the interpreter lock.
void ensure_numpy();

// NumPy type numbers of the element types the module uses.
template <class T>
int numpy_type();

// A read-only NumPy array argument of element type T and N dimensions, held
// for the call. Strides are in elements; an array whose byte strides are not
// multiples of the element size or whose data is misaligned is read through a
// C-ordered copy made at conversion, so `data` is always safely readable.
template <class T, int N>
struct Array {
    PyRef owner;  // the argument (or its aligned copy)
    PyObject* source = nullptr;  // the argument itself (held by the call)
    const T* data = nullptr;
    std::array<std::size_t, N> shape{};
    std::array<std::ptrdiff_t, N> strides{};

    std::size_t size() const {
        std::size_t s = 1;
        for (auto v : shape) s *= v;
        return s;
    }
    bool c_contiguous() const;
};

// The two-dimensional view of an array argument.
template <class T>
api::View2D<T> view_of(const Array<T, 2>& a) {
    return {a.data, a.shape[0], a.shape[1], a.strides[0], a.strides[1]};
}

template <class T, int N>
struct Convert<Array<T, N>> {
    static PyResult<Array<T, N>> from(PyObject* obj);
};

// The conversion's TypeError for an object that is not such an array:
// "'X' object is not an instance of 'ndarray'", with the note "expected a
// 2-D numpy.ndarray of float64 (any layout); got a 1-D ndarray of float32"
// ("got int" for other objects). `layout` is what the array may be laid out
// as (nothing: not said).
template <class T, int N>
PyErr array_type_error(PyObject* obj, const char* layout = "any layout");

// True when obj is a NumPy array of element type T with N dimensions (the
// test of the conversion above, without converting).
template <class T, int N>
bool is_array_of(PyObject* obj);

// New writable arrays that own `values`. `shape` must multiply to its size.
template <class T>
PyRef to_array(std::vector<T>&& values, std::span<const std::size_t> shape);

// A new writable one-dimensional array of n values whose contents are not
// initialised, for results written in place (`data` receives its buffer).
// A buffer NumPy cannot allocate raises MemoryError.
template <class T>
PyResult<PyRef> new_array_1d(std::size_t n, T*& data);

// The same with `rows` x `cols` values in C order. The caller has checked
// that rows x cols values of T can be represented.
template <class T>
PyResult<PyRef> new_array_2d(std::size_t rows, std::size_t cols, T*& data);

template <class T>
PyRef to_array_1d(std::vector<T>&& values) {
    std::size_t n = values.size();
    return to_array<T>(std::move(values), std::span<const std::size_t>(&n, 1));
}

template <class T>
PyRef to_array_2d(std::vector<T>&& values, std::size_t rows, std::size_t cols) {
    std::size_t shape[2] = {rows, cols};
    return to_array<T>(std::move(values), shape);
}

}  // namespace py
