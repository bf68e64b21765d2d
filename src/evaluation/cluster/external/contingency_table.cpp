#include "evaluation/cluster/external/contingency_table.hpp"

#include <algorithm>
#include <iterator>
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

// Sorts `items` (whose order `std::less` makes total, so the result is the
// one sorted order) in runs of kSortRun items, then merges neighbouring runs
// until one is left, counting every item a step passes over against
// `checks`; returns false (the items in no particular order) once they say
// stop.
constexpr std::size_t kSortRun = std::size_t{1} << 16;

// Grows `v` to `n` copies of `value` in runs of kSortRun, asking `checks`
// before each; false (`v` shorter) once they say stop. The pages of a large
// vector are first touched here, run by run: on a machine shared with other
// work, filling hundreds of megabytes at once takes longer than a stop may.
template <class Item>
bool grow_checked(std::vector<Item>& v, std::size_t n, const Item& value, api::WorkChecks& checks) {
    v.reserve(n);
    while (v.size() < n) {
        const std::size_t run = std::min(kSortRun, n - v.size());
        if (checks(run)) return false;
        v.insert(v.end(), run, value);
    }
    return true;
}

template <class Item>
bool sort_checked(std::vector<Item>& items, api::WorkChecks& checks) {
    const std::size_t n = items.size();
    for (std::size_t start = 0; start < n; start += kSortRun) {
        const std::size_t end = std::min(n, start + kSortRun);
        if (checks(end - start)) return false;
        std::sort(items.begin() + static_cast<std::ptrdiff_t>(start), items.begin() + static_cast<std::ptrdiff_t>(end));
    }
    if (n <= kSortRun) return true;
    std::vector<Item> merged;
    if (!grow_checked(merged, n, Item{}, checks)) return false;
    for (std::size_t width = kSortRun; width < n; width *= 2) {
        for (std::size_t start = 0; start < n; start += 2 * width) {
            const std::size_t mid = std::min(n, start + width), end = std::min(n, start + 2 * width);
            // Pieces of at most kSortRun outputs each: the merge of two long
            // runs checks as it goes.
            auto a = items.begin() + static_cast<std::ptrdiff_t>(start);
            auto a_end = items.begin() + static_cast<std::ptrdiff_t>(mid);
            auto b = a_end, b_end = items.begin() + static_cast<std::ptrdiff_t>(end);
            auto out = merged.begin() + static_cast<std::ptrdiff_t>(start);
            while (a != a_end || b != b_end) {
                if (checks(kSortRun)) return false;
                for (std::size_t step = 0; step < kSortRun && (a != a_end || b != b_end); ++step)
                    *out++ = (b == b_end || (a != a_end && !(*b < *a))) ? *a++ : *b++;
            }
        }
        items.swap(merged);
    }
    return true;
}

// Labels spanning at most this many values per object (plus a constant) are
// numbered through a table indexed by value; wider ones by sorting.
constexpr std::uint64_t kDenseSpanPerObject = 4;
constexpr std::uint64_t kDenseSpanExtra = 1024;

// Numbers labels in O(n + span) when their values are dense and in
// O(n log n) otherwise, whatever the values are (a hash table keyed by the
// labels themselves degrades to quadratic time on values that collide).
// Returns early, with a partial numbering, once `checks` say stop.
Numbering number_labels(std::span<const std::int64_t> labels, api::WorkChecks& checks) {
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    const std::size_t n = labels.size();
    Numbering out;
    if (n == 0) return out;
    if (!grow_checked(out.ids, n, std::size_t{0}, checks)) return out;
    std::int64_t lo = labels[0], hi = labels[0];
    for (std::size_t start = 0; start < n; start += kSortRun) {
        const std::size_t end = std::min(n, start + kSortRun);
        if (checks(end - start)) return out;
        const auto [lo_it, hi_it] = std::minmax_element(labels.begin() + static_cast<std::ptrdiff_t>(start),
                                                        labels.begin() + static_cast<std::ptrdiff_t>(end));
        lo = std::min(lo, *lo_it);
        hi = std::max(hi, *hi_it);
    }
    // The span as an unsigned difference cannot overflow.
    const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    if (span < static_cast<std::uint64_t>(n) * kDenseSpanPerObject + kDenseSpanExtra) {
        std::vector<std::size_t> number;
        if (!grow_checked(number, static_cast<std::size_t>(span) + 1, kNone, checks)) return out;
        std::size_t next = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (checks(1)) return out;
            std::size_t& slot = number[static_cast<std::uint64_t>(labels[i]) - static_cast<std::uint64_t>(lo)];
            if (slot == kNone) slot = next++;
            out.ids[i] = slot;
        }
        out.sorted_labels.reserve(next);
        out.number_of_sorted.reserve(next);
        for (std::size_t v = 0; v < number.size(); ++v) {
            if (checks(1)) return out;
            if (number[v] != kNone) {
                out.sorted_labels.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + v));
                out.number_of_sorted.push_back(number[v]);
            }
        }
        return out;
    }
    // (label, position) pairs are distinct, so the order is total; within a
    // run of equal labels the first entry is the label's first appearance.
    // Every pass over the n objects counts them against `checks`: on a
    // machine shared with other work one pass over tens of millions of
    // objects alone takes longer than a stop may.
    std::vector<std::pair<std::int64_t, std::size_t>> sorted;
    sorted.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (checks(1)) return out;
        sorted.emplace_back(labels[i], i);
    }
    if (!sort_checked(sorted, checks)) return out;
    std::vector<std::pair<std::size_t, std::size_t>> first_seen;  // (first position, run)
    for (std::size_t i = 0; i < n; ++i) {
        if (checks(1)) return out;
        if (i == 0 || sorted[i].first != sorted[i - 1].first) {
            first_seen.push_back({sorted[i].second, out.sorted_labels.size()});
            out.sorted_labels.push_back(sorted[i].first);
        }
    }
    if (!sort_checked(first_seen, checks)) return out;
    out.number_of_sorted.resize(first_seen.size());
    for (std::size_t k = 0; k < first_seen.size(); ++k) out.number_of_sorted[first_seen[k].second] = k;
    std::size_t run = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (checks(1)) return out;
        if (i != 0 && sorted[i].first != sorted[i - 1].first) ++run;
        out.ids[sorted[i].second] = out.number_of_sorted[run];
    }
    return out;
}

// The MemoryError of a table of r x c distinct labels that cannot be held
// (or whose size cannot be represented), with what it is and what to do.
api::Error table_refusal(api::Error refused, std::size_t r, std::size_t c) {
    refused.notes.insert(refused.notes.begin(),
                         "the contingency table of the two labelings has a row for each of the " + std::to_string(r) +
                             " distinct labels of labels1 and a column for each of the " + std::to_string(c) +
                             " of labels2: (" + std::to_string(r) + " + 2) x (" + std::to_string(c) +
                             " + 2) counts of 8 bytes");
    refused.notes.push_back(
        "to go on: compare labelings with fewer distinct labels (give every unclustered object the one noise "
        "label, not a label of its own), or compare them in a process that may hold the table");
    return refused;
}

}  // namespace

api::Result<ContingencyTable> build_contingency_table(std::span<const std::int64_t> labels1,
                                                      std::span<const std::int64_t> labels2, bool self_pairing,
                                                      bool break_noise_clusters,
                                                      std::optional<std::int64_t> noise_label1,
                                                      std::optional<std::int64_t> noise_label2,
                                                      api::WorkChecks& checks) {
    if (labels1.size() != labels2.size())
        api::fail_check("label vectors must have equal length: " + std::to_string(labels1.size()) + " != " +
                            std::to_string(labels2.size()),
                        __FILE__, __LINE__);
    const Numbering first = number_labels(labels1, checks);
    if (checks.stopped()) return ContingencyTable{};
    const Numbering second = number_labels(labels2, checks);
    if (checks.stopped()) return ContingencyTable{};
    const auto& ids1 = first.ids;
    const auto& ids2 = second.ids;

    ContingencyTable t;
    t.rows = first.count();
    t.cols = second.count();
    // The table is refused before it is allocated: a request the allocator
    // would grant lazily is ended by the kernel when its pages are touched.
    auto cells = api::checked_held_buffer<std::uint64_t>(t.rows + 2, t.cols + 2);
    if (!cells) return table_refusal(std::move(cells).error(), t.rows, t.cols);
    // A table of thousands of labels on each side is tens of megabytes.
    if (!grow_checked(t.cells, *cells, std::uint64_t{0}, checks)) return ContingencyTable{};
    t.row_noise.assign(t.rows, false);
    t.col_noise.assign(t.cols, false);
    if (noise_label1)
        if (auto row = first.find(*noise_label1)) t.row_noise[*row] = true;
    if (noise_label2)
        if (auto col = second.find(*noise_label2)) t.col_noise[*col] = true;

    const std::size_t r = t.rows, c = t.cols;
    for (std::size_t i = 0; i < ids1.size(); ++i) {
        if (checks(1)) return ContingencyTable{};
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
