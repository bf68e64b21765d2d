// Keeping the module usable in a process made by fork(), without making the
// fork wait.
//
// fork() copies only the thread that calls it; every other thread of the
// parent is gone in the child, in whatever state it was: running a call,
// building a tree's nodes, holding a lock. The fork waits for none of them.
// Instead the child never relies on what they were doing:
// - the pool: oneTBB's state is the parent's, threads and locks included, so
//   a child of a process that used oneTBB runs its loops on a pool of its own
//   threads (api/plain_pool.hpp) with the parent's pool size, so with the
//   parent's results;
// - the module's worker threads: forgotten, made again on need;
// - shared structures built on first need (a tree's nodes): a build that a
//   thread of an earlier process had under way is not waited for, it is
//   started again (generation());
// - the few locks that guard process-wide lists and are held only for a few
//   instructions: taken by the forking thread across the fork
//   (hold_across_fork), so that the child finds them free and their lists
//   whole.
// The parent goes on as before: its pool, its threads and its running calls
// are untouched by the fork.
#pragma once

#include <cstdint>
#include <mutex>

namespace api::fork_guard {

// Forks between the process that loaded the module and this one: 0 there,
// one more in each child.
std::uint64_t generation() noexcept;

// Registers the fork handlers (once per process). False when the C library
// refused them (then a child of a process whose pool ran cannot run the
// module's loops safely: the caller says so).
bool install() noexcept;

// Has the forking thread take `lock` before each fork and let go of it in
// both processes after it: for a lock held only briefly (never while
// waiting for another lock, a thread or the interpreter), whose guarded
// state a child must find whole. At most kHeldLocks locks; false when full.
inline constexpr int kHeldLocks = 8;
bool hold_across_fork(std::mutex& lock) noexcept;

}  // namespace api::fork_guard
