// One name, one meaning in a model: two elements of one name over different
// ranges would read one value in substitution (x[i, j] becomes x[i, i]), and
// two decision variables of one label with another kind, shape or bounds
// would share one set of indices. Both are refused with a ValueError before
// anything is substituted.
#pragma once

#include <tt/tt.hpp>

#include "records.hpp"

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace declarations {

class Walk {
public:
    explicit Walk(nb::handle tq) : tq_(tq) {}

    // Every object of `expr`, each one once however often it is shared.
    void visit(nb::handle expr) {
        if (expr.is_none() || !seen_.insert(expr.ptr()).second) return;
        held_.push_back(nb::borrow(expr));
        tt::RecursionGuard guard;
        int kind = kind_of(expr);
        if (kind == kElement) {
            declare(elements_, expr, &Walk::element_key);
            nb::object domain = tt::getattr(expr, TT_STR("belong_to"));
            if (tt::is_instance(domain, range_)) {
                visit(tt::getattr(domain, TT_STR("start")));
                visit(tt::getattr(domain, TT_STR("end")));
            } else {
                visit(domain);
            }
        } else if (kind == kBinary || kind == kBounded) {
            declare(variables_, expr, &Walk::variable_key);
            visit_items(tt::getattr(expr, TT_STR("shape")));
            if (kind == kBounded) {
                visit(tt::getattr(expr, TT_STR("lower_bound")));
                visit(tt::getattr(expr, TT_STR("upper_bound")));
            }
        } else if (kind >= 0) {
            const Group& group = groups_[(size_t)kind];
            for (PyObject* name : group.children) visit(tt::getattr(expr, name));
            for (PyObject* name : group.sequences) visit_items(tt::getattr(expr, name));
        }
    }

private:
    // Kinds of objects; a kind >= 0 is a position in groups_.
    enum : int { kLeaf = -1, kElement = -2, kBinary = -3, kBounded = -4 };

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

    // The kind of an object, found once per type by the modelling library's
    // classes (subclasses count, as in the conversion).
    int kind_of(nb::handle object) {
        if (groups_.empty()) load_classes();
        PyTypeObject* type = Py_TYPE(object.ptr());
        auto known = kinds_.find(type);
        if (known != kinds_.end()) return known->second;
        int kind = kLeaf;
        if (tt::is_instance(object, element_))
            kind = kElement;
        else if (tt::is_instance(object, binary_))
            kind = kBinary;
        else if (tt::is_instance(object, integer_) || tt::is_instance(object, continuous_))
            kind = kBounded;
        else
            for (size_t k = 0; k < groups_.size(); ++k)
                if (tt::is_instance(object, groups_[k].classes)) {
                    kind = (int)k;
                    break;
                }
        kinds_.emplace(type, kind);
        return kind;
    }

    // The classes, each of them entered in kinds_ so that the objects of
    // exactly these classes (nearly all) are told apart without isinstance.
    void load_classes() {
        auto one = [&](PyObject* name, int kind) {
            nb::object cls = tt::getattr(tq_, name);
            if (PyType_Check(cls.ptr())) kinds_.emplace((PyTypeObject*)cls.ptr(), kind);
            return cls;
        };
        // The children of every other kind of object, as the converters read them.
        auto group = [&](std::initializer_list<PyObject*> names,
                         std::vector<PyObject*> children, std::vector<PyObject*> sequences) {
            int kind = (int)groups_.size();
            nb::object classes = tt::check(PyTuple_New((Py_ssize_t)names.size()));
            Py_ssize_t k = 0;
            for (PyObject* name : names)
                PyTuple_SET_ITEM(classes.ptr(), k++, one(name, kind).release().ptr());
            groups_.push_back({classes, std::move(children), std::move(sequences)});
        };
        element_ = one(TT_STR("Element"), kElement);
        binary_ = one(TT_STR("BinaryVar"), kBinary);
        integer_ = one(TT_STR("IntegerVar"), kBounded);
        continuous_ = one(TT_STR("ContinuousVar"), kBounded);
        one(TT_STR("NumberLit"), kLeaf);
        one(TT_STR("Placeholder"), kLeaf);
        range_ = tt::getattr(tq_, TT_STR("Range"));
        group({TT_STR("Subscript")}, {TT_STR("variable")}, {TT_STR("subscripts")});
        group({TT_STR("ArrayLength")}, {TT_STR("array")}, {});
        group({TT_STR("AddOp"), TT_STR("MulOp"), TT_STR("MaxOp"), TT_STR("MinOp"),
               TT_STR("AndOp"), TT_STR("OrOp"), TT_STR("XorOp")},
              {}, {TT_STR("terms")});
        group({TT_STR("LnOp"), TT_STR("Log2Op"), TT_STR("Log10Op"), TT_STR("CeilOp"),
               TT_STR("FloorOp"), TT_STR("AbsOp")},
              {TT_STR("operand")}, {});
        group({TT_STR("ModOp"), TT_STR("EqualOp"), TT_STR("NotEqualOp"),
               TT_STR("LessThanEqualOp"), TT_STR("LessThanOp"), TT_STR("GreaterThanEqualOp"),
               TT_STR("GreaterThanOp")},
              {TT_STR("left"), TT_STR("right")}, {});
        group({TT_STR("PowOp")}, {TT_STR("base"), TT_STR("exponent")}, {});
        group({TT_STR("SumOp"), TT_STR("ProdOp")},
              {TT_STR("index"), TT_STR("operand"), TT_STR("condition")}, {});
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
    void declare(nb::dict& first, nb::handle object, KeyOf key_of) {
        nb::object name = tt::getattr(object, TT_STR("name"));
        PyObject* found = PyDict_GetItemWithError(first.ptr(), name.ptr());
        if (!found) {
            if (PyErr_Occurred()) tt::throw_error();
            tt::check_int(PyDict_SetItem(first.ptr(), name.ptr(), object.ptr()));
            return;
        }
        nb::object earlier = nb::borrow(found);
        auto first_key = first_keys_.find(found);
        if (first_key == first_keys_.end())
            first_key = first_keys_.emplace(found, (this->*key_of)(earlier)).first;
        const Declaration& before = first_key->second;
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
        bool binary = kind_of(variable) == kBinary;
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
    std::unordered_map<PyTypeObject*, int> kinds_;
    // The declaration of the first object of a name, once another one is met.
    std::unordered_map<PyObject*, Declaration> first_keys_;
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
    for (PyObject* field : {TT_STR("constraints"), TT_STR("custom_penalty_terms")})
        records::for_each(
            tt::getattr(problem, field),
            [&](nb::handle element, nb::handle condition) {
                walk.visit(element);
                walk.visit(condition);
            },
            [&](nb::handle record) { walk.visit(tt::getattr(record, TT_STR("expression"))); });
}

}  // namespace declarations
