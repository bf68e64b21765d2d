#include "frame.hpp"

#include "api/interrupt.hpp"

namespace py {

void raise_internal_failure(const std::string& text) noexcept {
    PyObject* msg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (msg == nullptr) return;  // the MemoryError of the failed str stays set
    PyObject* args = PyTuple_Pack(1, msg);
    Py_DECREF(msg);
    if (args == nullptr) return;
    PyErr_SetObject(internal_failure_type(), args);
    Py_DECREF(args);
}

void raise_internal_failure(const api::InternalError& e, const Call* call) noexcept {
    try {
        PyErr err = PyErr::lazy(internal_failure_type(), e.text);
        for (std::string& note : api::failure_notes(e)) err.with_note(std::move(note));
        if (call != nullptr)
            for (const std::string& text : call->explanations()) err.with_note(text);
        err.raise();
    } catch (...) {
        // No memory for the notes (or a failure making them): the exception
        // without them.
        raise_internal_failure(e.text);
    }
}

namespace {

// Every call starts with the process-wide interruption flag cleared: a flag
// left set by an interrupted call must not end a later call that tests it
// without an interruptible set-up of its own. A run that is being
// interrupted keeps its own cancellation token, so this loses no interrupt.
void clear_stale_interrupt() noexcept { api::interrupt_flag.store(0, std::memory_order_relaxed); }

}  // namespace

PyObject* frame_fast(const Description& d, Body body, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
    clear_stale_interrupt();
    Call call(d, self);
    auto out = guarded<PyRef>(
        [&]() -> PyResult<PyRef> {
            if (auto err = call.match(args, nargs, kwnames)) return std::move(*err);
            return body(call);
        },
        &call);
    return out ? out->release() : nullptr;
}

PyObject* frame_noargs(const Description& d, Body body, PyObject* self) noexcept {
    clear_stale_interrupt();
    Call call(d, self);
    auto out = guarded<PyRef>([&]() -> PyResult<PyRef> { return body(call); }, &call);
    return out ? out->release() : nullptr;
}

Py_ssize_t frame_len(LenBody body, PyObject* self) noexcept {
    auto out = guarded<Py_ssize_t>([&] { return body(self); });
    return out ? *out : -1;
}

}  // namespace py
