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
// polynomials to the next (poly/scratch.hpp). TORAMIC_TRANSPILER_SUBSTITUTION=
// generic turns it off.
#pragma once

#include "eval.hpp"
#include "index_knowledge.hpp"
#include "index_numbering.hpp"
#include "inputs.hpp"
#include "nodes.hpp"
#include "plan.hpp"

#include <cstdint>
#include <vector>

namespace tt::native {

// What became of the trees a module offered the native path: runs that went
// natively, and fallbacks to the call by name by their reason. Counted per
// module (each links its own copy of the session) and read through the
// module's `_native_counts`, so that tests can tell that the native path ran.
enum class Outcome : uint8_t {
    Native,          // a planned tree ran natively
    SwitchedOff,     // TORAMIC_TRANSPILER_SUBSTITUTION=generic
    NotOurs,         // index map, problem data or polynomial class not exactly ours
    NumpyUnderflow,  // numpy does not ignore underflow
    Unplanned,       // the tree holds a node the native path does not take
    Redone,          // a run could not be finished exactly and went by name
    Interrupted,     // a signal handler's exception ended a run
};

// Binds `_native_counts(reset=False)`, the module's counts by outcome.
TT_SESSION_LIBRARY void def_native_counts(nb::module_& m);

// One expression whose placeholders and decision variables a compilation's
// walks found in their native pass (compile/walks.hpp): 'walked' in the
// module's counts.
void count_walked();

// One substitution's work on one index map and problem data: what it reads
// of them (Inputs), its plans, the index numbering it takes up from and
// hands on to the compilation's scope, a planner and an evaluator.
// Defined in session.cpp, the session library's one translation unit.
class TT_SESSION_LIBRARY Session {
public:
    // Ready when the problem data and index map are exactly ours and nothing
    // that substitution calls by name on them has been replaced. `scope` is
    // what the compilation's sessions on `var_map` hand on, or nullptr.
    Session(nb::handle var_map, nb::handle data, IndexScope* scope = nullptr);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The plan of a value node, or -1 when the native path cannot take it
    // whole (see Planner::value).
    int plan(nb::handle root);

    // The plan of a condition node, likewise.
    int plan_condition(nb::handle condition);

    // The plan of an element's range (its start and end), or false.
    bool plan_range(nb::handle element, int& start, int& end);

    // The polynomial of a planned root, or an invalid object when it must be
    // substituted by name (or, with an error set, when it was interrupted).
    // Its coefficients and constant are finite.
    nb::object run(int root);

    // Whether a planned condition holds; false when it must be substituted
    // by name.
    bool run_condition(int at, bool& holds);

    // For a loop that binds an element in `indices` only where its
    // conditions hold: the slot that the planned condition `at` reads the
    // element `name` from, or -1 when the value held there cannot stand in
    // for the binding (no slot, a fold of that name, nodes read `indices`).
    int scan_slot(int at, nb::handle name);

    // Tests the planned conditions `tests` with the element of `slot` at
    // each value of [lo, hi) in turn (see Evaluator::scan_conditions).
    int64_t scan_conditions(const std::vector<int>& tests, int slot, int64_t lo, int64_t hi,
                            std::vector<int64_t>& accepted);

    // range(int(start), int(end)) of a planned range, as its bounds; false
    // when it must be evaluated by name.
    bool run_range(int start, int end, int64_t& lo, int64_t& hi);

private:
    // np.geterr()["under"] == "ignore", asked again only when numpy's error
    // state is neither of the last two objects met (seterr and errstate set
    // a new one; a compilation moves between the caller's and its own), not
    // once per session.
    static bool ignores_underflow();

    static nb::object read_dict(nb::handle obj, PyObject* name);

    // A plan of -1 is counted as the reason the tree goes by name.
    int counted_plan(int at);
    // A run that did not go natively was interrupted when an error is set.
    static bool counted_run(bool native);

    bool ok_ = false;
    Outcome off_ = Outcome::SwitchedOff;  // why the session is not ok
    Inputs in_;
    Plan plan_;
    IndexNumbering numbering_{in_};
    Planner planner_{in_, plan_, numbering_};
    Evaluator evaluator_{in_, plan_, numbering_};
};

}  // namespace tt::native
