#include "api/working_blocks.hpp"

#include <malloc.h>

#include <new>

namespace api {
namespace {

constexpr std::align_val_t kAlign{64};

}  // namespace

void* take_block(std::size_t bytes) {
    if (bytes > max_buffer_bytes) throw AllocationRefused(bytes);
    void* p = ::operator new(bytes, kAlign, std::nothrow);
    if (!p) throw AllocationRefused(bytes);
    return p;
}

void give_block(void* block) noexcept { ::operator delete(block, kAlign); }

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

}  // namespace api
