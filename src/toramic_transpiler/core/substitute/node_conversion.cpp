// Conversion of the modelling library's expressions and conditions into the
// nodes of the substitutable tree: two single-dispatch tables filled at load,
// and the entry points that prefix a failure with the text of every level.
#include <tt/tt.hpp>

namespace {

// Handlers look up `tq`, `subs_expr`, the entry points and `SubstituteError`
// in the module's namespace when they run, as Python code would.
#define GLOBAL(name) tt::global(TT_STR(name))
#define MODULE_ATTR(module, name)                                             \
    ([]() -> nb::object {                                                     \
        static tt::ModuleAttr read;                                           \
        return read.get(TT_STR(module), TT_STR(name));                        \
    }())
#define TQ(name) MODULE_ATTR("tq", name)
#define NODE(name) MODULE_ATTR("subs_expr", name)
#define KIND(kind, member) tt::getattr(NODE(kind), TT_STR(member))



nb::object pair(nb::handle node, nb::handle el_map) {
    return tt::owned(PyTuple_Pack(2, node.ptr(), el_map.ptr()));
}

[[noreturn]] void raise_substitute_error(nb::handle message) {
    tt::raise_with(GLOBAL("SubstituteError"), message);
}

// "<class '...'> is not supported. Please ask to Kestrow team."
[[noreturn]] void raise_unsupported(nb::handle obj) {
    nb::object cls = nb::borrow((PyObject*)Py_TYPE(obj.ptr()));
    raise_substitute_error(tt::owned(PyUnicode_FromFormat(
        "%S is not supported. Please ask to Kestrow team.", cls.ptr())));
}

// Declared locals: exactly the type or None.
nb::object as_dict(nb::object value) {
    tt::check_result(value, &PyDict_Type, "dict");
    return value;
}

// `node, el_map = result`, with the interpreter's unpacking errors.
void unpack(nb::handle result, nb::object& node, nb::object& el_map) {
    auto [first, second] = tt::unpack_as_python<2>(result);
    node = first;
    el_map = as_dict(second);
}

nb::object convert_to_nodes(nb::handle expr, nb::handle el_map);
nb::object convert_to_subs_condition(nb::handle expr, nb::handle el_map);

// fn(child, el_map), straight to the C++ entry point while the name still
// holds this module's function object for it.
template <auto Entry>
nb::object call_entry(nb::handle fn, nb::handle child, nb::handle el_map) {
    if (tt::is_native<Entry>(fn.ptr())) return tt::call_counted(Entry, child, el_map);
    return tt::call(fn, child, el_map);
}

// node, el_map = convert_to_nodes(child, el_map)
nb::object to_node(nb::handle child, nb::object& el_map) {
    nb::object node;
    unpack(call_entry<convert_to_nodes>(GLOBAL("convert_to_nodes"), child, el_map), node,
           el_map);
    return node;
}

// condition, el_map = convert_to_subs_condition(child, el_map)
nb::object to_condition(nb::handle child, nb::object& el_map) {
    nb::object node;
    unpack(call_entry<convert_to_subs_condition>(GLOBAL("convert_to_subs_condition"), child,
                                                 el_map),
           node, el_map);
    return node;
}

// The nodes of every item of `items`, in a new list.
nb::object to_nodes(nb::handle items, nb::object& el_map,
                    nb::object (*convert)(nb::handle, nb::object&)) {
    nb::object list = tt::owned(PyList_New(0));
    tt::for_each(items, [&](nb::handle item) {
        tt::check_int(PyList_Append(list.ptr(), convert(item, el_map).ptr()));
    });
    return list;
}

bool is_array_node(nb::handle node) {
    return tt::is_instance(node, NODE("Placeholder")) ||
           tt::is_instance(node, NODE("DecisionVariable")) ||
           tt::is_instance(node, NODE("Subscript"));
}

// ------------------------------------------------------------ entry points

nb::object is_scalar(nb::handle expr) {
    nb::object variable_types = nb::make_tuple(
        TQ("Element"), TQ("BinaryVar"), TQ("IntegerVar"), TQ("ContinuousVar"),
        TQ("Subscript"), TQ("Placeholder"));
    if (!tt::is_instance(expr, variable_types)) return nb::borrow(Py_True);
    nb::object zero = tt::owned(PyLong_FromLong(0));
    nb::object ndim = tt::getattr(expr, TT_STR("ndim"));
    return tt::owned(PyObject_RichCompare(ndim.ptr(), zero.ptr(), Py_EQ));
}

// One single-dispatch table made at load: the wrapper bound under its name
// and the view of its registry. Kept for the process, like the interned names.
struct Dispatcher {
    PyObject* wrapper = nullptr;
    PyObject* registry = nullptr;
};

// This module's handlers: the trampoline behind each function object and the
// C++ function it runs, so a registered handler of ours is run directly.
using Handler = nb::object (*)(nb::handle, nb::handle);
struct OwnHandler {
    tt::Impl trampoline;
    Handler run;
};
std::vector<OwnHandler> own_handlers;

Handler own_handler(PyObject* fn) {
    for (const OwnHandler& h : own_handlers)
        if (tt::is_native_function(fn, h.trampoline)) return h.run;
    return nullptr;
}
Dispatcher nodes_dispatcher, conditions_dispatcher;

// The `__class__` every class inherits unless it defines its own.
PyObject* object_class_slot = nullptr;

// The handler the wrapper would pick for `expr`, or nullptr when that is not
// certain without running it. The wrapper dispatches on `expr.__class__`
// and picks `registry[cls]` whenever `cls` is registered itself (its cache
// is emptied by every registration), so an unrebound wrapper, a class that
// keeps object's `__class__` and an exact registration give its choice.
PyObject* registered_handler(const Dispatcher& table, nb::handle bound, nb::handle expr) {
    if (bound.ptr() != table.wrapper) return nullptr;
    PyTypeObject* cls = Py_TYPE(expr.ptr());
    if (_PyType_Lookup(cls, TT_STR("__class__")) != object_class_slot) return nullptr;
    PyObject* handler = PyObject_GetItem(table.registry, (PyObject*)cls);
    if (!handler) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) tt::throw_error();
        PyErr_Clear();
    }
    return handler;
}

// Calls a dispatcher and prefixes its SubstituteError with the text of `expr`.
nb::object convert_with(PyObject* dispatcher_name, const Dispatcher& table,
                        nb::handle expr, nb::handle el_map) {
    tt::check_dict_arg(el_map, "el_map");
    nb::object result;
    try {
        nb::object bound = tt::global(dispatcher_name);
        nb::object handler = nb::steal(registered_handler(table, bound, expr));
        Handler run = handler.is_valid() ? own_handler(handler.ptr()) : nullptr;
        result = run ? tt::call_counted(run, expr, el_map)
                     : tt::call(handler.is_valid() ? handler : bound, expr, el_map);
    } catch (tt::error_already_set&) {
        PyObject* caught = tt::take_error_if(GLOBAL("SubstituteError"));
        if (!caught) throw;
        tt::raise_chained(GLOBAL("SubstituteError"), expr, caught);
    }
    tt::check_result(result, &PyTuple_Type, "tuple");
    return result;
}

nb::object convert_to_nodes(nb::handle expr, nb::handle el_map) {
    return convert_with(TT_STR("_convert_to_nodes"), nodes_dispatcher, expr, el_map);
}

nb::object convert_to_subs_condition(nb::handle expr, nb::handle el_map) {
    return convert_with(TT_STR("_convert_to_subs_condition"), conditions_dispatcher, expr,
                        el_map);
}

// The base behaviour of each table: the class has no handler.
[[noreturn]] void cannot_convert(nb::handle expr, nb::handle el_map,
                                 const char* target) {
    tt::check_dict_arg(el_map, "el_map");
    nb::object cls = nb::borrow((PyObject*)Py_TYPE(expr.ptr()));
    nb::object empty = tt::from_utf8("");
    nb::object text = tt::owned(PyObject_Format(cls.ptr(), empty.ptr()));
    raise_substitute_error(tt::owned(PyUnicode_FromFormat(
        "Cannot convert %U to substitutable %s.", text.ptr(), target)));
}

nb::object nodes_base(nb::handle expr, nb::handle el_map) {
    cannot_convert(expr, el_map, "expression");
}

nb::object conditions_base(nb::handle expr, nb::handle el_map) {
    cannot_convert(expr, el_map, "condition");
}

// ------------------------------------------------- leaves, variables, elements

nb::object number_literal(nb::handle expr, nb::handle el_map) {
    tt::check_dict_arg(el_map, "el_map");
    nb::object node = tt::construct(NODE("Number"), tt::getattr(expr, TT_STR("value")));
    return pair(node, el_map);
}

nb::object element(nb::handle expr, nb::handle el_map_arg) {
    tt::check_dict_arg(el_map_arg, "el_map");
    nb::object el_map = nb::borrow(el_map_arg);
    nb::object name = tt::getattr(expr, TT_STR("name"));
    nb::object belong_to = tt::getattr(expr, TT_STR("belong_to"));
    PyObject* kw_range = TT_NAMES("start", "end");

    nb::object range_start, range_end;
    if (tt::is_instance(belong_to, TQ("Range"))) {
        range_start = to_node(tt::getattr(belong_to, TT_STR("start")), el_map);
        range_end = to_node(tt::getattr(belong_to, TT_STR("end")), el_map);
    } else if (tt::truth(tt::call(GLOBAL("is_scalar"), belong_to))) {
        range_start = tt::construct(NODE("Number"), nb::int_(0));
        range_end = to_node(belong_to, el_map);
    } else {
        // An element over an array stands for the array's entry at the
        // position that a position element runs through.
        nb::object el_expr = to_node(belong_to, el_map);
        if (!tt::is_instance(el_expr, NODE("Placeholder")) &&
            !tt::is_instance(el_expr, NODE("Subscript")))
            raise_substitute_error(tt::from_utf8(
                "Error in Algebric expression conversion. Please check "
                "expression or ask to Kestrow team."));
        nb::object new_element;
        int known = PySequence_Contains(el_map.ptr(), name.ptr());
        tt::check_int(known);
        if (known) {
            new_element = tt::owned(PyObject_GetItem(el_map.ptr(), name.ptr()));
        } else {
            nb::object l_size = tt::construct_kw(NODE("ArrayLength"), TT_NAMES("axis"),
                                        el_expr, nb::int_(0));
            new_element = tt::construct_kw(NODE("Element"), kw_range, name,
                                  tt::construct(NODE("Number"), nb::int_(0)), l_size);
            tt::check_int(PyObject_SetItem(el_map.ptr(), name.ptr(), new_element.ptr()));
        }
        nb::object entry = tt::owned(PyObject_GetItem(el_expr.ptr(), new_element.ptr()));
        return pair(entry, el_map);
    }
    nb::object new_element =
        tt::construct_kw(NODE("Element"), kw_range, name, range_start, range_end);
    tt::check_int(PyObject_SetItem(el_map.ptr(), name.ptr(), new_element.ptr()));
    return pair(new_element, el_map);
}

nb::object subscript(nb::handle expr, nb::handle el_map_arg) {
    tt::check_dict_arg(el_map_arg, "el_map");
    nb::object el_map = nb::borrow(el_map_arg);
    nb::object subscripts =
        to_nodes(tt::getattr(expr, TT_STR("subscripts")), el_map, to_node);
    nb::object variable = to_node(tt::getattr(expr, TT_STR("variable")), el_map);
    if (!is_array_node(variable)) {
        nb::object cls_name = tt::getattr(
            nb::handle((PyObject*)Py_TYPE(variable.ptr())), TT_STR("__name__"));
        raise_substitute_error(tt::owned(PyUnicode_FromFormat(
            "Error: `%S` is not supported as variable of `Subscript`. Please ask "
            "to Kestrow team.",
            cls_name.ptr())));
    }
    if (tt::is_instance(variable, NODE("Subscript"))) {
        // An element over an array converts to an indexed array: flatten.
        nb::object inner = tt::getattr(variable, TT_STR("subscripts"));
        nb::object joined = tt::owned(PyNumber_Add(inner.ptr(), subscripts.ptr()));
        nb::object node = tt::construct(NODE("Subscript"),
                                   tt::getattr(variable, TT_STR("variable")), joined);
        return pair(node, el_map);
    }
    return pair(tt::construct(NODE("Subscript"), variable, subscripts), el_map);
}

nb::object placeholder(nb::handle expr, nb::handle el_map) {
    tt::check_dict_arg(el_map, "el_map");
    nb::object name = tt::getattr(expr, TT_STR("name"));
    tt::check_result(name, &PyUnicode_Type, "unicode");
    nb::object ndim = tt::getattr(expr, TT_STR("ndim"));
    tt::check_result(ndim, &PyLong_Type, "int");
    return pair(tt::construct(NODE("Placeholder"), name, ndim), el_map);
}

nb::object array_length(nb::handle expr, nb::handle el_map_arg) {
    tt::check_dict_arg(el_map_arg, "el_map");
    nb::object el_map = nb::borrow(el_map_arg);
    nb::object array = to_node(tt::getattr(expr, TT_STR("array")), el_map);
    if (!is_array_node(array)) {
        nb::object cls = nb::borrow((PyObject*)Py_TYPE(array.ptr()));
        raise_substitute_error(tt::owned(PyUnicode_FromFormat(
            "Error: %S is not supported as array. Please ask to Kestrow team.",
            cls.ptr())));
    }
    nb::object axis = tt::getattr(expr, TT_STR("axis"));
    tt::check_result(axis, &PyLong_Type, "int");
    return pair(tt::construct_kw(NODE("ArrayLength"), TT_NAMES("axis"), array, axis), el_map);
}

nb::object decision_variable(nb::handle expr, nb::handle el_map_arg) {
    tt::check_dict_arg(el_map_arg, "el_map");
    nb::object el_map = nb::borrow(el_map_arg);
    nb::object name = tt::getattr(expr, TT_STR("name"));
    tt::check_result(name, &PyUnicode_Type, "unicode");
    nb::object shape_list = to_nodes(tt::getattr(expr, TT_STR("shape")), el_map, to_node);
    nb::object decision = NODE("DecisionVariable");
    nb::object deci_var;
    if (tt::is_instance(expr, TQ("BinaryVar"))) {
        nb::object shape = tt::owned(PyList_AsTuple(shape_list.ptr()));
        deci_var = tt::call_method(decision, TT_STR("create_binaryvar"), name, shape);
    } else {
        PyObject* factory;
        if (tt::is_instance(expr, TQ("IntegerVar")))
            factory = TT_STR("create_intvar");
        else if (tt::is_instance(expr, TQ("ContinuousVar")))
            factory = TT_STR("create_contvar");
        else {
            nb::object cls = nb::borrow((PyObject*)Py_TYPE(expr.ptr()));
            raise_substitute_error(tt::owned(PyUnicode_FromFormat(
                "%S is not supported yet. Please ask to Kestrow team.", cls.ptr())));
        }
        nb::object lower = to_node(tt::getattr(expr, TT_STR("lower_bound")), el_map);
        nb::object upper = to_node(tt::getattr(expr, TT_STR("upper_bound")), el_map);
        nb::object shape = tt::owned(PyList_AsTuple(shape_list.ptr()));
        deci_var = tt::call_kw(tt::getattr(decision, factory), TT_NAMES("lower", "upper"),
                           name, shape, lower, upper);
    }
    return pair(deci_var, el_map);
}

// ------------------------------------------------------ operators and folds

nb::object variadic(nb::handle expr, nb::handle el_map_arg) {
    tt::check_dict_arg(el_map_arg, "el_map");
    nb::object el_map = nb::borrow(el_map_arg);
    nb::object operands = to_nodes(tt::getattr(expr, TT_STR("terms")), el_map, to_node);
    nb::object kind;
    if (tt::is_instance(expr, TQ("AddOp")))
        kind = KIND("MultipleOpeKind", "ADD");
    else if (tt::is_instance(expr, TQ("MulOp")))
        kind = KIND("MultipleOpeKind", "MUL");
    else if (tt::is_instance(expr, TQ("MaxOp")))
        kind = KIND("MultipleOpeKind", "MAX");
    else if (tt::is_instance(expr, TQ("MinOp")))
        kind = KIND("MultipleOpeKind", "MIN");
    else
        raise_unsupported(expr);
    return pair(tt::construct_kw(NODE("MultipleOperator"), TT_NAMES("kind"), operands, kind),
                el_map);
}

nb::object monadic(nb::handle expr, nb::handle el_map_arg) {
    tt::check_dict_arg(el_map_arg, "el_map");
    nb::object el_map = nb::borrow(el_map_arg);
    nb::object operand = to_node(tt::getattr(expr, TT_STR("operand")), el_map);
    nb::object kind;
    if (tt::is_instance(expr, TQ("LnOp")))
        kind = KIND("UnaryOpeKind", "LN");
    else if (tt::is_instance(expr, TQ("Log2Op")))
        kind = KIND("UnaryOpeKind", "LOG2");
    else if (tt::is_instance(expr, TQ("Log10Op")))
        kind = KIND("UnaryOpeKind", "LOG10");
    else if (tt::is_instance(expr, TQ("CeilOp")))
        kind = KIND("UnaryOpeKind", "CEIL");
    else if (tt::is_instance(expr, TQ("FloorOp")))
        kind = KIND("UnaryOpeKind", "FLOOR");
    else if (tt::is_instance(expr, TQ("AbsOp")))
        kind = KIND("UnaryOpeKind", "ABS");
    else
        raise_unsupported(expr);
    return pair(tt::construct(NODE("MonadicOperator"), operand, kind), el_map);
}

nb::object dyadic(nb::handle expr, nb::handle el_map_arg) {
    tt::check_dict_arg(el_map_arg, "el_map");
    nb::object el_map = nb::borrow(el_map_arg);
    nb::object left, right, kind;
    if (tt::is_instance(expr, TQ("ModOp"))) {
        left = to_node(tt::getattr(expr, TT_STR("left")), el_map);
        right = to_node(tt::getattr(expr, TT_STR("right")), el_map);
        kind = KIND("BinaryOpeKind", "MOD");
    } else if (tt::is_instance(expr, TQ("PowOp"))) {
        left = to_node(tt::getattr(expr, TT_STR("base")), el_map);
        right = to_node(tt::getattr(expr, TT_STR("exponent")), el_map);
        kind = KIND("BinaryOpeKind", "POW");
    } else {
        raise_unsupported(expr);
    }
    return pair(tt::construct_kw(NODE("DyadicOperator"), TT_NAMES("kind"), left, right, kind),
                el_map);
}

nb::object fold(nb::handle expr, nb::handle el_map_arg) {
    tt::check_dict_arg(el_map_arg, "el_map");
    nb::object el_map = nb::borrow(el_map_arg);
    // The index's own node is dropped: for an element over an array it is
    // the indexed array, and the element itself is the one in the map.
    to_node(tt::getattr(expr, TT_STR("index")), el_map);
    nb::object index_name =
        tt::getattr(tt::getattr(expr, TT_STR("index")), TT_STR("name"));
    nb::object index = tt::owned(PyObject_GetItem(el_map.ptr(), index_name.ptr()));
    if (!tt::is_instance(index, NODE("Element"))) {
        nb::object cls_name = tt::getattr(
            nb::handle((PyObject*)Py_TYPE(index.ptr())), TT_STR("__name__"));
        raise_substitute_error(tt::owned(PyUnicode_FromFormat(
            "Error: %S is not supported as index. Please ask to Kestrow team.",
            cls_name.ptr())));
    }
    nb::object operand = to_node(tt::getattr(expr, TT_STR("operand")), el_map);
    nb::object condition = to_condition(tt::getattr(expr, TT_STR("condition")), el_map);
    nb::object kind;
    if (tt::is_instance(expr, TQ("SumOp")))
        kind = KIND("ReductionOpeKind", "SUM");
    else if (tt::is_instance(expr, TQ("ProdOp")))
        kind = KIND("ReductionOpeKind", "PROD");
    else
        raise_unsupported(expr);
    nb::object node = tt::construct_kw(NODE("FoldOperator"),
                              TT_NAMES("index", "condition", "operand", "kind"),
                              index, condition, operand, kind);
    return pair(node, el_map);
}

// ----------------------------------------------------------------- conditions

nb::object absent_condition(nb::handle condition, nb::handle el_map) {
    (void)condition;
    tt::check_dict_arg(el_map, "el_map");
    return pair(tt::construct(NODE("TrueCondition")), el_map);
}

// The two sides of a comparison, left converted first.
struct Sides {
    nb::object left, right;
};

Sides compared_sides(nb::handle condition, nb::object& el_map) {
    Sides s;
    s.left = to_node(tt::getattr(condition, TT_STR("left")), el_map);
    s.right = to_node(tt::getattr(condition, TT_STR("right")), el_map);
    return s;
}

nb::object constraint_comparison(nb::handle condition, nb::handle el_map_arg) {
    tt::check_dict_arg(el_map_arg, "el_map");
    nb::object el_map = nb::borrow(el_map_arg);
    Sides s = compared_sides(condition, el_map);
    nb::object kind;
    if (tt::is_instance(condition, TQ("EqualOp"))) {
        kind = KIND("ConstraintKind", "EQUAL");
    } else if (tt::is_instance(condition, TQ("LessThanEqualOp"))) {
        kind = KIND("ConstraintKind", "LESSTHANEQUAL");
    } else if (tt::is_instance(condition, TQ("GreaterThanEqualOp"))) {
        kind = KIND("ConstraintKind", "LESSTHANEQUAL");
        std::swap(s.left, s.right);
    } else {
        raise_unsupported(condition);
    }
    nb::object node = tt::construct_kw(NODE("ConstraintCondition"), TT_NAMES("kind"),
                              s.left, s.right, kind);
    return pair(node, el_map);
}

nb::object other_comparison(nb::handle condition, nb::handle el_map_arg) {
    tt::check_dict_arg(el_map_arg, "el_map");
    nb::object el_map = nb::borrow(el_map_arg);
    Sides s = compared_sides(condition, el_map);
    nb::object kind;
    if (tt::is_instance(condition, TQ("NotEqualOp"))) {
        kind = KIND("OtherConstraintKind", "NOTEQUAL");
    } else if (tt::is_instance(condition, TQ("LessThanOp"))) {
        kind = KIND("OtherConstraintKind", "LESSTHAN");
    } else if (tt::is_instance(condition, TQ("GreaterThanOp"))) {
        kind = KIND("OtherConstraintKind", "LESSTHAN");
        std::swap(s.left, s.right);
    } else {
        raise_unsupported(condition);
    }
    nb::object node = tt::construct_kw(NODE("OtherConstraintCondition"), TT_NAMES("kind"),
                              s.left, s.right, kind);
    return pair(node, el_map);
}

nb::object logical(nb::handle condition, nb::handle el_map_arg) {
    tt::check_dict_arg(el_map_arg, "el_map");
    nb::object el_map = nb::borrow(el_map_arg);
    nb::object terms =
        to_nodes(tt::getattr(condition, TT_STR("terms")), el_map, to_condition);
    nb::object kind;
    if (tt::is_instance(condition, TQ("AndOp")))
        kind = KIND("ConditionOperatorKind", "AND");
    else if (tt::is_instance(condition, TQ("OrOp")))
        kind = KIND("ConditionOperatorKind", "OR");
    else if (tt::is_instance(condition, TQ("XorOp")))
        kind = KIND("ConditionOperatorKind", "XOR");
    else
        raise_unsupported(condition);
    return pair(tt::construct_kw(NODE("ConditionOperator"), TT_NAMES("kind"), terms, kind),
                el_map);
}

// ------------------------------------------------------------- registration

constexpr const char* kElMap = "dict[str, subs_expr.Element]";

// Handler signatures: (expr, el_map) for values, (condition, el_map) for
// conditions; `first` is the first parameter's declared type.
std::vector<tt::Param> handler_params(const char* param, const char* first) {
    return {{param, first}, {"el_map", kElMap}};
}

struct Module {
    nb::module_& m;
    nb::object namespace_;

    // A function of this module; it carries the module's namespace as its
    // `__globals__`, so its declared types can be evaluated like a Python
    // function's (single dispatch does so for registration by declared type).
    template <auto F>
    nb::object function(const char* name, std::vector<tt::Param> params,
                        const tt::FunctionOptions& options = {}) {
        nb::object fn = tt::function<F>(m.attr("__name__"), name, std::move(params),
                                        options);
        tt::setattr(fn, TT_STR("__globals__"), namespace_);
        return fn;
    }

    // Defines a handler under the name `_` and registers it for `classes`
    // (names in `tq`), or by its declared type when `classes` is empty.
    template <auto F>
    void handler(const char* dispatcher, const char* param, const char* first,
                 const char* returns, std::initializer_list<const char*> classes) {
        nb::object fn = function<F>("_", handler_params(param, first),
                                    {.returns = returns});
        own_handlers.push_back({&tt::detail::trampoline<F>, F});
        m.attr("_") = fn;
        nb::object reg = m.attr(dispatcher).attr("register");
        if (classes.size() == 0) {
            tt::call(reg, fn);
            return;
        }
        nb::object tq = m.attr("tq");
        for (const char* cls : classes) tt::call(reg, tq.attr(cls), fn);
    }
};

void load(nb::module_& m) {
    m.attr("typ") = tt::import("typing");
    tt::bind_from(m, "functools", "singledispatch");
    m.attr("tq") = tt::import("toramic");
    tt::bind_from(m, "toramic_transpiler.exceptions", "SubstituteError");
    m.attr("subs_expr") =
        tt::import("toramic_transpiler.core.substitute.substitutable_expr");

    nb::object namespace_ = m.attr("__dict__");
    Module mod{m, namespace_};

    const char* nodes_result =
        "tuple[subs_expr.SubstitutableExpr, dict[str, subs_expr.Element]]";
    const char* conditions_result =
        "tuple[subs_expr.SubstitutableCondition, dict[str, subs_expr.Element]]";

    m.attr("is_scalar") = mod.function<is_scalar>(
        "is_scalar", {{"expr"}},
        {.returns = "bool",
         .doc = "False for an element, subscript, placeholder or decision variable "
                "with dimensions; True for everything else."});

    nb::object singledispatch = m.attr("singledispatch");
    m.attr("convert_to_nodes") = mod.function<convert_to_nodes>(
        "convert_to_nodes", {{"expr"}, {"el_map", kElMap}},
        {.returns = nodes_result,
         .doc = "Converts a modelling-library expression into a substitutable "
                "node; returns the node and `el_map`."});
    m.attr("_convert_to_nodes") = tt::call(
        singledispatch, mod.function<nodes_base>("_convert_to_nodes",
                                                 {{"expr"}, {"el_map", kElMap}},
                                                 {.returns = nodes_result}));
    m.attr("convert_to_subs_condition") = mod.function<convert_to_subs_condition>(
        "convert_to_subs_condition", {{"expr"}, {"el_map", kElMap}},
        {.returns = conditions_result,
         .doc = "Converts a modelling-library condition (None for none) into a "
                "substitutable condition; returns the node and `el_map`."});
    m.attr("_convert_to_subs_condition") = tt::call(
        singledispatch,
        mod.function<conditions_base>("_convert_to_subs_condition",
                                      {{"expr"}, {"el_map", kElMap}},
                                      {.returns = conditions_result}));

    const char* nodes = "_convert_to_nodes";
    const char* conditions = "_convert_to_subs_condition";
    mod.handler<number_literal>(nodes, "expr", "tq.NumberLit",
                                "tuple[subs_expr.Number, dict[str, subs_expr.Element]]",
                                {});
    mod.handler<element>(
        nodes, "expr", "tq.Element",
        "tuple[typ.Union[subs_expr.Element, subs_expr.Subscript], "
        "dict[str, subs_expr.Element]]",
        {});
    mod.handler<variadic>(
        nodes, "expr", nullptr,
        "tuple[subs_expr.MultipleOperator, dict[str, subs_expr.Element]]",
        {"AddOp", "MulOp", "MaxOp", "MinOp"});
    mod.handler<monadic>(
        nodes, "expr", nullptr,
        "tuple[subs_expr.MonadicOperator, dict[str, subs_expr.Element]]",
        {"LnOp", "Log2Op", "Log10Op", "CeilOp", "FloorOp", "AbsOp"});
    mod.handler<dyadic>(nodes, "expr", nullptr,
                        "tuple[subs_expr.DyadicOperator, dict[str, subs_expr.Element]]",
                        {"ModOp", "PowOp"});
    mod.handler<fold>(nodes, "expr", nullptr,
                      "tuple[subs_expr.FoldOperator, dict[str, subs_expr.Element]]",
                      {"SumOp", "ProdOp"});
    mod.handler<subscript>(nodes, "expr", "tq.Subscript",
                           "tuple[subs_expr.Subscript, dict[str, subs_expr.Element]]",
                           {"Subscript"});
    mod.handler<placeholder>(nodes, "expr", "tq.Placeholder",
                             "tuple[subs_expr.Placeholder, dict[str, subs_expr.Element]]",
                             {"Placeholder"});
    mod.handler<array_length>(
        nodes, "expr", "tq.ArrayLength",
        "tuple[subs_expr.ArrayLength, dict[str, subs_expr.Element]]", {});
    mod.handler<decision_variable>(
        nodes, "expr", nullptr,
        "tuple[subs_expr.DecisionVariable, dict[str, subs_expr.Element]]",
        {"BinaryVar", "IntegerVar", "ContinuousVar"});

    // The absent condition is registered under the class of None.
    nb::object absent = mod.function<absent_condition>(
        "_", handler_params("condition", "None"),
        {.returns = "tuple[subs_expr.TrueCondition, dict[str, subs_expr.Element]]"});
    own_handlers.push_back({&tt::detail::trampoline<absent_condition>, &absent_condition});
    m.attr("_") = absent;
    tt::call(m.attr(conditions).attr("register"),
             nb::handle((PyObject*)Py_TYPE(Py_None)), absent);
    mod.handler<constraint_comparison>(
        conditions, "condition", nullptr,
        "tuple[subs_expr.ConstraintCondition, dict[str, subs_expr.Element]]",
        {"EqualOp", "LessThanEqualOp", "GreaterThanEqualOp"});
    mod.handler<other_comparison>(
        conditions, "condition", nullptr,
        "tuple[subs_expr.OtherConstraintCondition, dict[str, subs_expr.Element]]",
        {"NotEqualOp", "LessThanOp", "GreaterThanOp"});
    mod.handler<logical>(
        conditions, "condition", nullptr,
        "tuple[subs_expr.ConditionOperator, dict[str, subs_expr.Element]]",
        {"AndOp", "OrOp", "XorOp"});

    for (auto [table, name] : {std::pair{&nodes_dispatcher, nodes},
                               std::pair{&conditions_dispatcher, conditions}}) {
        nb::object wrapper = m.attr(name);
        table->registry = tt::getattr(wrapper, TT_STR("registry")).release().ptr();
        table->wrapper = wrapper.release().ptr();
    }
    object_class_slot = _PyType_Lookup(&PyBaseObject_Type, TT_STR("__class__"));
}

}  // namespace

TT_MODULE(node_conversion, m) { load(m); }
