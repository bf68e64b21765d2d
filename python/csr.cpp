/*
 * Turns a Python object with CSR attributes into a typed matrix view over the object's own arrays.
 * extract_csr_matrix reads format, shape, data, indices and indptr in turn and returns at the
 * first failure, so later steps may rely on earlier ones. Both index arrays go through
 * extract_index_array, which pairs a pointer and an element width with a reference to the array
 * behind them. The structure is then walked row by row, and only after that is the view filled in.
 * The three references move into the result with it, because the pointers are good only while the
 * arrays live.
 */
#include "csr.hpp"

namespace py {

namespace {

PyErr value_error(const char* text) { return PyErr::lazy(PyExc_ValueError, text); }
PyErr not_contiguous() { return PyErr::lazy(PyExc_TypeError, "The given array is not contiguous or is misaligned."); }


// True when the array's own memory is contiguous and aligned (no copy made).
bool readable_in_place(PyObject* obj, std::size_t itemsize) {
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS) < 0) {
        // The failed request is just a "no" here. The pending exception must go, or it would still
        // be set when the caller raises its own.
        PyErr_Clear();
        return false;
    }
    // The address must be a multiple of the element size: 4100 passes for 4-byte elements, but
    // 4100 % 8 is 4, so it fails for 8-byte ones.
    bool aligned = reinterpret_cast<std::uintptr_t>(view.buf) % itemsize == 0;
    PyBuffer_Release(&view);
    return aligned;
}

// An index array with the reference that keeps its memory alive. `array.ptr` must not be used once
// `owner` is gone.
struct IndexArg {
    PyRef owner;
    api::IndexArray array;
};

// Accepts 1-D int32 or int64 and records which one in `width`, so the validation loop reads both
// through the same IndexArray. `name` serves only the error message.
PyResult<IndexArg> extract_index_array(PyObject* obj, const char* name) {
    IndexArg out;
    std::size_t itemsize;
    if (is_array_of<std::int32_t, 1>(obj)) {
        out.array.width = api::IndexWidth::I32;
        itemsize = 4;
    } else if (is_array_of<std::int64_t, 1>(obj)) {
        out.array.width = api::IndexWidth::I64;
        itemsize = 8;
    } else {
        return PyErr::lazy(PyExc_ValueError, std::string(name) + " must be a contiguous int32 or int64 numpy array");
    }
    out.owner = PyRef::borrow(obj);
    Py_ssize_t len = PyObject_Length(obj);
    if (len < 0) return fetch_error();
    out.array.len = static_cast<std::size_t>(len);
    // An empty array skips the layout check and leaves `ptr` unset. The caller has to compare
    // lengths before it reads an element.
    if (len == 0) return out;
    if (!readable_in_place(obj, itemsize)) return not_contiguous();
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS) < 0) return fetch_error();
    out.array.ptr = view.buf;  // the array itself keeps the memory alive
    PyBuffer_Release(&view);
    return out;
}

template <class T>
const char* float_name() {
    return sizeof(T) == 4 ? "float32" : "float64";
}

// What `data` must be, and what to do with what was given instead.
template <class T>
PyErr not_a_csr_matrix(PyErr err, PyObject* obj, const char* dense_entry) {
    err.with_note(std::string("argument 'data' must be a scipy.sparse.csr_matrix of ") + float_name<T>() +
                  " values; got " + type_qualname(obj));
    std::string remedy = std::string("convert rows held densely with scipy.sparse.csr_matrix(data, dtype=np.") +
                         float_name<T>() + ")";
    // Without a dense entry the advice ends at the conversion.
    if (dense_entry != nullptr) remedy += std::string(", or call ") + dense_entry + " with them";
    return std::move(err).with_note(std::move(remedy));
}

}  // namespace

// Cuts the name at the first '(' and drops the first "_sparse", so "lloyd_sparse_f32(data)" gives
// "lloyd_f32". A name with neither comes back unchanged, since substr with npos keeps the whole
// string.
std::string dense_entry_of(const std::string& call_name) {
    std::string name = call_name.substr(0, call_name.find('('));
    const std::size_t at = name.find("_sparse");
    if (at != std::string::npos) name.erase(at, 7);
    return name;
}

// `dense_entry` matters only while `format` is read: an object without a usable one gets the
// explanatory notes. From the shape on, failures carry their own messages.
template <class T>
PyResult<CsrArg<T>> extract_csr_matrix(PyObject* obj, const char* dense_entry) {
    PyRef format = PyRef::steal(PyObject_GetAttrString(obj, "format"));
    if (!format) return not_a_csr_matrix<T>(fetch_error(), obj, dense_entry);
    auto format_text = Convert<std::string>::from(format.get());
    if (!format_text) return not_a_csr_matrix<T>(std::move(format_text).error(), obj, dense_entry);
    if (*format_text != "csr")
        return value_error("data must be a scipy.sparse.csr_matrix (format='csr')")
            .with_note("argument 'data' has format '" + *format_text + "'; convert it with data.tocsr()");

    PyRef shape = PyRef::steal(PyObject_GetAttrString(obj, "shape"));
    if (!shape) return fetch_error();
    // PyTuple_GET_ITEM checks neither type nor bounds, so both are settled here. A list such as
    // [3, 4] is refused too.
    if (!PyTuple_Check(shape.get()) || PyTuple_GET_SIZE(shape.get()) != 2)
        return PyErr::lazy(PyExc_TypeError, "shape must be a pair of non-negative integers");
    auto rows = Convert<std::uint64_t>::from(PyTuple_GET_ITEM(shape.get(), 0));
    if (!rows) return std::move(rows).error();
    auto cols = Convert<std::uint64_t>::from(PyTuple_GET_ITEM(shape.get(), 1));
    if (!cols) return std::move(cols).error();

    CsrArg<T> out;
    PyRef data = PyRef::steal(PyObject_GetAttrString(obj, "data"));
    if (!data) return fetch_error();
    if (!is_array_of<T, 1>(data.get())) {
        std::string given = type_qualname(data.get());
        PyRef dtype = PyRef::steal(PyObject_GetAttrString(data.get(), "dtype"));
        // The dtype only improves the message. If it can't be read, that second error is dropped
        // and the type name is reported instead.
        if (!dtype) PyErr_Clear();
        else if (auto text = str_of(dtype.get())) given = *text + " values";
        return PyErr::lazy(PyExc_TypeError, std::string("argument 'data' must hold ") + float_name<T>() +
                                                " values; its data attribute holds " + given)
            .with_note(std::string("convert it with data.astype(np.") + float_name<T>() + "), or call the _" +
                       (sizeof(T) == 4 ? "f64" : "f32") + " entry");
    }
    Py_ssize_t nnz_signed = PyObject_Length(data.get());
    if (nnz_signed < 0) return fetch_error();
    const std::size_t nnz = static_cast<std::size_t>(nnz_signed);
    // Stays null when there are no stored values, which is valid for a span of length 0.
    const T* values = nullptr;
    if (nnz > 0) {
        if (!readable_in_place(data.get(), sizeof(T))) return not_contiguous();
        Py_buffer view;
        if (PyObject_GetBuffer(data.get(), &view, PyBUF_C_CONTIGUOUS) < 0) return fetch_error();
        values = static_cast<const T*>(view.buf);
        PyBuffer_Release(&view);
    }
    out.data_owner = std::move(data);

    PyRef indices_obj = PyRef::steal(PyObject_GetAttrString(obj, "indices"));
    if (!indices_obj) return fetch_error();
    auto indices = extract_index_array(indices_obj.get(), "indices");
    if (!indices) return std::move(indices).error();
    PyRef indptr_obj = PyRef::steal(PyObject_GetAttrString(obj, "indptr"));
    if (!indptr_obj) return fetch_error();
    auto indptr = extract_index_array(indptr_obj.get(), "indptr");
    if (!indptr) return std::move(indptr).error();

    const api::IndexArray& ind = indices->array;
    const api::IndexArray& ptr = indptr->array;
    // With equal lengths, one bound on a position, p < nnz, holds for both `data` and `indices`.
    if (ind.size() != nnz) return value_error("csr data and indices must have identical length");
    // The first test stops rows + 1 from wrapping to 0, which would let an empty indptr through to
    // the read of ptr[0]. A matrix with 0 rows still needs one entry.
    if (*rows == UINT64_MAX || ptr.size() != *rows + 1) return value_error("csr indptr length must be nrows + 1");
    // Tested apart from the next line only for the message: -1 is reported as negative, 3 as a
    // wrong start.
    if (ptr[0] < 0) return value_error("csr indptr must be non-negative");
    if (ptr[0] != 0) return value_error("csr indptr must start at 0");
    // With nnz 3, indptr {0, 2, 2, 3} gives the rows [0,2), [2,2) and [2,3), the middle one empty.
    // {0, 2, 1, 3} fails at the second row, where 1 < 2. Each `start` was already checked as the
    // previous row's `end`, or as ptr[0].
    for (std::uint64_t i = 0; i < *rows; ++i) {
        const std::int64_t start = ptr[i];
        const std::int64_t end = ptr[i + 1];
        if (end < 0) return value_error("csr indptr must be non-negative");
        // This must come before the inner loop, which uses the positions to index `indices`. The
        // last `end` may be below nnz; entries beyond it belong to no row and their columns are
        // not looked at, so readers must go through indptr.
        if (static_cast<std::uint64_t>(end) > nnz || end < start)
            return value_error("csr indptr must be monotonic and within nnz range");
        for (std::int64_t p = start; p < end; ++p) {
            const std::int64_t c = ind[static_cast<std::size_t>(p)];
            if (c < 0) return value_error("csr indices must be non-negative");
            // With 4 columns the indices 0 to 3 pass and 4 fails. With 0 columns no entry can
            // pass. The cast is exact because negatives are gone by now.
            if (static_cast<std::uint64_t>(c) >= *cols) return value_error("csr indices out of bounds for shape");
        }
    }
    out.matrix.data = std::span<const T>(values, nnz);
    out.matrix.indices = ind;
    out.matrix.indptr = ptr;
    out.matrix.rows = *rows;
    out.matrix.cols = *cols;
    out.indices_owner = std::move(indices->owner);
    out.indptr_owner = std::move(indptr->owner);
    return out;
}

// The template body is visible only in this source file, so each element type that callers use
// needs an instantiation here.
template PyResult<CsrArg<float>> extract_csr_matrix<float>(PyObject*, const char*);
template PyResult<CsrArg<double>> extract_csr_matrix<double>(PyObject*, const char*);

}  // namespace py
