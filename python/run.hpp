// Running a computation on one worker thread while the calling thread waits
// with the interpreter lock released and watches for signals.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "api/working_blocks.hpp"
#include "api/interrupt.hpp"
#include "errors.hpp"

namespace py {

namespace detail {

// What the calling thread and the worker share for one run.
struct RunShared {
    std::atomic<bool> cancel{false};
};

// Hands `work` to one of the module's worker threads (api/workers.hpp) and
// polls: releases the lock, waits at most 10 ms, retakes it, then either
// returns once the work has ended or checks the interpreter's signals. On a
// signal the run's token and the process-wide flag are set, the end of the
// work is awaited with the lock released, and the signal's exception is
// returned. Returns nothing when the work ended.
std::optional<PyErr> run_on_worker(RunShared& shared, std::function<void()> work);

}  // namespace detail

// The interpreter's signal check as the core's interruption checks call it:
// takes the lock unless this thread holds it already; skips the check before
// initialisation and during finalisation. On a signal returns the text
// "ClassName: message" and keeps the exception for this thread, so that the
// entry can raise it again (a keyboard interrupt stays KeyboardInterrupt).
std::optional<std::string> signal_check();

// Takes the exception that signal_check() kept on this thread, if any.
std::optional<PyErr> take_kept_signal();

// The signal seen during a call that has just ended: the one a check of the
// call kept, else one that arrived after the call's last check (the
// interpreter's handlers run now). Nothing when no signal came.
std::optional<PyErr> signal_seen_during_call();

// The worker's failure outside its own error values, with its report (the
// failed check's text and place) when it has one.
struct Panicked {
    std::vector<std::string> notes;
};

// What a failure that escaped the computation says about itself.
Panicked panic_report() noexcept;

// Runs `computation` (returning api::Result<R>) on a worker thread. A value
// comes back as the value, an error value (or the error an api::Interrupted
// carries) as the matching Python exception, a failed internal assertion on the worker (or its pool tasks) as
// RuntimeError "worker thread panicked" with the assertion's report as a
// note, a signal seen during the run as its own exception (even when the
// computation ended with a value: that value is dropped).
template <class F>
auto run_interruptible(F&& computation) -> PyResult<typename std::invoke_result_t<F&>::value_type> {
    using R = typename std::invoke_result_t<F&>::value_type;
    detail::RunShared shared;
    std::variant<std::monostate, R, api::Error, Panicked> outcome;
    auto work = [&] {
        api::CancelScope scope(&shared.cancel);
        const auto started = std::chrono::steady_clock::now();
        struct GiveBack {
            std::chrono::steady_clock::time_point started;
            ~GiveBack() { api::give_back_after_call(std::chrono::steady_clock::now() - started); }
        } give_back{started};
        try {
            auto r = computation();
            if (r) {
                outcome.template emplace<1>(std::move(r).value());
            } else {
                outcome.template emplace<2>(std::move(r).error());
            }
        } catch (const api::Interrupted& e) {
            outcome.template emplace<2>(e.error());
        } catch (const std::bad_alloc& e) {
            outcome.template emplace<2>(api::Error::memory(api::allocation_failure_text(e)));
        } catch (...) {
            outcome.template emplace<3>(panic_report());
        }
    };
    take_kept_signal();  // a signal kept by an earlier call is not this call's
    api::interrupt_setup();
    api::SignalCheckScope mark(&shared.cancel);
    if (auto signal = detail::run_on_worker(shared, work)) {
        // The worker failed after the caller stopped waiting for its result:
        // that failure, not the signal, is the call's outcome.
        if (outcome.index() == 3)
            api::fail_check("a scoped thread panicked", std::get<3>(std::move(outcome)).notes, __FILE__, __LINE__);
        return std::move(*signal);
    }
    // A signal that came during the last wait is this run's too (a failed
    // assertion of the worker stays the outcome).
    if (outcome.index() != 3)
        if (auto signal = signal_seen_during_call()) return std::move(*signal);
    switch (outcome.index()) {
        case 1: return std::get<1>(std::move(outcome));
        case 2: return from_core(std::get<2>(outcome));
        default: {
            PyErr err = PyErr::lazy(PyExc_RuntimeError, "worker thread panicked").as_internal_failure();
            for (std::string& note : std::get<3>(outcome).notes) err.with_note(std::move(note));
            return err;
        }
    }
}

// The pool's hooks for letting go of the interpreter lock while a thread waits
// for pool work (see api::parallel::set_lock_hooks).
void install_pool_lock_hooks() noexcept;

// Records the interpreter's main thread (the one whose signals the module's
// calls check); false with the error set when it cannot.
bool record_main_thread();

// Registers the module's fork handlers (api/fork_guard.hpp); warns (a
// RuntimeWarning) when the C library refuses them. False with the error set
// when the warning was raised as an error.
bool install_fork_handlers();

// Runs `computation` (returning api::Result<R>) on the calling thread with
// the interpreter lock released, after clearing the interruption state and
// marking this thread as the one that checks signals. A signal seen during
// the call raises its own exception (KeyboardInterrupt stays
// KeyboardInterrupt), whatever the computation returned: a value computed
// after the signal was seen is dropped. Otherwise an error value (or the
// error an api::Interrupted carries) becomes the matching Python exception.
// A failed internal assertion propagates with the lock taken back.
template <class F>
auto run_in_place(F&& computation) -> PyResult<typename std::invoke_result_t<F&>::value_type> {
    using R = typename std::invoke_result_t<F&>::value_type;
    take_kept_signal();  // a signal kept by an earlier call is not this call's
    api::interrupt_setup();
    std::atomic<bool> cancel{false};
    std::optional<api::Result<R>> outcome;
    try {
        api::SignalCheckScope mark(&cancel);
        api::CancelScope scope(&cancel);
        GilRelease released;
        const auto started = std::chrono::steady_clock::now();
        try {
            outcome.emplace(computation());
        } catch (const api::Interrupted& e) {
            outcome.emplace(e.error());
        }
        api::give_back_after_call(std::chrono::steady_clock::now() - started);
    } catch (...) {
        take_kept_signal();  // the failure is the call's outcome: a kept signal goes with it
        throw;
    }
    if (auto signal = signal_seen_during_call()) return std::move(*signal);
    if (*outcome) return std::move(*outcome).value();
    return from_core(outcome->error());
}

// run_in_place for a computation that checks as it goes: compute(checks)
// gives the value, and one that its api::WorkChecks stopped returns the
// interruption instead.
template <class F>
auto run_checked(F&& compute) -> PyResult<std::invoke_result_t<F&, api::WorkChecks&>> {
    using R = std::invoke_result_t<F&, api::WorkChecks&>;
    return run_in_place([&]() -> api::Result<R> {
        api::WorkChecks checks;
        R r = compute(checks);
        if (auto e = checks.error()) return *std::move(e);
        return r;
    });
}

}  // namespace py
