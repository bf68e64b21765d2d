#include <cstdint>
#include <cstring>

#include "api/allocation.hpp"
#include "api/working_blocks.hpp"
#include "harness.hpp"

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Fills a block with a pattern of its size and reads it back at both ends.
bool holds_pattern(unsigned char* p, std::size_t bytes, unsigned char fill) {
    std::memset(p, fill, bytes);
    return p[0] == fill && p[bytes / 2] == fill && p[bytes - 1] == fill;
}

}  // namespace

// Blocks on both sides of the size from which they are mapped on their own:
// aligned, writable through their last byte, and a block handed back leaves
// its neighbours as they were (a mapping cut or released at the wrong length
// would take a neighbour's pages with it).
TEST(working_blocks_sizes_around_the_mapped_size) {
    const std::size_t sizes[] = {1, 4096, api::kMappedBlock - 1, api::kMappedBlock, api::kMappedBlock + 1,
                                 3 * 2 * kMiB + 5, 6 * 2 * kMiB};
    constexpr std::size_t kCount = sizeof sizes / sizeof sizes[0];
    unsigned char* blocks[kCount];
    for (std::size_t i = 0; i < kCount; ++i) {
        blocks[i] = static_cast<unsigned char*>(api::take_block(sizes[i]));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks[i]) % 64, std::uintptr_t{0});
        EXPECT(holds_pattern(blocks[i], sizes[i], static_cast<unsigned char>(i + 1)));
    }
    // Every other block goes back first; the rest must still hold their pattern.
    for (std::size_t i = 0; i < kCount; i += 2) api::give_block(blocks[i], sizes[i]);
    for (std::size_t i = 1; i < kCount; i += 2) {
        const auto fill = static_cast<unsigned char>(i + 1);
        EXPECT(blocks[i][0] == fill && blocks[i][sizes[i] - 1] == fill);
        api::give_block(blocks[i], sizes[i]);
    }
    api::give_block(nullptr, api::kMappedBlock);
}

// A large block's pages go back to the system when it is handed back, not
// at the end of the call.
TEST(working_blocks_large_block_pages_go_back_at_once) {
    const std::size_t bytes = 64 * kMiB;
    const std::uint64_t before = api::resident_bytes();
    auto* p = static_cast<unsigned char*>(api::take_block(bytes));
    std::memset(p, 1, bytes);
    const std::uint64_t touched = api::resident_bytes();
    api::give_block(p, bytes);
    const std::uint64_t after = api::resident_bytes();
    if (before == 0) return;  // no /proc here
    EXPECT(touched >= before + bytes - 4 * kMiB);
    EXPECT(after + bytes - 4 * kMiB <= touched);
}

// BlockArray hands each block back at the size it was taken with, across
// the mapped size both ways.
TEST(working_blocks_block_array_remade_across_the_mapped_size) {
    api::BlockArray<double> a;
    const std::size_t big = api::kMappedBlock / sizeof(double) + 3;
    const std::size_t counts[] = {big, 10, big, 2 * big, 0, big};
    for (std::size_t n : counts) {
        a.make(n);
        EXPECT_EQ(a.size(), n);
        for (std::size_t k = 0; k < n; ++k) a[k] = double(k);
        if (n > 0) EXPECT_EQ(a[n - 1], double(n - 1));
    }
    api::BlockArray<double> b(std::move(a));
    EXPECT_EQ(b.size(), big);
    a = std::move(b);
    EXPECT_EQ(a[big - 1], double(big - 1));
}
