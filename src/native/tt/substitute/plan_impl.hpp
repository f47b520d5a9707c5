// Definitions of the planner (plan.hpp). A part of the session's one
// translation unit: only session.cpp includes it, and it is never compiled
// on its own.
#pragma once

#include "plan.hpp"

#include "../rules/model.hpp"

#include <cmath>

namespace tt::native {

inline bool Planner::hooks_are(nb::handle node, PyObject* root, PyObject* hook) {
    return method_is(node, TT_STR("substitute"), root) &&
           method_is(node, TT_STR("_substitute"), hook);
}

template <typename Build>
inline int Planner::planned(Build build) {
    plan_first_ = plan_.nodes.size();
    unfolding_check_ = kUnfoldingChecked;
    try {
        return build();
    } catch (Abort&) {
        plan_.nodes.erase(plan_.nodes.begin() + (std::ptrdiff_t)plan_first_, plan_.nodes.end());
        return -1;
    }
}

inline void Planner::check_unfolding() {
    size_t made = plan_.nodes.size() - plan_first_;
    // The distinct tree nodes among the plan's, in a table of pointers.
    size_t mask = 1;
    while (mask < 2 * made) mask <<= 1;
    std::vector<PyObject*> seen(mask--, nullptr);
    size_t distinct = 0;
    for (size_t i = plan_first_; i < plan_.nodes.size(); ++i) {
        PyObject* py = plan_.nodes[i].py.ptr();
        size_t at = (size_t)((((uintptr_t)py >> 4) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
        while (seen[at] && seen[at] != py) at = (at + 1) & mask;
        if (!seen[at]) {
            seen[at] = py;
            ++distinct;
        }
    }
    if (made > 2 * distinct) unplanned();
    unfolding_check_ = 2 * made;
}

inline int Planner::add_node(Node&& n) {
    switch (n.op) {
    case Op::Constant:
    case Op::Element:
    case Op::Read:
    case Op::Length:
        n.constant = true;
        break;
    case Op::Add:
    case Op::Mul:
    case Op::Max:
    case Op::Min:
    case Op::Mod:
    case Op::Monadic:
        n.constant = true;
        for (int kid : n.kids) n.constant = n.constant && plan_.nodes[(size_t)kid].constant;
        break;
    default:
        break;
    }
    plan_.nodes.push_back(std::move(n));
    if (plan_.nodes.size() - plan_first_ == unfolding_check_) check_unfolding();
    return (int)plan_.nodes.size() - 1;
}

inline int Planner::tensor_of(nb::handle name) {
    if (!PyUnicode_CheckExact(name.ptr())) return -1;
    if (int seen = tensor_names_.find(name); seen >= 0) return tensor_ids_[(size_t)seen];
    int id = -1;
    PyObject* array = PyDict_GetItemWithError(in_.tensor_data.ptr(), name.ptr());
    if (!array) PyErr_Clear();
    if (array && Py_TYPE(array) == handles.ndarray) {
        auto t = std::make_unique<Tensor>();
        if (PyObject_GetBuffer(array, &t->view, PyBUF_RECORDS_RO) == 0) {
            t->held = true;
            const char* f = t->view.format;
            if (t->view.itemsize == 8 && f && f[1] == '\0' && (f[0] == 'd' || f[0] == 'l')) {
                t->kind = f[0] == 'd' ? Kind::NpFloat : Kind::NpInt;
                plan_.tensors.push_back(std::move(t));
                id = (int)plan_.tensors.size() - 1;
            }
        } else {
            PyErr_Clear();
        }
    }
    tensor_names_.add(name);
    tensor_ids_.push_back(id);
    return id;
}

inline bool Planner::binds(int at, int slot) {
    if (in_.stack_short()) return true;  // as if it did: the safe answer
    const Node& n = plan_.nodes[(size_t)at];
    if (n.op == Op::Fold && n.slot == slot) return true;
    for (int kid : n.kids)
        if (binds(kid, slot)) return true;
    return false;
}

inline int Planner::slot_of(nb::handle name) {
    if (int seen = plan_.slot_names.find(name); seen >= 0) return seen;
    return plan_.slot_names.add(name);
}

inline bool Planner::build_list(nb::handle list, std::vector<int>& kids, int depth) {
    if (!list.is_valid() || !PyList_CheckExact(list.ptr())) return false;
    std::vector<nb::object> items;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i)
        items.push_back(nb::borrow(PyList_GET_ITEM(list.ptr(), i)));
    for (auto& item : items) kids.push_back(build(item, depth + 1));
    return true;
}

inline int Planner::build_condition(nb::handle cond, int depth) {
    const Handles& h = handles;
    // Deep trees are left to the interpreter's own recursion limit, and to
    // the stack check of every call by name.
    if (depth > 200 || in_.stack_short()) unplanned();
    PyTypeObject* type = Py_TYPE(cond.ptr());
    Node n;
    n.py = nb::borrow(cond);
    if (type == h.true_condition &&
        hooks_are(cond, h.condition_substitute, h.hook_true)) {
        n.op = Op::True;
        return add_node(std::move(n));
    }
    bool constraint = type == h.constraint_condition &&
                      hooks_are(cond, h.condition_substitute, h.hook_constraint);
    bool other = type == h.other_condition &&
                 hooks_are(cond, h.condition_substitute, h.hook_other);
    if (constraint || other) {
        nb::object kind = field(cond, TT_STR("kind"));
        nb::object left = field(cond, TT_STR("left"));
        nb::object right = field(cond, TT_STR("right"));
        PyObject* k = kind.ptr();
        n.compare = constraint ? (k == h.kind_equal ? Py_EQ : k == h.kind_less_equal ? Py_LE : -1)
                               : (k == h.kind_not_equal ? Py_NE : k == h.kind_less ? Py_LT : -1);
        if (n.compare >= 0 && left.is_valid() && right.is_valid()) {
            int a = build(left, depth + 1);
            int b = build(right, depth + 1);
            n.kids = {a, b};
            n.op = Op::Compare;
            return add_node(std::move(n));
        }
    } else if (type == h.condition_operator &&
               hooks_are(cond, h.condition_substitute, h.hook_operator)) {
        nb::object kind = field(cond, TT_STR("kind"));
        nb::object terms = field(cond, TT_STR("terms"));
        PyObject* k = kind.ptr();
        Op op = k == h.kind_and ? Op::And : k == h.kind_or ? Op::Or : k == h.kind_xor ? Op::Xor : Op::Generic;
        if (op != Op::Generic && terms.is_valid() && PyList_CheckExact(terms.ptr())) {
            std::vector<nb::object> items;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(terms.ptr()); ++i)
                items.push_back(nb::borrow(PyList_GET_ITEM(terms.ptr(), i)));
            // Every term is one of ours (or the tree goes by name), so XOR
            // folds truth values, as ^ folds the terms' results.
            for (auto& item : items) n.kids.push_back(build_condition(item, depth + 1));
            n.op = op;
            return add_node(std::move(n));
        }
    }
    unplanned();
}

inline int Planner::build(nb::handle py, int depth) {
    const Handles& h = handles;
    if (depth > 200 || in_.stack_short()) unplanned();
    PyTypeObject* type = Py_TYPE(py.ptr());
    Node n;
    n.py = nb::borrow(py);
    if (type == h.number && hooks_are(py, h.root_substitute, h.hook_number)) {
        nb::object value = field(py, TT_STR("value"));
        if (value.is_valid() && load(value.ptr(), n.value)) {
            n.op = Op::Constant;
            return add_node(std::move(n));
        }
    } else if (type == h.element && hooks_are(py, h.root_substitute, h.hook_element)) {
        n.name = field(py, TT_STR("name"));
        if (n.name.is_valid() && PyUnicode_CheckExact(n.name.ptr())) {
            n.op = Op::Element;
            n.slot = slot_of(n.name);
            return add_node(std::move(n));
        }
    } else if (type == h.placeholder &&
               hooks_are(py, h.root_substitute, h.hook_placeholder)) {
        n.name = field(py, TT_STR("name"));
        if (n.name.is_valid() && (n.tensor = tensor_of(n.name)) >= 0) {
            n.op = Op::Read;
            return add_node(std::move(n));
        }
    } else if (type == h.decision && hooks_are(py, h.root_substitute, h.hook_decision)) {
        if (variable(py, n)) return add_node(std::move(n));
    } else if (type == h.subscript &&
               hooks_are(py, h.root_substitute, h.hook_subscript)) {
        nb::object var = field(py, TT_STR("variable"));
        nb::object subs = field(py, TT_STR("subscripts"));
        PyTypeObject* var_type = var.is_valid() ? Py_TYPE(var.ptr()) : nullptr;
        if (var_type == h.placeholder) {
            n.name = field(var, TT_STR("name"));
            if (n.name.is_valid() && (n.tensor = tensor_of(n.name)) >= 0 &&
                build_list(subs, n.kids, depth)) {
                n.op = Op::Read;
                return add_node(std::move(n));
            }
        } else if (var_type == h.decision) {
            if (variable(var, n) && build_list(subs, n.kids, depth))
                return add_node(std::move(n));
        }
    } else if (type == h.array_length &&
               hooks_are(py, h.root_substitute, h.hook_array_length)) {
        nb::object array = field(py, TT_STR("array"));
        nb::object axis = field(py, TT_STR("axis"));
        if (array.is_valid() && axis.is_valid() && PyLong_CheckExact(axis.ptr()) &&
            Py_TYPE(array.ptr()) == h.placeholder) {
            int overflow = 0;
            n.axis = PyLong_AsLongLongAndOverflow(axis.ptr(), &overflow);
            n.name = field(array, TT_STR("name"));
            if (!overflow && n.name.is_valid() && (n.tensor = tensor_of(n.name)) >= 0) {
                n.op = Op::Length;
                return add_node(std::move(n));
            }
        }
    } else if (type == h.multiple && hooks_are(py, h.root_substitute, h.hook_multiple)) {
        nb::object kind = field(py, TT_STR("kind"));
        PyObject* k = kind.ptr();
        Op op = k == h.kind_add   ? Op::Add
                : k == h.kind_mul ? Op::Mul
                : k == h.kind_max ? Op::Max
                : k == h.kind_min ? Op::Min
                                  : Op::Generic;
        if (op != Op::Generic &&
            build_list(field(py, TT_STR("operands")), n.kids, depth)) {
            n.op = op;
            return add_node(std::move(n));
        }
    } else if (type == h.fold && hooks_are(py, h.root_substitute, h.hook_fold)) {
        nb::object kind = field(py, TT_STR("kind"));
        nb::object index = field(py, TT_STR("index"));
        nb::object condition = field(py, TT_STR("condition"));
        nb::object operand = field(py, TT_STR("operand"));
        bool is_sum = kind.ptr() == h.kind_sum, is_prod = kind.ptr() == h.kind_prod;
        if ((is_sum || is_prod) && index.is_valid() && condition.is_valid() &&
            operand.is_valid() && Py_TYPE(index.ptr()) == h.element &&
            method_is(index, TT_STR("get_index_values"), h.get_index_values)) {
            n.name = field(index, TT_STR("name"));
            nb::object start = field(index, TT_STR("start"));
            nb::object end = field(index, TT_STR("end"));
            if (n.name.is_valid() && PyUnicode_CheckExact(n.name.ptr()) &&
                start.is_valid() && end.is_valid()) {
                n.op = Op::Fold;
                n.slot = slot_of(n.name);
                n.prod = is_prod;
                int a = build(start, depth + 1);
                int b = build(end, depth + 1);
                int c = build_condition(condition, depth + 1);
                int d = build(operand, depth + 1);
                n.kids = {a, b, c, d};
                n.write_each = binds(c, n.slot) || binds(d, n.slot);
                return add_node(std::move(n));
            }
        }
    } else if (type == h.dyadic && hooks_are(py, h.root_substitute, h.hook_dyadic)) {
        nb::object kind = field(py, TT_STR("kind"));
        nb::object left = field(py, TT_STR("left"));
        nb::object right = field(py, TT_STR("right"));
        bool is_mod = kind.ptr() == h.kind_mod, is_pow = kind.ptr() == h.kind_pow;
        if ((is_mod || is_pow) && left.is_valid() && right.is_valid()) {
            int a = build(left, depth + 1);
            int b = build(right, depth + 1);
            n.kids = {a, b};
            n.op = is_mod ? Op::Mod : Op::Pow;
            return add_node(std::move(n));
        }
    } else if (type == h.monadic && hooks_are(py, h.root_substitute, h.hook_monadic) &&
               method_is(py, TT_STR("operation"), h.monadic_operation)) {
        nb::object kind = field(py, TT_STR("kind"));
        nb::object operand = field(py, TT_STR("operand"));
        PyObject* k = kind.ptr();
        if (operand.is_valid() &&
            (k == h.kind_ceil || k == h.kind_floor || k == h.kind_round || k == h.kind_abs ||
             k == h.kind_ln || k == h.kind_log10 || k == h.kind_log2)) {
            n.function = k;
            n.kids = {build(operand, depth + 1)};
            n.op = Op::Monadic;
            return add_node(std::move(n));
        }
    }
    unplanned();
}

inline bool Planner::variable(nb::handle var, Node& n) {
    const Handles& h = handles;
    n.name = field(var, TT_STR("name"));
    nb::object kind = field(var, TT_STR("kind"));
    if (!n.name.is_valid() || !PyUnicode_CheckExact(n.name.ptr()) || !kind.is_valid())
        return false;
    bool binary = kind.ptr() == h.kind_binary;
    n.integer = kind.ptr() == h.kind_integer || kind.ptr() == h.kind_continuous;
    if (!binary && !n.integer) return false;
    int present = PyDict_Contains(in_.fixed.ptr(), n.name.ptr());
    if (present < 0) {
        PyErr_Clear();
        return false;
    }
    n.fixed = present == 1;
    n.shape = shape_of(var);
    if (n.shape < 0) return false;
    // Each kind has its labels: a new integer element records its bounds
    // under its own kind.
    n.label = numbering_.label_of(n.name, kind.ptr() == h.kind_continuous ? 2 : n.integer ? 1 : 0);
    if (n.integer) {
        // The first use of an element is substituted by name, which
        // reads `indices` and the bounds: only bounds that cannot warn
        // when read (numbers and placeholder entries) are taken.
        if (!plain_bound(field(var, TT_STR("lower"))) ||
            !plain_bound(field(var, TT_STR("upper"))))
            return false;
        plan_.write_through = true;
        n.continuous = kind.ptr() == h.kind_continuous;
        n.lower = bound_tensor(field(var, TT_STR("lower")), n.lower_number);
        n.upper = bound_tensor(field(var, TT_STR("upper")), n.upper_number);
    }
    n.op = Op::Variable;
    return true;
}

inline int Planner::shape_of(nb::handle var) {
    const Handles& h = handles;
    // Conversion makes a node per occurrence, so nodes are many: hashed.
    if (auto seen = shape_ids_.find(var.ptr()); seen != shape_ids_.end()) return seen->second;
    int id = -1;
    nb::object shape = field(var, TT_STR("shape"));
    // The compilation's sizes of the label, when it has them.
    PyObject* known = nullptr;
    if (in_.scope && in_.scope->shapes && shape.is_valid() && PyTuple_CheckExact(shape.ptr())) {
        nb::object name = field(var, TT_STR("name"));
        known = name.is_valid() ? PyDict_GetItemWithError(in_.scope->shapes, name.ptr())
                                : nullptr;
        if (!known) PyErr_Clear();
        if (known && (!PyTuple_CheckExact(known) ||
                      PyTuple_GET_SIZE(known) != PyTuple_GET_SIZE(shape.ptr())))
            known = nullptr;
    }
    if (known) {
        // One entry of the compilation's sizes serves every node of its label.
        if (auto seen = known_shape_ids_.find(known); seen != known_shape_ids_.end()) {
            id = seen->second;
            shape_nodes_.push_back(nb::borrow(var));
            shape_ids_.emplace(var.ptr(), id);
            return id;
        }
        std::vector<int64_t> sizes;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(known); ++k) {
            PyObject* size = PyTuple_GET_ITEM(known, k);
            long long v = size == Py_None ? -1 : PyLong_AsLongLong(size);
            if (v == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                sizes.clear();
                known = nullptr;
                break;
            }
            sizes.push_back(v);
        }
        if (known) {
            plan_.shapes.push_back(std::move(sizes));
            id = (int)plan_.shapes.size() - 1;
            known_shapes_.push_back(nb::borrow(known));
            known_shape_ids_.emplace(known, id);
        }
    }
    if (!known && shape.is_valid() && PyTuple_CheckExact(shape.ptr())) {
        std::vector<int64_t> sizes;
        bool ok = true;
        for (Py_ssize_t k = 0; ok && k < PyTuple_GET_SIZE(shape.ptr()); ++k) {
            nb::handle entry = PyTuple_GET_ITEM(shape.ptr(), k);
            if (entry.is_none()) {
                sizes.push_back(-1);
                continue;
            }
            PyTypeObject* type = Py_TYPE(entry.ptr());
            ok = (type == h.number || type == h.placeholder || type == h.array_length) &&
                 plain_bound(entry);
            if (!ok) break;
            PyObject* argv[] = {entry.ptr(), in_.var_map.ptr(), in_.data.ptr()};
            nb::object poly = nb::steal(PyObject_VectorcallMethod(
                TT_STR("substitute"), argv, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
            PyObject* constant = nullptr;
            ok = poly.is_valid() &&
                 _PyObject_LookupAttr(poly.ptr(), TT_STR("constant"), &constant) > 0;
            nb::object held = nb::steal(constant);
            if (!ok) break;
            try {
                nb::object size = whole_number(held);
                long long v = size.is_valid() ? PyLong_AsLongLong(size.ptr()) : -1;
                ok = v >= 0;
                if (ok) sizes.push_back(v);
            } catch (error_already_set&) {
                ok = false;
            }
        }
        if (PyErr_Occurred()) PyErr_Clear();
        if (ok) {
            plan_.shapes.push_back(std::move(sizes));
            id = (int)plan_.shapes.size() - 1;
        }
    }
    shape_nodes_.push_back(nb::borrow(var));
    shape_ids_.emplace(var.ptr(), id);
    return id;
}

// The tensor of a bound that is a plain placeholder of its own (not an
// entry of one), read by name as the whole array; -1 otherwise. The value
// of a plain number bound goes to `number` when it is an int of 64 bits or
// a float that is not NaN.
inline int Planner::bound_tensor(nb::handle node, nb::object& number) {
    if (!node.is_valid()) return -1;
    if (Py_TYPE(node.ptr()) == handles.number) {
        nb::object value = field(node, TT_STR("value"));
        PyObject* v = value.is_valid() ? value.ptr() : nullptr;
        Num got;
        if (v && ((PyLong_CheckExact(v) && load(v, got)) ||
                  (PyFloat_CheckExact(v) && !std::isnan(PyFloat_AS_DOUBLE(v)))))
            number = value;
        return -1;
    }
    if (Py_TYPE(node.ptr()) != handles.placeholder) return -1;
    nb::object name = field(node, TT_STR("name"));
    return name.is_valid() ? tensor_of(name) : -1;
}

inline bool Planner::plain_bound(nb::handle node) {
    const Handles& h = handles;
    if (!node.is_valid()) return false;
    PyTypeObject* type = Py_TYPE(node.ptr());
    if (type == h.number) return hooks_are(node, h.root_substitute, h.hook_number);
    if (type == h.placeholder) return hooks_are(node, h.root_substitute, h.hook_placeholder);
    if (type == h.array_length) {
        nb::object array = field(node, TT_STR("array"));
        return hooks_are(node, h.root_substitute, h.hook_array_length) &&
               array.is_valid() && Py_TYPE(array.ptr()) == h.placeholder;
    }
    if (type != h.subscript || !hooks_are(node, h.root_substitute, h.hook_subscript))
        return false;
    nb::object var = field(node, TT_STR("variable"));
    nb::object subs = field(node, TT_STR("subscripts"));
    if (!var.is_valid() || Py_TYPE(var.ptr()) != h.placeholder || !subs.is_valid() ||
        !PyList_CheckExact(subs.ptr()))
        return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(subs.ptr()); ++i) {
        // Held: looking up its hooks may run code that changes the list.
        nb::object sub = nb::borrow(PyList_GET_ITEM(subs.ptr(), i));
        PyTypeObject* t = Py_TYPE(sub.ptr());
        if (!((t == h.number && hooks_are(sub, h.root_substitute, h.hook_number)) ||
              (t == h.element && hooks_are(sub, h.root_substitute, h.hook_element))))
            return false;
    }
    return true;
}

inline int Planner::value(nb::handle root) {
    return planned([&] { return build(root, 0); });
}

inline int Planner::condition(nb::handle condition) {
    return planned([&] { return build_condition(condition, 0); });
}

inline bool Planner::range(nb::handle element, int& start, int& end) {
    const Handles& h = handles;
    if (Py_TYPE(element.ptr()) != h.element ||
        !method_is(element, TT_STR("get_index_values"), h.get_index_values))
        return false;
    nb::object a = field(element, TT_STR("start")), b = field(element, TT_STR("end"));
    if (!a.is_valid() || !b.is_valid()) return false;
    start = value(a);
    end = value(b);
    return start >= 0 && end >= 0;
}

}  // namespace tt::native
