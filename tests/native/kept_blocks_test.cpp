#include <cstdint>
#include <cstring>
#include <vector>

#include "api/kept_blocks.hpp"
#include "harness.hpp"

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

}  // namespace

// A block handed back is kept and taken again by a request it fits (at most
// twice its size); small blocks and blocks past the store's bound are not
// kept; every block is 64-byte aligned and writable to its size.
TEST(kept_blocks_are_taken_again_where_they_fit) {
    struct Case {
        std::size_t given;   // bytes of the block handed back
        std::size_t asked;   // bytes asked next
        bool kept;           // the store holds the block after it is handed back
        bool reused;         // the next request gets that block (when kept)
    };
    const Case cases[] = {
        {kMiB, kMiB, true, true},
        {kMiB, kMiB / 2, true, true},
        {kMiB, kMiB / 2 - 1, true, false},
        {kMiB, kMiB + 1, true, false},
        {api::kKeptSmallest - 1, api::kKeptSmallest - 1, false, false},
        {api::kKeptBytes + 1, api::kKeptBytes + 1, false, false},
    };
    for (const Case& c : cases) {
        void* block = api::take_kept(c.given);
        EXPECT(reinterpret_cast<std::uintptr_t>(block) % 64 == 0);
        std::memset(block, 0x5a, c.given);
        const std::size_t before = api::kept_bytes();
        api::give_kept(block);
        EXPECT_EQ(api::kept_bytes(), before + (c.kept ? c.given : 0));
        void* next = api::take_kept(c.asked);
        // (A block not kept may come back from malloc at the same place.)
        if (c.kept) EXPECT_EQ(next == block, c.reused);
        std::memset(next, 0xa5, c.asked);
        api::give_kept(next);
    }
}

// The store holds at most kKeptBlocks blocks: handing back one more drops
// the longest unused one.
TEST(kept_blocks_drop_the_longest_unused) {
    api::drop_kept();
    EXPECT_EQ(api::kept_bytes(), std::size_t{0});
    std::vector<void*> blocks;
    std::vector<std::size_t> sizes;
    for (std::size_t k = 0; k <= api::kKeptBlocks; ++k) {
        sizes.push_back(api::kKeptSmallest + 4096 * k);
        blocks.push_back(api::take_kept(sizes.back()));
    }
    std::size_t held = 0;
    for (std::size_t k = 0; k < api::kKeptBlocks; ++k) {
        api::give_kept(blocks[k]);
        held += sizes[k];
    }
    EXPECT_EQ(api::kept_bytes(), held);
    api::give_kept(blocks.back());
    EXPECT_EQ(api::kept_bytes(), held - sizes[0] + sizes.back());
}
