#include "api/plain_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include "api/fork_state.hpp"
#include "api/parallel.hpp"
#include "api/workers.hpp"

namespace api::parallel::plain {
namespace {

// Set once the module used oneTBB in this process (or in the process this
// one was forked from, in which case it is also `active`).
std::atomic<bool> tbb_used{false};
std::atomic<bool> in_use{false};

// Pieces a loop's range is cut into for each thread that may work on it:
// enough that a slow piece does not hold the loop's end long.
constexpr std::size_t kPiecesPerThread = 4;
// Threads this pool starts at most (as the arenas' slots, api/arena.hpp).
constexpr std::size_t kMostThreads = 256;

// One loop under way: its pieces are claimed by index under the pool's lock.
struct Loop {
    void (*run)(void*, std::size_t, std::size_t);
    void* context;
    std::size_t n;
    std::size_t pieces;
    std::size_t helpers_allowed;  // threads besides the starter (the pool's size less one)
    std::size_t next = 0;         // the next piece to claim
    std::size_t helping = 0;      // pool threads running a piece of it
    std::size_t done = 0;         // pieces ended
    std::exception_ptr failure;

    std::size_t begin(std::size_t piece) const { return piece * n / pieces; }
};

// What the pool's threads share (made anew in each child).
struct State {
    std::mutex mutex;
    std::condition_variable work;      // a loop was opened or a task queued
    std::condition_variable finished;  // a piece ended
    std::vector<Loop*> open;           // loops with pieces left, the newest last
    std::deque<std::function<void()>> tasks;
    std::size_t threads = 0;   // started, for good
    std::size_t starting = 0;  // started, not yet waiting for work
    std::size_t idle = 0;      // waiting for work
};

fork_guard::ForkState<State> state_of_process;

State& state() { return state_of_process.get(); }

// Runs one claimed piece of `loop` and records its end (and, for a pool
// thread, that it no longer helps).
void run_piece(State& s, Loop& loop, std::size_t piece, bool helper) {
    std::exception_ptr failure;
    try {
        loop.run(loop.context, loop.begin(piece), loop.begin(piece + 1));
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard lock(s.mutex);
        if (failure && !loop.failure) loop.failure = failure;
        if (helper) --loop.helping;
        ++loop.done;
    }
    // On the pool's condition, not the loop's: the loop may be gone once its
    // last piece is counted.
    s.finished.notify_all();
}

// A loop with a piece a pool thread may claim, under the lock.
Loop* claimable(State& s) {
    for (std::size_t i = s.open.size(); i-- > 0;) {
        Loop* loop = s.open[i];
        if (loop->next < loop->pieces && loop->helping < loop->helpers_allowed) return loop;
    }
    return nullptr;
}

void* serve(void* arg) {
    auto& s = *static_cast<State*>(arg);
    workers::mark_own_thread();
    std::unique_lock lock(s.mutex);
    --s.starting;
    for (;;) {
        ++s.idle;
        Loop* loop = nullptr;
        s.work.wait(lock, [&] { return !s.tasks.empty() || (loop = claimable(s)) != nullptr; });
        --s.idle;
        if (loop == nullptr) {
            std::function<void()> task = std::move(s.tasks.front());
            s.tasks.pop_front();
            lock.unlock();
            task();
            lock.lock();
            continue;
        }
        const std::size_t piece = loop->next++;
        ++loop->helping;
        lock.unlock();
        run_piece(s, *loop, piece, true);
        lock.lock();
    }
}

// Starts threads until `wanted` are idle or starting (at most kMostThreads in
// all); under the lock. A thread that cannot be started is not waited for: a
// loop's starter runs every piece no thread takes.
void start_threads(State& s, std::size_t wanted) {
    while (s.idle + s.starting < wanted && s.threads < kMostThreads) {
        if (workers::start_thread(&serve, &s) != 0) return;
        ++s.threads;
        ++s.starting;
    }
}

}  // namespace

bool active() noexcept { return in_use.load(std::memory_order_relaxed); }

void note_tbb_use() noexcept { tbb_used.store(true, std::memory_order_relaxed); }

void enter_child() noexcept {
    state_of_process.forget_in_child();
    if (tbb_used.load(std::memory_order_relaxed)) in_use.store(true, std::memory_order_relaxed);
}

void for_each_range(std::size_t n, void (*run)(void*, std::size_t, std::size_t), void* context) {
    if (n == 0) return;
    const std::size_t size = current_pool_size();
    Loop loop{run, context, n, std::min(n, kPiecesPerThread * size), size - 1};
    State& s = state();
    std::unique_lock lock(s.mutex);
    if (loop.pieces > 1 && loop.helpers_allowed > 0) {
        s.open.push_back(&loop);
        start_threads(s, std::min(loop.helpers_allowed, loop.pieces - 1));
        s.work.notify_all();
    }
    while (loop.next < loop.pieces) {
        const std::size_t piece = loop.next++;
        lock.unlock();
        run_piece(s, loop, piece, false);
        lock.lock();
    }
    std::erase(s.open, &loop);
    s.finished.wait(lock, [&] { return loop.done == loop.pieces; });
    if (loop.failure) std::rethrow_exception(loop.failure);
}

void enqueue(std::function<void()> fn) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.tasks.push_back(std::move(fn));
    start_threads(s, s.tasks.size());
    s.work.notify_one();
}

}  // namespace api::parallel::plain
