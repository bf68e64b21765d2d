// The concurrency of a pool's oneTBB arena.
#pragma once

#include <cstddef>

namespace api::parallel {

// The arena slots of a pool of `size` threads. The size fixes how work is
// cut (so the results); the slots only bound how many threads run at once.
// Past the machine's processors more threads only take turns, and oneTBB
// both creates threads up to the slots asked for (thousands of them can fail
// to start on a small machine, which ends the process) and leaves work handed to an
// arena of 32768 slots or more unrun (a caller waiting outside the arena,
// as an interruptible run does, would wait for ever). 256 slots: the
// floor of the process-wide limit set with the shared pool.
inline int arena_concurrency(std::size_t size) noexcept {
    constexpr std::size_t kMostSlots = 256;
    return static_cast<int>(size < kMostSlots ? size : kMostSlots);
}

// Slots of those kept for the thread that enters the pool with work (one of
// the module's own worker threads, api/workers.hpp): it runs the work with
// the pool's threads instead of handing it over and waiting, which saves a
// small call a hand-over. A pool of one then runs on that thread alone.
inline constexpr unsigned kEnteringSlots = 1;

}  // namespace api::parallel
