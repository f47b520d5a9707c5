// unroll_forall: the combinations of element values that a forall list admits,
// as nested loops (first clause outermost). Each clause's condition is tested
// as soon as every forall element it reads is bound.
#include <tt/rules/model.hpp>
#include <tt/substitute/session.hpp>
#include <tt/tt.hpp>
#include <tt/binding/unpack.hpp>

#include "index_maps.hpp"

#include <memory>
#include <vector>

namespace {

// Module-lifetime references, set once at load.
nb::handle g_index_map;         // IndexMap
nb::handle g_element;           // Element node class
nb::handle g_substitute_error;  // SubstituteError

struct Clause {
    nb::object element;
    nb::object name;
    nb::object condition;
    // Native plans of the range and the condition (-1: by name).
    int start = -1, end = -1, test = -1;
};

struct Expansion {
    std::vector<Clause> clauses;
    // tested[level]: the clauses whose condition is tested once `level` is
    // bound, in clause order.
    std::vector<std::vector<size_t>> tested;
    nb::object values;   // the value bound at each level, a list
    nb::object indices;  // problem_data.indices
    nb::object var_map;  // a throwaway map for ranges and conditions
    nb::object problem_data;
    nb::object result;   // list of tuples
    std::unique_ptr<tt::native::Session> session;
};

[[noreturn]] void refuse(nb::handle message) {
    tt::raise_with(g_substitute_error, message);
}

void bind(nb::handle indices, nb::handle name, nb::handle value) {
    if (PyDict_CheckExact(indices.ptr()))
        tt::set_item(indices, name, value);
    else
        tt::check_int(PyObject_SetItem(indices.ptr(), name.ptr(), value.ptr()));
}

// The names of the Element nodes below a value node or a condition node.
nb::object element_names(nb::handle node, PyObject* method, nb::handle check) {
    nb::object found = tt::call_method(node, method, check);
    return tt::attr_list(found, TT_STR("name"));
}

// Where each clause's condition is tested: at the clause itself or at the
// later clause that binds the last forall element it reads. A range must not
// read its own or a later element, whose value would be a stale one.
void plan(Expansion& e) {
    size_t n = e.clauses.size();
    nb::dict first_level;
    for (size_t k = n; k-- > 0;)
        tt::set_item(first_level, e.clauses[k].name, nb::int_(k));
    nb::object is_element = tt::getattr(g_element, TT_STR("__instancecheck__"));
    // The last clause that first binds one of `names` (-1 for none), and
    // that name.
    auto latest_binding = [&](nb::handle names, nb::object& culprit) {
        Py_ssize_t latest = -1;
        tt::for_each(names, [&](nb::handle name) {
            PyObject* at = PyDict_GetItemWithError(first_level.ptr(), name.ptr());
            if (!at) {
                if (PyErr_Occurred()) tt::throw_error();
                return;
            }
            Py_ssize_t k = PyLong_AsSsize_t(at);
            if (k > latest) {
                latest = k;
                culprit = nb::borrow(name);
            }
        });
        return latest;
    };
    e.tested.assign(n, {});
    for (size_t k = 0; k < n; ++k) {
        const Clause& clause = e.clauses[k];
        nb::object culprit;
        for (PyObject* bound : {TT_STR("start"), TT_STR("end")}) {
            nb::object names = element_names(tt::getattr(clause.element, bound),
                                             TT_STR("extract"), is_element);
            if (latest_binding(names, culprit) >= (Py_ssize_t)k)
                refuse(tt::owned(PyUnicode_FromFormat(
                    "The range of forall element `%S` depends on `%S`, which the "
                    "forall binds after it.",
                    clause.name.ptr(), culprit.ptr())));
        }
        nb::object names =
            element_names(clause.condition, TT_STR("extract_expr"), is_element);
        Py_ssize_t level = latest_binding(names, culprit);
        e.tested[level > (Py_ssize_t)k ? (size_t)level : k].push_back(k);
    }
}

// A combination of plain values (ints, say) is untracked at once, as the
// collector's first pass would leave it: it can hold no reference cycle, and
// a forall of many combinations then adds nothing for the collector to scan.
void untrack_if_atomic(nb::handle tuple) {
    Py_ssize_t n = PyTuple_GET_SIZE(tuple.ptr());
    for (Py_ssize_t k = 0; k < n; ++k)
        if (PyObject_IS_GC(PyTuple_GET_ITEM(tuple.ptr(), k))) return;
    PyObject_GC_UnTrack(tuple.ptr());
}

void expand(Expansion& e, size_t level);

// The loop of clause `level` over [lo, hi) when every condition tested there
// is planned: the session tests the values in its slot, and a value is bound
// in `indices` only when the conditions hold, so that a rejected combination
// costs no int and no dict write. A value that the session cannot test goes
// through `visit`. False when the loop is not for this path.
template <typename Visit>
bool scan(Expansion& e, size_t level, int64_t lo, int64_t hi, Visit& visit) {
    const Clause& clause = e.clauses[level];
    int slot = -1;
    std::vector<int> tests;
    for (size_t k : e.tested[level]) {
        int at = e.session->scan_slot(e.clauses[k].test, clause.name);
        if (at < 0 || (slot >= 0 && at != slot)) return false;
        slot = at;
        tests.push_back(e.clauses[k].test);
    }
    std::vector<int64_t> accepted;
    int64_t bound = lo - 1;  // the value `indices` holds
    for (int64_t from = lo; from < hi;) {
        accepted.clear();
        int64_t stop = e.session->scan_conditions(tests, slot, from, hi, accepted);
        if (stop < hi && PyErr_Occurred()) tt::throw_error();
        for (int64_t v : accepted) {
            tt::signal_steps();
            nb::object value = tt::owned(PyLong_FromLongLong(v));
            bind(e.indices, clause.name, value);
            bound = v;
            tt::check_int(
                PyList_SetItem(e.values.ptr(), (Py_ssize_t)level, value.release().ptr()));
            expand(e, level + 1);
        }
        if (stop == hi) break;
        visit(tt::owned(PyLong_FromLongLong(stop)));
        bound = stop;
        from = stop + 1;
    }
    // The loop leaves its last value bound, as binding every value would.
    if (lo < hi && bound != hi - 1)
        bind(e.indices, clause.name, tt::owned(PyLong_FromLongLong(hi - 1)));
    return true;
}

// Runs the loop of clause `level` and everything inside it. The range of a
// clause is evaluated with the outer clauses bound, so it may depend on them.
void expand(Expansion& e, size_t level) {
    tt::RecursionGuard guard;  // one level per clause: a huge forall list
    if (level == e.clauses.size()) {
        nb::object combination = tt::owned(PyList_AsTuple(e.values.ptr()));
        untrack_if_atomic(combination);
        tt::check_int(PyList_Append(e.result.ptr(), combination.ptr()));
        return;
    }
    const Clause& clause = e.clauses[level];
    const std::vector<size_t>& tested = e.tested[level];
    auto visit = [&](nb::handle value) {
        tt::signal_steps();
        bind(e.indices, clause.name, value);
        for (size_t k : tested) {
            const Clause& c = e.clauses[k];
            bool holds;
            if (c.test >= 0 && e.session->run_condition(c.test, holds)) {
            } else if (PyErr_Occurred()) {
                tt::throw_error();
            } else {
                holds = tt::truth(tt::call_method(c.condition, TT_STR("substitute"),
                                                  e.var_map, e.problem_data));
            }
            if (!holds) return;
        }
        tt::check_int(PyList_SetItem(e.values.ptr(), (Py_ssize_t)level,
                                     Py_NewRef(value.ptr())));
        expand(e, level + 1);
    };
    int64_t lo, hi;
    if (clause.start >= 0 && e.session->run_range(clause.start, clause.end, lo, hi)) {
        if (!tested.empty() && scan(e, level, lo, hi, visit)) return;
        for (int64_t v = lo; v < hi; ++v) visit(tt::owned(PyLong_FromLongLong(v)));
        return;
    }
    if (PyErr_Occurred()) tt::throw_error();
    nb::object values = tt::call_method(clause.element, TT_STR("get_index_values"),
                                        e.var_map, e.problem_data);
    tt::for_each(values, visit);
}

nb::object unroll(nb::handle forall, nb::handle problem_data) {
    Expansion e;
    nb::object entries = tt::owned(PySequence_Fast(forall.ptr(), "forall must be a sequence"));
    // A snapshot: reading an entry (its element's name, say) may run code
    // that changes the caller's list.
    if (PyList_Check(entries.ptr()))
        entries = tt::owned(PyList_AsTuple(entries.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(entries.ptr());
    e.result = tt::owned(PyList_New(0));
    if (n == 0) {
        nb::object empty = tt::owned(PyTuple_New(0));
        tt::check_int(PyList_Append(e.result.ptr(), empty.ptr()));
        return e.result;
    }
    for (Py_ssize_t k = 0; k < n; ++k) {
        nb::handle entry = PyTuple_GET_ITEM(entries.ptr(), k);
        auto pair = tt::unpack<2>(entry);
        nb::object name = tt::getattr(pair[0], TT_STR("name"));
        e.clauses.push_back({pair[0], name, pair[1]});
    }
    plan(e);
    e.values = tt::owned(PyList_New(n));
    for (Py_ssize_t k = 0; k < n; ++k)
        PyList_SET_ITEM(e.values.ptr(), k, Py_NewRef(Py_None));
    e.problem_data = nb::borrow(problem_data);
    e.indices = tt::getattr(problem_data, TT_STR("indices"));
    // What the expansion binds is unbound again when it is done.
    tt::SavedBindings saved(e.indices);
    for (const Clause& clause : e.clauses) saved.remember(clause.name);
    e.var_map = index_maps::empty(g_index_map);
    // Ranges and conditions of our own nodes are evaluated natively.
    e.session = std::make_unique<tt::native::Session>(e.var_map, problem_data);
    for (Clause& clause : e.clauses) {
        if (!e.session->plan_range(clause.element, clause.start, clause.end))
            clause.start = clause.end = -1;
        clause.test = e.session->plan_condition(clause.condition);
    }
    expand(e, 0);
    saved.restore();
    return e.result;
}

// ------------------------------------------------------------------ entries

nb::object unroll_forall_entry(nb::handle forall, nb::handle problem_data) {
    return unroll(forall, problem_data);
}

constexpr const char* kUnrollDoc =
    "The combinations of element values of `forall`, a list of (element, "
    "condition) pairs, as a list of tuples with one value per pair.\n\n"
    "The clauses run as nested loops, the first outermost, each over its "
    "element's range, which may depend on the outer elements only. A value is "
    "bound in `problem_data.indices`; a clause's condition is tested as soon "
    "as every forall element it reads is bound, and a combination is kept "
    "when all conditions hold. An empty `forall` gives one empty combination. "
    "Ranges and conditions are substituted with an index map of their own and "
    "must not take decision variables (fixed ones pass).";

}  // namespace

TT_MODULE(unroll_forall, m) {
    g_index_map =
        tt::getattr(tt::import("toramic_transpiler.core.index_map"), TT_STR("IndexMap")).release();
    g_element = tt::getattr(tt::import("toramic_transpiler.core.substitute.substitutable_expr"),
                            TT_STR("Element"))
                    .release();
    g_substitute_error = tt::getattr(tt::import("toramic_transpiler.exceptions"),
                                     TT_STR("SubstituteError"))
                             .release();
    tt::native::bind();
    tt::def<unroll_forall_entry>(
        m, "unroll_forall",
        {{"forall", "list[tuple[subs_expr.Element, subs_expr.SubstitutableCondition]]"},
         {"problem_data", "ProblemData"}},
        {.returns = "list[tuple[int, ...]]", .doc = kUnrollDoc});
    tt::native::def_native_counts(m);
}
