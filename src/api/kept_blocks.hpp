// Working memory whose pages stay mapped from one call to the next.
//
// malloc hands a large block back to the system when it is freed (or trims
// its heap's top), so a call that makes a few megabytes of working arrays
// faults every page of them in again, zeroed by the kernel, and pays for the
// system calls that hand them back (about 900 pages a single-link call at
// 20k rows). The blocks below go back to a small
// process-wide store when they are dropped, and a later request takes them
// from there, pages already mapped. The store keeps at most kKeptBytes in
// at most kKeptBlocks blocks, dropping the longest unused first. Blocks
// below kKeptSmallest go to malloc and back as usual (malloc keeps those).
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "api/allocation.hpp"

namespace api {

inline constexpr std::size_t kKeptBytes = std::size_t{64} << 20;
inline constexpr std::size_t kKeptBlocks = 64;
inline constexpr std::size_t kKeptSmallest = std::size_t{64} << 10;

// At least `bytes` bytes (bytes > 0), aligned to 64 bytes, contents
// unspecified: a kept block when one fits, else a new one. Throws
// AllocationRefused when a new block is refused.
void* take_kept(std::size_t bytes);
// Hands back a block of take_kept (null: nothing).
void give_kept(void* block) noexcept;

// The bytes the store holds now.
std::size_t kept_bytes() noexcept;
// Frees every kept block.
void drop_kept() noexcept;

// The store's lock, taken across a fork (by the fork handlers) so that the
// child finds it free.
void lock_kept_for_fork() noexcept;
void unlock_kept_after_fork() noexcept;

// A standard allocator over the store, for containers of working values.
template <class U>
struct KeptAllocator {
    using value_type = U;
    KeptAllocator() noexcept = default;
    template <class V>
    KeptAllocator(const KeptAllocator<V>&) noexcept {}
    U* allocate(std::size_t n) { return static_cast<U*>(take_kept(require_buffer<U>(n) * sizeof(U))); }
    void deallocate(U* p, std::size_t) noexcept { give_kept(p); }
    template <class V>
    bool operator==(const KeptAllocator<V>&) const noexcept {
        return true;
    }
};

// n values of U in a kept block, left unwritten when made: the loop that
// first fills them (on the pool) also touches any fresh pages.
template <class U>
class KeptArray {
    static_assert(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>);

public:
    KeptArray() noexcept = default;
    KeptArray(KeptArray&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    KeptArray& operator=(KeptArray&& other) noexcept {
        if (this != &other) {
            give_kept(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    KeptArray(const KeptArray&) = delete;
    KeptArray& operator=(const KeptArray&) = delete;
    ~KeptArray() { give_kept(data_); }

    void make(std::size_t n) {
        if (n == size_) return;
        give_kept(std::exchange(data_, nullptr));
        size_ = 0;
        if (n == 0) return;
        data_ = static_cast<U*>(take_kept(require_buffer<U>(n) * sizeof(U)));
        size_ = n;
    }
    std::size_t size() const noexcept { return size_; }
    U& operator[](std::size_t k) noexcept { return data_[k]; }
    const U& operator[](std::size_t k) const noexcept { return data_[k]; }
    U* data() noexcept { return data_; }
    const U* data() const noexcept { return data_; }

private:
    U* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace api
