// Refused allocations that say how many bytes were asked for.
//
// Every size product that comes from input is checked before anything is
// allocated; a request that cannot be represented or that the allocator
// refuses travels as `AllocationRefused` (a std::bad_alloc) or as a Memory
// error value, and reaches Python as MemoryError with the text below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

namespace api {

// A refused allocation of a given number of bytes (or of a product of sizes
// that no size_t can hold). what() gives the MemoryError text.
class AllocationRefused : public std::bad_alloc {
public:
    // A request of `bytes` bytes.
    explicit AllocationRefused(std::size_t bytes) noexcept;
    // A request of count x size bytes (with count = a x b), where the product
    // may not be representable.
    AllocationRefused(std::size_t a, std::size_t b, std::size_t size) noexcept;
    const char* what() const noexcept override { return text_; }

private:
    char text_[96];
};

// The MemoryError text for a request of a x b values of `size` bytes:
// "cannot allocate N bytes", or "cannot allocate a x b x size bytes" when the
// product overflows.
std::string allocation_text(std::size_t a, std::size_t b, std::size_t size);

// The MemoryError text of any allocation failure: the size asked for when it
// is known, otherwise "out of memory".
const char* allocation_failure_text(const std::bad_alloc& e) noexcept;

// The largest buffer in bytes that is ever asked of the allocator.
inline constexpr std::size_t max_buffer_bytes = static_cast<std::size_t>(PTRDIFF_MAX);

// The number of values a x b of a buffer of T, after checking that the
// buffer's size in bytes can be represented; throws AllocationRefused when
// it cannot.
template <class T>
std::size_t require_buffer(std::size_t a, std::size_t b = 1) {
    std::size_t count = 0, bytes = 0;
    if (__builtin_mul_overflow(a, b, &count) || __builtin_mul_overflow(count, sizeof(T), &bytes) ||
        bytes > max_buffer_bytes)
        throw AllocationRefused(a, b, sizeof(T));
    return count;
}

// One T per pair of n points, n (n - 1) / 2 values, checked as above.
template <class T>
std::size_t require_pair_buffer(std::size_t n) {
    if (n < 2) return 0;
    return n % 2 == 0 ? require_buffer<T>(n / 2, n - 1) : require_buffer<T>(n, (n - 1) / 2);
}

// ---- the memory the process may hold ----
//
// A result whose size is known before the work is refused up front when it
// needs more than this, and a result that grows while it is made (range
// lists) is refused once it passes it: the alternative is not a failed
// allocation (the kernel overcommits) but the process being killed when the
// pages are touched, by the kernel's or the control group's out-of-memory
// killer.

// Bytes of memory and swap of the machine: MemTotal + SwapTotal of
// /proc/meminfo, or the physical pages when that cannot be read (0 when the
// system says neither).
std::uint64_t machine_memory_bytes() noexcept;

// The limit in bytes written in a control group's memory limit file
// (cgroup v2 `memory.max`, v1 `memory.limit_in_bytes`): 0 for "max", an
// empty or unreadable text; a decimal number, possibly followed by white
// space, otherwise.
std::uint64_t cgroup_limit_value(std::string_view text) noexcept;

// Bytes of memory this process may hold: the machine's memory and swap, or
// the lowest memory limit of its control group and the groups above it when
// that is lower (or the test limit of the settings when lower still); 0 when
// none is known. Read once, at the first call, and kept.
std::uint64_t usable_memory_bytes() noexcept;

// True when `bytes` can be held at once (always when no bound is known).
inline bool within_usable_memory(std::size_t bytes) noexcept {
    const std::uint64_t usable = usable_memory_bytes();
    return usable == 0 || bytes <= usable;
}

// The note that goes with a refusal against that bound: "this process may
// hold at most L bytes (...)".
std::string usable_memory_note();

// Bytes of memory this process holds now: its resident pages
// (/proc/self/statm), 0 when they cannot be read.
std::uint64_t resident_bytes() noexcept;

// The bytes of a result that grows while it is made, counted by every thread
// that adds to it (one per call): add() is one relaxed atomic addition, so
// it can be called per list. Its bound is the room left when it is made:
// the memory the process may hold less what it holds already (the data, the
// interpreter, the libraries), so that the result is refused while the
// process can still hold it.
class GrowingBytes {
public:
    GrowingBytes() noexcept;
    GrowingBytes(const GrowingBytes&) = delete;
    GrowingBytes& operator=(const GrowingBytes&) = delete;

    // Counts `bytes` more; false once the total has passed the room (and for
    // every later call), so that the caller stops before the process is
    // killed.
    bool add(std::size_t bytes) noexcept {
        const std::size_t before = total_.fetch_add(bytes, std::memory_order_relaxed);
        std::size_t after;
        if (__builtin_add_overflow(before, bytes, &after)) return false;
        return !bounded_ || after <= room_;
    }

    // The bytes counted so far.
    std::size_t total() const noexcept { return total_.load(std::memory_order_relaxed); }
    // The bytes the process held when counting began.
    std::uint64_t held_before() const noexcept { return held_; }

private:
    std::atomic<std::size_t> total_{0};
    std::uint64_t held_ = 0;
    std::uint64_t room_ = 0;
    bool bounded_ = false;
};

}  // namespace api
