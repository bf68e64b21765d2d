// A team of the shared pool's threads that stay on call for the many short
// parallel passes of one run (the merge loops of the matrix linkages).
//
// The matrix algorithms make one or two passes over the active slots per
// merge, each a few tens of microseconds of memory-bound work. Handing each
// pass to the pool as a new parallel loop costs about as much as the pass
// itself, because idle pool threads go to sleep between loops. A team keeps
// a few pool threads spinning for the life of one run instead: a pass is
// published by bumping a ticket, and every member (the calling thread
// included) claims task indices until none is left.
//
// The calling thread never waits for a member to start: tasks are claimed,
// not assigned, so a pass finishes even when no member ever runs (a busy
// pool). Members share the team's state through a shared pointer, so one
// that starts after the team is gone finds the stop mark and leaves.
//
// On a machine with more runnable threads than processors, a member can be
// descheduled while it holds a task, and the pass waits for it. The team
// therefore watches how long the caller waits for the last tasks after its
// own: when that wait keeps exceeding the caller's own work, fewer members
// take part (down to none), and the width grows back slowly while passes
// run smoothly. Which thread computes a task never changes its result.
//
// A team is made only on the module's own threads (a computation handed to
// a worker, or pool work): queuing its members in the shared pool's arena
// makes oneTBB register the thread that queues them, which an interpreter
// thread must never be (api/workers.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "api/parallel.hpp"
#include "api/result.hpp"

namespace api::parallel {

class Team {
public:
    // A team of up to `members` threads besides the caller (none when 0).
    explicit Team(std::size_t members) : members_(members), state_(std::make_shared<State>()) {
        state_->width.store(members, std::memory_order_relaxed);
        if (members == 0) return;
        for (std::size_t i = 1; i <= members; ++i) {
            start_on_shared_pool([state = state_, i] { serve(*state, i); });
        }
    }

    ~Team() { state_->stop.store(true, std::memory_order_release); }

    // Threads that take part in a pass, the caller included.
    std::size_t size() const noexcept { return members_ + 1; }

    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

    // Calls job(task) for every task in [0, count) on the team and returns
    // when all have run. The first exception of a task is raised here.
    template <class F>
    void run(std::size_t count, F& job) {
        if (count == 0) return;
        VN_CHECK(count < kClosed, "too many tasks for one pass");
        State& s = *state_;
        const std::uint64_t generation = (s.ticket.load(std::memory_order_relaxed) >> 32) + 1;
        // Close the last pass before its fields change: a member that read the
        // ticket of the last pass (every task claimed) and then reads the new
        // task count must not be able to claim with its old ticket.
        s.ticket.store((generation << 32) | kClosed, std::memory_order_relaxed);
        // Released, so that a member that reads any new field also sees the
        // closed ticket when it tries to claim.
        s.invoke.store([](void* ctx, std::size_t task) { (*static_cast<F*>(ctx))(task); }, std::memory_order_release);
        s.ctx.store(&job, std::memory_order_release);
        s.count.store(count, std::memory_order_release);
        s.done.store(0, std::memory_order_relaxed);
        const auto start = Clock::now();
        s.ticket.store(generation << 32, std::memory_order_release);
        work(s, generation);
        const auto own = Clock::now();
        // A member that holds a task may have lost its processor; after a
        // short spin the caller gives its own away so that member can finish.
        for (std::size_t spins = 0; s.done.load(std::memory_order_acquire) < count; ++spins) {
            if (spins < 4096) {
                pause();
            } else {
                std::this_thread::yield();
            }
        }
        adapt(own - start, Clock::now() - own);
        if (s.failure) {
            std::exception_ptr e = std::exchange(s.failure, nullptr);
            std::rethrow_exception(e);
        }
    }

private:
    using Clock = std::chrono::steady_clock;

    // The task field of a ticket while a pass is being set up.
    static constexpr std::uint64_t kClosed = 0xffffffffu;

    // Narrows the team after passes in which the caller waited for the last
    // tasks longer than its own work took; widens it again, one member at a
    // time, after a long run of passes without such waits.
    void adapt(Clock::duration own, Clock::duration wait) noexcept {
        State& s = *state_;
        const bool slow = wait > own + own && wait > std::chrono::microseconds(20);
        std::size_t width = s.width.load(std::memory_order_relaxed);
        if (slow) {
            calm_ = 0;
            if (++slow_ >= 4) {
                slow_ = 0;
                s.width.store(width / 2, std::memory_order_relaxed);
            }
        } else if (++calm_ >= 256) {
            calm_ = 0;
            slow_ = 0;
            if (width < members_) s.width.store(width + 1, std::memory_order_relaxed);
        }
    }

    struct State {
        // High 32 bits: the pass; low 32 bits: the next task to claim, or
        // kClosed while the pass is being set up.
        std::atomic<std::uint64_t> ticket{0};
        std::atomic<std::size_t> done{0};
        std::atomic<bool> stop{false};
        // Members with a number above this take no tasks.
        std::atomic<std::size_t> width{0};
        // The pass: written before its ticket is published, read by members
        // after they see the ticket.
        std::atomic<void (*)(void*, std::size_t)> invoke{nullptr};
        std::atomic<void*> ctx{nullptr};
        std::atomic<std::size_t> count{0};
        std::mutex failure_mutex;
        std::exception_ptr failure;
    };

    static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    // Claims and runs tasks of pass `generation` until none is left.
    static void work(State& s, std::uint64_t generation) {
        for (;;) {
            std::uint64_t t = s.ticket.load(std::memory_order_acquire);
            if ((t >> 32) != generation) return;
            // Read the pass before claiming: a successful claim proves that
            // these are the fields of this pass, which stay until it is done.
            void (*invoke)(void*, std::size_t) = s.invoke.load(std::memory_order_acquire);
            void* ctx = s.ctx.load(std::memory_order_acquire);
            const std::size_t count = s.count.load(std::memory_order_acquire);
            const std::size_t task = static_cast<std::uint32_t>(t);
            if (task == kClosed || task >= count) return;
            if (!s.ticket.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) continue;
            try {
                invoke(ctx, task);
            } catch (...) {
                std::lock_guard<std::mutex> lock(s.failure_mutex);
                if (!s.failure) s.failure = std::current_exception();
            }
            s.done.fetch_add(1, std::memory_order_acq_rel);
        }
    }

    // Member `number` (from 1): waits for passes until the stop mark.
    static void serve(State& s, std::size_t number) {
        PoolScope pool(&shared_pool_mark());
        std::uint64_t seen = 0;
        std::size_t idle = 0;
        while (!s.stop.load(std::memory_order_acquire)) {
            const bool taking_part = number <= s.width.load(std::memory_order_relaxed);
            const std::uint64_t t = s.ticket.load(std::memory_order_acquire);
            const std::uint64_t generation = t >> 32;
            if (generation != seen && (t & kClosed) != kClosed) {
                if (taking_part) work(s, generation);
                seen = generation;
                idle = 0;
                continue;
            }
            // Spin briefly between passes; a member left out of the team, or
            // one that waited long, gives its processor away.
            if (taking_part && ++idle < 4096) {
                pause();
            } else {
                std::this_thread::yield();
            }
        }
    }

    std::size_t members_;
    std::shared_ptr<State> state_;
    std::size_t slow_ = 0;
    std::size_t calm_ = 0;
};

}  // namespace api::parallel
