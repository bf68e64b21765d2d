/*
 * Keeps merges as parallel columns and can put a recorded history into height order. The builder
 * derives a new cluster's size from the rows already there, appends the row and hands back the id
 * by which later merges refer to it. Sorting takes rows from a heap as their children are placed,
 * then rebuilds the columns with new ids. Ids handed out before a sort may name a different merge
 * after it, so sorting belongs after the last recording.
 */
#include "cluster/hierarchical/merge_history.hpp"

#include <utility>

#include "search/heaps.hpp"

namespace cluster::hierarchical {

template <math::Float T>
MergeHistory<T> MergeHistory<T>::with_capacity(std::size_t capacity) {
    MergeHistory h;
    h.idx1.reserve(capacity);
    h.idx2.reserve(capacity);
    h.distance.reserve(capacity);
    h.size.reserve(capacity);
    return h;
}

template <math::Float T>
void MergeHistory<T>::push(const MergeRow<T>& row) {
    // Must run before idx1 grows, so that the back-fill covers just the earlier rows. If the third
    // row is the first with a prototype, the column starts with two kNoPrototype entries and the
    // last line of push adds the third.
    if (!prototype && row.prototype != kNoPrototype) {
        std::vector<std::uint64_t> column;
        column.reserve(idx1.capacity());
        column.assign(idx1.size(), kNoPrototype);
        prototype.emplace(std::move(column));
    }
    idx1.push_back(row.idx1);
    idx2.push_back(row.idx2);
    distance.push_back(row.distance);
    size.push_back(row.size);
    if (prototype) prototype->push_back(row.prototype);
}

template <math::Float T>
std::optional<MergeRow<T>> MergeHistory<T>::get(std::size_t i) const {
    if (i >= idx1.size()) return std::nullopt;
    VN_CHECK(i < idx2.size() && i < distance.size() && i < size.size(), "merge history columns differ in length");
    MergeRow<T> row{idx1[i], idx2[i], distance[i], size[i], kNoPrototype};
    if (prototype) {
        VN_CHECK(i < prototype->size(), "merge history columns differ in length");
        row.prototype = (*prototype)[i];
    }
    return row;
}

template <math::Float T>
MergeHistoryBuilder<T> MergeHistoryBuilder<T>::for_points(std::uint64_t n) {
    MergeHistoryBuilder b;
    // n is unsigned, so n - 1 would wrap to a huge capacity at n = 0.
    b.history = MergeHistory<T>::with_capacity(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
    b.n = n;
    return b;
}

template <math::Float T>
std::uint64_t MergeHistoryBuilder<T>::cluster_size(std::uint64_t id) const {
    if (id < n) return 1;
    VN_CHECK(id - n < history.size.size(), "merge id beyond the recorded merges");
    return history.size[static_cast<std::size_t>(id - n)];
}

template <math::Float T>
std::uint32_t MergeHistoryBuilder<T>::record_merge(std::uint32_t a, std::uint32_t b, std::uint64_t prototype,
                                                   T height) {
    const std::uint64_t size = cluster_size(a) + cluster_size(b);
    // Read before the push, which raises len(). With n = 5 the first merge gets id 5 and the third
    // gets id 7.
    const std::uint64_t rows_before = history.len();
    history.push({a, b, height, size, prototype});
    return static_cast<std::uint32_t>(n + rows_before);
}

namespace {

// The min-heap of merges whose children are all placed: entries (height,
// row). a comes before b when a.height < b.height, or when neither height is
// below the other (equal, or one is NaN) and a.row < b.row.
template <math::Float T>
struct Ready {
    T height;
    std::uint64_t row;
};

struct ReadyBefore {
    template <class T>
    bool operator()(const Ready<T>& a, const Ready<T>& b) const noexcept {
        if (a.height < b.height) return true;
        if (b.height < a.height) return false;
        return a.row < b.row;
    }
};

// Marks a merge that no row uses and, in new_position, a row not placed yet.
constexpr std::uint64_t kNone = ~std::uint64_t{0};

}  // namespace

template <math::Float T>
std::optional<std::vector<std::uint64_t>> sort_merges_by_height(MergeHistoryBuilder<T>& builder) {
    MergeHistory<T>& old = builder.history;
    const std::size_t m = old.len();
    const std::uint64_t n = builder.n;
    bool decreases = false;
    // A NaN is never below its neighbour nor above it, so heights 1, NaN, 0.5 count as not
    // decreasing and stay as they are.
    for (std::size_t i = 1; i < m && !decreases; ++i) decreases = old.distance[i] < old.distance[i - 1];
    if (!decreases) return std::nullopt;

    // pending[i]: children of row i not placed yet; consumer[c]: the row that
    // uses merge c (only the last use is kept, so a merge used twice leaves a
    // row that never becomes ready).
    std::vector<std::uint8_t> pending(m, 0);
    std::vector<std::uint64_t> consumer(m, kNone);
    for (std::size_t i = 0; i < m; ++i) {
        for (std::uint64_t id : {old.idx1[i], old.idx2[i]}) {
            if (id < n) continue;
            const std::uint64_t child = id - n;
            VN_CHECK(child < m, "merge id beyond the recorded merges");
            ++pending[i];
            consumer[static_cast<std::size_t>(child)] = i;
        }
    }
    search::BinaryHeap<Ready<T>, ReadyBefore> heap;
    heap.reserve(m);
    // Rows that join two points wait for nothing and start the heap. With n = 4 and rows (0,1) at
    // 3, (2,3) at 1 and (4,5) at 5, rows 0 and 1 start, and the order becomes 1, 0, 2.
    for (std::size_t i = 0; i < m; ++i)
        if (pending[i] == 0) heap.push({old.distance[i], i});
    std::vector<std::uint64_t> order;
    order.reserve(m);
    Ready<T> ready;
    while (heap.pop(ready)) {
        const std::uint64_t r = ready.row;
        order.push_back(r);
        const std::uint64_t p = consumer[static_cast<std::size_t>(r)];
        // A parent enters the heap once, when its last child is placed, even if its height is
        // below theirs.
        if (p != kNone && --pending[static_cast<std::size_t>(p)] == 0)
            heap.push({old.distance[static_cast<std::size_t>(p)], p});
    }
    // Rows that wait on each other never reach zero pending children, so they are absent from
    // order.
    VN_CHECK(order.size() == m, "merge history contains a cycle");
    pending = {};
    consumer = {};

    MergeHistory<T> fresh = MergeHistory<T>::with_capacity(m);
    std::vector<std::uint64_t> new_position(m, kNone);
    // Point ids stay. In the example above, old row 0 moves to position 1 and old row 1 to
    // position 0, so (4,5) becomes (5,4).
    auto renumber = [&](std::uint64_t id) {
        if (id < n) return id;
        const std::uint64_t moved = new_position[static_cast<std::size_t>(id - n)];
        VN_CHECK(moved != kNone, "merge placed before its children");
        return n + moved;
    };
    for (std::size_t j = 0; j < m; ++j) {
        const std::size_t r = static_cast<std::size_t>(order[j]);
        MergeRow<T> row = *old.get(r);
        row.idx1 = renumber(row.idx1);
        row.idx2 = renumber(row.idx2);
        fresh.push(row);
        // Set only after the row is pushed, so renumber can detect a child that has no position
        // yet.
        new_position[r] = j;
    }
    // old refers to the builder's own history, so this replaces it in place; until here the loop
    // still reads the old rows.
    old = std::move(fresh);
    return new_position;
}

template struct MergeHistory<float>;
template struct MergeHistory<double>;
template struct MergeHistoryBuilder<float>;
template struct MergeHistoryBuilder<double>;
template std::optional<std::vector<std::uint64_t>> sort_merges_by_height(MergeHistoryBuilder<float>&);
template std::optional<std::vector<std::uint64_t>> sort_merges_by_height(MergeHistoryBuilder<double>&);

}  // namespace cluster::hierarchical
