// HDBSCAN from Python: the seven constructions and the hierarchy classes.
#pragma once

#include <type_traits>

#include "classes.hpp"
#include "cluster/hdbscan/common.hpp"

namespace py {

// Each entry has the one shape `PyResult<PyRef>(Call&)`, so it finds its own arguments in the call
// and hands back either a new Python object or an error.
template <class T>
PyResult<PyRef> hdbscan_prim(Call& call);
template <class T>
PyResult<PyRef> slink_hdbscan(Call& call);
template <class T>
PyResult<PyRef> buffered_search_hdbscan(Call& call);
template <class T>
PyResult<PyRef> lazy_buffered_search_hdbscan(Call& call);
template <class T>
PyResult<PyRef> boruvka_searchers_hdbscan(Call& call);
template <class T>
PyResult<PyRef> heap_of_searchers_hdbscan(Call& call);
template <class T>
PyResult<PyRef> restarting_search_hdbscan(Call& call);

// These five are declared ahead of the class because its method table takes their addresses,
// instantiated for the class's own T.
template <class T>
PyResult<PyRef> hierarchy_core_distances(Call& call);
template <class T>
PyResult<PyRef> hierarchy_to_scipy_linkage(Call& call);
template <class T>
PyResult<PyRef> hierarchy_extract_clusters_with_noise(Call& call);
template <class T>
PyResult<PyRef> hierarchy_extract_simplified(Call& call);
template <class T>
PyResult<PyRef> hierarchy_extract_hdbscan(Call& call);

// The class of HDBSCAN hierarchies with heights of type T. Objects come only
// from the HDBSCAN functions and are never changed after construction.
template <class T>
struct HdbscanHierarchyClass {
    using Value = cluster::hdbscan::HdbscanHierarchy<T>;
    // Picked at compile time: float gives the F32 name and any other T falls through to F64, so
    // the template is meant for float and double alone.
    static constexpr const char* name = std::is_same_v<T, float> ? "HdbscanHierarchyF32" : "HdbscanHierarchyF64";
    static constexpr const char* doc = "";
    // Each row ties a Python method name and its signature text to a body. The text repeats the
    // parameter names by hand, so a parameter added to a body has to be added here as well.
    static constexpr MethodDef methods[] = {
        {"core_distances", "core_distances($self)", "", &hierarchy_core_distances<T>},
        {"to_scipy_linkage", "to_scipy_linkage($self)", "", &hierarchy_to_scipy_linkage<T>},
        {"extract_clusters_with_noise", "extract_clusters_with_noise($self, num_clusters, min_cluster_size)", "",
         &hierarchy_extract_clusters_with_noise<T>},
        {"extract_simplified", "extract_simplified($self, min_cluster_size)", "", &hierarchy_extract_simplified<T>},
        {"extract_hdbscan", "extract_hdbscan($self, min_cluster_size, hierarchical)", "",
         &hierarchy_extract_hdbscan<T>},
    };
};

}  // namespace py
