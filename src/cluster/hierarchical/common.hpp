// Helpers the hierarchical algorithms share: the condensed indices of a pair
// of slots. (The disjoint-set forest is cluster/union_find.hpp.)
#pragma once

#include <cstddef>

namespace cluster::hierarchical {

// Index of the pair (hi, lo), lo < hi, in a condensed matrix in lower-triangle
// row order: hi(hi-1)/2 + lo.
inline std::size_t pair_index(std::size_t hi, std::size_t lo) noexcept { return hi * (hi - 1) / 2 + lo; }

// Index of the pair (lo, hi), lo < hi, of n points in SciPy's condensed order
// (row lo holds lo's pairs with every later point): n lo - lo(lo+1)/2 +
// (hi - lo - 1).
inline std::size_t scipy_pair_index(std::size_t n, std::size_t lo, std::size_t hi) noexcept {
    return n * lo - lo * (lo + 1) / 2 + (hi - lo - 1);
}

}  // namespace cluster::hierarchical
