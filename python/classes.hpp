// The module's classes: class objects built from static descriptions and
// created on first request, instances that carry a value and a borrow
// counter, and the method trampolines.
//
// A class is described by a struct C with
//   using Value = ...;                      // what an instance carries
//   static constexpr const char* name;      // "MergeHistoryF32"
//   static constexpr const char* doc;       // "" for none
//   static constexpr MethodDef methods[];   // may be empty (then omit)
// and optionally `static PyGetSetDef* properties()`, `static constexpr newfunc
// tp_new`, `static constexpr LenBody length`.
#pragma once

#include <atomic>
#include <memory>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "docstrings.hpp"
#include "frame.hpp"

namespace py {

// One method: its text signature ("row($self, idx)"), the description after
// the separator ("" for none) and its body; a signature with no parameter
// besides $self makes a no-argument method.
struct MethodDef {
    const char* name;
    const char* signature;
    const char* description;
    Body body;
};

inline constexpr std::uintptr_t kExclusive = ~std::uintptr_t{0};

template <class V>
struct Instance {
    PyObject_HEAD
    alignas(V) unsigned char storage[sizeof(V)];
    bool has_value;
    std::atomic<std::uintptr_t> borrow;

    V& value() { return *std::launder(reinterpret_cast<V*>(storage)); }
};

// A shared borrow of an instance for the duration of a call.
template <class V>
class Borrowed {
public:
    explicit Borrowed(Instance<V>* inst) noexcept : inst_(inst) {}
    Borrowed(Borrowed&& o) noexcept : inst_(std::exchange(o.inst_, nullptr)) {}
    Borrowed& operator=(Borrowed&&) = delete;
    ~Borrowed() {
        if (inst_) inst_->borrow.fetch_sub(1, std::memory_order_release);
    }
    const V& operator*() const { return inst_->value(); }
    const V* operator->() const { return &inst_->value(); }
    PyObject* object() const { return reinterpret_cast<PyObject*>(inst_); }

private:
    Instance<V>* inst_;
};

// Takes a shared borrow: refused with RuntimeError "Already mutably borrowed"
// while an exclusive borrow is held.
template <class V>
PyResult<Borrowed<V>> borrow_shared(Instance<V>* inst) {
    std::uintptr_t cur = inst->borrow.load(std::memory_order_relaxed);
    do {
        if (cur == kExclusive) return PyErr::lazy(PyExc_RuntimeError, "Already mutably borrowed");
    } while (!inst->borrow.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire));
    return Borrowed<V>(inst);
}

// An exclusive borrow for a property setter: refused with RuntimeError
// "Already borrowed" while any borrow is held.
template <class V>
class Exclusive {
public:
    explicit Exclusive(Instance<V>* inst) noexcept : inst_(inst) {}
    Exclusive(Exclusive&& o) noexcept : inst_(std::exchange(o.inst_, nullptr)) {}
    Exclusive& operator=(Exclusive&&) = delete;
    ~Exclusive() {
        if (inst_) inst_->borrow.store(0, std::memory_order_release);
    }
    V& operator*() const { return inst_->value(); }
    V* operator->() const { return &inst_->value(); }

private:
    Instance<V>* inst_;
};

template <class V>
PyResult<Exclusive<V>> borrow_exclusive(Instance<V>* inst) {
    std::uintptr_t expected = 0;
    if (!inst->borrow.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire))
        return PyErr::lazy(PyExc_RuntimeError, "Already borrowed");
    return Exclusive<V>(inst);
}

namespace detail {

// The once-filled cell of one class object.
struct ClassCell {
    std::atomic<PyObject*> type{nullptr};
};

// Creates the class object from a spec, or returns the one another thread
// stored first. Failures become RuntimeError "An error occurred while
// initializing class {name}" with the underlying error as cause.
PyResult<PyObject*> class_object(ClassCell& cell, const char* name, const std::vector<PyType_Slot>& slots,
                                 Py_ssize_t basicsize, bool instantiable);

[[noreturn]] void fail_class_creation(const char* name);

template <class C, std::size_t I>
PyObject* method_stub_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Description d = Description::parse(C::methods[I].signature, C::name);
    return frame_fast(d, C::methods[I].body, self, args, nargs, kwnames);
}

template <class C, std::size_t I>
PyObject* method_stub_noargs(PyObject* self, PyObject*) {
    static const Description d = Description::parse(C::methods[I].signature, C::name);
    return frame_noargs(d, C::methods[I].body, self);
}

template <class C>
Py_ssize_t len_stub(PyObject* self) {
    return frame_len(C::length, self);
}

inline bool takes_no_arguments(const char* signature) {
    std::string s(signature);
    return s.ends_with("()") || s.ends_with("($self)");
}

template <class C>
void dealloc(PyObject* self) {
    LockHolder holder;
    try {
        using V = typename C::Value;
        auto* inst = reinterpret_cast<Instance<V>*>(self);
        if (inst->has_value) {
            std::destroy_at(&inst->value());
            inst->has_value = false;
        }
        PyTypeObject* type = Py_TYPE(self);
        freefunc free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
        VN_CHECK(free_fn != nullptr, "PyBaseObject_Type should have tp_free");
        free_fn(self);
        Py_DECREF(type);
    } catch (const api::InternalError& e) {
        raise_internal_failure(e.text);
        PyErr_WriteUnraisable(nullptr);
    } catch (...) {
        raise_internal_failure("internal failure during deallocation");
        PyErr_WriteUnraisable(nullptr);
    }
}

template <class C>
concept HasMethods = requires { C::methods; };
template <class C>
concept HasProperties = requires { C::properties(); };
template <class C>
concept HasNew = requires { C::tp_new; };
template <class C>
concept HasLength = requires { C::length; };

template <class C, std::size_t... I>
PyMethodDef* method_table(std::index_sequence<I...>) {
    static std::string docs[sizeof...(I) + 1] = {
        composed_doc(std::string(C::name) + "." + C::methods[I].name,
                     std::string(C::methods[I].signature) + "\n--\n\n", C::methods[I].description)...};
    static PyMethodDef table[sizeof...(I) + 1] = {
        (takes_no_arguments(C::methods[I].signature)
             ? PyMethodDef{C::methods[I].name, reinterpret_cast<PyCFunction>(&method_stub_noargs<C, I>),
                           METH_NOARGS, docs[I].c_str()}
             : PyMethodDef{C::methods[I].name,
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_stub_fast<C, I>)),
                           METH_FASTCALL | METH_KEYWORDS, docs[I].c_str()})...,
        PyMethodDef{nullptr, nullptr, 0, nullptr}};
    return table;
}

}  // namespace detail

// The class object of C, created on first request. The fallible form (used
// when adding the class to the module) returns the error.
template <class C>
PyResult<PyObject*> class_object_fallible() {
    static detail::ClassCell cell;
    PyObject* existing = cell.type.load(std::memory_order_acquire);
    if (existing != nullptr) return existing;
    std::vector<PyType_Slot> slots;
    // The class's own text (with its constructor's signature, if any) and its
    // reference summary; PyType_FromSpec copies it.
    const std::string_view own_doc = C::doc != nullptr ? C::doc : "";
    const auto [signature_head, own_text] = split_signature(C::name, own_doc);
    const std::string doc = composed_doc(C::name, signature_head, own_text);
    if (!doc.empty()) slots.push_back({Py_tp_doc, const_cast<char*>(doc.c_str())});
    if constexpr (detail::HasNew<C>) slots.push_back({Py_tp_new, reinterpret_cast<void*>(C::tp_new)});
    if constexpr (detail::HasLength<C>) slots.push_back({Py_mp_length, reinterpret_cast<void*>(&detail::len_stub<C>)});
    if constexpr (detail::HasMethods<C>) {
        constexpr std::size_t n = std::size(C::methods);
        slots.push_back({Py_tp_methods, detail::method_table<C>(std::make_index_sequence<n>())});
    }
    if constexpr (detail::HasProperties<C>) slots.push_back({Py_tp_getset, C::properties()});
    slots.push_back({Py_tp_base, &PyBaseObject_Type});
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&detail::dealloc<C>)});
    slots.push_back({0, nullptr});
    return detail::class_object(cell, C::name, slots, sizeof(Instance<typename C::Value>), detail::HasNew<C>);
}

// The infallible form, used wherever an instance is tested or created.
template <class C>
PyObject* class_object() {
    auto r = class_object_fallible<C>();
    if (!r) {
        r.error().raise();
        PyErr_WriteUnraisable(nullptr);
        detail::fail_class_creation(C::name);
    }
    return *r;
}

// Tests `obj` against class C and takes a shared borrow for the call.
template <class C>
PyResult<Borrowed<typename C::Value>> extract_instance(PyObject* obj) {
    PyObject* type = class_object<C>();
    if (obj == nullptr || !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type)))
        return cast_error(obj == nullptr ? Py_None : obj, C::name);
    auto* inst = reinterpret_cast<Instance<typename C::Value>*>(obj);
    return borrow_shared(inst);
}

// A new instance of C that owns `value`.
template <class C>
PyResult<PyRef> new_instance(typename C::Value&& value) {
    PyObject* type = class_object<C>();
    PyRef empty = expect_object(PyTuple_New(0));
    PyRef obj = PyRef::steal(PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(type), empty.get(), nullptr));
    if (!obj) return fetch_error();
    auto* inst = reinterpret_cast<Instance<typename C::Value>*>(obj.get());
    new (inst->storage) typename C::Value(std::move(value));
    inst->has_value = true;
    inst->borrow.store(0, std::memory_order_relaxed);
    return obj;
}

// Appends `name` to the module's `__all__` (created by the first addition),
// then sets the attribute.
PyResult<api::Ok> module_add(PyObject* module, PyObject* name, PyObject* value);

// Adds class C to the module under its name, creating the class object.
template <class C>
PyResult<api::Ok> add_class(PyObject* module) {
    auto type = class_object_fallible<C>();
    if (!type) return std::move(type).error();
    PyRef name = expect_object(PyUnicode_FromString(C::name));
    return module_add(module, name.get(), *type);
}

// Argument conversion to a shared borrow of an instance of class C.
template <class C>
struct ClassArg {
    Borrowed<typename C::Value> borrow;
};
template <class C>
struct Convert<ClassArg<C>> {
    static PyResult<ClassArg<C>> from(PyObject* obj) {
        auto r = extract_instance<C>(obj);
        if (!r) return std::move(r).error();
        return ClassArg<C>{std::move(r).value()};
    }
};

}  // namespace py
