// Calls with keyword arguments, super() from C++, and the test that a method
// reached by name on an object is still a given function object.
#pragma once

#include "base.hpp"

namespace tt {

// obj.name(*positional, **keywords) by vectorcall. `kwnames` is a tuple of
// interned names for the last len(kwnames) arguments.
template <typename... Args>
inline nb::object call_method_kw(nb::handle obj, PyObject* name,
                                 PyObject* kwnames, Args... args) {
    PyObject* argv[] = {obj.ptr(), nb::handle(args).ptr()...};
    size_t npos = sizeof...(Args) + 1 - (size_t)PyTuple_GET_SIZE(kwnames);
    return check(PyObject_VectorcallMethod(
        name, argv, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// fn(*positional, **keywords) by vectorcall; `kwnames` as above.
template <typename... Args>
inline nb::object call_kw(nb::handle fn, PyObject* kwnames, Args... args) {
    PyObject* argv[] = {nullptr, nb::handle(args).ptr()...};
    size_t npos = sizeof...(Args) - (size_t)PyTuple_GET_SIZE(kwnames);
    return check(PyObject_Vectorcall(
        fn.ptr(), argv + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// A tuple of interned names, made once per call site.
#define TT_NAMES(...)                                                         \
    ([]() -> PyObject* {                                                      \
        static PyObject* names = [] {                                         \
            const char* list[] = {__VA_ARGS__};                               \
            Py_ssize_t n = (Py_ssize_t)(sizeof(list) / sizeof(list[0]));      \
            PyObject* t = PyTuple_New(n);                                     \
            for (Py_ssize_t i = 0; t && i < n; ++i)                           \
                PyTuple_SET_ITEM(t, i, PyUnicode_InternFromString(list[i]));  \
            return t;                                                         \
        }();                                                                  \
        return names;                                                         \
    }())

// super(cls, self).__init__(*args): the base initialiser of a class made in
// C++, as a Python constructor reaches it.
template <typename... Args>
inline void super_init(nb::handle cls, nb::handle self, Args... args) {
    nb::object sup = call(nb::handle((PyObject*)&PySuper_Type), cls, self);
    call_method(sup, TT_STR("__init__"), args...);
}

template <typename... Args>
inline void super_init_kw(nb::handle cls, nb::handle self, PyObject* kwnames,
                          Args... args) {
    nb::object sup = call(nb::handle((PyObject*)&PySuper_Type), cls, self);
    call_method_kw(sup, TT_STR("__init__"), kwnames, args...);
}

// True when `obj.name` resolves to exactly the function object `fn` found on
// the class (no instance attribute or override in between), so calling the
// C++ code behind `fn` gives what the call by name would.
inline bool method_is(nb::handle obj, PyObject* name, PyObject* fn) {
    PyObject* found = nullptr;
    int unbound = _PyObject_GetMethod(obj.ptr(), name, &found);
    if (!found) {
        PyErr_Clear();
        return false;
    }
    bool same = unbound && found == fn;
    Py_DECREF(found);
    return same;
}

}  // namespace tt
