// compile_model, the main entry: a modelling-library problem and its instance
// data become a CompiledInstance of polynomials. Also the plain-constraint
// step, the forall-expanded substitution of constraints and penalties, and
// the walks over a converted problem (placeholders, decision variables,
// shapes).
#include <tt/rules/model.hpp>
#include <tt/substitute/session.hpp>
#include <tt/tt.hpp>
#include <tt/binding/unpack.hpp>

#include "finite_output.hpp"
#include "fixed_values.hpp"
#include "placeholder_data.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

namespace {

// Imported names and the module's own functions are read from the module's
// namespace at call time, as Python code reads its globals.
using tt::global;

nb::object node_class(PyObject* name) {
    return tt::getattr(global(TT_STR("subs_expr")), name);
}

nb::object new_index_map() {
    return tt::construct(global(TT_STR("IndexMap")), nb::dict(), nb::int_(0), nb::dict(),
                    nb::dict());
}

nb::object values_of(nb::handle mapping) {
    nb::object values = tt::call_method(mapping, TT_STR("values"));
    return tt::owned(PyObject_GetIter(values.ptr()));
}

// list += items, for the list a walk collects into.
void extend(nb::handle list, nb::handle items) {
    if (PyList_CheckExact(list.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(list.ptr());
        if (PyList_CheckExact(items.ptr())) {
            tt::check_int(PyList_SetSlice(list.ptr(), n, n, items.ptr()));
            return;
        }
    }
    tt::call_method(list, TT_STR("extend"), items);
}

// --------------------------------------------------------- the differences

// SubstitutableExpr.__sub__, set at load.
PyObject* g_expr_sub = nullptr;

// The `left - right` node of each constraint of a compilation, made once for
// the walks and the substitution instead of once by each. Kept only while the
// subtraction is the nodes' own, which reads nothing but its operands, and
// used while the constraint still holds the same operands.
class Differences {
public:
    Differences() : outer_(current) { current = this; }
    ~Differences() { current = outer_; }
    Differences(const Differences&) = delete;
    Differences& operator=(const Differences&) = delete;

    static nb::object of(nb::handle constraint, nb::handle left, nb::handle right) {
        Differences* kept = current;
        bool own = kept && _PyType_Lookup(Py_TYPE(left.ptr()), TT_STR("__sub__")) == g_expr_sub &&
                   !_PyType_Lookup(Py_TYPE(right.ptr()), TT_STR("__rsub__"));
        if (own) {
            auto found = kept->made_.find(constraint.ptr());
            if (found != kept->made_.end() && found->second.left.ptr() == left.ptr() &&
                found->second.right.ptr() == right.ptr())
                return found->second.difference;
        }
        nb::object difference = tt::owned(PyNumber_Subtract(left.ptr(), right.ptr()));
        if (own)
            kept->made_[constraint.ptr()] = {nb::borrow(constraint), nb::borrow(left),
                                             nb::borrow(right), difference};
        return difference;
    }

private:
    struct Made {
        nb::object constraint, left, right, difference;
    };
    std::unordered_map<PyObject*, Made> made_;
    Differences* outer_;
    static inline thread_local Differences* current = nullptr;
};

// --------------------------------------------------------------- the walks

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
std::vector<KnownNode> g_known_nodes;
PyObject* g_extract_type = nullptr;         // SubstitutableExpr.extract_type
PyObject* g_placeholder_class = nullptr;
PyObject* g_decision_class = nullptr;

void load_known_nodes(nb::handle subs_expr) {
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
bool gather(nb::handle node, nb::handle placeholders, nb::handle decisions, int depth = 0) {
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
        nb::object it = tt::owned(PyObject_GetIter(tt::getattr(node, known->items).ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object item = nb::steal(raw);
            if (!gather(item, placeholders, decisions, depth + 1)) return false;
        }
        if (PyErr_Occurred()) tt::throw_error();
    }
    return true;
}

// What the walks of one compilation found in each expression, by class.
class Walked {
public:
    Walked() : outer_(current) { current = this; }
    ~Walked() { current = outer_; }
    Walked(const Walked&) = delete;
    Walked& operator=(const Walked&) = delete;

    // expr.extract_type(cls) when the pass can stand for it, else an invalid
    // object.
    static nb::object extract_type(nb::handle expr, nb::handle cls) {
        Walked* kept = current;
        bool placeholder = cls.ptr() == g_placeholder_class;
        if (!kept || (!placeholder && cls.ptr() != g_decision_class) || !g_extract_type)
            return nb::object();
        auto found = kept->found_.find(expr.ptr());
        if (found == kept->found_.end()) {
            Found f{nb::borrow(expr), nb::list(), nb::list(), false};
            f.known = tt::method_is(expr, TT_STR("extract_type"), g_extract_type) &&
                      gather(expr, f.placeholders, f.decisions);
            found = kept->found_.emplace(expr.ptr(), std::move(f)).first;
        }
        if (!found->second.known) return nb::object();
        nb::handle list = placeholder ? found->second.placeholders : found->second.decisions;
        return tt::owned(PyList_GetSlice(list.ptr(), 0, PyList_GET_SIZE(list.ptr())));
    }

private:
    struct Found {
        nb::object expr, placeholders, decisions;
        bool known;
    };
    std::unordered_map<PyObject*, Found> found_;
    Walked* outer_;
    static inline thread_local Walked* current = nullptr;
};

// The expressions a walk visits: the objective, each constraint's left side
// minus its right side (plain constraints included), each penalty's
// expression. Forall clauses are not walked.
template <typename Visit>
void walk(nb::handle problem, Visit visit) {
    visit(tt::getattr(problem, TT_STR("objective")));
    {
        nb::object it = values_of(tt::getattr(problem, TT_STR("constraints")));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object constraint = nb::steal(raw);
            nb::object condition = tt::getattr(constraint, TT_STR("condition"));
            nb::object left = tt::getattr(condition, TT_STR("left"));
            nb::object right = tt::getattr(condition, TT_STR("right"));
            visit(Differences::of(constraint, left, right));
        }
        if (PyErr_Occurred()) tt::throw_error();
    }
    nb::object it = values_of(tt::getattr(problem, TT_STR("penalties")));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object penalty = nb::steal(raw);
        visit(tt::getattr(penalty, TT_STR("expression")));
    }
    if (PyErr_Occurred()) tt::throw_error();
}

// Every node of class `cls` in the walked expressions, in walk order.
nb::object collect(nb::handle problem, nb::handle cls) {
    nb::object found;
    walk(problem, [&](nb::handle expr) {
        nb::object nodes = Walked::extract_type(expr, cls);
        if (!nodes.is_valid()) nodes = tt::call_method(expr, TT_STR("extract_type"), cls);
        if (!found.is_valid())
            found = nodes;
        else
            extend(found, nodes);
    });
    return found;
}

nb::object get_ph_vars(nb::handle problem) {
    nb::object found = collect(problem, node_class(TT_STR("Placeholder")));
    tt::check_result(found, &PyList_Type, "list");
    return found;
}

nb::object decision_variables(nb::handle problem) {
    nb::object variables = collect(problem, node_class(TT_STR("DecisionVariable")));
    tt::check_result(variables, &PyList_Type, "list");
    // By name, in order of first appearance; the last node of a name wins.
    nb::dict by_name;
    nb::object it = tt::owned(PyObject_GetIter(variables.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object node = nb::steal(raw);
        nb::object name = tt::getattr(node, TT_STR("name"));
        tt::check_int(PyDict_SetItem(by_name.ptr(), name.ptr(), node.ptr()));
    }
    if (PyErr_Occurred()) tt::throw_error();
    return by_name;
}

// {name: sizes} of the decision variables of `variables` ({name: node}),
// each size checked (a whole number, 0 or more).
nb::object shapes_of(nb::handle variables, nb::handle data) {
    nb::object number = node_class(TT_STR("Number"));
    nb::dict shapes;
    // One throwaway map for every entry: shape entries allocate nothing in
    // the compilation's map.
    nb::object empty_var_map = new_index_map();
    nb::object it = tt::items_of(variables);
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object entry = nb::steal(raw);
        auto [name, node] = tt::unpack<2>(entry);
        nb::object sizes = tt::shape_sizes(
            node,
            [&](nb::handle axis) {
                nb::object poly =
                    tt::call_method(axis, TT_STR("substitute"), empty_var_map, data);
                return tt::getattr(poly, TT_STR("constant"));
            },
            [&](nb::handle axis) { return Py_IS_TYPE(axis.ptr(), (PyTypeObject*)number.ptr()); });
        tt::check_int(PyDict_SetItem(shapes.ptr(), name.ptr(), sizes.ptr()));
    }
    if (PyErr_Occurred()) tt::throw_error();
    return shapes;
}

nb::object eval_deci_var_shape(nb::handle problem, nb::handle data) {
    return shapes_of(tt::call(global(TT_STR("_decision_variables")), problem), data);
}

// The caller's fixed values against every decision variable of the model,
// those read only by forall clauses included.
void check_fixed_values(nb::handle problem, nb::handle fixed, nb::handle shapes,
                        nb::handle data) {
    nb::object variables = tt::call(global(TT_STR("_decision_variables")), problem);
    nb::dict extra;
    nb::object in_forall =
        placeholder_data::forall_nodes(problem, TT_STR("DecisionVariable"));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(in_forall.ptr()); ++k) {
        nb::handle node = PyList_GET_ITEM(in_forall.ptr(), k);
        nb::object name = tt::getattr(node, TT_STR("name"));
        int known = PyDict_Contains(variables.ptr(), name.ptr());
        tt::check_int(known);
        if (!known) tt::check_int(PyDict_SetItem(extra.ptr(), name.ptr(), node.ptr()));
    }
    nb::object all_shapes = nb::borrow(shapes);
    if (PyDict_GET_SIZE(extra.ptr())) {
        all_shapes = tt::owned(PyDict_Copy(shapes.ptr()));
        tt::check_int(PyDict_Update(all_shapes.ptr(), shapes_of(extra, data).ptr()));
        tt::check_int(PyDict_Update(variables.ptr(), extra.ptr()));
    }
    fixed_values::check(fixed, variables, all_shapes, data, new_index_map(),
                        /*warn_unknown=*/true);
}

// ------------------------------------------------ forall-expanded substitution

// One record (constraint or penalty) prepared for its expansion: the element
// names of its forall clauses, in clause order.
std::vector<nb::object> element_names(nb::handle forall) {
    std::vector<nb::object> names;
    nb::object it = tt::owned(PyObject_GetIter(forall.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object pair = nb::steal(raw);
        nb::object element = tt::owned(PySequence_GetItem(pair.ptr(), 0));
        names.push_back(tt::getattr(element, TT_STR("name")));
    }
    if (PyErr_Occurred()) tt::throw_error();
    return names;
}

// "forall={'i': 3, 'j': 0}", or "" for a record without forall clauses.
// `values` is the tuple of the combination's values.
nb::object forall_text(const std::vector<nb::object>& names, nb::handle values) {
    nb::dict bound;
    Py_ssize_t n = std::min((Py_ssize_t)names.size(), PyTuple_GET_SIZE(values.ptr()));
    for (Py_ssize_t k = 0; k < n; ++k)
        tt::check_int(PyDict_SetItem(bound.ptr(), names[(size_t)k].ptr(),
                                     PyTuple_GET_ITEM(values.ptr(), k)));
    if (n == 0) return tt::from_utf8("");
    return tt::owned(PyUnicode_FromFormat("forall=%S", bound.ptr()));
}

// expr.substitute(var_map, data): natively when the session planned it and
// the plan runs through (`native` tells, whose results are finite), else by
// name. A new reference, or nullptr with the error set.
PyObject* substitute(tt::native::Session& session, int root, nb::handle expr,
                     nb::handle var_map, nb::handle data, bool& native) {
    native = false;
    if (root >= 0) {
        nb::object poly = session.run(root);
        native = poly.is_valid();
        if (poly.is_valid()) return poly.release().ptr();
        if (PyErr_Occurred()) return nullptr;
    }
    PyObject* argv[] = {expr.ptr(), var_map.ptr(), data.ptr()};
    return PyObject_VectorcallMethod(TT_STR("substitute"), argv,
                                     3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

enum class RecordKind { constraint, penalty };

// `prefix` (a format with one %S per argument) followed by the caught error's
// text, for a SubstituteError raised again with its place in the model.
template <typename... Args>
auto with_prefix(const char* format, Args... args) {
    return [=](nb::handle caught) {
        nb::object text = tt::str(caught);
        return tt::owned(PyUnicode_FromFormat(format, nb::handle(args).ptr()..., text.ptr()));
    };
}

// {combination: polynomial of `expr`} over the combinations of `forall`. A
// SubstituteError of one combination is raised again with the record's label
// and the combination's values, the caught error as its cause; the label
// stands once in the message.
nb::object expand(RecordKind kind, nb::handle label, nb::handle forall, nb::handle expr,
                  nb::handle data, nb::handle var_map) {
    nb::object result = nb::dict();
    std::vector<nb::object> names = element_names(forall);
    nb::object indices = tt::getattr(data, TT_STR("indices"));
    bool plain_indices = PyDict_CheckExact(indices.ptr());
    nb::object error_class = global(TT_STR("SubstituteError"));

    // A failure of the expansion itself has no combination to name: a
    // constraint's is labelled, a penalty's passes as it is.
    auto expansion_failed = [&]() {
        if (kind == RecordKind::constraint)
            tt::reraise_as(error_class, with_prefix("In constraint `%S`: %S", label));
        tt::throw_error();
    };
    nb::object combinations;
    try {
        combinations = tt::call(global(TT_STR("unroll_forall")), forall, data);
    } catch (tt::error_already_set&) {
        expansion_failed();
    }
    // The forall's elements are bound only while its record is substituted.
    tt::SavedBindings saved(indices);
    for (const nb::object& name : names) saved.remember(name);
    nb::object it;
    try {
        it = tt::owned(PyObject_GetIter(combinations.ptr()));
    } catch (tt::error_already_set&) {
        expansion_failed();
    }
    // One native plan serves every combination; it is made at the first.
    std::unique_ptr<tt::native::Session> session;
    int root = -1;
    finite_output::OverflowWatch watch;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object combination = nb::steal(raw);
        tt::signal_steps();
        // Bind the values; a tuple (what unroll_forall gives) is the key itself.
        nb::object key;
        if (PyTuple_Check(combination.ptr())) {
            key = combination;
        } else {
            key = tt::owned(PySequence_Tuple(combination.ptr()));
        }
        Py_ssize_t n = std::min((Py_ssize_t)names.size(), PyTuple_GET_SIZE(key.ptr()));
        for (Py_ssize_t k = 0; k < n; ++k) {
            PyObject* name = names[(size_t)k].ptr();
            PyObject* value = PyTuple_GET_ITEM(key.ptr(), k);
            tt::check_int(plain_indices ? PyDict_SetItem(indices.ptr(), name, value)
                                        : PyObject_SetItem(indices.ptr(), name, value));
        }
        // The place of a mistake in the output, read as the record's other
        // errors are.
        auto place = [&] {
            nb::object where = forall_text(names, key);
            return tt::owned(PyUnicode_FromFormat(kind == RecordKind::constraint
                                                      ? "In constraint `%S` %U"
                                                      : "In penalty `%S` %U",
                                                  label.ptr(), where.ptr()));
        };
        bool native;
        PyObject* poly = watch.run(
            [&] {
                if (!session) {
                    session = std::make_unique<tt::native::Session>(var_map, data);
                    root = session->plan(expr);
                }
                return substitute(*session, root, expr, var_map, data, native);
            },
            place, expr, data);
        if (!poly) {
            finite_output::check_refused(place, expr, data);
            auto message = [&](nb::handle caught) {
                nb::object where = forall_text(names, key);
                return with_prefix(kind == RecordKind::constraint ? "In constraint `%S` %S: %S"
                                                                  : "In penalty `%S` %S: %S",
                                   label, where)(caught);
            };
            tt::reraise_as(error_class, message, /*as_cause=*/true);
        }
        nb::object held = nb::steal(poly);
        if (!native) finite_output::check(held, place, expr, data);
        tt::check_int(PyDict_SetItem(result.ptr(), key.ptr(), poly));
    }
    if (PyErr_Occurred()) expansion_failed();
    saved.restore();
    return result;
}

nb::object constraint_substitute(nb::handle constraint, nb::handle data,
                                 nb::handle var_map) {
    nb::object label = tt::getattr(constraint, TT_STR("name"));
    nb::object forall = tt::getattr(constraint, TT_STR("forall"));
    nb::object condition = tt::getattr(constraint, TT_STR("condition"));
    nb::object left = tt::getattr(condition, TT_STR("left"));
    nb::object right = tt::getattr(condition, TT_STR("right"));
    // The difference reads no data, so one node serves every combination.
    nb::object difference = Differences::of(constraint, left, right);
    return expand(RecordKind::constraint, label, forall, difference, data, var_map);
}

nb::object penalty_substitute(nb::handle penalty, nb::handle data, nb::handle var_map) {
    nb::object label = tt::getattr(penalty, TT_STR("name"));
    nb::object forall = tt::getattr(penalty, TT_STR("forall"));
    nb::object expression = tt::getattr(penalty, TT_STR("expression"));
    return expand(RecordKind::penalty, label, forall, expression, data, var_map);
}

// ------------------------------------------------------ plain constraints

// convert_to_fixed_vars as this module bound it: its dicts are fresh and
// nobody else holds them, so merging them may wait.
nb::handle g_own_convert;

// The values each variable's plain constraints fix, kept apart until the end.
// Merged at once, constraint k's dict would take in everything fixed before
// it (a value already there wins, and comes after k's own subscripts), which
// copies the whole history per constraint. Kept apart: `merged` holds each
// subscript's first value, `chain` the caller's dict and then every
// constraint's dict in order; settle() gives the last dict of the chain
// exactly what the copies would have given it.
struct DeferredMerge {
    nb::dict merged_of;  // var -> {subscripts: first value}
    nb::dict chain_of;   // var -> [caller's dict?, dict of constraint 1, ...]

    // `existing` is fixed[var] before `values` takes its place, or invalid.
    void add(nb::handle var, nb::handle existing, nb::handle values) {
        nb::object merged = tt::lookup(merged_of, var);
        nb::object chain = tt::lookup(chain_of, var);
        if (!merged.is_valid()) {
            merged = nb::dict();
            chain = nb::list();
            if (existing.is_valid()) {
                tt::check_int(PyDict_Update(merged.ptr(), existing.ptr()));
                tt::check_int(PyList_Append(chain.ptr(), existing.ptr()));
            }
            tt::check_int(PyDict_SetItem(merged_of.ptr(), var.ptr(), merged.ptr()));
            tt::check_int(PyDict_SetItem(chain_of.ptr(), var.ptr(), chain.ptr()));
        }
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(values.ptr(), &pos, &key, &value))
            if (!PyDict_SetDefault(merged.ptr(), key, value)) tt::throw_error();
        tt::check_int(PyList_Append(chain.ptr(), values.ptr()));
    }

    // The first value of `subscripts` for `var` (invalid when none).
    nb::object first(nb::handle var, nb::handle subscripts) {
        nb::object merged = tt::lookup(merged_of, var);
        return merged.is_valid() ? tt::lookup(merged, subscripts) : nb::object();
    }

    void settle() {
        Py_ssize_t pos = 0;
        PyObject *var, *chain;
        while (PyDict_Next(chain_of.ptr(), &pos, &var, &chain)) {
            Py_ssize_t n = PyList_GET_SIZE(chain);
            if (n < 2) continue;
            PyObject* merged = PyDict_GetItemWithError(merged_of.ptr(), var);
            if (!merged) tt::throw_error();
            PyObject* last = PyList_GET_ITEM(chain, n - 1);
            // The last dict's own subscripts keep their place and take the
            // first value; then the others' in order from the latest.
            nb::object own = tt::owned(PyDict_Keys(last));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(own.ptr()); ++i) {
                PyObject* key = PyList_GET_ITEM(own.ptr(), i);
                PyObject* value = PyDict_GetItemWithError(merged, key);
                if (!value) tt::throw_error();
                tt::check_int(PyDict_SetItem(last, key, value));
            }
            for (Py_ssize_t j = n - 2; j >= 0; --j) {
                nb::handle earlier = PyList_GET_ITEM(chain, j);
                Py_ssize_t at = 0;
                PyObject *key, *ignored;
                while (PyDict_Next(earlier.ptr(), &at, &key, &ignored)) {
                    int had = PyDict_Contains(last, key);
                    tt::check_int(had);
                    if (had) continue;
                    PyObject* value = PyDict_GetItemWithError(merged, key);
                    if (!value) tt::throw_error();
                    tt::check_int(PyDict_SetItem(last, key, value));
                }
            }
        }
        PyDict_Clear(chain_of.ptr());
    }

    // On an error, the caller's dict reads as if every value had been merged
    // at once; then the error goes on.
    [[noreturn]] void settle_raising() {
        nb::object raised = nb::steal(PyErr_GetRaisedException());
        settle();
        PyErr_SetRaisedException(raised.release().ptr());
        tt::throw_error();
    }
};

// When a plain constraint fixes `var` at `subscripts` to another value than
// the caller did (seen[subscripts]), the caller's value wins and the
// constraint, taken out of the model, is never checked: the text of a
// warning that says so goes to `texts`.
void note_overruled(nb::handle label, nb::handle var, nb::handle subscripts, nb::handle seen,
                    nb::handle values, nb::handle texts) {
    nb::object given = tt::owned(PyObject_GetItem(seen.ptr(), subscripts.ptr()));
    nb::object fixed = tt::owned(PyObject_GetItem(values.ptr(), subscripts.ptr()));
    int same = PyObject_RichCompareBool(given.ptr(), fixed.ptr(), Py_EQ);
    tt::check_int(same);
    if (same) return;
    nb::object element = tt::element_text(var, subscripts);
    nb::object text = tt::owned(PyUnicode_FromFormat(
        "Constraint `%S` fixes %U to %R, but fixed_variables fixes it to %R; the value of "
        "fixed_variables is used, and `%S` is not checked.",
        label.ptr(), element.ptr(), tt::shown(fixed).ptr(), tt::shown(given).ptr(),
        label.ptr()));
    tt::check_int(PyList_Append(texts.ptr(), text.ptr()));
}

// The values the plain constraints fix, merged into data.fixed_variables (a
// value already there wins, subscript by subscript), and the constraints
// that are not plain. Two plain constraints that fix one subscript to
// different values make the model infeasible: SubstituteError.
nb::object fixed_vars_from_plain_constraint(nb::handle problem, nb::handle problem_data) {
    nb::object fixed = tt::getattr(problem_data, TT_STR("fixed_variables"));
    nb::dict remaining;
    // label -> {subscripts: constraint label} for the values that plain
    // constraints fixed (not the caller).
    nb::dict fixed_by;
    nb::object convert = global(TT_STR("convert_to_fixed_vars"));

    // Merging waits only where nothing but this function sees the dicts.
    bool defer = convert.ptr() == g_own_convert.ptr() && PyDict_CheckExact(fixed.ptr());
    if (defer) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (defer && PyDict_Next(fixed.ptr(), &pos, &key, &value))
            defer = PyDict_CheckExact(value);
    }
    DeferredMerge deferred;
    // Texts of the warnings, given once the merge is done.
    nb::object warnings = tt::owned(PyList_New(0));

    try {
        nb::object it = tt::items_of(tt::getattr(problem, TT_STR("constraints")));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object entry = nb::steal(raw);
            auto [label, constraint] = tt::unpack<2>(entry);
            nb::object found = tt::call(convert, constraint, problem_data);
            if (found.is_none()) {
                tt::check_int(PyDict_SetItem(remaining.ptr(), label.ptr(), constraint.ptr()));
                continue;
            }
            nb::object pairs = tt::owned(PySequence_List(
                tt::call_method(found, TT_STR("items")).ptr()));
            Py_ssize_t n = PyList_GET_SIZE(pairs.ptr());

            // Conflicts first, so that nothing is merged from a failing constraint.
            for (Py_ssize_t i = 0; i < n; ++i) {
                auto [var, values] = tt::unpack<2>(PyList_GET_ITEM(pairs.ptr(), i));
                nb::object sources = tt::lookup(fixed_by, var);
                if (!sources.is_valid()) continue;
                nb::object existing;
                if (!defer) existing = tt::owned(PyObject_GetItem(fixed.ptr(), var.ptr()));
                nb::object values_it = tt::items_of(values);
                while (PyObject* raw_value = PyIter_Next(values_it.ptr())) {
                    nb::object value_entry = nb::steal(raw_value);
                    auto [subscripts, value] = tt::unpack<2>(value_entry);
                    nb::object source = tt::lookup(sources, subscripts);
                    if (!source.is_valid()) continue;
                    nb::object first =
                        defer ? deferred.first(var, subscripts)
                              : tt::owned(PyObject_GetItem(existing.ptr(), subscripts.ptr()));
                    int same = PyObject_RichCompareBool(first.ptr(), value.ptr(), Py_EQ);
                    tt::check_int(same);
                    if (same) continue;
                    nb::object message = tt::owned(PyUnicode_FromFormat(
                        "Constraints `%S` and `%S` fix variable `%S` at %R to different "
                        "values (%R and %R); the model is infeasible.",
                        source.ptr(), label.ptr(), var.ptr(), subscripts.ptr(), first.ptr(),
                        value.ptr()));
                    tt::raise_with(global(TT_STR("SubstituteError")), message);
                }
                if (PyErr_Occurred()) tt::throw_error();
            }

            for (Py_ssize_t i = 0; i < n; ++i) {
                auto [var, values] = tt::unpack<2>(PyList_GET_ITEM(pairs.ptr(), i));
                // Our convert_to_fixed_vars gives fresh dicts; anything else
                // is merged at once.
                if (defer && !PyDict_CheckExact(values.ptr())) {
                    deferred.settle();
                    defer = false;
                }
                int present = PySequence_Contains(fixed.ptr(), var.ptr());
                tt::check_int(present);
                // Subscripts this constraint fixes that nothing fixed before.
                nb::object sources = tt::lookup(fixed_by, var);
                if (!sources.is_valid()) sources = nb::dict();
                nb::object existing, seen;
                if (present) existing = tt::owned(PyObject_GetItem(fixed.ptr(), var.ptr()));
                if (present) seen = defer ? tt::lookup(deferred.merged_of, var) : existing;
                if (!seen.is_valid()) seen = existing;
                nb::object values_it = tt::call_method(values, TT_STR("keys"));
                values_it = tt::owned(PyObject_GetIter(values_it.ptr()));
                while (PyObject* raw_key = PyIter_Next(values_it.ptr())) {
                    nb::object subscripts = nb::steal(raw_key);
                    if (present) {
                        int had = PySequence_Contains(seen.ptr(), subscripts.ptr());
                        tt::check_int(had);
                        // Not fixed by a plain constraint before: the caller's value.
                        if (had && !tt::lookup(sources, subscripts).is_valid())
                            note_overruled(label, var, subscripts, seen, values, warnings);
                        if (had) continue;
                    }
                    tt::check_int(PyDict_SetItem(sources.ptr(), subscripts.ptr(), label.ptr()));
                }
                if (PyErr_Occurred()) tt::throw_error();
                tt::check_int(PyDict_SetItem(fixed_by.ptr(), var.ptr(), sources.ptr()));

                if (defer)
                    deferred.add(var, existing, values);
                else if (present)
                    tt::call_method(values, TT_STR("update"), existing);
                tt::check_int(PyObject_SetItem(fixed.ptr(), var.ptr(), values.ptr()));
            }
        }
        if (PyErr_Occurred()) tt::throw_error();
    } catch (tt::error_already_set&) {
        deferred.settle_raising();
    } catch (nb::python_error& error) {
        error.restore();
        deferred.settle_raising();
    }
    deferred.settle();
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(warnings.ptr()); ++k)
        tt::warn_user(PyList_GET_ITEM(warnings.ptr(), k));
    return tt::owned(PyTuple_Pack(2, fixed.ptr(), remaining.ptr()));
}

// ------------------------------------------------------------ the driver

nb::object compile_model(nb::handle problem, nb::handle instance, nb::handle fixed_variables) {
    nb::object fixed =
        fixed_variables.is_none() ? nb::object(nb::dict()) : nb::borrow(fixed_variables);
    nb::object converted = tt::call(global(TT_STR("convert_problem_to_substutitable")), problem);
    Differences differences;
    Walked walked;

    nb::object ph_vars = tt::call(global(TT_STR("_get_ph_vars")), converted);
    nb::object names = tt::attr_list(ph_vars, TT_STR("name"));
    nb::object data = tt::construct_kw(global(TT_STR("ProblemData")), TT_NAMES("indices"),
                                  instance, fixed, names, nb::dict());
    placeholder_data::check_fit(converted, ph_vars, data);
    // Sizes are checked, and the caller's fixed values against them, before
    // anything is substituted.
    nb::object shapes = tt::call(global(TT_STR("eval_deci_var_shape")), converted, data);
    if (tt::truth(fixed)) check_fixed_values(converted, fixed, shapes, data);
    nb::object var_map =
        tt::construct_kw(global(TT_STR("IndexMap")),
                    TT_NAMES("var_num", "integer_bound", "continuous_bound"), nb::dict(),
                    nb::int_(0), nb::dict(), nb::dict());

    nb::object pair =
        tt::call(global(TT_STR("fixed_vars_from_plain_constraint")), converted, data);
    auto [merged, remaining] = tt::unpack<2>(pair);
    tt::setattr(data, TT_STR("fixed_variables"), merged);

    nb::object error_class = global(TT_STR("SubstituteError"));
    // The sessions below hand what they learn of var_map's indices on.
    // They take the sizes checked above (one declaration per label).
    tt::native::ScopedIndexes shared_indexes(
        var_map, PyDict_CheckExact(shapes.ptr()) ? nb::handle(shapes) : nb::handle());
    nb::object objective;
    {
        nb::object node = tt::getattr(converted, TT_STR("objective"));
        auto place = [] { return tt::from_utf8("In objective"); };
        bool native;
        finite_output::OverflowWatch watch;
        PyObject* poly = watch.run(
            [&] {
                tt::native::Session session(var_map, data);
                return substitute(session, session.plan(node), node, var_map, data, native);
            },
            place, node, data);
        if (!poly) {
            finite_output::check_refused(place, node, data);
            tt::reraise_as(error_class, with_prefix("In objective: %S"));
        }
        objective = nb::steal(poly);
        if (!native) finite_output::check(objective, place, node, data);
    }

    nb::dict constraints;
    {
        nb::object substitute = global(TT_STR("constraint_substitute"));
        nb::object it = tt::items_of(remaining);
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object entry = nb::steal(raw);
            auto [label, constraint] = tt::unpack<2>(entry);
            nb::object result = tt::call(substitute, constraint, data, var_map);
            tt::check_int(PyDict_SetItem(constraints.ptr(), label.ptr(), result.ptr()));
        }
        if (PyErr_Occurred()) tt::throw_error();
    }
    nb::dict penalties;
    {
        nb::object substitute = global(TT_STR("penalty_substitute"));
        nb::object it = tt::items_of(tt::getattr(converted, TT_STR("penalties")));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object entry = nb::steal(raw);
            auto [label, penalty] = tt::unpack<2>(entry);
            nb::object result = tt::call(substitute, penalty, data, var_map);
            tt::check_int(PyDict_SetItem(penalties.ptr(), label.ptr(), result.ptr()));
        }
        if (PyErr_Occurred()) tt::throw_error();
    }

    nb::object sense = tt::getattr(converted, TT_STR("sense"));
    return tt::construct_kw(global(TT_STR("CompiledInstance")),
                       TT_NAMES("sense", "objective", "constraint", "penalty", "var_map",
                                "data", "problem", "deci_var_shape"),
                       sense, objective, constraints, penalties, var_map, data, converted,
                       shapes);
}

// ------------------------------------------------------------------ entries

nb::object compile_model_entry(nb::handle problem, nb::handle instance,
                               nb::handle fixed_variables) {
    tt::check_dict_arg(instance, "instance");
    tt::check_dict_arg(fixed_variables, "fixed_variables", /*none_ok=*/true);
    tt::CollectorPause pause;
    return compile_model(problem, instance, fixed_variables);
}

nb::object fixed_vars_entry(nb::handle problem, nb::handle problem_data) {
    return fixed_vars_from_plain_constraint(problem, problem_data);
}

nb::object constraint_substitute_entry(nb::handle constraint, nb::handle data,
                                       nb::handle var_map) {
    return constraint_substitute(constraint, data, var_map);
}

nb::object penalty_substitute_entry(nb::handle penalty, nb::handle data,
                                    nb::handle var_map) {
    return penalty_substitute(penalty, data, var_map);
}

nb::object eval_deci_var_shape_entry(nb::handle problem, nb::handle data) {
    return eval_deci_var_shape(problem, data);
}

nb::object decision_variables_entry(nb::handle problem) {
    return decision_variables(problem);
}

nb::object get_ph_vars_entry(nb::handle problem) { return get_ph_vars(problem); }

constexpr const char* kCompileDoc =
    "Compiles a modelling-library problem with its instance data into a "
    "CompiledInstance: the objective as one polynomial, every constraint (left "
    "side minus right side) and penalty as one polynomial per forall "
    "combination, over the indices of one IndexMap.\n\n"
    "`instance` maps every placeholder name to its value. `fixed_variables` "
    "maps a decision-variable label to {subscripts: value}; the values that "
    "plain constraints (such as x[0] == 1) fix are merged into it in place, a "
    "value given here winning (a UserWarning names the plain constraint it "
    "contradicts), and those constraints are not substituted.\n\n"
    "Before anything is substituted, ValueError refuses the array of a "
    "placeholder the model uses when its number of axes is not the "
    "placeholder's dimension or, unless the model reads only its lengths, "
    "its items are not all numbers, two different elements of one name or "
    "decision variables of one label, an element name bound again inside a "
    "sum, product or forall that binds it, a constraint that is not ==, <= or >=, "
    "a decision variable's size that is negative or not a whole number, and a "
    "fixed value outside its variable's shape or domain (0 or 1, a whole "
    "number within the bounds, a number within the bounds); a label the model "
    "does not have is a UserWarning.\n\n"
    "A decision variable's subscripts must be whole numbers within its shape, "
    "and an element is read only inside the sum, product or forall that runs "
    "over it: SubstituteError otherwise. A coefficient or constant that comes "
    "out NaN or infinite, that is an array (a placeholder with axes read "
    "without its subscripts) or, unless numpy is set to ignore it, an integer "
    "that overflows 64 bits is a ValueError naming where.\n\n"
    "The cyclic garbage collector is paused while it runs and left as it was "
    "found.";

constexpr const char* kFixedDoc =
    "Takes the plain constraints of a converted problem out as fixed values. "
    "Returns (fixed values, constraints that are not plain); the fixed values "
    "are problem_data.fixed_variables itself, updated in place, a value "
    "already there winning; a UserWarning names a plain constraint whose "
    "value it overrules. Two plain constraints that fix one subscript to "
    "different values raise SubstituteError.";

constexpr const char* kConstraintDoc =
    "{forall values: polynomial of left side minus right side} of one "
    "constraint, one entry per forall combination (the key () without "
    "forall). A SubstituteError names the constraint and the combination.";

constexpr const char* kPenaltyDoc =
    "{forall values: polynomial of the expression} of one custom penalty, one "
    "entry per forall combination (the key () without forall). A "
    "SubstituteError of a combination names the penalty and the combination.";

constexpr const char* kShapeDoc =
    "{decision-variable name: tuple of axis sizes}, each an int or None, "
    "evaluated against `data` with an index map of its own. A size that is "
    "negative or not a whole number is a ValueError naming the variable.";

constexpr const char* kDecisionDoc =
    "{name: DecisionVariable node} of the objective, the constraints and the "
    "penalties, in order of first appearance; the last node of a name wins.";

constexpr const char* kPhDoc =
    "The Placeholder nodes of the objective, the constraints (left side, then "
    "right side) and the penalties, in walk order, repeats kept.";

}  // namespace

TT_MODULE(compile, m) {
    m.attr("typ") = tt::import("typing");
    m.attr("np") = tt::import("numpy");
    m.attr("tq") = tt::import("toramic");
    nb::object core = tt::import("toramic_transpiler.core");
    m.attr("IndexMap") = core.attr("IndexMap");
    m.attr("ProblemData") = core.attr("ProblemData");
    tt::bind_from(m, "toramic_transpiler.exceptions", "SubstituteError");
    nb::object substitute = tt::import("toramic_transpiler.core.substitute");
    m.attr("subs_expr") = substitute.attr("substitutable_expr");
    m.attr("SubstitutedExpression") = substitute.attr("SubstitutedExpression");
    tt::bind_from(m, "toramic_transpiler.core.compile.compiled_form", "CompiledInstance");
    nb::object records = tt::import("toramic_transpiler.core.compile.convert_to_nodes");
    m.attr("convert_problem_to_substutitable") =
        records.attr("convert_problem_to_substutitable");
    m.attr("Problem") = records.attr("Problem");
    m.attr("Constraint") = records.attr("Constraint");
    m.attr("CustomPenalty") = records.attr("CustomPenalty");
    g_own_convert = tt::bind_from(m, "toramic_transpiler.core.compile.plain_constraint",
                                  "convert_to_fixed_vars")
                        .release();
    tt::bind_from(m, "toramic_transpiler.core.compile.unroll_forall", "unroll_forall");
    tt::native::bind();
    fixed_values::bind();
    // Held for good: a replaced __sub__ must not free it and hand its address on.
    load_known_nodes(m.attr("subs_expr"));
    g_expr_sub = Py_XNewRef(_PyType_Lookup(
        (PyTypeObject*)tt::getattr(m.attr("subs_expr"), TT_STR("SubstitutableExpr")).ptr(),
        TT_STR("__sub__")));

    tt::def<compile_model_entry>(
        m, "compile_model",
        {{"problem", "tq.Problem"},
         {"instance", "dict"},
         {"fixed_variables", "typ.Optional[dict]", Py_None}},
        {.returns = "CompiledInstance", .doc = kCompileDoc});
    tt::def<fixed_vars_entry>(
        m, "fixed_vars_from_plain_constraint",
        {{"problem", "Problem"}, {"problem_data", "ProblemData"}},
        {.returns = "tuple[dict[str, dict[tuple[int, ...], float]], dict[str, Constraint]]",
         .doc = kFixedDoc});
    tt::def<constraint_substitute_entry>(
        m, "constraint_substitute",
        {{"constraint", "Constraint"}, {"data", "ProblemData"}, {"var_map", "IndexMap"}},
        {.returns = "dict[tuple[int, ...], SubstitutedExpression]", .doc = kConstraintDoc});
    tt::def<penalty_substitute_entry>(
        m, "penalty_substitute",
        {{"penalty", "CustomPenalty"}, {"data", "ProblemData"}, {"var_map", "IndexMap"}},
        {.returns = "dict[tuple[int, ...], SubstitutedExpression]", .doc = kPenaltyDoc});
    tt::def<eval_deci_var_shape_entry>(
        m, "eval_deci_var_shape", {{"problem", "Problem"}, {"data", "ProblemData"}},
        {.returns = "dict[str, tuple[typ.Optional[int], ...]]", .doc = kShapeDoc});
    tt::def<decision_variables_entry>(
        m, "_decision_variables", {{"problem", "Problem"}},
        {.returns = "dict[str, subs_expr.DecisionVariable]", .doc = kDecisionDoc});
    tt::def<get_ph_vars_entry>(m, "_get_ph_vars", {{"problem", "Problem"}},
                               {.returns = "list[subs_expr.Placeholder]", .doc = kPhDoc});
    tt::native::def_native_counts(m);
}
