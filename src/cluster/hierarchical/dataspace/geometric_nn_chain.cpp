#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "api/interrupt.hpp"
#include "cluster/hierarchical/dataspace/centre_columns.hpp"
#include "cluster/hierarchical/dataspace/nn_chain_dataspace.hpp"
#include "math/kernels.hpp"

namespace cluster::hierarchical {

namespace {

constexpr std::size_t kNoSlot = ~std::size_t{0};

// The storage order of the points: ranges are split at the median of their
// widest coordinate until they fit one tile, so that each tile of
// kColumnTile consecutive positions holds nearby points and its bounding
// box is small. Iterative (an explicit stack of ranges); NaN coordinates
// sort after numbers and equal keys by point index, a strict weak order.
template <class T>
std::vector<std::uint32_t> locality_order(const api::View2D<T>& data) {
    const std::size_t n = data.rows, d = data.cols;
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    if (d == 0) return order;
    std::vector<std::pair<std::size_t, std::size_t>> stack{{0, n}};
    while (!stack.empty()) {
        const auto [begin, end] = stack.back();
        stack.pop_back();
        if (end - begin <= kColumnTile) continue;
        std::size_t dim = 0;
        T widest = T(-1);
        for (std::size_t c = 0; c < d; ++c) {
            T lo = std::numeric_limits<T>::infinity(), hi = -lo;
            for (std::size_t k = begin; k < end; ++k) {
                const T v = api::row(data, order[k])[c];
                if (v < lo) lo = v;
                if (v > hi) hi = v;
            }
            if (hi - lo > widest) {
                widest = hi - lo;
                dim = c;
            }
        }
        const std::size_t mid = begin + (end - begin) / 2;
        std::nth_element(order.begin() + static_cast<std::ptrdiff_t>(begin),
                         order.begin() + static_cast<std::ptrdiff_t>(mid),
                         order.begin() + static_cast<std::ptrdiff_t>(end), [&](std::uint32_t p, std::uint32_t q) {
                             const T a = api::row(data, p)[dim], b = api::row(data, q)[dim];
                             const bool na = std::isnan(a), nb = std::isnan(b);
                             if (na != nb) return nb;
                             if (!na && a != b) return a < b;
                             return p < q;
                         });
        stack.push_back({begin, mid});
        stack.push_back({mid, end});
    }
    return order;
}

// The clusters by slot. A slot is known by its rank, the smallest point of
// its cluster; every rule of the chain (which slot keeps a merged cluster,
// where a fresh chain starts, which of equal candidates wins) goes by rank.
// The slots are stored in locality order, centres by coordinate, so that a
// scan measures a tile of slots with one lane per slot and passes over
// tiles whose bounding box lies too far from the query.
template <GeometricLinkage L, class T>
class ClusterSlots {
public:
    ClusterSlots(const api::View2D<T>& data, std::size_t n, std::size_t d)
        : d_(d), n_(n), tiles_((n + kColumnTile - 1) / kColumnTile), coord_(n * d), size_(n, T(1)),
          stat_(n, T(0)), ids_(n), rank_(locality_order(data)), position_(n), box_((tiles_ + groups()) * d * 2),
          tile_active_(tiles_, 0), group_active_(groups(), 0) {
        for (std::size_t p = 0; p < n; ++p) {
            const std::uint32_t i = rank_[p];
            position_[i] = p;
            ids_[p] = i;
            const auto row = api::row(data, i);
            for (std::size_t c = 0; c < d; ++c) coord_[c * n_ + p] = row[c];
            ++tile_active_[p / kColumnTile];
            ++group_active_[p / (kColumnTile * kGroupTiles)];
        }
        for (std::size_t t = 0; t < tiles_ + groups(); ++t) {
            for (std::size_t c = 0; c < d_; ++c) {
                box_lo(t)[c] = std::numeric_limits<T>::infinity();
                box_hi(t)[c] = -std::numeric_limits<T>::infinity();
            }
        }
        for (std::size_t p = 0; p < n_; ++p) widen_box(p);
    }

    bool active(std::size_t s) const noexcept { return s != kNoSlot && ids_[s] != kInactiveId; }
    std::size_t rank(std::size_t s) const noexcept { return rank_[s]; }
    std::size_t slot_of_rank(std::size_t r) const noexcept { return position_[r]; }

    void centre(std::size_t s, T* out) const noexcept {
        for (std::size_t c = 0; c < d_; ++c) out[c] = coord_[c * n_ + s];
    }

    // L(a, b) as the per-pair kernel computes it.
    T distance(std::size_t a, std::size_t b, std::vector<T>& ca, std::vector<T>& cb) const {
        centre(a, ca.data());
        centre(b, cb.data());
        const T dd = math::squared_euclidean_distance(ca.data(), cb.data(), d_);
        return linkage_distance<L>(size_[a], stat_[a], size_[b], stat_[b], dd);
    }

    // The slot x other than a and b with the smallest L(a, x) strictly below
    // best, the smallest rank among equal values; b when there is none. (b
    // is skipped, not compared: best may be L(b, a), which can differ from
    // L(a, b) in the last bit.) Tiles are passed over when their box, or
    // else each centre's distance, times a floor of the linkage's weight, is
    // above best widened by far more than the rounding of either side;
    // L is evaluated only for the rest, exactly as the per-pair formula
    // computes it. Tiles are visited in any order: the rule above does not
    // depend on it.
    std::size_t nearest(std::size_t a, std::size_t b, const T* qa, T& best) const {
        T dd[kColumnTile];
        alignas(8) std::uint8_t near[kColumnTile + 8] = {};
        std::size_t winner = b;
        bool found = false;
        const T na = size_[a], sa = stat_[a];
        const T weight = distance_weight_floor<L>(na, largest_);
        const T widen = T(1) + T(64 + 2 * d_) * std::numeric_limits<T>::epsilon();
        auto visit = [&](std::size_t t) {
            if (tile_active_[t] == 0) return;
            const T limit = best * widen;
            if (!(box_distance(t, qa) * weight <= limit)) return;
            const std::size_t first = t * kColumnTile;
            const std::size_t count = std::min(kColumnTile, n_ - first);
            if (!squared_distance_columns<T>(qa, d_, coord_.data() + first, n_, count, weight, limit, dd, near))
                return;
            for (std::size_t i0 = 0; i0 < count; i0 += 8) {
                std::uint64_t word;
                std::memcpy(&word, near + i0, sizeof word);
                if (word == 0) continue;
                for (std::size_t i = i0; i < std::min(count, i0 + 8); ++i) {
                    if (!near[i]) continue;
                    const std::size_t x = first + i;
                    if (x == a || x == b || ids_[x] == kInactiveId) continue;
                    const T value = linkage_distance<L>(na, sa, size_[x], stat_[x], dd[i]);
                    if (value < best || (found && value == best && rank_[x] < rank_[winner])) {
                        best = value;
                        winner = x;
                        found = true;
                    }
                }
            }
        };
        // a's own tile first: its nearest cluster usually lies there, and a
        // small best early lets the other tiles be passed over, a group of
        // tiles at a time where the group's box is too far.
        const std::size_t own = a / kColumnTile;
        visit(own);
        for (std::size_t g = 0; g * kGroupTiles < tiles_; ++g) {
            if (group_active_[g] == 0) continue;
            if (!(box_distance(tiles_ + g, qa) * weight <= best * widen)) continue;
            const std::size_t end = std::min(tiles_, (g + 1) * kGroupTiles);
            for (std::size_t t = g * kGroupTiles; t < end; ++t)
                if (t != own) visit(t);
        }
        return winner;
    }

    // Records the merge of slots lo and hi (rank of lo below rank of hi) at
    // `height`; lo takes the union, hi becomes inactive.
    void merge(MergeHistoryBuilder<T>& builder, std::size_t lo, std::size_t hi, T height, std::vector<T>& clo,
               std::vector<T>& chi) {
        const std::uint64_t size_lo = builder.cluster_size(ids_[lo]), size_hi = builder.cluster_size(ids_[hi]);
        const std::uint32_t id =
            builder.record_merge(std::min(ids_[lo], ids_[hi]), std::max(ids_[lo], ids_[hi]), kNoPrototype, height);
        centre(lo, clo.data());
        centre(hi, chi.data());
        const T dd = math::squared_euclidean_distance(clo.data(), chi.data(), d_);
        const std::vector<T> merged = math::merge_centres<T>({chi.data(), d_}, size_hi, {clo.data(), d_}, size_lo);
        stat_[lo] = merge_statistic<L>(static_cast<T>(size_lo), stat_[lo], static_cast<T>(size_hi), stat_[hi], dd);
        stat_[hi] = std::numeric_limits<T>::quiet_NaN();
        for (std::size_t c = 0; c < d_; ++c) coord_[c * n_ + lo] = merged[c];
        widen_box(lo);
        ids_[lo] = id;
        size_[lo] = static_cast<T>(builder.cluster_size(id));
        if (size_[lo] > largest_) largest_ = size_[lo];
        ids_[hi] = kInactiveId;
        --tile_active_[hi / kColumnTile];
        --group_active_[hi / (kColumnTile * kGroupTiles)];
    }

private:
    static constexpr std::uint32_t kInactiveId = ~std::uint32_t{0};
    // Tiles per group; a group's box (stored after the tiles' boxes) bounds
    // all of its tiles.
    static constexpr std::size_t kGroupTiles = 16;

    std::size_t groups() const noexcept { return (tiles_ + kGroupTiles - 1) / kGroupTiles; }

    T* box_lo(std::size_t t) noexcept { return box_.data() + t * 2 * d_; }
    T* box_hi(std::size_t t) noexcept { return box_.data() + t * 2 * d_ + d_; }
    const T* box_lo(std::size_t t) const noexcept { return box_.data() + t * 2 * d_; }
    const T* box_hi(std::size_t t) const noexcept { return box_.data() + t * 2 * d_ + d_; }

    // Grows the boxes of s's tile and group to hold s's centre (NaN
    // coordinates are left out: such a centre is at NaN distance from
    // everything).
    void widen_box(std::size_t s) noexcept {
        for (const std::size_t t : {s / kColumnTile, tiles_ + s / (kColumnTile * kGroupTiles)}) {
            for (std::size_t c = 0; c < d_; ++c) {
                const T v = coord_[c * n_ + s];
                if (v < box_lo(t)[c]) box_lo(t)[c] = v;
                if (v > box_hi(t)[c]) box_hi(t)[c] = v;
            }
        }
    }

    // A lower bound of the squared distance from q to every centre in box t
    // (rounding is monotone, so each term is at most the centre's own).
    T box_distance(std::size_t t, const T* q) const noexcept {
        const T* lo = box_lo(t);
        const T* hi = box_hi(t);
        T sum = T(0);
        for (std::size_t c = 0; c < d_; ++c) {
            T gap = T(0);
            if (q[c] < lo[c]) gap = lo[c] - q[c];
            else if (q[c] > hi[c]) gap = q[c] - hi[c];
            sum += gap * gap;
        }
        return sum;
    }

    std::size_t d_, n_, tiles_;
    std::vector<T> coord_;  // coord_[c * n_ + slot]
    std::vector<T> size_;   // cluster sizes as T
    std::vector<T> stat_;
    std::vector<std::uint32_t> ids_;
    std::vector<std::uint32_t> rank_;     // by slot
    std::vector<std::size_t> position_;   // slot by rank
    std::vector<T> box_;                  // per tile, then per group: d lower, then d upper bounds
    std::vector<std::uint32_t> tile_active_;
    std::vector<std::uint32_t> group_active_;
    T largest_ = T(1);  // the largest cluster size so far
};

template <GeometricLinkage L, class T>
api::Result<MergeHistory<T>> run_geometric(const api::View2D<T>& data) {
    const std::size_t n = data.rows;
    const std::size_t d = data.cols;
    VN_CHECK(n > 0, "number of points must be positive");
    VN_CHECK(n <= (std::size_t{1} << 31), "too many points for 32-bit cluster ids");
    auto cells = api::checked_mul(n, d);
    if (!cells || !api::checked_buffer<T>(*cells).ok()) return api::Error::memory("requested array is too large");
    auto builder = MergeHistoryBuilder<T>::for_points(n);
    ClusterSlots<L, T> slots(data, n, d);
    std::vector<T> ca(d), cb(d);
    std::vector<std::size_t> chain;  // slots
    chain.reserve(std::min<std::size_t>(n, 64));
    std::size_t merges = 0;
    // Rank 0 always stays active (it keeps every merge it takes part in);
    // the next active rank only grows.
    std::size_t second_rank = 1;

    while (n > 1 && merges < n - 1) {
        if (auto text = api::check_interrupted()) return api::Error::runtime(*text);
        // Entries whose cluster has been merged into another slot are dropped.
        while (!chain.empty() && !slots.active(chain.back())) chain.pop_back();
        std::size_t a, b;
        if (chain.size() < 2) {
            chain.clear();
            a = slots.slot_of_rank(0);
            VN_CHECK(slots.active(a), "at least one active cluster");
            while (second_rank < n && !slots.active(slots.slot_of_rank(second_rank))) ++second_rank;
            VN_CHECK(second_rank < n, "at least two active clusters");
            b = slots.slot_of_rank(second_rank);
            chain.push_back(a);
        } else {
            a = chain[chain.size() - 2];
            if (!slots.active(a)) {
                chain.resize(chain.size() - 2);
                continue;
            }
            b = chain.back();
            chain.pop_back();
        }
        T best_distance = slots.distance(a, b, ca, cb);
        for (;;) {
            slots.centre(a, ca.data());
            const std::size_t best = slots.nearest(a, b, ca.data(), best_distance);
            chain.push_back(best);
            if (chain.size() >= 3 && best == chain[chain.size() - 3]) break;
            b = a;
            a = best;
        }
        // Merge a and the entry below it into the slot of lower rank.
        const std::size_t other = chain.back();
        const bool a_first = slots.rank(a) < slots.rank(other);
        const std::size_t lo = a_first ? a : other, hi = a_first ? other : a;
        slots.merge(builder, lo, hi, merge_height<L>(best_distance), ca, cb);
        chain.resize(chain.size() - 3);
        chain.push_back(lo);
        ++merges;
    }
    sort_merges_by_height(builder);
    return std::move(builder.history);
}

}  // namespace

template <math::Float T>
api::Result<MergeHistory<T>> geometric_nn_chain(GeometricLinkage linkage, const api::View2D<T>& data) {
    return with_geometric_linkage(linkage, [&](auto l) { return run_geometric<decltype(l)::value, T>(data); });
}

template api::Result<MergeHistory<float>> geometric_nn_chain<float>(GeometricLinkage, const api::View2D<float>&);
template api::Result<MergeHistory<double>> geometric_nn_chain<double>(GeometricLinkage, const api::View2D<double>&);

}  // namespace cluster::hierarchical
