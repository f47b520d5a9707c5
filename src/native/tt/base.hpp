// Small pieces every module needs: interned names, the "error already set"
// exception, and the call helpers that turn a NULL from the C API into it.
#pragma once

#include <nanobind/nanobind.h>

#include <Python.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace tt {

// Sorts a monomial key of variable indices ascending, in place. Keys hold a
// handful of indices, where an insertion sort beats std::sort.
template <class Int>
inline void sort_key(Int* key, size_t n) {
    for (size_t t = 1; t < n; ++t) {
        Int cur = key[t];
        size_t s = t;
        while (s > 0 && key[s - 1] > cur) {
            key[s] = key[s - 1];
            --s;
        }
        key[s] = cur;
    }
}

// Thrown when a Python error is already set; the function type turns it back
// into a NULL return. Cheaper than nb::python_error, which fetches the error.
struct error_already_set {};

[[noreturn]] inline void throw_error() { throw error_already_set{}; }

namespace detail {

// The module this copy of the layer is compiled into. Every extension module
// links its own copy (symbols are hidden), so these belong to one module.
inline PyObject* module_dict = nullptr;  // its namespace, kept for good
inline bool module_loaded = false;

// A module body binds process-wide handles (classes, functions, imported
// names) that the objects it makes rely on. A second run, a new import after
// removal from sys.modules, would rebind them under the objects of the first:
// it is refused. A failed run may be tried again.
inline void begin_module(nanobind::module_& m) {
    if (module_loaded) {
        nb::object name = m.attr("__name__");
        throw std::runtime_error(
            std::string(nb::str(name).c_str()) +
            " is already loaded in this process and cannot be loaded again: "
            "its classes and functions belong to the first load (keep that "
            "module in sys.modules)");
    }
    PyObject* dict = PyModule_GetDict(m.ptr());
    Py_XSETREF(module_dict, Py_NewRef(dict));  // kept for the process
}

}  // namespace detail

// A module definition whose body may throw error_already_set: the error is
// handed to nanobind, which makes the import fail with it. The body runs at
// most once per process.
#define TT_MODULE(name, variable)                                             \
    static void tt_module_body_##name(nanobind::module_& variable);           \
    NB_MODULE(name, variable) {                                               \
        tt::detail::begin_module(variable);                                   \
        try {                                                                 \
            tt_module_body_##name(variable);                                  \
        } catch (tt::error_already_set&) {                                    \
            throw nanobind::python_error();                                   \
        }                                                                     \
        tt::detail::module_loaded = true;                                     \
    }                                                                         \
    static void tt_module_body_##name(nanobind::module_& variable)

// Steals a new reference; throws when it is NULL (error set).
inline nb::object check(PyObject* obj) {
    if (!obj) throw_error();
    return nb::steal(obj);
}

inline void check_int(int rc) {
    if (rc < 0) throw_error();
}

// bool(value), isinstance(obj, cls) and a == b, by the interpreter's rules.
inline bool truth(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    check_int(r);
    return r == 1;
}

inline bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    check_int(r);
    return r == 1;
}

inline bool equals(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    check_int(r);
    return r == 1;
}

// An interned string, made once per module and kept for its lifetime.
#define TT_STR(text)                                                          \
    ([]() -> PyObject* {                                                      \
        static PyObject* interned = PyUnicode_InternFromString(text);         \
        return interned;                                                      \
    }())

inline nb::object getattr(nb::handle obj, PyObject* name) {
    return check(PyObject_GetAttr(obj.ptr(), name));
}

inline void setattr(nb::handle obj, PyObject* name, nb::handle value) {
    // An interned name goes straight to the type's hook: all that
    // PyObject_SetAttr adds is the interning.
    setattrofunc store = Py_TYPE(obj.ptr())->tp_setattro;
    if (store && PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name)) {
        check_int(store(obj.ptr(), name, value.ptr()));
        return;
    }
    check_int(PyObject_SetAttr(obj.ptr(), name, value.ptr()));
}

inline nb::object import(const char* name) {
    return check(PyImport_ImportModule(name));
}

// A module-level name read at call time, as Python code reads its globals, so
// a name rebound on the module is seen; a missing one is a NameError.
inline nb::object global(nb::handle globals, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(globals.ptr(), name);
    if (value) return nb::borrow(value);
    if (!PyErr_Occurred())
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw_error();
}

// The namespace of the module being defined (valid once its body runs).
inline nb::handle module_dict() { return nb::handle(detail::module_dict); }

// A name of this module, read at call time.
inline nb::object global(PyObject* name) { return global(module_dict(), name); }

// Held across a C++ recursion that the data drives, so that a deep or
// self-containing value ends in RecursionError, as Python code would, and
// not in a C stack overflow. Needed only where C++ calls itself directly: a
// call through one of our function objects is counted already.
class RecursionGuard {
public:
    RecursionGuard() {
        if (Py_EnterRecursiveCall("")) throw_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Held while a compilation builds its many long-lived objects: the cyclic
// collector would otherwise walk them, and the caller's whole heap, again
// and again as they survive. It runs as before once the pause ends, and
// finds then whatever it would have found. Only a pause that found the
// collector on turns it back on.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_;
};

// `from module import name`, bound on `m` under the same name.
inline nb::object bind_from(nb::module_& m, const char* module, const char* name) {
    nb::object value = import(module).attr(name);
    m.attr(name) = value;
    return value;
}

// Calls a method by interned name with vectorcall.
template <typename... Args>
inline nb::object call_method(nb::handle obj, PyObject* name, Args... args) {
    PyObject* argv[] = {obj.ptr(), nb::handle(args).ptr()...};
    return check(PyObject_VectorcallMethod(
        name, argv, (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
        nullptr));
}

template <typename... Args>
inline nb::object call(nb::handle fn, Args... args) {
    PyObject* argv[] = {nullptr, nb::handle(args).ptr()...};
    return check(PyObject_Vectorcall(
        fn.ptr(), argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET,
        nullptr));
}

inline nb::object str(nb::handle obj) { return check(PyObject_Str(obj.ptr())); }

inline nb::object from_utf8(const char* text) {
    return check(PyUnicode_FromString(text));
}

// Sets a Python error of the given class and message and throws.
[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw_error();
}

template <typename... Args>
[[noreturn]] inline void raise_format(PyObject* type, const char* format,
                                      Args... args) {
    PyErr_Format(type, format, args...);
    throw_error();
}

// Raises an instance of `type` built from one message object.
// Like a `raise` in Python code, the exception being handled by the caller
// (if any) becomes its context.
[[noreturn]] inline void raise_with(nb::handle type, nb::handle message) {
    nb::object exc = call(type, message);
    PyErr_SetObject((PyObject*)Py_TYPE(exc.ptr()), exc.ptr());
    throw_error();
}

// Owned references in order; the first N live inside the object, so the
// usual few cost no heap allocation.
template <size_t N>
class ObjectBuffer {
public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void reserve(size_t n) {
        if (n > N) more_.reserve(n - N);
    }
    nb::object& operator[](size_t i) { return i < N ? inline_[i] : more_[i - N]; }
    const nb::object& operator[](size_t i) const {
        return i < N ? inline_[i] : more_[i - N];
    }
    void push_back(nb::object obj) {
        if (size_ < N) inline_[size_] = std::move(obj);
        else more_.push_back(std::move(obj));
        ++size_;
    }

private:
    nb::object inline_[N];
    std::vector<nb::object> more_;
    size_t size_ = 0;
};

// [getattr(item, name) for item in items]
inline nb::object attr_list(nb::handle items, PyObject* name) {
    nb::object result = check(PyList_New(0));
    nb::object it = check(PyObject_GetIter(items.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        check_int(PyList_Append(result.ptr(), getattr(item, name).ptr()));
    }
    if (PyErr_Occurred()) throw_error();
    return result;
}

}  // namespace tt
