// The ChaCha generator with 12 rounds, keyed from a 64-bit seed by the PCG
// family's seed expansion, and the draws built on it. Block counter in words
// 12 and 13 (low first) from 0, stream number 0 in words 14 and 15; the
// output is the sixteen words of each block in order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace math {

// The ChaCha block function with `rounds` rounds (an even number): the
// state after the rounds plus the input state, word by word.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int rounds);

class ChaCha12 {
public:
    // Key words from the seed: eight PCG steps from s = seed, each giving
    // ((s >> 45) ^ (s >> 27)) mod 2^32 rotated right by s >> 59.
    explicit ChaCha12(std::uint64_t seed);

    std::uint32_t next_u32() {
        if (pos_ == 16) refill();
        return block_[pos_++];
    }
    // Two words, the first as the low half.
    std::uint64_t next_u64() {
        std::uint64_t lo = next_u32();
        std::uint64_t hi = next_u32();
        return lo | (hi << 32);
    }
    // Uniform in [0, bound) for 1 <= bound < 2^32 by the widening multiply:
    // a second word decides the carry when the low half of the first product
    // is above 2^32 - bound. A bound of 1 still takes one word.
    std::uint32_t below(std::uint32_t bound);

private:
    void refill();

    std::array<std::uint32_t, 16> state_{};
    std::array<std::uint32_t, 16> block_{};
    std::size_t pos_ = 16;
};

// `amount` = `length` distinct indices below `length`, a permutation: for
// length <= 11 by insertion (t = below(j + 1); the entry equal to t, if any,
// becomes j; t is appended), otherwise by forward exchanges
// (i <-> i + below(length - i)). Requires length < 2^32.
std::vector<std::size_t> sample_permutation(ChaCha12& rng, std::size_t length);

}  // namespace math
