// The search index: one of four kinds (linear scan, vantage-point tree,
// cover tree, kd-tree), with or without a cache of precomputed neighbour
// lists, in one precision; and the two queries through which other
// subsystems ask it for neighbours, search_knn and search_range.
//
// Every index records the shape (n, d) of the data it was built on, the
// values themselves (its own copy; own_rows) and the distance it was built
// with. The kd-tree searches its own copy of the data with its own metric;
// the other kinds read the rows and the distance of the query's context.
// The entries that search an index check the data they are given against
// the copy (check_same_data, check_distance_fits) and then hand the copy
// itself to the searches as the context's rows, so an index always answers
// for the rows it was built on.
//
// A SearchIndex is a header every kind shares (kind, shape, distance,
// cache) and the state of its one kind (LinearIndex, KdIndex, VpIndex,
// CoverIndex); the accessors below (own_rows, outside_rows, measures_all,
// cover_nodes, searched_kd, ...) read that state for callers.
//
// The kd-tree and the vantage-point tree build their nodes on the first
// search that needs them (LazyNodes): their builders check the arguments
// and keep the rows, and whatever reads only the rows (the data check, the
// grid over a kd-tree's rows, a screened search) never pays for the nodes.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "api/working_blocks.hpp"
#include "api/distance.hpp"
#include "api/result.hpp"
#include "api/view.hpp"
#include "search/context.hpp"
#include "search/coordinate_sweep.hpp"
#include "search/covertree.hpp"
#include "search/kdtree.hpp"
#include "search/neighbors.hpp"
#include "search/vptree.hpp"

namespace search {

enum class IndexKind : std::uint8_t { LinearScan, VPTree, CoverTree, KdTree };

// "LinearScan", "VPTree", "CoverTree", "KdTree".
std::string_view index_kind_name(IndexKind kind) noexcept;

// The k-nearest list of every data row for k = cache_k = min(n, precompute),
// each with the point itself and the ties at the cache_k-th distance. A cache
// of precompute 0, or over no points, has no lists.
template <class T>
struct KnnCache {
    std::vector<NeighborList<T>> lists;
    std::uint64_t cache_k = 0;
};

// The nodes of a kd-tree or a vantage-point tree, built once, on the first
// search that needs them (ensure_nodes). One thread builds, on the pool;
// the others wait for it. An interrupted or failed build leaves nothing
// built, and the next search builds again. No lock: a process made by fork()
// while a thread of its parent was building finds `builder` naming the
// parent (an earlier fork generation, api/fork_guard.hpp), whose thread is
// not there, and builds again over a new tree (the half-built one is left as
// it was, not destroyed).
template <class Tree>
struct LazyNodes {
    std::atomic<bool> built{false};       // set, with release, once `tree` is complete
    std::atomic<std::uint64_t> builder{0};  // the building thread's fork generation + 1; 0: none
    std::uint64_t builds = 0;               // builds that completed (by the builder)
    Tree tree;
};

// The rows a vantage-point or cover tree keeps out of its structure,
// ascending (tree_keeps_out): the rows with a NaN, under arccosine the rows
// whose squared norm is below the smallest normal number
// (arccosine_degenerate), which the kernel puts at distance 0 from every
// row, and the rows with an infinite coordinate (keeps_out_infinities). No
// triangle bound holds for such rows: the tree holds the rest, among which
// the bounds hold. A query the tree walks measures the `bounded` ones
// itself, unless they all lie at NaN distance from it (outside_at_nan); the
// `infinite` ones lie at +inf or NaN from it (reach_of_infinite_rows), so
// it measures them only when it must list points that far.
struct KeptOut {
    std::vector<std::uint32_t> rows;
    // The rows kept out for an infinity alone (no NaN), ascending, and the
    // others: `rows` is the two merged.
    std::vector<std::uint32_t> infinite, bounded;
    // The infinite rows by their pattern of infinities (infinity_pattern),
    // the patterns in ascending order, each group's rows ascending: under
    // chebyshev a row lies at a finite distance only from the rows of its
    // own group and the rows with a NaN.
    std::vector<std::vector<std::int64_t>> patterns;
    std::vector<std::vector<std::uint32_t>> groups;
    // Every row would be kept out: the tree holds them all, no tree bound
    // holds, and every query measures all points (the lists are then empty).
    bool measure_all = false;
};

// What each kind keeps besides the header of SearchIndex. The build data,
// row-major in point order, is `rows` for every kind that keeps it (all
// but the uncached linear scan, which scans the data it is given); it never
// changes, and it is what the data check and the readers of the rows use.

// An index's own copy of the data, row-major in point order. Large copies
// sit in a mapping of their own, filled on the pool (the first touch of a
// copy of millions of rows is spread over the threads), on the system's
// pages: the walks read the copy in point order, and huge pages gained no
// search time while their first touch stalled builds on virtual machines
// (400k x 3, build and 20k queries: median 68 ms on huge pages, 38 on small).
template <class T>
using IndexRows = std::vector<T, api::FillLaterAllocator<T, api::Pages::System>>;

// The rows of `data` as an index keeps them.
template <class T>
IndexRows<T> index_rows(const api::View2D<T>& data);

// The linear scan: the rows only once a cache is added (it answers from
// lists of that data, and refuses other data).
template <class T>
struct LinearIndex {
    IndexRows<T> rows;
};

// The kd-tree: its rows, copied at construction, and the tree the searches
// walk, built on the first search over those rows (shared by the copies of
// the index, which keep the same rows).
template <class T>
struct KdIndex {
    IndexRows<T> rows;
    std::shared_ptr<LazyNodes<KdTree<T>>> nodes;
};

// A kd-tree over the rows of a vantage-point or cover tree built for
// euclidean or manhattan, which answers that tree's k-nearest and range
// lists where they do not depend on the walk (kd_twin_for). It serves when
// the rows but those with a NaN (`apart`, ascending; at NaN distance from
// every point) are small and finite (small_finite_rows): then every
// distance it measures is the kernel's value, bit for bit. It holds the
// other rows only; `serves` false: it holds nothing.
// How a query the twin takes is answered (TwinChoice::route).
enum class TwinRoute : std::uint8_t { Twin, Timed, Probe, TrialWalk, Walk };

// Which of the twin and the tree's walk answers the queries of an index:
// both give the same lists, but on data of few dimensions laid in many
// (under manhattan above all) the kd-tree's per-axis bounds prune badly and
// the walk can be many times faster. The first kProbes queries are answered
// by the twin and probed: their time and the points the twin measured.
// When those points stay within a few times what the lists need (kCheap
// points per listed point, and kCheapExtra more), the twin answers from
// then on; otherwise the next kTrials queries are walked and timed, and the
// faster of the two answers from then on. A walk that would first build
// the tree's nodes (`trials_build`: a vantage-point tree) is tried only
// once the twin's queries have taken as long as its own build (`build_ns`):
// a user who makes few calls does not pay for a second build. The times
// decide only which of two equal answers is computed.
struct TwinChoice {
    static constexpr std::uint32_t kProbes = 16, kTrials = 16;
    static constexpr std::uint64_t kCheap = 16, kCheapExtra = 64;
    enum Verdict : std::uint8_t { Undecided, Twin, Walk };
    std::atomic<std::uint8_t> verdict{Undecided};
    std::atomic<std::uint32_t> probes_taken{0}, probes_done{0}, trials_taken{0}, trials_done{0};
    std::atomic<std::uint64_t> probe_ns{0}, trial_ns{0}, probe_points{0}, probe_allowance{0};
    std::atomic<std::uint64_t> timed_ns{0};  // the twin's queries, probes included, until the trials
    std::uint64_t build_ns = 0;               // set with the twin, before it is published
    bool trials_build = false;

    // The probes are done and did not find the twin cheap.
    bool twin_not_cheap() const noexcept {
        return probes_done.load(std::memory_order_acquire) >= kProbes &&
               probe_points.load(std::memory_order_relaxed) > probe_allowance.load(std::memory_order_relaxed);
    }
    // The trials may start: their walks build nothing, or the twin's
    // queries have taken as long as its build.
    bool trials_due() const noexcept {
        return !trials_build || timed_ns.load(std::memory_order_relaxed) >= build_ns;
    }

    // The route of the next query (claims a probe or a trial).
    TwinRoute route() noexcept {
        switch (verdict.load(std::memory_order_relaxed)) {
            case Twin: return TwinRoute::Twin;
            case Walk: return TwinRoute::Walk;
            default: break;
        }
        if (probes_taken.load(std::memory_order_relaxed) < kProbes &&
            probes_taken.fetch_add(1, std::memory_order_relaxed) < kProbes)
            return TwinRoute::Probe;
        if (probes_done.load(std::memory_order_acquire) < kProbes) return TwinRoute::Twin;
        if (probe_points.load(std::memory_order_relaxed) <= probe_allowance.load(std::memory_order_relaxed)) {
            verdict.store(Twin, std::memory_order_relaxed);
            return TwinRoute::Twin;
        }
        if (!trials_due()) return TwinRoute::Timed;
        if (trials_taken.load(std::memory_order_relaxed) < kTrials &&
            trials_taken.fetch_add(1, std::memory_order_relaxed) < kTrials)
            return TwinRoute::TrialWalk;
        if (trials_done.load(std::memory_order_acquire) < kTrials) return TwinRoute::Twin;
        const bool walk = trial_ns.load(std::memory_order_relaxed) < probe_ns.load(std::memory_order_relaxed);
        verdict.store(walk ? Walk : Twin, std::memory_order_relaxed);
        return walk ? TwinRoute::Walk : TwinRoute::Twin;
    }
    // A probe took `ns`, measured `points` and listed `listed` points.
    void probed(std::uint64_t ns, std::uint64_t points, std::uint64_t listed) noexcept {
        probe_ns.fetch_add(ns, std::memory_order_relaxed);
        timed_ns.fetch_add(ns, std::memory_order_relaxed);
        probe_points.fetch_add(points, std::memory_order_relaxed);
        probe_allowance.fetch_add(kCheap * listed + kCheapExtra, std::memory_order_relaxed);
        probes_done.fetch_add(1, std::memory_order_release);
    }
    // A walked trial took `ns`.
    void walked(std::uint64_t ns) noexcept {
        trial_ns.fetch_add(ns, std::memory_order_relaxed);
        trials_done.fetch_add(1, std::memory_order_release);
    }
    // A twin query timed while the trials wait took `ns`.
    void timed(std::uint64_t ns) noexcept { timed_ns.fetch_add(ns, std::memory_order_relaxed); }
    // Whether the next queries may be walked: the verdict says so, or the
    // trials are due (they walk).
    bool walk_ahead() const noexcept {
        const std::uint8_t v = verdict.load(std::memory_order_relaxed);
        return v == Walk || (v == Undecided && twin_not_cheap() && trials_due());
    }
};

template <class T>
struct KdTwin {
    bool serves = false;
    std::vector<std::uint32_t> apart;
    KdTree<T> tree;
    std::shared_ptr<TwinChoice> choice = std::make_shared<TwinChoice>();
};

// The vantage-point tree: its rows, the rows it keeps out, and the tree
// over the others, built on the first search with `seed` (shared by the
// copies of the index); under chebyshev, with rows kept out, the coordinate
// orders that queries with a NaN sweep; the kd twin, built on the first
// batch query that it answers (shared by the copies too).
template <class T>
struct VpIndex {
    IndexRows<T> rows;
    KeptOut outside;
    std::shared_ptr<CoordinateOrders<T>> orders;
    std::uint64_t seed = 0;
    std::shared_ptr<LazyNodes<VpTree<T>>> nodes;
    std::shared_ptr<LazyNodes<KdTwin<T>>> twin;
};

// The cover tree: its rows, the rows it keeps out, and the tree over the
// others, built at construction, with the same tree laid out for the
// streams; the coordinate orders and the kd twin as for the vantage-point
// tree.
template <class T>
struct CoverIndex {
    IndexRows<T> rows;
    KeptOut outside;
    std::shared_ptr<CoordinateOrders<T>> orders;
    CoverTreeNodes<T> nodes;
    CoverFlatTree<T> flat;
    std::shared_ptr<LazyNodes<KdTwin<T>>> twin;
};

template <class T>
struct SearchIndex {
    IndexKind kind = IndexKind::LinearScan;  // names the alternative `state` holds
    std::size_t n = 0;  // rows of the data the index was built on
    std::size_t d = 0;  // their columns
    api::DistanceKind distance = api::DistanceKind::Euclidean;  // build distance (the kd-tree's metric)
    std::optional<KnnCache<T>> cache;                           // present: a cached variant
    // In the order of IndexKind: `kind` is the index of the alternative held.
    std::variant<LinearIndex<T>, VpIndex<T>, CoverIndex<T>, KdIndex<T>> state;

    bool has_cache() const noexcept { return cache.has_value(); }
};

// The state that an index of `kind` holds.
template <class T, IndexKind kind>
using KindState = std::variant_alternative_t<static_cast<std::size_t>(kind), decltype(SearchIndex<T>::state)>;
static_assert(std::is_same_v<KindState<float, IndexKind::LinearScan>, LinearIndex<float>> &&
              std::is_same_v<KindState<float, IndexKind::VPTree>, VpIndex<float>> &&
              std::is_same_v<KindState<float, IndexKind::CoverTree>, CoverIndex<float>> &&
              std::is_same_v<KindState<float, IndexKind::KdTree>, KdIndex<float>>);

// The state of the index's kind (the kind's check is the caller's: a
// failed internal assertion otherwise).
template <class State, class T>
const State& state_of(const SearchIndex<T>& index) {
    const State* state = std::get_if<State>(&index.state);
    VN_CHECK(state != nullptr, "the index is of the kind asked for");
    return *state;
}

// The index's own row-major copy of the data it was built on, in point
// order; nothing for the linear scan without a cache, which keeps no values.
template <class T>
std::optional<api::View2D<T>> own_rows(const SearchIndex<T>& index) noexcept {
    if (index.kind == IndexKind::LinearScan && !index.has_cache()) return std::nullopt;
    const IndexRows<T>& rows = std::visit([](const auto& state) -> const IndexRows<T>& { return state.rows; },
                                            index.state);
    return api::View2D<T>::row_major(rows.data(), index.n, index.d);
}

// Row `i` of own_rows ("assertion failed: index < dim" when i is not a
// point of the index; an index that keeps its data).
template <class T>
std::span<const T> own_row(const SearchIndex<T>& index, std::size_t i) {
    VN_CHECK(i < index.n, "assertion failed: index < dim");
    const IndexRows<T>& rows = std::visit([](const auto& state) -> const IndexRows<T>& { return state.rows; },
                                            index.state);
    return {rows.data() + i * index.d, index.d};
}

// What a vantage-point or cover tree keeps out of its structure; null for
// the other kinds, which keep nothing out.
template <class T>
const KeptOut* kept_out(const SearchIndex<T>& index) noexcept {
    if (const auto* vp = std::get_if<VpIndex<T>>(&index.state)) return &vp->outside;
    if (const auto* cover = std::get_if<CoverIndex<T>>(&index.state)) return &cover->outside;
    return nullptr;
}

// The rows a vantage-point or cover tree keeps out of its structure
// (KeptOut); none for the other kinds.
template <class T>
std::span<const std::uint32_t> outside_rows(const SearchIndex<T>& index) noexcept {
    const KeptOut* outside = kept_out(index);
    return outside != nullptr ? std::span<const std::uint32_t>(outside->rows) : std::span<const std::uint32_t>();
}

// A vantage-point or cover tree that would keep every row out: every query
// measures all points (KeptOut::measure_all).
template <class T>
bool measures_all(const SearchIndex<T>& index) noexcept {
    const KeptOut* outside = kept_out(index);
    return outside != nullptr && outside->measure_all;
}

// The coordinate orders a query with a NaN sweeps under chebyshev
// (coordinate_sweep.hpp): a vantage-point or cover tree built for it that
// keeps rows out; nullptr otherwise.
template <class T>
CoordinateOrders<T>* coordinate_orders(const SearchIndex<T>& index) noexcept {
    if (const auto* vp = std::get_if<VpIndex<T>>(&index.state)) return vp->orders.get();
    if (const auto* cover = std::get_if<CoverIndex<T>>(&index.state)) return cover->orders.get();
    return nullptr;
}

// The cover tree's nodes, and the same laid out for the streams (a cover
// tree only).
template <class T>
const CoverTreeNodes<T>& cover_nodes(const SearchIndex<T>& index) {
    return state_of<CoverIndex<T>>(index).nodes;
}
template <class T>
const CoverFlatTree<T>& cover_flat(const SearchIndex<T>& index) {
    return state_of<CoverIndex<T>>(index).flat;
}

// True for the distances that pass over NaN coordinates instead of turning
// NaN (chebyshev, hellinger, histogram_intersection, jeffrey,
// jensen_shannon): on rows with NaN they are not metrics.
constexpr bool distance_skips_nan(api::DistanceKind kind) noexcept {
    return kind == api::DistanceKind::Chebyshev || kind == api::DistanceKind::Hellinger ||
           kind == api::DistanceKind::HistogramIntersection || kind == api::DistanceKind::Jeffrey ||
           kind == api::DistanceKind::JensenShannon;
}

// Under arccosine, a vector whose squared norm, summed as the kernel sums
// it, is 0 or subnormal: the kernel's norm product is then 0 (distance 0 to
// everything) or has lost most of its bits, so distances from it obey no
// triangle inequality. A NaN norm is not degenerate (its distances are NaN).
template <class T>
bool arccosine_degenerate(std::span<const T> v) noexcept {
    return api::sequential_sq_norm(v.data(), v.size()) < std::numeric_limits<T>::min();
}

// Whether v holds a NaN.
template <class T>
bool has_nan(std::span<const T> v) noexcept {
    for (T x : v)
        if (std::isnan(x)) return true;
    return false;
}

// Whether v holds a coordinate of +inf or -inf.
template <class T>
bool has_infinity(std::span<const T> v) noexcept {
    for (T x : v)
        if (std::isinf(x)) return true;
    return false;
}

// The infinities of v as codes, ascending: c + 1 for +inf at coordinate c,
// -(c + 1) for -inf there. Under chebyshev two rows without NaN lie at a
// finite distance only when their patterns are equal.
template <class T>
std::vector<std::int64_t> infinity_pattern(std::span<const T> v) {
    std::vector<std::int64_t> pattern;
    for (std::size_t j = 0; j < v.size(); ++j)
        if (std::isinf(v[j])) pattern.push_back(v[j] > T(0) ? std::int64_t(j) + 1 : -(std::int64_t(j) + 1));
    std::sort(pattern.begin(), pattern.end());
    return pattern;
}

// Whether distances from v obey no triangle bound of a tree built for
// `distance`: a v with a NaN (under a distance that skips NaN coordinates
// its distances leave coordinates out, and a row of NaN is at distance 0
// from every row; under the others it is at NaN distance from every point,
// which bounds nothing); under arccosine also a degenerate v (at distance 0
// from every point).
template <class T>
bool breaks_tree_bounds(api::DistanceKind distance, std::span<const T> v) noexcept {
    if (distance == api::DistanceKind::ArcCosine && arccosine_degenerate(v)) return true;
    return has_nan(v);
}

// Whether a tree of `kind` built for `distance` keeps row v out of its
// structure (KeptOut). The cover tree keeps out every row that
// breaks its bounds. The vantage-point tree keeps the rows at NaN distance
// from every point (a NaN under a distance through which NaN propagates)
// in its structure: the order in which its streams hand out points at equal
// distances follows the tree's shape, and the shape follows the rows it is
// built over.
//
// Rows with an infinite coordinate: their distances are +inf or NaN from
// most rows, so a node holding one has a radius of +inf and bounds nothing
// for a query outside it. The cover tree keeps them out under every
// distance. The vantage-point tree keeps them in: the Boruvka passes
// replay its streams, and the joins they make among points at equal
// distances follow its walks.
constexpr bool keeps_out_infinities(IndexKind kind, api::DistanceKind /*distance*/) noexcept {
    return kind == IndexKind::CoverTree;
}

template <class T>
bool tree_keeps_out(IndexKind kind, api::DistanceKind distance, std::span<const T> v) noexcept {
    if (kind == IndexKind::CoverTree || distance_skips_nan(distance)) {
        if (breaks_tree_bounds(distance, v)) return true;
    } else if (distance == api::DistanceKind::ArcCosine && arccosine_degenerate(v)) {
        return true;
    }
    return keeps_out_infinities(kind, distance) && has_infinity(v);
}

// Whether, under `distance`, a vector with a NaN lies at NaN distance from
// every vector: true for the distances the trees accept (the metric ones)
// but those that skip NaN coordinates. A NaN distance is never within a
// radius or a stream's window, and comes after every number in a k-nearest
// list.
constexpr bool nan_propagates(api::DistanceKind distance) noexcept {
    return api::distance_is_metric(distance) && !distance_skips_nan(distance);
}

// Where every point lies from a query whose k nearest follow from the
// kernel's arithmetic alone, so that a k-nearest search need walk no tree:
//   Measured    the query's distances must be measured;
//   AtNan       NaN from every point (every point ties with every other);
//   AtInfinity  +inf or NaN from every point (the points at +inf come
//               first, by index).
enum class QueryReach : std::uint8_t { Measured, AtNan, AtInfinity };

// Whether, under `distance`, a row with a NaN or an infinite coordinate
// lies at +inf or NaN distance from every other row:
//  - euclidean, sqeuclidean and manhattan sum terms that are never
//    negative, and the term of such a coordinate is +inf (against a finite
//    value or the opposite infinity) or NaN (against the same infinity or a
//    NaN);
//  - canberra's and clark's term there is inf / inf or NaN;
//  - arccosine divides an infinite or NaN dot product by an infinite or NaN
//    norm product (its clamps keep a NaN similarity NaN).
// Chebyshev passes over the NaN term of a shared infinity, so its distances
// from such a row are measured.
constexpr bool nonfinite_rows_stand_alone(api::DistanceKind distance) noexcept {
    using api::DistanceKind;
    return distance == DistanceKind::Euclidean || distance == DistanceKind::SqEuclidean ||
           distance == DistanceKind::Manhattan || distance == DistanceKind::Canberra ||
           distance == DistanceKind::Clark || distance == DistanceKind::ArcCosine;
}

// The reach of query q under `distance`, for a q with a NaN or an infinity.
// A NaN propagates through every distance of nan_propagates and through
// sqeuclidean, and a NaN or an infinity through every distance of
// nonfinite_rows_stand_alone. Of these, the sums of euclidean, sqeuclidean
// and manhattan are +inf or NaN (a point holding the same infinity, or a
// NaN, gives NaN), the others NaN.
template <class T>
QueryReach query_reach(api::DistanceKind distance, std::span<const T> q) noexcept {
    using api::DistanceKind;
    const bool sums_differences = distance == DistanceKind::Euclidean || distance == DistanceKind::SqEuclidean ||
                                  distance == DistanceKind::Manhattan;
    bool infinity = false;
    for (T x : q) {
        if (std::isnan(x))
            return nan_propagates(distance) || sums_differences ? QueryReach::AtNan : QueryReach::Measured;
        infinity = infinity || std::isinf(x);
    }
    if (!infinity || !nonfinite_rows_stand_alone(distance)) return QueryReach::Measured;
    return sums_differences ? QueryReach::AtInfinity : QueryReach::AtNan;
}

// Whether every row the tree keeps out (outside_rows) lies at NaN
// distance from every point, so that searches for the tree's distance need
// not measure them: the rows kept out for a NaN under a distance through
// which NaN propagates (under arccosine the degenerate rows are kept out
// too, and they are measured).
template <class T>
bool outside_at_nan(const SearchIndex<T>& index) noexcept {
    return nan_propagates(index.distance) && index.distance != api::DistanceKind::ArcCosine;
}

// Where a finite query (no NaN, no infinity) lies under `distance` from a
// row with an infinity and no NaN: +inf under the distances whose term there
// is |q - inf| (euclidean, sqeuclidean, manhattan, chebyshev), NaN under
// those whose term there is inf / inf (canberra, clark) or that divide by
// an infinite norm product (arccosine); nothing known under any other.
template <class T>
std::optional<T> reach_of_infinite_rows(api::DistanceKind distance) noexcept {
    using api::DistanceKind;
    switch (distance) {
        case DistanceKind::Euclidean:
        case DistanceKind::SqEuclidean:
        case DistanceKind::Manhattan:
        case DistanceKind::Chebyshev: return std::numeric_limits<T>::infinity();
        case DistanceKind::Canberra:
        case DistanceKind::Clark:
        case DistanceKind::ArcCosine: return std::numeric_limits<T>::quiet_NaN();
        default: return std::nullopt;
    }
}

// The rows the tree keeps out for an infinity (KeptOut::infinite), and the
// others it keeps out (KeptOut::bounded); none for the other kinds.
template <class T>
std::span<const std::uint32_t> infinite_outside_rows(const SearchIndex<T>& index) noexcept {
    const KeptOut* outside = kept_out(index);
    return outside != nullptr ? std::span<const std::uint32_t>(outside->infinite) : std::span<const std::uint32_t>();
}
template <class T>
std::span<const std::uint32_t> bounded_outside_rows(const SearchIndex<T>& index) noexcept {
    const KeptOut* outside = kept_out(index);
    return outside != nullptr ? std::span<const std::uint32_t>(outside->bounded) : std::span<const std::uint32_t>();
}

// The rows kept out for an infinity that share q's pattern of infinities
// (ascending; empty when none does or the index keeps none out).
template <class T>
std::span<const std::uint32_t> same_infinities(const SearchIndex<T>& index, std::span<const T> q) {
    const KeptOut* outside = kept_out(index);
    if (outside == nullptr || outside->patterns.empty()) return {};
    const std::vector<std::int64_t> pattern = infinity_pattern(q);
    const auto at = std::lower_bound(outside->patterns.begin(), outside->patterns.end(), pattern);
    if (at == outside->patterns.end() || *at != pattern) return {};
    return outside->groups[static_cast<std::size_t>(at - outside->patterns.begin())];
}

// Whether query q is one the tree would keep out for an infinity: no NaN,
// an infinity, and a tree that keeps such rows out (and some rows in: a
// tree that holds every row keeps no list of them).
template <class T>
bool query_kept_out_for_infinity(const SearchIndex<T>& index, std::span<const T> q) noexcept {
    return (index.kind == IndexKind::VPTree || index.kind == IndexKind::CoverTree) &&
           keeps_out_infinities(index.kind, index.distance) && !measures_all(index) && has_infinity(q) &&
           !has_nan(q);
}

// A tree query of point q must measure every point instead of walking the
// tree: the index says so, or no tree bound holds for q (a q the tree would
// keep out included).
template <class T>
bool tree_measures_all(const SearchIndex<T>& index, std::span<const T> q) noexcept {
    return measures_all(index) || breaks_tree_bounds(index.distance, q) || query_kept_out_for_infinity(index, q);
}

// The rows of `data` but those listed in `outside` (ascending): their values
// in a compact row-major copy, and the point id of each copied row.
template <class T>
struct HeldRows {
    std::vector<T> values;
    std::vector<std::uint32_t> ids;
    api::View2D<T> view(std::size_t cols) const { return api::View2D<T>::row_major(values.data(), ids.size(), cols); }
};
template <class T>
HeldRows<T> held_rows(const api::View2D<T>& data, std::span<const std::uint32_t> outside);

// True when every coordinate of the context's rows but those listed in
// `skip` (ascending) is finite and small enough that no distance between
// two such rows overflows under the kd-tree's distances or chebyshev, nor
// a sum of a few such distances; with `infinities`, a coordinate may also
// be +-inf (where the rows differ there, their distance is +inf or NaN, and
// does not come from a sum that overflowed).
template <class T>
bool small_finite_rows(const SearchContext<T>& context, std::span<const std::uint32_t> skip = {},
                       bool infinities = false);

// True when the distance is one a kd-tree serves and small_finite_rows.
template <class T>
bool finite_kd_distances(const SearchContext<T>& context, std::span<const std::uint32_t> skip = {});

// Whether a kd-tree built for the call over the context's rows serves a
// search of `index`, giving the answers a complete search of the index
// gives, and the rows it serves without. It serves when the index is a
// vantage-point or cover tree with a structure (not measures_all) built for
// the context's distance, that distance is one a kd-tree bounds, the rows
// have columns, and the distances between the rows it serves stay finite
// (finite_kd_distances). Those are all rows but the rows with a NaN
// (`apart`, ascending), which that distance puts at NaN distance from
// every point: no search reports them, and a caller that serves the other
// rows over the kd-tree handles them apart (they join nothing). With
// `infinities_apart`, the rows with a coordinate of +-inf are set apart as
// well: that distance puts them at +inf or NaN from every point, for a
// caller that needs only the finite distances (a search reports them, last).
struct KdService {
    bool serves = false;
    std::vector<std::uint32_t> apart;
    // Serves, and every row: for a caller that cannot set rows apart.
    bool every_row() const noexcept { return serves && apart.empty(); }
};
template <class T>
KdService kd_tree_service(const SearchIndex<T>& index, const SearchContext<T>& context,
                          bool infinities_apart = false);

// kd_tree_service(index, context).every_row(). Each caller adds only its own
// terms (a size, a cache, a setting).
template <class T>
bool kd_tree_serves(const SearchIndex<T>& index, const SearchContext<T>& context) {
    return kd_tree_service(index, context).every_row();
}

// ---- construction (the Python builders add the cache with add_cache) ----

// Whether the index's search structure exists: always for the kinds built
// whole at construction, for the kd-tree and the vantage-point tree once a
// search has built their nodes.
template <class T>
bool nodes_built(const SearchIndex<T>& index) noexcept {
    if (const auto* kd = std::get_if<KdIndex<T>>(&index.state)) return kd->nodes->built.load(std::memory_order_acquire);
    if (const auto* vp = std::get_if<VpIndex<T>>(&index.state)) return vp->nodes->built.load(std::memory_order_acquire);
    return true;
}

// Builds the nodes of a kd-tree or a vantage-point tree unless they are
// built: once, however many threads ask at the same time. The build runs on
// the pool; a thread that finds another's build under way waits for it as a
// piece of pool work, so that it holds no interpreter lock, and stops
// waiting at an interruption. An interrupted build returns the interruption
// and leaves the nodes unbuilt; a build whose memory the allocator refuses
// returns MemoryError with a note naming the index. Ok at once when the
// nodes are built.
template <class T>
api::Status ensure_nodes(const SearchIndex<T>& index);

// Builds the nodes of the index before a loop of `searches` searches, where
// a failed build is returned as the loop's error (a search would have to
// throw it), and where the build has the whole pool (a build that a search
// starts inside a parallel loop leaves the loop's other threads waiting).
// A cached index may answer from its lists without any search, so its
// searches build the nodes when one needs them. The index's row loop
// (search::for_each_row over an index, search/rows.hpp) calls it itself;
// a loop of another form calls it first.
template <class T>
api::Status nodes_for_searches(const SearchIndex<T>& index, std::size_t searches);

// The nodes a search walks, built first when they are not (ensure_nodes).
// A search has no error to return, so a failed build is thrown: a refused
// allocation as api::AllocationRefused (MemoryError with its text at the
// call), another failed allocation as std::bad_alloc (MemoryError), an
// interruption as api::Interrupted (the call's signal).
template <class T>
const KdTree<T>& searched_kd(const SearchIndex<T>& index);
template <class T>
const VpTree<T>& searched_vp(const SearchIndex<T>& index);

// The kd twin (KdTwin) that answers the batch queries of a vantage-point or
// cover tree under `distance`, built first when it is not (as ensure_nodes
// builds nodes: once, on the pool, interruptible, MemoryError naming the
// index): for a tree with a structure (not measures_all) built for
// euclidean or manhattan, queried with that distance, with columns, whose
// twin serves. nullptr, with nothing built, for any other index or
// distance, or under the test switch DOVARURI_TREE_KD_TWIN=off (the walks).
template <class T>
api::Result<const KdTwin<T>*> kd_twin_for(const SearchIndex<T>& index, api::DistanceKind distance);

// Whether a batch query of `queries` under `distance` builds nothing: the
// twin is built where kd_twin_for would build one, and the index's own nodes
// are built (nodes_built) unless the twin serves and takes every query.
template <class T>
bool batch_built(const SearchIndex<T>& index, api::DistanceKind distance, const api::View2D<T>& queries) noexcept;

// Whether the twin answers a query of point q: q is small and finite as
// the twin's rows are (small_finite_rows), so its distances to them are
// the kernel's values and no bound overflows.
template <class T>
bool kd_twin_takes(std::span<const T> q) noexcept;

// Refuses what a kind cannot be built with: the vantage-point and cover trees
// need a metric distance (ValueError listing the accepted names).
api::Status check_build_distance(IndexKind kind, api::DistanceKind distance);

// The builders take a view with contiguous rows (ensure_contiguous); the
// tree builders stop at an interruption and return it as the error.
template <class T>
api::Result<SearchIndex<T>> build_kd_tree(const api::View2D<T>& data, api::DistanceKind metric);
template <class T>
api::Result<SearchIndex<T>> build_vp_tree(const api::View2D<T>& data, api::DistanceKind distance, std::uint64_t seed);
// Fails "intrinsic_dim must be positive finite" for data without columns
// (checked before the check for empty data).
template <class T>
api::Result<SearchIndex<T>> build_cover_tree(const api::View2D<T>& data, api::DistanceKind distance, std::uint64_t seed);
template <class T>
SearchIndex<T> build_linear_scan(const api::View2D<T>& data, api::DistanceKind distance);

// Computes the cache for precompute (cache_k = min(n, precompute)) on the
// shared pool, one task per point, the lists in point order: each list is
// what a k-nearest search of that row with cache_k returns. `data` is the
// view the index was built on (contiguous rows); a kd-tree reads its own
// copy. MemoryError naming the bytes, before any search, when the n *
// cache_k entries of the lists cannot be held (see check_cache_room). A
// point checks for interruption before its search (api::interrupted_now)
// and after it (api::interruption): an interrupted build ends with that error and no
// cache.
template <class T>
api::Status add_cache(SearchIndex<T>& index, const api::View2D<T>& data, std::uint64_t precompute);

// MemoryError "the neighbour cache of <n> points with k = <cache_k> is too
// large: cannot allocate <bytes> bytes" when the cache's n * cache_k entries
// need more bytes than the address space, than the memory the process may
// hold (api::usable_memory_bytes; the bound goes with the error as a note),
// or than the process can map at this moment (a limit on its
// address space or data segment, a strict commit limit). The lists hold at
// least that much at once, so such a cache could only fail, or be ended by
// the operating system, after a long search.
template <class T>
api::Status check_cache_room(std::size_t n, std::uint64_t cache_k);

// ---- fit checks for entries that take an index ----

// A cell of a data matrix.
struct DataCell {
    std::size_t row, col;
};

// The first cell (in row-major order) where `data` (of the index's shape,
// any layout) differs from the data the index was built on, or nothing when
// every value is equal or the index keeps nothing of its data (the linear
// scan without a cache). Two values are equal when their bits are (so -0.0
// differs from 0.0) or both are NaN (whatever their payloads). One pass over
// the data, split over the current pool when it is large; every piece of
// about a megabyte checks for an interruption first, and an interrupted
// pass returns the interruption.
template <class T>
api::Result<std::optional<DataCell>> first_difference(const SearchIndex<T>& index, const api::View2D<T>& data);

// The value the index was built on at `cell` (a cell of its shape; an index
// that keeps its data).
template <class T>
T built_value(const SearchIndex<T>& index, DataCell cell);

// ValueError naming both sizes when `what` ("data", "query") does not have
// the index's rows (when rows are given) and columns.
template <class T>
api::Status check_data_fits(const SearchIndex<T>& index, std::optional<std::size_t> rows, std::size_t cols,
                            std::string_view what);

// For data of the index's shape (check_data_fits first) and an index that
// keeps something of the data it was built on (every kind but the linear
// scan without a cache): ValueError "the index was built on other data: its
// fingerprint does not match the data passed" when first_difference finds a
// cell. A kd-tree would answer for its own copy, the other kinds for a mix
// of their structure and these rows.
template <class T>
api::Status check_same_data(const SearchIndex<T>& index, const api::View2D<T>& data);

// The error of check_same_data.
api::Error other_data_error();

// ValueError when the index cannot answer exactly for `distance`: the
// vantage-point and cover trees answer only for their build distance; for
// search_knn and search_range the kd-tree uses its own metric, so it answers
// only for that one (`batch` false); the batch queries search a kd-tree with
// any of its three metrics (`batch` true). Linear scans take any distance.
template <class T>
api::Status check_distance_fits(const SearchIndex<T>& index, api::DistanceKind distance, bool batch);

// ---- queries ----

// The k-nearest list of the query (k nearest plus every further point at
// the k-th distance, the query point included, sorted by distance then
// index). A cached variant answers a row query with k <= cache_k from its
// cache, computing no distance (a linear scan's cache only when the query's
// distance is the one it was built with). The uncached linear scan is
// refused (failed internal assertion).
template <class T>
NeighborList<T> search_knn(const SearchIndex<T>& index, const SearchQuery<T>& query, std::uint64_t k);

// Every point at distance <= radius (a NaN distance never), sorted by
// distance; equal distances by index for the kd-tree and the linear scan, in
// walk order for the vantage-point and cover trees. The cache plays no part.
template <class T>
NeighborList<T> search_range(const SearchIndex<T>& index, const SearchQuery<T>& query, T radius);

}  // namespace search
