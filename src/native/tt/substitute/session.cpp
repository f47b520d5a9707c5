// The native substitution's session (see session.hpp), compiled once into
// the session library as one translation unit with its parts, so that the
// hot paths of the index numbering, the planner and the evaluator inline
// into each other. The parts' definitions are in the *_impl.hpp files
// included here, and nowhere else.
#include "session.hpp"

#include "index_numbering_impl.hpp"
#include "plan_impl.hpp"
#include "eval_impl.hpp"

#include "../binding/checks.hpp"
#include "../binding/classes.hpp"
#include "../binding/signals.hpp"

namespace tt::native {

namespace {

constexpr const char* kOutcomeNames[] = {"native",          "switched_off", "not_ours",
                                         "numpy_underflow", "unplanned",    "redone",
                                         "interrupted"};
constexpr size_t kOutcomes = sizeof(kOutcomeNames) / sizeof(kOutcomeNames[0]);
uint64_t outcome_counts[kOutcomes] = {};
uint64_t walked_count = 0;  // apart from the outcomes: not a substitution

void count(Outcome outcome) { ++outcome_counts[(size_t)outcome]; }

void put_count(nb::handle found, const char* name, uint64_t n) {
    if (!n) return;
    nb::object value = owned(PyLong_FromUnsignedLongLong(n));
    check_int(PyDict_SetItemString(found.ptr(), name, value.ptr()));
}

nb::object native_counts_entry(nb::handle reset) {
    check_arg(reset, &PyBool_Type, "reset");
    nb::object found = owned(PyDict_New());
    for (size_t k = 0; k < kOutcomes; ++k) put_count(found, kOutcomeNames[k], outcome_counts[k]);
    put_count(found, "walked", walked_count);
    if (reset.ptr() == Py_True) {
        for (uint64_t& n : outcome_counts) n = 0;
        walked_count = 0;
    }
    return found;
}

constexpr const char* kNativeCountsDoc =
    "{outcome: count} of the trees this module offered the native "
    "substitution since the counts were last reset: 'native' for a run that "
    "went natively, else the reason it went by name: 'switched_off' "
    "(TORAMIC_TRANSPILER_SUBSTITUTION=generic), 'not_ours' (an index map, "
    "problem data or polynomial class that is not exactly the library's), "
    "'numpy_underflow' (numpy does not ignore underflow), 'unplanned' (a node "
    "the native path does not take), 'redone' (a run that could not be "
    "finished exactly), 'interrupted' (a signal handler's exception). Outcomes "
    "not met are left out. With `reset`, the counts start again from zero "
    "after they are read. Apart from those, 'walked' counts the expressions "
    "whose placeholders and decision variables compile_model's walks found "
    "in their own native pass rather than by extract_type.";

}  // namespace

void count_walked() { ++walked_count; }

void def_native_counts(nb::module_& m) {
    def<native_counts_entry>(m, "_native_counts", {{"reset", "bool", Py_False}},
                             {.returns = "dict[str, int]", .doc = kNativeCountsDoc});
}

Session::Session(nb::handle var_map, nb::handle data, IndexScope* scope) {
    in_.var_map = var_map;
    in_.data = data;
    in_.scope = scope && scope->var_map == var_map.ptr() ? scope : nullptr;
    in_.stack_floor = stack_floor();
    const Handles& h = handles;
    if (!enabled()) return;
    off_ = Outcome::NotOurs;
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
    if (!ignores_underflow()) {
        off_ = Outcome::NumpyUnderflow;
        return;
    }
    in_.tensor_data = read_dict(data, TT_STR("tensor_data"));
    in_.fixed = read_dict(data, TT_STR("fixed_variables"));
    in_.indices = read_dict(data, TT_STR("indices"));
    if (!in_.tensor_data.is_valid() || !in_.fixed.is_valid() || !in_.indices.is_valid())
        return;
    // `var_num` is a plain instance attribute: storing it runs no code.
    PyTypeObject* map_type = Py_TYPE(var_map.ptr());
    numbering_.deferred_var_num = map_type->tp_setattro == PyObject_GenericSetAttr &&
                                  map_type->tp_getattro == PyObject_GenericGetAttr &&
                                  _PyType_Lookup(map_type, TT_STR("var_num")) == nullptr;
    ok_ = true;
    if (in_.scope && in_.scope->kept) numbering_.take_up(*in_.scope);
}

Session::~Session() {
    if (ok_ && in_.scope) {
        // Never raises: a failure only drops what was learnt.
        PyObject* pending = PyErr_GetRaisedException();
        try {
            numbering_.hand_over(*in_.scope);
        } catch (...) {
            PyErr_Clear();
        }
        PyErr_SetRaisedException(pending);
    }
}

bool Session::ignores_underflow() {
    // Held for good (never released at exit, like the handles), so that
    // their addresses stay their own; the latest first.
    static PyObject* states_seen[2] = {nullptr, nullptr};
    static bool ignored_in[2] = {false, false};
    nb::object state;
    if (PyObject* var = handles.np_error_state) {
        PyObject* value = nullptr;
        if (PyContextVar_Get(var, nullptr, &value) < 0) {
            PyErr_Clear();
            return false;
        }
        state = nb::steal(value);
        if (state.is_valid() && state.ptr() == states_seen[0]) return ignored_in[0];
        if (state.is_valid() && state.ptr() == states_seen[1]) {
            std::swap(states_seen[0], states_seen[1]);
            std::swap(ignored_in[0], ignored_in[1]);
            return ignored_in[0];
        }
    }
    nb::object errors = nb::steal(PyObject_CallNoArgs(handles.np_geterr));
    if (!errors.is_valid()) {
        PyErr_Clear();
        return false;
    }
    PyObject* under = PyDict_Check(errors.ptr())
                          ? PyDict_GetItemString(errors.ptr(), "under")
                          : nullptr;
    bool ignored = under && PyUnicode_Check(under) &&
                   PyUnicode_CompareWithASCIIString(under, "ignore") == 0;
    Py_XDECREF(states_seen[1]);
    states_seen[1] = states_seen[0];
    ignored_in[1] = ignored_in[0];
    states_seen[0] = state.release().ptr();
    ignored_in[0] = ignored;
    return ignored;
}

nb::object Session::read_dict(nb::handle obj, PyObject* name) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(obj.ptr(), name, &found) < 0) {
        PyErr_Clear();
        return nb::object();
    }
    nb::object value = nb::steal(found);
    if (!value.is_valid() || !PyDict_CheckExact(value.ptr())) return nb::object();
    return value;
}

int Session::counted_plan(int at) {
    if (at < 0) count(ok_ ? Outcome::Unplanned : off_);
    return at;
}

bool Session::counted_run(bool native) {
    count(native ? Outcome::Native : PyErr_Occurred() ? Outcome::Interrupted : Outcome::Redone);
    return native;
}

int Session::plan(nb::handle root) { return counted_plan(ok_ ? planner_.value(root) : -1); }

int Session::plan_condition(nb::handle condition) {
    return counted_plan(ok_ ? planner_.condition(condition) : -1);
}

bool Session::plan_range(nb::handle element, int& start, int& end) {
    return counted_plan(ok_ && planner_.range(element, start, end) ? 0 : -1) >= 0;
}

nb::object Session::run(int root) {
    nb::object result = evaluator_.run(root);
    counted_run(result.is_valid());
    return result;
}

bool Session::run_condition(int at, bool& holds) {
    return counted_run(evaluator_.run_condition(at, holds));
}

bool Session::run_range(int start, int end, int64_t& lo, int64_t& hi) {
    return counted_run(evaluator_.run_range(start, end, lo, hi));
}

int Session::scan_slot(int at, nb::handle name) {
    if (!ok_ || plan_.write_through || at < 0) return -1;
    for (size_t i = 0; i < plan_.slot_names.size(); ++i)
        if (plan_.slot_names[i].equal(name)) return planner_.binds(at, (int)i) ? -1 : (int)i;
    return -1;
}

int64_t Session::scan_conditions(const std::vector<int>& tests, int slot, int64_t lo,
                                 int64_t hi, std::vector<int64_t>& accepted) {
    int64_t stop = evaluator_.scan_conditions(tests, slot, lo, hi, accepted);
    counted_run(stop == hi);
    return stop;
}

}  // namespace tt::native
