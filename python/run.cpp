#include "run.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "api/fork_guard.hpp"
#include "api/parallel.hpp"
#include "api/workers.hpp"

namespace py {

namespace {

thread_local PyObject* kept_signal = nullptr;

// The interpreter's main thread: the only one on which its signal handlers
// run (elsewhere PyErr_CheckSignals does nothing), and the one that
// finalizes it. 0 until the module records it.
std::atomic<unsigned long> main_thread_ident{0};

bool on_main_thread() noexcept {
    return PyThread_get_thread_ident() == main_thread_ident.load(std::memory_order_relaxed);
}

}  // namespace

bool record_main_thread() {
    PyObject* threading = PyImport_ImportModule("threading");
    if (threading == nullptr) return false;
    PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr);
    PyObject* ident = main ? PyObject_GetAttrString(main, "ident") : nullptr;
    unsigned long value = ident ? PyLong_AsUnsignedLong(ident) : 0;
    Py_XDECREF(ident);
    Py_XDECREF(main);
    Py_DECREF(threading);
    if (PyErr_Occurred()) return false;
    main_thread_ident.store(value, std::memory_order_relaxed);
    return true;
}

namespace detail {

std::optional<PyErr> run_on_worker(RunShared& shared, std::function<void()> work) {
    api::workers::Job job([](void* w) { (*static_cast<std::function<void()>*>(w))(); }, &work);
    try {
        api::workers::start(job);
    } catch (const std::system_error& e) {
        api::fail_check(std::string("failed to spawn thread: ") + std::strerror(e.code().value()), __FILE__,
                        __LINE__);
    }
    // Waits for the worker with the interpreter lock released, so that a
    // worker (or a pool task) waiting for the lock can still finish.
    auto join = [&] {
        GilRelease released;
        job.wait();
    };
    try {
        if (!on_main_thread()) {
            // No signal handler runs on this thread: nothing to poll for.
            join();
            return std::nullopt;
        }
        for (;;) {
            bool finished;
            {
                GilRelease released;
                finished = job.wait_for(std::chrono::milliseconds(10));
            }
            if (finished) return std::nullopt;
            if (PyErr_CheckSignals() == -1) {
                shared.cancel.store(true, std::memory_order_relaxed);
                api::interrupt_flag.store(1, std::memory_order_relaxed);
                PyErr err = fetch_error();
                join();
                return err;
            }
        }
    } catch (...) {
        shared.cancel.store(true, std::memory_order_relaxed);
        api::interrupt_flag.store(1, std::memory_order_relaxed);
        join();
        throw;
    }
}

}  // namespace detail

std::optional<std::string> signal_check() {
    bool took_lock = false;
    PyGILState_STATE state{};
    // Signal handlers run on the main thread only; a check elsewhere would
    // take the lock for nothing (and, at finalization, be ended inside it).
    if (!on_main_thread()) return std::nullopt;
    if (lock_holder_count > 0) {
        // This thread holds the lock already.
    } else if (lock_holder_count < 0 || !Py_IsInitialized() || interpreter_finalizing()) {
        return std::nullopt;
    } else {
        state = PyGILState_Ensure();
        took_lock = true;
    }
    ++lock_holder_count;
    std::optional<std::string> text;
    if (PyErr_CheckSignals() == -1) {
        PyObject* exc = take_raised_exception();
        if (exc == nullptr) {
            text = "SystemError: attempted to fetch exception but none was set";
        } else {
            std::string name = type_qualname(exc);
            auto message = str_of(exc);
            text = message ? name + ": " + *message : name + ": <exception str() failed>";
            Py_XDECREF(kept_signal);
            kept_signal = exc;
        }
    }
    --lock_holder_count;
    if (took_lock) PyGILState_Release(state);
    return text;
}

namespace {

void* release_lock_for_pool() {
    if (lock_holder_count <= 0) return nullptr;
    return new GilRelease();
}

void retake_lock_after_pool(void* handle) { delete static_cast<GilRelease*>(handle); }

}  // namespace

void install_pool_lock_hooks() noexcept {
    api::parallel::set_lock_hooks({&release_lock_for_pool, &retake_lock_after_pool});
}

bool install_fork_handlers() {
    // The list of deferred releases must be whole in a child.
    if (api::fork_guard::install() && hold_across_fork_deferred_releases()) return true;
    // A child of this process would run on the parent's pool state.
    return PyErr_WarnEx(PyExc_RuntimeWarning,
                        "dovaruri: the fork handlers could not be registered; a process forked from this one "
                        "must not call the module once this process has made a pooled call",
                        1) == 0;
}

std::optional<PyErr> signal_seen_during_call() {
    if (auto kept = take_kept_signal()) return kept;
    if (PyErr_CheckSignals() == -1) return fetch_error();
    return std::nullopt;
}

Panicked panic_report() noexcept {
    try {
        try {
            throw;
        } catch (const api::InternalError& e) {
            return Panicked{api::failure_notes(e)};
        } catch (const std::exception& e) {
            return Panicked{{std::string("failed with an exception: ") + e.what()}};
        }
    } catch (...) {
        // An exception of another kind, or no memory for the report.
    }
    return {};
}

std::optional<PyErr> take_kept_signal() {
    if (kept_signal == nullptr) return std::nullopt;
    PyObject* exc = kept_signal;
    kept_signal = nullptr;
    return PyErr::from_object(PyRef::steal(exc));
}

}  // namespace py
