/*
 * Pins the generator's exact output and the way the sampling helpers consume it. Golden values fix
 * the sequence for a seed, so a change to the seeding or to the order of draws fails here. Other
 * tests copy a generator, advance one copy by hand and compare states, which shows how many
 * outputs a helper took.
 */
#include <algorithm>

#include "harness.hpp"
#include "math/random.hpp"

using math::Pcg32;

TEST(pcg32_seed_zero_golden_values) {
    Pcg32 g = math::pcg32_from_seed(0);
    EXPECT_EQ(g.state, 0xfc470875cce5f8beULL);
    EXPECT_EQ(g.increment, 0xad6cad067346f087ULL);
    const std::uint32_t want[] = {298703107u, 4236525527u, 336081875u, 1056616254u};
    for (auto w : want) EXPECT_EQ(math::draw_u32(g), w);
}

TEST(draw_u64_low_half_first) {
    Pcg32 a = math::pcg32_from_seed(7), b = a;
    // Declarators are initialised from left to right, so `lo` surely gets the first output; two
    // draws inside one | expression would have no fixed order.
    std::uint64_t lo = math::draw_u32(b), hi = math::draw_u32(b);
    EXPECT_EQ(math::draw_u64(a), lo | (hi << 32));
    EXPECT_EQ(a.state, b.state);
}

TEST(draw_unit_float_uses_one_or_two_outputs) {
    Pcg32 a = math::pcg32_from_seed(3), b = a;
    float f = math::draw_unit_float<float>(a);
    // The top 24 bits of one output fit a float exactly, and the largest result, (2^24 - 1) /
    // 2^24, stays below 1.
    EXPECT_EQ(f, static_cast<float>(math::draw_u32(b) >> 8) * 0x1p-24f);
    EXPECT_EQ(a.state, b.state);
    double d = math::draw_unit_float<double>(a);
    EXPECT_EQ(d, static_cast<double>(math::draw_u64(b) >> 11) * 0x1p-53);
    EXPECT(d >= 0.0 && d < 1.0);
}

TEST(draw_below_range_and_empty) {
    Pcg32 g = math::pcg32_from_seed(11);
    // The ranges lie on both sides of 32 bits, and a range of 1 admits only 0.
    for (std::uint64_t r : {1ULL, 2ULL, 3ULL, 1000ULL, 0xffffffffULL, 0x100000000ULL, 0x123456789abcULL,
                            ~0ULL}) {
        for (int i = 0; i < 50; ++i) EXPECT(math::draw_below(g, r) < r);
    }
    EXPECT_CHECK_FAILS(math::draw_below(g, 0), "cannot sample empty range");
}

TEST(sample_distinct_indices_golden_orders) {
    Pcg32 g = math::pcg32_from_seed(0);
    auto floyd = math::sample_distinct_indices(g, 100, 5);
    std::vector<std::uint64_t> want_floyd = {6, 95, 7, 99, 24};
    EXPECT(floyd == want_floyd);
    // Reseeding lets both samples start from the same outputs, so the different orders come from
    // the method chosen for 5 or for 12 out of 100.
    g = math::pcg32_from_seed(0);
    auto in_place = math::sample_distinct_indices(g, 100, 12);
    std::vector<std::uint64_t> want_in_place = {6, 98, 9, 26, 27, 40, 16, 69, 2, 59, 22, 13};
    EXPECT(in_place == want_in_place);
}

TEST(sample_distinct_indices_are_distinct_for_every_method) {
    struct Case {
        std::uint64_t n, k;
    };
    // Floyd, in-place, Floyd at large n, in-place, rejection, k = n.
    for (Case c : {Case{100, 5}, Case{100, 12}, Case{1000000, 12}, Case{10000, 200}, Case{100000, 200},
                   Case{11, 11}, Case{40, 40}, Case{5, 0}}) {
        Pcg32 g = math::pcg32_from_seed(c.n + c.k);
        auto idx = math::sample_distinct_indices(g, c.n, c.k);
        EXPECT_EQ(idx.size(), c.k);
        // Sorting a copy brings equal indices together, where adjacent_find sees them.
        std::vector<std::uint64_t> sorted = idx;
        std::sort(sorted.begin(), sorted.end());
        EXPECT(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
        for (auto v : idx) EXPECT(v < c.n);
    }
    Pcg32 g = math::pcg32_from_seed(0);
    EXPECT_CHECK_FAILS(math::sample_distinct_indices(g, 3, 4),
                       "`amount` of samples must be less than or equal to `length`");
}

TEST(sample_with_k_zero_draws_nothing) {
    Pcg32 g = math::pcg32_from_seed(5), before = g;
    EXPECT(math::sample_distinct_indices(g, 10, 0).empty());
    // An empty sample must leave the state alone, or later draws would shift.
    EXPECT_EQ(g.state, before.state);
}
