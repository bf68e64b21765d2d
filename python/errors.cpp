/*
 * Carries Python exceptions between the interpreter's error indicator and PyErr values, and
 * handles reference releases and lock retaking for threads around the interpreter lock. An
 * exception enters through fetch_error, or is described without an object by lazy, cast_error or
 * from_core; wrap_argument_error and name_argument add the argument's name, and raise builds the
 * object through make and sets the indicator. References dropped without the lock wait in one
 * mutex-guarded queue until apply_deferred_releases, which needs the lock, releases them.
 */
#include "errors.hpp"

#include "api/fork_guard.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace py {

namespace {

std::mutex deferred_mutex;
std::vector<PyObject*>& deferred_list() {
    // Allocated once and left undeleted, so a thread that queues a release while static objects
    // are being destroyed still finds a live vector.
    static auto* list = new std::vector<PyObject*>();
    return *list;
}

}  // namespace

void defer_release(PyObject* obj) noexcept {
    try {
        std::lock_guard<std::mutex> lock(deferred_mutex);
        deferred_list().push_back(obj);
    } catch (...) {
        // Out of memory while queueing: leaking one reference is the only
        // safe choice without the interpreter lock.
    }
}

// A child forked while another thread holds this mutex would inherit it locked, so the mutex is
// handed to the fork guard.
bool hold_across_fork_deferred_releases() noexcept { return api::fork_guard::hold_across_fork(deferred_mutex); }

void apply_deferred_releases() noexcept {
    std::vector<PyObject*> pending;
    {
        std::lock_guard<std::mutex> lock(deferred_mutex);
        if (deferred_list().empty()) return;
        // Taking the whole list out lets the releases below run without the mutex: a Py_DECREF can
        // run a finalizer that reaches defer_release, which would block on a mutex this thread
        // still held.
        pending.swap(deferred_list());
    }
    for (PyObject* obj : pending) Py_DECREF(obj);
}

PyObject* take_raised_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return nullptr;
    // PyErr_Fetch may give a class with a bare value such as a string; normalizing makes value a
    // real instance, which can then carry the traceback by itself.
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

void restore_raised_exception(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
    // PyErr_Restore steals three references. Py_TYPE gives a borrowed one, so its count is raised
    // first; PyException_GetTraceback already returns a new one.
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

namespace {

// Where a thread that the finalizing interpreter would end waits for the
// process's exit.
[[noreturn]] void stay_until_exit() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// PyEval_RestoreThread, with the interpreter's pthread_exit (when it ends
// this thread at finalization) caught before it unwinds past this frame.
void restore_or_stay(PyThreadState* state) {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        // Leaving the handler normally would swallow a forced unwind, which the runtime answers by
        // aborting; the endless sleep never leaves it.
        stay_until_exit();
    }
}

}  // namespace

void retake_lock(PyThreadState* state) noexcept {
    // Shutdown can still begin right after this test, which is why restore_or_stay catches the
    // unwind as well.
    if (interpreter_finalizing()) stay_until_exit();
    restore_or_stay(state);
}

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

std::string type_qualname(PyObject* obj) {
    PyObject* name = PyType_GetQualName(Py_TYPE(obj));
    if (name == nullptr) {
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name, &len);
    // The UTF-8 buffer belongs to name, so it is copied before that reference goes.
    std::string out = utf8 ? std::string(utf8, static_cast<std::size_t>(len)) : "<failed to extract type name>";
    if (!utf8) PyErr_Clear();
    Py_DECREF(name);
    return out;
}

std::optional<std::string> str_of(PyObject* obj) {
    PyObject* s = PyObject_Str(obj);
    if (s == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(s, &len);
    std::optional<std::string> out;
    if (utf8) {
        out.emplace(utf8, static_cast<std::size_t>(len));
    } else {
        PyErr_Clear();
    }
    Py_DECREF(s);
    return out;
}

PyErr PyErr::from_object(PyRef exc) {
    PyErr e;
    e.exc_ = std::move(exc);
    return e;
}

PyErr PyErr::lazy(PyObject* type, std::string message) {
    PyErr e;
    e.type_ = type;
    e.message_ = std::move(message);
    return e;
}

PyObject* PyErr::type() const {
    return exc_ ? reinterpret_cast<PyObject*>(Py_TYPE(exc_.get())) : type_;
}

// The object is built at the first successful call and kept in exc_, so later calls return further
// references to the same exception. Cause and notes are emptied as they are handed over, so a
// second call does not add them twice.
PyRef PyErr::make() {
    if (!exc_) {
        PyRef msg = PyRef::steal(
            PyUnicode_DecodeUTF8(message_.data(), static_cast<Py_ssize_t>(message_.size()), "replace"));
        if (!msg) return fetch_error().make();
        exc_ = PyRef::steal(PyObject_CallOneArg(type_, msg.get()));
        if (!exc_) return fetch_error().make();
    }
    if (cause_) {
        PyException_SetCause(exc_.get(), cause_.release());
    }
    // A note that an argument has claimed is gone by now; one still here becomes, for example,
    // "value = -1: must not be negative".
    claim_value_note("value");
    for (const std::string& note : notes_) add_note(exc_.get(), note);
    notes_.clear();
    return exc_.dup();
}

void PyErr::raise() {
    PyRef exc = make();
    restore_raised_exception(exc.release());
}

PyObject* internal_failure_type() {
    static PyObject* type = [] {
        PyObject* t = PyErr_NewExceptionWithDoc(
            "dovaruri._vornal.InternalFailure",
            "Raised when the module's native code fails an internal assertion.\n\n"
            "It derives from BaseException, like SystemExit, so that it usually travels\n"
            "up to the top of the Python program instead of being caught by\n"
            "`except Exception` handlers.",
            PyExc_BaseException, nullptr);
        if (t == nullptr) {
            PyErr_WriteUnraisable(nullptr);
            // If the class cannot be made, the reason goes to sys.unraisablehook and BaseException
            // stands in, so callers still get a class.
            t = PyExc_BaseException;
            Py_INCREF(t);
        }
        return t;
    }();
    return type;
}

PyErr fetch_error() {
    PyObject* raw = take_raised_exception();
    if (raw == nullptr) {
        return PyErr::lazy(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    PyRef exc = PyRef::steal(raw);
    if (PyObject_TypeCheck(exc.get(), reinterpret_cast<PyTypeObject*>(internal_failure_type()))) {
        // An internal failure of a nested call into the module came back: keep
        // its class and text for the caller, and show where it happened.
        std::string text = str_of(exc.get()).value_or("<InternalFailure str() failed>");
        // Text and notes are read first because restoring gives the reference away and printing
        // clears the indicator. The failure then leaves by throw, past the callers' ordinary error
        // returns.
        std::vector<std::string> notes = notes_of(exc.get());
        std::fputs("An internal failure of a nested call into the module was caught.\n"
                   "It is raised again in the outer call; its traceback follows.\n",
                   stderr);
        restore_raised_exception(exc.release());
        PyErr_PrintEx(0);
        throw api::InternalError{std::move(text), {}, std::move(notes)};
    }
    return PyErr::from_object(std::move(exc));
}

[[noreturn]] void fail_null_object() {
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    api::fail_check("PyObject pointer is null", __FILE__, __LINE__);
}

PyRef expect_object(PyObject* p) {
    if (p == nullptr) fail_null_object();
    return PyRef::steal(p);
}

PyErr cast_error(PyObject* obj, const char* target, const std::string& expected, const std::string& given) {
    PyErr err = PyErr::lazy(PyExc_TypeError, obj == Py_None
                                                 ? std::string("'None' is not an instance of '") + target + "'"
                                                 : "'" + type_qualname(obj) + "' object is not an instance of '" +
                                                       target + "'");
    // The caller's wording wins; otherwise None is shown as "None", since its type name would read
    // "NoneType". An int given for target "float" yields "expected float; got int".
    const std::string shown_given = !given.empty() ? given : obj == Py_None ? "None" : type_qualname(obj);
    err.with_note("expected " + (expected.empty() ? std::string(target) : expected) + "; got " + shown_given);
    return err;
}

void add_note(PyObject* exc, const std::string& note) noexcept {
    PyObject* text = PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace");
    PyObject* done = text ? PyObject_CallMethod(exc, "add_note", "O", text) : nullptr;
    if (done == nullptr) PyErr_Clear();
    Py_XDECREF(done);
    Py_XDECREF(text);
}

std::vector<std::string> notes_of(PyObject* exc) {
    std::vector<std::string> out;
    PyObject* notes = PyObject_GetAttrString(exc, "__notes__");
    if (notes == nullptr) {
        PyErr_Clear();  // no notes
        return out;
    }
    if (PyList_Check(notes)) {
        // The size is read again on each turn because str_of can run Python code that changes the
        // list. Notes whose str() fails are left out.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(notes); ++i)
            if (auto text = str_of(PyList_GET_ITEM(notes, i))) out.push_back(std::move(*text));
    }
    Py_DECREF(notes);
    return out;
}

PyErr from_core(const api::Error& e) {
    PyObject* type = PyExc_RuntimeError;
    switch (e.kind) {
        case api::ErrorKind::Value: type = PyExc_ValueError; break;
        case api::ErrorKind::Type: type = PyExc_TypeError; break;
        case api::ErrorKind::Index: type = PyExc_IndexError; break;
        case api::ErrorKind::Memory: type = PyExc_MemoryError; break;
        case api::ErrorKind::Runtime: type = PyExc_RuntimeError; break;
    }
    PyErr err = PyErr::lazy(type, e.message);
    for (const std::string& note : e.notes) err.with_note(note);
    return err;
}

bool PyErr::claim_value_note(const std::string& argument) {
    if (value_note_.empty()) return false;
    notes_.push_back(argument + " = " + std::move(value_note_));
    // Clearing makes the first claimer win: once wrap_argument_error has named the argument, the
    // later claim in make finds nothing and adds no second note.
    value_note_.clear();
    return true;
}

PyErr wrap_argument_error(const char* name, PyErr err) {
    err.claim_value_note(std::string("argument '") + name + "'");
    // Compared by identity, so a subclass of TypeError keeps its own message like other classes;
    // the value note above is claimed for them all the same.
    if (err.type() != PyExc_TypeError) return err;
    const std::string prefix = std::string("argument '") + name + "': ";
    if (!err.exc_) {
        err.message_ = prefix + err.message_;
        return err;
    }
    // The text of an existing object is not edited; a new TypeError takes the prefixed text.
    // Calling make first moves pending notes onto the old object, where notes_of picks them up
    // together with those it already had.
    PyRef exc = err.make();
    std::string text = str_of(exc.get()).value_or("");
    PyErr wrapped = PyErr::lazy(PyExc_TypeError, prefix + text);
    PyObject* cause = PyException_GetCause(exc.get());  // new reference or null
    if (cause != nullptr) wrapped.with_cause(PyRef::steal(cause));
    for (std::string& note : notes_of(exc.get())) wrapped.with_note(std::move(note));
    return wrapped;
}

PyErr name_argument(const char* name, PyErr err, const std::string& detail) {
    const std::string argument = std::string("argument '") + name + "'";
    const bool named_value = err.claim_value_note(argument);
    if (!detail.empty()) {
        // A detail is added even beside a value note; the general "has the wrong type" is left for
        // a TypeError that has neither.
        err.with_note(argument + " " + detail);
    } else if (!named_value && err.type() == PyExc_TypeError) {
        err.with_note(argument + " has the wrong type");
    }
    return err;
}

}  // namespace py
