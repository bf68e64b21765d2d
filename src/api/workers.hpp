// The module's own threads, which run work handed over by other threads.
//
// An interpreter thread never enters the pool itself: oneTBB registers every
// thread that hands it work, for as long as that thread lives. Work for the pool,
// and each computation that runs away from the calling thread, goes to one
// of these threads instead. They are kept ready between calls (up to the
// pool's size of idle ones; more are started when several calls run at
// once, and end once idle a while), so a small call pays a wake-up, not a
// thread start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace api::workers {

// One piece of work handed to a worker, and its end. Lives on the stack of
// the thread that hands it over, which waits for it to end before the piece
// goes away.
class Job {
public:
    Job(void (*run)(void*), void* context) noexcept : run_(run), context_(context) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Waits at most `wait` for the end; true once the work has ended.
    bool wait_for(std::chrono::milliseconds wait);
    // Waits for the end.
    void wait();

private:
    friend struct Runner;
    // Marks the work ended and wakes the thread that waits for it.
    void finish() noexcept;

    void (*run_)(void*);
    void* context_;
    std::mutex mutex_;
    std::condition_variable ended_cv_;
    bool ended_ = false;
};

// Hands `job` to a worker thread, started when none is idle; the thread that
// hands it over waits for its end. Workers run with DOVARURI_MIN_STACK bytes
// of stack, else 4 MiB, as the pool's threads. A worker idle for
// kIdleRetire while more than the pool's size of workers are idle ends. The
// work must not throw: it keeps its own failure. Throws std::system_error
// when no thread can be started.
void start(Job& job);

// How long a worker beyond those kept waits for work before it ends.
inline constexpr std::chrono::milliseconds kIdleRetire{1000};

// True on the module's own threads (workers and the pool's threads): the
// ones that may enter the pool directly.
bool own_thread() noexcept;
// Marks the calling thread as one of the module's own (a pool's thread).
void mark_own_thread() noexcept;

// Starts a detached thread of the module's (DOVARURI_MIN_STACK bytes of
// stack, else 4 MiB)
// running main(arg); the error number when none can be started, else 0.
int start_thread(void* (*main)(void*), void* arg) noexcept;

// Reads the settings the workers follow, so that no later first use reads
// them while a fork is under way.
void read_settings();

// In a child made by fork: forgets the workers, which did not come over.
void forget_in_child() noexcept;

}  // namespace api::workers
