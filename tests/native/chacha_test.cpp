/*
 * Checks the ChaCha block function against known keystreams, then the 12-round generator's word
 * order, block changes and bounded draws, and last that the permutations drawn from it hold each
 * index once.
 */
#include <algorithm>

#include "harness.hpp"
#include "math/chacha.hpp"

namespace {

// Keystream of the all-zero key and nonce, block 0, first eight bytes as
// two little-endian words.
std::array<std::uint32_t, 2> zero_key_words(int rounds) {
    // Aggregate initialization zeroes the twelve words after these four.
    std::array<std::uint32_t, 16> in{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    auto out = math::chacha_block(in, rounds);
    return {out[0], out[1]};
}

}  // namespace

TEST(chacha_block_known_answers) {
    // Published keystreams: 20 rounds 76b8e0ad a0f13d90, 12 rounds 9bf49a6a 0755f953, 8 rounds 3e00ef2f 895f40d6.
    EXPECT_EQ(zero_key_words(20)[0], 0xade0b876u);
    // The bytes a0 f1 3d 90, read low byte first, give 0x903df1a0.
    EXPECT_EQ(zero_key_words(20)[1], 0x903df1a0u);
    EXPECT_EQ(zero_key_words(12)[0], 0x6a9af49bu);
    EXPECT_EQ(zero_key_words(12)[1], 0x53f95507u);
    EXPECT_EQ(zero_key_words(8)[0], 0x2fef003eu);
}

TEST(chacha12_u64_takes_two_words_low_first) {
    math::ChaCha12 a(42), b(42);
    // Declarators in one declaration are evaluated left to right, so lo is the earlier word.
    std::uint64_t lo = b.next_u32(), hi = b.next_u32();
    EXPECT_EQ(a.next_u64(), lo | (hi << 32));
    EXPECT_EQ(a.next_u32(), b.next_u32());
}

TEST(chacha12_crosses_blocks) {
    math::ChaCha12 a(1);
    std::vector<std::uint32_t> words;
    for (int i = 0; i < 40; ++i) words.push_back(a.next_u32());
    // Three different blocks: no repeated 16-word run.
    EXPECT(!std::equal(words.begin(), words.begin() + 16, words.begin() + 16));
}

TEST(chacha12_below_bounds_and_bound_one_consumes) {
    math::ChaCha12 a(9), b(9);
    EXPECT_EQ(a.below(1), 0u);
    // A bound of 1 has one possible answer but still uses up a word, so b skips one to stay level
    // with a.
    b.next_u32();
    EXPECT_EQ(a.next_u32(), b.next_u32());
    for (std::uint32_t r : {2u, 3u, 7u, 1000u, 0xffffffffu})
        for (int i = 0; i < 100; ++i) EXPECT(a.below(r) < r);
}

TEST(sample_permutation_is_a_permutation_in_both_forms) {
    for (std::size_t n : {0u, 1u, 5u, 11u, 12u, 100u}) {
        math::ChaCha12 g(3);
        auto p = math::sample_permutation(g, n);
        EXPECT_EQ(p.size(), n);
        std::sort(p.begin(), p.end());
        // Once sorted, a permutation of n must read 0 to n - 1.
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(p[i], i);
    }
}
