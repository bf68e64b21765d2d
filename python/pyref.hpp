// Owning references to Python objects and the per-thread bookkeeping of who
// holds the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <utility>

namespace py {

// How many frames (and other holders of this layer) on this thread currently
// hold the interpreter lock; code that releases the lock keeps it at 0 while
// the lock is released, so that a reference dropped meanwhile is deferred.
inline thread_local std::int64_t lock_holder_count = 0;

// Queues one reference decrement until a thread that holds the lock applies it.
void defer_release(PyObject* obj) noexcept;
// Drops every deferred reference; called with the lock held.
void apply_deferred_releases() noexcept;
// Has the lock of the deferred releases held across each fork (so that a
// child finds their list whole); false when it cannot be.
bool hold_across_fork_deferred_releases() noexcept;

// Takes the interpreter lock back after PyEval_SaveThread. A thread that
// finds the interpreter finalizing, or that the interpreter ends while it
// waits for the lock, stays here for good instead of returning: the
// interpreter ends such threads with pthread_exit, whose unwinding must not
// run through the module's frames (a destructor, or work that another thread
// still reads on this thread's stack). The process's exit ends it.
void retake_lock(PyThreadState* state) noexcept;

// Drops one reference now when this thread holds the lock, later otherwise.
inline void release_ref(PyObject* obj) noexcept {
    if (obj == nullptr) return;
    if (lock_holder_count > 0) {
        Py_DECREF(obj);
    } else {
        defer_release(obj);
    }
}

// One strong reference, move-only.
class PyRef {
public:
    PyRef() noexcept = default;
    static PyRef steal(PyObject* p) noexcept { return PyRef(p); }
    static PyRef borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return PyRef(p);
    }
    PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    PyRef& operator=(PyRef&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { reset(); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void reset() noexcept { release_ref(std::exchange(p_, nullptr)); }
    PyRef dup() const noexcept { return borrow(p_); }

private:
    explicit PyRef(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Marks this thread as a holder of the interpreter lock for a scope (the call
// frame and every other entry from the interpreter) and applies the deferred
// releases on entry.
class LockHolder {
public:
    LockHolder() noexcept {
        ++lock_holder_count;
        apply_deferred_releases();
    }
    ~LockHolder() { --lock_holder_count; }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
};

// Releases the interpreter lock for a scope, keeping lock_holder_count at 0
// meanwhile; retakes the lock and applies the deferred releases at the end.
class GilRelease {
public:
    GilRelease() noexcept : saved_count_(lock_holder_count) {
        lock_holder_count = 0;
        state_ = PyEval_SaveThread();
    }
    ~GilRelease() {
        retake_lock(state_);
        lock_holder_count = saved_count_;
        apply_deferred_releases();
    }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    std::int64_t saved_count_;
    PyThreadState* state_;
};

}  // namespace py
