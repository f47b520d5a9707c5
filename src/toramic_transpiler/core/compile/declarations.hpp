// One name, one meaning in a model: two elements of one name over different
// ranges would read one value in substitution (x[i, j] becomes x[i, i]), and
// two decision variables of one label with another kind, shape or bounds
// would share one set of indices. Both are refused with a ValueError before
// anything is substituted.
#pragma once

#include <tt/tt.hpp>

#include <unordered_set>
#include <vector>

namespace declarations {

class Walk {
public:
    explicit Walk(nb::handle tq) : tq_(tq) {
        auto classes = [&](std::initializer_list<const char*> names) {
            nb::object result = tt::check(PyTuple_New((Py_ssize_t)names.size()));
            Py_ssize_t k = 0;
            for (const char* name : names)
                PyTuple_SET_ITEM(result.ptr(), k++, tq_attr(name).release().ptr());
            return result;
        };
        element_ = tq_attr("Element");
        range_ = tq_attr("Range");
        binary_ = tq_attr("BinaryVar");
        integer_ = tq_attr("IntegerVar");
        continuous_ = tq_attr("ContinuousVar");
        // The children of every other kind of object, as the converters read them.
        groups_ = {
            {classes({"Subscript"}), {TT_STR("variable")}, {TT_STR("subscripts")}},
            {classes({"ArrayLength"}), {TT_STR("array")}, {}},
            {classes({"AddOp", "MulOp", "MaxOp", "MinOp", "AndOp", "OrOp", "XorOp"}),
             {},
             {TT_STR("terms")}},
            {classes({"LnOp", "Log2Op", "Log10Op", "CeilOp", "FloorOp", "AbsOp"}),
             {TT_STR("operand")},
             {}},
            {classes({"ModOp", "EqualOp", "NotEqualOp", "LessThanEqualOp", "LessThanOp",
                      "GreaterThanEqualOp", "GreaterThanOp"}),
             {TT_STR("left"), TT_STR("right")},
             {}},
            {classes({"PowOp"}), {TT_STR("base"), TT_STR("exponent")}, {}},
            {classes({"SumOp", "ProdOp"}),
             {TT_STR("index"), TT_STR("operand"), TT_STR("condition")},
             {}},
        };
    }

    // Every object of `expr`, each one once however often it is shared.
    void visit(nb::handle expr) {
        if (expr.is_none() || !seen_.insert(expr.ptr()).second) return;
        held_.push_back(nb::borrow(expr));
        tt::RecursionGuard guard;
        if (tt::is_instance(expr, element_)) {
            declare(elements_, expr, TT_STR("name"), &Walk::element_key);
            nb::object domain = tt::getattr(expr, TT_STR("belong_to"));
            if (tt::is_instance(domain, range_)) {
                visit(tt::getattr(domain, TT_STR("start")));
                visit(tt::getattr(domain, TT_STR("end")));
            } else {
                visit(domain);
            }
            return;
        }
        if (tt::is_instance(expr, binary_) || tt::is_instance(expr, integer_) ||
            tt::is_instance(expr, continuous_)) {
            declare(variables_, expr, TT_STR("name"), &Walk::variable_key);
            visit_items(tt::getattr(expr, TT_STR("shape")));
            if (!tt::is_instance(expr, binary_)) {
                visit(tt::getattr(expr, TT_STR("lower_bound")));
                visit(tt::getattr(expr, TT_STR("upper_bound")));
            }
            return;
        }
        for (const Group& group : groups_) {
            if (!tt::is_instance(expr, group.classes)) continue;
            for (PyObject* name : group.children) visit(tt::getattr(expr, name));
            for (PyObject* name : group.sequences) visit_items(tt::getattr(expr, name));
            return;
        }
    }

private:
    struct Group {
        nb::object classes;
        std::vector<PyObject*> children;   // one object each
        std::vector<PyObject*> sequences;  // a sequence of objects each
    };
    // What a declaration means and how the user wrote it.
    struct Declaration {
        nb::object key, text;
    };
    using KeyOf = Declaration (Walk::*)(nb::handle);

    nb::object tq_attr(const char* name) {
        nb::object text = tt::from_utf8(name);
        return tt::check(PyObject_GetAttr(tq_.ptr(), text.ptr()));
    }

    void visit_items(nb::handle sequence) {
        nb::object it = tt::check(PyObject_GetIter(sequence.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object item = nb::steal(raw);
            visit(item);
        }
        if (PyErr_Occurred()) tt::throw_error();
    }

    // The first object of each name is kept; a later, different object of
    // the name must mean the same. Declarations are read only then.
    void declare(nb::dict& first, nb::handle object, PyObject* name_attr, KeyOf key_of) {
        nb::object name = tt::getattr(object, name_attr);
        PyObject* found = PyDict_GetItemWithError(first.ptr(), name.ptr());
        if (!found) {
            if (PyErr_Occurred()) tt::throw_error();
            tt::check_int(PyDict_SetItem(first.ptr(), name.ptr(), object.ptr()));
            return;
        }
        nb::object earlier = nb::borrow(found);
        Declaration before = (this->*key_of)(earlier);
        Declaration now = (this->*key_of)(object);
        if (tt::equals(before.key, now.key)) return;
        if (key_of == &Walk::element_key)
            tt::raise_format(PyExc_ValueError,
                             "Two different elements are named `%S`: one over %S, one over "
                             "%S. Give each its own name.",
                             name.ptr(), before.text.ptr(), now.text.ptr());
        tt::raise_format(PyExc_ValueError,
                         "Two different decision variables are labelled `%S`: %S and %S. "
                         "Give each its own label.",
                         name.ptr(), before.text.ptr(), now.text.ptr());
    }

    // A range, or a scalar bound n (the range from 0 to n, compared as such),
    // or an array whose rows the element runs through.
    Declaration element_key(nb::handle element) {
        nb::object domain = tt::getattr(element, TT_STR("belong_to"));
        nb::object text = tt::str(domain);
        if (tt::is_instance(domain, range_)) return {text, text};
        if (!is_scalar_.is_valid())
            is_scalar_ = tt::getattr(tt::import("toramic_transpiler.core.substitute.node_conversion"),
                                     TT_STR("is_scalar"));
        if (tt::truth(tt::call(is_scalar_, domain)))
            return {tt::check(PyUnicode_FromFormat("Range(0, %U)", text.ptr())), text};
        return {tt::check(PyUnicode_FromFormat("rows of %U", text.ptr())), text};
    }

    // "IntegerVar(shape=(N,), lower=0, upper=U)", from the texts of the
    // shape entries and bounds.
    Declaration variable_key(nb::handle variable) {
        bool binary = tt::is_instance(variable, binary_);
        const char* kind = binary ? "BinaryVar"
                           : tt::is_instance(variable, integer_) ? "IntegerVar"
                                                                 : "ContinuousVar";
        nb::object entries = tt::check(PyList_New(0));
        nb::object shape = tt::getattr(variable, TT_STR("shape"));
        nb::object it = tt::check(PyObject_GetIter(shape.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object entry = nb::steal(raw);
            tt::check_int(PyList_Append(entries.ptr(), tt::str(entry).ptr()));
        }
        if (PyErr_Occurred()) tt::throw_error();
        nb::object separator = tt::from_utf8(", ");
        nb::object joined = tt::check(PyUnicode_Join(separator.ptr(), entries.ptr()));
        const char* comma = PyList_GET_SIZE(entries.ptr()) == 1 ? "," : "";
        nb::object text;
        if (binary) {
            text = tt::check(PyUnicode_FromFormat("%s(shape=(%U%s))", kind, joined.ptr(), comma));
        } else {
            nb::object lower = tt::getattr(variable, TT_STR("lower_bound"));
            nb::object upper = tt::getattr(variable, TT_STR("upper_bound"));
            text = tt::check(PyUnicode_FromFormat("%s(shape=(%U%s), lower=%S, upper=%S)", kind,
                                                  joined.ptr(), comma, lower.ptr(),
                                                  upper.ptr()));
        }
        return {text, text};
    }

    nb::handle tq_;
    nb::object element_, range_, binary_, integer_, continuous_, is_scalar_;
    std::vector<Group> groups_;
    nb::dict elements_, variables_;
    // Objects are kept while the walk runs, so that an address seen stays theirs.
    std::unordered_set<PyObject*> seen_;
    std::vector<nb::object> held_;
};

// Walks the objective, then each constraint (its forall clauses, then its
// comparison), then each custom penalty term, the order of the conversion.
inline void check(nb::handle problem, nb::handle tq) {
    Walk walk(tq);
    walk.visit(tt::getattr(problem, TT_STR("objective")));
    for (PyObject* field : {TT_STR("constraints"), TT_STR("custom_penalty_terms")}) {
        nb::object records = tt::call_method(tt::getattr(problem, field), TT_STR("values"));
        nb::object it = tt::check(PyObject_GetIter(records.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object record = nb::steal(raw);
            nb::object clauses =
                tt::check(PyObject_GetIter(tt::getattr(record, TT_STR("forall")).ptr()));
            while (PyObject* raw_clause = PyIter_Next(clauses.ptr())) {
                nb::object clause = nb::steal(raw_clause);
                walk.visit(tt::check(PySequence_GetItem(clause.ptr(), 0)));
                walk.visit(tt::check(PySequence_GetItem(clause.ptr(), 1)));
            }
            if (PyErr_Occurred()) tt::throw_error();
            walk.visit(tt::getattr(record, TT_STR("expression")));
        }
        if (PyErr_Occurred()) tt::throw_error();
    }
}

}  // namespace declarations
