// The parallel loop of the per-row and per-point searches: the rows go to
// the current pool as one range that the pool splits down to single rows;
// each piece of the range gets its own scratch (heaps, stacks, buffers), so a
// row allocates nothing the previous row of its piece already had.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "api/interrupt.hpp"
#include "api/parallel.hpp"
#include "api/result.hpp"

namespace search {

// api::parallel::for_each_index_until with the errors of the searches as stop
// values.
template <class Scratch, class Row>
std::optional<api::Error> for_each_row(std::size_t n, Row&& row) {
    return api::parallel::for_each_index_until<Scratch, api::Error>(n, std::forward<Row>(row));
}

}  // namespace search
