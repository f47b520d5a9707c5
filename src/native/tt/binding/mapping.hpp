// Walking and reading mappings through their protocols, with a direct path
// for exact dicts.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base.hpp"
#include "unpack.hpp"

namespace tt {

// iter(mapping.items()); a dict is walked the same way.
inline nb::object items_of(nb::handle mapping) {
    nb::object items = call_method(mapping, TT_STR("items"));
    return owned(PyObject_GetIter(items.ptr()));
}

// The (key, value) pairs of a mapping, each held, in its order: a dict read
// directly, anything else through its items(). A snapshot, so Python code run
// while the pairs are used cannot pull them away.
using ItemPairs = std::vector<std::pair<nb::object, nb::object>>;

inline ItemPairs item_pairs(nb::handle mapping) {
    ItemPairs out;
    if (PyDict_CheckExact(mapping.ptr())) {
        out.reserve((size_t)PyDict_GET_SIZE(mapping.ptr()));
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(mapping.ptr(), &pos, &key, &value))
            out.emplace_back(nb::borrow(key), nb::borrow(value));
        return out;
    }
    nb::object it = items_of(mapping);
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object entry = nb::steal(raw);
        auto [key, value] = unpack<2>(entry);
        out.emplace_back(std::move(key), std::move(value));
    }
    if (PyErr_Occurred()) throw_error();
    return out;
}

// `key in mapping`: a dict looked up directly, anything else through the
// containment protocol.
inline bool contains(nb::handle mapping, nb::handle key) {
    int found = PyDict_CheckExact(mapping.ptr()) ? PyDict_Contains(mapping.ptr(), key.ptr())
                                                 : PySequence_Contains(mapping.ptr(), key.ptr());
    check_int(found);
    return found == 1;
}

// A dict's version tag: it changes whenever the dict does, so a native copy
// of its contents stays valid while the tag is the one read with them.
// Deprecated in 3.12 but still maintained there.
inline uint64_t dict_version(PyObject* dict) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
}

// `module.name` for a module named `module` in this module's namespace, read
// at call time as Python code reads it. What was read is kept while neither
// namespace changes (their version tags) and the module is a plain module
// whose own dict held the value, which is then what the read gives again.
class ModuleAttr {
public:
    nb::object get(PyObject* module_name, PyObject* name) {
        PyObject* globals = module_dict().ptr();
        if (value_ && dict_version(globals) == globals_version_ &&
            dict_version(module_dict_) == module_version_)
            return nb::borrow(value_);
        nb::object module = global(module_name);
        nb::object value = getattr(module, name);
        if (Py_TYPE(module.ptr()) == &PyModule_Type) {
            PyObject* dict = PyModule_GetDict(module.ptr());  // borrowed
            if (dict && PyDict_CheckExact(dict) &&
                PyDict_GetItemWithError(dict, name) == value.ptr()) {
                Py_XSETREF(module_, module.inc_ref().ptr());  // keeps module_dict_
                Py_XSETREF(value_, value.inc_ref().ptr());
                module_dict_ = dict;
                globals_version_ = dict_version(globals);
                module_version_ = dict_version(dict);
            }
            if (PyErr_Occurred()) throw_error();
        }
        return value;
    }

private:
    PyObject *module_ = nullptr, *module_dict_ = nullptr, *value_ = nullptr;
    uint64_t globals_version_ = 0, module_version_ = 0;
};

// mapping[key], or an invalid object when the key is absent (a KeyError of
// the lookup); any other error propagates.
inline nb::object lookup(nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (found) return nb::borrow(found);
        if (PyErr_Occurred()) throw_error();
        return nb::object();
    }
    PyObject* found = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (found) return nb::steal(found);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error();
    PyErr_Clear();
    return nb::object();
}

}  // namespace tt
