// Helpers the hierarchical algorithms share: the condensed index of a pair of
// slots. (The disjoint-set forest is cluster/union_find.hpp.)
#pragma once

#include <cstddef>

namespace cluster::hierarchical {

// Index of the pair (hi, lo), lo < hi, in a condensed matrix in lower-triangle
// row order: hi(hi-1)/2 + lo.
inline std::size_t pair_index(std::size_t hi, std::size_t lo) noexcept { return hi * (hi - 1) / 2 + lo; }

}  // namespace cluster::hierarchical
