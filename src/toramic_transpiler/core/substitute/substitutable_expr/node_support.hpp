// Shared by the node modules of the substitutable tree: building polynomials,
// calling the hooks of child nodes by name, collecting sub-nodes, and the
// errors of substitution.
#pragma once

#include <tt/tt.hpp>

namespace nodes {

// Module-lifetime handles, set once by init() while the module loads. Each
// module has its own copy.
struct Globals {
    PyObject* substitute_error = nullptr;  // SubstituteError
    tt::PolyFactory poly;                  // SubstitutedExpression
    PyObject* zero = nullptr;              // the integer 0
    PyObject* one = nullptr;               // the integer 1
    PyObject* empty_tuple = nullptr;
    PyObject* root_substitute = nullptr;   // SubstitutableExpr.substitute
    PyObject* condition_substitute = nullptr;  // SubstitutableCondition.substitute
};
inline Globals g;

// Keeps a reference for the module's lifetime.
inline nb::handle keep(nb::object obj) { return obj.release(); }

inline void init(nb::handle substitute_error, nb::handle poly_class) {
    g.substitute_error = nb::borrow(substitute_error).release().ptr();
    g.poly.bind(poly_class);
    g.zero = tt::owned(PyLong_FromLong(0)).release().ptr();
    g.one = tt::owned(PyLong_FromLong(1)).release().ptr();
    g.empty_tuple = tt::owned(PyTuple_New(0)).release().ptr();
}

// Called once SubstitutableExpr exists (its module imports it, or makes it).
inline void bind_root(nb::handle expr_class) {
    PyObject* fn = _PyType_Lookup((PyTypeObject*)expr_class.ptr(),
                                  TT_STR("substitute"));
    if (!fn) tt::raise(PyExc_TypeError, "SubstitutableExpr has no substitute");
    g.root_substitute = Py_NewRef(fn);
}

// Called by modules that substitute conditions, once SubstitutableCondition
// exists.
inline void bind_condition_root(nb::handle condition_class) {
    PyObject* fn = _PyType_Lookup((PyTypeObject*)condition_class.ptr(),
                                  TT_STR("substitute"));
    if (!fn) tt::raise(PyExc_TypeError, "SubstitutableCondition has no substitute");
    g.condition_substitute = Py_NewRef(fn);
}

// ---------------------------------------------------------------- polynomials

// SubstitutedExpression(coeff=..., constant=..., order=...)
inline nb::object new_poly(nb::handle coeff, nb::handle constant,
                           nb::handle order) {
    return g.poly.make(coeff, constant, order);
}

// No terms, the value as constant, order 0.
inline nb::object constant_poly(nb::handle value) {
    nb::object coeff = tt::owned(PyDict_New());
    return new_poly(coeff, value, g.zero);
}

// The one term {(index,): 1}, constant 0, order 1.
inline nb::object variable_poly(nb::handle index) {
    nb::object key = tt::owned(PyTuple_Pack(1, index.ptr()));
    // An int key can take no part in a cycle: untracked, it keeps the
    // coefficient dicts out of the collector's way too.
    if (PyLong_CheckExact(index.ptr())) PyObject_GC_UnTrack(key.ptr());
    nb::object coeff = tt::owned(PyDict_New());
    tt::set_item(coeff, key, g.one);
    return new_poly(coeff, g.zero, g.one);
}

inline nb::object constant_of(nb::handle poly) {
    return tt::getattr(poly, TT_STR("constant"));
}

// A polynomial with a term whose coefficient is not zero: a decision
// variable that taking only the constant would drop. Zero terms drop nothing.
inline bool has_variables(nb::handle poly) {
    nb::object coeff = tt::getattr(poly, TT_STR("coeff"));
    if (PyDict_CheckExact(coeff.ptr())) {
        // The truth test may run code that changes the dict. The walk lets
        // no handler run: a condition that asks this wraps the errors of its
        // steps, and a handler's exception would leave wrapped.
        for (tt::MappingWalk walk(coeff); walk.next(0);)
            if (tt::truth(walk.value())) return true;
        return false;
    }
    bool found = false;
    tt::for_each(tt::call_method(coeff, TT_STR("values")),
                 [&](nb::handle value) { return !(found = tt::truth(value)); });
    return found;
}

// ---------------------------------------------------------------- substitution

// self._substitute(var_map, problem_data); an error of class `caught_class`
// (subclasses included) gets the node's text in front. A RecursionError
// passes as it is: wrapped at every level of a deep tree it would carry one
// error per level, too many to print, each with the text of a subtree (which
// recurses again in a tree that holds itself).
inline nb::object substitute_wrapping(nb::handle self, nb::handle var_map,
                                      nb::handle problem_data,
                                      PyObject* caught_class) {
    // No recursion guard of its own: the hook is reached through a call,
    // which counts against the recursion limit and checks the stack left
    // (ours do, see tt/binding/function.hpp), so a deep tree ends in
    // RecursionError, not in a stack overflow.
    PyObject* argv[] = {self.ptr(), var_map.ptr(), problem_data.ptr()};
    PyObject* result = PyObject_VectorcallMethod(
        TT_STR("_substitute"), argv, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
        nullptr);
    if (result) return nb::steal(result);
    if (PyErr_ExceptionMatches(PyExc_RecursionError)) tt::throw_error();
    PyObject* caught = tt::take_error_if(nb::handle(caught_class));
    if (!caught) tt::throw_error();
    // SubstituteError(str(node) + " -> " + str(caught)), without a cause.
    tt::raise_chained(nb::handle(g.substitute_error), self, caught);
}

// SubstitutableExpr.substitute: the node's own hook, SubstituteError chained.
inline nb::object substitute_value(nb::handle self, nb::handle var_map,
                                   nb::handle problem_data) {
    return substitute_wrapping(self, var_map, problem_data, g.substitute_error);
}

// node.substitute(var_map, problem_data), a child's public operation. When
// the name resolves to SubstitutableExpr.substitute (or, in a module that
// binds it, SubstitutableCondition.substitute) itself, its body runs here
// without the call through the function object.
inline nb::object substitute(nb::handle node, nb::handle var_map,
                             nb::handle problem_data) {
    PyObject* fn = nullptr;
    int unbound = _PyObject_GetMethod(node.ptr(), TT_STR("substitute"), &fn);
    if (!fn) tt::throw_error();
    nb::object held = nb::steal(fn);
    if (unbound) {
        if (fn == g.root_substitute)
            return substitute_value(node, var_map, problem_data);
        if (fn == g.condition_substitute)
            return substitute_wrapping(node, var_map, problem_data, PyExc_Exception);
        PyObject* argv[] = {node.ptr(), var_map.ptr(), problem_data.ptr()};
        return tt::owned(PyObject_Vectorcall(fn, argv, 3, nullptr));
    }
    PyObject* argv[] = {nullptr, var_map.ptr(), problem_data.ptr()};
    return tt::owned(PyObject_Vectorcall(
        fn, argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// ---------------------------------------------------------------- helpers


// kind == member, as the nodes compare their kinds.
inline bool is_kind(nb::handle kind, nb::handle member) {
    return tt::equals(kind, member);
}

// Whether `__class__` on instances of `type` is object's own descriptor (so
// it gives the type itself), as of the class's version tag.
struct ClassAttrEntry {
    PyTypeObject* type = nullptr;  // compared only
    unsigned int version = 0;
    bool plain = false;
};

inline ClassAttrEntry class_attr_cache[4];

inline bool plain_class_attr(PyTypeObject* type) {
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    ClassAttrEntry& entry = class_attr_cache[((uintptr_t)type >> 4) & 3];
    if (entry.type == type && (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) &&
        type->tp_version_tag == entry.version)
        return entry.plain;
    static PyObject* object_class =
        _PyType_Lookup(&PyBaseObject_Type, TT_STR("__class__"));
    bool plain = _PyType_Lookup(type, TT_STR("__class__")) == object_class;
    if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return false;
    entry = ClassAttrEntry{type, type->tp_version_tag, plain};
    return plain;
}

// isinstance(obj, cls). For a class made by type() the interpreter tests the
// type's bases and then `obj.__class__`; while that is object's own
// descriptor it names the type again and cannot change the answer.
inline bool is_instance(nb::handle obj, nb::handle cls) {
    if (PyType_CheckExact(cls.ptr())) {
        PyTypeObject* type = Py_TYPE(obj.ptr());
        if (PyType_IsSubtype(type, (PyTypeObject*)cls.ptr())) return true;
        if (plain_class_attr(type)) return false;
    }
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    tt::check_int(r);
    return r == 1;
}

// A new list holding `node` when check(node) holds.
inline nb::object extract_self(nb::handle node, nb::handle check) {
    nb::object list = tt::owned(PyList_New(0));
    if (tt::truth(tt::call(check, node)))
        tt::check_int(PyList_Append(list.ptr(), node.ptr()));
    return list;
}

// list[len(list):] = items, for an exact list: any iterable is taken whole
// (a child's extract result); anything else is refused with the slice
// assignment's text.
inline void slice_extend(nb::handle list, nb::handle items) {
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    tt::check_int(PyList_SetSlice(list.ptr(), n, n, items.ptr()));
}

// list[len(list):] = child.<method>(check)
inline void slice_extend_from(nb::handle list, nb::handle child, PyObject* method,
                              nb::handle check) {
    slice_extend(list, tt::call_method(child, method, check));
}

// `separator`.join(str(item) for item in items)
inline nb::object join_texts(nb::handle items, const char* separator) {
    nb::object texts = tt::owned(PyList_New(0));
    tt::for_each(items, [&](nb::handle item) {
        tt::check_int(PyList_Append(texts.ptr(), tt::str(item).ptr()));
    });
    nb::object sep = tt::from_utf8(separator);
    return tt::owned(PyUnicode_Join(sep.ptr(), texts.ptr()));
}

// ---------------------------------------------------------------- errors

[[noreturn]] inline void raise_substitute_error(const char* message) {
    tt::raise_with(nb::handle(g.substitute_error), tt::from_utf8(message));
}

[[noreturn]] inline void raise_substitute_error(nb::handle message) {
    tt::raise_with(nb::handle(g.substitute_error), message);
}

// Where only the constant of a polynomial is used (a subscript, a bound, an
// end of a range, a side of a comparison), its decision variables would be
// dropped: "<what> cannot take decision variables."
[[noreturn]] inline void raise_variables_refused(nb::handle what) {
    raise_substitute_error(tt::owned(
        PyUnicode_FromFormat("%S cannot take decision variables.", what.ptr())));
}

}  // namespace nodes
