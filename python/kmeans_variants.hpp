// Entry bodies of the k-means variants that take one or two numbers besides
// (data, params): trimmed k-means, k-harmonic means, k-geometric medians,
// k-geometric clustering (two forms) and fuzzy c-means; and k-medians.
#pragma once

#include "kmeans.hpp"

namespace py {

enum class VariantKind { KMedians, TKMeans, KHarmonic, KGMedians, KGeometric, KGeometricSH };

// (data, params[, numbers]) -> the k-means 5-tuple.
template <class T, VariantKind V>
PyResult<PyRef> kmeans_variant_entry(Call& call);

// fuzzy_lloyd_*(data, params, m) -> (centres, memberships, labels, n_iter,
// objective).
template <class T>
PyResult<PyRef> fuzzy_lloyd_entry(Call& call);

}  // namespace py
