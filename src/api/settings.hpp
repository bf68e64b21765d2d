// The module's settings from the environment, read here and nowhere else.
//
//   DOVARURI_NUM_THREADS  threads of the shared pool (then DOVARURI_THREADS,
//                         then the processors available to the process)
//   DOVARURI_MIN_STACK    stack bytes of the threads the module starts
//   DOVARURI_PAIRWISE_FORM  a test switch: "rows" or "lanes" makes the
//                         pairwise distances take a slower form (same
//                         values): the row-by-row reference or the blocked
//                         form in 16-byte lanes; "wide" keeps the blocked
//                         form to 32-byte registers on a processor with
//                         64-byte ones (same values)
//   DOVARURI_DBSCAN_GRID  a test switch: "off" makes DBSCAN over a kd-tree
//                         run its range queries instead of the grid of
//                         cells; "slots" makes the grid keep its components
//                         by points even where whole cells would do;
//                         "banded" makes it sort the points into their
//                         cells in two passes at every size (same labels)
//   DOVARURI_SPANNING_KD_PASSES  a test switch: "off" makes the Boruvka
//                         passes of the spanning trees search the index's
//                         streams instead of a kd-tree (same results);
//                         "uncut" also makes HDBSCAN's passes cut no
//                         search (same results, slowly); "uncleared"
//                         keeps HDBSCAN's kd-tree but clears no node
//                         before its walks (same results); "uncopied"
//                         makes every search HDBSCAN's passes owe from an
//                         earlier pass read that pass's roots from the
//                         history of the joins (same results)
//   DOVARURI_REPLAY_SORTS  a test switch: "off" makes the replay of spanning
//                         edges sort them by comparison on the calling
//                         thread at every pool size (same merges)
//   DOVARURI_SINGLE_TREE  a test switch: "off" makes AGNES's single linkage
//                         update its working matrix merge by merge instead
//                         of reading the merges off a spanning tree;
//                         "unblocked" does so and searches every row's first
//                         minimum at every merge, as the other linkages do,
//                         instead of the blocks of rows changed since (same
//                         merges)
//   DOVARURI_NEAREST_CACHE  a test switch: "off" makes NN-chain scan the
//                         active clusters for each step's nearest neighbour
//                         instead of reading the halves it keeps; "joined"
//                         keeps them but refreshes them value by value
//                         inside each merge's update and never packs the
//                         matrix (same merges)
//   DOVARURI_LLOYD_PIPELINE  a test switch: "off" makes BLAS Lloyd sum each
//                         block of points right after its assignment on the
//                         calling thread at every pool size, instead of a
//                         task per cluster beside the next chunk's products
//                         (same result)
//   DOVARURI_COVER_TREE_POOL_BUILD  a test switch: "off" makes the cover
//                         tree build every subtree in turn, as on a pool of
//                         one thread (same tree)
//   DOVARURI_TREE_KD_TWIN  a test switch: "off" makes SearchIndex.knn and
//                         radius_search of a vantage-point or cover tree
//                         walk that tree instead of the kd-tree it builds
//                         over its rows (same lists)
//   DOVARURI_MEMORY_LIMIT_FOR_TESTS  a test switch: a byte count that lowers
//                         the memory the process may hold (never raises it),
//                         so that refusals of growing results can be tested
//                         cheaply
//
// Each reader looks at the environment as it is when called; the callers
// decide when that is (the shared pool reads its size once, at creation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace api::settings {

// The most threads a pool is given.
inline constexpr std::size_t kMaxThreads = 65535;

// Parses a count setting: an unsigned decimal with an optional leading '+',
// nothing else; nothing when it does not parse.
std::optional<std::uint64_t> parse_count(std::string_view text);

// Pool size from the two thread-count settings' texts (either may be null)
// and the processor count: the first that parses to a count above 0 (the
// second is read only when the first does not parse), else the processors;
// at most kMaxThreads.
std::size_t pool_size_from(const char* num_threads, const char* threads, std::size_t processors);

// The same from the environment.
std::size_t pool_size(std::size_t processors);

// DOVARURI_MIN_STACK in bytes; nothing when unset, not a count, or 0 (the
// caller's default applies).
std::optional<std::size_t> min_stack_bytes();

// DOVARURI_PAIRWISE_FORM's text; empty when unset.
std::string_view pairwise_form();

// DOVARURI_DBSCAN_GRID's text; empty when unset.
std::string_view dbscan_grid();
// DOVARURI_SPANNING_KD_PASSES's text; empty when unset.
std::string_view spanning_kd_passes();
// DOVARURI_REPLAY_SORTS's text; empty when unset.
std::string_view replay_sorts();
// DOVARURI_TREE_KD_TWIN's text; empty when unset.
std::string_view tree_kd_twin();
// DOVARURI_SINGLE_TREE's text; empty when unset.
std::string_view single_tree();
// DOVARURI_NEAREST_CACHE's text; empty when unset.
std::string_view nearest_cache();
// DOVARURI_LLOYD_PIPELINE's text; empty when unset.
std::string_view lloyd_pipeline();
// DOVARURI_COVER_TREE_POOL_BUILD's text; empty when unset.
std::string_view cover_tree_pool_build();

// DOVARURI_MEMORY_LIMIT_FOR_TESTS in bytes; nothing when unset, not a
// count, or 0.
std::optional<std::uint64_t> memory_limit_for_tests();

}  // namespace api::settings
