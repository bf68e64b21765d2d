#include "search/index.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <type_traits>

#include "api/allocation.hpp"
#include "api/fork_guard.hpp"
#include "api/interrupt.hpp"
#include "api/parallel.hpp"
#include "api/settings.hpp"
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

// An index of the kind whose state is `State` over this data, without its
// structure yet (the state as `State` leaves it).
template <class State, class T>
SearchIndex<T> shell_of(const api::View2D<T>& data, api::DistanceKind distance) {
    SearchIndex<T> index;
    index.state.template emplace<State>();
    index.kind = static_cast<IndexKind>(index.state.index());
    index.n = data.rows;
    index.d = data.cols;
    index.distance = distance;
    return index;
}


// The rows a tree of `kind` keeps outside its structure (KeptOut): the
// rows for which no tree bound holds (tree_keeps_out). When every row is
// such a row, the tree holds them all and every query measures every
// point. Nothing is kept out for a row count beyond the trees' 32-bit ids
// (the build refuses it).
template <class T>
KeptOut place_outside_rows(IndexKind kind, api::DistanceKind distance, const api::View2D<T>& data) {
    KeptOut outside;
    if (data.rows >= (std::uint64_t{1} << 32)) return outside;
    for (std::size_t i = 0; i < data.rows; ++i) {
        const std::span<const T> row = api::row(data, i);
        if (!tree_keeps_out(kind, distance, row)) continue;
        const auto id = static_cast<std::uint32_t>(i);
        outside.rows.push_back(id);
        const bool infinite = keeps_out_infinities(kind, distance) && !breaks_tree_bounds(distance, row);
        (infinite ? outside.infinite : outside.bounded).push_back(id);
    }
    if (!outside.rows.empty() && outside.rows.size() == data.rows) return KeptOut{{}, {}, {}, {}, {}, true};
    // The groups of equal patterns: the infinite rows sorted by (pattern,
    // id), cut where the pattern changes.
    std::vector<std::pair<std::vector<std::int64_t>, std::uint32_t>> keyed;
    keyed.reserve(outside.infinite.size());
    for (const std::uint32_t i : outside.infinite) keyed.emplace_back(infinity_pattern(api::row(data, i)), i);
    std::sort(keyed.begin(), keyed.end());
    for (auto& [pattern, i] : keyed) {
        if (outside.patterns.empty() || outside.patterns.back() != pattern) {
            outside.patterns.push_back(std::move(pattern));
            outside.groups.emplace_back();
        }
        outside.groups.back().push_back(i);
    }
    return outside;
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

namespace {

// The note a failed build of the nodes carries: those of the index's own
// tree, or (`twin`) those of its kd twin.
template <class T>
std::string build_note(const SearchIndex<T>& index, bool twin = false) {
    const std::string what = twin ? "the kd-tree over the rows of the " : "the nodes of the ";
    return "while building " + what + std::string(index_kind_name(index.kind)) + " over " +
           std::to_string(index.n) + " points of " + std::to_string(index.d) +
           " columns, on the first search that needed them";
}

// The tree of the index, built from its own rows (make_nodes).
template <class T>
api::Result<KdTree<T>> make_tree(const SearchIndex<T>& index, const KdIndex<T>& kd) {
    return kd_tree_build(api::View2D<T>::row_major(kd.rows.data(), index.n, index.d), index.distance);
}

template <class T>
api::Result<VpTree<T>> make_tree(const SearchIndex<T>& index, const VpIndex<T>& vp) {
    const api::View2D<T> data = api::View2D<T>::row_major(vp.rows.data(), index.n, index.d);
    math::Pcg32 rng = math::pcg32_from_seed(vp.seed);
    if (vp.outside.rows.empty()) return vp_tree_build(data, index.distance, rng);
    // The tree over the held rows, its positions then naming point ids.
    const HeldRows<T> held = held_rows(data, vp.outside.rows);
    auto built = vp_tree_build(held.view(data.cols), index.distance, rng);
    if (built)
        for (std::uint32_t& id : built->indices) id = held.ids[id];
    return built;
}

// The kd twin of a vantage-point or cover tree over its own rows: the rows
// with a NaN set apart, the others indexed when they are small and finite.
template <class T>
api::Result<KdTwin<T>> make_twin(const SearchIndex<T>& index, const IndexRows<T>& rows) {
    const auto start = std::chrono::steady_clock::now();
    KdTwin<T> twin;
    // A vantage-point tree's walk needs its nodes, which its builder left
    // to the first search that walks.
    twin.choice->trials_build = index.kind == IndexKind::VPTree;
    const api::View2D<T> data = api::View2D<T>::row_major(rows.data(), index.n, index.d);
    for (std::size_t i = 0; i < index.n; ++i)
        if (has_nan(api::row(data, i))) twin.apart.push_back(static_cast<std::uint32_t>(i));
    const SearchContext<T> context{data, nullptr};
    if (twin.apart.size() == index.n || !small_finite_rows(context, twin.apart)) return KdTwin<T>{};
    if (twin.apart.empty()) {
        auto tree = kd_tree_build(data, index.distance);
        if (!tree) return std::move(tree).error();
        twin.tree = std::move(*tree);
    } else {
        const HeldRows<T> held = held_rows(data, twin.apart);
        auto tree = kd_tree_build(held.view(index.d), index.distance);
        if (!tree) return std::move(tree).error();
        kd_tree_renumber(*tree, held.ids, index.n);
        twin.tree = std::move(*tree);
    }
    twin.serves = true;
    twin.choice->build_ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    return twin;
}

// The nodes made by `make` (a Result of the tree) into `nodes` (left empty
// when the build fails).
template <class Tree, class Make>
api::Status make_nodes(LazyNodes<Tree>& nodes, Make&& make) {
    api::Result<Tree> tree = make();
    if (!tree) return std::move(tree).error();
    nodes.tree = std::move(*tree);
    return api::Ok{};
}

// make_nodes on the calling pool thread, isolated (while it waits for the
// build's own loops it takes no other work of the pool, which could be a
// search waiting for these very nodes); a refused allocation is returned as
// MemoryError (and kept in `refused` when it says its size). A failure
// carries the note naming the index.
template <class T, class Tree, class Make>
api::Status build_isolated(const SearchIndex<T>& index, LazyNodes<Tree>& nodes, Make&& make,
                           std::optional<api::AllocationRefused>& refused) {
    api::Status made = api::Ok{};
    api::parallel::isolated([&] {
        try {
            made = make_nodes(nodes, make);
        } catch (const api::AllocationRefused& e) {
            refused.emplace(e);
            made = api::Error::memory(e.what());
        } catch (const std::bad_alloc& e) {
            made = api::Error::memory(api::allocation_failure_text(e));
        }
    });
    if (!made) {
        nodes.tree = Tree{};
        api::Error e = std::move(made).error();
        if (e.kind == api::ErrorKind::Memory) e.notes.push_back(build_note(index, std::is_same_v<Tree, KdTwin<T>>));
        return e;
    }
    return made;
}

// Makes the calling thread the builder of `nodes`, or returns once they are
// built: waits while a thread of this process builds (unless this run is
// interrupted meanwhile); a build left by a thread of an earlier process (a
// fork came while it ran) is taken over, its half-built tree forgotten.
// `claimed` says which.
template <class Tree>
std::optional<api::Error> claim_build(LazyNodes<Tree>& nodes, bool& claimed) {
    const std::uint64_t mine = api::fork_guard::generation() + 1;
    auto pause = std::chrono::microseconds(50);
    claimed = false;
    for (;;) {
        if (nodes.built.load(std::memory_order_acquire)) return std::nullopt;
        std::uint64_t builder = nodes.builder.load(std::memory_order_acquire);
        if (builder != mine) {
            if (!nodes.builder.compare_exchange_strong(builder, mine, std::memory_order_acq_rel)) continue;
            if (nodes.built.load(std::memory_order_acquire)) {
                // Built by the thread that had just let go of the mark.
                nodes.builder.store(0, std::memory_order_release);
                return std::nullopt;
            }
            if (builder != 0) new (&nodes.tree) Tree{};
            claimed = true;
            return std::nullopt;
        }
        // Another thread builds: look again soon, less often as it goes on.
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
        if (auto e = api::interrupted_now()) return std::move(*e);
    }
}

// Builds `nodes` of the index with `make` unless they are built (see
// ensure_nodes), keeping the allocator's refusal of a build that failed
// with one.
template <class T, class Tree, class Make>
api::Status ensure_lazy(const SearchIndex<T>& index, LazyNodes<Tree>& nodes, Make&& make,
                        std::optional<api::AllocationRefused>& refused) {
    if (nodes.built.load(std::memory_order_acquire)) return api::Ok{};
    return api::parallel::in_current_pool([&]() -> api::Status {
        bool claimed = false;
        if (auto e = claim_build(nodes, claimed)) return std::move(*e);
        if (!claimed) return api::Ok{};
        api::Status made = api::Ok{};
        try {
            made = build_isolated(index, nodes, make, refused);
        } catch (...) {
            // A failed internal check: no build is under way any more.
            nodes.builder.store(0, std::memory_order_release);
            throw;
        }
        if (made) {
            ++nodes.builds;
            nodes.built.store(true, std::memory_order_release);
        }
        nodes.builder.store(0, std::memory_order_release);
        return made;
    });
}

// ensure_nodes, keeping the allocator's refusal of a build that failed with
// one.
template <class T>
api::Status ensure_nodes_keeping(const SearchIndex<T>& index, std::optional<api::AllocationRefused>& refused) {
    if (const auto* kd = std::get_if<KdIndex<T>>(&index.state))
        return ensure_lazy(index, *kd->nodes, [&] { return make_tree(index, *kd); }, refused);
    if (const auto* vp = std::get_if<VpIndex<T>>(&index.state))
        return ensure_lazy(index, *vp->nodes, [&] { return make_tree(index, *vp); }, refused);
    return api::Ok{};
}

// The twin's nodes and the rows it is built over, for an index of a kind
// that has one.
template <class T>
std::pair<LazyNodes<KdTwin<T>>*, const IndexRows<T>*> twin_of(const SearchIndex<T>& index) noexcept {
    if (const auto* vp = std::get_if<VpIndex<T>>(&index.state)) return {vp->twin.get(), &vp->rows};
    if (const auto* cover = std::get_if<CoverIndex<T>>(&index.state)) return {cover->twin.get(), &cover->rows};
    return {nullptr, nullptr};
}

// Whether a twin may answer for the index under `distance` (kd_twin_for's
// terms but its build).
template <class T>
bool twin_may_answer(const SearchIndex<T>& index, api::DistanceKind distance) noexcept {
    if (twin_of(index).first == nullptr || measures_all(index) || index.d == 0 || distance != index.distance)
        return false;
    if (distance != api::DistanceKind::Euclidean && distance != api::DistanceKind::Manhattan) return false;
    return api::settings::tree_kd_twin() != "off";
}

}  // namespace

template <class T>
api::Status ensure_nodes(const SearchIndex<T>& index) {
    std::optional<api::AllocationRefused> refused;
    return ensure_nodes_keeping(index, refused);
}

template <class T>
api::Result<const KdTwin<T>*> kd_twin_for(const SearchIndex<T>& index, api::DistanceKind distance) {
    if (!twin_may_answer(index, distance)) return static_cast<const KdTwin<T>*>(nullptr);
    auto [nodes, rows] = twin_of(index);
    std::optional<api::AllocationRefused> refused;
    if (auto made = ensure_lazy(index, *nodes, [&] { return make_twin(index, *rows); }, refused); !made)
        return std::move(made).error();
    return nodes->tree.serves ? &nodes->tree : nullptr;
}

template <class T>
bool batch_built(const SearchIndex<T>& index, api::DistanceKind distance, const api::View2D<T>& queries) noexcept {
    if (!twin_may_answer(index, distance)) return nodes_built(index);
    const LazyNodes<KdTwin<T>>* nodes = twin_of(index).first;
    if (!nodes->built.load(std::memory_order_acquire)) return false;
    if (!nodes->tree.serves || nodes_built(index) || nodes->tree.choice->walk_ahead()) return nodes_built(index);
    for (std::size_t i = 0; i < queries.rows; ++i)
        if (!kd_twin_takes(api::row(queries, i))) return false;
    return true;
}

template <class T>
bool kd_twin_takes(std::span<const T> q) noexcept {
    const T limit = std::sqrt(std::numeric_limits<T>::max()) / (T(4) * static_cast<T>(q.size() + 1));
    for (const T x : q)
        if (!(std::fabs(x) <= limit)) return false;
    return true;
}

template <class T>
api::Status nodes_for_searches(const SearchIndex<T>& index, std::size_t searches) {
    if (searches == 0 || index.has_cache()) return api::Ok{};
    return ensure_nodes(index);
}

namespace {

// ensure_nodes for a search, which has no error to return (see searched_kd).
template <class T>
void ensure_nodes_or_throw(const SearchIndex<T>& index) {
    std::optional<api::AllocationRefused> refused;
    api::Status made = ensure_nodes_keeping(index, refused);
    if (made) return;
    if (refused) throw *refused;
    // Besides memory, what stops a build of rows that a builder has checked
    // is an interruption; the error goes with the exception all the same.
    api::Error e = std::move(made).error();
    if (e.kind == api::ErrorKind::Memory) throw std::bad_alloc();
    throw api::Interrupted(std::move(e));
}

}  // namespace

template <class T>
const KdTree<T>& searched_kd(const SearchIndex<T>& index) {
    const auto* kd = std::get_if<KdIndex<T>>(&index.state);
    VN_CHECK(kd != nullptr && kd->nodes != nullptr, "the index is a kd-tree");
    if (!nodes_built(index)) ensure_nodes_or_throw(index);
    return kd->nodes->tree;
}

template <class T>
const VpTree<T>& searched_vp(const SearchIndex<T>& index) {
    const auto* vp = std::get_if<VpIndex<T>>(&index.state);
    VN_CHECK(vp != nullptr && vp->nodes != nullptr, "the index is a vantage-point tree");
    if (!nodes_built(index)) ensure_nodes_or_throw(index);
    return vp->nodes->tree;
}

template <class T>
HeldRows<T> held_rows(const api::View2D<T>& data, std::span<const std::uint32_t> outside) {
    HeldRows<T> held;
    held.ids.reserve(data.rows - outside.size());
    held.values.reserve(api::require_buffer<T>(data.rows - outside.size(), data.cols));
    std::size_t next = 0;
    for (std::size_t i = 0; i < data.rows; ++i) {
        if (next < outside.size() && outside[next] == i) {
            ++next;
            continue;
        }
        held.ids.push_back(static_cast<std::uint32_t>(i));
        const std::span<const T> row = api::row(data, i);
        held.values.insert(held.values.end(), row.begin(), row.end());
    }
    return held;
}

template <class T>
bool small_finite_rows(const SearchContext<T>& context, std::span<const std::uint32_t> skip, bool infinities) {
    const std::size_t d = context.data.cols;
    const T limit = std::sqrt(std::numeric_limits<T>::max()) / (T(4) * static_cast<T>(d + 1));
    std::size_t next = 0;
    for (std::size_t i = 0; i < context.data.rows; ++i) {
        if (next < skip.size() && skip[next] == i) {
            ++next;
            continue;
        }
        const T* row = context.data.row_start(i);
        for (std::size_t j = 0; j < d; ++j)
            if (!(std::fabs(row[j]) <= limit) && !(infinities && std::isinf(row[j]))) return false;
    }
    return true;
}

template <class T>
bool finite_kd_distances(const SearchContext<T>& context, std::span<const std::uint32_t> skip) {
    return context.distance != nullptr && is_kd_metric(context.distance->kind()) && small_finite_rows(context, skip);
}

template <class T>
KdService kd_tree_service(const SearchIndex<T>& index, const SearchContext<T>& context, bool infinities_apart) {
    const bool tree = index.kind == IndexKind::VPTree || index.kind == IndexKind::CoverTree;
    if (!tree || measures_all(index) || context.data.cols == 0 || context.distance == nullptr ||
        context.distance->kind() != index.distance || !is_kd_metric(index.distance))
        return {};
    KdService service;
    auto set_apart = [&](std::span<const T> row) {
        if (!infinities_apart) return has_nan(row);
        return !std::all_of(row.begin(), row.end(), [](T x) { return std::isfinite(x); });
    };
    for (std::size_t i = 0; i < context.data.rows; ++i)
        if (set_apart(api::row(context.data, i))) service.apart.push_back(static_cast<std::uint32_t>(i));
    if (service.apart.size() == context.data.rows || !finite_kd_distances(context, service.apart)) return {};
    service.serves = true;
    return service;
}

template <class T>
IndexRows<T> index_rows(const api::View2D<T>& data) {
    IndexRows<T> rows;
    rows.resize(api::require_buffer<T>(data.rows, data.cols));  // unwritten until the copy below
    // Blocks of rows of about 256 KB each, on the pool when there are several.
    const std::size_t block = std::max<std::size_t>(1, (std::size_t{32} << 10) / std::max<std::size_t>(1, data.cols));
    const std::size_t blocks = (data.rows + block - 1) / block;
    api::parallel::for_each_index_sized(blocks, rows.size(), [&](std::size_t b) {
        const std::size_t last = std::min(data.rows, (b + 1) * block);
        for (std::size_t i = b * block; i < last; ++i)
            api::copy_row(data, i, std::span<T>(rows.data() + i * data.cols, data.cols));
    });
    return rows;
}

template <class T>
api::Result<SearchIndex<T>> build_kd_tree(const api::View2D<T>& data, api::DistanceKind metric) {
    kd_tree_check(data, metric);
    SearchIndex<T> index = shell_of<KdIndex<T>>(data, metric);
    KdIndex<T>& kd = std::get<KdIndex<T>>(index.state);
    kd.rows = index_rows(data);
    kd.nodes = std::make_shared<LazyNodes<KdTree<T>>>();
    return index;
}

namespace {

// The coordinate orders of a tree under chebyshev that keeps rows out or
// holds a row with an infinity (those of the rows kept out but for an
// infinity at once, each coordinate's on its first sweep): the one distance
// the trees accept that skips NaN coordinates, and one no smaller than any
// coordinate's difference. None otherwise.
template <class T>
std::shared_ptr<CoordinateOrders<T>> orders_for(api::DistanceKind distance, const KeptOut& outside,
                                                const api::View2D<T>& data) {
    if (distance != api::DistanceKind::Chebyshev) return nullptr;
    const auto holds_infinity = [&] {
        for (std::size_t i = 0; i < data.rows; ++i)
            for (std::size_t c = 0; c < data.cols; ++c)
                if (std::isinf(data(i, c))) return true;
        return false;
    };
    if (outside.rows.empty() && !holds_infinity()) return nullptr;
    auto orders = std::make_shared<CoordinateOrders<T>>();
    orders->outside = OutsideByCoordinate<T>(data, outside.bounded);
    return orders;
}

}  // namespace

template <class T>
api::Result<SearchIndex<T>> build_vp_tree(const api::View2D<T>& data, api::DistanceKind distance,
                                          std::uint64_t seed) {
    SearchIndex<T> index = shell_of<VpIndex<T>>(data, distance);
    VpIndex<T>& vp = std::get<VpIndex<T>>(index.state);
    vp.outside = place_outside_rows(IndexKind::VPTree, distance, data);
    vp.orders = orders_for<T>(distance, vp.outside, data);
    VN_CHECK(data.rows - vp.outside.rows.size() > 0, "Data set must contain at least one point.");
    VN_CHECK(data.rows <= std::numeric_limits<std::uint32_t>::max(), "Data set size exceeds vpsize capacity");
    VN_CHECK(data.rows_contiguous(), "vantage-point construction needs contiguous rows");
    vp.rows = index_rows(data);
    vp.seed = seed;
    vp.nodes = std::make_shared<LazyNodes<VpTree<T>>>();
    vp.twin = std::make_shared<LazyNodes<KdTwin<T>>>();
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
    SearchIndex<T> index = shell_of<CoverIndex<T>>(data, distance);
    CoverIndex<T>& cover = std::get<CoverIndex<T>>(index.state);
    cover.outside = place_outside_rows(IndexKind::CoverTree, distance, data);
    cover.orders = orders_for<T>(distance, cover.outside, data);
    api::Result<CoverTreeNodes<T>> nodes = [&] {
        if (cover.outside.rows.empty()) {
            const std::uint64_t root = cover_tree_choose_root(data, distance, rng);
            return cover_tree_new(data, distance, expansion, root);
        }
        // The tree over the held rows, its points then renamed to point ids.
        const HeldRows<T> held = held_rows(data, cover.outside.rows);
        const api::View2D<T> view = held.view(data.cols);
        const std::uint64_t root = cover_tree_choose_root(view, distance, rng);
        auto built = cover_tree_new(view, distance, expansion, root);
        if (built)
            for (CoverTreeNode<T>& node : *built) {
                node.point = held.ids[node.point];
                for (CoverLeaf<T>& leaf : node.leaves) leaf.point = held.ids[leaf.point];
            }
        return built;
    }();
    if (!nodes) return std::move(nodes).error();
    cover.nodes = std::move(*nodes);
    cover.flat = cover_flat_tree(cover.nodes);
    cover.rows = index_rows(data);
    cover.twin = std::make_shared<LazyNodes<KdTwin<T>>>();
    return index;
}

template <class T>
SearchIndex<T> build_linear_scan(const api::View2D<T>& data, api::DistanceKind distance) {
    return shell_of<LinearIndex<T>>(data, distance);
}

template <class T>
api::Status check_cache_room(std::size_t n, std::uint64_t cache_k) {
    // The cache's own text before the refusal's, the refusal's notes kept.
    auto refuse = [&](api::Error why) {
        why.message = "the neighbour cache of " + std::to_string(n) + " points with k = " + std::to_string(cache_k) +
                      " is too large: " + why.message;
        return why;
    };
    const std::size_t entry = sizeof(Neighbor<T>);
    // cache_k <= n, so it is a size.
    auto entries = api::checked_buffer<Neighbor<T>>(n, static_cast<std::size_t>(cache_k));
    if (!entries) return refuse(std::move(entries).error());
    if (auto held = api::checked_working_set(*entries, entry); !held) return refuse(std::move(held).error());
    if (!can_map(*entries * entry)) return refuse(api::Error::memory(api::allocation_text(*entries, 1, entry)));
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
            return index.kind == IndexKind::KdTree ? own_row(index, i) : api::row(data, i);
        };
        const std::uint64_t k = cache.cache_k;
        std::optional<api::Error> failed;
        if (auto rows = screen_for(index, data, index.distance, src.kd_own_rows, index.n, ScreenUse::AllPointsKnn)) {
            failed = screened_all_points(
                *rows, k, [&](std::size_t i, NeighborList<T>& list) { cache.lists[i] = std::move(list); });
        } else {
            failed = for_each_row<SearchScratch<T>>(index, index.n, [&](std::size_t i, SearchScratch<T>& s) {
                if (auto e = api::interrupted_now()) return e;
                knn_of_point(index, row_of(i), src, k, s);
                cache.lists[i] = s.heap.into_sorted();
                return api::interruption();
            });
        }
        if (failed) return std::move(*failed);
    }
    // A cached scan answers from lists of this data: it keeps the values to
    // refuse other data (the uncached scan reads whatever data it is given).
    if (auto* scan = std::get_if<LinearIndex<T>>(&index.state)) scan->rows = index_rows(data);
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

namespace {

// Values compared per piece of the comparison: about a megabyte of
// doubles, so that a piece outweighs handing it to a pool thread.
constexpr std::size_t kCompareGrain = std::size_t{1} << 17;

template <class T>
bool same_value(T a, T b) noexcept {
    using Bits = std::conditional_t<sizeof(T) == sizeof(std::uint32_t), std::uint32_t, std::uint64_t>;
    return std::bit_cast<Bits>(a) == std::bit_cast<Bits>(b) || (std::isnan(a) && std::isnan(b));
}

}  // namespace

template <class T>
api::Result<std::optional<DataCell>> first_difference(const SearchIndex<T>& index, const api::View2D<T>& data) {
    if (index.kind == IndexKind::LinearScan && !index.has_cache()) return std::optional<DataCell>{};
    VN_CHECK(data.rows == index.n && data.cols == index.d, "the data compared has the index's shape");
    const std::size_t n = data.rows, d = data.cols;
    if (n == 0 || d == 0) return std::optional<DataCell>{};
    const std::optional<api::View2D<T>> kept = own_rows(index);
    VN_CHECK(kept && kept->ptr != nullptr, "the index keeps the values of its build data");
    // Fixed pieces of rows, each noting its first difference; the first
    // piece with one holds the first of all.
    const std::size_t piece = std::max<std::size_t>(1, kCompareGrain / d);
    std::vector<std::optional<DataCell>> found((n + piece - 1) / piece);
    api::StopLatch stop;
    api::parallel::for_each_piece(n, piece, [&](std::size_t lo, std::size_t hi) {
        if (stop.stop()) return;
        for (std::size_t i = lo; i < hi; ++i) {
            const T* own = kept->row_start(i);
            // Equal bits everywhere is the common case, and a byte compare
            // decides it at memory speed.
            if (data.rows_contiguous() && std::memcmp(&data(i, 0), own, d * sizeof(T)) == 0) continue;
            for (std::size_t j = 0; j < d; ++j) {
                if (!same_value(data(i, j), own[j])) {
                    found[lo / piece] = DataCell{i, j};
                    return;
                }
            }
        }
    });
    if (auto e = stop.error()) return *e;
    for (const auto& cell : found)
        if (cell) return cell;
    return std::optional<DataCell>{};
}

template <class T>
T built_value(const SearchIndex<T>& index, DataCell cell) {
    VN_CHECK(cell.row < index.n && cell.col < index.d, "assertion failed: index < dim");
    return own_row(index, cell.row)[cell.col];
}

api::Error other_data_error() {
    return api::Error::value("the index was built on other data: its fingerprint does not match the data passed");
}

template <class T>
api::Status check_same_data(const SearchIndex<T>& index, const api::View2D<T>& data) {
    auto cell = first_difference(index, data);
    if (!cell) return std::move(cell).error();
    if (*cell) return other_data_error();
    return api::Ok{};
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
    template api::Status ensure_nodes<T>(const SearchIndex<T>&);                                                  \
    template api::Status nodes_for_searches<T>(const SearchIndex<T>&, std::size_t);                               \
    template api::Result<const KdTwin<T>*> kd_twin_for<T>(const SearchIndex<T>&, api::DistanceKind);              \
    template bool batch_built<T>(const SearchIndex<T>&, api::DistanceKind, const api::View2D<T>&) noexcept;      \
    template bool kd_twin_takes<T>(std::span<const T>) noexcept;                                                  \
    template const KdTree<T>& searched_kd<T>(const SearchIndex<T>&);                                              \
    template const VpTree<T>& searched_vp<T>(const SearchIndex<T>&);                                              \
    template HeldRows<T> held_rows<T>(const api::View2D<T>&, std::span<const std::uint32_t>);                    \
    template IndexRows<T> index_rows<T>(const api::View2D<T>&);                                                 \
    template bool small_finite_rows<T>(const SearchContext<T>&, std::span<const std::uint32_t>, bool);          \
    template bool finite_kd_distances<T>(const SearchContext<T>&, std::span<const std::uint32_t>);              \
    template KdService kd_tree_service<T>(const SearchIndex<T>&, const SearchContext<T>&, bool);                  \
    template api::Result<SearchIndex<T>> build_kd_tree<T>(const api::View2D<T>&, api::DistanceKind);              \
    template api::Result<SearchIndex<T>> build_vp_tree<T>(const api::View2D<T>&, api::DistanceKind,               \
                                                          std::uint64_t);                                         \
    template api::Result<SearchIndex<T>> build_cover_tree<T>(const api::View2D<T>&, api::DistanceKind,            \
                                                             std::uint64_t);                                      \
    template SearchIndex<T> build_linear_scan<T>(const api::View2D<T>&, api::DistanceKind);                       \
    template api::Status check_cache_room<T>(std::size_t, std::uint64_t);                                         \
    template api::Status add_cache<T>(SearchIndex<T>&, const api::View2D<T>&, std::uint64_t);                     \
    template api::Result<std::optional<DataCell>> first_difference<T>(const SearchIndex<T>&,                       \
                                                                      const api::View2D<T>&);                     \
    template T built_value<T>(const SearchIndex<T>&, DataCell);                                                   \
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
