// Notes for an `index` argument of a kind the entry cannot search with. Such
// an index fails a check deep in the search, and that exception stays as it
// is; these notes, added to it by the call frame, say which kinds the entry
// takes and why.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "search.hpp"

namespace py {

// How an entry searches its index.
enum class IndexUse {
    // Every point's neighbourhood, k-nearest or within a radius (DBSCAN,
    // OPTICS, the outlier detectors): every kind serves, a linear scan only
    // when built with its neighbour cache (`precompute`).
    Neighbourhoods,
    // Each point's neighbours in order of distance, as far as the
    // construction asks (a priority search: the search-driven HDBSCAN and
    // single-link constructions, the incremental NN-chain): only the
    // vantage-point and cover trees offer it.
    PrioritySearch,
};

// The neighbour count of a call that searches neighbourhoods (its largest k
// and that argument's name); none for calls that name no k.
struct NeighbourCount {
    std::string_view name;
    std::uint64_t value = 0;
};

// Keeps (Call::explain) why `index` cannot serve the call when its kind
// cannot: what the call takes instead and, for a linear scan, the
// `precompute` to build it with. `is_single`: the call's precision.
void explain_index_use(Call& call, const SearchIndexValue& index, IndexUse use, bool is_single,
                       NeighbourCount count = {});

template <class T>
void explain_index_use(Call& call, const SearchIndexValue& index, IndexUse use, NeighbourCount count = {}) {
    explain_index_use(call, index, use, std::is_same_v<T, float>, count);
}

}  // namespace py
