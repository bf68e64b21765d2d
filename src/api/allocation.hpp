// Refused allocations that say how many bytes were asked for.
//
// Every size product that comes from input is checked before anything is
// allocated; a request that cannot be represented or that the allocator
// refuses travels as `AllocationRefused` (a std::bad_alloc) or as a Memory
// error value, and reaches Python as MemoryError with the text below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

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

}  // namespace api
