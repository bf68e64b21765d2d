// Methods of MergeHistoryF32 / MergeHistoryF64. They run on the calling
// thread with the interpreter lock held and return copies.
#include <cstring>

#include "cluster/hierarchical/extraction/extraction.hpp"
#include "hierarchical.hpp"

namespace py {

namespace {

// Extracts the receiver as a MergeHistory of element type T, or yields the error that the calling
// method hands straight back. The methods taking a Call start with this and read the history only
// through the returned borrow, so keep that borrow in a local for as long as its columns are used.
template <class T>
PyResult<Borrowed<cluster::hierarchical::MergeHistory<T>>> self_of(Call& call) {
    return extract_instance<MergeHistoryClass<T>>(call.self());
}

// A 64-bit unsigned column as int64, bit for bit (the no-prototype mark reads
// as -1).
PyRef int64_column(const std::vector<std::uint64_t>& column) {
    // Both element types are 8 bytes wide, so one block copy moves the column without converting
    // values. An empty column skips the memcpy because data() may then be null, which memcpy does
    // not accept even for zero bytes.
    std::vector<std::int64_t> out(column.size());
    if (!column.empty()) std::memcpy(out.data(), column.data(), column.size() * sizeof(std::uint64_t));
    return to_array_1d(std::move(out));
}

PyRef labels_array(const std::vector<std::uint64_t>& labels) { return int64_column(labels); }

}  // namespace

// Builds the tuple (idx1, idx2, distance, size, prototype) for one merge. An index at or past
// len() and a lookup that yields no row end in the same IndexError.
template <class T>
PyResult<PyRef> history_row(Call& call) {
    auto self = self_of<T>(call);
    if (!self) return std::move(self).error();
    auto idx = call.arg<std::uint64_t>("idx");
    if (call.failed()) return call.take_error();
    auto row = (*self)->get(static_cast<std::size_t>(*idx));
    if (*idx >= (*self)->len() || !row) return PyErr::lazy(PyExc_IndexError, "row index out of range");
    // The no-prototype mark becomes None here, whereas the prototype column from history_prototype
    // shows the same mark as -1.
    PyRef prototype = row->prototype == cluster::hierarchical::kNoPrototype
                          ? PyRef::borrow(Py_None)
                          : expect_object(PyLong_FromUnsignedLongLong(row->prototype));
    PyRef tuple = expect_object(PyTuple_New(5));
    // PyTuple_SET_ITEM steals the reference it is given, so each item is released into its slot.
    // Without release() the item would be decremented twice, once by the temporary and once by the
    // tuple.
    PyTuple_SET_ITEM(tuple.get(), 0, expect_object(PyLong_FromUnsignedLongLong(row->idx1)).release());
    PyTuple_SET_ITEM(tuple.get(), 1, expect_object(PyLong_FromUnsignedLongLong(row->idx2)).release());
    PyTuple_SET_ITEM(tuple.get(), 2, expect_object(PyFloat_FromDouble(static_cast<double>(row->distance))).release());
    PyTuple_SET_ITEM(tuple.get(), 3, expect_object(PyLong_FromUnsignedLongLong(row->size)).release());
    PyTuple_SET_ITEM(tuple.get(), 4, prototype.release());
    return tuple;
}

template <class T>
PyResult<PyRef> history_idx1(Call& call) {
    auto self = self_of<T>(call);
    if (!self) return std::move(self).error();
    return int64_column((*self)->idx1);
}

template <class T>
PyResult<PyRef> history_idx2(Call& call) {
    auto self = self_of<T>(call);
    if (!self) return std::move(self).error();
    return int64_column((*self)->idx2);
}

template <class T>
PyResult<PyRef> history_distance(Call& call) {
    auto self = self_of<T>(call);
    if (!self) return std::move(self).error();
    // to_array_1d takes over the buffer it receives, so an explicit copy is made first. Moving the
    // column itself would empty the history for later calls.
    return to_array_1d(std::vector<T>((*self)->distance));
}

template <class T>
PyResult<PyRef> history_size(Call& call) {
    auto self = self_of<T>(call);
    if (!self) return std::move(self).error();
    return int64_column((*self)->size);
}

template <class T>
PyResult<PyRef> history_prototype(Call& call) {
    auto self = self_of<T>(call);
    if (!self) return std::move(self).error();
    // A history without a prototype column gives None for the whole property. With the column
    // present, single rows may still lack a prototype and read as -1.
    if (!(*self)->prototype) return PyRef::borrow(Py_None);
    return int64_column(*(*self)->prototype);
}

// Lays the four columns out as one row per merge: idx1, idx2, distance, size. Indices and sizes
// are cast to T because a NumPy array has a single element type.
template <class T>
PyRef scipy_linkage_array(const cluster::hierarchical::MergeHistory<T>& h) {
    const std::size_t m = h.len();
    // The loop indexes the other columns by idx1's row number without bounds checks, so their
    // lengths are checked against m once beforehand.
    VN_CHECK(h.idx2.size() >= m && h.distance.size() >= m && h.size.size() >= m, "assertion failed: index < dim");
    std::vector<T> out(m * 4);
    // Row i fills slots 4i to 4i + 3, so merge 2 lands in out[8] to out[11]. With no merges the
    // loop is skipped and the result has shape (0, 4).
    for (std::size_t i = 0; i < m; ++i) {
        out[4 * i] = static_cast<T>(h.idx1[i]);
        out[4 * i + 1] = static_cast<T>(h.idx2[i]);
        out[4 * i + 2] = h.distance[i];
        out[4 * i + 3] = static_cast<T>(h.size[i]);
    }
    return to_array_2d(std::move(out), m, 4);
}

template <class T>
PyResult<PyRef> history_to_scipy_linkage(Call& call) {
    auto self = self_of<T>(call);
    if (!self) return std::move(self).error();
    return scipy_linkage_array(**self);
}

template <class T>
PyResult<PyRef> history_cut_by_number_of_clusters(Call& call) {
    auto self = self_of<T>(call);
    if (!self) return std::move(self).error();
    auto k = call.arg<std::uint64_t>("k");
    if (call.failed()) return call.take_error();
    return labels_array(cluster::hierarchical::cut_by_number_of_clusters(**self, *k));
}

template <class T>
PyResult<PyRef> history_cut_by_height(Call& call) {
    auto self = self_of<T>(call);
    if (!self) return std::move(self).error();
    auto threshold = call.arg<double>("threshold");
    if (call.failed()) return call.take_error();
    return labels_array(cluster::hierarchical::cut_by_height(**self, *threshold));
}

// Takes the bare object instead of a Call, so it extracts the history itself rather than through
// self_of.
template <class T>
PyResult<Py_ssize_t> history_len(PyObject* self) {
    auto borrowed = extract_instance<MergeHistoryClass<T>>(self);
    if (!borrowed) return std::move(borrowed).error();
    return static_cast<Py_ssize_t>((*borrowed)->len());
}

// The template bodies live in this source file, so other files can link only against the
// instantiations listed here. A new method needs a line in this list.
#define VN_HISTORY_METHODS(T)                                             \
    template PyResult<PyRef> history_row<T>(Call&);                       \
    template PyResult<PyRef> history_idx1<T>(Call&);                      \
    template PyResult<PyRef> history_idx2<T>(Call&);                      \
    template PyResult<PyRef> history_distance<T>(Call&);                  \
    template PyResult<PyRef> history_size<T>(Call&);                      \
    template PyResult<PyRef> history_prototype<T>(Call&);                 \
    template PyResult<PyRef> history_to_scipy_linkage<T>(Call&);          \
    template PyRef scipy_linkage_array<T>(const cluster::hierarchical::MergeHistory<T>&); \
    template PyResult<PyRef> history_cut_by_number_of_clusters<T>(Call&); \
    template PyResult<PyRef> history_cut_by_height<T>(Call&);             \
    template PyResult<Py_ssize_t> history_len<T>(PyObject*);
VN_HISTORY_METHODS(float)
VN_HISTORY_METHODS(double)
#undef VN_HISTORY_METHODS

}  // namespace py
