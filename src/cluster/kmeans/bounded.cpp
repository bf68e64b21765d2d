/*
 * Holds the shared steps of the bound-based k-means runs: two starts, the centre update, the
 * centre geometry and the filter that decides which points still need a search. A start seeds the
 * centres, labels the points, sets their bounds and fills the counts and sums. From then on the
 * state travels in BoundState: the update turns the sums into centres and records the movements,
 * the half distances are taken from the moved centres, and the filter loosens the bounds with
 * both. That order matters, since movements and half distances left from an earlier iteration
 * would make the bounds prove too much.
 */
#include "cluster/kmeans/bounded.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "api/parallel.hpp"
#include "cluster/kmeans/centre_kernels.hpp"
#include "cluster/kmeans/init.hpp"
#include "cluster/kmeans/partition.hpp"
#include "math/kernels.hpp"

namespace cluster::kmeans {

// RunState::start goes first because it rejects k = 0 and supplies the k and d that size the other
// vectors. pair_half stays empty until centre_half_distances is called with `pairs`.
template <math::Float T>
BoundState<T> BoundState<T>::start(const KMeansRun<T>& run) {
    BoundState s;
    s.st = RunState<T>::start(run);
    s.movement.assign(s.st.k, T(0));
    s.half.assign(s.st.k, std::numeric_limits<T>::infinity());
    s.scratch.assign(s.st.d, T(0));
    return s;
}

// Builds each new centre in scratch while the old one is still in place, measures the distance
// between the two, then copies the new one over. Movements 3, 5, 4 give largest 5 with argmax 1:
// the 5 pushes the 3 down to second_largest, which the 4 then replaces.
template <math::Float T>
T update_centers_with_movement(BoundState<T>& s, T tol) {
    const std::size_t d = s.st.d;
    s.largest = T(0);
    s.second_largest = T(0);
    s.argmax = 0;
    T shift2 = T(0);
    for (std::size_t c = 0; c < s.st.k; ++c) {
        // An empty cluster has no mean to move to. The 0 must be written, since movement[c] still
        // holds the value of the previous update.
        if (s.st.sums.counts[c] == 0) {
            s.movement[c] = T(0);
            continue;
        }
        center_from_sum(s.st.sums.sums.data.data() + c * d, s.st.sums.counts[c], s.scratch.data(), d);
        T* centre = s.st.out.centers.data.data() + c * d;
        const T m = std::sqrt(math::squared_euclidean_distance(s.scratch.data(), centre, d));
        // iterate_bounded takes the root of this sum for its shift test, so it is needed just for
        // a positive tolerance.
        if (tol > T(0)) shift2 += m * m;
        std::copy(s.scratch.begin(), s.scratch.end(), centre);
        s.movement[c] = m;
        // Both maxima are kept because a lower bound speaks of the centres other than the point's
        // own: for a point labelled argmax, the farthest any of those moved is second_largest.
        if (m > s.largest) {
            s.second_largest = s.largest;
            s.largest = m;
            s.argmax = c;
        } else if (m > s.second_largest) {
            s.second_largest = m;
        }
    }
    return shift2;
}

// Centre counts from which the centre geometry is spread over the pool.
constexpr std::size_t kPooledCentres = 32;

// Fills the table of pair halves first and then takes each centre's minimum from it, so a pair is
// measured once though both its centres use it. A point within half[c] of centre c cannot be
// nearer to another centre, by the triangle inequality. For centres at 0, 4 and 10 on a line the
// table is 2, 5, 3 and the halves are 2, 2, 3.
template <math::Float T>
void centre_half_distances(BoundState<T>& s, bool pairs) {
    const std::size_t k = s.st.k;
    const std::size_t d = s.st.d;
    std::fill(s.half.begin(), s.half.end(), std::numeric_limits<T>::infinity());
    if (k < 2) return;
    // Half of the square root (the root first), the same value for the pair
    // table and for the nearest-centre halves; every half[c] is the smallest
    // non-NaN value among the pairs of c, which does not depend on the order
    // in which they are visited.
    const T* centres = s.st.out.centers.data.data();
    auto half_of = [&](std::size_t i, std::size_t j) {
        return std::sqrt(math::squared_euclidean_distance(centres + i * d, centres + j * d, d)) * T(0.5);
    };
    std::vector<T> table;
    // Without `pairs` the table lives in a local vector and s.pair_half is left as it was, so a
    // run that reads pair_half must ask for it after each centre update.
    std::vector<T>& pair_half = pairs ? s.pair_half : table;
    pair_half.resize(k * (k - 1) / 2);
    auto fill_row = [&](std::size_t i) {
        // Rows 1 to i - 1 hold i(i-1)/2 entries together, so row i starts right behind them. Rows
        // do not overlap, which lets the pool fill them at the same time.
        T* row = pair_half.data() + i * (i - 1) / 2;
        for (std::size_t j = 0; j < i; ++j) row[j] = half_of(i, j);
    };
    auto nearest_of = [&](std::size_t c) {
        T best = std::numeric_limits<T>::infinity();
        for (std::size_t j = 0; j < k; ++j) {
            if (j == c) continue;
            const T h = pair_half[center_pair_index(c, j)];
            if (h < best) best = h;
        }
        s.half[c] = best;
    };
    // The table must be complete before the second loop, as nearest_of(c) reads row c and also one
    // entry of each later row. Row 0 is empty, hence the k - 1 indices shifted by one.
    if (k >= kPooledCentres) {
        api::parallel::for_each_index(k - 1, [&](std::size_t i) { fill_row(i + 1); });
        api::parallel::for_each_index(k, nearest_of);
    } else {
        for (std::size_t i = 1; i < k; ++i) fill_row(i);
        for (std::size_t c = 0; c < k; ++c) nearest_of(c);
    }
}

// Lays the lists out one after another, k - 1 entries each, with c itself left out: k = 3 gives 1
// 2, 0 2 and 0 1. For k below 2 there are no neighbours and both vectors stay empty.
template <math::Float T>
CentreOrders<T>::CentreOrders(std::size_t k) : k_(k) {
    if (k < 2) return;
    const std::size_t size = api::require_buffer<std::uint64_t>(k, k - 1);
    order_.resize(size);
    keys_.resize(size);
    for (std::size_t c = 0; c < k; ++c) {
        std::uint64_t* list = order_.data() + c * (k - 1);
        std::size_t next = 0;
        for (std::size_t j = 0; j < k; ++j)
            if (j != c) list[next++] = j;
    }
}

// Expects the table that centre_half_distances fills with `pairs`, for the same k. The keys are
// read afresh because the centres have moved, while the lists keep the order of the last call.
template <math::Float T>
void CentreOrders<T>::sort(const std::vector<T>& pair_half) {
    if (k_ < 2) return;
    const std::size_t m = k_ - 1;
    auto sort_list = [&](std::size_t c) {
        std::uint64_t* list = order_.data() + c * m;
        T* keys = keys_.data() + c * m;
        // Written ahead of the one-entry return, so that distances() is up to date for k = 2 as
        // well.
        for (std::size_t q = 0; q < m; ++q) keys[q] = pair_half[center_pair_index(c, list[q])];
        if (m < 2) return;  // one-entry lists need no comparison
        // The order must be a strict weak order: a NaN distance has no place
        // in it and ends the run instead.
        for (std::size_t q = 0; q < m; ++q)
            VN_CHECK(!std::isnan(keys[q]), "centre distances without an order (NaN) cannot be sorted");
        // Keys and entries shift together, so distances() stays aligned with list(). Entries 1, 2,
        // 3 with keys 4, 2, 4 become 2, 1, 3 with keys 2, 4, 4; the strict comparison leaves the
        // later 4 behind the earlier one.
        for (std::size_t q = 1; q < m; ++q) {
            const T key = keys[q];
            const std::uint64_t entry = list[q];
            std::size_t p = q;
            for (; p > 0 && key < keys[p - 1]; --p) {
                keys[p] = keys[p - 1];
                list[p] = list[p - 1];
            }
            keys[p] = key;
            list[p] = entry;
        }
    };
    // A call of sort_list writes just the slice of its own centre, so the lists can be sorted in
    // parallel.
    if (k_ >= kPooledCentres) {
        api::parallel::for_each_index(k_, sort_list);
    } else {
        for (std::size_t c = 0; c < k_; ++c) sort_list(c);
    }
}

namespace {

// The start's counts and sums of labels already set (rows read through the
// caller's view), chunk by chunk, merged in chunk order.
template <math::Float T>
void add_initial_clusters(const api::View2D<T>& data, std::span<std::uint64_t> labels, ClusterSums<T>& sums) {
    const std::size_t k = sums.counts.size();
    const std::size_t d = sums.sums.cols;
    auto parts = api::parallel::collect_chunks(labels, [&](std::size_t start, std::span<std::uint64_t> chunk) {
        auto part = empty_partial<T>(k, d);
        // One reader per chunk, since a row that is not contiguous is copied into the reader's own
        // buffer and chunks may run at the same time.
        RowReader<T> reader(data);
        for (std::size_t r = 0; r < chunk.size(); ++r) {
            const std::size_t a = chunk[r];
            // The label indexes counts and sums, so it is checked before either is written.
            VN_CHECK(a < k, "assertion failed: index < dim");
            part.counts[a] += 1;
            add_row(part.sums.data() + a * d, reader(start + r), d);
        }
        return part;
    });
    // Labelling the points for the first time is not a move, so no moved count is asked for.
    merge_partials(parts, sums, nullptr);
}

// Running-sum distances of a chunk's points to all centres, a block at a time:
// fn(point index, k distances). Ends early when the run is interrupted.
template <math::Float T, class F>
void for_each_point_distances(const api::View2D<T>& data, const PackedCenters<T>& packed, std::size_t start,
                              std::size_t count, F&& fn) {
    const std::size_t k = packed.k();
    PointBlock<T> block(data);
    // k distances per point, overwritten by the next block: fn must use or copy them before it
    // returns.
    std::vector<T> dist(PointBlock<T>::kSize * k);
    api::WorkChecks check(kPointsPerCheck);
    for (std::size_t p0 = 0; p0 < count; p0 += PointBlock<T>::kSize) {
        const std::size_t m = std::min(PointBlock<T>::kSize, count - p0);
        // The remaining points then get no call of fn, so a caller has to test api::interruption()
        // after the pass and drop the partial result.
        if (check(m)) return;
        block.load(start + p0, m);
        packed.distances(SumOrder::Sequential, block.rows(), m, dist.data(), k);
        for (std::size_t q = 0; q < m; ++q) fn(start + p0 + q, dist.data() + q * k);
    }
}

}  // namespace

// Filters in two stages: the loosened bounds settle points without touching their coordinates, and
// those left get one exact distance to their own centre. With loosened bounds 3.5 and 3 a point is
// open; an exact distance of 2.8 settles it, while 3.2 passes it on with own_sq 10.24, unless
// `use_half` applies and half[a] is at least 3.2.
template <math::Float T>
void unsettled_points(const api::View2D<T>& data, const BoundState<T>& s, std::size_t start,
                      std::span<const std::uint64_t> labels, T* bounds, bool use_half, bool simplified,
                      std::vector<T>& row, std::vector<std::uint8_t>& need, std::vector<std::size_t>& positions,
                      std::vector<Unsettled<T>>& out) {
    const std::size_t count = labels.size();
    const std::size_t d = s.st.d;
    need.resize(count);
    positions.resize(count);
    // Call this once per centre update, with the labels the bounds were set for: a second call
    // would loosen the same bounds again, and a changed label would apply the wrong centre's
    // movement.
    loosen_bound_pairs<T>(labels.data(), bounds, count, s.movement.data(), use_half ? s.half.data() : nullptr,
                          s.argmax, s.largest, s.second_largest, need.data());
    // The positions left open, gathered without a branch per point.
    std::size_t open = 0;
    // Each r is written at the next free place, and the place is kept when need[r] is 1. For need
    // 0, 1, 1, 0 the first two positions end as 1 and 2 with open = 2. This relies on flags of
    // exactly 0 or 1; open never exceeds r, so the write stays in range.
    for (std::size_t r = 0; r < count; ++r) {
        positions[open] = r;
        open += need[r];
    }
    const T* centres = s.st.out.centers.data.data();
    const bool in_place = data.rows_contiguous();
    if (!in_place) row.resize(d);
    for (std::size_t q = 0; q < open; ++q) {
        const std::size_t r = positions[q];
        const std::size_t a = labels[r];
        const T* x = data.row_start(start + r);
        if (!in_place) {
            api::copy_row(data, start + r, std::span<T>(row));
            x = row.data();
        }
        const T own_sq = squared_distance(x, centres + a * d, d);
        const T u = std::sqrt(own_sq);
        const T l = bounds[2 * r + 1];
        // Stored for settled points too, so the next pass loosens an exact distance rather than an
        // already loosened bound.
        bounds[2 * r] = u;
        // The two forms differ for NaN: !(u > l) settles such a point, whereas both <= tests fail
        // and leave it to the search.
        const bool settled = simplified ? !(u > l) : (u <= l || (use_half && u <= s.half[a]));
        // Appends without clearing, so the caller provides an empty `out` for each chunk; r counts
        // from the chunk's start, not from the first point of the data.
        if (!settled) out.push_back({r, own_sq});
    }
}

// Takes the two nearest centres from the seeding when it already measured them, and otherwise
// seeds first and measures all n x k distances in parallel. Both ways work on squares and store
// roots, as the bounds are compared with movements and half distances.
template <math::Float T>
api::Status start_with_bound_pairs(KMeansInit<T>& init, const api::View2D<T>& data, BoundState<T>& s,
                                   std::vector<T>& bounds, std::vector<std::uint64_t>* second) {
    const std::size_t n = s.st.n;
    const std::size_t k = s.st.k;
    const T inf = std::numeric_limits<T>::infinity();
    auto& labels = s.st.out.labels;
    bounds.assign(2 * n, inf);
    std::vector<std::uint64_t> seconds(n, 0);
    if (init.plus_plus()) {
        std::vector<T> nearest_sq(n, inf), second_sq(n, inf);
        auto seeded = init_centers_with_two_nearest(init, data, s.st.out.centers, k, std::span<std::uint64_t>(labels),
                                                    std::span<std::uint64_t>(seconds), std::span<T>(nearest_sq),
                                                    std::span<T>(second_sq));
        if (!seeded) return std::move(seeded).error();
        for (std::size_t i = 0; i < n; ++i) {
            bounds[2 * i] = std::sqrt(nearest_sq[i]);
            bounds[2 * i + 1] = std::sqrt(second_sq[i]);
        }
    } else {
        auto seeded = init_centers(init, data, s.st.out.centers, k);
        if (!seeded) return std::move(seeded).error();
        VN_CHECK(api::checked_mul(n, k).has_value(), "point count overflow");
        PackedCenters<T> packed;
        packed.pack(s.st.out.centers.data.data(), k, s.st.d);
        const std::size_t chunk = api::parallel::chunk_size(n, api::parallel::current_pool_size());
        api::parallel::for_each_piece(n, chunk, [&](std::size_t first, std::size_t end) {
            for_each_point_distances(data, packed, first, end - first, [&](std::size_t i, const T* dist) {
                // The nearest and second nearest: strictly smaller wins, so
                // ties go to the lower index and NaN is never taken; k means
                // none.
                std::size_t best = k, next = k;
                T best_sq = inf, next_sq = inf;
                for (std::size_t j = 0; j < k; ++j) {
                    const T v = dist[j];
                    if (v < best_sq) {
                        // The former best becomes the runner-up before it is replaced. Squares 9,
                        // 4, 6 go from best 0 to best 1 with next 0, then next 2, giving label 1,
                        // second 2 and bounds 2 and about 2.45.
                        next = best;
                        next_sq = best_sq;
                        best = j;
                        best_sq = v;
                    } else if (v < next_sq) {
                        next = j;
                        next_sq = v;
                    }
                }
                // The label has to be a valid index, since add_initial_clusters uses it at once,
                // so a point without a nearest centre falls back to 0. seconds may keep k, as it
                // does for k = 1, and its reader must not use that as an index.
                labels[i] = best == k ? 0 : best;
                seconds[i] = next;
                bounds[2 * i] = std::sqrt(best_sq);
                bounds[2 * i + 1] = std::sqrt(next_sq);
            });
        });
        // Points skipped by an interrupted pass still have label 0 and infinite bounds, so the run
        // ends before they are counted.
        if (auto e = api::interruption()) return *e;
    }
    // Later passes add just the changes of moved points, so the counts and sums must match these
    // labels from the beginning.
    add_initial_clusters(data, std::span<std::uint64_t>(labels), s.st.sums);
    if (second != nullptr) *second = std::move(seconds);
    return api::Ok{};
}

// Keeps one bound per point and centre, row i at i * k, and derives each label from its finished
// row. The size product is checked for overflow before memory is requested.
template <math::Float T>
api::Status start_with_all_bounds(KMeansInit<T>& init, const api::View2D<T>& data, BoundState<T>& s,
                                  std::vector<T>& bounds) {
    const std::size_t n = s.st.n;
    const std::size_t k = s.st.k;
    auto size = api::checked_mul(n, k);
    VN_CHECK(size.has_value(), "point count overflow");
    api::require_buffer<T>(*size);
    // Filled in runs with a check before each: n x k bounds are hundreds of
    // megabytes for large runs, whose first touch takes a while on a loaded
    // machine.
    bounds.clear();
    // With the whole capacity reserved, the inserts below never reallocate and copy what is
    // already filled.
    bounds.reserve(*size);
    api::WorkChecks filling;
    while (bounds.size() < *size) {
        // At most 65536 values per run: 150000 bounds are filled as 65536, 65536 and 18928, with
        // an interruption check before each.
        const std::size_t run = std::min<std::size_t>(std::size_t{1} << 16, *size - bounds.size());
        if (filling(run)) return *filling.error();
        bounds.insert(bounds.end(), run, std::numeric_limits<T>::infinity());
    }
    auto& labels = s.st.out.labels;
    // The label: the first centre at the smallest distance in the point's row.
    auto label_of = [&](std::size_t i) {
        // Compares the stored bounds, not the squares, so on the measured path two squares that
        // round to the same root are a tie and the lower index wins.
        const T* row = bounds.data() + i * k;
        std::size_t best = 0;
        T best_value = std::numeric_limits<T>::infinity();
        for (std::size_t j = 0; j < k; ++j) {
            if (row[j] < best_value) {
                best = j;
                best_value = row[j];
            }
        }
        labels[i] = best;
    };
    const std::size_t chunk = api::parallel::chunk_size(n, api::parallel::current_pool_size());
    if (init.plus_plus()) {
        auto seeded = init_centers_with_all_distances(init, data, s.st.out.centers, k, std::span<T>(bounds));
        if (!seeded) return std::move(seeded).error();
        api::parallel::for_each_piece(n, chunk, [&](std::size_t first, std::size_t end) {
            for (std::size_t i = first; i < end; ++i) label_of(i);
        });
    } else {
        auto seeded = init_centers(init, data, s.st.out.centers, k);
        if (!seeded) return std::move(seeded).error();
        PackedCenters<T> packed;
        packed.pack(s.st.out.centers.data.data(), k, s.st.d);
        api::parallel::for_each_piece(n, chunk, [&](std::size_t first, std::size_t end) {
            for_each_point_distances(data, packed, first, end - first, [&](std::size_t i, const T* dist) {
                T* row = bounds.data() + i * k;
                // The whole row must be stored before label_of reads it back.
                for (std::size_t j = 0; j < k; ++j) row[j] = std::sqrt(dist[j]);
                label_of(i);
            });
        });
        if (auto e = api::interruption()) return *e;
    }
    add_initial_clusters(data, std::span<std::uint64_t>(labels), s.st.sums);
    return api::Ok{};
}

// The templates are defined in this source file, so other sources can link just the instantiations
// listed here; a new shared template has to be added to the list.
#define VN_INSTANTIATE_BOUNDED(T)                                                                              \
    template struct BoundState<T>;                                                                             \
    template PartialClusterSums<T> empty_partial<T>(std::size_t, std::size_t);                                 \
    template T update_centers_with_movement<T>(BoundState<T>&, T);                                             \
    template void centre_half_distances<T>(BoundState<T>&, bool);                                              \
    template class CentreOrders<T>;                                                                            \
    template api::Status start_with_bound_pairs<T>(KMeansInit<T>&, const api::View2D<T>&, BoundState<T>&,      \
                                                   std::vector<T>&, std::vector<std::uint64_t>*);              \
    template void unsettled_points<T>(const api::View2D<T>&, const BoundState<T>&, std::size_t,                \
                                      std::span<const std::uint64_t>, T*, bool, bool, std::vector<T>&,         \
                                      std::vector<std::uint8_t>&, std::vector<std::size_t>&,                 \
                                      std::vector<Unsettled<T>>&);                                             \
    template api::Status start_with_all_bounds<T>(KMeansInit<T>&, const api::View2D<T>&, BoundState<T>&,       \
                                                  std::vector<T>&);
// The list is expanded for both element types; a further T would need its own line.
VN_INSTANTIATE_BOUNDED(float)
VN_INSTANTIATE_BOUNDED(double)
#undef VN_INSTANTIATE_BOUNDED

}  // namespace cluster::kmeans
