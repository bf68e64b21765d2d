// Reference: the plain x86-64 sets of this file (set_f64_sse2, set_f32_sse2: the same kernels at 16 bytes a vector).
// Forced by: math::cpu::force_tier(Tier::Plain) (kernel_set picks the set of the tier in use at each call).
// Differential test: tests/native/tiers_test.cpp, vector_kernels_equal_their_plain_form_on_every_tier.
#include "cluster/kmeans/centre_kernels.hpp"

#include <algorithm>
#include <limits>

#include "api/result.hpp"
#include "cluster/kmeans/centre_screen.hpp"
#include "math/cpu.hpp"

// The vector helpers below are always inlined into functions compiled for
// one instruction set, so no vector ever crosses a call boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace cluster::kmeans {

namespace {

// Declared without a body, so a pair of element type and byte count that has no specialisation
// below fails to compile instead of falling back to something slow.
template <class T, int Bytes>
struct VecType;
// V is the naturally aligned vector the arithmetic uses. U has the same lanes but only the
// alignment of T, and may_alias lets it read and write plain arrays of T. Index has integer lanes
// as wide as T, so a comparison of two V gives a mask that lines up lane for lane with both the
// values and the group numbers.
#define VN_VEC_TYPE(T, I, B)                                                             \
    template <>                                                                          \
    struct VecType<T, B> {                                                               \
        typedef T V __attribute__((vector_size(B)));                                     \
        typedef T U __attribute__((vector_size(B), aligned(alignof(T)), may_alias));     \
        typedef I Index __attribute__((vector_size(B)));                                 \
        typedef I IndexScalar;                                                           \
    };
// The sizes are in bytes: 16, 32 and 64 give 4, 8 and 16 lanes of float or 2, 4 and 8 lanes of
// double. Simd reaches them through W * sizeof(T), so only those widths are usable.
VN_VEC_TYPE(float, std::int32_t, 16)
VN_VEC_TYPE(float, std::int32_t, 32)
VN_VEC_TYPE(float, std::int32_t, 64)
VN_VEC_TYPE(double, std::int64_t, 16)
VN_VEC_TYPE(double, std::int64_t, 32)
VN_VEC_TYPE(double, std::int64_t, 64)
#undef VN_VEC_TYPE

// The kernels are written once on a vector of W values of T and compiled
// into one function per instruction set below; everything is inlined into
// those functions, so each copy uses its own instruction set.
template <class T, int W>
struct Simd {
    using Types = VecType<T, W * static_cast<int>(sizeof(T))>;
    using V = typename Types::V;
    using Index = typename Types::Index;  // same lane count, integer lanes
    using IndexScalar = typename Types::IndexScalar;
    // Reading through U drops the alignment demand, so p may point at any T as long as W values
    // can be read from it. The result is an ordinary V.
    [[gnu::always_inline]] static inline V load(const T* p) {
        return *reinterpret_cast<const typename Types::U*>(p);
    }
};

// Receives the W distances of one point to one centre group.
template <class T, int W>
struct StoreSink {
    // Row p of the batch starts at out + p * stride, counted in values of T. With a stride below k
    // the rows of neighbouring points would overlap.
    T* out;
    std::size_t stride;

    // The loop stops at valid, so lanes that only pad the last group are never written. With k =
    // 10 and W = 4, group 2 arrives with valid = 2 and fills entries 8 and 9 of the row, which
    // therefore needs room for just k values.
    [[gnu::always_inline]] inline void operator()(std::size_t p, std::size_t g, std::size_t valid,
                                                  const typename Simd<T, W>::V& total) {
        T* dst = out + p * stride + g * W;
        for (std::size_t w = 0; w < valid; ++w) dst[w] = total[w];
    }
};

// Keeps, per point and lane, the smallest distance seen and the first group
// where it was seen (strictly smaller replaces, so NaN never does), and the
// distance to centre 0; finish() turns them into the nearest centre.
template <class T, int W>
struct NearestSink {
    using V = typename Simd<T, W>::V;
    using Index = typename Simd<T, W>::Index;
    // All per-point state is indexed by the position in the batch, so a batch may hold at most
    // kMaxPoints points. The public methods cut longer runs into such batches before a sink is
    // made.
    V best[PackedCenters<T>::kMaxPoints];
    Index group[PackedCenters<T>::kMaxPoints];
    T first[PackedCenters<T>::kMaxPoints];
    V invalid;  // +inf in the lanes beyond the last centre, 0 elsewhere

    // Must run before the first group, since the arrays start out uninitialised. It sets up only
    // the first count entries, the ones the scan and finish() touch.
    [[gnu::always_inline]] inline void start(std::size_t count, std::size_t k) {
        const T inf = std::numeric_limits<T>::infinity();
        for (std::size_t p = 0; p < count; ++p) {
            // Adding a scalar to a zero vector spreads it over all lanes. Starting at +inf lets
            // any finite distance replace it, while a lane that sees only +inf or NaN keeps group
            // 0.
            best[p] = V{} + inf;
            group[p] = Index{};
        }
        invalid = V{};
        // For k = 10 and W = 4 the tail is 2, so lanes 2 and 3 become +inf. When k is a multiple
        // of W the last group is full, and the mask stays zero and is never added.
        const std::size_t tail = k % W;
        if (tail != 0)
            for (std::size_t w = tail; w < W; ++w) invalid[w] = inf;
    }

    // Relies on groups arriving in ascending order for each point: with a strict comparison, the
    // first group to reach a lane's minimum then keeps it. Group 0 has to be among them, because
    // only that call sets first[p].
    [[gnu::always_inline]] inline void operator()(std::size_t p, std::size_t g, std::size_t valid, V total) {
        if (g == 0) first[p] = total[0];
        // Padding lanes hold a centre of zeros, whose distance is the point's own squared norm and
        // could well be the smallest. Adding +inf turns it into +inf or NaN, and neither is
        // strictly less than what best holds.
        if (valid < W) total += invalid;  // padded lanes never win
        // The comparison yields a mask per lane, and the two selections below use that same mask,
        // so a distance and its group number always change together.
        const auto less = total < best[p];
        best[p] = less ? total : best[p];
        group[p] = less ? (Index{} + static_cast<typename Simd<T, W>::IndexScalar>(g)) : group[p];
    }

    // The scan's result: a NaN at centre 0 keeps the point there; otherwise
    // the smallest non-NaN distance, at the lowest index that has it (a point
    // whose distances are all +inf or NaN stays at centre 0).
    [[gnu::always_inline]] inline void finish(std::size_t count, std::uint64_t* labels, T* dist) {
        for (std::size_t p = 0; p < count; ++p) {
            // Only a NaN differs from itself. This case needs its own test because the scan
            // ignores NaN, so best alone would not show that centre 0 had one.
            if (!(first[p] == first[p])) {
                labels[p] = 0;
                dist[p] = first[p];
                continue;
            }
            // The lanes of best never hold a NaN, since only a strictly smaller value gets in, so
            // this plain minimum over the lanes is well defined.
            T m = std::numeric_limits<T>::infinity();
            for (int w = 0; w < W; ++w) m = best[p][w] < m ? best[p][w] : m;
            // Starts at the largest value so that any matching lane lowers it. At least one lane
            // equals m, so the start value never reaches labels.
            std::uint64_t label = ~std::uint64_t{0};
            for (int w = 0; w < W; ++w) {
                if (best[p][w] == m) {
                    // Group and lane combine back into a centre index. With W = 4, a tie between
                    // lane 1 of group 2 and lane 3 of group 0 gives 9 and 3, and the minimum picks
                    // 3. Lane order alone would have picked 9. If every lane is still +inf, all
                    // groups are 0 and lane 0 gives index 0.
                    const std::uint64_t j = static_cast<std::uint64_t>(group[p][w]) * W + static_cast<std::uint64_t>(w);
                    label = std::min(label, j);
                }
            }
            labels[p] = label;
            dist[p] = m;
        }
    }
};

// Per point and lane the smallest and second smallest distance (a value
// equal to the smallest counts as second) and the first group of the
// smallest; finish() gives each point's nearest centre (its preferred centre
// on a tie with it, otherwise the lowest index) and the second smallest of all
// k distances. NaN distances take part in nothing.
template <class T, int W>
struct TwoNearestSink {
    using V = typename Simd<T, W>::V;
    using Index = typename Simd<T, W>::Index;
    // In each lane low1 is never above low2. Both the update and the merge in finish() depend on
    // this. Only the smallest has a group number, as the second is reported by value alone.
    V low1[PackedCenters<T>::kMaxPoints], low2[PackedCenters<T>::kMaxPoints];
    Index group1[PackedCenters<T>::kMaxPoints];
    V invalid;

    // Sets both values to +inf, so with a single centre the second smallest distance stays +inf.
    // The padding mask is built as in NearestSink.
    [[gnu::always_inline]] inline void start(std::size_t count, std::size_t k) {
        const T inf = std::numeric_limits<T>::infinity();
        for (std::size_t p = 0; p < count; ++p) {
            low1[p] = V{} + inf;
            low2[p] = low1[p];
            group1[p] = Index{};
        }
        invalid = V{};
        const std::size_t tail = k % W;
        if (tail != 0)
            for (std::size_t w = tail; w < W; ++w) invalid[w] = inf;
    }

    [[gnu::always_inline]] inline void operator()(std::size_t p, std::size_t g, std::size_t valid, V total) {
        if (valid < W) total += invalid;
        const auto below = total < low1[p];
        // low2 has to be computed before low1 is overwritten, because a new minimum pushes the old
        // one down into second place. For distances 5, 3, 3 in one lane, the pair goes from (5,
        // inf) to (3, 5) and then to (3, 3). A NaN fails both comparisons and changes nothing.
        low2[p] = below ? low1[p] : (total < low2[p] ? total : low2[p]);
        low1[p] = below ? total : low1[p];
        group1[p] = below ? (Index{} + static_cast<typename Simd<T, W>::IndexScalar>(g)) : group1[p];
    }

    // Merges the W lane pairs of each point into one pair, then works out the index. It takes
    // prefer and prefer_value as given and does not check that the value belongs to that centre or
    // that the index is below k.
    [[gnu::always_inline]] inline void finish(std::size_t count, const std::uint64_t* prefer, const T* prefer_value,
                                              std::uint64_t* best, T* best_sq, T* second_sq) const {
        const T inf = std::numeric_limits<T>::infinity();
        for (std::size_t p = 0; p < count; ++p) {
            T first = inf, second = inf;
            for (int w = 0; w < W; ++w) {
                const T l1 = low1[p][w], l2 = low2[p][w];
                // When a lane beats the current first, the old first becomes second, which is
                // right because first never exceeds second. For lanes (4, 9) and (2, 3), the pair
                // goes to (4, 9), then (2, 4), and the lane's own second value lowers it to (2,
                // 3).
                if (l1 < first) {
                    second = first;
                    first = l1;
                } else if (l1 < second) {
                    // A lane minimum equal to first lands here, so two centres at the same
                    // smallest distance give second == first.
                    second = l1;
                }
                // A lane's second value can still belong to the two smallest overall, so it is
                // considered after its minimum in either case.
                second = l2 < second ? l2 : second;
            }
            std::uint64_t index = prefer[p];
            // The match is exact, so the preferred centre is kept only if its value came out
            // identical to the one found by this scan. A NaN in prefer_value never matches and
            // leads to the search for the lowest index.
            if (!(prefer_value[p] == first)) {
                index = ~std::uint64_t{0};
                for (int w = 0; w < W; ++w)
                    if (low1[p][w] == first)
                        index = std::min(index,
                                         static_cast<std::uint64_t>(group1[p][w]) * W + static_cast<std::uint64_t>(w));
            }
            best[p] = index;
            best_sq[p] = first;
            second_sq[p] = second;
        }
    }
};

// The bounds of the Hamerly family loosened by the movements, for a run of
// points; need[r] = 1 where they do not settle the point: the upper bound is
// above the lower bound and (with half distances) above half[label].
template <class T, bool UseHalf>
[[gnu::always_inline]] inline void loosen_impl(const std::uint64_t* __restrict labels, T* __restrict bounds,
                                               std::size_t count, const T* __restrict movement,
                                               const T* __restrict half, std::uint64_t argmax, T largest,
                                               T second_largest, std::uint8_t* __restrict need) {
    // Each point owns two neighbouring entries of bounds, upper at 2 * r and lower at 2 * r + 1.
    // Both are written back even when the point turns out to be settled, so that the movements
    // accumulate over repeated calls.
    for (std::size_t r = 0; r < count; ++r) {
        const std::uint64_t a = labels[r];
        const T u = bounds[2 * r] + movement[a];
        // The lower bound concerns the centres other than the point's own. If its own centre moved
        // the most, the others moved by at most second_largest. With movements 3 and 1 and bounds
        // (4, 9), the point gets (7, 8) and is settled. Subtracting 3 would have given (7, 6) and
        // forced a recomputation.
        const T l = bounds[2 * r + 1] - (a == argmax ? second_largest : largest);
        bounds[2 * r] = u;
        bounds[2 * r + 1] = l;
        // Written as a test for being settled, so a NaN in either bound makes it false and the
        // point is marked as needing work.
        bool settled = u <= l;
        // half is read only in this variant, so it may be null in the other. The bitwise or
        // evaluates both sides and keeps the loop free of a branch.
        if constexpr (UseHalf) settled = settled | (u <= half[a]);
        need[r] = settled ? 0 : 1;
    }
}

// One group against one point in eight lanes: lane l takes the terms of the
// coordinates t = l (mod 8) of the whole blocks of eight, the lanes are added
// left to right, and the remaining coordinates one by one.
template <class T, int W>
[[gnu::always_inline]] inline typename Simd<T, W>::V eight_lane_one(const T* cg, std::size_t d, const T* x) {
    using S = Simd<T, W>;
    using V = typename S::V;
    // For d = 19 the blocks cover coordinates 0 to 15, where lane 3 takes coordinates 3 and 11,
    // and coordinates 16 to 18 are added singly. These eight lanes are accumulators over
    // coordinates and are independent of W, the number of centres handled side by side.
    const std::size_t whole = d - d % 8;
    V total = V{};  // below eight coordinates the lanes add up to +0.0
    std::size_t t = 0;
    if (whole != 0) {
        V acc[8];
        for (int l = 0; l < 8; ++l) acc[l] = V{};
        for (; t < whole; t += 8) {
            for (int l = 0; l < 8; ++l) {
                // The scalar x[t + l] is spread over the vector and set against coordinate t + l
                // of W centres at once, which the packing places next to each other.
                const V diff = x[t + l] - S::load(cg + (t + l) * W);
                acc[l] += diff * diff;
            }
        }
        // The order of these additions is part of the result. Floating-point addition is not
        // associative, so combining the lanes in pairs, for example, could change the last bits,
        // and could alter ties between centres.
        total = acc[0];
        for (int l = 1; l < 8; ++l) total += acc[l];
    }
    for (; t < d; ++t) {
        const V diff = x[t] - S::load(cg + t * W);
        total += diff * diff;
    }
    return total;
}

// One group against P points, one running sum per point.
template <class T, int W, int P, class Sink>
[[gnu::always_inline]] inline void sequential_points(const T* cg, std::size_t d, const T* const* xs, std::size_t p0,
                                                     std::size_t g, std::size_t valid, Sink& sink) {
    using S = Simd<T, W>;
    using V = typename S::V;
    // Each point has its own accumulator and adds its coordinates from 0 to d - 1, so its sum does
    // not depend on how many points are processed together.
    V acc[P];
    for (int p = 0; p < P; ++p) acc[p] = V{};
    for (std::size_t t = 0; t < d; ++t) {
        // Loaded once per coordinate and shared by all P points, which is what the grouping of
        // points saves.
        const V c = S::load(cg + t * W);
        for (int p = 0; p < P; ++p) {
            const V diff = xs[p0 + p][t] - c;
            acc[p] += diff * diff;
        }
    }
    // The sink sees a distance only after all coordinates are in, never a partial sum. It gets the
    // index within the batch, p0 + p.
    for (int p = 0; p < P; ++p) sink(p0 + p, g, valid, acc[p]);
}

// Walks the groups in the outer loop and the points in the inner one, so each point meets the
// groups in ascending order, as the sinks require for their tie rule. With k = 0 there are no
// groups and the sink is never called.
template <class T, int W, SumOrder Order, class Sink>
[[gnu::always_inline]] inline void for_each_group(const T* packed, std::size_t k, std::size_t d, const T* const* xs,
                                                  std::size_t count, Sink& sink) {
    const std::size_t groups = (k + W - 1) / W;
    for (std::size_t g = 0; g < groups; ++g) {
        // A group takes d * W values, with the W centres' values for one coordinate side by side,
        // and the last group is full size thanks to padding.
        const T* cg = packed + g * d * W;
        // With k = 10 and W = 4 there are three groups, with 4, 4 and 2 valid lanes.
        const std::size_t valid = std::min<std::size_t>(W, k - g * W);
        if constexpr (Order == SumOrder::EightLane) {
            for (std::size_t p = 0; p < count; ++p) sink(p, g, valid, eight_lane_one<T, W>(cg, d, xs[p]));
        } else {
            std::size_t p = 0;
            // Seven points go as one block of four and three single ones. The split affects speed
            // but not the sums.
            for (; p + 4 <= count; p += 4) sequential_points<T, W, 4>(cg, d, xs, p, g, valid, sink);
            for (; p < count; ++p) sequential_points<T, W, 1>(cg, d, xs, p, g, valid, sink);
        }
    }
}

// The distances are summed in the EightLane order. A prefer_value summed in another order can
// differ in its last bits and then miss the equality test in finish().
template <class T, int W>
[[gnu::always_inline]] inline void two_nearest_impl(const T* c, std::size_t k, std::size_t d, const T* const* xs,
                                                    std::size_t count, const std::uint64_t* prefer,
                                                    const T* prefer_value, std::uint64_t* best, T* best_sq,
                                                    T* second_sq) {
    TwoNearestSink<T, W> sink;
    sink.start(count, k);
    for_each_group<T, W, SumOrder::EightLane>(c, k, d, xs, count, sink);
    sink.finish(count, prefer, prefer_value, best, best_sq, second_sq);
}

// The nearest centres of `count` points from their inner products with the
// k centres (row p of `products`, k values): one lane a point, each lane
// walking the centres in index order with the scalar expression
// (norm + centre norm) - 2 * product and the strict comparison of the scan,
// so it finds what the scan finds (ties to the lower index, NaN never wins, a
// NaN at centre 0 keeps the point there). Two vectors of points at a time keep
// two comparison chains in flight; the points left over take the scan itself.
template <class T, int W>
[[gnu::always_inline]] inline void by_products_impl(const T* __restrict products, std::size_t count, std::size_t k,
                                                    const T* __restrict point_norms, const T* __restrict centre_norms,
                                                    std::uint64_t* __restrict labels, T* __restrict dist) {
    using S = Simd<T, W>;
    using V = typename S::V;
    using Index = typename S::Index;
    using I = typename S::IndexScalar;
    constexpr int R = 2;
    const T two = T(2);
    std::size_t p = 0;
    // Centre indices are kept in integer lanes as wide as T, 32 bits for float, so k has to fit
    // there. For a larger k this block is skipped and the scalar loop handles every point.
    if (k <= static_cast<std::size_t>(std::numeric_limits<I>::max())) {
        const V two_v = V{} + two;
        // With W = 8 a step takes 16 points, so 37 points are handled as 32 here and 5 in the
        // scalar loop, which carries on from the same p.
        for (; p + R * W <= count; p += R * W) {
            V norm[R], best[R];
            Index index[R];
            const T* rows = products + p * k;
            for (int r = 0; r < R; ++r) {
                norm[r] = S::load(point_norms + p + static_cast<std::size_t>(r * W));
                V ip;
                // The products of neighbouring points with the same centre lie k values apart, so
                // the lanes have to be filled one at a time and not by a single load.
                for (int w = 0; w < W; ++w) ip[w] = rows[static_cast<std::size_t>(r * W + w) * k];
                // Centre 0 is taken without a comparison. If its distance is NaN, every later
                // strict comparison in that lane is false, which keeps index 0 and reports the
                // NaN.
                best[r] = (norm[r] + centre_norms[0]) - two_v * ip;
                index[r] = Index{};
            }
            for (std::size_t j = 1; j < k; ++j) {
                const V centre = V{} + centre_norms[j];
                const Index at = Index{} + static_cast<I>(j);
                for (int r = 0; r < R; ++r) {
                    V ip;
                    for (int w = 0; w < W; ++w) ip[w] = rows[static_cast<std::size_t>(r * W + w) * k + j];
                    // The grouping of this expression has to match the scalar loop below.
                    // Rearranging it in one place would let a point's label depend on whether it
                    // fell in a full block or in the remainder.
                    const V dj = (norm[r] + centre) - two_v * ip;
                    const auto closer = dj < best[r];
                    best[r] = closer ? dj : best[r];
                    index[r] = closer ? at : index[r];
                }
            }
            for (int r = 0; r < R; ++r) {
                for (int w = 0; w < W; ++w) {
                    labels[p + static_cast<std::size_t>(r * W + w)] = static_cast<std::uint64_t>(index[r][w]);
                    dist[p + static_cast<std::size_t>(r * W + w)] = best[r][w];
                }
            }
        }
    }
    for (; p < count; ++p) {
        const T* ip = products + p * k;
        const T pn = point_norms[p];
        std::size_t best = 0;
        T best_dist = (pn + centre_norms[0]) - two * ip[0];
        for (std::size_t j = 1; j < k; ++j) {
            const T dj = (pn + centre_norms[j]) - two * ip[j];
            if (dj < best_dist) {
                best = j;
                best_dist = dj;
            }
        }
        labels[p] = best;
        dist[p] = best_dist;
    }
}

// The counts, sums and inertia of `count` points in point order: the row of
// point p added to the sum of its cluster coordinate by coordinate, and its
// distance to the running inertia, which is returned. A coordinate's sum sees
// the same additions in the same order at any vector width.
template <class T, int W>
[[gnu::always_inline]] inline T add_by_label_impl(const T* __restrict rows, std::size_t count, std::size_t d,
                                                  const std::uint64_t* __restrict labels, const T* __restrict dist,
                                                  T* __restrict sums, std::uint64_t* __restrict counts, T inertia) {
    using S = Simd<T, W>;
    using U = typename S::Types::U;
    // For d = 10 and W = 4, eight coordinates go by vector and the last two singly, so nothing
    // beyond the row of either array is touched.
    const std::size_t whole = d - d % W;
    for (std::size_t p = 0; p < count; ++p) {
        const T* x = rows + p * d;
        // The label selects both a row of sums and an entry of counts and is not checked here, so
        // each label must be below the number of clusters the two arrays hold.
        T* sum = sums + labels[p] * d;
        counts[labels[p]] += 1;
        std::size_t t = 0;
        for (; t < whole; t += W) *reinterpret_cast<U*>(sum + t) = S::load(sum + t) + S::load(x + t);
        for (; t < d; ++t) sum[t] += x[t];
        // The running value is passed in and returned, so a long run can be split over several
        // calls. Passing each result to the next call in point order gives the same additions as
        // one call.
        inertia += dist[p];
    }
    return inertia;
}

// One set holds the kernels of one element type at one width. They belong together: centres packed
// with this width can only be read correctly by kernels built for the same W.
template <class T>
struct KernelSet {
    using Distances = void (*)(const T*, std::size_t, std::size_t, const T* const*, std::size_t, T*, std::size_t);
    using Nearest = void (*)(const T*, std::size_t, std::size_t, const T* const*, std::size_t, std::uint64_t*, T*);
    using TwoNearest = void (*)(const T*, std::size_t, std::size_t, const T* const*, std::size_t,
                                const std::uint64_t*, const T*, std::uint64_t*, T*, T*);
    using Loosen = void (*)(const std::uint64_t*, T*, std::size_t, const T*, const T*, std::uint64_t, T, T,
                            std::uint8_t*);
    using ByProducts = void (*)(const T*, std::size_t, std::size_t, const T*, const T*, std::uint64_t*, T*);
    using AddByLabel = T (*)(const T*, std::size_t, std::size_t, const std::uint64_t*, const T*, T*,
                             std::uint64_t*, T);
    std::size_t width;
    // Slot 0 is filled with the EightLane kernel and slot 1 with the Sequential one. The methods
    // index by the enumerator's integer value, so SumOrder and the initialiser in VN_KERNELS have
    // to change together.
    Distances distances[2];  // by SumOrder
    Nearest nearest[2];
    ScreenKernel<T> screen;
    TwoNearest two_nearest;
    // The loosening code has no W of its own. What differs between the sets is the instruction set
    // the compiler may use for the same loop.
    Loosen loosen[2];  // without, with half distances
    ByProducts by_products;
    AddByLabel add_by_label;
};

// StoreSink keeps nothing between calls, so this path needs no start or finish and, unlike the
// nearest kernels, has no per-point arrays to bound count.
template <class T, int W, SumOrder Order>
[[gnu::always_inline]] inline void distances_impl(const T* c, std::size_t k, std::size_t d, const T* const* xs,
                                                  std::size_t count, T* out, std::size_t stride) {
    StoreSink<T, W> sink{out, stride};
    for_each_group<T, W, Order>(c, k, d, xs, count, sink);
}

// The order is fixed: start() prepares the lanes, the scan feeds every group, and finish() reduces
// the lanes to one label and distance. The sink lives on the stack, so calls share no state.
template <class T, int W, SumOrder Order>
[[gnu::always_inline]] inline void nearest_impl(const T* c, std::size_t k, std::size_t d, const T* const* xs,
                                                std::size_t count, std::uint64_t* labels, T* dist) {
    NearestSink<T, W> sink;
    sink.start(count, k);
    for_each_group<T, W, Order>(c, k, d, xs, count, sink);
    sink.finish(count, labels, dist);
}

// Stamps out one set. ATTR carries the target attribute, and the always-inline templates take on
// the instruction set of the function they land in. NAME must also have a matching screen_ kernel
// among the using declarations below, because that one is only referenced here and not generated.
#define VN_KERNELS(ATTR, NAME, T, W)                                                                           \
    ATTR void distances8_##NAME(const T* c, std::size_t k, std::size_t d, const T* const* xs, std::size_t n,   \
                                T* out, std::size_t s) {                                                       \
        distances_impl<T, W, SumOrder::EightLane>(c, k, d, xs, n, out, s);                                     \
    }                                                                                                          \
    ATTR void distances1_##NAME(const T* c, std::size_t k, std::size_t d, const T* const* xs, std::size_t n,   \
                                T* out, std::size_t s) {                                                       \
        distances_impl<T, W, SumOrder::Sequential>(c, k, d, xs, n, out, s);                                    \
    }                                                                                                          \
    ATTR void nearest8_##NAME(const T* c, std::size_t k, std::size_t d, const T* const* xs, std::size_t n,     \
                              std::uint64_t* labels, T* dist) {                                                \
        nearest_impl<T, W, SumOrder::EightLane>(c, k, d, xs, n, labels, dist);                                 \
    }                                                                                                          \
    ATTR void nearest1_##NAME(const T* c, std::size_t k, std::size_t d, const T* const* xs, std::size_t n,     \
                              std::uint64_t* labels, T* dist) {                                                \
        nearest_impl<T, W, SumOrder::Sequential>(c, k, d, xs, n, labels, dist);                                \
    }                                                                                                          \
    ATTR void two_nearest_##NAME(const T* c, std::size_t k, std::size_t d, const T* const* xs, std::size_t n,  \
                                 const std::uint64_t* prefer, const T* prefer_value, std::uint64_t* best,      \
                                 T* best_sq, T* second_sq) {                                                   \
        two_nearest_impl<T, W>(c, k, d, xs, n, prefer, prefer_value, best, best_sq, second_sq);                \
    }                                                                                                          \
    ATTR void loosen0_##NAME(const std::uint64_t* labels, T* bounds, std::size_t n, const T* movement,         \
                             const T* half, std::uint64_t argmax, T largest, T second, std::uint8_t* need) {   \
        loosen_impl<T, false>(labels, bounds, n, movement, half, argmax, largest, second, need);               \
    }                                                                                                          \
    ATTR void loosen1_##NAME(const std::uint64_t* labels, T* bounds, std::size_t n, const T* movement,         \
                             const T* half, std::uint64_t argmax, T largest, T second, std::uint8_t* need) {   \
        loosen_impl<T, true>(labels, bounds, n, movement, half, argmax, largest, second, need);                \
    }                                                                                                          \
    ATTR void by_products_##NAME(const T* products, std::size_t n, std::size_t k, const T* point_norms,        \
                                 const T* centre_norms, std::uint64_t* labels, T* dist) {                      \
        by_products_impl<T, W>(products, n, k, point_norms, centre_norms, labels, dist);                       \
    }                                                                                                          \
    ATTR T add_by_label_##NAME(const T* rows, std::size_t n, std::size_t d, const std::uint64_t* labels,       \
                               const T* dist, T* sums, std::uint64_t* counts, T inertia) {                     \
        return add_by_label_impl<T, W>(rows, n, d, labels, dist, sums, counts, inertia);                       \
    }                                                                                                          \
    const KernelSet<T> set_##NAME = {W,                                                                        \
                                     {&distances8_##NAME, &distances1_##NAME},                                 \
                                     {&nearest8_##NAME, &nearest1_##NAME},                                     \
                                     &screen_##NAME,                                                           \
                                     &two_nearest_##NAME,                                                      \
                                     {&loosen0_##NAME, &loosen1_##NAME},                                       \
                                     &by_products_##NAME,                                                      \
                                     &add_by_label_##NAME};

using screening::screen_f64_sse2;
using screening::screen_f32_sse2;
using screening::screen_f64_avx2;
using screening::screen_f32_avx2;
using screening::screen_f64_avx512;
using screening::screen_f32_avx512;

// W is the register size divided by the element size: 16 bytes hold 2 doubles or 4 floats, and 64
// bytes hold 8 or 16. The sse2 sets need no target attribute, as SSE2 is part of the x86-64
// baseline.
VN_KERNELS(, f64_sse2, double, 2)
VN_KERNELS(, f32_sse2, float, 4)
VN_KERNELS(__attribute__((target("avx2"))), f64_avx2, double, 4)
VN_KERNELS(__attribute__((target("avx2"))), f32_avx2, float, 8)
VN_KERNELS(__attribute__((target("avx512f"))), f64_avx512, double, 8)
VN_KERNELS(__attribute__((target("avx512f"))), f32_avx512, float, 16)
#undef VN_KERNELS

// The kernels of the tier in use (the AVX2 set serves the screening kernel
// with fused multiply-add, hence the tier's requirement of both).
template <class T>
const KernelSet<T>& kernel_set();

// The tier is read on each call and not cached, so forcing another tier takes effect at once.
// Centres packed under one tier must be packed again before use under a tier of another width,
// since the kernels go by their own W.
template <>
const KernelSet<double>& kernel_set<double>() {
    switch (math::cpu::tier()) {
        case math::cpu::Tier::Avx512: return set_f64_avx512;
        case math::cpu::Tier::Avx2: return set_f64_avx2;
        default: return set_f64_sse2;
    }
}

template <>
const KernelSet<float>& kernel_set<float>() {
    switch (math::cpu::tier()) {
        case math::cpu::Tier::Avx512: return set_f32_avx512;
        case math::cpu::Tier::Avx2: return set_f32_avx2;
        default: return set_f32_sse2;
    }
}

}  // namespace

// The number of centres in a group under the tier in use at the moment of the call, which is also
// the multiple that pack() rounds k up to.
template <math::Float T>
std::size_t packed_width() {
    return kernel_set<T>().width;
}

// Coordinate t of centre j goes to (j / w) * d * w + t * w + j % w. With w = 4 and d = 3,
// coordinate 2 of centre 6 lands at 12 + 8 + 2 = 22. Packing again replaces the earlier contents
// completely.
template <math::Float T>
void PackedCenters<T>::pack(const T* centers, std::size_t k, std::size_t d) {
    const std::size_t w = packed_width<T>();
    const std::size_t groups = (k + w - 1) / w;
    // Group numbers travel in integer lanes of the width of T.
    VN_CHECK(groups < (std::size_t{1} << 31), "too many centres for the nearest-centre kernel");
    const std::size_t count = api::require_buffer<T>(groups * w, d);
    // The zeros remain in the padding lanes of the last group, so whole vectors can be loaded
    // there. The kernels then discard those lanes through valid or the +inf mask.
    values_.assign(count, T(0));
    // Padding lanes keep a norm of +inf, while the loop below overwrites the entries of the k real
    // centres.
    norms_.assign(groups * w, std::numeric_limits<T>::infinity());
    for (std::size_t j = 0; j < k; ++j) {
        T* dst = values_.data() + (j / w) * d * w + j % w;
        const T* src = centers + j * d;
        T norm = T(0);
        for (std::size_t t = 0; t < d; ++t) {
            dst[t * w] = src[t];
            norm += src[t] * src[t];
        }
        norms_[j] = norm;
    }
    k_ = k;
    d_ = d;
    // Remembers the layout actually used, so that update() finds the right slot without asking for
    // the current tier again.
    width_ = w;
}

// Rewrites one lane of one group in place and leaves its neighbours alone. The norm is summed in
// the same coordinate order as in pack(), so updating a centre gives the same stored values as
// packing everything again.
template <math::Float T>
void PackedCenters<T>::update(std::size_t j, const T* center) {
    VN_CHECK(j < k_, "assertion failed: index < dim");
    T* dst = values_.data() + (j / width_) * d_ * width_ + j % width_;
    T norm = T(0);
    for (std::size_t t = 0; t < d_; ++t) {
        dst[t * width_] = center[t];
        norm += center[t] * center[t];
    }
    norms_[j] = norm;
}

template <math::Float T>
void PackedCenters<T>::distances(SumOrder order, const T* const* xs, std::size_t count, T* out,
                                 std::size_t out_stride) const {
    // Each batch gets its own slice of xs and of the output rows, and the last one may be shorter.
    // With no centres the kernel writes nothing, so k_ needs no check here.
    for (std::size_t p0 = 0; p0 < count; p0 += kMaxPoints)
        kernel_set<T>().distances[static_cast<int>(order)](values_.data(), k_, d_, xs + p0,
                                                           std::min(kMaxPoints, count - p0),
                                                           out + p0 * out_stride, out_stride);
}

// At least one centre is required because the sink reads the distance to centre 0 in finish(), and
// with no groups it would never have been set.
template <math::Float T>
void PackedCenters<T>::nearest(SumOrder order, const T* const* xs, std::size_t count, std::uint64_t* labels,
                               T* dist) const {
    VN_CHECK(k_ > 0, "k must be positive");
    for (std::size_t p0 = 0; p0 < count; p0 += kMaxPoints)
        kernel_set<T>().nearest[static_cast<int>(order)](values_.data(), k_, d_, xs + p0,
                                                         std::min(kMaxPoints, count - p0), labels + p0, dist + p0);
}

// All the per-point arrays advance together with the batch, so entry p of prefer, prefer_value and
// the three outputs always belongs to xs[p]. With one centre, second_sq is +inf.
template <math::Float T>
void PackedCenters<T>::two_nearest(const T* const* xs, std::size_t count, const std::uint64_t* prefer,
                                   const T* prefer_value, std::uint64_t* best, T* best_sq, T* second_sq) const {
    VN_CHECK(k_ > 0, "k must be positive");
    for (std::size_t p0 = 0; p0 < count; p0 += kMaxPoints)
        kernel_set<T>().two_nearest(values_.data(), k_, d_, xs + p0, std::min(kMaxPoints, count - p0), prefer + p0,
                                    prefer_value + p0, best + p0, best_sq + p0, second_sq + p0);
}

template <math::Float T>
void loosen_bound_pairs(const std::uint64_t* labels, T* bounds, std::size_t count, const T* movement, const T* half,
                        std::uint64_t argmax, T largest, T second_largest, std::uint8_t* need) {
    // A null half selects the variant that never reads it. Otherwise half is indexed by label,
    // just like movement, so both need an entry for every label that occurs.
    kernel_set<T>().loosen[half != nullptr ? 1 : 0](labels, bounds, count, movement, half, argmax, largest,
                                                    second_largest, need);
}

// A positive k is needed because centre 0 is read unconditionally as the starting candidate. A
// count of zero is fine and writes nothing.
template <math::Float T>
void nearest_by_products(const T* products, std::size_t count, std::size_t k, const T* point_norms,
                         const T* centre_norms, std::uint64_t* labels, T* dist) {
    VN_CHECK(k > 0, "k must be positive");
    kernel_set<T>().by_products(products, count, k, point_norms, centre_norms, labels, dist);
}

// The template bodies are defined in this source file, so other translation units can link only
// against the element types instantiated explicitly here.
template void nearest_by_products<float>(const float*, std::size_t, std::size_t, const float*, const float*,
                                         std::uint64_t*, float*);
template void nearest_by_products<double>(const double*, std::size_t, std::size_t, const double*, const double*,
                                          std::uint64_t*, double*);

template <math::Float T>
T add_rows_by_label(const T* rows, std::size_t count, std::size_t d, const std::uint64_t* labels, const T* dist,
                    T* sums, std::uint64_t* counts, T inertia) {
    // The kernel adds to sums and counts and never clears them, so the caller has to zero them
    // before the first run of a pass. The arrays must not overlap the rows, as the kernel declares
    // them restrict.
    return kernel_set<T>().add_by_label(rows, count, d, labels, dist, sums, counts, inertia);
}

template float add_rows_by_label<float>(const float*, std::size_t, std::size_t, const std::uint64_t*, const float*,
                                        float*, std::uint64_t*, float);
template double add_rows_by_label<double>(const double*, std::size_t, std::size_t, const std::uint64_t*,
                                          const double*, double*, std::uint64_t*, double);

template void loosen_bound_pairs<float>(const std::uint64_t*, float*, std::size_t, const float*, const float*,
                                        std::uint64_t, float, float, std::uint8_t*);
template void loosen_bound_pairs<double>(const std::uint64_t*, double*, std::size_t, const double*, const double*,
                                         std::uint64_t, double, double, std::uint8_t*);

// Finds the largest centre norm once, then runs the screening kernel batch by batch with the same
// terms and the same maximum.
template <math::Float T>
void PackedCenters<T>::screen(const T* const* xs, std::size_t count, const BoundTerms<T>& terms,
                              std::uint64_t* labels, std::uint8_t* single) const {
    VN_CHECK(k_ > 0, "k must be positive");
    // The bounds need finite centre norms; a NaN or infinite one screens
    // nothing.
    T max_norm = T(0);
    for (std::size_t j = 0; j < k_; ++j) {
        // The negated comparison is also true for NaN. It has to come before std::max, which would
        // return the old maximum when given a NaN as its second argument and so hide it.
        if (!(norms_[j] < std::numeric_limits<T>::infinity())) {
            max_norm = std::numeric_limits<T>::infinity();
            break;
        }
        max_norm = std::max(max_norm, norms_[j]);
    }
    if (max_norm == std::numeric_limits<T>::infinity()) {
        // Clears the flag for every point and leaves labels untouched, so labels carries no result
        // from this call where single is 0 for this reason.
        std::fill(single, single + count, std::uint8_t{0});
        return;
    }
    for (std::size_t p0 = 0; p0 < count; p0 += kMaxPoints)
        kernel_set<T>().screen(values_.data(), norms_.data(), k_, d_, xs + p0, std::min(kMaxPoints, count - p0),
                               terms, max_norm, labels + p0, single + p0);
}

// Stands after all member definitions because an explicit class instantiation only covers the
// members defined by that point. A member added below it would not be emitted by this line.
template class PackedCenters<float>;
template class PackedCenters<double>;
template std::size_t packed_width<float>();
template std::size_t packed_width<double>();

}  // namespace cluster::kmeans
