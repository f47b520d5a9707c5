// Whether a value lies in a decision variable's domain at some subscripts (0
// or 1 for a binary variable, a whole number within the bounds for an
// integer one, within the bounds for a continuous one), and why not: shared
// by the plain-constraint step, which leaves such a constraint to
// substitution, and the check of the caller's fixed values, which refuses it.
#pragma once

#include <tt/rules/model.hpp>
#include <tt/tt.hpp>
#include <tt/binding/unpack.hpp>

#include "index_maps.hpp"

#include <optional>

namespace fixed_values {

// Module-lifetime references, set by bind() while the module loads.
struct Handles {
    nb::handle array;             // numpy.array
    nb::handle substitute_error;  // SubstituteError
    nb::handle binary, integer, continuous;  // DecisionVarKind members
    nb::handle index_map;         // IndexMap
    // Number, and the library's own methods that read one.
    PyTypeObject *number = nullptr, *poly = nullptr;
    PyObject *root_substitute = nullptr, *number_hook = nullptr, *extract_type = nullptr,
             *number_extract = nullptr, *poly_init = nullptr, *object_class = nullptr;
};
inline Handles h;

inline void bind() {
    h.array = tt::getattr(tt::import("numpy"), TT_STR("array")).release();
    h.substitute_error =
        tt::getattr(tt::import("toramic_transpiler.exceptions"), TT_STR("SubstituteError"))
            .release();
    nb::object kinds =
        tt::getattr(tt::import("toramic_transpiler.core.substitute.substitutable_expr"),
                    TT_STR("DecisionVarKind"));
    h.binary = tt::getattr(kinds, TT_STR("BINARY")).release();
    h.integer = tt::getattr(kinds, TT_STR("INTEGER")).release();
    h.continuous = tt::getattr(kinds, TT_STR("CONTINUOUS")).release();
    h.index_map =
        tt::getattr(tt::import("toramic_transpiler.core.index_map"), TT_STR("IndexMap"))
            .release();
    nb::object nodes = tt::import("toramic_transpiler.core.substitute.substitutable_expr");
    nb::object number = tt::getattr(nodes, TT_STR("Number"));
    h.number = reinterpret_cast<PyTypeObject*>(number.inc_ref().ptr());
    h.root_substitute =
        tt::own_method(tt::getattr(nodes, TT_STR("SubstitutableExpr")), TT_STR("substitute"));
    h.number_hook = tt::own_method(number, TT_STR("_substitute"));
    h.extract_type = tt::own_method(number, TT_STR("extract_type"));
    h.number_extract = tt::own_method(number, TT_STR("extract"));
    nb::object poly = tt::getattr(tt::import("toramic_transpiler.core.substitute.poly_repr"),
                                  TT_STR("SubstitutedExpression"));
    h.poly = reinterpret_cast<PyTypeObject*>(poly.inc_ref().ptr());
    h.poly_init = Py_XNewRef(_PyType_Lookup(h.poly, TT_STR("__init__")));
    h.object_class = _PyType_Lookup(&PyBaseObject_Type, TT_STR("__class__"));
}

// An exact Number that isinstance sees as one (its class keeps object's
// __class__); the callers check the methods they stand in for.
inline bool plain_number(nb::handle node) {
    return Py_TYPE(node.ptr()) == h.number &&
           _PyType_Lookup(h.number, TT_STR("__class__")) == h.object_class;
}

// Whether node.extract_type(cls) is certain to find nothing for a class
// other than Number: an exact Number that extracts as the library's own.
inline bool holds_nothing_else(nb::handle node) {
    return plain_number(node) && h.extract_type != Py_None && h.number_extract != Py_None &&
           tt::method_is(node, TT_STR("extract_type"), h.extract_type) &&
           tt::method_is(node, TT_STR("extract"), h.number_extract);
}

// The constant of a plain number's substitution, read off the node when the
// polynomial class stores what it is given.
inline std::optional<nb::object> number_value(nb::handle node) {
    if (!plain_number(node) || h.root_substitute == Py_None || h.number_hook == Py_None ||
        !tt::method_is(node, TT_STR("substitute"), h.root_substitute) ||
        !tt::method_is(node, TT_STR("_substitute"), h.number_hook))
        return std::nullopt;
    PyTypeObject* poly = h.poly;
    if (Py_TYPE(poly) != &PyType_Type || poly->tp_new != PyBaseObject_Type.tp_new ||
        poly->tp_getattro != PyObject_GenericGetAttr ||
        poly->tp_setattro != PyObject_GenericSetAttr ||
        _PyType_Lookup(poly, TT_STR("__init__")) != h.poly_init ||
        _PyType_Lookup(poly, TT_STR("constant")))
        return std::nullopt;
    return tt::getattr(node, TT_STR("value"));
}

// The index map that substitutions of ranges, subscripts and bounds use: the
// one given, or a fresh one made the first time one is needed.
class ScratchMap {
public:
    ScratchMap() = default;
    explicit ScratchMap(nb::handle given) : map_(nb::borrow(given)) {}
    nb::handle get() {
        if (!map_.is_valid())
            map_ = index_maps::empty(h.index_map);
        return map_;
    }

private:
    nb::object map_;
};

// The constant of node.substitute(...), or nothing when the substitution
// fails with a SubstituteError.
inline std::optional<nb::object> constant_of(nb::handle node, ScratchMap& var_map,
                                             nb::handle problem_data) {
    if (auto value = number_value(node)) return value;
    PyObject* argv[] = {node.ptr(), var_map.get().ptr(), problem_data.ptr()};
    PyObject* poly = PyObject_VectorcallMethod(
        TT_STR("substitute"), argv, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!poly) {
        PyObject* caught = tt::take_error_if(h.substitute_error);
        if (!caught) tt::throw_error();
        Py_DECREF(caught);
        return std::nullopt;
    }
    nb::object held = nb::steal(poly);
    return tt::getattr(held, TT_STR("constant"));
}

// A bound of a decision variable at `subscripts`, as the substitution of the
// variable computes it, when it is a scalar.
inline std::optional<nb::object> bound_at(nb::handle bound, nb::handle subscripts,
                                          ScratchMap& var_map, nb::handle problem_data) {
    auto constant = constant_of(bound, var_map, problem_data);
    if (!constant) return std::nullopt;
    nb::object array = tt::call(h.array, *constant);
    if (!tt::equals(tt::getattr(array, TT_STR("ndim")), nb::int_(0))) {
        PyObject* entry = PyObject_GetItem(array.ptr(), subscripts.ptr());
        if (!entry) {
            // No entry there: the substitution reports it.
            if (!PyErr_ExceptionMatches(PyExc_IndexError)) tt::throw_error();
            PyErr_Clear();
            return std::nullopt;
        }
        array = tt::call(h.array, nb::steal(entry));
        if (!tt::equals(tt::getattr(array, TT_STR("ndim")), nb::int_(0))) return std::nullopt;
    }
    return array;
}

// Why `value` is outside the domain of `variable` at `subscripts` ("is fixed
// to 2, but a binary variable is 0 or 1", say, after the variable's text),
// or an invalid object when it is inside. Bounds that cannot be read as
// numbers count as a problem when `unreadable_bounds` says so, else they
// are not checked.
inline nb::object domain_problem(nb::handle variable, nb::handle subscripts, nb::handle value,
                                 ScratchMap& var_map, nb::handle problem_data,
                                 bool unreadable_bounds) {
    nb::object kind = tt::getattr(variable, TT_STR("kind"));
    nb::object shown = tt::shown(value);
    if (tt::equals(kind, h.binary)) {
        if (tt::equals(value, nb::int_(0)) || tt::equals(value, nb::int_(1))) return nb::object();
        return tt::owned(PyUnicode_FromFormat(
            "is fixed to %R, but a binary variable is 0 or 1.", shown.ptr()));
    }
    bool integer = tt::equals(kind, h.integer);
    if (!integer && !tt::equals(kind, h.continuous))
        return tt::owned(PyUnicode_FromFormat("is fixed to %R, but its kind %R is unknown.",
                                              shown.ptr(), kind.ptr()));
    if (integer && !tt::whole_number(value).is_valid())
        return tt::owned(PyUnicode_FromFormat(
            "is fixed to %R, but an integer variable takes whole numbers.", shown.ptr()));
    auto lower = bound_at(tt::getattr(variable, TT_STR("lower")), subscripts, var_map,
                          problem_data);
    auto upper = bound_at(tt::getattr(variable, TT_STR("upper")), subscripts, var_map,
                          problem_data);
    if (unreadable_bounds && (!lower || !upper))
        return tt::owned(PyUnicode_FromFormat("is fixed to %R, but its bounds cannot be read.",
                                              shown.ptr()));
    bool above = !lower || tt::truth(tt::owned(
                               PyObject_RichCompare(lower->ptr(), value.ptr(), Py_LE)));
    bool below = !upper || tt::truth(tt::owned(
                               PyObject_RichCompare(value.ptr(), upper->ptr(), Py_LE)));
    if (above && below) return nb::object();
    nb::object low = lower ? tt::shown(*lower) : nb::none();
    nb::object high = upper ? tt::shown(*upper) : nb::none();
    return tt::owned(PyUnicode_FromFormat("is fixed to %R, outside its bounds %R and %R.",
                                          shown.ptr(), low.ptr(), high.ptr()));
}

// The caller's fixed values against the model's decision variables
// ({label: node}) and their sizes ({label: tuple}): a value at subscripts
// outside the shape, or outside the variable's domain, is a ValueError. A
// label the model does not have is a UserWarning (one dict of fixed values
// may serve several models) when `warn_unknown`, else passed over.
inline void check_within_shape_and_domain(nb::handle fixed, nb::handle variables,
                                          nb::handle shapes, nb::handle problem_data,
                                          nb::handle scratch_map, bool warn_unknown) {
    nb::object unknown = tt::owned(PyList_New(0));
    nb::object labels = tt::owned(PySequence_List(fixed.ptr()));
    ScratchMap scratch(scratch_map);
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(labels.ptr()); ++k) {
        nb::handle label = PyList_GET_ITEM(labels.ptr(), k);
        PyObject* node = PyDict_GetItemWithError(variables.ptr(), label.ptr());
        if (!node) {
            if (PyErr_Occurred()) tt::throw_error();
            tt::check_int(PyList_Append(unknown.ptr(), label.ptr()));
            continue;
        }
        nb::object variable = nb::borrow(node);
        nb::object sizes = tt::owned(PyObject_GetItem(shapes.ptr(), label.ptr()));
        nb::object values = tt::owned(PyObject_GetItem(fixed.ptr(), label.ptr()));
        tt::for_each(tt::call_method(values, TT_STR("items")), [&](nb::handle pair) {
            auto [subscripts, value] = tt::unpack<2>(pair);
            bool inside = PyTuple_Check(subscripts.ptr());
            for (Py_ssize_t a = 0; inside && a < PyTuple_GET_SIZE(subscripts.ptr()); ++a) {
                PyObject* s = PyTuple_GET_ITEM(subscripts.ptr(), a);
                inside = PyNumber_Check(s) && tt::whole_number(s).is_valid();
            }
            if (!inside || !tt::within_shape(subscripts, sizes))
                tt::raise_format(PyExc_ValueError,
                                 "In fixed_variables, %S is fixed at %R, outside its shape %R.",
                                 label.ptr(), subscripts.ptr(), sizes.ptr());
            nb::object problem = domain_problem(variable, subscripts, value, scratch,
                                                problem_data, /*unreadable_bounds=*/false);
            if (problem.is_valid()) {
                nb::object text = tt::element_text(label, subscripts);
                tt::raise_format(PyExc_ValueError, "In fixed_variables, %U %U", text.ptr(),
                                 problem.ptr());
            }
        });
    }
    if (!warn_unknown || PyList_GET_SIZE(unknown.ptr()) == 0) return;
    nb::object sep = tt::from_utf8(", ");
    nb::object names = tt::owned(PyUnicode_Join(sep.ptr(), unknown.ptr()));
    nb::object known = tt::owned(PySequence_List(variables.ptr()));
    bool one = PyList_GET_SIZE(unknown.ptr()) == 1;
    nb::object message =
        PyList_GET_SIZE(known.ptr()) == 0
            ? tt::owned(PyUnicode_FromFormat(
                  "fixed_variables names %U, but the model has no decision variables.",
                  names.ptr()))
            : tt::owned(PyUnicode_FromFormat(
                  "fixed_variables names %U, which %s no decision variable%s of the model; "
                  "its decision variables are %U.",
                  names.ptr(), one ? "is" : "are", one ? "" : "s",
                  tt::owned(PyUnicode_Join(sep.ptr(), known.ptr())).ptr()));
    tt::warn_user(message);
}

}  // namespace fixed_values
