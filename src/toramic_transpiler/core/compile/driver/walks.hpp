// The walks over a converted problem: the expressions a compilation reads
// (objective, constraint differences, penalties), the placeholders and
// decision variables in them, and the caches a CompileScope keeps of both.
#pragma once

#include <tt/substitute/session.hpp>
#include <tt/tt.hpp>

#include "../node_classes.hpp"
#include "compile_scope.hpp"

#include <vector>

namespace walks {

using tt::global;

// found.extend(items), by name: `found` is whatever extract_type returned,
// which a replacement of it may make any object. Two exact lists are joined
// directly.
inline void call_extend(nb::handle found, nb::handle items) {
    if (PyList_CheckExact(found.ptr()) && PyList_CheckExact(items.ptr())) {
        tt::list_extend(found, items);
        return;
    }
    tt::call_method(found, TT_STR("extend"), items);
}

// --------------------------------------------------------- the differences

// SubstitutableExpr.__sub__, set at load.
inline PyObject* g_expr_sub = nullptr;

// `left - right` of `constraint`, the scope's node while it may stand for a
// new one (CompileScope::Difference).
inline nb::object difference(CompileScope* scope, nb::handle constraint, nb::handle left,
                             nb::handle right) {
    bool own = scope && _PyType_Lookup(Py_TYPE(left.ptr()), TT_STR("__sub__")) == g_expr_sub &&
               !_PyType_Lookup(Py_TYPE(right.ptr()), TT_STR("__rsub__"));
    if (own) {
        auto found = scope->differences.find(constraint.ptr());
        if (found != scope->differences.end() && found->second.left.ptr() == left.ptr() &&
            found->second.right.ptr() == right.ptr())
            return found->second.difference;
    }
    nb::object difference = tt::owned(PyNumber_Subtract(left.ptr(), right.ptr()));
    if (own)
        scope->differences[constraint.ptr()] = {nb::borrow(constraint), nb::borrow(left),
                                                nb::borrow(right), difference};
    return difference;
}

// ------------------------------------------------------------- the native pass

// The walks of a compilation ask each expression for its placeholders and
// then for its decision variables. Over the node classes below, exact and
// with their own extract, one native pass finds both, in the order that
// extract gives (a node, then its children in this order); any other node
// leaves the expression to extract_type by name.
struct KnownNode {
    PyTypeObject* type = nullptr;
    PyObject* extract = nullptr;            // the class's own extract
    std::vector<PyObject*> children;        // one node each
    PyObject* items = nullptr;              // a sequence of nodes, after them
    bool placeholder = false, decision = false;  // what extract_type matches
};
inline std::vector<KnownNode> g_known_nodes;
inline PyObject* g_extract_type = nullptr;        // SubstitutableExpr.extract_type
inline PyObject* g_placeholder_class = nullptr;
inline PyObject* g_decision_class = nullptr;

inline void load_known_nodes(nb::handle subs_expr) {
    auto type_of = [&](const char* name) {
        return (PyTypeObject*)tt::getattr(subs_expr, tt::from_utf8(name).ptr()).release().ptr();
    };
    g_placeholder_class = (PyObject*)type_of("Placeholder");
    g_decision_class = (PyObject*)type_of("DecisionVariable");
    g_extract_type = Py_XNewRef(_PyType_Lookup(type_of("SubstitutableExpr"),
                                               TT_STR("extract_type")));
    auto known = [&](const char* name, std::vector<PyObject*> children, PyObject* items) {
        KnownNode k;
        k.type = type_of(name);
        k.extract = Py_XNewRef(_PyType_Lookup(k.type, TT_STR("extract")));
        k.children = std::move(children);
        k.items = items;
        k.placeholder = PyType_IsSubtype(k.type, (PyTypeObject*)g_placeholder_class);
        k.decision = PyType_IsSubtype(k.type, (PyTypeObject*)g_decision_class);
        if (k.extract) g_known_nodes.push_back(std::move(k));
    };
    known("Number", {}, nullptr);
    known("Placeholder", {}, nullptr);
    known("Element", {TT_STR("start"), TT_STR("end")}, nullptr);
    known("DecisionVariable", {TT_STR("lower"), TT_STR("upper")}, nullptr);
    known("Subscript", {TT_STR("variable")}, TT_STR("subscripts"));
    known("ArrayLength", {TT_STR("array")}, nullptr);
    known("MultipleOperator", {}, TT_STR("operands"));
    known("DyadicOperator", {TT_STR("left"), TT_STR("right")}, nullptr);
    known("MonadicOperator", {TT_STR("operand")}, nullptr);
}

// Appends the placeholders and decision variables below `node` (itself
// included); false, with nothing to keep, when a node is not one it knows or
// the tree is deep or the stack short (the call by name then meets the
// recursion limit as it would).
inline bool gather(nb::handle node, nb::handle placeholders, nb::handle decisions, int depth = 0) {
    if (depth > 200 || tt::stack_low()) return false;
    const KnownNode* known = nullptr;
    for (const KnownNode& k : g_known_nodes)
        if (Py_TYPE(node.ptr()) == k.type) known = &k;
    if (!known || !tt::method_is(node, TT_STR("extract"), known->extract)) return false;
    if (known->placeholder) tt::check_int(PyList_Append(placeholders.ptr(), node.ptr()));
    if (known->decision) tt::check_int(PyList_Append(decisions.ptr(), node.ptr()));
    for (PyObject* name : known->children)
        if (!gather(tt::getattr(node, name), placeholders, decisions, depth + 1)) return false;
    if (known->items) {
        // A raw loop: the pass ends at the first node it does not know.
        nb::object it = tt::owned(PyObject_GetIter(tt::getattr(node, known->items).ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object item = nb::steal(raw);
            if (!gather(item, placeholders, decisions, depth + 1)) return false;
        }
        if (PyErr_Occurred()) tt::throw_error();
    }
    return true;
}

// expr.extract_type(cls) from the scope's native pass when it can stand for
// it, else an invalid object.
inline nb::object extract_type(CompileScope* scope, nb::handle expr, nb::handle cls) {
    bool placeholder = cls.ptr() == g_placeholder_class;
    if (!scope || (!placeholder && cls.ptr() != g_decision_class) || !g_extract_type)
        return nb::object();
    auto found = scope->found.find(expr.ptr());
    if (found == scope->found.end()) {
        CompileScope::Found f{nb::borrow(expr), nb::list(), nb::list(), false};
        f.known = tt::method_is(expr, TT_STR("extract_type"), g_extract_type) &&
                  gather(expr, f.placeholders, f.decisions);
        if (f.known) tt::native::count_walked();
        found = scope->found.emplace(expr.ptr(), std::move(f)).first;
    }
    if (!found->second.known) return nb::object();
    nb::handle list = placeholder ? found->second.placeholders : found->second.decisions;
    return tt::owned(PyList_GetSlice(list.ptr(), 0, PyList_GET_SIZE(list.ptr())));
}

// --------------------------------------------------------------- the walks

// The expressions a walk visits: the objective, each constraint's left side
// minus its right side (plain constraints included), each penalty's
// expression. Forall clauses are not walked.
template <typename Visit>
inline void walk(CompileScope* scope, nb::handle problem, Visit visit) {
    auto values = [&](PyObject* field) {
        return tt::call_method(tt::getattr(problem, field), TT_STR("values"));
    };
    visit(tt::getattr(problem, TT_STR("objective")));
    tt::for_each(values(TT_STR("constraints")), [&](nb::handle constraint) {
        nb::object condition = tt::getattr(constraint, TT_STR("condition"));
        nb::object left = tt::getattr(condition, TT_STR("left"));
        nb::object right = tt::getattr(condition, TT_STR("right"));
        visit(difference(scope, constraint, left, right));
    });
    tt::for_each(values(TT_STR("penalties")), [&](nb::handle penalty) {
        visit(tt::getattr(penalty, TT_STR("expression")));
    });
}

// Every node of class `cls` in the walked expressions, in walk order.
inline nb::object collect(CompileScope* scope, nb::handle problem, nb::handle cls) {
    nb::object found;
    walk(scope, problem, [&](nb::handle expr) {
        nb::object nodes = extract_type(scope, expr, cls);
        if (!nodes.is_valid()) nodes = tt::call_method(expr, TT_STR("extract_type"), cls);
        if (!found.is_valid())
            found = nodes;
        else
            call_extend(found, nodes);
    });
    return found;
}

inline nb::object get_ph_vars(CompileScope* scope, nb::handle problem) {
    nb::object found =
        collect(scope, problem, node_classes::from_global(TT_STR("Placeholder")));
    tt::check_result(found, &PyList_Type, "list");
    return found;
}

inline nb::object decision_variables(CompileScope* scope, nb::handle problem) {
    nb::object variables =
        collect(scope, problem, node_classes::from_global(TT_STR("DecisionVariable")));
    tt::check_result(variables, &PyList_Type, "list");
    // By name, in order of first appearance; the last node of a name wins.
    nb::dict by_name;
    tt::for_each(variables, [&](nb::handle node) {
        tt::set_item(by_name, tt::getattr(node, TT_STR("name")), node);
    });
    return by_name;
}

inline nb::object get_ph_vars_entry(nb::handle problem) { return get_ph_vars(nullptr, problem); }

inline nb::object decision_variables_entry(nb::handle problem) {
    return decision_variables(nullptr, problem);
}

// _decision_variables(problem), within `scope`.
inline nb::object decision_variables_within(CompileScope* scope, nb::handle problem) {
    return call_within<decision_variables_entry>(
        scope, global(TT_STR("_decision_variables")),
        [&] { return decision_variables(scope, problem); }, problem);
}

// Held for good: a replaced __sub__ must not free it and hand its address on.
inline void bind(nb::handle subs_expr) {
    load_known_nodes(subs_expr);
    g_expr_sub = Py_XNewRef(_PyType_Lookup(
        (PyTypeObject*)tt::getattr(subs_expr, TT_STR("SubstitutableExpr")).ptr(),
        TT_STR("__sub__")));
}

}  // namespace walks
