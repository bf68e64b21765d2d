// Python errors as values: a `PyErr` carries an exception from where it arises
// to the call frame, which alone sets the interpreter's error indicator.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/result.hpp"
#include "pyref.hpp"

namespace py {

class PyErr {
public:
    // An exception object that already exists.
    static PyErr from_object(PyRef exc);
    // An exception of a class whose str argument is made when it is raised.
    static PyErr lazy(PyObject* type, std::string message);

    PyErr& with_cause(PyRef cause) & {
        cause_ = std::move(cause);
        return *this;
    }

    // A note (BaseException.add_note) that the exception carries when it is
    // made: the reason behind a fixed message.
    PyErr& with_note(std::string note) & {
        notes_.push_back(std::move(note));
        return *this;
    }
    PyErr&& with_note(std::string note) && { return std::move(with_note(std::move(note))); }

    // What is wrong with a converted value ("-1: must not be negative
    // ..."), before the argument's name is known: wrap_argument_error
    // makes it the note "argument 'NAME' = -1: ..."; an error that no
    // argument claims carries it as "value = -1: ...".
    PyErr& with_value_note(std::string text) & {
        value_note_ = std::move(text);
        return *this;
    }
    PyErr&& with_value_note(std::string text) && { return std::move(with_value_note(std::move(text))); }

    // Marks the exception as the report of a failed internal check
    // (RuntimeError "worker thread panicked"): the call frame adds what the
    // entry knows about its arguments as further notes.
    PyErr& as_internal_failure() & {
        internal_failure_ = true;
        return *this;
    }
    PyErr&& as_internal_failure() && { return std::move(as_internal_failure()); }
    bool internal_failure() const { return internal_failure_; }

    // The exception object (made now if it was lazy).
    PyRef make();
    // Sets the interpreter's error indicator to this exception.
    void raise();

    PyObject* type() const;
    const PyRef& object() const { return exc_; }

    friend PyErr wrap_argument_error(const char* name, PyErr err);
    friend PyErr name_argument(const char* name, PyErr err, const std::string& detail);

private:
    // Turns the value note into the note "<argument> = ...". Returns whether
    // there was one.
    bool claim_value_note(const std::string& argument);

    PyRef exc_;
    PyObject* type_ = nullptr;  // borrowed: a static or process-lifetime class
    std::string message_;
    PyRef cause_;
    std::vector<std::string> notes_;  // not yet added to the object
    std::string value_note_;          // see with_value_note
    bool internal_failure_ = false;
};

template <class T>
using PyResult = api::Result<T, PyErr>;

// The class of failed internal assertions on the calling thread (a
// BaseException subclass), created on first use.
PyObject* internal_failure_type();

// Takes the exception that a failed C-API call left pending. An internal
// failure of a nested call into this module is reported on standard error and
// continues as a failed internal assertion with the same text; no pending
// exception gives SystemError.
PyErr fetch_error();

// A failed C-API call that must not fail: the pending exception goes to
// sys.unraisablehook, then the internal assertion "PyObject pointer is null".
[[noreturn]] void fail_null_object();

// Returns `p` as an owned reference, or fails as fail_null_object() does.
PyRef expect_object(PyObject* p);

// The binding layer's type-mismatch error: "'T' object is not an instance of
// 'target'" ("'None' is not an instance of 'target'" for None), with the note
// "expected <expected>; got <given>". `expected` defaults to the target's
// name, `given` to the object's type name ("int", "None").
PyErr cast_error(PyObject* obj, const char* target, const std::string& expected = {},
                 const std::string& given = {});

// Adds `note` to the exception object `exc` (BaseException.add_note). A
// failure to add it is dropped: the exception itself must survive.
void add_note(PyObject* exc, const std::string& note) noexcept;

// The notes (__notes__) that an exception object carries.
std::vector<std::string> notes_of(PyObject* exc);

// The exception an error value of the core becomes.
PyErr from_core(const api::Error& e);

// "argument 'name': ..." for an exact TypeError (its notes kept); any other
// error keeps its message. A value note becomes "argument 'name' = ...".
PyErr wrap_argument_error(const char* name, PyErr err);

// The error of converting the argument `name` on a route whose message does
// not name it (a conversion outside Call::arg; the message stays as it is):
// the note "argument 'name' " + detail, or "argument 'name' has the wrong
// type" for a TypeError without a detail; a value note as in
// wrap_argument_error.
PyErr name_argument(const char* name, PyErr err, const std::string& detail = {});

// Compatibility shims for interpreters older than 3.12/3.13.
PyObject* take_raised_exception() noexcept;       // new reference or null
void restore_raised_exception(PyObject* exc) noexcept;  // steals
bool interpreter_finalizing() noexcept;

// The qualified name of an object's type, or "<failed to extract type name>".
std::string type_qualname(PyObject* obj);

// str(obj) as UTF-8, or nothing when it fails (the failure is cleared).
std::optional<std::string> str_of(PyObject* obj);

}  // namespace py
