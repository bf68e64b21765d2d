#include "search/batch.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "search/kd_all_knn.hpp"
#include "search/query.hpp"
#include "search/rows.hpp"
#include "search/screened.hpp"

namespace search {

namespace {

// True when `data` is the index's own rows `own` (a row-major copy): the
// same values, or the same rows bit for bit (contiguous rows).
template <class T>
bool same_rows(const api::View2D<T>& own, const api::View2D<T>& data) {
    if (data.ptr == own.ptr) return true;
    if (data.rows != own.rows || data.cols != own.cols || !data.rows_contiguous()) return false;
    for (std::size_t i = 0; i < own.rows; ++i)
        if (std::memcmp(own.row_start(i), data.row_start(i), own.cols * sizeof(T)) != 0) return false;
    return true;
}

template <class T>
RowSource<T> batch_source(const SearchIndex<T>& index, const BatchInput<T>& in) {
    // A kd-tree queried with exactly the rows it was built on reads its own
    // copy, which is laid out in tree order; any other data is read where it
    // lies. The entries pass the index's own rows (own_rows), known by
    // their address without reading them.
    const bool own = index.kind == IndexKind::KdTree && same_rows(*own_rows(index), in.data);
    return {in.data, in.distance, own};
}

// Runs `row` for the q query rows of a batch over the pool, after giving
// `src` the index's kd twin where it answers (kd_twin_for, built here on
// first need; `data` must be the index's own rows, as the entries pass
// them). The tree's own nodes are built first only when some query is one
// the twin does not take or the twin's choice may walk the next queries
// (TwinChoice); a range query the twin leaves to the walk (equal
// distances), or a trial that starts in the loop, builds them when it
// needs them.
template <class T, class Row>
std::optional<api::Error> for_each_query(const SearchIndex<T>& index, const BatchInput<T>& in, RowSource<T>& src,
                                         Row&& row) {
    const std::size_t q = in.queries.rows;
    const bool own = own_rows(index) && in.data.ptr == own_rows(index)->ptr;
    if (q > 0 && own) {
        auto twin = kd_twin_for(index, in.distance);
        if (!twin) return std::move(twin).error();
        src.twin = *twin;
    }
    bool walks = src.twin == nullptr || src.twin->choice->walk_ahead();
    for (std::size_t i = 0; i < q && !walks; ++i) walks = !kd_twin_takes(api::row(in.queries, i));
    if (walks) return for_each_row<SearchScratch<T>>(index, q, std::forward<Row>(row));
    return for_each_row<SearchScratch<T>>(q, std::forward<Row>(row));
}

// Batches of at least this many queries over a kd-tree run in tree order.
constexpr std::size_t kOrderedQueries = 64;

template <class T>
bool all_finite(std::span<const T> values) {
    return std::all_of(values.begin(), values.end(), [](T v) { return std::isfinite(v); });
}

// The k-nearest lists of every point take the symmetric screen; the range
// lists (k = 0) are screened as queries.
ScreenUse all_points_use(std::uint64_t k) { return k > 0 ? ScreenUse::AllPointsKnn : ScreenUse::Queries; }

// The row a search of data point i reads: the kd-tree its own copy, the
// other kinds the context's data.
template <class T>
const T* all_points_row(const SearchIndex<T>& index, const SearchContext<T>& context, std::size_t i) {
    if (index.kind == IndexKind::KdTree) return own_row(index, i).data();
    return api::row(context.data, i).data();
}

// The screen for the k-nearest lists (k > 0) or the range lists (k = 0) of
// every data point, when it pays and the lists would otherwise be
// searched: a cache that answers k is used as it is, and the uncached
// linear scan keeps its refusal.
template <class T>
std::optional<ScreenedRows<T>> screen_all_points(const SearchIndex<T>& index, const SearchContext<T>& context,
                                                 std::uint64_t k) {
    if (!all_points_screen_pays(index, context, k)) return std::nullopt;
    const bool kd = index.kind == IndexKind::KdTree;
    const api::DistanceKind distance = kd ? index.distance : context.distance->kind();
    return screen_for(index, context.data, distance, kd, context.data.rows, all_points_use(k));
}

// Range searches are screened for radii that are numbers >= 0 (without the
// sign bit): the kinds treat -0.0 differently, and NaN finds nothing anyway.
template <class T>
bool range_screen(T radius) {
    return !std::signbit(radius) && !std::isnan(radius);
}

// A screened range list is sorted by (distance, index), which is the order
// of the kd-tree and the linear scan; the trees order equal distances by
// their walk, so a list with equal distances is left to them.
template <class T>
bool range_order_fits(const SearchIndex<T>& index, const NeighborList<T>& list) {
    if (index.kind == IndexKind::KdTree || index.kind == IndexKind::LinearScan) return true;
    return distances_distinct(list);
}

// Counts a range list that is kept until the call returns against the
// call's growing bytes (its buffer as allocated, and `per_entry` bytes more
// for each entry that the caller will hold beside it): the refusal once the
// lists of the call have passed the room the process has left.
template <class T>
std::optional<api::Error> count_kept(api::GrowingBytes& grown, const NeighborList<T>& list,
                                     std::size_t per_entry = 0) {
    if (grown.add(list.capacity() * sizeof(Neighbor<T>) + list.size() * per_entry)) return std::nullopt;
    api::Error e = api::growth_refusal(grown, per_entry == 0 ? "the range lists" : "the range lists and what is made of them");
    e.notes.push_back("to go on: search with a smaller radius (shorter lists), or over fewer rows");
    return e;
}

}  // namespace

template <class T>
bool all_points_screen_pays(const SearchIndex<T>& index, const SearchContext<T>& context, std::uint64_t k) {
    const bool kd = index.kind == IndexKind::KdTree;
    if (!kd && context.distance == nullptr) return false;
    const api::DistanceKind distance = kd ? index.distance : context.distance->kind();
    if (index.has_cache() && k > 0) {
        const KnnCache<T>& cache = *index.cache;
        if ((kd || distance == index.distance) && k <= cache.cache_k && cache.lists.size() == context.data.rows)
            return false;
    } else if (index.kind == IndexKind::LinearScan && !index.has_cache()) {
        return false;
    }
    if (kd && context.data.rows != index.n) return false;
    return screen_pays(index, distance, context.data.rows, all_points_use(k));
}

template <class T>
api::Status knn_batch(const SearchIndex<T>& index, const BatchInput<T>& in, std::uint64_t k, bool exclude_self,
                      std::span<std::int64_t> out_indices, std::span<T> out_distances) {
    const std::size_t q = in.queries.rows;
    const auto cells = api::checked_mul(q, static_cast<std::size_t>(k));
    VN_CHECK(cells && out_indices.size() == *cells && out_distances.size() == *cells,
             "the result tables must hold q * k cells");
    const std::uint64_t k_query =
        exclude_self && k != std::numeric_limits<std::uint64_t>::max() ? k + 1 : k;
    RowSource<T> src = batch_source(index, in);
    auto write = [&](std::size_t i, std::span<const Neighbor<T>> list) {
        std::size_t j = 0;
        for (const Neighbor<T>& e : list) {
            if (j == k) break;
            if (exclude_self && e.index == i) continue;
            out_indices[i * k + j] = static_cast<std::int64_t>(e.index);
            out_distances[i * k + j] = e.distance;
            ++j;
        }
    };
    // The data's own rows as the queries: every row's list against all rows,
    // which the symmetric screen makes with half the products.
    const bool own_rows = in.queries.same_layout(in.data);
    if (k > 0 && own_rows) {
        if (auto rows = screen_for(index, in.data, in.distance, src.kd_own_rows, q, ScreenUse::AllPointsKnn)) {
            auto failed = screened_all_points(*rows, k_query, [&](std::size_t i, NeighborList<T>& list) { write(i, list); });
            if (failed) return std::move(*failed);
            return api::Ok{};
        }
    }
    if (k > 0) {
        if (auto rows = screen_for(index, in.data, in.distance, src.kd_own_rows, q)) {
            auto failed = screened_each(
                *rows, q, [&](std::size_t i) { return in.queries.row_start(i); }, false, k_query, T(0),
                [](const NeighborList<T>&) { return true; },
                [&](std::size_t i, SearchScratch<T>& s) {
                    knn_of_point(index, api::row(in.queries, i), src, k_query, s, k_query);
                    return s.heap.into_sorted();
                },
                [&](std::size_t i, NeighborList<T>& list) { write(i, list); });
            if (failed) return std::move(*failed);
            return api::Ok{};
        }
    }
    // A kd-tree takes its queries in tree order: the rows it was built on by
    // their positions in it, other rows by the buckets they fall in. (Fewer
    // queries gain too little to pay for the order.) Its finite queries walk
    // to larger buckets measured a panel at a time (kd_all_knn.hpp); the
    // others search one by one, where a query with a NaN measures only the
    // points its row keeps.
    std::vector<std::uint64_t> order;
    if (index.kind == IndexKind::KdTree && k > 0 && q >= kOrderedQueries && q <= 0xffffffffu) {
        if (auto made = nodes_for_searches(index, q); !made) return std::move(made).error();
        const KdTree<T>& tree = searched_kd(index);
        // Every row of finite data, through the all-points searches; over
        // data with a value that is not finite, its finite rows by their
        // positions through the walk of other queries.
        const bool own_points = own_rows && src.kd_own_rows && q == tree.n;
        const bool all_points = own_points && all_finite(std::span<const T>(tree.points));
        if (own_points && !all_points)
            order.assign(tree.perm.begin(), tree.perm.end());
        else if (!own_points)
            order = kd_query_order(tree, q, [&](std::size_t i) { return api::row(in.queries, i).data(); });
        if (src.kd_own_rows) {
            std::optional<api::Error> failed;
            with_kd_metric<T>(in.distance, [&](auto metric) {
                using M = decltype(metric);
                auto bind = [](KnnHeap<T>&, std::size_t) {};
                if (all_points) {
                    failed = kd_tree_knn_all<T, M, KnnHeap<T>>(tree, k_query, bind, [&](KnnHeap<T>& heap, std::size_t m) {
                        write(tree.perm[m], heap.sort_in_place());
                    });
                    return;
                }
                // The queries with a value that is not finite go last, to the
                // one-by-one searches.
                auto finite = std::stable_partition(order.begin(), order.end(), [&](std::uint64_t i) {
                    return all_finite(api::row(in.queries, static_cast<std::size_t>(i)));
                });
                const auto walked = static_cast<std::size_t>(finite - order.begin());
                failed = kd_tree_knn_rows<T, M, KnnHeap<T>>(
                    tree, k_query, walked, [&](std::size_t j) { return api::row(in.queries, order[j]).data(); },
                    bind, [&](KnnHeap<T>& heap, std::size_t j) { write(order[j], heap.sort_in_place()); });
                order.erase(order.begin(), finite);
            });
            if (failed) return std::move(*failed);
            if (all_points || order.empty()) return api::Ok{};
        }
    }
    const std::size_t searched = order.empty() ? q : order.size();
    auto search = [&](std::size_t j, SearchScratch<T>& s) {
        if (auto e = api::interrupted_now()) return e;
        const std::size_t i = order.empty() ? j : static_cast<std::size_t>(order[j]);
        knn_of_point(index, api::row(in.queries, i), src, k_query, s, k_query);
        write(i, s.heap.sort_in_place());
        return std::optional<api::Error>();
    };
    auto failed = order.empty() ? for_each_query(index, in, src, search)
                                : for_each_row<SearchScratch<T>>(index, searched, search);
    if (failed) return std::move(*failed);
    return api::Ok{};
}

template <class T>
api::Result<std::vector<NeighborList<T>>> radius_batch(const SearchIndex<T>& index, const BatchInput<T>& in,
                                                       T radius, bool exclude_self) {
    std::vector<NeighborList<T>> lists(in.queries.rows);
    RowSource<T> src = batch_source(index, in);
    api::GrowingBytes grown;
    auto keep = [&](std::size_t i, NeighborList<T>& list) {
        if (exclude_self) remove_index(list, i);
        auto refused = count_kept(grown, list);
        if (!refused) lists[i] = std::move(list);
        list.clear();
        return refused;
    };
    if (auto rows = range_screen(radius) ? screen_for(index, in.data, in.distance, src.kd_own_rows, lists.size())
                                                : std::nullopt) {
        auto failed = screened_each(
            *rows, lists.size(), [&](std::size_t i) { return in.queries.row_start(i); }, true, 0, radius,
            [&](const NeighborList<T>& list) { return range_order_fits(index, list); },
            [&](std::size_t i, SearchScratch<T>& s) {
                range_of_point(index, api::row(in.queries, i), src, radius, s);
                return s.list;
            },
            keep);
        if (failed) return std::move(*failed);
        return lists;
    }
    auto failed = for_each_query(index, in, src, [&](std::size_t i, SearchScratch<T>& s) {
        if (auto e = api::interrupted_now()) return e;
        range_of_point(index, api::row(in.queries, i), src, radius, s);
        return keep(i, s.list);
    });
    if (failed) return std::move(*failed);
    return lists;
}

template <class T>
api::Result<std::vector<NeighborList<T>>> knn_all_points(const SearchIndex<T>& index, const SearchContext<T>& context,
                                                         std::uint64_t k_query, bool keep_self, std::uint64_t k_final) {
    // Every list keeps at least min(k, n) entries (k = k_query with
    // keep_self, else k_final) until the call returns: refused up front
    // beyond the memory the process may hold.
    const std::size_t n = context.data.rows;
    const std::size_t held = static_cast<std::size_t>(std::min<std::uint64_t>(keep_self ? k_query : k_final, n));
    VN_TRY(entries, api::checked_buffer<Neighbor<T>>(n, held));
    if (auto room = api::checked_working_set(entries, sizeof(Neighbor<T>)); !room) return std::move(room).error();
    std::vector<NeighborList<T>> lists(n);
    auto finish = [&](std::size_t i, NeighborList<T>& list) {
        if (!keep_self) {
            remove_index(list, i);
            if (list.size() > k_final) list.resize(static_cast<std::size_t>(k_final));
        }
    };
    if (auto rows = k_query > 0 ? screen_all_points(index, context, k_query) : std::nullopt) {
        auto failed = screened_all_points(*rows, k_query, [&](std::size_t i, NeighborList<T>& list) {
            finish(i, list);
            lists[i] = std::move(list);
        });
        if (failed) return std::move(*failed);
        return lists;
    }
    // Cut lists are read up to their first k_final entries once the point
    // itself is removed.
    const std::size_t read = keep_self || k_final >= n ? std::numeric_limits<std::size_t>::max()
                                                       : static_cast<std::size_t>(k_final) + 1;
    auto failed = for_each_row<SearchScratch<T>>(index, lists.size(), [&](std::size_t i, SearchScratch<T>& s) {
        if (auto e = api::interrupted_now()) return e;
        NeighborList<T> list = search_knn_with(index, SearchQuery<T>::of_row(context, i), k_query, s, read);
        finish(i, list);
        if (auto e = api::interruption()) return e;
        lists[i] = std::move(list);
        return std::optional<api::Error>();
    });
    if (failed) return std::move(*failed);
    return lists;
}

template <class T>
api::Result<std::vector<NeighborList<T>>> range_all_points(const SearchIndex<T>& index,
                                                           const SearchContext<T>& context, T radius, bool keep_self,
                                                           std::size_t held_per_entry) {
    std::vector<NeighborList<T>> lists(context.data.rows);
    api::GrowingBytes grown;
    if (auto rows = range_screen(radius) ? screen_all_points(index, context, 0) : std::nullopt) {
        auto failed = screened_each(
            *rows, lists.size(), [&](std::size_t i) { return all_points_row(index, context, i); }, true, 0, radius,
            [&](const NeighborList<T>& list) { return range_order_fits(index, list); },
            [&](std::size_t i, SearchScratch<T>& s) {
                return search_range_with(index, SearchQuery<T>::of_row(context, i), radius, s);
            },
            [&](std::size_t i, NeighborList<T>& list) {
                if (!keep_self) remove_index(list, i);
                if (auto refused = count_kept(grown, list, held_per_entry)) return refused;
                lists[i] = std::move(list);
                return std::optional<api::Error>();
            });
        if (failed) return std::move(*failed);
        return lists;
    }
    auto failed = for_each_row<SearchScratch<T>>(index, lists.size(), [&](std::size_t i, SearchScratch<T>& s) {
        if (auto e = api::interrupted_now()) return e;
        NeighborList<T> list = search_range_with(index, SearchQuery<T>::of_row(context, i), radius, s);
        if (!keep_self) remove_index(list, i);
        if (auto e = api::interruption()) return e;
        if (auto refused = count_kept(grown, list, held_per_entry)) return refused;
        lists[i] = std::move(list);
        return std::optional<api::Error>();
    });
    if (failed) return std::move(*failed);
    return lists;
}

#define VN_SEARCH_BATCH(T)                                                                                         \
    template api::Status knn_batch<T>(const SearchIndex<T>&, const BatchInput<T>&, std::uint64_t, bool,           \
                                      std::span<std::int64_t>, std::span<T>);                                      \
    template api::Result<std::vector<NeighborList<T>>> radius_batch<T>(const SearchIndex<T>&, const BatchInput<T>&, \
                                                                       T, bool);                                   \
    template api::Result<std::vector<NeighborList<T>>> knn_all_points<T>(                                          \
        const SearchIndex<T>&, const SearchContext<T>&, std::uint64_t, bool, std::uint64_t);                      \
    template api::Result<std::vector<NeighborList<T>>> range_all_points<T>(const SearchIndex<T>&,                 \
                                                                           const SearchContext<T>&, T, bool,    \
                                                                           std::size_t);                        \
    template bool all_points_screen_pays<T>(const SearchIndex<T>&, const SearchContext<T>&, std::uint64_t);
VN_SEARCH_BATCH(float)
VN_SEARCH_BATCH(double)
#undef VN_SEARCH_BATCH

}  // namespace search
