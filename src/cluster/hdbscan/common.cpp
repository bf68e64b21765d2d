#include "cluster/hdbscan/common.hpp"

#include <algorithm>
#include <atomic>
#include <optional>

#include "api/allocation.hpp"
#include "api/interrupt.hpp"
#include "search/index.hpp"
#include "search/kd_all_knn.hpp"
#include "search/kdtree.hpp"
#include "search/query.hpp"

namespace cluster::hdbscan {

namespace {

// A strict weak order on distances with NaN after every number.
template <class T>
inline bool nan_last_less(T a, T b) noexcept {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// The element of rank k (0-based, ascending, NaN last) of `row`; reorders it.
template <class T>
T select_rank(std::vector<T>& row, std::size_t k) {
    if (k < 32) {
        // Keep the k + 1 smallest in order: most values fail the first test.
        T best[33];
        std::size_t count = 0;
        for (T v : row) {
            if (count == k + 1 && !nan_last_less(v, best[k])) continue;
            std::size_t i = count < k + 1 ? count++ : k;
            while (i > 0 && nan_last_less(v, best[i - 1])) {
                best[i] = best[i - 1];
                --i;
            }
            best[i] = v;
        }
        return best[k];
    }
    std::nth_element(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(k), row.end(), nan_last_less<T>);
    return row[k];
}

// Point counts from which the core distances build a kd-tree of their own.
constexpr std::size_t kOwnKdTreeFrom = 2048;

// The k nearest points of one k-nearest search (k at most kCoreListsUpTo)
// with their ids written straight into the search's slot of k ids: a heap
// with the largest distance on top, of at most k entries, whose distances
// only the search needs (they stay here). A point at the k-th distance
// that finds the slot full is not kept, so the slot holds every point below
// the final k-th distance and some of those at it; the k-th distance (the
// bound) is the same as a full list's.
template <class T>
class SlotNearest {
public:
    void bind(std::uint32_t* ids) noexcept { ids_ = ids; }
    void reset(std::uint64_t k, std::size_t) noexcept {
        k_ = static_cast<std::size_t>(k);
        size_ = 0;
    }
    bool full() const noexcept { return size_ == k_; }
    T bound() const noexcept { return full() ? distances_[0] : std::numeric_limits<T>::infinity(); }

    // Distances are never NaN here (finite rows).
    void push(std::uint64_t index, T distance) noexcept {
        const auto id = static_cast<std::uint32_t>(index);
        if (size_ < k_) {
            std::size_t i = size_++;
            while (i > 0) {
                const std::size_t up = (i - 1) / 2;
                if (!(distances_[up] < distance)) break;
                distances_[i] = distances_[up];
                ids_[i] = ids_[up];
                i = up;
            }
            distances_[i] = distance;
            ids_[i] = id;
            return;
        }
        if (!(distance < distances_[0])) return;
        std::size_t i = 0;
        for (;;) {
            std::size_t child = 2 * i + 1;
            if (child >= size_) break;
            if (child + 1 < size_ && distances_[child] < distances_[child + 1]) ++child;
            if (!(distance < distances_[child])) break;
            distances_[i] = distances_[child];
            ids_[i] = ids_[child];
            i = child;
        }
        distances_[i] = distance;
        ids_[i] = id;
    }

private:
    std::uint32_t* ids_ = nullptr;
    T distances_[kCoreListsUpTo];
    std::size_t k_ = 0;
    std::size_t size_ = 0;
};

// The core distances of finite rows (at least min_points of them) from a
// kd-tree built over them for a kd metric: the k-nearest searches of every
// point (kd_tree_knn_all). On finite rows no distance is NaN, so the heap of
// a search is full (n >= min_points) and its bound is the k-th distance, as
// the sorted list of the k nearest would give it. With `core_lists`, the
// tree moves there, and the searches write their points there when
// min_points is at most kCoreListsUpTo. The error of the build (MemoryError)
// or of an interruption, if any.
template <class T>
std::optional<api::Error> kd_core_distances(const api::View2D<T>& data, api::DistanceKind metric,
                                             std::uint64_t min_points, std::vector<T>& core,
                                             search_mst::CoreSearch<T>* core_lists) {
    auto built = search::kd_tree_build(data, metric);
    if (!built) return std::move(built).error();
    const search::KdTree<T>& tree = *built;
    auto stopped = search::with_kd_metric<T>(metric, [&](auto kind) {
        using M = decltype(kind);
        if (core_lists == nullptr || min_points > kCoreListsUpTo) {
            return search::kd_tree_knn_all<T, M, search::KnnHeap<T>>(
                tree, min_points, [](search::KnnHeap<T>&, std::uint32_t) {},
                [&](search::KnnHeap<T>& heap, std::uint32_t m) {
                    core[tree.perm[m]] = heap.full() ? heap.bound() : std::numeric_limits<T>::infinity();
                });
        }
        const auto k = static_cast<std::size_t>(min_points);
        core_lists->ids.resize(api::require_buffer<std::uint32_t>(tree.n, k));
        core_lists->k = k;
        return search::kd_tree_knn_all<T, M, SlotNearest<T>>(
            tree, min_points,
            [&](SlotNearest<T>& slot, std::uint32_t m) {
                const std::size_t at = std::size_t{tree.perm[m]} * k;
                slot.bind(core_lists->ids.data() + at);
            },
            [&](SlotNearest<T>& slot, std::uint32_t m) {
                core[tree.perm[m]] = slot.full() ? slot.bound() : std::numeric_limits<T>::infinity();
            });
    });
    if (stopped) return stopped;
    if (core_lists != nullptr) core_lists->tree = std::move(*built);
    return std::nullopt;
}

// The core distances where a kd-tree serves every row but the rows with a
// NaN or an infinity (`apart`; at least min_points others). Those lie at
// NaN or +inf from every served row, beyond every distance among the
// served rows, so a served row's k-th distance over all rows is its k-th
// over the others, from a kd-tree over a copy of them. A k-nearest list of
// a row with a NaN holds every point at NaN distance in index order, so its
// k-th entry is point k - 1: its core distance is its distance to that
// point, measured with the searches' kernel. A row with an infinity takes
// its list from the index, which reads it from the kernel's arithmetic
// (the points at +inf by index, then those at NaN).
template <class T>
std::optional<api::Error> core_distances_apart(const search::SearchIndex<T>& index,
                                               const search::SearchContext<T>& context,
                                               std::span<const std::uint32_t> apart, std::uint64_t min_points,
                                               std::vector<T>& core) {
    const search::HeldRows<T> held = search::held_rows(context.data, apart);
    std::vector<T> held_core(held.ids.size(), std::numeric_limits<T>::infinity());
    if (auto stopped =
            kd_core_distances<T>(held.view(context.data.cols), context.distance->kind(), min_points, held_core, nullptr))
        return stopped;
    for (std::size_t j = 0; j < held.ids.size(); ++j) core[held.ids[j]] = held_core[j];
    const auto kth = static_cast<std::size_t>(min_points - 1);
    search::SearchScratch<T> scratch;
    for (const std::uint32_t i : apart) {
        if (auto e = api::interruption()) return e;
        const std::span<const T> row = api::row(context.data, i);
        if (search::has_nan(row)) {
            core[i] = search::with_row_distance<T>(context.distance->kind(), row, context.data,
                                                   [&](const auto& dist) { return dist(kth); });
            continue;
        }
        const auto list = search::search_knn_with(index, search::SearchQuery<T>::of_row(context, i), min_points,
                                                  scratch, static_cast<std::size_t>(min_points));
        core[i] = list.size() >= min_points ? list[kth].distance : std::numeric_limits<T>::infinity();
    }
    return std::nullopt;
}

}  // namespace

void check_arguments(std::size_t n, std::uint64_t min_points) {
    VN_CHECK(n > 0, "number of points must be positive");
    VN_CHECK(min_points > 0, "min_points must be greater than 0");
}

template <math::Float T>
api::Result<std::vector<T>> core_distances_full(const api::View2D<T>& data, api::DistanceKind distance,
                                                std::uint64_t min_points) {
    const std::size_t n = data.rows;
    VN_CHECK(n > 0, "number of points must be positive");
    std::vector<T> core(n, std::numeric_limits<T>::infinity());
    if (n < min_points) return core;
    const std::size_t k = static_cast<std::size_t>(min_points - 1);
    return api::with_distance<T>(distance, [&](auto kernel) -> api::Result<std::vector<T>> {
        using K = decltype(kernel);
        // Every row is independent: ranges of rows run in parallel, each
        // with its own row buffer.
        auto stopped = api::parallel::for_each_piece_until<api::Error>(n, 64, [&](std::size_t begin, std::size_t end) {
            std::vector<T> row(n);
            for (std::size_t i = begin; i < end; ++i) {
                if (auto e = api::interruption()) return e;
                api::distances_one_to_many<T, K>(data.row_start(i), data.row_start(0), n, data.cols,
                                                 data.row_stride, row.data());
                core[i] = select_rank(row, k);
            }
            return std::optional<api::Error>();
        });
        if (stopped) return std::move(*stopped);
        return std::move(core);
    });
}

template <math::Float T>
api::Result<std::vector<T>> core_distances_knn(const search::SearchIndex<T>& index,
                                               const search::SearchContext<T>& context, std::uint64_t min_points,
                                               search_mst::CoreSearch<T>* core_lists) {
    const std::size_t n = context.data.rows;
    VN_CHECK(n > 0, "number of points must be positive");
    std::vector<T> core(n, std::numeric_limits<T>::infinity());
    if (n < min_points) return core;
    // The k-th distance of a point is the same value whichever exact search
    // finds it. Vantage-point and cover trees are slow at k-nearest search
    // next to a kd-tree, so where a kd-tree built for the call serves, the
    // core distances come from one (a cached index answers from its lists).
    const search::KdService service =
        n >= kOwnKdTreeFrom && !index.has_cache() ? search::kd_tree_service(index, context, true) : search::KdService{};
    if (service.every_row()) {
        if (auto stopped = kd_core_distances(context.data, index.distance, min_points, core, core_lists))
            return std::move(*stopped);
        return core;
    }
    if (service.serves && n - service.apart.size() >= min_points) {
        if (auto stopped = core_distances_apart(index, context, service.apart, min_points, core))
            return std::move(*stopped);
        return core;
    }
    if (auto made = search::nodes_for_searches(index, n); !made) return std::move(made).error();
    // Every point's search is independent: ranges of points run in parallel.
    auto stopped = api::parallel::for_each_piece_until<api::Error>(n, 256, [&](std::size_t begin, std::size_t end) {
        search::SearchScratch<T> scratch;
        for (std::size_t i = begin; i < end; ++i) {
            if (auto e = api::interruption()) return e;
            // Only the min_points-th entry is read.
            const auto list = search::search_knn_with(index, search::SearchQuery<T>::of_row(context, i), min_points,
                                                      scratch, static_cast<std::size_t>(min_points));
            if (list.size() >= min_points) core[i] = list[static_cast<std::size_t>(min_points - 1)].distance;
        }
        return std::optional<api::Error>();
    });
    if (stopped) return std::move(*stopped);
    return core;
}

#define VN_HDBSCAN_COMMON(T)                                                                                   \
    template api::Result<std::vector<T>> core_distances_full<T>(const api::View2D<T>&, api::DistanceKind,     \
                                                                std::uint64_t);                                \
    template api::Result<std::vector<T>> core_distances_knn<T>(                                               \
        const search::SearchIndex<T>&, const search::SearchContext<T>&, std::uint64_t, search_mst::CoreSearch<T>*);
VN_HDBSCAN_COMMON(float)
VN_HDBSCAN_COMMON(double)
#undef VN_HDBSCAN_COMMON

}  // namespace cluster::hdbscan
