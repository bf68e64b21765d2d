// What the bound-based k-means runs (Elkan, simplified Elkan, Hamerly,
// simplified Hamerly, Exponion, Shallot) share: the run state, the centre
// update that measures how far every centre moved, the half distances between
// centres, the sorted neighbour lists, the two starts (one bound pair per
// point, or one bound per point and centre) and the record of a point's move.
//
// Bounds are true Euclidean distances; every kernel computes squared
// distances and square roots are taken where a bound is set. The runs give
// Lloyd's clustering from the same start: a bound can only prove that a
// centre cannot be nearer than the current one, never decide a tie.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cluster/kmeans/assign.hpp"
#include "cluster/kmeans/types.hpp"
#include "api/parallel.hpp"
#include "cluster/kmeans/util.hpp"
#include "math/kernels.hpp"

namespace cluster::kmeans {

// Bound pairs are kept interleaved, two values of T per point: an upper
// bound on the distance to the own centre, then a lower bound on the distance
// to every other centre.

template <math::Float T>
struct BoundState {
    RunState<T> st;
    std::vector<T> movement;  // how far each centre moved in the latest update
    T largest = T(0);         // the largest movement, of centre `argmax`
    T second_largest = T(0);  // the largest movement of the other centres
    std::size_t argmax = 0;
    std::vector<T> half;       // half the distance to the nearest other centre
    std::vector<T> pair_half;  // half distances of all pairs (when kept)
    std::vector<T> scratch;    // d values

    static BoundState start(const KMeansRun<T>& run);
};

// Moves every non-empty cluster's centre to its running sum times the
// reciprocal of its count and records the movements, the largest, the second
// largest and its index (strict comparisons: the first of equal maxima keeps
// the index, a NaN changes neither). Empty clusters keep their centre with
// movement 0. Returns the sum of the squared movements when tol > 0, else 0.
template <math::Float T>
T update_centers_with_movement(BoundState<T>& s, T tol);

// half[c] = half the distance from centre c to its nearest other centre (+inf
// for k = 1); with `pairs`, also every pair's half distance in condensed
// lower-triangle order (pair (i, j), j < i, at j + i(i-1)/2).
template <math::Float T>
void centre_half_distances(BoundState<T>& s, bool pairs);

// Position of the unordered pair {a, b} in the condensed table.
inline std::size_t center_pair_index(std::size_t a, std::size_t b) {
    VN_CHECK(a != b, "assertion failed: a != b");
    const std::size_t hi = a > b ? a : b;
    const std::size_t lo = a > b ? b : a;
    return lo + hi * (hi - 1) / 2;
}

// For every centre the other centres in ascending order of pair half
// distance, with those distances beside them. The lists start in index order
// and every sort is stable and starts from the previous order (insertion
// sort: the lists change little from one iteration to the next), so equal
// distances keep their order. A NaN among the compared distances has no order
// and fails an internal assertion.
template <math::Float T>
class CentreOrders {
public:
    explicit CentreOrders(std::size_t k);
    void sort(const std::vector<T>& pair_half);
    std::span<const std::uint64_t> list(std::size_t c) const {
        return {order_.data() + c * (k_ - 1), k_ - 1};
    }
    // The pair half distance of every entry of list(c), in list order.
    std::span<const T> distances(std::size_t c) const { return {keys_.data() + c * (k_ - 1), k_ - 1}; }

private:
    std::size_t k_;
    std::vector<std::uint64_t> order_;
    std::vector<T> keys_;
};

// The squared Euclidean distance in the order of
// math::squared_euclidean_distance (for fewer than eight values that is the
// plain sum from zero), inlined for the short rows of low dimensions.
template <math::Float T>
inline T squared_distance(const T* x, const T* c, std::size_t d) {
    if (d >= 8) return math::squared_euclidean_distance(x, c, d);
    T sum = T(0);
    for (std::size_t t = 0; t < d; ++t) {
        const T diff = x[t] - c[t];
        sum += diff * diff;
    }
    return sum;
}

// The start of the Hamerly family: initial centres, every point's nearest
// centre (label), second-nearest centre (when `second` is given) and the
// distances to both (bound pair), counts and sums. The ++ kinds take them
// from the seeding (eight-lane distances), the others from running sums in
// coordinate order; ties go to the lower index, NaN never wins, a point with
// no distance below +inf gets label 0 and bounds +inf.
template <math::Float T>
api::Status start_with_bound_pairs(KMeansInit<T>& init, const api::View2D<T>& data, BoundState<T>& s,
                                   std::vector<T>& bounds, std::vector<std::uint64_t>* second);

// A point of a chunk that its bounds do not settle, with the squared
// distance to its own centre.
template <math::Float T>
struct Unsettled {
    std::size_t r;  // position in the chunk
    T own_sq;
};

// The first steps of a Hamerly-family pass over a chunk (points start ..
// start + labels.size() - 1, bound pairs at `bounds`): loosen every bound
// pair by the movements; where upper <= lower (or, with `use_half`,
// upper <= half[label]) the point is settled; otherwise its upper bound
// becomes its exact distance, and the point is settled when the same test
// passes with it (`simplified`: unless upper > lower, so a NaN settles too).
// The points left are appended to `out` in point order.
template <math::Float T>
void unsettled_points(const api::View2D<T>& data, const BoundState<T>& s, std::size_t start,
                      std::span<const std::uint64_t> labels, T* bounds, bool use_half, bool simplified,
                      std::vector<T>& row, std::vector<std::uint8_t>& need, std::vector<std::size_t>& positions,
                      std::vector<Unsettled<T>>& out);

// The start of the Elkan family: initial centres and the distance of every
// point to every centre in bounds (n x k), label = the first centre at the
// smallest distance (from +inf, strictly smaller wins; none below +inf: 0),
// counts and sums.
template <math::Float T>
api::Status start_with_all_bounds(KMeansInit<T>& init, const api::View2D<T>& data, BoundState<T>& s,
                                  std::vector<T>& bounds);

// Records the move of a point (row x) from cluster a to cluster b in counts
// and sums (a chunk's changes, or the run's own running values).
template <math::Float T>
struct MoveRecord {
    std::uint64_t* counts;
    T* sums;
    std::uint64_t* moved;
    std::size_t d;

    void move(std::size_t a, std::size_t b, const T* x) const {
        counts[a] -= 1;
        counts[b] += 1;
        subtract_row(sums + a * d, x, d);
        add_row(sums + b * d, x, d);
        *moved += 1;
    }

    static MoveRecord of(PartialClusterSums<T>& part, std::size_t d) {
        return {part.counts.data(), part.sums.data(), &part.moved, d};
    }
    static MoveRecord of(ClusterSums<T>& sums, std::uint64_t* moved) {
        return {sums.counts.data(), sums.sums.data.data(), moved, sums.sums.cols};
    }
};

// Runs fn(first point, chunk of labels, changes) over the points cut into the
// chunks of collect_chunks (or, with `serial`, over all points at once on
// this thread, changing the run's own counts and sums in point order), merges
// the chunks' changes in chunk order and returns how many points moved.
template <math::Float T, class F>
std::uint64_t reassign_points(BoundState<T>& s, bool serial, F&& fn) {
    std::span<std::uint64_t> labels(s.st.out.labels);
    std::uint64_t moved = 0;
    if (serial) {
        fn(std::size_t{0}, labels, MoveRecord<T>::of(s.st.sums, &moved));
        return moved;
    }
    const std::size_t k = s.st.k, d = s.st.d;
    auto parts = api::parallel::collect_chunks(labels, [&](std::size_t start, std::span<std::uint64_t> chunk) {
        auto part = empty_partial<T>(k, d);
        fn(start, chunk, MoveRecord<T>::of(part, d));
        return part;
    });
    merge_partials(parts, s.st.sums, &moved);
    return moved;
}

// A point left open by its bounds, handed to a run's search: its index, its
// position in the chunk, its row (d contiguous values) and the squared
// distance to its own centre; the chunk's labels and bound pairs; the record
// of moves.
template <math::Float T>
struct OpenPoint {
    std::size_t i;
    std::size_t r;
    const T* x;
    T own_sq;
    std::span<std::uint64_t> labels;
    T* bounds;
    const MoveRecord<T>& record;

    // Stores the search's bounds and, when the nearest centre is not the
    // point's label a, moves the point there.
    void settle(std::size_t a, std::size_t best, T upper, T lower) const {
        bounds[2 * r] = upper;
        bounds[2 * r + 1] = lower;
        if (best != a) {
            labels[r] = best;
            record.move(a, best, x);
        }
    }
};

// A pass of the Hamerly family whose open points are searched one by one by
// search(OpenPoint), in point order; passes over fewer than 1024 points run on
// the run's own thread. Returns the number of moved points.
template <math::Float T, class F>
std::uint64_t search_open_points(const api::View2D<T>& data, BoundState<T>& s, std::vector<T>& bounds, F&& search) {
    constexpr std::size_t kPooledPoints = 1024;
    return reassign_points(s, s.st.n < kPooledPoints,
                           [&](std::size_t start, std::span<std::uint64_t> labels, MoveRecord<T> record) {
                               T* chunk_bounds = bounds.data() + 2 * start;
                               std::vector<T> buffer;
                               std::vector<std::uint8_t> need;
                               std::vector<std::size_t> positions;
                               std::vector<Unsettled<T>> open;
                               unsettled_points(data, s, start, std::span<const std::uint64_t>(labels), chunk_bounds,
                                                true, false, buffer, need, positions, open);
                               RowReader<T> reader(data);
                               api::WorkChecks check(kPointsPerCheck);
                               for (const Unsettled<T>& o : open) {
                                   if (check(1)) return;
                                   search(OpenPoint<T>{start + o.r, o.r, reader(start + o.r), o.own_sq, labels,
                                                       chunk_bounds, record});
                               }
                           });
}

// The iterations every bound-based run shares, after its start: the
// interruption check, then per iteration the norm (tol > 0), the centre update
// with its movements, the count, the shift test (a stop returns the labels of
// the previous pass with the new centres), `prepare()` (the run's centre
// geometry), `pass()` (returns the number of moved points), the interruption
// check, and the stable and limit stops.
template <math::Float T, class Prepare, class Pass>
api::Result<KMeansResult<T>> iterate_bounded(const KMeansRun<T>& run, BoundState<T>& s, Prepare&& prepare,
                                             Pass&& pass) {
    if (auto e = api::interruption()) return *e;
    KMeansResult<T>& out = s.st.out;
    out.n_iter = 1;
    const T tol = run.tol;
    while (run.max_iter >= 2) {
        const T norm = tol > T(0) ? frobenius_norm(out.centers) : T(0);
        const T shift2 = update_centers_with_movement(s, tol);
        out.n_iter += 1;
        if (shift_within_tol(std::sqrt(shift2), norm, tol)) break;
        prepare();
        const std::uint64_t moved = pass();
        if (auto e = api::interruption()) return *e;
        if (moved == 0 || out.n_iter == run.max_iter) break;
    }
    return std::move(out);
}

// The bound-based runs: same inputs and result as the classic runs, without
// inertia. k = 0 fails "k must be positive".
template <math::Float T>
api::Result<KMeansResult<T>> hamerly(KMeansRun<T>& run);
template <math::Float T>
api::Result<KMeansResult<T>> simp_hamerly(KMeansRun<T>& run);
template <math::Float T>
api::Result<KMeansResult<T>> exponion(KMeansRun<T>& run);
template <math::Float T>
api::Result<KMeansResult<T>> shallot(KMeansRun<T>& run);
template <math::Float T>
api::Result<KMeansResult<T>> elkan(KMeansRun<T>& run);
template <math::Float T>
api::Result<KMeansResult<T>> simp_elkan(KMeansRun<T>& run);

}  // namespace cluster::kmeans
