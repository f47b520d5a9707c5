// The function type behind every Python-visible function and method of the
// library: vectorcall, binds as a method on the interpreter's fast path, and
// carries the attributes users see on a Python function. One argument parser
// with the interpreter's texts for wrong calls.
#pragma once

#include "base.hpp"

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tt {

// Parsed arguments: positional-or-keyword parameters, then keyword-only ones,
// then the tuple of surplus positional arguments when the function is
// variadic. Borrowed references, valid for the call.
using Impl = PyObject* (*)(PyObject* const* argv);

struct Param {
    const char* name;
    const char* annotation = nullptr;  // declared type as text, never evaluated
    PyObject* default_value = nullptr; // borrowed; nullptr means required
    bool kw_only = false;
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Impl impl;
    PyObject* dict;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;
    PyObject* varargs_name; // interned, nullptr unless variadic
    PyObject* weakrefs;
    PyObject** names;     // interned parameter names
    PyObject** defaults;  // owned, nullptr where required
    Py_ssize_t n_pos;     // positional-or-keyword parameters
    Py_ssize_t n_kw_only;
    Py_ssize_t n_required; // leading positional parameters without default
    bool varargs;
    bool abstract;
    std::string cname;    // __name__ as UTF-8 for error texts
};

namespace detail {

inline Py_ssize_t n_slots(const FunctionObject* f) {
    return f->n_pos + f->n_kw_only + (f->varargs ? 1 : 0);
}

[[noreturn]] inline void raise_arg_count(const FunctionObject* f,
                                         Py_ssize_t given) {
    bool exact = !f->varargs && f->n_required == f->n_pos;
    Py_ssize_t expected;
    const char* more_or_less;
    if (given < f->n_required) {
        expected = f->n_required;
        more_or_less = "at least";
    } else {
        expected = f->n_pos;
        more_or_less = "at most";
    }
    if (exact) more_or_less = "exactly";
    raise_format(PyExc_TypeError,
                 "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 f->cname.c_str(), more_or_less, expected,
                 expected == 1 ? "" : "s", given);
}

inline Py_ssize_t find_keyword(const FunctionObject* f, PyObject* key) {
    Py_ssize_t n = f->n_pos + f->n_kw_only;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (f->names[i] == key) return i;
    for (Py_ssize_t i = 0; i < n; ++i) {
        int eq = PyUnicode_Compare(f->names[i], key);
        if (eq == 0) return i;
        if (eq == -1 && PyErr_Occurred()) throw_error();
    }
    return -1;
}

// Fills `slots` from a vectorcall; throws with the interpreter's texts.
inline void parse(const FunctionObject* f, PyObject* const* args,
                  Py_ssize_t nargs, PyObject* kwnames, PyObject** slots,
                  nb::object& varargs_tuple) {
    if (nargs > f->n_pos && !f->varargs) raise_arg_count(f, nargs);
    Py_ssize_t n_named = f->n_pos + f->n_kw_only;
    Py_ssize_t n_bound = nargs < f->n_pos ? nargs : f->n_pos;
    for (Py_ssize_t i = 0; i < n_bound; ++i) slots[i] = args[i];
    for (Py_ssize_t i = n_bound; i < n_named; ++i) slots[i] = nullptr;
    if (f->varargs) {
        Py_ssize_t extra = nargs > f->n_pos ? nargs - f->n_pos : 0;
        varargs_tuple = owned(PyTuple_New(extra));
        for (Py_ssize_t i = 0; i < extra; ++i) {
            PyObject* item = args[f->n_pos + i];
            Py_INCREF(item);
            PyTuple_SET_ITEM(varargs_tuple.ptr(), i, item);
        }
        slots[n_named] = varargs_tuple.ptr();
    }
    // Keyword errors are reported after a missing positional argument.
    PyObject* bad_key = nullptr;
    bool bad_is_duplicate = false;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t i = find_keyword(f, key);
            if (i < 0 || i < n_bound) {
                if (!bad_key) {
                    bad_key = key;
                    bad_is_duplicate = i >= 0;
                }
                continue;
            }
            slots[i] = args[nargs + k];
        }
    }
    for (Py_ssize_t i = 0; i < f->n_required; ++i)
        if (!slots[i]) raise_arg_count(f, i);
    if (bad_key) {
        if (bad_is_duplicate)
            raise_format(PyExc_TypeError,
                         "%s() got multiple values for keyword argument '%U'",
                         f->cname.c_str(), bad_key);
        raise_format(PyExc_TypeError,
                     "%s() got an unexpected keyword argument '%U'",
                     f->cname.c_str(), bad_key);
    }
    for (Py_ssize_t i = f->n_required; i < n_named; ++i) {
        if (slots[i]) continue;
        if (f->defaults[i]) {
            slots[i] = f->defaults[i];
        } else {
            raise_format(PyExc_TypeError,
                         "%s() needs keyword-only argument %U",
                         f->cname.c_str(), f->names[i]);
        }
    }
}

inline PyObject* parse_and_call(PyObject* self, PyObject* const* args,
                                size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // The common case: every parameter given by position, no keywords.
    if (!kwnames && !f->varargs && nargs == f->n_pos && f->n_kw_only == 0)
        return f->impl(args);
    constexpr Py_ssize_t kStack = 12;
    PyObject* stack_slots[kStack];
    std::vector<PyObject*> heap_slots;
    PyObject** slots = stack_slots;
    Py_ssize_t n = n_slots(f);
    if (n > kStack) {
        heap_slots.resize((size_t)n);
        slots = heap_slots.data();
    }
    nb::object varargs_tuple;
    try {
        parse(f, args, nargs, kwnames, slots, varargs_tuple);
    } catch (error_already_set&) {
        return nullptr;
    }
    return f->impl(slots);
}

// One call counted against the recursion limit while it is held, as a call
// of a built-in function is: functions of the library that reach one
// another through the caller's objects (a node that holds itself) end in
// RecursionError, as do calls on a thread whose stack runs short.
class CountedCall : public CountedLevel {
public:
    CountedCall() : CountedLevel(" while calling a Python object") {}
};

// Every call of one of our function objects is counted.
inline PyObject* function_vectorcall(PyObject* self, PyObject* const* args,
                                     size_t nargsf, PyObject* kwnames) {
    CountedCall call;
    if (call.refused()) return nullptr;
    return parse_and_call(self, args, nargsf, kwnames);
}

inline int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->module);
    if (f->defaults)
        for (Py_ssize_t i = 0; i < f->n_pos + f->n_kw_only; ++i)
            Py_VISIT(f->defaults[i]);
    return 0;
}

inline int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->module);
    if (f->defaults)
        for (Py_ssize_t i = 0; i < f->n_pos + f->n_kw_only; ++i)
            Py_CLEAR(f->defaults[i]);
    return 0;
}

inline void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_ssize_t n = f->n_pos + f->n_kw_only;
    if (f->names) {
        for (Py_ssize_t i = 0; i < n; ++i) Py_XDECREF(f->names[i]);
        delete[] f->names;
    }
    delete[] f->defaults;
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->varargs_name);
    f->cname.~basic_string();
    tp->tp_free(self);
    Py_DECREF(tp);
}

inline PyObject* function_descr_get(PyObject* self, PyObject* obj,
                                    PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

inline PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Getters and setters for the string attributes; a value must be a string.
template <PyObject* FunctionObject::*Field>
inline PyObject* get_field(PyObject* self, void*) {
    PyObject* v = reinterpret_cast<FunctionObject*>(self)->*Field;
    return Py_NewRef(v ? v : Py_None);
}

template <PyObject* FunctionObject::*Field>
inline int set_str_field(PyObject* self, PyObject* value, void*) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "value must be set to a string object");
        return -1;
    }
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_XSETREF(f->*Field, Py_NewRef(value));
    if constexpr (Field == &FunctionObject::name) {
        const char* utf8 = PyUnicode_AsUTF8(value);
        if (!utf8) return -1;
        f->cname = utf8;
    }
    return 0;
}

template <PyObject* FunctionObject::*Field>
inline int set_any_field(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_XSETREF(f->*Field, Py_XNewRef(value ? value : Py_None));
    return 0;
}

inline PyObject* get_annotations(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!f->annotations) {
        f->annotations = PyDict_New();
        if (!f->annotations) return nullptr;
    }
    return Py_NewRef(f->annotations);
}

inline int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value && value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError,
                        "__annotations__ must be set to a dict object");
        return -1;
    }
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_XSETREF(f->annotations,
               value && value != Py_None ? Py_NewRef(value) : nullptr);
    return 0;
}

// The signature introspection reads: the parameter names, defaults and
// keyword-only markers the parser binds by, with the current annotations.
inline nb::object signature(FunctionObject* f) {
    nb::object inspect = import("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::object empty = parameter.attr("empty");
    nb::object annotations = nb::steal(get_annotations((PyObject*)f, nullptr));
    if (!annotations.is_valid()) throw_error();
    auto annotation = [&](PyObject* name) -> nb::object {
        PyObject* found = PyDict_GetItemWithError(annotations.ptr(), name);
        if (found) return nb::borrow(found);
        if (PyErr_Occurred()) throw_error();
        return empty;
    };
    auto make = [&](PyObject* name, const char* kind, PyObject* default_value) {
        return parameter(nb::handle(name), parameter.attr(kind),
                         nb::arg("default") = default_value
                                                  ? nb::handle(default_value)
                                                  : nb::handle(empty),
                         nb::arg("annotation") = annotation(name));
    };
    nb::list params;
    for (Py_ssize_t i = 0; i < f->n_pos; ++i)
        params.append(make(f->names[i], "POSITIONAL_OR_KEYWORD", f->defaults[i]));
    if (f->varargs && f->varargs_name)
        params.append(make(f->varargs_name, "VAR_POSITIONAL", nullptr));
    for (Py_ssize_t i = f->n_pos; i < f->n_pos + f->n_kw_only; ++i)
        params.append(make(f->names[i], "KEYWORD_ONLY", f->defaults[i]));
    return inspect.attr("Signature")(
        params, nb::arg("return_annotation") = annotation(TT_STR("return")));
}

inline PyObject* get_signature(PyObject* self, void*) {
    try {
        return signature(reinterpret_cast<FunctionObject*>(self)).release().ptr();
    } catch (error_already_set&) {
        return nullptr;
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    }
}

inline PyObject* get_abstract(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<FunctionObject*>(self)->abstract);
}

inline PyTypeObject* make_function_type() {
    static PyGetSetDef getset[] = {
        {"__name__", get_field<&FunctionObject::name>,
         set_str_field<&FunctionObject::name>, nullptr, nullptr},
        {"__qualname__", get_field<&FunctionObject::qualname>,
         set_str_field<&FunctionObject::qualname>, nullptr, nullptr},
        {"__module__", get_field<&FunctionObject::module>,
         set_any_field<&FunctionObject::module>, nullptr, nullptr},
        {"__doc__", get_field<&FunctionObject::doc>,
         set_any_field<&FunctionObject::doc>, nullptr, nullptr},
        {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
        {"__isabstractmethod__", get_abstract, nullptr, nullptr, nullptr},
        {"__signature__", get_signature, nullptr, nullptr, nullptr},
        {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr,
         nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", Py_T_PYSSIZET,
         offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
        {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict),
         Py_READONLY, nullptr},
        {"__weaklistoffset__", Py_T_PYSSIZET,
         offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, (void*)function_dealloc},
        {Py_tp_traverse, (void*)function_traverse},
        {Py_tp_clear, (void*)function_clear},
        {Py_tp_call, (void*)PyVectorcall_Call},
        {Py_tp_descr_get, (void*)function_descr_get},
        {Py_tp_repr, (void*)function_repr},
        {Py_tp_getset, getset},
        {Py_tp_members, members},
        {0, nullptr}};
    static PyType_Spec spec = {
        "toramic_transpiler.native_function", sizeof(FunctionObject), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
            Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION |
            Py_TPFLAGS_IMMUTABLETYPE,
        slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

// Every module makes its own function type. Each one is entered in a set
// kept in the interpreter's dict, so that a function made by another module
// of the library is known by the identity of its type, which no foreign type
// can share.
inline PyObject* function_types() {
    PyObject* interp = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!interp) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "no interpreter dict");
        throw_error();
    }
    PyObject* key = TT_STR("toramic_transpiler.function_types");
    PyObject* types = PyDict_GetItemWithError(interp, key);
    if (types) return types;
    if (PyErr_Occurred()) throw_error();
    nb::object fresh = owned(PySet_New(nullptr));
    set_item(interp, key, fresh);
    return fresh.ptr();  // the dict holds it
}

inline PyTypeObject* register_function_type(PyTypeObject* type) {
    if (type && PySet_Add(function_types(), (PyObject*)type) < 0) return nullptr;
    return type;
}

inline PyTypeObject* function_type() {
    static PyTypeObject* type = register_function_type(make_function_type());
    if (!type) throw_error();
    return type;
}

// Calls a C++ function taking N handles and returning nb::object (or void,
// giving None), turning C++ exceptions back into a set Python error.
template <typename T>
struct fn_traits;

template <typename R, typename... A>
struct fn_traits<R (*)(A...)> {
    static constexpr size_t arity = sizeof...(A);
    using result = R;
};

template <auto F, size_t... I>
inline PyObject* invoke(PyObject* const* argv, std::index_sequence<I...>) {
    using R = typename fn_traits<decltype(F)>::result;
    if constexpr (std::is_void_v<R>) {
        F(nb::handle(argv[I])...);
        Py_RETURN_NONE;
    } else {
        return F(nb::handle(argv[I])...).release().ptr();
    }
}

template <auto F>
inline PyObject* trampoline(PyObject* const* argv) {
    try {
        return invoke<F>(
            argv, std::make_index_sequence<fn_traits<decltype(F)>::arity>{});
    } catch (error_already_set&) {
        return nullptr;
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    } catch (nb::builtin_exception& e) {
        PyObject* type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
        return nullptr;
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
        return nullptr;
    }
}

}  // namespace detail

struct FunctionOptions {
    const char* returns = nullptr;  // declared result type, as text
    const char* doc = nullptr;
    bool varargs = false;           // surplus positional arguments as a tuple
    const char* varargs_name = nullptr;
    const char* varargs_annotation = nullptr;
    bool abstract = false;
};

// Makes a function object. `module` is the module's dotted name, `qualname`
// the Python-visible qualified name ("Class.method" for a method).
inline nb::object make_function(nb::handle module, const char* qualname,
                                Impl impl, std::vector<Param> params,
                                const FunctionOptions& options = {}) {
    PyTypeObject* type = detail::function_type();
    auto* f = PyObject_GC_New(FunctionObject, type);
    if (!f) throw_error();
    // Zero the Python-visible state first so dealloc is safe at any point.
    f->dict = f->name = f->qualname = f->module = f->doc = f->annotations =
        f->varargs_name = f->weakrefs = nullptr;
    f->names = nullptr;
    f->defaults = nullptr;
    f->n_pos = f->n_kw_only = f->n_required = 0;
    f->varargs = options.varargs;
    f->abstract = options.abstract;
    f->impl = impl;
    f->vectorcall = detail::function_vectorcall;
    new (&f->cname) std::string();
    nb::object result = nb::steal(reinterpret_cast<PyObject*>(f));

    const char* dot = std::strrchr(qualname, '.');
    const char* name = dot ? dot + 1 : qualname;
    f->cname = name;
    f->name = PyUnicode_InternFromString(name);
    f->qualname = PyUnicode_FromString(qualname);
    if (!f->name || !f->qualname) throw_error();
    f->module = Py_NewRef(module.ptr());
    if (options.doc) {
        f->doc = PyUnicode_FromString(options.doc);
        if (!f->doc) throw_error();
    }

    if (options.varargs) {
        f->varargs_name = PyUnicode_InternFromString(
            options.varargs_name ? options.varargs_name : "args");
        if (!f->varargs_name) throw_error();
    }

    Py_ssize_t n = (Py_ssize_t)params.size();
    f->names = new PyObject*[(size_t)n]();
    f->defaults = new PyObject*[(size_t)n]();
    bool seen_default = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Param& p = params[(size_t)i];
        f->names[i] = PyUnicode_InternFromString(p.name);
        if (!f->names[i]) throw_error();
        if (p.kw_only) {
            ++f->n_kw_only;
        } else {
            if (f->n_kw_only)
                throw std::logic_error("keyword-only parameters come last");
            ++f->n_pos;
            if (!p.default_value && !seen_default) ++f->n_required;
            if (p.default_value) seen_default = true;
        }
        f->defaults[i] = Py_XNewRef(p.default_value);
    }
    // Annotations in parameter order, then the result.
    nb::dict annotations;
    for (const Param& p : params)
        if (p.annotation) annotations[p.name] = p.annotation;
    if (options.varargs && options.varargs_annotation)
        annotations[options.varargs_name] = options.varargs_annotation;
    if (options.returns) annotations["return"] = options.returns;
    f->annotations = annotations.release().ptr();
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return result;
}

// The usual form: a C++ function of handles, bound by its address.
template <auto F>
inline nb::object function(nb::handle module, const char* qualname,
                           std::vector<Param> params,
                           const FunctionOptions& options = {}) {
    return make_function(module, qualname, &detail::trampoline<F>,
                         std::move(params), options);
}

// The C++ implementation behind a function object, when it is one of ours
// and `impl` is the trampoline we installed; otherwise nullptr.
inline bool is_native_function(PyObject* obj, Impl impl) {
    return Py_TYPE(obj) == detail::function_type() &&
           reinterpret_cast<FunctionObject*>(obj)->impl == impl;
}

// True when `obj` is the function object this module made from `F`, so a
// call through a name that still holds it may go to `F` directly.
template <auto F>
inline bool is_native(PyObject* obj) {
    return is_native_function(obj, &detail::trampoline<F>);
}

// fn(args...) called in C++ where a call through its function object would
// run it, counted against the recursion limit as that call is.
template <typename Fn, typename... A>
inline nb::object call_counted(Fn fn, A... args) {
    detail::CountedCall call;
    if (call.refused()) throw_error();
    return fn(args...);
}

// The function `name` resolves to on class `cls` when it is a function of
// this library (whatever module made it), else None; a new reference, kept
// for the module's lifetime. Read while a module loads, so a later call that
// finds this very object knows its parameters.
inline PyObject* own_method(nb::handle cls, PyObject* name) {
    detail::function_type();  // this module's type is in the set too
    PyObject* fn = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name);
    if (!fn) return Py_NewRef(Py_None);
    nb::object held = nb::borrow(fn);
    int ours = PySet_Contains(detail::function_types(), (PyObject*)Py_TYPE(fn));
    check_int(ours);
    return Py_NewRef(ours ? fn : Py_None);
}

namespace detail {
// Whether `type` is the function type of a module of this library. The
// types found are remembered: the shared set holds them for the
// interpreter's lifetime.
inline bool library_function_type(PyTypeObject* type) {
    static PyTypeObject* seen[16] = {};
    for (PyTypeObject* known : seen) {
        if (known == type) return true;
        if (!known) break;
    }
    int ours = PySet_Contains(function_types(), (PyObject*)type);
    check_int(ours);
    if (ours)
        for (PyTypeObject*& slot : seen)
            if (!slot) {
                slot = type;
                break;
            }
    return ours == 1;
}
}  // namespace detail

// cls(*args, **keywords) as type.__call__ runs it, without the argument
// tuple and keyword dict that call builds. For a class of metaclass `type`
// with object's __new__ and an __init__ that is a Python function or one of
// this library's, the call is object.__new__(cls), then __init__(obj, *args,
// **keywords), which must return None; any other class is simply called.
// `kwnames` (nullptr for none) names the last arguments.
template <typename... Args>
inline nb::object construct_kw(nb::handle cls, PyObject* kwnames, Args... args) {
    PyObject* argv[] = {nullptr, nb::handle(args).ptr()...};
    size_t npos = sizeof...(Args) - (kwnames ? (size_t)PyTuple_GET_SIZE(kwnames) : 0);
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (Py_TYPE(cls.ptr()) == &PyType_Type && type->tp_new == PyBaseObject_Type.tp_new) {
        PyObject* found = _PyType_Lookup(type, TT_STR("__init__"));
        bool plain = found && (Py_TYPE(found) == &PyFunction_Type ||
                               detail::library_function_type(Py_TYPE(found)));
        if (plain) {
            nb::object init = nb::borrow(found);
            static PyObject* no_args = PyTuple_New(0);
            nb::object self = owned(type->tp_new(type, no_args, nullptr));
            argv[0] = self.ptr();
            nb::object result = owned(PyObject_Vectorcall(init.ptr(), argv, npos + 1, kwnames));
            if (!result.is_none()) {
                PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                             Py_TYPE(result.ptr())->tp_name);
                throw_error();
            }
            return self;
        }
    }
    return owned(PyObject_Vectorcall(cls.ptr(), argv + 1,
                                     npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

template <typename... Args>
inline nb::object construct(nb::handle cls, Args... args) {
    return construct_kw(cls, nullptr, args...);
}

}  // namespace tt
