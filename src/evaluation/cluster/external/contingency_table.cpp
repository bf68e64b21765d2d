#include "evaluation/cluster/external/contingency_table.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "api/result.hpp"

namespace evaluation {

namespace {

// The labels of one labeling numbered in order of first appearance: each
// object's number, and the distinct labels in increasing order with their
// numbers (for looking up a noise label).
struct Numbering {
    std::vector<std::size_t> ids;
    std::vector<std::int64_t> sorted_labels;
    std::vector<std::size_t> number_of_sorted;

    std::size_t count() const { return sorted_labels.size(); }

    std::optional<std::size_t> find(std::int64_t label) const {
        const auto it = std::lower_bound(sorted_labels.begin(), sorted_labels.end(), label);
        if (it == sorted_labels.end() || *it != label) return std::nullopt;
        return number_of_sorted[static_cast<std::size_t>(it - sorted_labels.begin())];
    }
};

// Labels spanning at most this many values per object (plus a constant) are
// numbered through a table indexed by value; wider ones by sorting.
constexpr std::uint64_t kDenseSpanPerObject = 4;
constexpr std::uint64_t kDenseSpanExtra = 1024;

// Numbers labels in O(n + span) when their values are dense and in
// O(n log n) otherwise, whatever the values are (a hash table keyed by the
// labels themselves degrades to quadratic time on values that collide).
Numbering number_labels(std::span<const std::int64_t> labels) {
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    const std::size_t n = labels.size();
    Numbering out;
    out.ids.resize(n);
    if (n == 0) return out;
    const auto [lo_it, hi_it] = std::minmax_element(labels.begin(), labels.end());
    const std::int64_t lo = *lo_it;
    // The span as an unsigned difference cannot overflow.
    const std::uint64_t span = static_cast<std::uint64_t>(*hi_it) - static_cast<std::uint64_t>(lo);
    if (span < static_cast<std::uint64_t>(n) * kDenseSpanPerObject + kDenseSpanExtra) {
        std::vector<std::size_t> number(static_cast<std::size_t>(span) + 1, kNone);
        std::size_t next = 0;
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t& slot = number[static_cast<std::uint64_t>(labels[i]) - static_cast<std::uint64_t>(lo)];
            if (slot == kNone) slot = next++;
            out.ids[i] = slot;
        }
        out.sorted_labels.reserve(next);
        out.number_of_sorted.reserve(next);
        for (std::size_t v = 0; v < number.size(); ++v)
            if (number[v] != kNone) {
                out.sorted_labels.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + v));
                out.number_of_sorted.push_back(number[v]);
            }
        return out;
    }
    // (label, position) pairs are distinct, so the order is total; within a
    // run of equal labels the first entry is the label's first appearance.
    std::vector<std::pair<std::int64_t, std::size_t>> sorted(n);
    for (std::size_t i = 0; i < n; ++i) sorted[i] = {labels[i], i};
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::pair<std::size_t, std::size_t>> first_seen;  // (first position, run)
    for (std::size_t i = 0; i < n; ++i)
        if (i == 0 || sorted[i].first != sorted[i - 1].first) {
            first_seen.push_back({sorted[i].second, out.sorted_labels.size()});
            out.sorted_labels.push_back(sorted[i].first);
        }
    std::sort(first_seen.begin(), first_seen.end());
    out.number_of_sorted.resize(first_seen.size());
    for (std::size_t k = 0; k < first_seen.size(); ++k) out.number_of_sorted[first_seen[k].second] = k;
    std::size_t run = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i != 0 && sorted[i].first != sorted[i - 1].first) ++run;
        out.ids[sorted[i].second] = out.number_of_sorted[run];
    }
    return out;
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
    const Numbering first = number_labels(labels1);
    const Numbering second = number_labels(labels2);
    const auto& ids1 = first.ids;
    const auto& ids2 = second.ids;

    ContingencyTable t;
    t.rows = first.count();
    t.cols = second.count();
    const auto cells = api::checked_mul(t.rows + 2, t.cols + 2);
    if (!cells || !api::checked_buffer<std::uint64_t>(*cells)) throw std::bad_alloc();
    t.cells.assign(*cells, 0);
    t.row_noise.assign(t.rows, false);
    t.col_noise.assign(t.cols, false);
    if (noise_label1)
        if (auto row = first.find(*noise_label1)) t.row_noise[*row] = true;
    if (noise_label2)
        if (auto col = second.find(*noise_label2)) t.col_noise[*col] = true;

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
