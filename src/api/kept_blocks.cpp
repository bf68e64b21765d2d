#include "api/kept_blocks.hpp"

#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VN_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define VN_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define VN_POISON(p, n) ((void)(p), (void)(n))
#define VN_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace api {
namespace {

// Each block starts with a header of kHeader bytes that holds its size in
// bytes (after the header); the caller's part follows, 64-byte aligned.
constexpr std::size_t kHeader = 64;
constexpr std::align_val_t kAlign{64};

std::byte* start_of(void* block) noexcept { return static_cast<std::byte*>(block) - kHeader; }
std::size_t& size_of(std::byte* start) noexcept { return *reinterpret_cast<std::size_t*>(start); }

struct Kept {
    std::byte* start;
    std::size_t bytes;
};

// The kept blocks, the longest unused first (poisoned under the address
// sanitizer while kept). Never destroyed: a block can be handed back by a
// destructor that runs at the process's exit.
struct Store {
    std::mutex mutex;
    std::vector<Kept> blocks;
    std::size_t bytes = 0;
};

Store& store() {
    static Store* s = new Store;
    return *s;
}

void deallocate(std::byte* start) noexcept { ::operator delete(start, kAlign); }

}  // namespace

void* take_kept(std::size_t bytes) {
    if (bytes >= kKeptSmallest) {
        // The smallest kept block that holds `bytes` and is at most twice as
        // large (a small request does not take a block that a large one of
        // the next call would reuse).
        Store& s = store();
        std::lock_guard lock(s.mutex);
        auto best = s.blocks.end();
        for (auto it = s.blocks.begin(); it != s.blocks.end(); ++it)
            if (it->bytes >= bytes && it->bytes / 2 <= bytes && (best == s.blocks.end() || it->bytes < best->bytes))
                best = it;
        if (best != s.blocks.end()) {
            std::byte* start = best->start;
            s.bytes -= best->bytes;
            s.blocks.erase(best);
            VN_UNPOISON(start, kHeader + bytes);
            return start + kHeader;
        }
    }
    if (bytes > max_buffer_bytes - kHeader) throw AllocationRefused(bytes);
    void* p = ::operator new(kHeader + bytes, kAlign, std::nothrow);
    if (!p) throw AllocationRefused(bytes);
    auto* start = static_cast<std::byte*>(p);
    size_of(start) = bytes;
    return start + kHeader;
}

void give_kept(void* block) noexcept {
    if (!block) return;
    std::byte* const start = start_of(block);
    const std::size_t bytes = size_of(start);
    if (bytes < kKeptSmallest || bytes > kKeptBytes) return deallocate(start);
    Store& s = store();
    std::lock_guard lock(s.mutex);
    if (s.blocks.capacity() < kKeptBlocks) {
        try {
            s.blocks.reserve(kKeptBlocks);
        } catch (const std::bad_alloc&) {
            return deallocate(start);
        }
    }
    // Room made by dropping the longest unused blocks.
    std::size_t drop = 0;
    while (drop < s.blocks.size() && (s.blocks.size() - drop >= kKeptBlocks || s.bytes + bytes > kKeptBytes)) {
        const Kept old = s.blocks[drop++];
        s.bytes -= old.bytes;
        VN_UNPOISON(old.start, kHeader + old.bytes);
        deallocate(old.start);
    }
    s.blocks.erase(s.blocks.begin(), s.blocks.begin() + static_cast<std::ptrdiff_t>(drop));
    s.bytes += bytes;
    s.blocks.push_back({start, bytes});
    VN_POISON(start, kHeader + bytes);
}

void lock_kept_for_fork() noexcept { store().mutex.lock(); }

void unlock_kept_after_fork() noexcept { store().mutex.unlock(); }

void drop_kept() noexcept {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    for (const Kept& old : s.blocks) {
        VN_UNPOISON(old.start, kHeader + old.bytes);
        deallocate(old.start);
    }
    s.blocks.clear();
    s.bytes = 0;
}

std::size_t kept_bytes() noexcept {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    return s.bytes;
}

}  // namespace api
