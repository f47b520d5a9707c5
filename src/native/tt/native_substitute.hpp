// Native substitution: a tree of the library's own node classes is
// substituted in C++ into a native polynomial, and Python objects are made
// only for the result. Taken only where nothing observable can differ from
// calling `substitute` on the root: exact node classes whose hooks are still
// ours, our problem data and index map, instance data of known number types.
// A tree with a node it does not know goes by name whole (that node could
// warn or change state, and could not be run twice). Anything a run cannot
// reproduce exactly (an error, a number it does not represent) makes the
// root run again by name, after the element values it wrote are put back,
// so texts, warnings and side effects come out as they would. The first use
// of an integer variable's element goes through its own node by name, which
// records the bounds. Within one compile_model the sessions hand on what
// they learnt of the index map, taken up only while its dicts are unchanged
// (by their version tags); finished sessions leave their scratch
// polynomials (at most 64 MiB) to the next. TORAMIC_TRANSPILER_SUBSTITUTION=
// generic turns it off.
#pragma once

#include "base.hpp"
#include "calls.hpp"
#include "mapping.hpp"
#include "native_poly.hpp"
#include "model_rules.hpp"
#include "poly.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tt::native {

// Module-lifetime handles, set by bind() when the module that uses the
// native path loads. `ready` stays false when anything is not as expected.
struct Handles {
    bool ready = false;
    PyTypeObject *number, *element, *placeholder, *subscript, *decision,
        *array_length, *multiple, *fold, *dyadic, *true_condition, *poly,
        *problem_data, *index_map, *ndarray;
    PyObject *root_substitute, *condition_substitute;
    PyObject *hook_number, *hook_element, *hook_placeholder, *hook_subscript,
        *hook_decision, *hook_array_length, *hook_multiple, *hook_fold,
        *hook_dyadic, *hook_true;
    PyObject *get_index_values, *get_value, *get_length, *add_variable,
        *add_int_variable, *add_cont_variable, *poly_add, *poly_mul,
        *poly_power, *poly_init;
    PyTypeObject* monadic;
    PyObject *hook_monadic, *monadic_operation;
    PyObject *kind_max, *kind_min, *kind_pow, *kind_ceil, *kind_floor, *kind_round,
        *kind_abs, *kind_ln, *kind_log10, *kind_log2;
    PyObject *kind_add, *kind_mul, *kind_sum, *kind_prod, *kind_mod,
        *kind_binary, *kind_integer, *kind_continuous;
    // Conditions: the comparison classes and the logical operator, their
    // hooks, and the kind members with the comparison each stands for.
    PyTypeObject *constraint_condition, *other_condition, *condition_operator;
    PyObject *hook_constraint, *hook_other, *hook_operator;
    PyObject *kind_equal, *kind_less_equal, *kind_not_equal, *kind_less, *kind_and,
        *kind_or, *kind_xor;
    PyObject* np_geterr;
    // The context variable that holds numpy's error state (nullptr when this
    // numpy has none): while it holds one object, geterr() answers alike.
    PyObject* np_error_state;
    tt::PolyFactory factory;
};
inline Handles handles;

namespace detail {

inline PyObject* lookup(PyTypeObject* type, const char* name) {
    PyObject* interned = PyUnicode_InternFromString(name);
    if (!interned) throw_error();
    PyObject* found = _PyType_Lookup(type, interned);
    Py_DECREF(interned);  // interned strings stay alive in the intern table
    return found ? Py_NewRef(found) : Py_NewRef(Py_None);
}

inline PyTypeObject* type_of(nb::handle module, const char* name) {
    return reinterpret_cast<PyTypeObject*>(module.attr(name).inc_ref().ptr());
}

inline PyObject* member(nb::handle enum_class, const char* name) {
    return enum_class.attr(name).inc_ref().ptr();
}

}  // namespace detail

// Gathers the classes, their current hooks and the kind members; the
// library's own methods are what is found at load time.
inline void bind() {
    Handles& h = handles;
    const char* base = "toramic_transpiler.core.substitute.substitutable_expr.";
    auto sub = [&](const char* name) { return import((std::string(base) + name).c_str()); };
    nb::object expression = sub("expression"), variable = sub("variable"),
               variadic = sub("variadic_operator"), fold = sub("fold_operator"),
               dyadic = sub("dyadic_operator");
    h.number = detail::type_of(expression, "Number");
    h.true_condition = detail::type_of(expression, "TrueCondition");
    h.element = detail::type_of(variable, "Element");
    h.placeholder = detail::type_of(variable, "Placeholder");
    h.subscript = detail::type_of(variable, "Subscript");
    h.decision = detail::type_of(variable, "DecisionVariable");
    h.array_length = detail::type_of(variable, "ArrayLength");
    h.multiple = detail::type_of(variadic, "MultipleOperator");
    h.fold = detail::type_of(fold, "FoldOperator");
    h.dyadic = detail::type_of(dyadic, "DyadicOperator");
    h.poly = detail::type_of(import("toramic_transpiler.core.substitute.poly_repr"),
                             "SubstitutedExpression");
    h.problem_data = detail::type_of(import("toramic_transpiler.core.problem_data"),
                                     "ProblemData");
    h.index_map = detail::type_of(import("toramic_transpiler.core.index_map"), "IndexMap");
    nb::object np = import("numpy");
    h.ndarray = detail::type_of(np, "ndarray");
    h.np_geterr = np.attr("geterr").inc_ref().ptr();
    h.np_error_state = nullptr;
    {
        nb::object umath = nb::steal(PyImport_ImportModule("numpy._core._multiarray_umath"));
        nb::object var;
        if (umath.is_valid())
            var = nb::steal(PyObject_GetAttrString(umath.ptr(), "_extobj_contextvar"));
        if (var.is_valid() && PyContextVar_CheckExact(var.ptr()))
            h.np_error_state = var.release().ptr();
        PyErr_Clear();
    }
    bind_scalar_types(np);

    using detail::lookup;
    h.root_substitute = lookup(detail::type_of(expression, "SubstitutableExpr"), "substitute");
    h.condition_substitute =
        lookup(detail::type_of(expression, "SubstitutableCondition"), "substitute");
    h.hook_number = lookup(h.number, "_substitute");
    h.hook_element = lookup(h.element, "_substitute");
    h.hook_placeholder = lookup(h.placeholder, "_substitute");
    h.hook_subscript = lookup(h.subscript, "_substitute");
    h.hook_decision = lookup(h.decision, "_substitute");
    h.hook_array_length = lookup(h.array_length, "_substitute");
    h.hook_multiple = lookup(h.multiple, "_substitute");
    h.hook_fold = lookup(h.fold, "_substitute");
    h.hook_dyadic = lookup(h.dyadic, "_substitute");
    h.hook_true = lookup(h.true_condition, "_substitute");
    h.get_index_values = lookup(h.element, "get_index_values");
    h.get_value = lookup(h.problem_data, "get_value");
    h.get_length = lookup(h.problem_data, "get_length");
    h.add_variable = lookup(h.index_map, "add_variable");
    h.add_int_variable = lookup(h.index_map, "add_int_variable");
    h.add_cont_variable = lookup(h.index_map, "add_cont_variable");
    h.poly_add = lookup(h.poly, "add");
    h.poly_mul = lookup(h.poly, "mul");
    h.poly_power = lookup(h.poly, "power");
    h.poly_init = lookup(h.poly, "__init__");
    h.kind_add = detail::member(variadic.attr("MultipleOpeKind"), "ADD");
    h.kind_mul = detail::member(variadic.attr("MultipleOpeKind"), "MUL");
    h.kind_sum = detail::member(fold.attr("ReductionOpeKind"), "SUM");
    h.kind_prod = detail::member(fold.attr("ReductionOpeKind"), "PROD");
    h.kind_mod = detail::member(dyadic.attr("BinaryOpeKind"), "MOD");
    h.kind_pow = detail::member(dyadic.attr("BinaryOpeKind"), "POW");
    h.kind_max = detail::member(variadic.attr("MultipleOpeKind"), "MAX");
    h.kind_min = detail::member(variadic.attr("MultipleOpeKind"), "MIN");
    nb::object monadic = sub("monadic_operator");
    h.monadic = detail::type_of(monadic, "MonadicOperator");
    h.hook_monadic = lookup(h.monadic, "_substitute");
    h.monadic_operation = lookup(h.monadic, "operation");
    nb::object unary = monadic.attr("UnaryOpeKind");
    h.kind_ceil = detail::member(unary, "CEIL");
    h.kind_floor = detail::member(unary, "FLOOR");
    h.kind_round = detail::member(unary, "ROUND");
    h.kind_abs = detail::member(unary, "ABS");
    h.kind_ln = detail::member(unary, "LN");
    h.kind_log10 = detail::member(unary, "LOG10");
    h.kind_log2 = detail::member(unary, "LOG2");
    nb::object kinds = variable.attr("DecisionVarKind");
    h.kind_binary = detail::member(kinds, "BINARY");
    h.kind_integer = detail::member(kinds, "INTEGER");
    h.kind_continuous = detail::member(kinds, "CONTINUOUS");
    nb::object conditions = sub("conditions");
    h.constraint_condition = detail::type_of(conditions, "ConstraintCondition");
    h.other_condition = detail::type_of(conditions, "OtherConstraintCondition");
    h.condition_operator = detail::type_of(conditions, "ConditionOperator");
    h.hook_constraint = lookup(h.constraint_condition, "_substitute");
    h.hook_other = lookup(h.other_condition, "_substitute");
    h.hook_operator = lookup(h.condition_operator, "_substitute");
    h.kind_equal = detail::member(conditions.attr("ConstraintKind"), "EQUAL");
    h.kind_less_equal = detail::member(conditions.attr("ConstraintKind"), "LESSTHANEQUAL");
    h.kind_not_equal = detail::member(conditions.attr("OtherConstraintKind"), "NOTEQUAL");
    h.kind_less = detail::member(conditions.attr("OtherConstraintKind"), "LESSTHAN");
    nb::object logical = conditions.attr("ConditionOperatorKind");
    h.kind_and = detail::member(logical, "AND");
    h.kind_or = detail::member(logical, "OR");
    h.kind_xor = detail::member(logical, "XOR");
    h.factory.bind(nb::handle((PyObject*)h.poly));
    h.ready = scalar_types.np_float64 != nullptr;
}

// Off when TORAMIC_TRANSPILER_SUBSTITUTION is "generic".
inline bool enabled() {
    if (!handles.ready) return false;
    const char* mode = std::getenv("TORAMIC_TRANSPILER_SUBSTITUTION");
    return !(mode && std::strcmp(mode, "generic") == 0);
}

// Raised inside the evaluator when it cannot go on exactly; caught at the
// root, which then runs by name.
struct Abort {};
[[noreturn]] inline void abort_native() { throw Abort{}; }

// One Python array of the instance data, read through its buffer.
struct Tensor {
    Py_buffer view{};
    bool held = false;
    Kind kind = Kind::Int;
    ~Tensor() {
        if (held) PyBuffer_Release(&view);
    }
};

enum class Op : uint8_t {
    Generic,      // a node it does not know: the tree goes by name
    Constant,     // Number
    Element,      // current value of an element
    Read,         // placeholder entry (scalar or subscripted)
    Length,       // ArrayLength of a placeholder array
    Variable,     // decision variable (scalar or subscripted)
    Add,
    Mul,
    Fold,
    Mod,
    Pow,
    Max,
    Min,
    Monadic,
    True,         // TrueCondition
    GenericCondition,  // likewise, for a condition
    Compare,      // ConstraintCondition, OtherConstraintCondition
    And,
    Or,
    Xor,
};

struct Node {
    Op op = Op::Generic;
    nb::object py;              // the Python node
    nb::object name;            // element, placeholder or variable name
    Num value;                  // Constant
    std::vector<int> kids;      // operands, subscripts, [start, end, condition, operand]
    int tensor = -1;            // Read, Length
    int slot = -1;              // Element, Fold: the element's value slot
    int label = -1;             // Variable: label id in the index cache
    int shape = -1;             // Variable: its sizes in the session's shapes
    bool fixed = false;         // Variable: its name is in fixed_variables
    bool integer = false;       // Variable: integer or continuous
    bool prod = false;          // Fold
    bool write_each = false;    // Fold: an inner fold rebinds the same name
    int64_t axis = 0;           // Length
    int compare = 0;            // Compare: Py_EQ, Py_LE, Py_NE or Py_LT
    PyObject* function = nullptr;  // Monadic: its kind member
    bool constant = false;      // gives no terms whatever the data: a number
};

// The index map's int object of each index met, and its (index,) key tuple
// once made. Indices near the first one met are kept in a vector from that
// one on, the rest hashed, so that a piece added to a large map costs no
// pass over the indices below it.
struct IndexObjects {
    struct Entry {
        nb::object object, key;
    };

    Entry* find(int64_t index) {
        if (index >= base_ && index - base_ < (int64_t)dense_.size()) return &dense_[(size_t)(index - base_)];
        auto it = sparse_.find(index);
        return it == sparse_.end() ? nullptr : &it->second;
    }

    Entry& at(int64_t index) {
        if (dense_.empty() && sparse_.empty()) base_ = index;
        if (index >= base_) {
            size_t at = (size_t)(index - base_);
            if (at < dense_.size()) return dense_[at];
            if (at < dense_.size() * 2 + 4096) {
                dense_.resize(std::max(at + 1, dense_.size() * 2));
                return dense_[at];
            }
        }
        return sparse_[index];
    }

    PyObject* object(int64_t index) {
        Entry* e = find(index);
        return e ? e->object.ptr() : nullptr;
    }

private:
    int64_t base_ = 0;
    std::vector<Entry> dense_;
    std::unordered_map<int64_t, Entry> sparse_;
};

struct DenseLabel {
    std::vector<int32_t> one;               // sub -> index + 1
    std::vector<std::vector<int32_t>> two;  // sub0 -> sub1 -> index + 1
};

// What the sessions of one compilation learn about its index map (which
// pair has which index), handed from one session to the next. It is taken
// up again only while every dict of the map it read is the same object,
// unchanged since (by its version tag).
struct IndexKnowledge {
    std::vector<nb::object> labels, label_indices;
    IndexObjects index_objects;
    std::vector<bool> label_integer;
    std::vector<int> label_misses;
    std::vector<size_t> label_entries;
    nb::object labels_dict;          // var_map.var_map as last read
    std::vector<uint64_t> mapped, label_versions, checked;  // see Session
    nb::dict label_ids[2];
    size_t label_ids_known = 0;
    std::vector<DenseLabel> dense_labels;
    size_t dense_cells = 0, cached = 0;
    Poly index_cache;
};

// The sessions on one index map within one compilation; the innermost
// scope of the thread is current (another thread's compilation may run
// while this one calls Python code).
struct IndexScope {
    PyObject* var_map = nullptr;  // identity only: the compilation holds it
    // {label: sizes} of the compilation's decision variables, checked
    // before substitution (one declaration per label), or nullptr.
    PyObject* shapes = nullptr;
    std::unique_ptr<IndexKnowledge> kept;
    IndexScope* outer = nullptr;
};
inline thread_local IndexScope* index_scope = nullptr;

class ScopedIndexes {
public:
    explicit ScopedIndexes(nb::handle var_map, nb::handle shapes = nb::handle()) {
        scope_.var_map = var_map.ptr();
        scope_.shapes = shapes.ptr();
        scope_.outer = index_scope;
        index_scope = &scope_;
    }
    ~ScopedIndexes() { index_scope = scope_.outer; }
    ScopedIndexes(const ScopedIndexes&) = delete;
    ScopedIndexes& operator=(const ScopedIndexes&) = delete;

private:
    IndexScope scope_;
};

// Polynomials of finished sessions, kept with their room for the next
// ones (within a bound), so that compiling again does not grow and fault in
// fresh memory for every sum.
class SparePolys {
public:
    std::unique_ptr<Poly> take() {
        if (kept_.empty()) return std::make_unique<Poly>();
        std::unique_ptr<Poly> p = std::move(kept_.back());
        kept_.pop_back();
        bytes_ -= p->footprint();
        return p;
    }

    void give(std::unique_ptr<Poly> p) {
        p->reset(int_num(0), 0);
        size_t bytes = p->footprint();
        if (kept_.size() >= 16 || bytes_ + bytes > kBound) return;
        bytes_ += bytes;
        kept_.push_back(std::move(p));
    }

private:
    static constexpr size_t kBound = (size_t)64 << 20;
    std::vector<std::unique_ptr<Poly>> kept_;
    size_t bytes_ = 0;
};
inline SparePolys spare_polys;

class Session {
public:
    // Ready when the problem data and index map are exactly ours and nothing
    // that substitution calls by name on them has been replaced.
    Session(nb::handle var_map, nb::handle data) : var_map_(var_map), data_(data) {
        const Handles& h = handles;
        if (!enabled()) return;
        if (Py_TYPE(var_map.ptr()) != h.index_map || Py_TYPE(data.ptr()) != h.problem_data)
            return;
        if (!method_is(data, TT_STR("get_value"), h.get_value) ||
            !method_is(data, TT_STR("get_length"), h.get_length) ||
            !method_is(var_map, TT_STR("add_variable"), h.add_variable) ||
            !method_is(var_map, TT_STR("add_int_variable"), h.add_int_variable) ||
            !method_is(var_map, TT_STR("add_cont_variable"), h.add_cont_variable))
            return;
        // Polynomials are made and combined with the class's own methods.
        auto* poly = h.poly;
        auto own = [&](PyObject* name, PyObject* fn) {
            return _PyType_Lookup(poly, name) == fn;
        };
        if (!own(TT_STR("add"), h.poly_add) || !own(TT_STR("mul"), h.poly_mul) ||
            !own(TT_STR("power"), h.poly_power) || !own(TT_STR("__init__"), h.poly_init) ||
            poly->tp_new != PyBaseObject_Type.tp_new)
            return;
        // numpy must ignore underflow, as it does by default: float64
        // products that underflow would warn otherwise.
        if (!ignores_underflow()) return;
        tensor_data_ = read_dict(data, TT_STR("tensor_data"));
        fixed_ = read_dict(data, TT_STR("fixed_variables"));
        indices_ = read_dict(data, TT_STR("indices"));
        if (!tensor_data_.is_valid() || !fixed_.is_valid() || !indices_.is_valid()) return;
        // `var_num` is a plain instance attribute: storing it runs no code.
        PyTypeObject* map_type = Py_TYPE(var_map.ptr());
        deferred_var_num_ = map_type->tp_setattro == PyObject_GenericSetAttr &&
                            map_type->tp_getattro == PyObject_GenericGetAttr &&
                            _PyType_Lookup(map_type, TT_STR("var_num")) == nullptr;
        ok_ = true;
        if (index_scope && index_scope->var_map == var_map.ptr() && index_scope->kept)
            take_up(*index_scope);
    }

    ~Session() {
        for (auto& p : pool_) spare_polys.give(std::move(p));
        if (ok_ && index_scope && index_scope->var_map == var_map_.ptr()) {
            // Never raises: a failure only drops what was learnt.
            PyObject* pending = PyErr_GetRaisedException();
            try {
                hand_over(*index_scope);
            } catch (...) {
                PyErr_Clear();
            }
            PyErr_SetRaisedException(pending);
        }
    }

    bool ok() const { return ok_; }

    // np.geterr()["under"] == "ignore", asked again only when numpy's error
    // state is another object than last time (seterr and errstate set a new
    // one), not once per session.
    static bool ignores_underflow() {
        // Held for good (never released at exit, like the handles), so that
        // its address stays its own.
        static PyObject* state_seen = nullptr;
        static bool ignored = false;
        nb::object state;
        if (PyObject* var = handles.np_error_state) {
            PyObject* value = nullptr;
            if (PyContextVar_Get(var, nullptr, &value) < 0) {
                PyErr_Clear();
                return false;
            }
            state = nb::steal(value);
            if (state.is_valid() && state.ptr() == state_seen) return ignored;
        }
        nb::object errors = nb::steal(PyObject_CallNoArgs(handles.np_geterr));
        if (!errors.is_valid()) {
            PyErr_Clear();
            return false;
        }
        PyObject* under = PyDict_Check(errors.ptr())
                              ? PyDict_GetItemString(errors.ptr(), "under")
                              : nullptr;
        ignored = under && PyUnicode_Check(under) &&
                  PyUnicode_CompareWithASCIIString(under, "ignore") == 0;
        Py_XSETREF(state_seen, state.release().ptr());
        return ignored;
    }

    // The plan of a value node, or -1 when the native path cannot take it
    // whole. A node it does not know could warn or change state when called
    // by name, and a run that then fails could not be redone without doing
    // that twice: such trees are left to the call by name.
    int plan(nb::handle root) {
        if (!ok_) return -1;
        size_t first = nodes_.size();
        return pure(first, build(root, 0));
    }

    // The plan of a condition node, likewise.
    int plan_condition(nb::handle condition) {
        if (!ok_) return -1;
        size_t first = nodes_.size();
        return pure(first, build_condition(condition, 0));
    }

    // The plan of an element's range (its start and end), or false.
    bool plan_range(nb::handle element, int& start, int& end) {
        const Handles& h = handles;
        if (!ok_ || Py_TYPE(element.ptr()) != h.element ||
            !method_is(element, TT_STR("get_index_values"), h.get_index_values))
            return false;
        nb::object a = field(element, TT_STR("start")), b = field(element, TT_STR("end"));
        if (!a.is_valid() || !b.is_valid()) return false;
        start = plan(a);
        end = plan(b);
        return start >= 0 && end >= 0;
    }

    // The polynomial of a planned root, or an invalid object when it must be
    // substituted by name (or, with an error set, when it was interrupted).
    // Its coefficients and constant are finite.
    nb::object run(int root) {
        nb::object result;
        attempt([&] {
            Poly& out = acquire();
            eval(root, out);
            result = to_python(out);
            release();
        });
        return result;
    }

    // Whether a planned condition holds; false when it must be substituted
    // by name.
    bool run_condition(int at, bool& holds) {
        return attempt([&] { holds = condition_holds(at); });
    }

    // For a loop that binds an element in `indices` only where its
    // conditions hold: the slot that the planned condition `at` reads the
    // element `name` from, or -1 when the value held there cannot stand in
    // for the binding (no slot, a fold of that name, nodes read `indices`).
    int scan_slot(int at, nb::handle name) {
        if (!ok_ || write_through_ || at < 0) return -1;
        for (size_t i = 0; i < slot_names_.size(); ++i)
            if (slot_names_[i].equal(name)) return binds(at, (int)i) ? -1 : (int)i;
        return -1;
    }

    // Tests the planned conditions `tests` with the element of `slot` at
    // each value of [lo, hi) in turn, bound nowhere else, and adds the
    // values where all hold to `accepted`. Returns where it stopped: `hi`, or
    // the first value it could not test (to be tested by name).
    int64_t scan_conditions(const std::vector<int>& tests, int slot, int64_t lo, int64_t hi,
                            std::vector<int64_t>& accepted) {
        int64_t v = lo;
        bool done = attempt([&] {
            Slot& s = slots_[(size_t)slot];
            int64_t end = hi;
            // The terms of the first condition that the range now implies.
            size_t implied = tests.empty() ? 0 : narrow(tests[0], slot, v, end);
            const Node& first = nodes_[(size_t)(tests.empty() ? 0 : tests[0])];
            for (; v < end; ++v) {
                if ((++ticks_ & 0xFFFF) == 0) {
                    forget_var_num();
                    if (PyErr_CheckSignals() < 0) throw_error();
                }
                s.value = int_num(v);
                s.valid = true;
                bool holds = true;
                for (size_t t = 0; holds && t < tests.size(); ++t) {
                    if (t > 0 || !implied) {
                        holds = condition_holds(tests[t]);
                        continue;
                    }
                    if (first.op != Op::And) continue;  // the range is the condition
                    for (size_t k = implied; holds && k < first.kids.size(); ++k)
                        holds = condition_holds(first.kids[k]);
                }
                if (holds) accepted.push_back(v);
            }
        });
        return done ? hi : v;
    }

    // Narrows [lo, hi) by the leading comparisons of condition `at` (itself,
    // or the first terms of an And) between the element of `slot` and an
    // int that does not read it: a value outside fails there, before the
    // condition reads anything else.
    // Returns how many of those terms it took (1 for a comparison alone).
    size_t narrow(int at, int slot, int64_t& lo, int64_t& hi) {
        const Node& n = nodes_[(size_t)at];
        if (n.op != Op::And) return narrow_by(at, slot, lo, hi) ? 1 : 0;
        size_t taken = 0;
        while (taken < n.kids.size() && narrow_by(n.kids[taken], slot, lo, hi)) ++taken;
        return taken;
    }

    bool reads_slot(int at, int slot) {
        const Node& n = nodes_[(size_t)at];
        if ((n.op == Op::Element || n.op == Op::Fold) && n.slot == slot) return true;
        for (int kid : n.kids)
            if (reads_slot(kid, slot)) return true;
        return false;
    }

    bool narrow_by(int at, int slot, int64_t& lo, int64_t& hi) {
        const Node& n = nodes_[(size_t)at];
        if (n.op != Op::Compare || n.compare == Py_NE) return false;
        const Node& left = nodes_[(size_t)n.kids[0]];
        bool on_left = left.op == Op::Element && left.slot == slot;
        int other = n.kids[on_left ? 1 : 0];
        const Node& right = nodes_[(size_t)n.kids[1]];
        if (!on_left && !(right.op == Op::Element && right.slot == slot)) return false;
        if (!nodes_[(size_t)other].constant || reads_slot(other, slot)) return false;
        Num c;
        try {
            c = value_of(other);
        } catch (Abort&) {
            return false;
        }
        if (!c.integral() || c.i == INT64_MAX || c.i == INT64_MIN) return false;
        int64_t a = lo, b = hi;
        switch (n.compare) {
        case Py_EQ: a = c.i, b = c.i + 1; break;
        case Py_LT: on_left ? (b = c.i) : (a = c.i + 1); break;
        case Py_LE: on_left ? (b = c.i + 1) : (a = c.i); break;
        default: return false;
        }
        lo = std::max(lo, a);
        hi = std::min(hi, b);
        return true;
    }

    // range(int(start), int(end)) of a planned range, as its bounds; false
    // when it must be evaluated by name.
    bool run_range(int start, int end, int64_t& lo, int64_t& hi) {
        return attempt([&] {
            Num a = constant_of(start), b = constant_of(end);
            if (!to_int(a, lo) || !to_int(b, hi)) abort_native();
        });
    }

private:
    int pure(size_t first, int at) {
        for (size_t i = first; i < nodes_.size(); ++i)
            if (nodes_[i].op == Op::Generic || nodes_[i].op == Op::GenericCondition) return -1;
        return at;
    }

    // Runs `body` natively; after a failure, what it bound is put back and
    // false is returned.
    template <typename Body>
    bool attempt(Body body) {
        written_.clear();
        // Nodes substituted by name may bind elements too: then everything
        // is put back.
        nb::object saved;
        if (write_through_) {
            saved = nb::steal(PyDict_Copy(indices_.ptr()));
            if (!saved.is_valid()) {
                PyErr_Clear();
                return false;
            }
        }
        try {
            load_slots();
            body();
            forget_var_num();
            return true;
        } catch (Abort&) {
        } catch (error_already_set&) {
        } catch (nb::python_error&) {
        }
        depth_ = 0;
        // An interrupt (or another error that is no Exception) is not
        // redone by name: it stays set for the caller.
        PyObject* pending = PyErr_GetRaisedException();
        // The variables entered stay entered: the number moves on with them.
        if (var_num_pending_ &&
            PyObject_SetAttr(var_map_.ptr(), TT_STR("var_num"), var_num_.ptr()) < 0)
            PyErr_Clear();
        var_num_pending_ = false;
        var_num_ = nb::object();
        restore_indices();
        if (saved.is_valid() &&
            (PyDict_Clear(indices_.ptr()), PyDict_Update(indices_.ptr(), saved.ptr()) < 0))
            PyErr_Clear();
        if (pending && !PyErr_GivenExceptionMatches(pending, PyExc_Exception))
            PyErr_SetRaisedException(pending);
        else
            Py_XDECREF(pending);
        return false;
    }

    static nb::object read_dict(nb::handle obj, PyObject* name) {
        PyObject* found = nullptr;
        if (_PyObject_LookupAttr(obj.ptr(), name, &found) < 0) {
            PyErr_Clear();
            return nb::object();
        }
        nb::object value = nb::steal(found);
        if (!value.is_valid() || !PyDict_CheckExact(value.ptr())) return nb::object();
        return value;
    }

    // ------------------------------------------------------------ planning

    bool hooks_are(nb::handle node, PyObject* root, PyObject* hook) {
        return method_is(node, TT_STR("substitute"), root) &&
               method_is(node, TT_STR("_substitute"), hook);
    }

    // node.<name>, or an invalid object (error cleared) when it has none.
    static nb::object field(nb::handle node, PyObject* name) {
        PyObject* found = nullptr;
        if (_PyObject_LookupAttr(node.ptr(), name, &found) < 0) PyErr_Clear();
        return nb::steal(found);
    }

    int add_node(Node&& n) {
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
            for (int kid : n.kids) n.constant = n.constant && nodes_[(size_t)kid].constant;
            break;
        default:
            break;
        }
        nodes_.push_back(std::move(n));
        return (int)nodes_.size() - 1;
    }

    int generic(nb::handle py, bool condition = false) {
        Node n;
        n.op = condition ? Op::GenericCondition : Op::Generic;
        n.py = nb::borrow(py);
        return add_node(std::move(n));
    }

    // The tensor of a placeholder name: an exact ndarray of native int64 or
    // float64 entries; -1 otherwise.
    int tensor_of(nb::handle name) {
        if (!PyUnicode_CheckExact(name.ptr())) return -1;
        for (size_t i = 0; i < tensor_names_.size(); ++i)
            if (tensor_names_[i].equal(name)) return tensor_ids_[i];
        int id = -1;
        PyObject* array = PyDict_GetItemWithError(tensor_data_.ptr(), name.ptr());
        if (!array) PyErr_Clear();
        if (array && Py_TYPE(array) == handles.ndarray) {
            auto t = std::make_unique<Tensor>();
            if (PyObject_GetBuffer(array, &t->view, PyBUF_RECORDS_RO) == 0) {
                t->held = true;
                const char* f = t->view.format;
                if (t->view.itemsize == 8 && f && f[1] == '\0' && (f[0] == 'd' || f[0] == 'l')) {
                    t->kind = f[0] == 'd' ? Kind::NpFloat : Kind::NpInt;
                    tensors_.push_back(std::move(t));
                    id = (int)tensors_.size() - 1;
                }
            } else {
                PyErr_Clear();
            }
        }
        tensor_names_.push_back(nb::borrow(name));
        tensor_ids_.push_back(id);
        return id;
    }

    // Whether a fold below `at` binds `slot`: it reads the value to put back
    // from `indices`, which must then hold every value as it is bound.
    bool binds(int at, int slot) {
        const Node& n = nodes_[(size_t)at];
        if (n.op == Op::Fold && n.slot == slot) return true;
        for (int kid : n.kids)
            if (binds(kid, slot)) return true;
        return false;
    }

    int slot_of(nb::handle name) {
        for (size_t i = 0; i < slot_names_.size(); ++i)
            if (slot_names_[i].equal(name)) return (int)i;
        slot_names_.push_back(nb::borrow(name));
        slots_.emplace_back();
        return (int)slot_names_.size() - 1;
    }

    // The label id of an exact str name, found through a dict per kind that
    // follows labels_ (models with thousands of scalar variables).
    int label_of(nb::handle name, bool integer) {
        nb::dict& ids = label_ids_[integer];
        for (; label_ids_known_ < labels_.size(); ++label_ids_known_) {
            nb::object id = check(PyLong_FromSize_t(label_ids_known_));
            PyObject* known = labels_[label_ids_known_].ptr();
            PyObject* kind_ids = label_ids_[label_integer_[label_ids_known_]].ptr();
            if (PyDict_SetDefault(kind_ids, known, id.ptr()) == nullptr) throw_error();
        }
        PyObject* found = PyDict_GetItemWithError(ids.ptr(), name.ptr());
        if (found) {
            int label = (int)PyLong_AsLong(found);
            return checked_[(size_t)label] == epoch_ ? label : check_label(label);
        }
        if (PyErr_Occurred()) throw_error();
        return new_label(name, integer);
    }

    int new_label(nb::handle name, bool integer) {
        labels_.push_back(nb::borrow(name));
        label_integer_.push_back(integer);
        size_t n = labels_.size();
        label_entries_.resize(n);
        label_indices_.resize(n);
        label_versions_.resize(n);
        mapped_.resize(n);
        checked_.resize(n);
        checked_[n - 1] = epoch_;
        touched_.push_back((int)n - 1);
        return (int)n - 1;
    }

    // A label taken up from an earlier session is checked before this one
    // first uses what was learnt of it: its dict must be the one seen then,
    // unchanged since. Otherwise the label starts again under a new id (what
    // is cached under the old one is never read again). Labels this session
    // does not use cost it nothing.
    int check_label(int label) {
        size_t at = (size_t)label;
        checked_[at] = epoch_;
        touched_.push_back(label);
        if (label_entries_[at] == 0 && !label_indices_[at].is_valid()) return label;
        nb::object labels = field(var_map_, TT_STR("var_map"));
        PyObject* inner = labels.is_valid() && PyDict_CheckExact(labels.ptr())
                              ? mapped_dict(at, labels.ptr())
                              : nullptr;
        if (inner && inner == label_indices_[at].ptr() &&
            dict_version(inner) == label_versions_[at])
            return label;
        label_entries_[at] = 0;
        label_indices_[at] = nb::object();
        label_versions_[at] = 0;
        if (at < dense_labels_.size()) dense_labels_[at] = DenseLabel();
        index_objects_ = IndexObjects();
        nb::object name = labels_[at];
        bool integer = label_integer_[at];
        int fresh = new_label(name, integer);
        nb::object id = check(PyLong_FromLong(fresh));
        check_int(PyDict_SetItem(label_ids_[integer].ptr(), name.ptr(), id.ptr()));
        label_ids_known_ = labels_.size();
        return fresh;
    }

    // labels[labels_[at]] (nullptr, error cleared, when missing); `labels`
    // is var_map.var_map. A dict's version is new after every change: while
    // it is the one seen last, a label seen in it then to map to its dict in
    // label_indices_ still does, without a lookup.
    PyObject* mapped_dict(size_t at, PyObject* labels) {
        if (labels != labels_dict_.ptr()) {
            labels_dict_ = nb::borrow(labels);
            std::fill(mapped_.begin(), mapped_.end(), 0);
        }
        uint64_t outer = dict_version(labels);
        if (mapped_[at] == outer && label_indices_[at].is_valid())
            return label_indices_[at].ptr();
        PyObject* inner = PyDict_GetItemWithError(labels, labels_[at].ptr());
        if (!inner) {
            PyErr_Clear();
            return nullptr;
        }
        if (inner == label_indices_[at].ptr()) mapped_[at] = outer;
        return inner;
    }

    // Plans of a list of nodes, or false when it is no exact list.
    bool build_list(nb::handle list, std::vector<int>& kids, int depth) {
        if (!list.is_valid() || !PyList_CheckExact(list.ptr())) return false;
        std::vector<nb::object> items;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i)
            items.push_back(nb::borrow(PyList_GET_ITEM(list.ptr(), i)));
        for (auto& item : items) kids.push_back(build(item, depth + 1));
        return true;
    }

    int build_condition(nb::handle cond, int depth) {
        const Handles& h = handles;
        if (depth > 200) return generic(cond, true);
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
                bool native_terms = true;
                for (auto& item : items) {
                    int kid = build_condition(item, depth + 1);
                    native_terms = native_terms && nodes_[(size_t)kid].op != Op::GenericCondition;
                    n.kids.push_back(kid);
                }
                // XOR folds the results themselves with ^: only truth values
                // of our own comparisons are known to fold as their truths.
                if (op != Op::Xor || native_terms) {
                    n.op = op;
                    return add_node(std::move(n));
                }
            }
        }
        return generic(cond, true);
    }

    int build(nb::handle py, int depth) {
        const Handles& h = handles;
        // Deep trees are left to the interpreter's own recursion limit.
        if (depth > 200) return generic(py);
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
        return generic(py);
    }

    // A decision variable: binary ones take their index natively; integer
    // and continuous ones only once their bounds are recorded.
    bool variable(nb::handle var, Node& n) {
        const Handles& h = handles;
        n.name = field(var, TT_STR("name"));
        nb::object kind = field(var, TT_STR("kind"));
        if (!n.name.is_valid() || !PyUnicode_CheckExact(n.name.ptr()) || !kind.is_valid())
            return false;
        bool binary = kind.ptr() == h.kind_binary;
        n.integer = kind.ptr() == h.kind_integer || kind.ptr() == h.kind_continuous;
        if (!binary && !n.integer) return false;
        int present = PyDict_Contains(fixed_.ptr(), n.name.ptr());
        if (present < 0) {
            PyErr_Clear();
            return false;
        }
        n.fixed = present == 1;
        n.shape = shape_of(var);
        if (n.shape < 0) return false;
        n.label = label_of(n.name, n.integer);
        if (n.integer) {
            // The first use of an element is substituted by name, which
            // reads `indices` and the bounds: only bounds that cannot warn
            // when read (numbers and placeholder entries) are taken.
            if (!plain_bound(field(var, TT_STR("lower"))) ||
                !plain_bound(field(var, TT_STR("upper"))))
                return false;
            write_through_ = true;
        }
        n.op = Op::Variable;
        return true;
    }

    // The sizes of a decision variable's shape (-1 for an axis of any
    // size), read once per node: an index into `shapes_`, or -1 when an
    // entry is no plain number, placeholder or length, or no valid size
    // (the call by name then reports it).
    int shape_of(nb::handle var) {
        const Handles& h = handles;
        for (size_t k = 0; k < shape_nodes_.size(); ++k)
            if (shape_nodes_[k].ptr() == var.ptr()) return shape_ids_[k];
        int id = -1;
        nb::object shape = field(var, TT_STR("shape"));
        // The compilation's sizes of the label, when it has them.
        PyObject* known = nullptr;
        if (index_scope && index_scope->var_map == var_map_.ptr() && index_scope->shapes &&
            shape.is_valid() && PyTuple_CheckExact(shape.ptr())) {
            nb::object name = field(var, TT_STR("name"));
            known = name.is_valid() ? PyDict_GetItemWithError(index_scope->shapes, name.ptr())
                                    : nullptr;
            if (!known) PyErr_Clear();
            if (known && (!PyTuple_CheckExact(known) ||
                          PyTuple_GET_SIZE(known) != PyTuple_GET_SIZE(shape.ptr())))
                known = nullptr;
        }
        if (known) {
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
                shapes_.push_back(std::move(sizes));
                id = (int)shapes_.size() - 1;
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
                PyObject* argv[] = {entry.ptr(), var_map_.ptr(), data_.ptr()};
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
                shapes_.push_back(std::move(sizes));
                id = (int)shapes_.size() - 1;
            }
        }
        shape_nodes_.push_back(nb::borrow(var));
        shape_ids_.push_back(id);
        return id;
    }

    bool plain_bound(nb::handle node) {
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

    // ---------------------------------------------------------- evaluation

    Poly& acquire() {
        if (depth_ == pool_.size()) pool_.push_back(spare_polys.take());
        return *pool_[depth_++];
    }
    void release() { --depth_; }

    struct Scoped {
        Session& s;
        Poly& p;
        explicit Scoped(Session& session) : s(session), p(session.acquire()) {}
        ~Scoped() { s.release(); }
    };

    void constant_poly(Poly& out, const Num& c) { out.reset(c, 0); }

    // The constant of a node that must have no decision variables.
    Num constant_of(int at) {
        Scoped tmp(*this);
        eval(at, tmp.p);
        if (has_variables(tmp.p)) abort_native();
        return tmp.p.constant;
    }

    int64_t int_of(int at) {
        int64_t v;
        if (!to_int(constant_of(at), v)) abort_native();
        return v;
    }

    // Remembers what stands under an element's name before the first write.
    void remember_index(nb::handle name) {
        for (auto& w : written_)
            if (w.first.ptr() == name.ptr()) return;
        PyObject* old = PyDict_GetItemWithError(indices_.ptr(), name.ptr());
        if (!old && PyErr_Occurred()) throw_error();
        written_.emplace_back(nb::borrow(name), nb::borrow(old));
    }


    void restore_indices() {
        for (size_t i = written_.size(); i-- > 0;) {
            auto& w = written_[i];
            int rc = w.second.is_valid()
                         ? PyDict_SetItem(indices_.ptr(), w.first.ptr(), w.second.ptr())
                         : PyDict_DelItem(indices_.ptr(), w.first.ptr());
            if (rc < 0) PyErr_Clear();
        }
        written_.clear();
    }

    const char* entry(const Tensor& t, const int64_t* subs, size_t n) {
        const Py_buffer& v = t.view;
        if ((size_t)v.ndim != n) abort_native();
        const char* p = static_cast<const char*>(v.buf);
        for (size_t k = 0; k < n; ++k) {
            int64_t i = subs[k], dim = v.shape[k];
            if (i < 0) i += dim;
            if (i < 0 || i >= dim) abort_native();
            p += i * v.strides[k];
        }
        return p;
    }

    // The subscripts of a node, into `subs` (room for kMaxSubscripts).
    static constexpr size_t kMaxSubscripts = 16;
    size_t subscripts(const Node& n, int64_t* subs) {
        if (n.kids.size() > kMaxSubscripts) abort_native();
        size_t k = 0;
        for (int kid : n.kids) subs[k++] = int_of_subscript(kid);
        return k;
    }

    // A subscript's value: the node's constant through int().
    int64_t int_of_subscript(int at) {
        if (!nodes_[(size_t)at].constant) return int_of(at);
        int64_t v;
        if (!to_int(value_of(at), v)) abort_native();
        return v;
    }

    // The constant of a node that gives no terms, computed as its
    // polynomial's constant would be, without the polynomials.
    Num value_of(int at) {
        const Node& n = nodes_[(size_t)at];
        Num c, v;
        switch (n.op) {
        case Op::Constant:
            return n.value;
        case Op::Element:
            return slot_value(n.slot);
        case Op::Read:
            return read(n);
        case Op::Length:
            return length(n);
        case Op::Add:
        case Op::Mul: {
            bool is_add = n.op == Op::Add;
            if (n.kids.empty()) return int_num(is_add ? 0 : 1);
            c = value_of(n.kids[0]);
            for (size_t i = 1; i < n.kids.size(); ++i) {
                v = value_of(n.kids[i]);
                if (!(is_add ? add(c, v, c) : mul(c, v, c))) abort_native();
            }
            return c;
        }
        case Op::Max:
        case Op::Min: {
            if (n.kids.empty()) return int_num(0);
            c = value_of(n.kids[0]);
            for (size_t i = 1; i < n.kids.size(); ++i) {
                v = value_of(n.kids[i]);
                if (compare(v, c, n.op == Op::Max ? Py_GT : Py_LT)) c = v;
            }
            return c;
        }
        case Op::Mod:
            c = value_of(n.kids[0]);
            v = value_of(n.kids[1]);
            if (!mod(c, v, c)) abort_native();
            return c;
        case Op::Monadic:
            return monadic(n.function, value_of(n.kids[0]).as_double());
        default:
            abort_native();
        }
    }

    Num read(const Node& n) {
        int64_t subs[kMaxSubscripts];
        size_t len = subscripts(n, subs);
        const Tensor& t = *tensors_[(size_t)n.tensor];
        const char* p = entry(t, subs, len);
        Num c;
        c.kind = t.kind;
        std::memcpy(&c.i, p, 8);
        return c;
    }

    Num length(const Node& n) {
        const Py_buffer& v = tensors_[(size_t)n.tensor]->view;
        int64_t axis = n.axis < 0 ? n.axis + v.ndim : n.axis;
        if (axis < 0 || axis >= v.ndim) abort_native();
        return int_num(v.shape[axis]);
    }

    nb::object subscript_tuple(const int64_t* subs, size_t n) {
        nb::object t = check(PyTuple_New((Py_ssize_t)n));
        for (size_t k = 0; k < n; ++k)
            PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t)k, check(PyLong_FromLongLong(subs[k])).release().ptr());
        PyObject_GC_UnTrack(t.ptr());
        return t;
    }

    void keep_index_object(int64_t index, PyObject* obj) {
        // Index objects are kept by index; numberings far from 0 are left
        // to the call by name.
        if (index < 0 || index >= ((int64_t)1 << 26)) abort_native();
        IndexObjects::Entry& e = index_objects_.at(index);
        if (!e.object.is_valid()) e.object = nb::borrow(obj);
    }

    // The subscripts of a decision variable: whole numbers within its
    // shape, else the call by name reports them.
    size_t variable_subscripts(const Node& n, int64_t* subs) {
        if (n.kids.size() > kMaxSubscripts) abort_native();
        const std::vector<int64_t>& sizes = shapes_[(size_t)n.shape];
        if (sizes.size() != n.kids.size()) abort_native();
        size_t k = 0;
        for (int kid : n.kids) {
            Num v = nodes_[(size_t)kid].constant ? value_of(kid) : constant_of(kid);
            int64_t s;
            if (v.integral()) {
                s = v.i;
            } else if (std::isfinite(v.d) && v.d == std::trunc(v.d) && to_int(v, s)) {
            } else {
                abort_native();
            }
            if (s < 0 || (sizes[k] >= 0 && s >= sizes[k])) abort_native();
            subs[k++] = s;
        }
        return k;
    }

    void eval_variable(const Node& n, Poly& out) {
        int64_t subs[kMaxSubscripts];
        size_t len = variable_subscripts(n, subs);
        nb::object tuple;
        if (n.fixed) {
            tuple = subscript_tuple(subs, len);
            // Held: the lookup below may run a key's __eq__, which may drop
            // this dict from fixed_variables.
            nb::object values = nb::borrow(PyDict_GetItemWithError(fixed_.ptr(), n.name.ptr()));
            if (!values.is_valid() || !PyDict_CheckExact(values.ptr())) abort_native();
            PyObject* value = PyDict_GetItemWithError(values.ptr(), tuple.ptr());
            if (value) {
                Num c;
                if (!load(value, c)) abort_native();
                constant_poly(out, c);
                return;
            }
            if (PyErr_Occurred() || Py_TYPE(n.py.ptr()) == handles.decision) abort_native();
        }
        // A scalar integer variable substitutes its bounds every time, which
        // may fail for some element values: always by name.
        if (n.integer && Py_TYPE(n.py.ptr()) == handles.decision) {
            take_in(substitute_by_name(n.py), out);
            load_slots();
            return;
        }
        // The index cache: [label, subscripts...] -> index.
        int64_t index;
        if (cached_index(n.label, subs, len, index) ||
            (!n.integer && load_label(n.label) && cached_index(n.label, subs, len, index))) {
        } else {
            if (!tuple.is_valid()) tuple = subscript_tuple(subs, len);
            nb::object found;
            if (!n.integer) {
                // What the index map's own add_variable returns for a pair
                // it has; only a new pair goes through the call.
                PyObject* inner = known_indices(n.label);
                // An int tuple hashes alike every time: once for the lookup
                // and the store.
                Py_hash_t hash = inner ? PyObject_Hash(tuple.ptr()) : 0;
                if (hash == -1) throw_error();
                PyObject* index =
                    inner ? _PyDict_GetItem_KnownHash(inner, tuple.ptr(), hash) : nullptr;
                if (index) {
                    found = nb::borrow(index);
                } else {
                    if (PyErr_Occurred()) throw_error();
                    if (inner) found = allocate(inner, tuple, hash);
                    if (!found.is_valid()) {
                        forget_var_num();
                        PyObject* argv[] = {var_map_.ptr(), n.name.ptr(), tuple.ptr()};
                        found = check(PyObject_Vectorcall(handles.add_variable, argv, 3, nullptr));
                    }
                }
            } else {
                // The first time: by name, which records the bounds; after
                // that the index is all a call gives.
                nb::object poly = substitute_by_name(n.py);
                Poly& got = out;
                take_in(poly, got);
                load_slots();
                if (got.size() != 1 || got.key_len(0) != 1) abort_native();
                PyObject* known = index_objects_.object(got.key(0)[0]);
                if (!known) abort_native();
                found = nb::borrow(known);
            }
            Num got;
            if (!found.is_valid() || !PyLong_CheckExact(found.ptr()) || !load(found.ptr(), got))
                abort_native();
            index = got.i;
            keep_index_object(index, found.ptr());
            cache_index(n.label, subs, len, index);
        }
        out.reset(int_num(0), 1);
        out.append(&index, 1, hash_key(&index, 1), int_num(1));
    }

    // Subscripts of one or two small non-negative ints (the common x[i] and
    // x[i, j]) are cached in tables indexed by them, read nearly in order
    // as a sum runs; the rest in a hash table of [label, subscripts...].
    static constexpr int64_t kDenseAxis = (int64_t)1 << 20;

    int32_t* dense_cell(int label, const int64_t* subs, size_t len, bool grow) {
        if (len < 1 || len > 2 || subs[0] < 0 || subs[0] >= kDenseAxis ||
            (len == 2 && (subs[1] < 0 || subs[1] >= kDenseAxis)))
            return nullptr;
        if ((size_t)label >= dense_labels_.size()) {
            if (!grow) return nullptr;
            dense_labels_.resize((size_t)label + 1);
        }
        DenseLabel& d = dense_labels_[(size_t)label];
        std::vector<int32_t>* row = &d.one;
        if (len == 2) {
            if ((size_t)subs[0] >= d.two.size()) {
                size_t size = std::max((size_t)subs[0] + 1, d.two.size() * 2);
                if (!grow || !room(size - d.two.size())) return nullptr;
                d.two.resize(size);
            }
            row = &d.two[(size_t)subs[0]];
        }
        size_t at = (size_t)subs[len - 1];
        if (at >= row->size()) {
            size_t size = std::max(at + 1, row->size() * 2);
            if (!grow || !room(size - row->size())) return nullptr;
            row->resize(size);
        }
        return row->data() + at;
    }

    // Tables stay within a few cells per cached index.
    bool room(size_t cells) {
        if (dense_cells_ + cells > 4 * cached_ + 4096) return false;
        dense_cells_ += cells;
        return true;
    }

    bool cached_index(int label, const int64_t* subs, size_t len, int64_t& index) {
        if (int32_t* cell = dense_cell(label, subs, len, false); cell && *cell) {
            index = *cell - 1;
            return true;
        }
        if (index_cache_.size() == 0) return false;
        cache_key_.assign(1, (int64_t)label);
        cache_key_.insert(cache_key_.end(), subs, subs + len);
        long at = index_cache_.find(cache_key_.data(), cache_key_.size(),
                                    hash_key(cache_key_.data(), cache_key_.size()));
        if (at < 0) return false;
        index = index_cache_.value((size_t)at).i;
        return true;
    }

    // `index` is below 2**26 (keep_index_object checked it).
    void cache_index(int label, const int64_t* subs, size_t len, int64_t index) {
        ++cached_;
        if ((size_t)label >= label_entries_.size()) label_entries_.resize((size_t)label + 1);
        ++label_entries_[(size_t)label];
        if (int32_t* cell = dense_cell(label, subs, len, true)) {
            *cell = (int32_t)(index + 1);
            return;
        }
        cache_key_.assign(1, (int64_t)label);
        cache_key_.insert(cache_key_.end(), subs, subs + len);
        index_cache_.append(cache_key_.data(), cache_key_.size(),
                            hash_key(cache_key_.data(), cache_key_.size()), int_num(index));
    }

    // What this session learnt is handed on when every label it used maps
    // to an exact dict of pairs and none of them is an integer one with
    // cached indices; the version of each such dict is recorded, for the
    // next session's check_label.
    void hand_over(IndexScope& scope) {
        nb::object labels = field(var_map_, TT_STR("var_map"));
        if (!labels.is_valid() || !PyDict_CheckExact(labels.ptr())) return;
        label_entries_.resize(labels_.size());
        label_indices_.resize(labels_.size());
        for (int label : touched_) {
            size_t at = (size_t)label;
            if (label_entries_[at] == 0 && !label_indices_[at].is_valid()) continue;
            if (label_integer_[at]) return;
            PyObject* inner = mapped_dict(at, labels.ptr());
            if (!inner) return;
            if (!label_indices_[at].is_valid()) {
                if (!PyDict_CheckExact(inner)) return;
                label_indices_[at] = nb::borrow(inner);
                mapped_[at] = dict_version(labels.ptr());
            } else if (inner != label_indices_[at].ptr()) {
                return;
            }
            label_versions_[at] = dict_version(inner);
        }
        auto k = std::make_unique<IndexKnowledge>();
        k->labels = std::move(labels_);
        k->label_indices = std::move(label_indices_);
        k->index_objects = std::move(index_objects_);
        k->label_integer = std::move(label_integer_);
        k->label_misses = std::move(label_misses_);
        k->label_entries = std::move(label_entries_);
        k->dense_labels = std::move(dense_labels_);
        k->dense_cells = dense_cells_;
        k->cached = cached_;
        k->index_cache.swap_terms(index_cache_);
        k->labels_dict = std::move(labels_dict_);
        k->mapped = std::move(mapped_);
        k->label_versions = std::move(label_versions_);
        k->checked = std::move(checked_);
        for (int kind : {0, 1}) k->label_ids[kind] = std::move(label_ids_[kind]);
        k->label_ids_known = label_ids_known_;
        scope.kept = std::move(k);
    }

    // Everything is taken up as it was handed on; each label is checked
    // when this session first uses it (check_label).
    void take_up(IndexScope& scope) {
        std::unique_ptr<IndexKnowledge> k = std::move(scope.kept);
        labels_ = std::move(k->labels);
        label_indices_ = std::move(k->label_indices);
        label_integer_ = std::move(k->label_integer);
        label_entries_ = std::move(k->label_entries);
        labels_dict_ = std::move(k->labels_dict);
        mapped_ = std::move(k->mapped);
        label_versions_ = std::move(k->label_versions);
        checked_ = std::move(k->checked);
        for (int kind : {0, 1}) label_ids_[kind] = std::move(k->label_ids[kind]);
        label_ids_known_ = k->label_ids_known;
        index_objects_ = std::move(k->index_objects);
        label_misses_ = std::move(k->label_misses);
        dense_labels_ = std::move(k->dense_labels);
        dense_cells_ = k->dense_cells;
        cached_ = k->cached;
        index_cache_.swap_terms(k->index_cache);
    }

    // var_map.var_map[label] when both are exact dicts, else nullptr. Only
    // the index map's own methods, which never replace these dicts, run
    // while the session lives: each is looked up until found, then kept.
    PyObject* known_indices(int label) {
        if ((size_t)label >= label_indices_.size()) label_indices_.resize((size_t)label + 1);
        nb::object& kept = label_indices_[(size_t)label];
        if (kept.is_valid()) return kept.ptr();
        nb::object labels = field(var_map_, TT_STR("var_map"));
        if (!labels.is_valid() || !PyDict_CheckExact(labels.ptr())) return nullptr;
        PyObject* inner = PyDict_GetItemWithError(labels.ptr(), labels_[(size_t)label].ptr());
        if (!inner) {
            if (PyErr_Occurred()) throw_error();
            return nullptr;
        }
        if (!PyDict_CheckExact(inner)) return nullptr;
        kept = nb::borrow(inner);
        return inner;
    }

    // A new pair of a label whose dict exists, as the index map's own
    // add_variable enters it: the index is `var_num`, which moves on by
    // one. An invalid object when `var_num` is no plain int.
    // While nothing but this run reads `var_num`, the number is kept here and
    // stored in the map once, before anything else runs (see flush_var_num).
    nb::object allocate(PyObject* inner, nb::handle tuple, Py_hash_t hash) {
        if (!var_num_.is_valid()) var_num_ = field(var_map_, TT_STR("var_num"));
        nb::object number = var_num_;
        if (!number.is_valid() || !PyLong_CheckExact(number.ptr())) return nb::object();
        int overflow = 0;
        long value = PyLong_AsLongAndOverflow(number.ptr(), &overflow);
        if (overflow || value == LONG_MAX) return nb::object();
        nb::object next = check(PyLong_FromLong(value + 1));
        check_int(_PyDict_SetItem_KnownHash(inner, tuple.ptr(), number.ptr(), hash));
        if (deferred_var_num_) {
            var_num_ = next;
            var_num_pending_ = true;
        } else {
            var_num_ = nb::object();
            setattr(var_map_, TT_STR("var_num"), next);
        }
        return number;
    }

    // Stores the kept `var_num`; done before any Python code can run (a call
    // by name, a signal handler, the caller).
    void flush_var_num() {
        if (var_num_pending_) {
            if (PyObject_SetAttr(var_map_.ptr(), TT_STR("var_num"), var_num_.ptr()) < 0)
                throw_error();
            var_num_pending_ = false;
        }
    }

    // After Python code ran: `var_num` is read again.
    void forget_var_num() {
        flush_var_num();
        var_num_ = nb::object();
    }

    // After a few misses on a binary label, every index its dict holds is
    // taken into the cache in one pass, cheaper than a lookup per miss.
    bool load_label(int label) {
        if ((size_t)label >= label_misses_.size()) label_misses_.resize((size_t)label + 1);
        if (++label_misses_[(size_t)label] != 64) return false;
        PyObject* inner = known_indices(label);
        if (!inner) return false;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        std::vector<int64_t>& key = key_buffer_;
        while (PyDict_Next(inner, &pos, &k, &v)) {
            if (!PyTuple_CheckExact(k) || PyTuple_GET_SIZE(k) > (Py_ssize_t)kMaxSubscripts)
                continue;
            Num index;
            if (!PyLong_CheckExact(v) || !load(v, index) || index.i < 0 ||
                index.i >= ((int64_t)1 << 26))
                continue;
            key.clear();
            bool ints = true;
            for (Py_ssize_t t = 0; ints && t < PyTuple_GET_SIZE(k); ++t) {
                Num sub;
                PyObject* item = PyTuple_GET_ITEM(k, t);
                ints = PyLong_CheckExact(item) && load(item, sub);
                key.push_back(sub.i);
            }
            if (!ints) continue;
            int64_t known;
            if (cached_index(label, key.data(), key.size(), known)) continue;
            keep_index_object(index.i, v);
            cache_index(label, key.data(), key.size(), index.i);
        }
        return true;
    }

    nb::object substitute_by_name(nb::handle node) {
        forget_var_num();
        PyObject* argv[] = {node.ptr(), var_map_.ptr(), data_.ptr()};
        return check(PyObject_VectorcallMethod(TT_STR("substitute"), argv,
                                               3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }

    // A polynomial made by the generic path, when nothing else holds it and
    // everything in it has a native form.
    void take_in(nb::handle poly, Poly& out) {
        if (Py_TYPE(poly.ptr()) != handles.poly || Py_REFCNT(poly.ptr()) != 1)
            abort_native();
        nb::object coeff = field(poly, TT_STR("coeff"));
        nb::object constant = field(poly, TT_STR("constant"));
        nb::object order = field(poly, TT_STR("order"));
        if (!coeff.is_valid() || !constant.is_valid() || !order.is_valid() ||
            !PyDict_CheckExact(coeff.ptr()) || Py_REFCNT(coeff.ptr()) != 2 ||
            !PyLong_CheckExact(order.ptr()))
            abort_native();
        Num c, o;
        if (!load(constant.ptr(), c) || !load(order.ptr(), o)) abort_native();
        out.reset(c, o.i);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        std::vector<int64_t>& key = key_buffer_;
        while (PyDict_Next(coeff.ptr(), &pos, &k, &v)) {
            if (!PyTuple_CheckExact(k)) abort_native();
            key.clear();
            for (Py_ssize_t t = 0; t < PyTuple_GET_SIZE(k); ++t) {
                PyObject* item = PyTuple_GET_ITEM(k, t);
                Num idx;
                if (!PyLong_CheckExact(item) || !load(item, idx)) abort_native();
                keep_index_object(idx.i, item);
                key.push_back(idx.i);
            }
            Num value;
            if (!load(v, value)) abort_native();
            out.append(key.data(), key.size(), hash_key(key.data(), key.size()), value);
        }
    }

    bool condition_holds(int at) {
        const Node& n = nodes_[(size_t)at];
        switch (n.op) {
        case Op::True:
            return true;
        case Op::Compare: {
            // Sides that give no terms are compared without polynomials.
            if (nodes_[(size_t)n.kids[0]].constant && nodes_[(size_t)n.kids[1]].constant)
                return compare(value_of(n.kids[0]), value_of(n.kids[1]), n.compare);
            Scoped left(*this), right(*this);
            eval(n.kids[0], left.p);
            eval(n.kids[1], right.p);
            if (has_variables(left.p) || has_variables(right.p)) abort_native();
            return compare(left.p.constant, right.p.constant, n.compare);
        }
        case Op::And:
        case Op::Or: {
            bool stop_on = n.op == Op::Or;
            for (int kid : n.kids)
                if (condition_holds(kid) == stop_on) return stop_on;
            return !stop_on;
        }
        case Op::Xor: {
            bool value = false;
            for (int kid : n.kids) value = value != condition_holds(kid);
            return value;
        }
        default:  // a condition it does not know: never planned to run
            abort_native();
        }
    }

    // a <op> b as the interpreter and numpy compare: exactly for two ints
    // or two floats; an int against a float only while the int converts to
    // a double exactly, where both agree.
    static bool compare(const Num& a, const Num& b, int op) {
        int order;  // -1, 0, 1, or 2 for unordered (NaN)
        if (a.integral() && b.integral()) {
            order = a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
        } else {
            const int64_t limit = (int64_t)1 << 53;
            if ((a.integral() && (a.i > limit || a.i < -limit)) ||
                (b.integral() && (b.i > limit || b.i < -limit)))
                abort_native();
            double x = a.as_double(), y = b.as_double();
            order = x < y ? -1 : x > y ? 1 : x == y ? 0 : 2;
        }
        switch (op) {
        case Py_EQ: return order == 0;
        case Py_NE: return order != 0;
        case Py_LE: return order == -1 || order == 0;
        case Py_LT: return order == -1;
        case Py_GT: return order == 1;
        }
        abort_native();
    }

    // The element values as `indices` holds them, read again after anything
    // substituted by name.
    void load_slots() {
        for (size_t i = 0; i < slots_.size(); ++i) {
            PyObject* value = PyDict_GetItemWithError(indices_.ptr(), slot_names_[i].ptr());
            if (!value && PyErr_Occurred()) throw_error();
            slots_[i].valid = value && load(value, slots_[i].value);
        }
    }

    const Num& slot_value(int slot) {
        const Slot& s = slots_[(size_t)slot];
        if (!s.valid) abort_native();
        return s.value;
    }

    void set_index(const Node& n, int64_t v) {
        nb::object value = check(PyLong_FromLongLong(v));
        check_int(PyDict_SetItem(indices_.ptr(), n.name.ptr(), value.ptr()));
    }

    // A product of single terms without constants (x[0] * x[1] * ...), as
    // mul_into builds it: one term under the sorted joint key, the values
    // and the constants multiplied, the orders added. The key is kept here
    // and grows by each factor's indices, instead of being copied, sorted
    // and hashed again for every factor.
    struct Chain {
        bool on = false;
        std::vector<int64_t> key;
        Num value, constant;
        int64_t order = 0;

        // Takes out * factor into the chain, or false when it is no such
        // product (the chain is left as it is).
        bool extend(const Poly& out, const Poly& factor) {
            if (factor.size() != 1 || !is_zero(factor.constant)) return false;
            if (!on) {
                if (out.size() != 1 || !is_zero(out.constant)) return false;
                key.assign(out.key(0), out.key(0) + out.key_len(0));
                value = out.value(0);
                constant = out.constant;
                order = out.order;
                on = true;
            }
            Num v, c;
            if (!mul(value, factor.value(0), v) || !mul(constant, factor.constant, c) ||
                __builtin_add_overflow(order, factor.order, &order))
                abort_native();
            value = v;
            constant = c;
            const int64_t* k = factor.key(0);
            for (size_t t = 0; t < factor.key_len(0); ++t)
                key.insert(std::upper_bound(key.begin(), key.end(), k[t]), k[t]);
            return true;
        }

        // The chain's term into `out`.
        void finish(Poly& out) {
            if (!on) return;
            out.reset(constant, order);
            out.append(key.data(), key.size(), hash_key(key.data(), key.size()), value);
            on = false;
        }
    };

    void eval_fold(const Node& n, Poly& out) {
        PyObject* held = PyDict_GetItemWithError(indices_.ptr(), n.name.ptr());
        if (!held && PyErr_Occurred()) throw_error();
        nb::object outer = nb::borrow(held);
        int64_t lo = int_of(n.kids[0]);
        int64_t hi = int_of(n.kids[1]);
        out.reset(int_num(n.prod ? 1 : 0), 0);
        if (lo >= hi) return;
        Scoped tmp(*this);
        Scoped scratch(*this);
        Slot& slot = slots_[(size_t)n.slot];
        Chain chain;
        remember_index(n.name);
        // Nothing reads `indices` but this run unless nodes are substituted
        // by name: then every value is written as it is bound, else none.
        bool each = write_through_ || n.write_each;
        for (int64_t v = lo; v < hi; ++v) {
            if ((++ticks_ & 0xFFFF) == 0) {
                forget_var_num();
                if (PyErr_CheckSignals() < 0) throw_error();
            }
            slot.value = int_num(v);
            slot.valid = true;
            if (each) set_index(n, v);
            if (!condition_holds(n.kids[2])) continue;
            eval(n.kids[3], tmp.p);
            if (n.prod && chain.extend(out, tmp.p)) continue;
            chain.finish(out);
            bool ok = n.prod ? mul_into(out, tmp.p, scratch.p) : add_into(out, tmp.p);
            if (!ok) abort_native();
        }
        chain.finish(out);
        // What stood under the name before comes back; without an outer
        // value the element is unbound again.
        if (outer.is_valid()) {
            check_int(PyDict_SetItem(indices_.ptr(), n.name.ptr(), outer.ptr()));
            slot.valid = load(outer.ptr(), slot.value);
        } else {
            if (each && PyDict_DelItem(indices_.ptr(), n.name.ptr()) < 0) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error();
                PyErr_Clear();
            }
            slot.valid = false;
        }
    }

    void eval(int at, Poly& out) {
        const Node& n = nodes_[(size_t)at];
        if (n.constant) {
            constant_poly(out, value_of(at));
            return;
        }
        switch (n.op) {
        case Op::Constant:
            constant_poly(out, n.value);
            return;
        case Op::Element:
            constant_poly(out, slot_value(n.slot));
            return;
        case Op::Read:
            constant_poly(out, read(n));
            return;
        case Op::Length:
            constant_poly(out, length(n));
            return;
        case Op::Variable:
            eval_variable(n, out);
            return;
        case Op::Add:
        case Op::Mul: {
            if (n.kids.empty()) {
                constant_poly(out, int_num(n.op == Op::Add ? 0 : 1));
                return;
            }
            eval(n.kids[0], out);
            if (n.kids.size() == 1) return;
            Scoped tmp(*this);
            Scoped scratch(*this);
            for (size_t i = 1; i < n.kids.size(); ++i) {
                eval(n.kids[i], tmp.p);
                bool ok = n.op == Op::Add ? add_into(out, tmp.p)
                                          : mul_into(out, tmp.p, scratch.p);
                if (!ok) abort_native();
            }
            return;
        }
        case Op::Fold:
            eval_fold(n, out);
            return;
        case Op::Mod: {
            Scoped right(*this);
            eval(n.kids[0], out);
            eval(n.kids[1], right.p);
            if (has_variables(out) || has_variables(right.p)) abort_native();
            Num m;
            if (!mod(out.constant, right.p.constant, m)) abort_native();
            constant_poly(out, m);
            return;
        }
        case Op::Pow:
            eval_power(n, out);
            return;
        case Op::Max:
        case Op::Min:
            eval_extreme(n, out);
            return;
        case Op::Monadic: {
            eval(n.kids[0], out);
            if (has_variables(out)) abort_native();
            constant_poly(out, monadic(n.function, out.constant.as_double()));
            return;
        }
        case Op::Generic:  // never planned to run
            abort_native();
        case Op::True:
        case Op::GenericCondition:
        case Op::Compare:
        case Op::And:
        case Op::Or:
        case Op::Xor:
            abort_native();
        }
    }

    // max() or min() of the operands' constants: the first extreme one.
    void eval_extreme(const Node& n, Poly& out) {
        bool is_max = n.op == Op::Max;
        Scoped tmp(*this);
        std::vector<Num> constants;
        bool terms = false;
        for (int kid : n.kids) {
            eval(kid, tmp.p);
            terms = terms || has_variables(tmp.p);
            constants.push_back(tmp.p.constant);
        }
        if (terms) abort_native();
        if (constants.empty()) {
            constant_poly(out, int_num(0));
            return;
        }
        Num best = constants[0];
        for (size_t i = 1; i < constants.size(); ++i)
            if (compare(constants[i], best, is_max ? Py_GT : Py_LT)) best = constants[i];
        constant_poly(out, best);
    }

    // The node's function at the operand's constant taken as a double.
    static Num monadic(PyObject* kind, double x) {
        const Handles& h = handles;
        auto whole = [](double v) {
            // An int from a double: only within 64 bits here.
            if (!std::isfinite(v) || v < -9223372036854775808.0 || v >= 9223372036854775808.0)
                abort_native();
            return int_num((int64_t)v);
        };
        if (kind == h.kind_ceil) return whole(std::ceil(x));
        if (kind == h.kind_floor) return whole(std::floor(x));
        if (kind == h.kind_round) {
            double rounded = std::round(x);
            if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
            return whole(rounded);
        }
        if (kind == h.kind_abs) return float_num(std::fabs(x));
        // The logarithms of the math module, for positive finite values.
        if (!(std::isfinite(x) && x > 0.0)) abort_native();
        if (kind == h.kind_ln) return float_num(std::log(x));
        if (kind == h.kind_log10) return float_num(std::log10(x));
        return float_num(std::log2(x));
    }

    // value ** 2, as the interpreter or numpy computes it. A float power
    // goes through them (their own pow), only where it cannot overflow.
    static Num square_of(const Num& v) {
        if (v.integral()) {
            int64_t r;
            if (__builtin_mul_overflow(v.i, v.i, &r)) abort_native();
            return Num::make_int(v.kind, r);
        }
        if (!(std::fabs(v.d) <= 1e150)) abort_native();
        nb::object boxed = check(box(v));
        nb::object two = check(PyLong_FromLong(2));
        nb::object r = check(PyNumber_Power(boxed.ptr(), two.ptr(), Py_None));
        Num out;
        if (!load(r.ptr(), out) || out.kind != v.kind) abort_native();
        return out;
    }

    // left.power(right's constant), after the checks of the node: a
    // polynomial with terms takes only a whole exponent of 0 or more.
    void eval_power(const Node& n, Poly& out) {
        Scoped right(*this);
        eval(n.kids[0], out);
        eval(n.kids[1], right.p);
        if (has_variables(right.p)) abort_native();
        double e = right.p.constant.as_double();
        if (out.size() == 0) {
            // constant ** float(e): the float power of the interpreter, whose
            // value numpy's pow gives too while it is finite.
            const Num& c = out.constant;
            if (!std::isfinite(e) || !std::isfinite(c.as_double())) abort_native();
            nb::object base = check(PyFloat_FromDouble(c.as_double()));
            nb::object exponent = check(PyFloat_FromDouble(e));
            PyObject* r = PyNumber_Power(base.ptr(), exponent.ptr(), Py_None);
            if (!r) abort_native();
            nb::object result = nb::steal(r);
            if (!PyFloat_CheckExact(r) || !std::isfinite(PyFloat_AS_DOUBLE(r))) abort_native();
            Kind k = (c.kind == Kind::Int || c.kind == Kind::Float) ? Kind::Float : Kind::NpFloat;
            out.constant = Num::make_float(k, PyFloat_AS_DOUBLE(r));
            return;
        }
        if (!(std::isfinite(e) && e >= 0.0 && e == std::floor(e))) abort_native();
        if (e < 1.0) {
            out.reset(int_num(1), 0);
            return;
        }
        if (e < 2.0) return;
        if (e > 64.0) abort_native();
        Scoped p(*this), scratch(*this);
        square(out, p.p);
        // `p` has terms (the square of terms has), so `out` keeps its own.
        for (int64_t k = 2; k < (int64_t)e; ++k)
            if (!mul_into(p.p, out, scratch.p)) abort_native();
        out.swap_terms(p.p);
        out.constant = p.p.constant;
        out.order = p.p.order;
    }

    // The square of `self` into `s`, term by term as `power` builds it.
    static void square(const Poly& self, Poly& s) {
        s.reset(square_of(self.constant), 0);
        if (__builtin_mul_overflow(self.order, (int64_t)2, &s.order)) abort_native();
        const Num two = int_num(2);
        auto enter = [&](const int64_t* k, size_t len, const Num& v) {
            uint64_t h = hash_key(k, len);
            long at = s.find(k, len, h);
            if (at < 0) {
                s.append(k, len, h, v);
                return;
            }
            Num sum;
            if (!add(s.value((size_t)at), v, sum)) abort_native();
            s.value((size_t)at) = sum;
        };
        std::vector<int64_t> key;
        auto joint = [&](size_t i, size_t j) {
            key.assign(self.key(i), self.key(i) + self.key_len(i));
            key.insert(key.end(), self.key(j), self.key(j) + self.key_len(j));
            std::stable_sort(key.begin(), key.end());
        };
        Num two_v, v;
        for (size_t i = 0; i < self.size(); ++i) {
            const Num& vi = self.value(i);
            if (!mul(two, vi, two_v) || !mul(two_v, self.constant, v)) abort_native();
            enter(self.key(i), self.key_len(i), v);
            for (size_t j = i + 1; j < self.size(); ++j) {
                if (!mul(two_v, self.value(j), v)) abort_native();
                joint(i, j);
                enter(key.data(), key.size(), v);
            }
            joint(i, i);
            enter(key.data(), key.size(), square_of(vi));
        }
    }

    // (index,) with the index map's object, one tuple per index for all the
    // results of a compilation.
    nb::handle key_tuple(int64_t index) {
        IndexObjects::Entry* e = index_objects_.find(index);
        if (!e || !e->object.is_valid()) abort_native();
        if (!e->key.is_valid()) {
            e->key = check(PyTuple_Pack(1, e->object.ptr()));
            PyObject_GC_UnTrack(e->key.ptr());
        }
        return e->key;
    }

    // The result as a SubstitutedExpression; a key holds the index objects
    // the index map gave.
    // A number that is not finite is the generic path's to report.
    static void check_finite(const Num& v) {
        if (!v.integral() && !std::isfinite(v.d)) abort_native();
    }

    nb::object to_python(const Poly& p) {
        check_finite(p.constant);
        for (size_t i = 0; i < p.size(); ++i) check_finite(p.value(i));
        nb::object coeff = check(_PyDict_NewPresized((Py_ssize_t)p.size()));
        for (size_t i = 0; i < p.size(); ++i) {
            size_t len = p.key_len(i);
            const int64_t* k = p.key(i);
            if (len == 1) {
                nb::handle key = key_tuple(k[0]);
                nb::object value = check(box(p.value(i)));
                check_int(PyDict_SetItem(coeff.ptr(), key.ptr(), value.ptr()));
                continue;
            }
            nb::object key = check(PyTuple_New((Py_ssize_t)len));
            for (size_t t = 0; t < len; ++t) {
                PyObject* obj = index_objects_.object(k[t]);
                if (!obj) abort_native();
                PyTuple_SET_ITEM(key.ptr(), (Py_ssize_t)t, Py_NewRef(obj));
            }
            PyObject_GC_UnTrack(key.ptr());
            nb::object value = check(box(p.value(i)));
            check_int(PyDict_SetItem(coeff.ptr(), key.ptr(), value.ptr()));
        }
        nb::object constant = check(box(p.constant));
        nb::object order = check(PyLong_FromLongLong(p.order));
        return handles.factory.make(coeff, constant, order);
    }

    bool ok_ = false;
    bool deferred_var_num_ = false;  // the map stores `var_num` plainly
    bool var_num_pending_ = false;
    nb::object var_num_;
    bool write_through_ = false;  // something reads `indices` while it runs
    nb::handle var_map_, data_;
    nb::object tensor_data_, fixed_, indices_;
    std::vector<Node> nodes_;
    std::vector<std::unique_ptr<Tensor>> tensors_;
    std::vector<nb::object> tensor_names_;
    std::vector<int> tensor_ids_;
    std::vector<std::vector<int64_t>> shapes_;
    std::vector<nb::object> shape_nodes_;
    std::vector<int> shape_ids_;
    std::vector<nb::object> labels_;
    nb::dict label_ids_[2];       // name -> label id, binary and integer
    size_t label_ids_known_ = 0;  // labels_ entered in label_ids_
    // var_map.var_map as last read, and for each label the dict's version
    // when it was last seen to map the label to label_indices_ (0: never).
    nb::object labels_dict_;
    std::vector<uint64_t> mapped_;
    // Per label: the version of its dict when it was handed on, and the
    // session that checked it last; the labels this session used.
    std::vector<uint64_t> label_versions_, checked_;
    std::vector<int> touched_;
    static inline uint64_t sessions_made_ = 0;
    uint64_t epoch_ = ++sessions_made_;
    std::vector<nb::object> label_indices_;
    std::vector<int> label_misses_;
    std::vector<bool> label_integer_;
    std::vector<size_t> label_entries_;  // cached indices per label
    std::vector<std::unique_ptr<Poly>> pool_;
    size_t depth_ = 0;
    uint64_t ticks_ = 0;
    std::vector<std::pair<nb::object, nb::object>> written_;
    struct Slot {
        Num value;
        bool valid = false;
    };
    std::vector<nb::object> slot_names_;
    std::vector<Slot> slots_;
    IndexObjects index_objects_;
    Poly index_cache_;
    std::vector<DenseLabel> dense_labels_;
    size_t dense_cells_ = 0, cached_ = 0;
    std::vector<int64_t> cache_key_, key_buffer_;
};

}  // namespace tt::native
