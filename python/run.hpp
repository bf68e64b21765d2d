// Running a computation on one worker thread while the calling thread waits
// with the interpreter lock released and watches for signals.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <variant>

#include "api/interrupt.hpp"
#include "errors.hpp"

namespace py {

namespace detail {

// What the calling thread and the worker share for one run.
struct RunShared {
    std::mutex mutex;
    std::condition_variable woken;
    bool finished = false;
    std::atomic<bool> cancel{false};
};

// Starts `work` on a new thread (default stack size, or DOVARURI_MIN_STACK
// bytes) and polls: releases the lock, waits at most 10 ms, retakes it, then
// either joins the finished worker or checks the interpreter's signals. On a
// signal the run's token and the process-wide flag are set, the worker is
// joined with the lock released, and the signal's exception is returned.
// Returns nothing when the worker finished.
std::optional<PyErr> run_on_worker(RunShared& shared, std::function<void()> work);

}  // namespace detail

// The worker's failure outside its own error values.
struct Panicked {};

// Runs `computation` (returning api::Result<R>) on a worker thread. A value
// comes back as the value, an error value as the matching Python exception,
// a failed internal assertion on the worker (or its pool tasks) as
// RuntimeError "worker thread panicked", a signal as its own exception.
template <class F>
auto run_interruptible(F&& computation) -> PyResult<typename std::invoke_result_t<F&>::value_type> {
    using R = typename std::invoke_result_t<F&>::value_type;
    detail::RunShared shared;
    std::variant<std::monostate, R, api::Error, Panicked> outcome;
    auto work = [&] {
        api::CancelScope scope(&shared.cancel);
        try {
            auto r = computation();
            if (r) {
                outcome.template emplace<1>(std::move(r).value());
            } else {
                outcome.template emplace<2>(std::move(r).error());
            }
        } catch (const std::bad_alloc&) {
            outcome.template emplace<2>(api::Error::memory("out of memory"));
        } catch (...) {
            outcome.template emplace<3>();
        }
    };
    api::interrupt_setup();
    api::SignalCheckScope mark(&shared.cancel);
    if (auto signal = detail::run_on_worker(shared, work)) {
        VN_CHECK(outcome.index() != 3, "a scoped thread panicked");
        return std::move(*signal);
    }
    switch (outcome.index()) {
        case 1: return std::get<1>(std::move(outcome));
        case 2: return from_core(std::get<2>(outcome));
        default: return PyErr::lazy(PyExc_RuntimeError, "worker thread panicked");
    }
}

// Runs `computation` (returning api::Result<R>) on the calling thread with
// the interpreter lock released, after the interruption set-up that marks
// this thread as the one that checks signals. An error value that follows a
// signal seen by the computation raises the signal's own exception; other
// error values raise the matching Python exception. Failed internal
// assertions propagate as exceptions after the lock is retaken.
template <class F>
auto run_in_place(F&& computation) -> PyResult<typename std::invoke_result_t<F&>::value_type>;

// The interpreter's signal check as the core's interruption checks call it:
// takes the lock unless this thread holds it already; skips the check before
// initialisation and during finalisation. On a signal returns the text
// "ClassName: message" and keeps the exception for this thread, so that the
// entry can raise it again (a keyboard interrupt stays KeyboardInterrupt).
std::optional<std::string> signal_check();

// Takes the exception that signal_check() kept on this thread, if any.
std::optional<PyErr> take_kept_signal();

// The pool's hooks for letting go of the interpreter lock while a thread waits
// for pool work (see api::parallel::set_lock_hooks).
void install_pool_lock_hooks() noexcept;

// Runs `computation` (returning api::Result<R>) on the calling thread with
// the interpreter lock released, after clearing the interruption state and
// marking this thread as the one that checks signals. An error value becomes
// the matching Python exception, except that an error caused by a signal
// raises the signal's own exception (KeyboardInterrupt stays
// KeyboardInterrupt). A failed internal assertion propagates with the lock
// taken back.
template <class F>
auto run_in_place(F&& computation) -> PyResult<typename std::invoke_result_t<F&>::value_type> {
    using R = typename std::invoke_result_t<F&>::value_type;
    take_kept_signal();  // a signal kept by an earlier call is not this call's
    api::interrupt_setup();
    std::atomic<bool> cancel{false};
    std::optional<api::Result<R>> outcome;
    {
        api::SignalCheckScope mark(&cancel);
        api::CancelScope scope(&cancel);
        GilRelease released;
        outcome.emplace(computation());
    }
    if (*outcome) return std::move(*outcome).value();
    if (auto signal = take_kept_signal()) return std::move(*signal);
    return from_core(outcome->error());
}

}  // namespace py
