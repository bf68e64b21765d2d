// The call frame through which every Python call enters an entry body.
//
// The frame counts the calling thread as a holder of the interpreter lock,
// applies deferred reference releases, runs the body under a guard, and turns
// the outcome into what the interpreter expects: a new reference (or a size),
// or null (or -1) with exactly one exception set. Nothing a body throws ever
// crosses into the interpreter: a failed internal assertion becomes
// InternalFailure, an allocation failure MemoryError, an interruption the
// signal that stopped it.
#pragma once

#include <new>
#include <optional>

#include "api/interrupt.hpp"
#include "args.hpp"

namespace py {

// An entry body: converts its arguments from the call, computes, converts the
// result. Returns a new reference or an error.
using Body = PyResult<PyRef> (*)(Call&);
using LenBody = PyResult<Py_ssize_t> (*)(PyObject* self);

// Sets InternalFailure with `text` as the pending exception.
void raise_internal_failure(const std::string& text) noexcept;
// Sets InternalFailure for a failed check: its text is the message; the
// check's report, its own notes and the call's explanations (when `call` is
// given) are the exception's notes.
void raise_internal_failure(const api::InternalError& e, const Call* call) noexcept;

// Makes the MemoryError of a call the exception to raise: with the notes
// that every MemoryError of the module carries unless it has its own (what
// the memory was asked for, the bound of the process, what to do).
void complete_memory_error(PyErr& err, const Call* call) noexcept;
// The MemoryError of an allocation that the allocator (or the module's size
// checks) refused, with those notes, set as the pending exception.
void raise_refused_allocation(const std::bad_alloc& e, const Call* call) noexcept;
// An interruption thrown outside a run (api::Interrupted): the signal that
// stopped the work, when one came, set as the pending exception; else the
// error the exception carries.
void raise_interrupted(const api::Interrupted& e) noexcept;
// What explains a failed internal check of the call: its explanations of
// its arguments or, without any, what is unusual about its `data` (no rows,
// no columns, a row with NaN or an infinite coordinate), which most checks
// that fail on such data stand for.
std::vector<std::string> failure_explanations(const Call& call) noexcept;

// Runs fn (returning PyResult<R>) inside the frame's guard. On failure the
// exception is set and nothing is returned. A failed internal check of the
// call carries the call's explanations of its arguments as notes.
template <class R, class F>
std::optional<R> guarded(F&& fn, const Call* call = nullptr) noexcept {
    LockHolder holder;
    try {
        PyResult<R> r = fn();
        if (r) return std::optional<R>(std::move(r).value());
        PyErr& err = r.error();
        if (call != nullptr && err.internal_failure())
            for (std::string& text : failure_explanations(*call)) err.with_note(std::move(text));
        if (err.type() == PyExc_MemoryError) complete_memory_error(err, call);
        err.raise();
    } catch (const api::InternalError& e) {
        raise_internal_failure(e, call);
    } catch (const api::Interrupted& e) {
        raise_interrupted(e);
    } catch (const std::bad_alloc& e) {
        raise_refused_allocation(e, call);
    } catch (...) {
        raise_internal_failure("internal failure without a message");
    }
    return std::nullopt;
}

// The fast-call form: matches the arguments against `d`, then runs the body.
PyObject* frame_fast(const Description& d, Body body, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept;
// The no-argument form.
PyObject* frame_noargs(const Description& d, Body body, PyObject* self) noexcept;
// The length form.
Py_ssize_t frame_len(LenBody body, PyObject* self) noexcept;

}  // namespace py
