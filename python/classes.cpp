/*
 * Builds the Python type object of a class from its slots and publishes it in a shared cell, so
 * that threads racing to create it all end up with the same object.
 */
#include "classes.hpp"

namespace py {
namespace detail {

PyResult<PyObject*> class_object(ClassCell& cell, const char* name, const std::vector<PyType_Slot>& slots,
                                 Py_ssize_t basicsize, bool instantiable) {
    std::string qualified = std::string("builtins.") + name;
    unsigned int flags = Py_TPFLAGS_DEFAULT;
    // Without a constructor of its own, the class cannot be called from Python, and instances come
    // from C++ code through new_instance.
    if (!instantiable) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec spec{qualified.c_str(), static_cast<int>(basicsize), 0, flags,
                     const_cast<PyType_Slot*>(slots.data())};
    PyObject* made = PyType_FromSpec(&spec);
    if (made == nullptr) {
        PyErr err = fetch_error();
        PyErr wrapped = PyErr::lazy(PyExc_RuntimeError, std::string("An error occurred while initializing class ") + name);
        wrapped.with_cause(err.make());
        return wrapped;
    }
    PyObject* expected = nullptr;
    if (!cell.type.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        // Another thread stored its type first, so this one is released and the winner's, now in
        // expected, is returned.
        Py_DECREF(made);
        return expected;
    }
    return made;
}

[[noreturn]] void fail_class_creation(const char* name) {
    api::fail_check(std::string("failed to create type object for `") + name + "`", __FILE__, __LINE__);
}

}  // namespace detail
}  // namespace py
