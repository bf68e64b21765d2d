// The pool of a process made by fork() from one whose pool had run: threads
// of the module's own in place of oneTBB's.
//
// oneTBB's state in such a child is the parent's at the moment of the fork:
// its threads are not there and its locks may be held by them, so the child
// never calls into it (api/fork_guard.hpp). The loops of api/parallel.hpp run
// here instead, on threads this process starts on first need, and the pools
// keep their sizes (the shared pool's is the parent's; a private pool's is
// the one its call names). The work is cut otherwise than by oneTBB, which
// changes no result: the loops that hand their range to the pool (the
// adaptive forms) give results that do not depend on where the range is
// cut, and the forms with fixed cuts cut by the pool's size before they get
// here.
//
// A loop's range is cut into a few pieces a thread; the thread that starts a
// loop claims its pieces with the pool's threads and then waits only for the
// pieces others are running, so a nested loop (a piece that starts a loop)
// always ends, and a waiting thread takes no other work (the isolation
// oneTBB gives with isolate()).
#pragma once

#include <cstddef>
#include <functional>

namespace api::parallel::plain {

// True in a process whose loops run here.
bool active() noexcept;

// Marks the module's first use of oneTBB in this process (the shared pool or
// a private one): a child made after it runs its loops here.
void note_tbb_use() noexcept;

// The fork handler's part in the child: forgets the parent's threads of this
// pool, and makes this the child's pool when the parent had used oneTBB (or
// this one).
void enter_child() noexcept;

// Calls run(context, begin, end) over pieces of [0, n) on the pool, the
// calling thread taking part, and returns when every piece has ended; the
// first exception of a piece is raised again here.
void for_each_range(std::size_t n, void (*run)(void*, std::size_t, std::size_t), void* context);

template <class F>
void for_each_range(std::size_t n, F& body) {
    for_each_range(
        n, [](void* c, std::size_t begin, std::size_t end) { (*static_cast<F*>(c))(begin, end); }, &body);
}

// Runs fn on one of the pool's threads, not waited for (the members of a
// team); fn must not throw.
void enqueue(std::function<void()> fn);

}  // namespace api::parallel::plain
