// Interruption of long computations.
//
// A process-wide flag stops every computation running when a signal is seen;
// in addition each interruptible run owns a cancellation token, so that an
// interrupt of one call is never lost because another call started (and
// cleared the process-wide flag) in the meantime. Long loops call one of the
// two checks below, interruption() or interrupted_now(), at iteration and
// chunk boundaries; check_interrupted() is the primitive under them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "api/result.hpp"

namespace api {

// The process-wide flag: set by an interruption, cleared by every set-up.
inline std::atomic<std::uint8_t> interrupt_flag{0};
// Wall-clock milliseconds of the last signal check by check_interrupted.
inline std::atomic<std::uint64_t> last_signal_check_ms{0};
// Set on the thread that may check the interpreter's signals, for the length
// of one call (see SignalCheckScope).
inline thread_local bool signal_check_thread = false;
// The cancellation token of the call that marked this thread, set with the
// flag when this thread sees a signal.
inline thread_local std::atomic<bool>* signal_check_token = nullptr;

// The cancellation token of the run this thread works for (null outside runs).
// Pool tasks inherit the token of the thread that started the loop.
inline thread_local const std::atomic<bool>* current_cancel = nullptr;

// Installs a run's token on this thread for a scope.
class CancelScope {
public:
    explicit CancelScope(const std::atomic<bool>* token) noexcept : saved_(current_cancel) {
        current_cancel = token;
    }
    ~CancelScope() { current_cancel = saved_; }
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    const std::atomic<bool>* saved_;
};

// True when the process-wide flag or this run's token is set.
inline bool interrupt_requested() noexcept {
    if (interrupt_flag.load(std::memory_order_relaxed) != 0) return true;
    const auto* token = current_cancel;
    return token != nullptr && token->load(std::memory_order_relaxed);
}

// The set-up of an interruptible computation: clears the flag and the time of
// the last signal check.
void interrupt_setup() noexcept;

// Marks the calling thread as the one that checks the interpreter's signals
// for one call, with that call's cancellation token; the mark (and token) the
// thread had before come back at the end of the scope, so that a thread is
// never left marked after its call.
class SignalCheckScope {
public:
    explicit SignalCheckScope(std::atomic<bool>* token) noexcept
        : saved_mark_(signal_check_thread), saved_token_(signal_check_token) {
        signal_check_thread = true;
        signal_check_token = token;
    }
    ~SignalCheckScope() {
        signal_check_thread = saved_mark_;
        signal_check_token = saved_token_;
    }
    SignalCheckScope(const SignalCheckScope&) = delete;
    SignalCheckScope& operator=(const SignalCheckScope&) = delete;

private:
    bool saved_mark_;
    std::atomic<bool>* saved_token_;
};

// The interpreter's signal check, installed by the Python layer: returns an
// error text ("KeyboardInterrupt: ") when a signal handler raised.
using SignalChecker = std::optional<std::string> (*)();
void set_signal_checker(SignalChecker checker) noexcept;

// "interrupted" once the flag (or the run's token) is set; on the marked
// thread also the interpreter's signals, at most once every 50 ms.
std::optional<std::string> check_interrupted();

// The two interruption checks of a computation; every loop uses one of them.
//
// interruption(): check_interrupted() as the error a computation returns (a
// RuntimeError with its text), or nothing. The usual check at a loop or
// phase boundary, on any thread; on the thread that watches the signals it
// also polls them:
//     if (auto e = api::interruption()) return *e;
inline std::optional<Error> interruption() {
    if (auto text = check_interrupted()) return Error::runtime(std::move(*text));
    return std::nullopt;
}

// interrupted_now(): the flag (or the run's token) alone, never the
// interpreter's signals: the cheap check before each row of a parallel
// search, so that no row starts after an interruption.
inline std::optional<Error> interrupted_now() {
    if (interrupt_requested()) return Error::interrupted();
    return std::nullopt;
}

// The interruption of one computation whose pieces run on many threads (a
// tree build): the first check that finds one is kept, so that every later
// check of the computation says stop, even after another call's set-up has
// cleared the process-wide flag, and the computation returns the error
// however its pieces ended. Checks belong at node and chunk boundaries.
class StopLatch {
public:
    // True once an interruption has been seen by this or an earlier check.
    bool stop() {
        if (stopped_.load(std::memory_order_acquire)) return true;
        auto text = check_interrupted();
        if (!text) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!text_) text_ = std::move(*text);
        stopped_.store(true, std::memory_order_release);
        return true;
    }

    // True once a check has stopped the computation (no new check).
    bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }

    // The interruption as the error the computation returns, or nothing
    // when no check stopped it.
    std::optional<Error> error() const {
        if (!stopped()) return std::nullopt;
        std::lock_guard<std::mutex> lock(mutex_);
        return Error::runtime(*text_);
    }

private:
    std::atomic<bool> stopped_{false};
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
};

// The throttled interruption checks of one computation: ask a stop latch
// once every so many units of work, and once it has said stop, answer stop
// at once ever after, so that every loop of the computation ends at its
// next check. The computation then returns whatever it holds, and the
// caller returns error() instead.
//
// Two forms of asking:
// - `checks(work)` counts `work` units (distance reads, pairs of rows,
//   points) done on one thread: it asks at its first count and then once
//   `per_check` units have been counted since the last ask (and answers
//   stop at once when the latch has stopped meanwhile).
// - `checks.at(i)`, asked at row i of a loop, asks at rows per_check - 1,
//   2 * per_check - 1, ... (never in a shorter loop). It keeps no count, so
//   the threads of one computation may share one set of checks for it.
// The checks own their latch, or share the latch of a computation whose
// pieces run on many threads (each thread then counts with its own checks
// over that latch, and a stop seen by any of them stops all).
class WorkChecks {
public:
    // 2^16 units: well under a millisecond of distance reads.
    static constexpr std::uint64_t kWorkPerCheck = std::uint64_t{1} << 16;

    explicit WorkChecks(std::uint64_t per_check = kWorkPerCheck) noexcept
        : shared_(nullptr), per_check_(per_check), done_(per_check) {}
    WorkChecks(StopLatch& shared, std::uint64_t per_check) noexcept
        : shared_(&shared), per_check_(per_check), done_(per_check) {}
    WorkChecks(const WorkChecks&) = delete;
    WorkChecks& operator=(const WorkChecks&) = delete;

    bool operator()(std::uint64_t work) {
        if (stopped()) return true;
        done_ += work;
        if (done_ < per_check_) return false;
        done_ = 0;
        stopped_ = latch().stop();
        return stopped_;
    }

    bool at(std::size_t i) const { return (i + 1) % per_check_ == 0 && latch().stop(); }

    // True once an ask of these checks (or, over a shared latch, of any
    // thread) has said stop; asks nothing.
    bool stopped() const noexcept { return stopped_ || latch().stopped(); }
    // The interruption as the error the computation returns, or nothing.
    std::optional<Error> error() const { return latch().error(); }

private:
    StopLatch& latch() const noexcept { return shared_ != nullptr ? *shared_ : own_; }

    mutable StopLatch own_;
    StopLatch* shared_;
    std::uint64_t per_check_;
    std::uint64_t done_;
    bool stopped_ = false;
};

// Thrown by a computation that meets an interruption where it has no error
// to return (a search whose index's nodes were being built when the run was
// interrupted): carries the interruption as the error the computation would
// have returned. The run layer takes it for that error, which the signal
// seen during the call then replaces, as it does for every other stop.
class Interrupted : public std::exception {
public:
    explicit Interrupted(Error error) : error_(std::move(error)) {}
    const char* what() const noexcept override { return "interrupted"; }
    const Error& error() const noexcept { return error_; }

private:
    Error error_;
};

// The flag test, then the interpreter's signal check without throttling.
std::optional<std::string> check_signals_with_gil();

// Milliseconds since the Unix epoch on the wall clock (0 before 1970).
std::uint64_t wall_clock_ms() noexcept;

}  // namespace api
