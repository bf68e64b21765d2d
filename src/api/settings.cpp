/*
 * Reads settings from the process environment on demand and caches none of them. Count settings go
 * through parse_count, which turns malformed text into nothing so that a fallback applies. Switch
 * settings are returned as raw text, so an unknown word is neither rejected nor reported here.
 * Those views borrow getenv's storage and hold only while the variable is left unchanged.
 */
#include "api/settings.hpp"

#include <algorithm>
#include <cstdlib>

namespace api::settings {

namespace {

std::optional<std::uint64_t> count_of(const char* text) { return text ? parse_count(text) : std::nullopt; }

// The text of a setting; empty when unset.
std::string_view text_of(const char* name) {
    const char* text = std::getenv(name);
    // A variable set to an empty text reads the same as an unset one.
    return text ? std::string_view(text) : std::string_view();
}

}  // namespace

std::optional<std::uint64_t> parse_count(std::string_view text) {
    // Only one sign is dropped: "+8" gives 8, while "+", "++8", "-1" and " 8" give nothing.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        // Both steps are checked: 18446744073709551615 parses, but a final digit of 6 overflows in
        // the addition and gives nothing.
        if (__builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(ch - '0'), &value))
            return std::nullopt;
    }
    return value;
}

std::size_t pool_size_from(const char* num_threads, const char* threads, std::size_t processors) {
    std::size_t size = 0;
    // A first text of "0" parses, so "0" and "8" on 4 processors give 4, not 8.
    if (auto first = count_of(num_threads)) {
        size = static_cast<std::size_t>(std::min<std::uint64_t>(*first, kMaxThreads));
    } else if (auto second = count_of(threads)) {
        size = static_cast<std::size_t>(std::min<std::uint64_t>(*second, kMaxThreads));
    }
    if (size == 0) size = processors;
    // The processor count has not been bounded yet; a count of 0 becomes one thread.
    return std::clamp<std::size_t>(size, 1, kMaxThreads);
}

std::size_t pool_size(std::size_t processors) {
    return pool_size_from(std::getenv("DOVARURI_NUM_THREADS"), std::getenv("DOVARURI_THREADS"), processors);
}

std::optional<std::size_t> min_stack_bytes() {
    auto v = count_of(std::getenv("DOVARURI_MIN_STACK"));
    if (!v || *v == 0) return std::nullopt;
    return static_cast<std::size_t>(*v);
}

std::string_view pairwise_form() { return text_of("DOVARURI_PAIRWISE_FORM"); }

std::string_view dbscan_grid() { return text_of("DOVARURI_DBSCAN_GRID"); }

std::string_view spanning_kd_passes() { return text_of("DOVARURI_SPANNING_KD_PASSES"); }

std::string_view replay_sorts() { return text_of("DOVARURI_REPLAY_SORTS"); }

std::string_view tree_kd_twin() { return text_of("DOVARURI_TREE_KD_TWIN"); }

std::string_view single_tree() { return text_of("DOVARURI_SINGLE_TREE"); }

std::string_view nearest_cache() { return text_of("DOVARURI_NEAREST_CACHE"); }

std::string_view lloyd_pipeline() { return text_of("DOVARURI_LLOYD_PIPELINE"); }

std::string_view cover_tree_pool_build() { return text_of("DOVARURI_COVER_TREE_POOL_BUILD"); }

std::optional<std::uint64_t> memory_limit_for_tests() {
    auto v = count_of(std::getenv("DOVARURI_MEMORY_LIMIT_FOR_TESTS"));
    if (!v || *v == 0) return std::nullopt;
    return v;
}

}  // namespace api::settings
