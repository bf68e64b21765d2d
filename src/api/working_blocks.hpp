// Working memory of a computation: blocks aligned to 64 bytes, and what a
// call gives back when it ends.
//
// Nothing is kept from one call to the next. A call that ran long enough to
// have freed much hands malloc's free pages back to the system as it ends,
// so that a long-lived process (a notebook, a service) does not keep the
// working memory of its largest call.
#pragma once

#include <chrono>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "api/allocation.hpp"

namespace api {

// The pages a mapped block asks for. Huge: transparent huge pages over its
// whole 2 MB pages, for working arrays read at random through calls long
// enough to gain from fewer TLB misses. System: the system's own choice,
// for what is filled and read mostly in order or lives through short calls:
// on virtual machines whose host takes back free memory, the first touch of
// a fresh huge page can stall its thread for tens of milliseconds (several
// threads touching a block at once stalled one call in four or five,
// 6-8 ms calls taking 40-80), where small pages come from memory the guest
// has just freed.
enum class Pages { Huge, System };

// At least `bytes` bytes (bytes > 0), aligned to 64 bytes, contents
// unspecified. Throws AllocationRefused when the block is refused. Blocks
// of kMappedBlock bytes or more get a mapping of their own, on the pages
// `pages` asks for (huge ones where the system gives them: the first touch
// of the block then takes one page fault per 2 MB instead of one per 4 KB),
// and their pages go back to the system as soon as the block is handed back.
void* take_block(std::size_t bytes, Pages pages = Pages::Huge);
// Hands back a block of take_block(bytes) (null: nothing).
void give_block(void* block, std::size_t bytes) noexcept;

// The size from which blocks are mapped on their own.
inline constexpr std::size_t kMappedBlock = std::size_t{4} << 20;

// Calls that ran this long hand the memory malloc keeps back to the system
// when they end.
inline constexpr std::chrono::milliseconds kGiveBackAfter{20};

// What the end of a call does with the memory its threads freed: after a
// call of `took` (kGiveBackAfter or longer) malloc's free pages go back to
// the system.
void give_back_after_call(std::chrono::steady_clock::duration took) noexcept;

// Hands malloc's free pages back to the system now, within a call: for a
// computation that freed much memory in small pieces (which malloc keeps
// mapped in its threads' heaps) before it fills blocks of its own, so that
// the two do not add up in its peak.
void give_back_freed() noexcept;

// A standard allocator of blocks on pages P, for containers of working
// values.
template <class U, Pages P = Pages::Huge>
struct BlockAllocator {
    using value_type = U;
    BlockAllocator() noexcept = default;
    template <class V>
    BlockAllocator(const BlockAllocator<V, P>&) noexcept {}
    template <class V>
    struct rebind {
        using other = BlockAllocator<V, P>;
    };
    U* allocate(std::size_t n) { return static_cast<U*>(take_block(require_buffer<U>(n) * sizeof(U), P)); }
    void deallocate(U* p, std::size_t n) noexcept { give_block(p, n * sizeof(U)); }
    template <class V>
    bool operator==(const BlockAllocator<V, P>&) const noexcept {
        return true;
    }
};

// BlockAllocator for containers whose new values the caller writes: resize()
// leaves them unwritten (no zeroing pass over fresh pages), so the loop that
// fills them, on the pool, is the first to touch their pages.
template <class U, Pages P = Pages::Huge>
struct FillLaterAllocator : BlockAllocator<U, P> {
    FillLaterAllocator() noexcept = default;
    template <class V>
    FillLaterAllocator(const FillLaterAllocator<V, P>&) noexcept {}
    template <class V>
    struct rebind {
        using other = FillLaterAllocator<V, P>;
    };
    template <class V>
    void construct(V* p) noexcept {
        static_assert(std::is_trivially_default_constructible_v<V>);
        ::new (static_cast<void*>(p)) V;
    }
    template <class V, class... A>
    void construct(V* p, A&&... a) {
        ::new (static_cast<void*>(p)) V(std::forward<A>(a)...);
    }
};

// n values of U in a block, left unwritten when made: the loop that first
// fills them (on the pool) also touches the fresh pages.
template <class U>
class BlockArray {
    static_assert(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>);

public:
    BlockArray() noexcept = default;
    BlockArray(BlockArray&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    BlockArray& operator=(BlockArray&& other) noexcept {
        if (this != &other) {
            give_block(data_, size_ * sizeof(U));
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    BlockArray(const BlockArray&) = delete;
    BlockArray& operator=(const BlockArray&) = delete;
    ~BlockArray() { give_block(data_, size_ * sizeof(U)); }

    void make(std::size_t n) {
        if (n == size_) return;
        give_block(std::exchange(data_, nullptr), size_ * sizeof(U));
        size_ = 0;
        if (n == 0) return;
        data_ = static_cast<U*>(take_block(require_buffer<U>(n) * sizeof(U)));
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
