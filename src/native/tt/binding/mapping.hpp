// Walking and reading mappings through their protocols, with a direct path
// for exact dicts, and the walks of a caller's dicts and lists that Python
// code may change while they run.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base.hpp"
#include "signals.hpp"
#include "unpack.hpp"

namespace tt {

// iter(mapping.items()); a dict is walked the same way.
inline nb::object items_of(nb::handle mapping) {
    nb::object items = call_method(mapping, TT_STR("items"));
    return owned(PyObject_GetIter(items.ptr()));
}

// ------------------------------------------------------------------ walks
//
// A step of a walk may run Python code (a handler of a pending signal, a
// number's arithmetic, a key's hash), and that code may change the
// container, or drop the last reference to it or to what the step took. A
// walk holds the container and the entry of its current step, lets handlers
// run only between steps, and meets a change as the interpreter's own
// iterator does. Written as
//
//     for (tt::MappingWalk walk(coeff); walk.next();) use(walk.key(), walk.value());
//
// with next(n) for a step that stands for n simple ones, next(0) for one
// that lets no handler run; a nested walk is a second walk in the body, an
// early exit a break.

// The entries of a mapping in its order, as `for key, value in
// mapping.items()` takes them: an exact dict read in place (with the hash of
// each key), anything else through its items() (the hash -1). Each next()
// first lets pending handlers run, then fails as the dict's iterator fails
// when the dict changed size since the walk began ("dictionary changed size
// during iteration"), or gave more entries than it had at an unchanged size
// ("dictionary keys changed during iteration"); false at the end. The
// mapping is held for the walk, the entry until the next step.
class MappingWalk {
public:
    explicit MappingWalk(nb::handle mapping) : mapping_(nb::borrow(mapping)) {
        if (PyDict_CheckExact(mapping.ptr())) {
            size_ = left_ = PyDict_GET_SIZE(mapping.ptr());
        } else {
            items_ = items_of(mapping);
        }
    }

    bool next(size_t steps = 1) {
        if (steps) signal_steps(steps);
        if (items_.is_valid()) return next_item();
        if (PyDict_GET_SIZE(mapping_.ptr()) != size_) changed_size();
        PyObject *key, *value;
        if (!_PyDict_Next(mapping_.ptr(), &pos_, &key, &value, &hash_)) return false;
        if (left_-- == 0) raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
        // Both held before either reference goes: releasing the last entry
        // may run code.
        nb::object k = nb::borrow(key), v = nb::borrow(value);
        key_ = std::move(k);
        value_ = std::move(v);
        return true;
    }

    // Raises now what the next step would raise for a dict whose size moved
    // (a step that ran Python code may stop early).
    void check() const {
        if (!items_.is_valid() && PyDict_GET_SIZE(mapping_.ptr()) != size_) changed_size();
    }

    const nb::object& key() const { return key_; }
    const nb::object& value() const { return value_; }
    Py_hash_t hash() const { return hash_; }

    // The step's references handed over, for a step that keeps them: the
    // walk holds them no more.
    nb::object take_key() { return std::move(key_); }
    nb::object take_value() { return std::move(value_); }

private:
    [[noreturn]] static void changed_size() {
        raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }

    bool next_item() {
        PyObject* raw = PyIter_Next(items_.ptr());
        if (!raw) {
            if (PyErr_Occurred()) throw_error();
            return false;
        }
        auto [key, value] = unpack<2>(nb::steal(raw));
        key_ = std::move(key);
        value_ = std::move(value);
        return true;
    }

    nb::object mapping_, items_, key_, value_;
    Py_ssize_t pos_ = 0, size_ = 0, left_ = 0;
    Py_hash_t hash_ = -1;
};

// The items of a list or tuple (PySequence_Fast's forms) by position, as the
// list's own iterator takes them: the length is read again at every step, so
// a list that shrank ends early and one that grew goes on to its new end.
// next(n) as for MappingWalk. The sequence is held for the walk, the item
// until the next step.
class SequenceWalk {
public:
    explicit SequenceWalk(nb::handle sequence) : sequence_(nb::borrow(sequence)) {}

    bool next(size_t steps = 1) {
        if (steps) signal_steps(steps);
        PyObject* s = sequence_.ptr();
        if (at_ >= PySequence_Fast_GET_SIZE(s)) return false;
        item_ = nb::borrow(PySequence_Fast_GET_ITEM(s, at_));
        ++at_;
        return true;
    }

    const nb::object& item() const { return item_; }

private:
    nb::object sequence_, item_;
    Py_ssize_t at_ = 0;
};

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
