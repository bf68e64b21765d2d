#include "frame.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "api/allocation.hpp"
#include "api/interrupt.hpp"
#include "numpy.hpp"
#include "run.hpp"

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
            for (std::string& text : failure_explanations(*call)) err.with_note(std::move(text));
        err.raise();
    } catch (...) {
        // No memory for the notes (or a failure making them): the exception
        // without them.
        raise_internal_failure(e.text);
    }
}

void complete_memory_error(PyErr& err, const Call* call) noexcept {
    try {
        PyRef exc = err.make();
        const std::vector<std::string> notes = notes_of(exc.get());
        auto has = [&](std::string_view start) {
            for (const std::string& note : notes)
                if (note.starts_with(start)) return true;
            return false;
        };
        PyErr completed = PyErr::from_object(std::move(exc));
        // The call that asked; what for, unless a note of the refusal says
        // already what the memory was to hold.
        const bool said = std::any_of(notes.begin(), notes.end(), [](const std::string& note) {
            return !note.starts_with("this process may hold at most ");
        });
        if (call != nullptr && !has("asked for by "))
            completed.with_note("asked for by " + call->description().call_name +
                                (said ? std::string()
                                      : std::string(" for its working data and its result, which grow with the rows "
                                                    "and the counts (k, clusters, labels, list lengths) it is given")));
        if (!has("this process may hold at most ")) completed.with_note(api::usable_memory_note());
        if (!has("to go on: "))
            completed.with_note("to go on: call it on fewer rows or with smaller counts, or where more memory is "
                                "free");
        err = std::move(completed);
    } catch (...) {
        // No memory for the notes: the exception as it is.
    }
}

void raise_refused_allocation(const std::bad_alloc& e, const Call* call) noexcept {
    try {
        PyErr err = PyErr::lazy(PyExc_MemoryError, api::allocation_failure_text(e));
        complete_memory_error(err, call);
        err.raise();
    } catch (...) {
        PyErr_SetString(PyExc_MemoryError, api::allocation_failure_text(e));
    }
}

void raise_interrupted(const api::Interrupted& e) noexcept {
    try {
        if (auto signal = signal_seen_during_call()) {
            signal->raise();
            return;
        }
        from_core(e.error()).raise();
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "interrupted");
    }
}

namespace {

// "data has no rows", "data has 0 columns", or "data row 4 holds NaN (3 rows
// hold NaN or an infinite coordinate)" for the first row of `a` with a value
// that is not finite; nothing for finite data.
template <class T>
std::optional<std::string> non_finite_rows(const Array<T, 2>& a) {
    if (a.shape[0] == 0) return "data has no rows";
    if (a.shape[1] == 0) return "data has 0 columns";
    std::size_t count = 0, first = 0;
    bool first_nan = false;
    for (std::size_t i = 0; i < a.shape[0]; ++i) {
        const T* row = a.data + static_cast<std::ptrdiff_t>(i) * a.strides[0];
        for (std::size_t j = 0; j < a.shape[1]; ++j) {
            const T v = row[static_cast<std::ptrdiff_t>(j) * a.strides[1]];
            if (std::isfinite(v)) continue;
            if (count == 0) {
                first = i;
                first_nan = std::isnan(v);
            }
            ++count;
            break;
        }
    }
    if (count == 0) return std::nullopt;
    std::string text = "data row " + std::to_string(first) + " holds " + (first_nan ? "NaN" : "an infinite coordinate");
    if (count > 1) text += " (" + std::to_string(count) + " rows hold NaN or an infinite coordinate)";
    return text;
}

}  // namespace

std::vector<std::string> failure_explanations(const Call& call) noexcept {
    try {
        if (!call.explanations().empty()) return call.explanations();
        PyObject* data = call.raw_if_any("data");
        if (data == nullptr) return {};
        std::optional<std::string> text;
        if (is_array_of<double, 2>(data)) {
            if (auto a = Convert<Array<double, 2>>::from(data)) text = non_finite_rows(*a);
        } else if (is_array_of<float, 2>(data)) {
            if (auto a = Convert<Array<float, 2>>::from(data)) text = non_finite_rows(*a);
        }
        if (text) return {std::move(*text)};
    } catch (...) {
        // No memory for the text: no explanation.
    }
    return {};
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
