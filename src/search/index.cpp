#include "search/index.hpp"

#include <sys/mman.h>

#include <bit>
#include <limits>
#include <string>
#include <type_traits>

#include "api/allocation.hpp"
#include "math/random.hpp"
#include "search/query.hpp"
#include "search/rows.hpp"
#include "search/screened.hpp"

namespace search {

std::string_view index_kind_name(IndexKind kind) noexcept {
    switch (kind) {
        case IndexKind::LinearScan: return "LinearScan";
        case IndexKind::VPTree: return "VPTree";
        case IndexKind::CoverTree: return "CoverTree";
        case IndexKind::KdTree: return "KdTree";
    }
    return "unknown";
}

namespace {

std::string metric_names() {
    std::string names;
    for (std::size_t i = 0; i < api::kDistanceKindCount; ++i) {
        const auto kind = static_cast<api::DistanceKind>(i);
        if (!api::distance_is_metric(kind)) continue;
        if (!names.empty()) names += ", ";
        names += api::distance_name(kind);
    }
    return names;
}

std::string quoted(api::DistanceKind kind) {
    std::string text(1, '\'');
    text.append(api::distance_name(kind));
    text.push_back('\'');
    return text;
}

}  // namespace

api::Status check_build_distance(IndexKind kind, api::DistanceKind distance) {
    if ((kind == IndexKind::VPTree || kind == IndexKind::CoverTree) && !api::distance_is_metric(distance)) {
        return api::Error::value(std::string(index_kind_name(kind)) +
                                 " prunes by the triangle inequality and needs a metric distance, not " +
                                 quoted(distance) + "; accepted: " + metric_names());
    }
    return api::Ok{};
}

namespace {

// The finaliser of SplitMix64 (Steele, Lea and Flood, 2014): a bijection in
// which every input bit reaches every output bit.
constexpr std::uint64_t mix_bits(std::uint64_t h) noexcept {
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9u;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebu;
    h ^= h >> 31;
    return h;
}

constexpr std::size_t kFingerprintRows = 64;

// Row s of the m rows sampled from n (m <= n): all rows when m = n,
// otherwise the first, the last and m - 2 rows evenly between them.
std::size_t sampled_row(std::size_t s, std::size_t m, std::size_t n) noexcept {
    if (m == n) return s;
    return static_cast<std::size_t>(static_cast<unsigned __int128>(s) * (n - 1) / (m - 1));
}

}  // namespace

template <class T>
std::uint64_t data_fingerprint(const api::View2D<T>& data) {
    using Bits = std::conditional_t<sizeof(T) == sizeof(std::uint32_t), std::uint32_t, std::uint64_t>;
    constexpr std::uint64_t kOdd = 0x9e3779b97f4a7c15u;
    constexpr std::size_t kLanes = 4;
    // A row's values go into four lanes (by column modulo 4), so that the
    // multiplications need not wait for each other; value v turns lane a
    // into (a ^ v) * odd, a bijection of either one with the other fixed, so
    // data that differ in one sampled value always end with a different lane
    // and, through the bijections that fold the lanes in, a different
    // fingerprint.
    std::uint64_t h = mix_bits(mix_bits(data.rows) ^ data.cols);
    const std::size_t m = std::min(data.rows, kFingerprintRows);
    for (std::size_t s = 0; s < m; ++s) {
        const std::size_t i = sampled_row(s, m, data.rows);
        std::uint64_t lanes[kLanes] = {1, 2, 3, 4};
        std::size_t j = 0;
        for (; j + kLanes <= data.cols; j += kLanes)
            for (std::size_t l = 0; l < kLanes; ++l) lanes[l] = (lanes[l] ^ std::bit_cast<Bits>(data(i, j + l))) * kOdd;
        for (std::size_t l = 0; j < data.cols; ++j, ++l)
            lanes[l] = (lanes[l] ^ std::bit_cast<Bits>(data(i, j))) * kOdd;
        for (std::uint64_t lane : lanes) h = mix_bits(h ^ lane);
    }
    return h;
}

namespace {

// An index of the kind over this data, without its structure yet.
template <class T>
SearchIndex<T> shell_of(IndexKind kind, const api::View2D<T>& data, api::DistanceKind distance) {
    SearchIndex<T> index;
    index.kind = kind;
    index.n = data.rows;
    index.d = data.cols;
    index.fingerprint = data_fingerprint(data);
    index.distance = distance;
    return index;
}

// Whether `bytes` of private writable memory can be mapped at this moment:
// a limit on the address space or the data segment, or a strict commit
// limit, refuses such a mapping at once. Nothing is touched, and the mapping
// is released again.
bool can_map(std::size_t bytes) noexcept {
    if (bytes == 0) return true;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    munmap(p, bytes);
    return true;
}

}  // namespace

template <class T>
api::Result<SearchIndex<T>> build_kd_tree(const api::View2D<T>& data, api::DistanceKind metric) {
    SearchIndex<T> index = shell_of(IndexKind::KdTree, data, metric);
    auto tree = kd_tree_build(data, metric);
    if (!tree) return std::move(tree).error();
    index.kd = std::move(*tree);
    return index;
}

// Whether a tree over `data` must measure every point for `distance`.
template <class T>
bool measures_all(const api::View2D<T>& data, api::DistanceKind distance) {
    if (!distance_skips_nan(distance)) return false;
    for (std::size_t i = 0; i < data.rows; ++i)
        for (std::size_t j = 0; j < data.cols; ++j)
            if (std::isnan(data(i, j))) return true;
    return false;
}

template <class T>
api::Result<SearchIndex<T>> build_vp_tree(const api::View2D<T>& data, api::DistanceKind distance,
                                          std::uint64_t seed) {
    SearchIndex<T> index = shell_of(IndexKind::VPTree, data, distance);
    index.measure_all = measures_all(data, distance);
    math::Pcg32 rng = math::pcg32_from_seed(seed);
    auto tree = vp_tree_build(data, distance, rng);
    if (!tree) return std::move(tree).error();
    index.vp = std::move(*tree);
    return index;
}

template <class T>
api::Result<SearchIndex<T>> build_cover_tree(const api::View2D<T>& data, api::DistanceKind distance,
                                             std::uint64_t seed) {
    const double dims = static_cast<double>(data.cols);
    VN_CHECK(std::isnormal(dims) && dims > 0.0, "intrinsic_dim must be positive finite");
    const double expansion = cover_tree_expansion(data.cols);
    VN_CHECK(data.rows > 0, "Data set must contain at least one point.");
    // Node ids are 32-bit and a tree has fewer than 2n nodes.
    VN_CHECK(data.rows < (std::uint64_t{1} << 31), "Data set size exceeds cover tree capacity");
    math::Pcg32 rng = math::pcg32_from_seed(seed);
    const std::uint64_t root = cover_tree_choose_root(data, distance, rng);
    SearchIndex<T> index = shell_of(IndexKind::CoverTree, data, distance);
    index.measure_all = measures_all(data, distance);
    auto nodes = cover_tree_new(data, distance, expansion, root);
    if (!nodes) return std::move(nodes).error();
    index.cover = std::move(*nodes);
    index.cover_flat = cover_flat_tree(index.cover);
    return index;
}

template <class T>
SearchIndex<T> build_linear_scan(const api::View2D<T>& data, api::DistanceKind distance) {
    return shell_of(IndexKind::LinearScan, data, distance);
}

template <class T>
api::Status check_cache_room(std::size_t n, std::uint64_t cache_k) {
    auto refuse = [&](const std::string& why) {
        return api::Error::memory("the neighbour cache of " + std::to_string(n) + " points with k = " +
                                  std::to_string(cache_k) + " is too large: " + why);
    };
    const std::size_t entry = sizeof(Neighbor<T>);
    // cache_k <= n, so it is a size.
    auto entries = api::checked_buffer<Neighbor<T>>(n, static_cast<std::size_t>(cache_k));
    if (!entries) return refuse(entries.error().message);
    if (auto held = api::checked_working_set(*entries, entry); !held) return refuse(held.error().message);
    if (!can_map(*entries * entry)) return refuse(api::allocation_text(*entries, 1, entry));
    return api::Ok{};
}

template <class T>
api::Status add_cache(SearchIndex<T>& index, const api::View2D<T>& data, std::uint64_t precompute) {
    KnnCache<T> cache;
    cache.cache_k = std::min<std::uint64_t>(index.n, precompute);
    if (cache.cache_k > 0) {
        if (auto room = check_cache_room<T>(index.n, cache.cache_k); !room) return std::move(room).error();
        VN_CHECK(index.kind == IndexKind::KdTree || (data.rows == index.n && data.rows_contiguous()),
                 "the cache is computed on the data the index was built on");
        cache.lists.resize(index.n);
        const RowSource<T> src{data, index.distance, index.kind == IndexKind::KdTree};
        auto row_of = [&](std::size_t i) {
            return index.kind == IndexKind::KdTree ? index.kd.own_row(i) : api::row(data, i);
        };
        const std::uint64_t k = cache.cache_k;
        std::optional<api::Error> failed;
        if (auto rows = screen_for(index, data, index.distance, src.kd_own_rows, index.n, ScreenUse::AllPointsKnn)) {
            failed = screened_all_points(
                *rows, k, [&](std::size_t i, NeighborList<T>& list) { cache.lists[i] = std::move(list); });
        } else {
            failed = for_each_row<SearchScratch<T>>(index.n, [&](std::size_t i, SearchScratch<T>& s) {
                if (auto e = interrupted_row()) return e;
                knn_of_point(index, row_of(i), src, k, s);
                cache.lists[i] = s.heap.into_sorted();
                return api::interruption();
            });
        }
        if (failed) return std::move(*failed);
    }
    index.cache = std::move(cache);
    return api::Ok{};
}

template <class T>
api::Status check_data_fits(const SearchIndex<T>& index, std::optional<std::size_t> rows, std::size_t cols,
                            std::string_view what) {
    if (rows && (*rows != index.n || cols != index.d)) {
        return api::Error::value(std::string(what) + " has shape (" + std::to_string(*rows) + ", " +
                                 std::to_string(cols) + ") but the index was built on data of shape (" +
                                 std::to_string(index.n) + ", " + std::to_string(index.d) + ")");
    }
    if (cols != index.d) {
        return api::Error::value(std::string(what) + " has " + std::to_string(cols) +
                                 " columns but the index was built on data with " + std::to_string(index.d) +
                                 " columns");
    }
    return api::Ok{};
}

template <class T>
api::Status check_same_data(const SearchIndex<T>& index, const api::View2D<T>& data) {
    if (index.kind == IndexKind::LinearScan && !index.has_cache()) return api::Ok{};
    if (data_fingerprint(data) == index.fingerprint) return api::Ok{};
    return api::Error::value("the index was built on other data: its fingerprint does not match the data passed");
}

template <class T>
api::Status check_distance_fits(const SearchIndex<T>& index, api::DistanceKind distance, bool batch) {
    const bool exact_only = index.kind == IndexKind::VPTree || index.kind == IndexKind::CoverTree ||
                            (index.kind == IndexKind::KdTree && !batch);
    if (!exact_only || distance == index.distance) return api::Ok{};
    return api::Error::value("this " + std::string(index_kind_name(index.kind)) + " was built for distance " +
                             quoted(index.distance) + " and answers only for it, not for " + quoted(distance) +
                             "; accepted: " + std::string(api::distance_name(index.distance)));
}

template <class T>
NeighborList<T> search_knn(const SearchIndex<T>& index, const SearchQuery<T>& query, std::uint64_t k) {
    SearchScratch<T> s;
    return search_knn_with(index, query, k, s);
}

template <class T>
NeighborList<T> search_range(const SearchIndex<T>& index, const SearchQuery<T>& query, T radius) {
    SearchScratch<T> s;
    return search_range_with(index, query, radius, s);
}

#define VN_SEARCH_INDEX(T)                                                                                        \
    template api::Result<SearchIndex<T>> build_kd_tree<T>(const api::View2D<T>&, api::DistanceKind);              \
    template api::Result<SearchIndex<T>> build_vp_tree<T>(const api::View2D<T>&, api::DistanceKind,               \
                                                          std::uint64_t);                                         \
    template api::Result<SearchIndex<T>> build_cover_tree<T>(const api::View2D<T>&, api::DistanceKind,            \
                                                             std::uint64_t);                                      \
    template SearchIndex<T> build_linear_scan<T>(const api::View2D<T>&, api::DistanceKind);                       \
    template api::Status check_cache_room<T>(std::size_t, std::uint64_t);                                         \
    template api::Status add_cache<T>(SearchIndex<T>&, const api::View2D<T>&, std::uint64_t);                     \
    template std::uint64_t data_fingerprint<T>(const api::View2D<T>&);                                            \
    template api::Status check_same_data<T>(const SearchIndex<T>&, const api::View2D<T>&);                        \
    template api::Status check_data_fits<T>(const SearchIndex<T>&, std::optional<std::size_t>, std::size_t,       \
                                            std::string_view);                                                    \
    template api::Status check_distance_fits<T>(const SearchIndex<T>&, api::DistanceKind, bool);                  \
    template NeighborList<T> search_knn<T>(const SearchIndex<T>&, const SearchQuery<T>&, std::uint64_t);          \
    template NeighborList<T> search_range<T>(const SearchIndex<T>&, const SearchQuery<T>&, T);
VN_SEARCH_INDEX(float)
VN_SEARCH_INDEX(double)
#undef VN_SEARCH_INDEX

}  // namespace search
