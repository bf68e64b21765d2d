// A pool of a fixed number of threads that one call builds for itself,
// beside the shared pool (api/parallel.hpp): the parallel k-medoids functions
// take their thread count as an argument, and their results depend on it.
//
// It is an arena of its own with its own PoolMark: work runs on it with
// run(), the caller waiting (with the interpreter lock let go of); the loops
// of api/parallel.hpp started by that work stay inside it and see its size.
// As with the shared pool, no interpreter thread enters it: run() goes
// through enter_pool, which hands the work to one of the module's own
// threads (api/workers.hpp), and the arena is made ready by the first thread
// that enters it, so building the pool on an interpreter thread registers
// nothing with oneTBB.
#pragma once

#include <oneapi/tbb/task_arena.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "api/arena.hpp"
#include "api/parallel.hpp"
#include "api/plain_pool.hpp"

namespace api::parallel {

// Threads of a private pool asked for with `asked` (0: the shared pool's
// size as the environment sets it); at least 1, at most 65535.
std::size_t private_pool_threads(std::uint64_t asked);

class PrivatePool {
public:
    // On the plain pool (a child, api/plain_pool.hpp) the pool is its size
    // alone: its loops run on the plain pool's threads, cut by that size.
    explicit PrivatePool(std::size_t threads) : mark_{nullptr, threads} {
        if (plain::active()) return;
        plain::note_tbb_use();
        mark_.arena = &arena_.emplace(arena_concurrency(threads), kEnteringSlots);
    }
    PrivatePool(const PrivatePool&) = delete;
    PrivatePool& operator=(const PrivatePool&) = delete;

    // Runs fn() as a piece of this pool's work and returns its result; an
    // exception of fn is raised again here.
    template <class F>
    decltype(auto) run(F&& fn) {
        return enter_pool(mark_, std::forward<F>(fn));
    }

    std::size_t threads() const noexcept { return mark_.size; }

private:
    std::optional<tbb::task_arena> arena_;
    PoolMark mark_;
};

}  // namespace api::parallel
