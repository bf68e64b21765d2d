// The k-means family's Python side: the KMeansParams class, the resolution
// of its `init` and `seed` into an initialisation, the 5-tuple result, and the
// entry body that every (data, params) k-means function shares.
#pragma once

#include <cstdint>
#include <optional>

#include "classes.hpp"
#include "cluster/kmeans/types.hpp"

namespace py {

// What a KMeansParams instance carries. `init` is empty when absent (None is
// never stored); the instance owns the reference.
struct KMeansParamsValue {
    std::uint64_t k = 0;
    std::uint64_t max_iter = 300;
    double tol = 1e-4;
    std::optional<std::uint64_t> seed;
    PyRef init;
};

PyObject* kmeans_params_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;

struct KMeansParamsClass {
    using Value = KMeansParamsValue;
    static constexpr const char* name = "KMeansParams";
    static constexpr const char* doc =
        "KMeansParams(k, max_iter=300, tol=1e-4, seed=None, init=None)\n--\n\n"
        "Shared parameters for all k-means variants.\n\n"
        "Not all variants use every field: `steps`, if exposed, is algorithm-specific and passed\n"
        "separately. The common fields are k, max_iter, tol, seed, and init.";
    static constexpr newfunc tp_new = &kmeans_params_new;
    static PyGetSetDef* properties();
};

// Adds KMeansParams to the module (the registration table's class adder).
PyResult<api::Ok> add_kmeans_params_class(PyObject* module);

// The initialisation of a call: the name of `init` (absent: "random") with
// the effective seed (absent: 0), or a copy of a (k, d) row-major array of T.
// Failures are the ValueErrors of a bad init.
template <class T>
PyResult<cluster::kmeans::KMeansInit<T>> resolve_init(const KMeansParamsValue& params, std::size_t d);

// (centres (k, d) of T, labels int64 (n,), n_iter, inertia or None,
// secondary or None).
template <class T>
PyResult<PyRef> kmeans_result_to_tuple(cluster::kmeans::KMeansResult<T>&& result);

// The body of the k-means functions with the signature (data, params).
template <class T, cluster::kmeans::Algorithm A>
PyResult<PyRef> kmeans_entry(Call& call);

}  // namespace py
