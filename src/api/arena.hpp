// The concurrency of a pool's oneTBB arena.
#pragma once

#include <cstddef>

namespace api::parallel {

// The arena slots of a pool of `size` threads. The size fixes how work is
// cut (so the results); the slots only bound how many threads run at once,
// and no machine runs more than 4096. oneTBB leaves work handed to an arena
// of 32768 slots or more unrun, which would leave a caller waiting outside
// the arena (an interruptible run) for ever.
inline int arena_concurrency(std::size_t size) noexcept {
    constexpr std::size_t kMostSlots = 4096;
    return static_cast<int>(size < kMostSlots ? size : kMostSlots);
}

}  // namespace api::parallel
