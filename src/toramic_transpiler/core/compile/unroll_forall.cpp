// unroll_forall: the combinations of element values that a forall list admits,
// as nested loops (first clause outermost), each clause's condition tested
// once its element is bound.
#include <tt/tt.hpp>
#include <tt/unpack.hpp>

#include <vector>

namespace {

nb::handle g_index_map;  // IndexMap, module lifetime

struct Clause {
    nb::object element;
    nb::object name;
    nb::object condition;
};

struct Expansion {
    std::vector<Clause> clauses;
    nb::object values;   // the value bound at each level, a list
    nb::object indices;  // problem_data.indices
    nb::object var_map;  // a throwaway map for ranges and conditions
    nb::object problem_data;
    nb::object result;   // list of tuples
};

void bind(nb::handle indices, nb::handle name, nb::handle value) {
    if (PyDict_CheckExact(indices.ptr()))
        tt::check_int(PyDict_SetItem(indices.ptr(), name.ptr(), value.ptr()));
    else
        tt::check_int(PyObject_SetItem(indices.ptr(), name.ptr(), value.ptr()));
}

// Runs the loop of clause `level` and everything inside it. The range of a
// clause is evaluated with the outer clauses bound, so it may depend on them.
void expand(Expansion& e, size_t level) {
    if (level == e.clauses.size()) {
        nb::object combination = tt::check(PyList_AsTuple(e.values.ptr()));
        tt::check_int(PyList_Append(e.result.ptr(), combination.ptr()));
        return;
    }
    const Clause& clause = e.clauses[level];
    nb::object values = tt::call_method(clause.element, TT_STR("get_index_values"),
                                        e.var_map, e.problem_data);
    nb::object it = tt::check(PyObject_GetIter(values.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object value = nb::steal(raw);
        bind(e.indices, clause.name, value);
        nb::object admitted = tt::call_method(clause.condition, TT_STR("substitute"),
                                              e.var_map, e.problem_data);
        int truth = PyObject_IsTrue(admitted.ptr());
        tt::check_int(truth);
        if (!truth) continue;
        tt::check_int(PyList_SetItem(e.values.ptr(), (Py_ssize_t)level,
                                     value.inc_ref().ptr()));
        expand(e, level + 1);
    }
    if (PyErr_Occurred()) tt::throw_error();
}

nb::object unroll(nb::handle forall, nb::handle problem_data) {
    Expansion e;
    nb::object entries = tt::check(PySequence_Fast(forall.ptr(), "forall must be a sequence"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(entries.ptr());
    e.result = tt::check(PyList_New(0));
    if (n == 0) {
        nb::object empty = tt::check(PyTuple_New(0));
        tt::check_int(PyList_Append(e.result.ptr(), empty.ptr()));
        return e.result;
    }
    for (Py_ssize_t k = 0; k < n; ++k) {
        nb::handle entry = PySequence_Fast_GET_ITEM(entries.ptr(), k);
        auto pair = tt::unpack<2>(entry);
        nb::object name = tt::getattr(pair[0], TT_STR("name"));
        e.clauses.push_back({pair[0], name, pair[1]});
    }
    e.values = tt::check(PyList_New(n));
    for (Py_ssize_t k = 0; k < n; ++k)
        PyList_SET_ITEM(e.values.ptr(), k, Py_NewRef(Py_None));
    e.problem_data = nb::borrow(problem_data);
    e.indices = tt::getattr(problem_data, TT_STR("indices"));
    e.var_map = tt::call(g_index_map, nb::dict(), nb::int_(0), nb::dict(), nb::dict());
    expand(e, 0);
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
    "element's range, which may depend on the outer elements. A value is "
    "bound in `problem_data.indices` and kept only when its clause's "
    "condition holds; a condition may use its own and the outer elements. "
    "An empty `forall` gives one empty combination. Ranges and conditions "
    "are substituted with an index map of their own.";

}  // namespace

TT_MODULE(unroll_forall, m) {
    g_index_map =
        tt::getattr(tt::import("toramic_transpiler.core.index_map"), TT_STR("IndexMap")).release();
    tt::def<unroll_forall_entry>(
        m, "unroll_forall",
        {{"forall", "list[tuple[subs_expr.Element, subs_expr.SubstitutableCondition]]"},
         {"problem_data", "ProblemData"}},
        {.returns = "list[tuple[int, ...]]", .doc = kUnrollDoc});
}
