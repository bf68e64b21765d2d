// DBSCAN, parallel DBSCAN and OPTICS over a SearchIndex, and the OPTICS
// result classes.
#pragma once

#include <type_traits>

#include "classes.hpp"
#include "cluster/optics.hpp"

namespace py {

// Gives a new 1-D label array. It differs from parallel_dbscan only in the border rule:
// LowestCluster here, NearestCore there.
template <class T>
PyResult<PyRef> dbscan(Call& call);
template <class T>
PyResult<PyRef> parallel_dbscan(Call& call);
// Takes the same arguments as the two above, but returns an OpticsResultClass<T> instance that the
// methods below read.
template <class T>
PyResult<PyRef> optics(Call& call);

// Like the other column methods, it returns a new array and leaves the stored result as it was.
// The ordering is converted to int64 on the way.
template <class T>
PyResult<PyRef> optics_ordering(Call& call);
template <class T>
PyResult<PyRef> optics_reachability(Call& call);
template <class T>
PyResult<PyRef> optics_core_distance(Call& call);
template <class T>
PyResult<PyRef> optics_predecessor(Call& call);
template <class T>
PyResult<PyRef> optics_labels(Call& call);
// Works on the stored result without a new OPTICS run, so it can be called repeatedly with
// different values of xi.
template <class T>
PyResult<PyRef> optics_extract_xi(Call& call);

// Describes the Python class that holds an OPTICS result: the C++ value inside, its name, its
// docstring and its methods.
template <class T>
struct OpticsResultClass {
    using Value = cluster::OpticsResult<T>;
    // Selects the name and the docstring. Any T other than float would get the float64 texts.
    static constexpr bool f32 = std::is_same_v<T, float>;
    static constexpr const char* name = f32 ? "OpticsResultF32" : "OpticsResultF64";
    static constexpr const char* doc =
        f32 ? "Result of an OPTICS run in single precision (float32)."
            : "Result of an OPTICS run in double precision (float64).";
    // Each row holds the Python name, the text signature, the docstring and the body. The bodies
    // are bound to the same T as the class, so a float32 result never reaches a double method.
    static constexpr MethodDef methods[] = {
        {"ordering", "ordering($self)", "Processing order (indices into original data array).", &optics_ordering<T>},
        {"reachability", "reachability($self)", "Reachability distances in processing order index.",
         &optics_reachability<T>},
        {"core_distance", "core_distance($self)", "Core distances per point (NaN for non-core points).",
         &optics_core_distance<T>},
        {"predecessor", "predecessor($self)", "Predecessor indices per point (-1 if none).", &optics_predecessor<T>},
        {"labels", "labels($self)", "DBSCAN-style cluster labels from the initial OPTICS run (-1 = noise).",
         &optics_labels<T>},
        {"extract_xi", "extract_xi($self, xi, min_points)", "Extract Xi-based cluster labels from this OPTICS result.",
         &optics_extract_xi<T>},
    };
};

}  // namespace py
