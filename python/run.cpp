#include "run.hpp"

#include <pthread.h>

#include <climits>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "api/parallel.hpp"
#include "api/settings.hpp"

namespace py {

namespace {

thread_local PyObject* kept_signal = nullptr;

std::size_t worker_stack_size() {
    static const std::size_t size = [] {
        return api::settings::min_stack_bytes().value_or(std::size_t{2} * 1024 * 1024);
    }();
    return size;
}

void* worker_main(void* arg) {
    auto* work = static_cast<std::function<void()>*>(arg);
    (*work)();
    return nullptr;
}

}  // namespace

namespace detail {

std::optional<PyErr> run_on_worker(RunShared& shared, std::function<void()> work) {
    std::function<void()> body = [&] {
        work();
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.finished = true;
        shared.woken.notify_all();
    };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    std::size_t stack = std::max<std::size_t>(worker_stack_size(), PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attr, stack);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, &worker_main, &body);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        api::fail_check(std::string("failed to spawn thread: ") + std::strerror(rc), __FILE__, __LINE__);
    }
    // Joins the worker with the interpreter lock released, so that a worker
    // (or a pool task) waiting for the lock can still finish.
    auto join = [&] {
        GilRelease released;
        pthread_join(thread, nullptr);
    };
    try {
        for (;;) {
            bool finished;
            {
                GilRelease released;
                std::unique_lock<std::mutex> lock(shared.mutex);
                finished = shared.woken.wait_for(lock, std::chrono::milliseconds(10),
                                                 [&] { return shared.finished; });
            }
            if (finished) {
                join();
                return std::nullopt;
            }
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
