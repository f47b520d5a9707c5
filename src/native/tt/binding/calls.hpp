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
    return owned(PyObject_VectorcallMethod(
        name, argv, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// fn(*positional, **keywords) by vectorcall; `kwnames` as above.
template <typename... Args>
inline nb::object call_kw(nb::handle fn, PyObject* kwnames, Args... args) {
    PyObject* argv[] = {nullptr, nb::handle(args).ptr()...};
    size_t npos = sizeof...(Args) - (size_t)PyTuple_GET_SIZE(kwnames);
    return owned(PyObject_Vectorcall(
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

// What super(cls, self).name finds when type(self) derives from `cls`: the
// first entry in the dicts of type(self)'s MRO after `cls`, as a new
// reference; nullptr without an error when `cls` is not on that MRO or
// nothing is found (super then decides), nullptr with one when a lookup
// failed.
inline PyObject* super_lookup(nb::handle cls, nb::handle self, PyObject* name) {
    PyObject* mro = Py_TYPE(self.ptr())->tp_mro;
    if (!mro) return nullptr;
    nb::object held = nb::borrow(mro);
    Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != cls.ptr()) ++i;
    for (++i; i < n; ++i) {
        // A static built-in type (object, for one) keeps its dict outside
        // tp_dict; PyType_GetDict finds it for every type.
        PyObject* dict = PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)));
        if (!dict) return nullptr;
        PyObject* found = Py_XNewRef(PyDict_GetItemWithError(dict, name));
        Py_DECREF(dict);
        if (found) return found;
        if (PyErr_Occurred()) return nullptr;
    }
    return nullptr;
}

// object.__init__, which does nothing when it is given no arguments.
inline PyObject* object_init() {
    static PyObject* init = _PyType_Lookup(&PyBaseObject_Type, TT_STR("__init__"));
    return init;
}

namespace detail {
// What super_lookup found for `__init__` after `cls` on one type of `self`,
// kept while that type's version tag is the one it was found under: the tag
// changes whenever the type or one of its bases changes.
struct SuperInitEntry {
    PyTypeObject* type = nullptr;  // compared only
    PyObject* cls = nullptr;       // compared only
    unsigned int version = 0;
    PyObject* found = nullptr;     // held; nullptr when nothing was found
};
inline SuperInitEntry super_init_cache[16];
}  // namespace detail

// super_lookup(cls, self, "__init__"), remembered per type and class.
inline PyObject* super_init_lookup(nb::handle cls, nb::handle self) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    // type and cls are often one class: mixed so that such pairs spread too.
    uintptr_t mix = ((uintptr_t)type >> 4) * 31 + ((uintptr_t)cls.ptr() >> 4);
    auto& entry = detail::super_init_cache[(mix ^ (mix >> 5)) & 15];
    bool tagged = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
    if (tagged && entry.type == type && entry.cls == cls.ptr() &&
        entry.version == type->tp_version_tag)
        return Py_XNewRef(entry.found);
    PyObject* found = super_lookup(cls, self, TT_STR("__init__"));
    if (!found && PyErr_Occurred()) return nullptr;
    if (PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
        Py_XSETREF(entry.found, Py_XNewRef(found));
        entry.type = type;
        entry.cls = cls.ptr();
        entry.version = type->tp_version_tag;
    }
    return found;
}

// super(cls, self).__init__(*args, **keywords): the base initialiser of a
// class made in C++, as a Python constructor reaches it. An initialiser that
// binds as a method (a function, one of ours, a slot wrapper) is called with
// `self` first, which is what the bound call does; anything else goes
// through super().
template <typename... Args>
inline void super_init_kw(nb::handle cls, nb::handle self, PyObject* kwnames,
                          Args... args) {
    nb::object init = nb::steal(super_init_lookup(cls, self));
    if (!init.is_valid() && PyErr_Occurred()) throw_error();
    if constexpr (sizeof...(Args) == 0)
        if (init.is_valid() && init.ptr() == object_init()) return;
    size_t npos = sizeof...(Args) - (kwnames ? (size_t)PyTuple_GET_SIZE(kwnames) : 0);
    if (init.is_valid() &&
        PyType_HasFeature(Py_TYPE(init.ptr()), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        PyObject* argv[] = {self.ptr(), nb::handle(args).ptr()...};
        owned(PyObject_Vectorcall(init.ptr(), argv, npos + 1, kwnames));
        return;
    }
    nb::object sup = call(nb::handle((PyObject*)&PySuper_Type), cls, self);
    PyObject* argv[] = {sup.ptr(), nb::handle(args).ptr()...};
    owned(PyObject_VectorcallMethod(TT_STR("__init__"), argv,
                                    (npos + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

template <typename... Args>
inline void super_init(nb::handle cls, nb::handle self, Args... args) {
    super_init_kw(cls, self, nullptr, args...);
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
