#include "run.hpp"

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

}  // namespace

namespace detail {

std::optional<PyErr> run_on_worker(RunShared& shared, std::function<void()> work) {
    // Marked busy before the hand-over, by this thread (a fork under way is
    // waited for with the lock released), until the work has ended.
    std::optional<api::fork_guard::Busy> busy;
    {
        GilRelease released;
        busy.emplace();
    }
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

namespace {

// The thread that calls fork() holds the interpreter lock when Python's own
// os.fork calls it; a fork from elsewhere (a thread of another library) may
// not.
void* release_lock_for_fork() {
    if (!Py_IsInitialized() || interpreter_finalizing() || PyGILState_Check() == 0) return nullptr;
    return PyEval_SaveThread();
}

void retake_lock_after_fork(void* handle) { PyEval_RestoreThread(static_cast<PyThreadState*>(handle)); }

}  // namespace

void install_fork_handlers() noexcept {
    api::fork_guard::install({&release_lock_for_fork, &retake_lock_after_fork});
}

namespace {

PyObject* before_fork(PyObject*, PyObject*) {
    api::fork_guard::prepare_in_interpreter();
    Py_RETURN_NONE;
}

PyObject* after_fork_in_parent(PyObject*, PyObject*) {
    api::fork_guard::after_in_interpreter_parent();
    Py_RETURN_NONE;
}

PyMethodDef before_fork_def = {"_before_fork", &before_fork, METH_NOARGS, nullptr};
PyMethodDef after_fork_def = {"_after_fork_in_parent", &after_fork_in_parent, METH_NOARGS, nullptr};

}  // namespace

bool register_before_fork() {
    PyObject* os = PyImport_ImportModule("os");
    if (os == nullptr) return false;
    PyObject* hook = PyCFunction_New(&before_fork_def, nullptr);
    PyObject* after = hook ? PyCFunction_New(&after_fork_def, nullptr) : nullptr;
    PyObject* reg = after ? PyObject_GetAttrString(os, "register_at_fork") : nullptr;
    PyObject* kwargs = reg ? Py_BuildValue("{s:O,s:O}", "before", hook, "after_in_parent", after) : nullptr;
    PyObject* args = kwargs ? PyTuple_New(0) : nullptr;
    PyObject* done = args ? PyObject_Call(reg, args, kwargs) : nullptr;
    Py_XDECREF(done);
    Py_XDECREF(args);
    Py_XDECREF(kwargs);
    Py_XDECREF(reg);
    Py_XDECREF(after);
    Py_XDECREF(hook);
    Py_DECREF(os);
    return done != nullptr;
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
