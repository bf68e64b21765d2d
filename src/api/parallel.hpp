// The shared worker pool and the parallel loops built on it.
//
// The pool is a oneTBB task arena created on first use, sized from the
// environment (api/settings.hpp: DOVARURI_NUM_THREADS, then DOVARURI_THREADS,
// then the processors available to the process) and never resized. Loops started from
// inside a pool (or a private pool) run in that pool; nested loops cannot
// deadlock because a waiting pool thread works on the loop it waits for.
// Membership is tracked here, not asked of oneTBB: a thread works for a pool
// exactly while it runs a piece of that pool's work. No piece of pool work
// ever takes the interpreter lock, and no thread waits for a pool while it
// holds that lock.
//
// Which form to use. Every loop runs on the current pool (the shared one
// outside every pool) with the calling run's cancellation token, and raises
// a body's exception again on the calling thread once the loop has stopped.
// "Adaptive" cuts are the pool's own: they change from run to run, so a
// result may depend on an index but never on which indices shared a piece.
// Results that are folded piece by piece (float sums, per-share counts) use
// a form with fixed cuts, and fold in piece order: they then depend on the
// pool size at most, never on timing.
//
//   form                          use it for                      how it cuts the work
//   ----------------------------  ------------------------------  ----------------------------------
//   for_each_index(n, i)          independent items, each         adaptive, pieces of >= 1 index;
//                                 writing its own slots           n == 1 on the calling thread
//   for_each_range(n, lo, hi)     as for_each_index, when a       adaptive, each piece handed over
//                                 piece shares set-up or scratch  whole
//   for_each_index_sized(n,       short loops of known cost       as for_each_index when work >=
//     work, i)                    (coordinate terms)              kPoolWork (2^18), else in index
//                                                                 order on the calling thread
//   for_each_piece(n, piece,      per-piece state whose cuts      fixed: [k*piece, (k+1)*piece);
//     lo, hi)                     show in the result              one piece on the calling thread
//   for_each_share(n, shares,     per-share counts combined in    fixed: `shares` consecutive
//     k, lo, hi)                  share order (counting sorts)    shares [k*n/shares, ...); one
//                                                                 share on the calling thread
//   for_each_index_until<S, E>(   rows that may stop the loop     adaptive, one scratch S a piece
//     n, i, scratch, work)        (an interruption, an error)     (in order on the calling thread
//                                                                 when `work` is below kPoolWork);
//                                                                 the first stop value stored is
//                                                                 returned
//   for_each_piece_until<E>(n,    stoppable pieces whose set-up   index 0 alone on the calling
//     piece, lo, hi)              fails on the first index        thread, then fixed pieces of
//                                                                 [1, n) as for_each_index_until
//   collect(n, i)                 one result per index            as for_each_index; results in
//                                                                 index order
//   collect_chunks(items,         one result per chunk of a       fixed: at most (pool size) chunks
//     start, chunk)               span, folded in chunk order     of chunk_size(n, pool size)
//                                                                 items; results in chunk order
//   concat(pieces, out)           joining per-piece lists         on the calling thread below
//                                                                 kConcatAlone items, else a piece
//                                                                 a task; piece order
//   sort(first, last, less)       sorting on the pool             oneTBB's parallel sort, not
//                                                                 stable: `less` must be total
//   side_by_side(a, b)            two unlike jobs at once         the two pieces of one loop; one
//                                                                 after the other on one thread
//   isolated(fn)                  a divide-and-conquer node that  the waiting thread takes only
//                                 waits for its own loops         pieces of fn's loops
//   in_current_pool(fn),          a whole computation run as      not cut: fn runs as one piece of
//   enter_pool(pool, fn)          pool work (so its loops split)  the pool's work
//
// Two pools beside the shared one:
//   PrivatePool (api/private_pool.hpp)  a call that names its own thread count: an arena of its
//                                       own, entered with enter_pool; its loops stay inside it
//   Team (api/team.hpp)                 many passes of tens of microseconds (the merge loops of
//                                       the matrix linkages): members of the shared pool spin
//                                       for the run and claim the task indices of each pass
//
// In a child forked from a process whose pool ran, every form above runs on
// the plain pool instead (api/plain_pool.hpp): same pool sizes, so the same
// results; its sorts run on the calling thread.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/interrupt.hpp"
#include "api/plain_pool.hpp"
#include "api/result.hpp"

namespace api::parallel {

// Processors available to this process: the affinity mask, reduced to a
// control-group quota where one applies; 1 when unknown.
std::size_t available_processors();

// A pool as the threads working for it see it: its arena (none where the
// loops run on the plain pool, api/plain_pool.hpp) and its size.
struct PoolMark {
    tbb::task_arena* arena;
    std::size_t size;
};

// The pool the calling thread works for (null outside every pool). Set for the
// duration of each piece of pool work, on whichever thread runs it, so that a
// thread belongs to a pool only while it does that pool's work: an external
// thread that once entered an arena is not a pool thread afterwards.
inline thread_local const PoolMark* current_pool = nullptr;

// Installs a pool as the calling thread's pool for a scope.
class PoolScope {
public:
    explicit PoolScope(const PoolMark* pool) noexcept : saved_(current_pool) { current_pool = pool; }
    ~PoolScope() { current_pool = saved_; }
    PoolScope(const PoolScope&) = delete;
    PoolScope& operator=(const PoolScope&) = delete;

private:
    const PoolMark* saved_;
};

// The shared pool, created on first use.
const PoolMark& shared_pool_mark();
std::size_t shared_pool_size();

// Runs fn on one of the shared pool's threads, not waited for (the members
// of a team); fn must not throw.
void start_on_shared_pool(std::function<void()> fn);

// Threads of the pool the calling thread works for, else of the shared pool.
std::size_t current_pool_size();

// True while the calling thread does the work of some pool.
inline bool in_pool() noexcept { return current_pool != nullptr; }

// How a thread that is about to wait for a pool lets go of the interpreter
// lock: `release` returns a handle when this thread held the lock (null
// otherwise) and `retake` takes it back. Installed by the Python layer; the
// pool never waits with the lock held, so a pool thread that is waited for can
// never be stuck behind it.
struct LockHooks {
    void* (*release)();
    void (*retake)(void*);
};
void set_lock_hooks(LockHooks hooks) noexcept;

// The fork handler's part in the child (api/fork_guard.hpp): the pool's
// loops move to the plain pool when the parent's ran on oneTBB, with the
// parent's shared pool size.
void enter_child() noexcept;

// Runs `work` as a piece of `pool`'s work, from a thread outside every pool,
// and returns when it has ended; an exception of the work is raised again
// here. The interpreter lock is released meanwhile. One of the module's own
// threads (api/workers.hpp) enters the arena and takes part in the work; any
// other thread hands the work to one of those and waits, checking the
// interpreter's signals meanwhile if it is the thread that checks them (a
// signal sets the interruption flag, which the work sees at its next
// check).
void run_in_pool(const PoolMark& pool, void (*work)(void*), void* context);

// Runs `fn` inside the current pool: directly while working for a pool,
// otherwise in the shared pool (the caller waits for it).
template <class F>
decltype(auto) in_current_pool(F&& fn) {
    if (in_pool()) return fn();
    return enter_pool(shared_pool_mark(), std::forward<F>(fn));
}

// Runs `fn` as a piece of `pool`'s work from outside every pool and returns
// its result (see run_in_pool).
template <class F>
auto enter_pool(const PoolMark& pool, F&& fn) {
    using R = std::invoke_result_t<F&>;
    const auto* token = current_cancel;
    auto run = [&](auto&& work) {
        auto body = [&] {
            PoolScope scope(&pool);
            CancelScope cancel(token);
            work();
        };
        run_in_pool(pool, [](void* c) { (*static_cast<decltype(body)*>(c))(); }, &body);
    };
    if constexpr (std::is_void_v<R>) {
        run(fn);
    } else {
        std::optional<R> out;
        run([&] { out.emplace(fn()); });
        return std::move(*out);
    }
}

// Calls body(begin, end) over pieces of [0, n) on the current pool (the pool
// splits the range, pieces of at least one index). Every piece runs as the
// current pool's work, with the cancellation token of the thread that
// started the loop. Exceptions are raised again on the calling thread after
// the loop has stopped.
template <class F>
void for_each_range(std::size_t n, F&& body) {
    if (n == 0) return;
    const auto* token = current_cancel;
    in_current_pool([&] {
        const PoolMark* pool = current_pool;
        auto piece = [&](std::size_t begin, std::size_t end) {
            PoolScope scope(pool);
            CancelScope cancel(token);
            body(begin, end);
        };
        if (plain::active()) return plain::for_each_range(n, piece);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1),
                          [&](const tbb::blocked_range<std::size_t>& r) { piece(r.begin(), r.end()); });
    });
}

// Runs fn() so that the calling thread, while it waits inside fn for the
// loops fn starts, takes only pieces of those loops: a thread waiting for one
// node of a divide-and-conquer build could otherwise take up a whole branch
// of another, and the waiting node's continuation would be held back until
// that branch is done.
// (The plain pool's waiting threads take no other work anyway.)
template <class F>
void isolated(F&& fn) {
    if (plain::active()) return fn();
    tbb::this_task_arena::isolate(std::forward<F>(fn));
}

// Calls body(i) for every i in [0, n) on the pool; the pool splits the range
// with a minimum piece of one index. The cancellation token of the calling
// run is visible to the body. Exceptions (failed checks, bad_alloc) are
// raised again on the calling thread after the loop has stopped.
template <class F>
void for_each_index(std::size_t n, F&& body) {
    if (n == 0) return;
    if (n == 1) {
        body(std::size_t{0});
        return;
    }
    for_each_range(n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i != end; ++i) body(i);
    });
}

// Calls body(lo, hi) for the fixed pieces [k * piece, min(n, (k + 1) *
// piece)) of [0, n) on the pool (a body may rely on where the pieces end);
// on the calling thread when [0, n) is one piece.
template <class F>
void for_each_piece(std::size_t n, std::size_t piece, F&& body) {
    if (n == 0) return;
    if (n <= piece) {
        body(std::size_t{0}, n);
        return;
    }
    for_each_range((n + piece - 1) / piece, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) body(k * piece, std::min(n, (k + 1) * piece));
    });
}

// Calls body(share, begin, end) for the `shares` consecutive shares
// [share * n / shares, (share + 1) * n / shares) of [0, n) on the pool (a
// body may rely on where the shares end: per-share counts that are later
// combined in share order); on the calling thread when there is one share.
template <class F>
void for_each_share(std::size_t n, std::size_t shares, F&& body) {
    if (shares <= 1) {
        body(std::size_t{0}, std::size_t{0}, n);
        return;
    }
    for_each_index(shares, [&](std::size_t k) { body(k, k * n / shares, (k + 1) * n / shares); });
}

// Runs first() and second() side by side on the pool (one after the other
// when the pool has one thread), as the two pieces of one loop.
template <class A, class B>
void side_by_side(A&& first, B&& second) {
    for_each_index(2, [&](std::size_t task) {
        if (task == 0) {
            first();
        } else {
            second();
        }
    });
}

// Work (coordinate terms, or steps of like cost) below which a loop runs on
// the calling thread: handing it to the pool and waking the pool's threads
// costs more than the loop, tens of microseconds on a loaded machine.
inline constexpr std::size_t kPoolWork = std::size_t{1} << 18;

// Calls body(i) for every i in [0, n): on the pool (as for_each_index) when
// the loop's whole `work` reaches kPoolWork, else in order on the calling
// thread.
template <class F>
void for_each_index_sized(std::size_t n, std::size_t work, F&& body) {
    if (work >= kPoolWork) return for_each_index(n, std::forward<F>(body));
    for (std::size_t i = 0; i < n; ++i) body(i);
}

// The scratch of a stoppable loop whose rows need none.
struct NoScratch {};

// The stoppable loop: calls row(i, scratch) for every i in [0, n) on the
// current pool until a row returns a stop value (an engaged
// std::optional<E>, such as an interruption); rows not yet begun are then
// skipped, and the first stop value stored is returned (later ones are
// dropped). Each piece of the range gets its own Scratch, so a row reuses
// what the previous row of its piece allocated. The pieces run with the
// cancellation token of the calling run. Exceptions of a row (failed checks,
// bad_alloc) are raised again on the calling thread.
// The loop's whole `work`, when given, below kPoolWork runs the rows in
// order on the calling thread, one scratch for all.
template <class Scratch, class E, class Row>
std::optional<E> for_each_index_until(std::size_t n, Row&& row, std::size_t work = kPoolWork) {
    if (n == 0) return std::nullopt;
    std::atomic<bool> stop{false};
    std::mutex first_mutex;
    std::optional<E> first;
    auto piece = [&](std::size_t begin, std::size_t end) {
        Scratch scratch;
        for (std::size_t i = begin; i != end; ++i) {
            if (stop.load(std::memory_order_relaxed)) return;
            std::optional<E> e = row(i, scratch);
            if (!e) continue;
            {
                std::lock_guard<std::mutex> lock(first_mutex);
                if (!first) first = std::move(e);
            }
            stop.store(true, std::memory_order_relaxed);
            return;
        }
    };
    if (n == 1 || work < kPoolWork) {
        piece(0, n);
    } else {
        for_each_range(n, piece);
    }
    return first;
}

// The stoppable loop over fixed pieces: calls body(begin, end) first for
// index 0 alone on the calling thread (so that a failed check of the set-up
// raises there, as it would in a sequential loop), then for the consecutive
// ranges of `piece` indices of [1, n) on the pool, until a body returns a
// stop value (an engaged std::optional<E>, such as an interruption); ranges
// not yet begun are then skipped and the first stop value is returned. A
// body checks for interruptions as it goes and returns the check's error.
template <class E, class F>
std::optional<E> for_each_piece_until(std::size_t n, std::size_t piece, F&& body) {
    if (n == 0) return std::nullopt;
    if (auto e = body(std::size_t{0}, std::size_t{1})) return e;
    const std::size_t rest = n - 1;
    const std::size_t pieces = (rest + piece - 1) / piece;
    return for_each_index_until<NoScratch, E>(pieces, [&](std::size_t k, NoScratch&) {
        return body(1 + k * piece, 1 + std::min(rest, (k + 1) * piece));
    });
}

// Sorts [first, last) by `less` on the current pool. The sort is not
// stable: `less` must order the items totally (or leave unordered only items
// that are indistinguishable), so that the result is the one order it defines
// whatever the pool size.
// On the plain pool the calling thread sorts alone (the order is the same).
template <class It, class Less>
void sort(It first, It last, Less less) {
    if (plain::active()) return std::sort(first, last, less);
    in_current_pool([&] { tbb::parallel_sort(first, last, less); });
}

// Calls fn(i) for every i in [0, n) on the pool and collects the results in
// index order.
template <class F>
auto collect(std::size_t n, F&& fn) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
    using R = std::invoke_result_t<F&, std::size_t>;
    std::vector<std::optional<R>> slots(n);
    for_each_index(n, [&](std::size_t i) { slots[i].emplace(fn(i)); });
    std::vector<R> out;
    out.reserve(n);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

// Items a concat copies on the calling thread; more are copied on the pool,
// a piece a task.
inline constexpr std::size_t kConcatAlone = 16384;

// Joins `pieces` end to end into `out` (what it held is replaced), in
// piece order.
template <class T>
void concat(const std::vector<std::vector<T>>& pieces, std::vector<T>& out) {
    std::vector<std::size_t> at(pieces.size() + 1, 0);
    for (std::size_t k = 0; k < pieces.size(); ++k) at[k + 1] = at[k] + pieces[k].size();
    out.resize(at.back());
    auto copy = [&](std::size_t k) { std::copy(pieces[k].begin(), pieces[k].end(), out.begin() + at[k]); };
    if (at.back() < kConcatAlone) {
        for (std::size_t k = 0; k < pieces.size(); ++k) copy(k);
    } else {
        for_each_index(pieces.size(), copy);
    }
}

// The chunk size of collect_chunks: max(1, ceil(n / t)).
inline std::size_t chunk_size(std::size_t n, std::size_t threads) {
    std::size_t c = threads == 0 ? n : (n + threads - 1) / threads;
    return c == 0 ? 1 : c;
}

// Cuts `items` into at most (pool size) contiguous chunks and calls
// fn(start, chunk) once per chunk; returns one result per chunk, in chunk
// order, whatever order the chunks ran in. fn may update its own chunk.
template <class Item, class F>
auto collect_chunks(std::span<Item> items, F&& fn)
    -> std::vector<std::invoke_result_t<F&, std::size_t, std::span<Item>>> {
    const std::size_t n = items.size();
    const std::size_t c = chunk_size(n, current_pool_size());
    const std::size_t chunks = (n + c - 1) / c;
    return collect(chunks, [&](std::size_t k) {
        std::size_t start = k * c;
        std::size_t end = std::min(start + c, n);
        return fn(start, items.subspan(start, end - start));
    });
}

}  // namespace api::parallel
