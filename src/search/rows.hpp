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
#include "search/index.hpp"

namespace search {

// api::parallel::for_each_index_until with the errors of the searches as stop
// values.
template <class Scratch, class Row>
std::optional<api::Error> for_each_row(std::size_t n, Row&& row) {
    return api::parallel::for_each_index_until<Scratch, api::Error>(n, std::forward<Row>(row));
}

// The same for n rows that each search `index`: the loop first builds the
// index's nodes where its searches need them (nodes_for_searches: once,
// with the whole pool of the calling thread, stopping at an interruption),
// and returns a failed build as its error without running any row.
template <class Scratch, class T, class Row>
std::optional<api::Error> for_each_row(const SearchIndex<T>& index, std::size_t n, Row&& row) {
    if (auto made = nodes_for_searches(index, n); !made) return std::move(made).error();
    return for_each_row<Scratch>(n, std::forward<Row>(row));
}

}  // namespace search
