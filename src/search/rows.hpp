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

// The interruption check of one row before its search: the flag (or the
// run's token) alone, so that no row starts after an interruption; after
// the search api::interruption(), which on the thread that watches the
// interpreter's signals also polls them.
inline std::optional<api::Error> interrupted_row() {
    if (api::interrupt_requested()) return api::Error::interrupted();
    return std::nullopt;
}

// api::parallel::for_each_until with the errors of the searches as stop
// values.
template <class Scratch, class Row>
std::optional<api::Error> for_each_row(std::size_t n, Row&& row) {
    return api::parallel::for_each_until<Scratch, api::Error>(n, std::forward<Row>(row));
}

}  // namespace search
