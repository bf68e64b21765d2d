/*
 * Generates a seeded stream of 32-bit words with the ChaCha block function and draws bounded
 * integers and permutations from it. The constructor fills the constant and key words of the
 * state, and each refill turns the state into sixteen words and steps the counter. Bounded draws
 * take one or two words and a permutation makes one such draw per position, so changing the number
 * or order of draws changes all later results.
 */
#include "math/chacha.hpp"

#include <algorithm>

#include "math/check.hpp"

namespace math {

namespace {

// r must be 1 to 31; a shift by 32 is undefined.
constexpr std::uint32_t rotl(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline void quarter(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
}

}  // namespace

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int rounds) {
    auto x = input;
    // Each pass is two rounds, columns then diagonals, so 12 rounds are six passes.
    for (int r = 0; r < rounds; r += 2) {
        quarter(x, 0, 4, 8, 12);
        quarter(x, 1, 5, 9, 13);
        quarter(x, 2, 6, 10, 14);
        quarter(x, 3, 7, 11, 15);
        quarter(x, 0, 5, 10, 15);
        quarter(x, 1, 6, 11, 12);
        quarter(x, 2, 7, 8, 13);
        quarter(x, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) x[i] += input[i];
    return x;
}

ChaCha12::ChaCha12(std::uint64_t seed) {
    // "expand 32-byte k"
    state_[0] = 0x61707865u;
    state_[1] = 0x3320646eu;
    state_[2] = 0x79622d32u;
    state_[3] = 0x6b206574u;
    std::uint64_t s = seed;
    for (int i = 0; i < 8; ++i) {
        s = s * 6364136223846793005ULL + 11634580027462260723ULL;
        auto x = static_cast<std::uint32_t>((s >> 45) ^ (s >> 27));
        unsigned rot = static_cast<unsigned>(s >> 59);
        // The mask turns a shift by 32 into 0 when rot is 0.
        state_[4 + i] = (x >> rot) | (x << ((32u - rot) & 31u));
    }
}

void ChaCha12::refill() {
    block_ = chacha_block(state_, 12);
    // Stepped after the block is made, so the first block uses counter 0.
    if (++state_[12] == 0) ++state_[13];
    pos_ = 0;
}

std::uint32_t ChaCha12::below(std::uint32_t bound) {
    std::uint64_t p = static_cast<std::uint64_t>(next_u32()) * bound;
    auto hi = static_cast<std::uint32_t>(p >> 32);
    auto lo = static_cast<std::uint32_t>(p);
    // hi2 is at most bound - 1, so a smaller lo cannot carry. With bound 3 and word 0x55555555, hi
    // is 0, lo is 0xFFFFFFFF, and hi2 >= 1 raises the result to 1.
    if (lo > 0u - bound) {
        std::uint64_t p2 = static_cast<std::uint64_t>(next_u32()) * bound;
        auto hi2 = static_cast<std::uint32_t>(p2 >> 32);
        if (static_cast<std::uint64_t>(lo) + hi2 >= (std::uint64_t{1} << 32)) ++hi;
    }
    return hi;
}

std::vector<std::size_t> sample_permutation(ChaCha12& rng, std::size_t length) {
    VN_CHECK(length < (std::size_t{1} << 32), "permutation length must be below 2^32");
    std::vector<std::size_t> out;
    out.reserve(length);
    if (length <= 11) {
        // Keeps out a permutation of 0..j: draws 0, 0, 1 give [0], [1, 0], [2, 0, 1].
        for (std::size_t j = 0; j < length; ++j) {
            std::size_t t = rng.below(static_cast<std::uint32_t>(j + 1));
            auto it = std::find(out.begin(), out.end(), t);
            if (it != out.end()) *it = j;
            out.push_back(t);
        }
        return out;
    }
    for (std::size_t i = 0; i < length; ++i) out.push_back(i);
    for (std::size_t i = 0; i < length; ++i) {
        std::size_t s = i + rng.below(static_cast<std::uint32_t>(length - i));
        std::swap(out[i], out[s]);
    }
    return out;
}

}  // namespace math
