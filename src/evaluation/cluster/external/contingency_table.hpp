// Cross-tabulation of two labelings of the same objects, the input of every
// label-comparison measure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "api/interrupt.hpp"
#include "api/result.hpp"

namespace evaluation {

// Rows stand for the distinct labels of the first labeling, columns for those
// of the second, both numbered in order of first appearance. The table has
// r + 2 rows of c + 2 cells: [i][j] counts the objects of row label i and
// column label j; column c holds the row totals and row r the column totals
// ([r][c] = N); column c + 1 and row r + 1 repeat the totals.
struct ContingencyTable {
    std::size_t rows = 0;  // r
    std::size_t cols = 0;  // c
    std::vector<std::uint64_t> cells;  // (r + 2) * (c + 2), row-major
    std::vector<bool> row_noise;
    std::vector<bool> col_noise;
    bool self_pairing = false;
    bool break_noise_clusters = false;

    std::uint64_t at(std::size_t i, std::size_t j) const { return cells[i * (cols + 2) + j]; }
    std::uint64_t& at(std::size_t i, std::size_t j) { return cells[i * (cols + 2) + j]; }
    std::uint64_t total() const { return at(rows, cols); }
    std::uint64_t row_size(std::size_t i) const { return at(i, cols); }
    std::uint64_t col_size(std::size_t j) const { return at(rows, j); }
};

// Builds the table, counting the objects it passes over against `checks`:
// once they say stop it returns at once with an empty table (the caller
// returns the interruption). Label vectors of different lengths fail the
// internal assertion "label vectors must have equal length"; a table that
// the process cannot hold is a MemoryError that names the distinct labels
// of each side, before the table is allocated.
api::Result<ContingencyTable> build_contingency_table(std::span<const std::int64_t> labels1,
                                                      std::span<const std::int64_t> labels2, bool self_pairing,
                                                      bool break_noise_clusters,
                                                      std::optional<std::int64_t> noise_label1,
                                                      std::optional<std::int64_t> noise_label2,
                                                      api::WorkChecks& checks);

}  // namespace evaluation
