// Hierarchical clustering from Python: the merge-history classes, the reading
// of precomputed distance input, and the entries of the matrix-based
// algorithms.
#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include "classes.hpp"
#include "cluster/hierarchical/input.hpp"
#include "cluster/hierarchical/merge_history.hpp"
#include "numpy.hpp"

namespace py {

// ---- MergeHistoryF32 / MergeHistoryF64 (merge_history.cpp) ----

template <class T>
PyResult<PyRef> history_row(Call& call);
template <class T>
PyResult<PyRef> history_idx1(Call& call);
template <class T>
PyResult<PyRef> history_idx2(Call& call);
template <class T>
PyResult<PyRef> history_distance(Call& call);
template <class T>
PyResult<PyRef> history_size(Call& call);
template <class T>
PyResult<PyRef> history_prototype(Call& call);
template <class T>
PyResult<PyRef> history_to_scipy_linkage(Call& call);
template <class T>
PyResult<PyRef> history_cut_by_number_of_clusters(Call& call);
template <class T>
PyResult<PyRef> history_cut_by_height(Call& call);
template <class T>
PyResult<Py_ssize_t> history_len(PyObject* self);

// The class of merge histories with heights of type T. Objects come only from
// the module's functions and are never changed after construction.
template <class T>
struct MergeHistoryClass {
    using Value = cluster::hierarchical::MergeHistory<T>;
    static constexpr const char* name = std::is_same_v<T, float> ? "MergeHistoryF32" : "MergeHistoryF64";
    static constexpr const char* doc = "";
    static constexpr MethodDef methods[] = {
        {"row", "row($self, idx)", "", &history_row<T>},
        {"idx1", "idx1($self)", "", &history_idx1<T>},
        {"idx2", "idx2($self)", "", &history_idx2<T>},
        {"distance", "distance($self)", "", &history_distance<T>},
        {"size", "size($self)", "", &history_size<T>},
        {"prototype", "prototype($self)", "", &history_prototype<T>},
        {"to_scipy_linkage", "to_scipy_linkage($self)", "", &history_to_scipy_linkage<T>},
        {"cut_by_number_of_clusters", "cut_by_number_of_clusters($self, k)", "",
         &history_cut_by_number_of_clusters<T>},
        {"cut_by_height", "cut_by_height($self, threshold)", "", &history_cut_by_height<T>},
    };
    static constexpr LenBody length = &history_len<T>;
};

// The SciPy linkage matrix of a history: rows (idx1, idx2, distance, size)
// as an (m, 4) array of T.
template <class T>
PyRef scipy_linkage_array(const cluster::hierarchical::MergeHistory<T>& history);

// A new MergeHistoryF32/F64 object that takes over `history`.
template <class T>
PyResult<PyRef> merge_history_object(cluster::hierarchical::MergeHistory<T>&& history) {
    return new_instance<MergeHistoryClass<T>>(std::move(history));
}

// ---- precomputed input and the matrix entries (hierarchical.cpp) ----

// Distances given with distance="precomputed": a one-dimensional condensed
// vector in SciPy's order (the upper triangle, row by row) of n(n-1)/2
// values with n >= 2; or a square matrix; either of any strides (the square
// matrix is read only strictly below its diagonal). The matrix borrows the
// array (or its aligned copy), which `owner` keeps alive. Errors, in the
// order tested: the lookup of `ndim` and its conversion, TypeError for an
// array of another element type or dimension count, ValueError "condensed
// distance vector length {} is not n*(n-1)/2 for any n>=2", "precomputed
// distance matrix must be square", "precomputed data must be a 1D condensed
// vector or 2D square matrix".
template <class T>
struct PrecomputedInput {
    PyRef owner;
    cluster::hierarchical::CondensedDistanceMatrix<T> matrix;
};

template <class T>
PyResult<PrecomputedInput<T>> condensed_from_precomputed(PyObject* data);

// The input of a (data, linkage, distance) entry: the precomputed matrix when
// `distance` is "precomputed" in any case, else the two-dimensional data rows
// with the named distance. `held` keeps the borrowed array referenced.
template <class T>
PyResult<bool> read_matrix_input(Call& call, PyObject* data, const std::string& distance_text, PyRef& held,
                                 std::optional<cluster::hierarchical::MatrixInput<T>>& input);

// agnes_f32/agnes_f64(data, linkage, distance) and the other matrix entries
// with the same parameters.
template <class T>
PyResult<PyRef> agnes(Call& call);
template <class T>
PyResult<PyRef> anderberg(Call& call);
template <class T>
PyResult<PyRef> nn_chain(Call& call);
template <class T>
PyResult<PyRef> muellner(Call& call);

}  // namespace py
