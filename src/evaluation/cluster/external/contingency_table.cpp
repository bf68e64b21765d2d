#include "evaluation/cluster/external/contingency_table.hpp"

#include <new>
#include <string>
#include <unordered_map>

#include "api/result.hpp"

namespace evaluation {

namespace {

// Numbers the labels in order of first appearance; returns the number of
// each object's label.
std::vector<std::size_t> number_labels(std::span<const std::int64_t> labels,
                                       std::unordered_map<std::int64_t, std::size_t>& map) {
    std::vector<std::size_t> ids(labels.size());
    map.reserve(64);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        auto [it, inserted] = map.try_emplace(labels[i], map.size());
        ids[i] = it->second;
    }
    return ids;
}

}  // namespace

ContingencyTable build_contingency_table(std::span<const std::int64_t> labels1, std::span<const std::int64_t> labels2,
                                         bool self_pairing, bool break_noise_clusters,
                                         std::optional<std::int64_t> noise_label1,
                                         std::optional<std::int64_t> noise_label2) {
    if (labels1.size() != labels2.size())
        api::fail_check("label vectors must have equal length: " + std::to_string(labels1.size()) + " != " +
                            std::to_string(labels2.size()),
                        __FILE__, __LINE__);
    std::unordered_map<std::int64_t, std::size_t> map1, map2;
    const auto ids1 = number_labels(labels1, map1);
    const auto ids2 = number_labels(labels2, map2);

    ContingencyTable t;
    t.rows = map1.size();
    t.cols = map2.size();
    const std::size_t cells = api::require_buffer<std::uint64_t>(t.rows + 2, t.cols + 2);
    t.cells.assign(cells, 0);
    t.row_noise.assign(t.rows, false);
    t.col_noise.assign(t.cols, false);
    if (noise_label1)
        if (auto it = map1.find(*noise_label1); it != map1.end()) t.row_noise[it->second] = true;
    if (noise_label2)
        if (auto it = map2.find(*noise_label2); it != map2.end()) t.col_noise[it->second] = true;

    const std::size_t r = t.rows, c = t.cols;
    for (std::size_t i = 0; i < ids1.size(); ++i) {
        const std::size_t a = ids1[i], b = ids2[i];
        ++t.at(a, b);
        ++t.at(a, c);
        ++t.at(r, b);
        ++t.at(r, c);
    }
    for (std::size_t a = 0; a < r; ++a) {
        t.at(a, c + 1) = t.at(a, c);
        t.at(r, c + 1) += t.at(a, c);
    }
    for (std::size_t b = 0; b < c; ++b) {
        t.at(r + 1, b) = t.at(r, b);
        t.at(r + 1, c) += t.at(r, b);
    }
    t.self_pairing = self_pairing;
    t.break_noise_clusters = break_noise_clusters;
    return t;
}

}  // namespace evaluation
