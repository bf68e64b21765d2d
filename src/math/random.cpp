/*
 * Draws unbiased or nearly unbiased integers below a bound and builds samples of distinct indices
 * from them. The sampler picks one of three methods from n and k, and each method consumes the
 * generator in its own pattern. The thresholds, the order of draws and the order of the output
 * therefore all shape what a seed produces, and changing one changes seeded results.
 */
#include "math/random.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_set>

namespace math {

namespace {

using u128 = unsigned __int128;

std::uint64_t draw_below_32(Pcg32& g, std::uint32_t r) {
    std::uint64_t m = static_cast<std::uint64_t>(draw_u32(g)) * r;
    std::uint64_t hi = m >> 32;
    std::uint64_t lo = m & 0xffffffffu;
    // The second draw adds at most r - 1 to lo, so below this limit it cannot carry and is
    // skipped. With r = 3, a first draw of 0x55555555 gives hi = 0 and lo = 2^32 - 1; a second
    // draw of 0x80000000 then adds 1, which carries and returns 1.
    if (lo <= 0x100000000ULL - r) return hi;
    std::uint64_t y = draw_u32(g);
    std::uint64_t carry_in = (y * r) >> 32;
    return lo + carry_in >= 0x100000000ULL ? hi + 1 : hi;
}

std::uint64_t draw_below_64(Pcg32& g, std::uint64_t r) {
    u128 m = static_cast<u128>(draw_u64(g)) * r;
    std::uint64_t hi = static_cast<std::uint64_t>(m >> 64);
    std::uint64_t lo = static_cast<std::uint64_t>(m);
    // lo > 2^64 - r, written without overflow as lo > (0 - r) for r > 0.
    if (lo <= static_cast<std::uint64_t>(0) - r) return hi;
    std::uint64_t y = draw_u64(g);
    std::uint64_t add = static_cast<std::uint64_t>((static_cast<u128>(y) * r) >> 64);
    std::uint64_t sum;
    return __builtin_add_overflow(lo, add, &sum) ? hi + 1 : hi;
}

// Rejection draw of a value in [0, n) without bias.
std::uint64_t draw_reject(Pcg32& g, std::uint64_t n, bool wide) {
    if (!wide) {
        // Rejecting low halves under 2^32 mod n leaves every result the same number of accepted
        // draws. For n = 10 the remainder is 6, so low halves 0 to 5 are redrawn.
        std::uint64_t t0 = 0x100000000ULL % n;
        for (;;) {
            std::uint64_t m = static_cast<std::uint64_t>(draw_u32(g)) * n;
            if ((m & 0xffffffffu) >= t0) return m >> 32;
        }
    }
    std::uint64_t t0 = (static_cast<std::uint64_t>(0) - n) % n;  // 2^64 mod n
    for (;;) {
        u128 m = static_cast<u128>(draw_u64(g)) * n;
        if (static_cast<std::uint64_t>(m) >= t0) return static_cast<std::uint64_t>(m >> 64);
    }
}

std::vector<std::uint64_t> floyd(Pcg32& g, std::uint64_t n, std::uint64_t k) {
    std::vector<std::uint64_t> out;
    out.reserve(k);
    for (std::uint64_t j = n - k; j < n; ++j) {
        std::uint64_t t = draw_below(g, j + 1);
        auto it = std::find(out.begin(), out.end(), t);
        // Earlier entries are all below j, so writing j over the duplicate keeps the list
        // distinct. With n = 5 and k = 3, draws 1, 1, 0 give [1], then [3, 1], then [3, 1, 0].
        if (it != out.end()) *it = j;
        out.push_back(t);
    }
    return out;
}

std::vector<std::uint64_t> in_place(Pcg32& g, std::uint64_t n, std::uint64_t k) {
    std::vector<std::uint64_t> list(n);
    std::iota(list.begin(), list.end(), std::uint64_t{0});
    // A shuffle stopped after k swaps: the first i entries are final, and each draw picks among
    // the rest.
    for (std::uint64_t i = 0; i < k; ++i) {
        std::uint64_t j = i + draw_below(g, n - i);
        std::swap(list[i], list[j]);
    }
    list.resize(k);
    return list;
}

std::vector<std::uint64_t> rejection(Pcg32& g, std::uint64_t n, std::uint64_t k, bool wide) {
    std::vector<std::uint64_t> out;
    out.reserve(k);
    // Only tests membership; the output keeps the order of acceptance.
    std::unordered_set<std::uint64_t> taken;
    taken.reserve(k);
    for (std::uint64_t i = 0; i < k; ++i) {
        std::uint64_t v = draw_reject(g, n, wide);
        while (!taken.insert(v).second) v = draw_reject(g, n, wide);
        out.push_back(v);
    }
    return out;
}

}  // namespace

std::uint64_t draw_below(Pcg32& g, std::uint64_t r) {
    VN_CHECK(r > 0, "cannot sample empty range");
    if (r < 0x100000000ULL) return draw_below_32(g, static_cast<std::uint32_t>(r));
    return draw_below_64(g, r);
}

std::vector<std::uint64_t> sample_distinct_indices(Pcg32& g, std::uint64_t n, std::uint64_t k) {
    VN_CHECK(k <= n, "`amount` of samples must be less than or equal to `length`");
    // Comes first so that the full index list of in_place is never built for such lengths.
    if (n >= 0x100000000ULL) return rejection(g, n, k, true);
    if (k <= 11) return floyd(g, n, k);
    // The method choice compares in single precision, as the constants are.
    const float nf = static_cast<float>(n);
    const float kf = static_cast<float>(k);
    const bool small = n < 500000;
    if (k <= 162) {
        const float c0 = small ? 1.6f : 8.0f / 45.0f;
        const float c1 = small ? 10.0f : 70.0f / 9.0f;
        // For n below 500000 and k = 100 the bound is (1.6 * 100 + 10) * 100 = 17000, so n = 1000
        // is shuffled and n = 100000 goes to floyd.
        float bound = c0 * kf;
        bound = bound + c1;
        bound = bound * kf;
        return nf < bound ? in_place(g, n, k) : floyd(g, n, k);
    }
    const float c = small ? 270.0f : 330.0f / 9.0f;
    // With k = 200 and a small n the limit is 54000.
    return nf < c * kf ? in_place(g, n, k) : rejection(g, n, k, false);
}

}  // namespace math
