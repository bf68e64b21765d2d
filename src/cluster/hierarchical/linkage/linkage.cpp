/*
 * Resolves linkage names by a linear, case-sensitive search of one constant table, with a separate
 * helper that lower-cases text beforehand.
 */
#include "cluster/hierarchical/linkage/linkage.hpp"

#include <string>

namespace cluster::hierarchical {

namespace {

struct Name {
    std::string_view text;
    Linkage linkage;
};

// Aliases are extra rows with the same value. Texts must be distinct, since the search returns the
// first match.
constexpr Name kNames[] = {
    {"single", Linkage::Single},
    {"complete", Linkage::Complete},
    {"average", Linkage::Average},
    {"group_average", Linkage::Average},
    {"weighted_average", Linkage::WeightedAverage},
    {"centroid", Linkage::Centroid},
    {"median", Linkage::Median},
    {"ward", Linkage::Ward},
    {"missq", Linkage::Ward},
    {"minimum_sum_squares", Linkage::MinimumSumSquares},
    {"mnssq", Linkage::MinimumSumSquares},
    {"minimum_variance", Linkage::MinimumVariance},
    {"mnvar", Linkage::MinimumVariance},
    {"minimum_variance_increase", Linkage::MinimumVarianceIncrease},
    {"mivar", Linkage::MinimumVarianceIncrease},
};

}  // namespace

std::optional<Linkage> linkage_from_lowered(std::string_view lowered) noexcept {
    for (const Name& name : kNames)
        if (name.text == lowered) return name.linkage;
    return std::nullopt;
}

// Compares byte ranges instead of using the locale, so bytes outside A-Z, including those of UTF-8
// sequences, pass through unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace cluster::hierarchical
