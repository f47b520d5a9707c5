// The value nodes that name something: placeholders (instance data), elements
// (running indices), decision variables with their kind, subscripts and array
// lengths; their substitution allocates decision-variable indices.
#include "node_support.hpp"

#include <tt/rules/model.hpp>

#include <cmath>
#include <vector>

namespace {

// Module-lifetime handles.
nb::handle g_variable, g_element, g_decision_variable, g_placeholder,
    g_subscript, g_array_length;
nb::handle g_binary, g_integer, g_continuous;  // DecisionVarKind members
nb::handle g_number;                           // Number
nb::handle g_np_array;                         // numpy.array
PyTypeObject* g_np_generic = nullptr;          // numpy.generic (scalars)
PyTypeObject* g_np_ndarray = nullptr;          // numpy.ndarray
// numpy's real scalar types: numpy.integer, numpy.floating, numpy.bool_
PyTypeObject *g_np_integer = nullptr, *g_np_floating = nullptr, *g_np_bool = nullptr;
nb::handle g_copy;                             // copy.copy
PyObject* g_number_hook = nullptr;             // Number._substitute
PyObject* g_element_hook = nullptr;            // Element._substitute
PyObject* g_placeholder_hook = nullptr;        // Placeholder._substitute
PyObject* g_array_length_hook = nullptr;       // ArrayLength._substitute
// IndexMap's own add_variable, add_int_variable and add_cont_variable (the
// library's functions, or None when the class was changed before loading).
PyObject* g_own_add_variable = nullptr;
PyObject* g_own_add_int_variable = nullptr;
PyObject* g_own_add_cont_variable = nullptr;

nb::object attr(nb::handle obj, PyObject* name) { return tt::getattr(obj, name); }

bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    tt::check_int(r);
    return r == 1;
}

nb::object item(nb::handle container, nb::handle key) {
    return tt::owned(PyObject_GetItem(container.ptr(), key.ptr()));
}

// A value from the instance data as a polynomial's constant. Arrays and lists
// are copied: polynomial arithmetic works in place on the constant and must
// not reach the caller's data. Scalars are immutable and kept.
nb::object owned(nb::handle value) {
    PyObject* v = value.ptr();
    PyTypeObject* type = Py_TYPE(v);
    if (type == &PyFloat_Type || type == &PyLong_Type ||
        PyType_IsSubtype(type, g_np_generic))
        return nb::borrow(value);
    if (PyType_IsSubtype(type, g_np_ndarray) || PyList_Check(v))
        return tt::call(g_copy, value);
    return nb::borrow(value);
}

nb::object constant_value_poly(nb::handle value) {
    return nodes::constant_poly(owned(value));
}

// ---------------------------------------------------------------- algorithms

// Whether `node` is exactly of class `cls` and substitutes through the
// hooks we installed, so its constant can be read without its polynomial.
bool plain_node(nb::handle node, nb::handle cls, PyObject* hook) {
    return Py_IS_TYPE(node.ptr(), (PyTypeObject*)cls.ptr()) &&
           tt::method_is(node, TT_STR("substitute"),
                         nodes::g.root_substitute) &&
           tt::method_is(node, TT_STR("_substitute"), hook);
}

// indices[name], the value the enclosing sum, product or forall bound, or
// an invalid object when no binding holds the name.
nb::object bound_value(nb::handle problem_data, nb::handle name) {
    nb::object indices = attr(problem_data, TT_STR("indices"));
    PyObject* value = PyObject_GetItem(indices.ptr(), name.ptr());
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) tt::throw_error();
    PyErr_Clear();
    return nb::object();
}

// indices[name]; an element read outside every binding is a mistake in the
// model.
nb::object element_value(nb::handle problem_data, nb::handle name) {
    nb::object value = bound_value(problem_data, name);
    if (!value.is_valid()) nodes::raise_substitute_error(tt::unbound_element_text(name));
    return value;
}

// The constant of a subscript node's substitution. Numbers and bound
// elements, the usual subscripts, are read directly; an unbound element goes
// through its own substitution, which adds its link to the message.
nb::object subscript_constant(nb::handle node, nb::handle var_map,
                              nb::handle problem_data) {
    if (plain_node(node, g_number, g_number_hook))
        return attr(node, TT_STR("value"));
    if (plain_node(node, g_element, g_element_hook)) {
        nb::object value = bound_value(problem_data, attr(node, TT_STR("name")));
        if (value.is_valid()) return value;
    }
    nb::object poly = nodes::substitute(node, var_map, problem_data);
    if (nodes::has_variables(poly))
        nodes::raise_variables_refused(nb::str("A subscript"));
    return nodes::constant_of(poly);
}

// The integers that a list of subscript nodes gives: the constant of each
// node's substitution through int(). With `label`, the subscripts of that
// decision variable, which must be whole numbers.
nb::object subscript_tuple(nb::handle subscripts, nb::handle var_map,
                           nb::handle problem_data, nb::handle label = nb::handle()) {
    tt::ObjectBuffer<8> values;
    bool all_ints = true, whole = true;
    auto keep_value = [&](nb::handle node) {
        nb::object constant = subscript_constant(node, var_map, problem_data);
        nb::object value;
        if (label.is_valid()) {
            value = tt::whole_number(constant);
            if (!value.is_valid()) {
                whole = false;
                value = nb::borrow(constant);
            }
        } else {
            value = tt::owned(PyNumber_Long(constant.ptr()));
        }
        all_ints = all_ints && PyLong_CheckExact(value.ptr());
        values.push_back(std::move(value));
    };
    PyObject* list = subscripts.ptr();
    if (PyList_CheckExact(list)) {
        for (tt::SequenceWalk walk(subscripts); walk.next(0);) keep_value(walk.item());
    } else {
        tt::for_each(subscripts, keep_value);
    }
    nb::object result = tt::owned(PyTuple_New((Py_ssize_t)values.size()));
    for (size_t i = 0; i < values.size(); ++i)
        PyTuple_SET_ITEM(result.ptr(), (Py_ssize_t)i, values[i].release().ptr());
    if (!whole) nodes::raise_substitute_error(tt::not_whole_text(label, result));
    // Only ints: it can take no part in a cycle, so the collector need not
    // track it (nor the dicts it becomes a key of).
    if (all_ints) PyObject_GC_UnTrack(result.ptr());
    return result;
}

// The constant of a shape entry. A placeholder and the length of one, the
// usual sizes, are read from the problem data directly: every use of a
// variable's element reads them.
nb::object size_constant(nb::handle entry, nb::handle var_map, nb::handle problem_data) {
    if (plain_node(entry, g_placeholder, g_placeholder_hook))
        return tt::call_method(problem_data, TT_STR("get_value"), attr(entry, TT_STR("name")),
                               nodes::g.empty_tuple);
    if (plain_node(entry, g_array_length, g_array_length_hook)) {
        nb::object array = attr(entry, TT_STR("array"));
        if (Py_IS_TYPE(array.ptr(), (PyTypeObject*)g_placeholder.ptr()))
            return tt::call_method_kw(problem_data, TT_STR("get_length"), TT_NAMES("axis"),
                                      attr(array, TT_STR("name")), nodes::g.empty_tuple,
                                      attr(entry, TT_STR("axis")));
    }
    return subscript_constant(entry, var_map, problem_data);
}

// The sizes of a decision variable's shape under the instance data.
nb::object variable_sizes(nb::handle variable, nb::handle var_map, nb::handle problem_data) {
    return tt::shape_sizes(
        variable,
        [&](nb::handle entry) { return size_constant(entry, var_map, problem_data); },
        [](nb::handle entry) { return Py_IS_TYPE(entry.ptr(), (PyTypeObject*)g_number.ptr()); });
}

// A decision variable's element must lie within its shape.
void check_within_shape(nb::handle variable, nb::handle name, nb::handle subscripts,
                        nb::handle var_map, nb::handle problem_data) {
    nb::object sizes = variable_sizes(variable, var_map, problem_data);
    if (!tt::within_shape(subscripts, sizes))
        nodes::raise_substitute_error(tt::outside_shape_text(name, subscripts, sizes));
}

// var_map.<method>(name, subscripts, ...) with the documented keywords. When
// the method is the index map's own function, the call goes by position,
// which binds the same parameters without the keyword parsing.
template <typename... Args>
nb::object call_index_map(nb::handle var_map, PyObject* method,
                          PyObject* own, PyObject* kwnames, Args... args) {
    PyObject* found = nullptr;
    int unbound = _PyObject_GetMethod(var_map.ptr(), method, &found);
    if (!found) tt::throw_error();
    nb::object held = nb::steal(found);
    PyObject* argv[] = {var_map.ptr(), nb::handle(args).ptr()...};
    constexpr size_t n = sizeof...(Args);
    if (unbound && found == own)
        return tt::owned(PyObject_Vectorcall(found, argv, n + 1, nullptr));
    size_t npos = n - (size_t)PyTuple_GET_SIZE(kwnames);
    if (unbound)
        return tt::owned(PyObject_Vectorcall(found, argv, npos + 1, kwnames));
    return tt::owned(PyObject_Vectorcall(
        found, argv + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

nb::object add_variable(nb::handle var_map, nb::handle name,
                        nb::handle subscripts) {
    return call_index_map(var_map, TT_STR("add_variable"), g_own_add_variable,
                          TT_NAMES("label", "subscripts"), name, subscripts);
}

nb::object add_bounded_variable(nb::handle var_map, PyObject* method,
                                PyObject* own, nb::handle name,
                                nb::handle subscripts, nb::handle lower,
                                nb::handle upper) {
    return call_index_map(var_map, method, own,
                          TT_NAMES("label", "subscripts", "lower", "upper"),
                          name, subscripts, lower, upper);
}

// Bounds are numbers: a bound that holds a decision variable is refused
// rather than read as its constant.
void check_bounds(nb::handle name, nb::handle lower, nb::handle upper) {
    // An invalid handle stands for a bound read without a polynomial.
    if ((lower.is_valid() && nodes::has_variables(lower)) ||
        (upper.is_valid() && nodes::has_variables(upper)))
        nodes::raise_variables_refused(tt::owned(
            PyUnicode_FromFormat("The bounds of %S", name.ptr())));
}

// A bound that is a single real number: an int, a float, a real or boolean
// numpy scalar (or a zero-dimensional array of one), or another real number
// type. Arrays, None, text and complex numbers are not.
bool is_real_scalar(nb::handle value) {
    PyObject* v = value.ptr();
    if (PyLong_Check(v) || PyFloat_Check(v)) return true;
    PyTypeObject* type = Py_TYPE(v);
    if (PyType_IsSubtype(type, g_np_ndarray)) return false;
    if (PyType_IsSubtype(type, g_np_generic))
        return PyType_IsSubtype(type, g_np_integer) ||
               PyType_IsSubtype(type, g_np_floating) || PyType_IsSubtype(type, g_np_bool);
    return !PyComplex_Check(v) && PyNumber_Check(v) && !PySequence_Check(v);
}

bool is_real_bound(nb::handle value) {
    if (!PyType_IsSubtype(Py_TYPE(value.ptr()), g_np_ndarray))
        return is_real_scalar(value);
    nb::object ndim = attr(value, TT_STR("ndim"));
    if (tt::truth(ndim)) return false;
    return is_real_scalar(item(value, nodes::g.empty_tuple));
}

// A NaN bound (an infinite one means no bound).
bool is_nan_bound(nb::handle value) {
    PyObject* v = value.ptr();
    if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
    if (PyLong_Check(v)) return false;
    PyObject* converted = PyNumber_Float(v);
    if (!converted) {
        // Too large for a float: no NaN.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) tt::throw_error();
        PyErr_Clear();
        return false;
    }
    bool nan = std::isnan(PyFloat_AS_DOUBLE(converted));
    Py_DECREF(converted);
    return nan;
}

// A bound that the index map would store as an array, None, text or NaN is
// refused, naming the variable's element.
void check_bound_value(const char* which, nb::handle name, nb::handle subscripts,
                       nb::handle bound) {
    if (is_real_bound(bound)) {
        if (!is_nan_bound(bound)) return;
        nodes::raise_substitute_error(tt::owned(PyUnicode_FromFormat(
            "The %s bound of %U is nan, not a number.", which,
            tt::element_text(name, subscripts).ptr())));
    }
    // numpy scalars and zero-dimensional arrays show as the value they hold.
    nb::object shown = nb::borrow(bound);
    PyTypeObject* type = Py_TYPE(bound.ptr());
    if (PyType_IsSubtype(type, g_np_generic) ||
        (PyType_IsSubtype(type, g_np_ndarray) &&
         !tt::truth(attr(bound, TT_STR("ndim")))))
        shown = tt::call_method(bound, TT_STR("item"));
    nodes::raise_substitute_error(tt::owned(PyUnicode_FromFormat(
        "The %s bound of %U is %R, not a single real number.", which,
        tt::element_text(name, subscripts).ptr(), shown.ptr())));
}

// The bound of an element, read from the bound's constant: an int or float
// constant gives a zero-dimensional array of itself, so only a NaN float
// needs a look.
void check_element_bound(const char* which, nb::handle name, nb::handle subscripts,
                         nb::handle constant, nb::handle bound) {
    PyObject* c = constant.ptr();
    if (PyLong_CheckExact(c) || (PyFloat_CheckExact(c) && !std::isnan(PyFloat_AS_DOUBLE(c))))
        return;
    check_bound_value(which, name, subscripts, bound);
}

// A scalar decision variable: its fixed value, or its index.
nb::object substitute_scalar_variable(nb::handle self, nb::handle var_map,
                                      nb::handle problem_data) {
    nb::object name = attr(self, TT_STR("name"));
    check_within_shape(self, name, nodes::g.empty_tuple, var_map, problem_data);
    nb::object fixed = attr(problem_data, TT_STR("fixed_variables"));
    if (contains(fixed, name)) {
        nb::object values = item(fixed, name);
        return constant_value_poly(item(values, nodes::g.empty_tuple));
    }
    nb::object kind = attr(self, TT_STR("kind"));
    nb::object index;
    if (nodes::is_kind(kind, g_binary)) {
        index = add_variable(var_map, name, nodes::g.empty_tuple);
    } else if (nodes::is_kind(kind, g_integer)) {
        nb::object lower = nodes::substitute(attr(self, TT_STR("lower")),
                                             var_map, problem_data);
        nb::object upper = nodes::substitute(attr(self, TT_STR("upper")),
                                             var_map, problem_data);
        check_bounds(name, lower, upper);
        nb::object lower_value = nodes::constant_of(lower);
        nb::object upper_value = nodes::constant_of(upper);
        check_bound_value("lower", name, nodes::g.empty_tuple, lower_value);
        check_bound_value("upper", name, nodes::g.empty_tuple, upper_value);
        index = add_bounded_variable(var_map, TT_STR("add_int_variable"),
                                     g_own_add_int_variable, name,
                                     nodes::g.empty_tuple, lower_value, upper_value);
    } else if (nodes::is_kind(kind, g_continuous)) {
        nodes::raise_substitute_error(
            "Continuous variables are not supported yet.");
    } else {
        nb::object message = tt::owned(PyUnicode_FromFormat(
            "Unknown decision variable kind (%S).", Py_TYPE(kind.ptr())));
        nodes::raise_substitute_error(message);
    }
    return nodes::variable_poly(index);
}

// The bound of one element of a bounded variable: the bound's constant as an
// array, indexed with the subscripts unless it is zero-dimensional. An array
// that has no entry there (too short, too few axes) is refused, naming the
// element and the bound's node (its placeholder, say), with numpy's error as
// the cause.
nb::object element_bound(const char* which, nb::handle node, nb::handle name,
                         nb::handle bound_array, nb::handle subscripts) {
    nb::object ndim = attr(bound_array, TT_STR("ndim"));
    int positive = PyObject_RichCompareBool(ndim.ptr(), nodes::g.zero, Py_GT);
    tt::check_int(positive);
    if (!positive) return nb::borrow(bound_array);
    PyObject* found = PyObject_GetItem(bound_array.ptr(), subscripts.ptr());
    if (found) return nb::steal(found);
    PyObject* caught = tt::take_error_if(nb::handle(PyExc_IndexError));
    if (!caught) tt::throw_error();
    nb::object text = tt::element_text(name, subscripts);
    nb::object message = tt::owned(PyUnicode_FromFormat(
        "The %s bound of %U cannot be read from `%S`: %S", which, text.ptr(), node.ptr(),
        caught));
    tt::raise_from(nb::handle(nodes::g.substitute_error), message, caught);
}

// numpy.array(value), which element_bound indexes. An exact ndarray with
// axes is indexed as it is: its copy would give the same entries (and views
// are refused as bounds), and copying it for every element of a variable is
// quadratic in the variable's size.
nb::object bound_array(nb::handle value) {
    if (Py_TYPE(value.ptr()) == g_np_ndarray) {
        nb::object ndim = attr(value, TT_STR("ndim"));
        if (PyLong_CheckExact(ndim.ptr()) && PyLong_AsLong(ndim.ptr()) > 0)
            return nb::borrow(value);
    }
    return tt::call(g_np_array, value);
}

// The data of a bound that is a plain placeholder, as its substitution
// reads it (a SubstituteError chained to the node alike), but without the
// copy its polynomial's constant would own: the value is only indexed, and a
// copy of a bound array for every element of the variable is quadratic in
// the variable's size. An invalid object for any other node.
nb::object placeholder_bound(nb::handle node, nb::handle problem_data) {
    if (!plain_node(node, g_placeholder, g_placeholder_hook)) return {};
    try {
        return tt::call_method(problem_data, TT_STR("get_value"), attr(node, TT_STR("name")),
                               nb::tuple());
    } catch (tt::error_already_set&) {
        PyObject* caught = tt::take_error_if(nb::handle(nodes::g.substitute_error));
        if (!caught) throw;
        tt::raise_chained(nb::handle(nodes::g.substitute_error), node, caught);
    }
}

// An element of a decision variable: its fixed value, or its index.
nb::object substitute_variable_element(nb::handle variable,
                                       nb::handle subscripts,
                                       nb::handle var_map,
                                       nb::handle problem_data) {
    nb::object name = attr(variable, TT_STR("name"));
    check_within_shape(variable, name, subscripts, var_map, problem_data);
    nb::object fixed = attr(problem_data, TT_STR("fixed_variables"));
    if (contains(fixed, name)) {
        nb::object values = item(fixed, name);
        if (contains(values, subscripts))
            return constant_value_poly(item(values, subscripts));
    }
    nb::object kind = attr(variable, TT_STR("kind"));
    nb::object index;
    if (nodes::is_kind(kind, g_binary)) {
        index = add_variable(var_map, name, subscripts);
    } else {
        PyObject* bound_field;
        PyObject* method;
        PyObject* own;
        if (nodes::is_kind(kind, g_integer)) {
            bound_field = TT_STR("integer_bound");
            method = TT_STR("add_int_variable");
            own = g_own_add_int_variable;
        } else if (nodes::is_kind(kind, g_continuous)) {
            bound_field = TT_STR("continuous_bound");
            method = TT_STR("add_cont_variable");
            own = g_own_add_cont_variable;
        } else {
            nb::object text = tt::owned(PyObject_Format(
                kind.ptr(), nb::str("").ptr()));
            nb::object message = tt::owned(PyUnicode_FromFormat(
                "Unknown decision variable kind (%U).", text.ptr()));
            nodes::raise_substitute_error(message);
        }
        // An element already bounded keeps its index and bounds.
        nb::object bounds = attr(var_map, bound_field);
        if (contains(bounds, name) && contains(item(bounds, name), subscripts)) {
            index = item(item(attr(var_map, TT_STR("var_map")), name),
                         subscripts);
        } else {
            nb::object lower_node = attr(variable, TT_STR("lower"));
            nb::object lower_value = placeholder_bound(lower_node, problem_data), lower_poly;
            if (!lower_value.is_valid())
                lower_poly = nodes::substitute(lower_node, var_map, problem_data);
            nb::object upper_node = attr(variable, TT_STR("upper"));
            nb::object upper_value = placeholder_bound(upper_node, problem_data), upper_poly;
            if (!upper_value.is_valid())
                upper_poly = nodes::substitute(upper_node, var_map, problem_data);
            check_bounds(name, lower_poly, upper_poly);
            if (lower_poly.is_valid()) lower_value = nodes::constant_of(lower_poly);
            if (upper_poly.is_valid()) upper_value = nodes::constant_of(upper_poly);
            nb::object lower = element_bound("lower", lower_node, name,
                                             bound_array(lower_value), subscripts);
            nb::object upper = element_bound("upper", upper_node, name,
                                             bound_array(upper_value), subscripts);
            check_element_bound("lower", name, subscripts, lower_value, lower);
            check_element_bound("upper", name, subscripts, upper_value, upper);
            index = add_bounded_variable(var_map, method, own, name,
                                         subscripts, lower, upper);
        }
    }
    return nodes::variable_poly(index);
}

nb::object substitute_subscript(nb::handle self, nb::handle var_map,
                                nb::handle problem_data) {
    nb::object variable = attr(self, TT_STR("variable"));
    if (nodes::is_instance(variable, g_decision_variable)) {
        nb::object subscripts =
            subscript_tuple(attr(self, TT_STR("subscripts")), var_map, problem_data,
                            attr(variable, TT_STR("name")));
        return substitute_variable_element(variable, subscripts, var_map,
                                           problem_data);
    }
    nb::object subscripts = subscript_tuple(attr(self, TT_STR("subscripts")),
                                            var_map, problem_data);
    if (nodes::is_instance(variable, g_placeholder)) {
        nb::object value =
            tt::call_method(problem_data, TT_STR("get_value"),
                            attr(variable, TT_STR("name")), subscripts);
        return constant_value_poly(value);
    }
    nodes::raise_substitute_error("Unknown variable type.");
}

nb::object substitute_array_length(nb::handle self, nb::handle var_map,
                                   nb::handle problem_data) {
    nb::object array = attr(self, TT_STR("array"));
    if (nodes::is_instance(array, g_placeholder)) {
        nb::object length = tt::call_method_kw(
            problem_data, TT_STR("get_length"), TT_NAMES("axis"),
            attr(array, TT_STR("name")), nb::tuple(),
            attr(self, TT_STR("axis")));
        return constant_value_poly(length);
    }
    if (nodes::is_instance(array, g_subscript)) {
        nb::object subscripts = subscript_tuple(
            attr(array, TT_STR("subscripts")), var_map, problem_data);
        nb::object length = tt::call_method(
            problem_data, TT_STR("get_length"),
            attr(attr(array, TT_STR("variable")), TT_STR("name")), subscripts,
            attr(self, TT_STR("axis")));
        return constant_value_poly(length);
    }
    nodes::raise_substitute_error("Unknown variable type.");
}

nb::object index_values(nb::handle self, nb::handle var_map,
                        nb::handle problem_data) {
    nb::object start =
        nodes::substitute(attr(self, TT_STR("start")), var_map, problem_data);
    nb::object end =
        nodes::substitute(attr(self, TT_STR("end")), var_map, problem_data);
    // A range over a decision variable would run over its constant alone.
    if (nodes::has_variables(start) || nodes::has_variables(end))
        nodes::raise_variables_refused(
            tt::owned(PyUnicode_FromFormat("The range of %S", self.ptr())));
    nb::object first = tt::owned(PyNumber_Long(nodes::constant_of(start).ptr()));
    nb::object stop = tt::owned(PyNumber_Long(nodes::constant_of(end).ptr()));
    return tt::call(nb::handle((PyObject*)&PyRange_Type), first, stop);
}

// A new list: `head` followed by the items of `tail`.
nb::object concat(nb::handle head, nb::handle tail) {
    nb::object result = tt::owned(PySequence_List(head.ptr()));
    nodes::slice_extend(result, tail);
    return result;
}

// The extract result of a node followed by its children's, in order.
nb::object extract_with_children(nb::handle self, nb::handle check,
                                 std::initializer_list<PyObject*> children) {
    nb::object found = nodes::extract_self(self, check);
    for (PyObject* child : children)
        nodes::slice_extend_from(found, attr(self, child), TT_STR("extract"), check);
    return found;
}

// ------------------------------------------------------------ entry points

void variable_init(nb::handle self, nb::handle name, nb::handle ndim) {
    tt::check_arg(name, &PyUnicode_Type, "name");
    tt::check_arg(ndim, &PyLong_Type, "ndim");
    tt::setattr(self, TT_STR("name"), name);
    tt::setattr(self, TT_STR("ndim"), ndim);
    tt::super_init(g_variable, self);
}

nb::object variable_extract(nb::handle self, nb::handle check) {
    return nodes::extract_self(self, check);
}

nb::object variable_str(nb::handle self) {
    nb::object name = attr(self, TT_STR("name"));
    tt::check_result(name, &PyUnicode_Type, "unicode");
    return name;
}

void element_init(nb::handle self, nb::handle name, nb::handle start,
                  nb::handle end) {
    tt::check_arg(name, &PyUnicode_Type, "name");
    tt::setattr(self, TT_STR("start"), start);
    tt::setattr(self, TT_STR("end"), end);
    tt::super_init_kw(g_element, self, TT_NAMES("ndim"), name, nb::int_(1));
}

nb::object element_substitute(nb::handle self, nb::handle, nb::handle problem_data) {
    return constant_value_poly(element_value(problem_data, attr(self, TT_STR("name"))));
}

nb::object element_index_values(nb::handle self, nb::handle var_map,
                                nb::handle problem_data) {
    return index_values(self, var_map, problem_data);
}

nb::object element_extract(nb::handle self, nb::handle check) {
    return extract_with_children(self, check, {TT_STR("start"), TT_STR("end")});
}

void check_name_and_shape(nb::handle name, nb::handle shape) {
    tt::check_arg(name, &PyUnicode_Type, "name");
    tt::check_arg(shape, &PyTuple_Type, "shape");
}

void decision_init(nb::handle self, nb::handle name, nb::handle shape,
                   nb::handle kind, nb::handle lower, nb::handle upper) {
    check_name_and_shape(name, shape);
    tt::setattr(self, TT_STR("shape"), shape);
    tt::setattr(self, TT_STR("kind"), kind);
    tt::setattr(self, TT_STR("lower"), lower);
    tt::setattr(self, TT_STR("upper"), upper);
    nb::object ndim = tt::owned(PyLong_FromSsize_t(PyTuple_GET_SIZE(shape.ptr())));
    tt::super_init(g_decision_variable, self, name, ndim);
}

nb::object create_binaryvar(nb::handle cls, nb::handle name, nb::handle shape) {
    check_name_and_shape(name, shape);
    nb::object lower = tt::construct(g_number, nb::int_(0));
    nb::object upper = tt::construct(g_number, nb::int_(1));
    return tt::construct_kw(cls, TT_NAMES("lower", "upper"), name, shape, g_binary,
                       lower, upper);
}

nb::object create_intvar(nb::handle cls, nb::handle name, nb::handle shape,
                         nb::handle lower, nb::handle upper) {
    check_name_and_shape(name, shape);
    return tt::construct(cls, name, shape, g_integer, lower, upper);
}

nb::object create_contvar(nb::handle cls, nb::handle name, nb::handle shape,
                          nb::handle lower, nb::handle upper) {
    check_name_and_shape(name, shape);
    return tt::construct(cls, name, shape, g_continuous, lower, upper);
}

nb::object decision_substitute_entry(nb::handle self, nb::handle var_map,
                               nb::handle problem_data) {
    return substitute_scalar_variable(self, var_map, problem_data);
}

nb::object decision_extract(nb::handle self, nb::handle check) {
    return extract_with_children(self, check, {TT_STR("lower"), TT_STR("upper")});
}

void placeholder_init(nb::handle self, nb::handle name, nb::handle ndim) {
    tt::check_arg(name, &PyUnicode_Type, "name");
    tt::check_arg(ndim, &PyLong_Type, "ndim");
    tt::super_init(g_placeholder, self, name, ndim);
}

nb::object placeholder_substitute(nb::handle self, nb::handle,
                                  nb::handle problem_data) {
    nb::object value = tt::call_method(problem_data, TT_STR("get_value"),
                                       attr(self, TT_STR("name")), nb::tuple());
    return constant_value_poly(value);
}

nb::object placeholder_getitem(nb::handle self, nb::handle subscript) {
    nb::object subscripts = tt::owned(PySequence_List(subscript.ptr()));
    return tt::construct(g_subscript, self, subscripts);
}

void subscript_init(nb::handle self, nb::handle variable, nb::handle subscripts) {
    tt::check_list_arg(subscripts, "subscripts");
    tt::setattr(self, TT_STR("variable"), variable);
    tt::setattr(self, TT_STR("subscripts"), subscripts);
    tt::super_init(g_subscript, self);
}

nb::object subscript_getitem(nb::handle self, nb::handle subscript) {
    nb::object subscripts = concat(attr(self, TT_STR("subscripts")), subscript);
    return tt::construct(g_subscript, attr(self, TT_STR("variable")), subscripts);
}

nb::object subscript_substitute_entry(nb::handle self, nb::handle var_map,
                                nb::handle problem_data) {
    return substitute_subscript(self, var_map, problem_data);
}

nb::object subscript_extract(nb::handle self, nb::handle check) {
    nb::object found = extract_with_children(self, check, {TT_STR("variable")});
    nb::object subscripts = attr(self, TT_STR("subscripts"));
    tt::for_each(subscripts, [&](nb::handle node) {
        nodes::slice_extend_from(found, node, TT_STR("extract"), check);
    });
    return found;
}

nb::object subscript_str(nb::handle self) {
    nb::object variable = attr(self, TT_STR("variable"));
    nb::object inner = nodes::join_texts(attr(self, TT_STR("subscripts")), ", ");
    return tt::owned(
        PyUnicode_FromFormat("%S[%U]", variable.ptr(), inner.ptr()));
}

void array_length_init(nb::handle self, nb::handle array, nb::handle axis) {
    tt::check_arg(axis, &PyLong_Type, "axis");
    tt::setattr(self, TT_STR("array"), array);
    tt::setattr(self, TT_STR("axis"), axis);
    tt::super_init(g_array_length, self);
}

nb::object array_length_substitute_entry(nb::handle self, nb::handle var_map,
                                   nb::handle problem_data) {
    return substitute_array_length(self, var_map, problem_data);
}

nb::object array_length_extract(nb::handle self, nb::handle check) {
    return extract_with_children(self, check, {TT_STR("array")});
}

}  // namespace

TT_MODULE(variable, m) {
    m.attr("typ") = tt::import("typing");
    nb::object enum_module = tt::import("enum");
    m.attr("enum") = enum_module;
    nb::object np = tt::import("numpy");
    m.attr("np") = np;
    const char* expression_path =
        "toramic_transpiler.core.substitute.substitutable_expr.expression";
    nb::object expression = tt::import(expression_path);
    nb::object expr_class = expression.attr("SubstitutableExpr");
    m.attr("SubstitutableExpr") = expr_class;
    m.attr("Number") = expression.attr("Number");
    tt::bind_from(m, "toramic_transpiler.core.substitute.poly_repr", "SubstitutedExpression");
    tt::bind_from(m, "toramic_transpiler.exceptions", "SubstituteError");
    tt::bind_from(m, "toramic_transpiler.core.index_map", "IndexMap");
    tt::bind_from(m, "toramic_transpiler.core.problem_data", "ProblemData");

    nodes::init(m.attr("SubstituteError"), m.attr("SubstitutedExpression"));
    nodes::bind_root(expr_class);
    nb::handle index_map = m.attr("IndexMap");
    g_own_add_variable = tt::own_method(index_map, TT_STR("add_variable"));
    g_own_add_int_variable = tt::own_method(index_map, TT_STR("add_int_variable"));
    g_own_add_cont_variable = tt::own_method(index_map, TT_STR("add_cont_variable"));
    g_number = nodes::keep(m.attr("Number"));
    g_number_hook = Py_NewRef(
        _PyType_Lookup((PyTypeObject*)g_number.ptr(), TT_STR("_substitute")));
    g_np_array = nodes::keep(np.attr("array"));
    g_np_generic = (PyTypeObject*)nodes::keep(np.attr("generic")).ptr();
    g_np_ndarray = (PyTypeObject*)nodes::keep(np.attr("ndarray")).ptr();
    g_np_integer = (PyTypeObject*)nodes::keep(np.attr("integer")).ptr();
    g_np_floating = (PyTypeObject*)nodes::keep(np.attr("floating")).ptr();
    g_np_bool = (PyTypeObject*)nodes::keep(np.attr("bool_")).ptr();
    g_copy = nodes::keep(tt::import("copy").attr("copy"));

    const char* check_type = "typ.Callable[[SubstitutableExpr], bool]";
    const char* shape_type = "tuple[SubstitutableExpr, ...]";
    std::vector<tt::Param> subst_params = {
        {"self"}, {"var_map", "IndexMap"}, {"problem_data", "ProblemData"}};
    std::vector<tt::Param> extract_params = {{"self"}, {"check", check_type}};
    tt::FunctionOptions subst_options = {.returns = "SubstitutedExpression"};
    tt::FunctionOptions extract_options = {.returns = "list[SubstitutableExpr]"};
    tt::FunctionOptions getitem_options = {.returns = "Subscript",
                                           .varargs = true,
                                           .varargs_name = "subscript",
                                           .varargs_annotation =
                                               "SubstitutableExpr"};

    tt::ClassBuilder variable(m, "Variable");
    variable.def<variable_init>("__init__",
                                {{"self"}, {"name", "str"}, {"ndim", "int"}},
                                {.returns = "None"});
    variable.def<variable_extract>("extract", extract_params, extract_options);
    variable.def<variable_str>("__str__", {{"self"}}, {.returns = "str"});
    nb::object variable_class = variable.make(nb::make_tuple(expr_class));
    m.attr("Variable") = variable_class;
    g_variable = variable_class.release();

    tt::ClassBuilder element(m, "Element");
    element.def<element_init>("__init__",
                              {{"self"},
                               {"name", "str"},
                               {"start", "SubstitutableExpr"},
                               {"end", "SubstitutableExpr"}},
                              {.returns = "None"});
    element.def<element_substitute>("_substitute", subst_params, subst_options);
    element.def<element_index_values>(
        "get_index_values", subst_params,
        {.returns = "typ.Iterable[int]",
         .doc = "The values the element runs over: range(int(start), "
                "int(end)) of its substituted ends."});
    element.def<element_extract>("extract", extract_params, extract_options);
    nb::object element_class = element.make(nb::make_tuple(g_variable));
    m.attr("Element") = element_class;
    g_element = element_class.release();
    g_element_hook = Py_NewRef(
        _PyType_Lookup((PyTypeObject*)g_element.ptr(), TT_STR("_substitute")));

    nb::object kinds = tt::make_enum(enum_module.attr("Enum"), m,
                                     "DecisionVarKind",
                                     {"BINARY", "INTEGER", "CONTINUOUS"});
    m.attr("DecisionVarKind") = kinds;
    g_binary = nodes::keep(kinds.attr("BINARY"));
    g_integer = nodes::keep(kinds.attr("INTEGER"));
    g_continuous = nodes::keep(kinds.attr("CONTINUOUS"));

    tt::ClassBuilder decision(m, "DecisionVariable");
    decision.def<decision_init>("__init__",
                                {{"self"},
                                 {"name", "str"},
                                 {"shape", shape_type},
                                 {"kind", "DecisionVarKind"},
                                 {"lower", "SubstitutableExpr"},
                                 {"upper", "SubstitutableExpr"}},
                                {.returns = "None"});
    decision.def_classmethod<create_binaryvar>(
        "create_binaryvar", {{"cls"}, {"name", "str"}, {"shape", shape_type}},
        {.returns = "'DecisionVariable'",
         .doc = "A binary decision variable, bounded by 0 and 1."});
    std::vector<tt::Param> bounded_factory = {{"cls"},
                                              {"name", "str"},
                                              {"shape", shape_type},
                                              {"lower", "SubstitutableExpr"},
                                              {"upper", "SubstitutableExpr"}};
    decision.def_classmethod<create_intvar>(
        "create_intvar", bounded_factory,
        {.returns = "'DecisionVariable'",
         .doc = "An integer decision variable between `lower` and `upper`."});
    decision.def_classmethod<create_contvar>(
        "create_contvar", bounded_factory,
        {.returns = "'DecisionVariable'",
         .doc = "A continuous decision variable between `lower` and `upper`."});
    decision.def<decision_substitute_entry>("_substitute", subst_params,
                                      subst_options);
    decision.def<decision_extract>("extract", extract_params, extract_options);
    nb::object decision_class = decision.make(nb::make_tuple(g_variable));
    m.attr("DecisionVariable") = decision_class;
    g_decision_variable = decision_class.release();

    tt::ClassBuilder placeholder(m, "Placeholder");
    placeholder.def<placeholder_init>(
        "__init__", {{"self"}, {"name", "str"}, {"ndim", "int"}},
        {.returns = "None"});
    placeholder.def<placeholder_substitute>("_substitute", subst_params,
                                            subst_options);
    placeholder.def<placeholder_getitem>("__getitem__", {{"self"}},
                                         getitem_options);
    // Indexing makes a new node for any key, so the old sequence protocol
    // would iterate one for ever: not iterable.
    placeholder.attr("__iter__", nb::none());
    nb::object placeholder_class = placeholder.make(nb::make_tuple(g_variable));
    m.attr("Placeholder") = placeholder_class;
    g_placeholder = placeholder_class.release();
    g_placeholder_hook = Py_NewRef(
        _PyType_Lookup((PyTypeObject*)g_placeholder.ptr(), TT_STR("_substitute")));

    tt::ClassBuilder subscript(m, "Subscript");
    subscript.def<subscript_init>(
        "__init__",
        {{"self"},
         {"variable", "typ.Union[DecisionVariable, Placeholder]"},
         {"subscripts", "list[SubstitutableExpr]"}},
        {.returns = "None"});
    subscript.def<subscript_getitem>("__getitem__", {{"self"}},
                                     getitem_options);
    subscript.attr("__iter__", nb::none());  // as for Placeholder
    subscript.def<subscript_substitute_entry>("_substitute", subst_params,
                                        subst_options);
    subscript.def<subscript_extract>("extract", extract_params,
                                     extract_options);
    subscript.def<subscript_str>("__str__", {{"self"}}, {.returns = "str"});
    nb::object subscript_class = subscript.make(nb::make_tuple(expr_class));
    m.attr("Subscript") = subscript_class;
    g_subscript = subscript_class.release();

    tt::ClassBuilder array_length(m, "ArrayLength");
    array_length.def<array_length_init>(
        "__init__",
        {{"self"},
         {"array", "typ.Union[Placeholder, Subscript, DecisionVariable]"},
         {"axis", "int"}},
        {.returns = "None"});
    array_length.def<array_length_substitute_entry>("_substitute", subst_params,
                                              subst_options);
    array_length.def<array_length_extract>("extract", extract_params,
                                           extract_options);
    nb::object array_length_class = array_length.make(nb::make_tuple(expr_class));
    m.attr("ArrayLength") = array_length_class;
    g_array_length = array_length_class.release();
    g_array_length_hook = Py_NewRef(
        _PyType_Lookup((PyTypeObject*)g_array_length.ptr(), TT_STR("_substitute")));
}
