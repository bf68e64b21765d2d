#include "api/working_blocks.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace api {
namespace {

constexpr std::align_val_t kAlign{64};
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// The bytes of a mapped block of `bytes` (>= kMappedBlock): whole huge pages.
std::size_t block_length(std::size_t bytes) noexcept { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* take_block(std::size_t bytes, Pages pages) {
    if (bytes > max_buffer_bytes - 2 * kHugePage) throw AllocationRefused(bytes);
    if (bytes < kMappedBlock) {
        void* p = ::operator new(bytes, kAlign, std::nothrow);
        if (!p) throw AllocationRefused(bytes);
        return p;
    }
    // One huge page more than the block, so that the block can start on a
    // huge page boundary; the rest is unmapped again.
    const std::size_t used = block_length(bytes);
    const std::size_t length = used + kHugePage;
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw AllocationRefused(bytes);
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (start + kHugePage - 1) / kHugePage * kHugePage;
    const std::size_t head = first - start;
    if (head > 0) munmap(p, head);
    munmap(reinterpret_cast<void*>(first + used), kHugePage - head);
    // Huge pages only as far as the block fills them: its last part, past
    // its last whole huge page, takes small pages (even where every mapping
    // may take huge pages), so that the block's last few bytes do not make
    // a whole huge page resident: about a megabyte a block on average.
    auto* block = reinterpret_cast<void*>(first);
    if (pages == Pages::System) return block;
    const std::size_t whole = bytes / kHugePage * kHugePage;
    if (whole > 0) madvise(block, whole, MADV_HUGEPAGE);
    if (whole < used) madvise(reinterpret_cast<void*>(first + whole), used - whole, MADV_NOHUGEPAGE);
    return block;
}

void give_block(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    if (bytes < kMappedBlock) {
        ::operator delete(block, kAlign);
    } else {
        munmap(block, block_length(bytes));
    }
}

void give_back_after_call(std::chrono::steady_clock::duration took) noexcept {
#if defined(__GLIBC__)
    // malloc keeps what a call's threads freed in their own heaps, mapped:
    // hundreds of megabytes after a large call. Trimming costs a fraction of
    // a millisecond when little was freed and about what the kernel takes to
    // unmap the pages otherwise; calls shorter than kGiveBackAfter cannot
    // have left much.
    if (took >= kGiveBackAfter) malloc_trim(0);
#else
    (void)took;
#endif
}

void give_back_freed() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace api
