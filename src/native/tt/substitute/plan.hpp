// Planning of the native substitution: a tree of the library's own nodes
// read once into the session's flat plan, or -1 where the native path
// cannot take it.
#pragma once

#include "index_numbering.hpp"
#include "nodes.hpp"

#include <unordered_map>
#include <vector>

namespace tt::native {

// Its functions are inline, defined in plan_impl.hpp within the session's
// one translation unit (session.cpp), the only one that includes it.
class TT_SESSION_LIBRARY Planner {
public:
    Planner(const Inputs& in, Plan& plan, IndexNumbering& numbering)
        : in_(in), plan_(plan), numbering_(numbering) {}

    // The plan of a value node, or -1 when the native path cannot take it
    // whole. A node it does not know could warn or change state when called
    // by name, and a run that then fails could not be redone without doing
    // that twice: such trees are left to the call by name.
    inline int value(nb::handle root);

    // The plan of a condition node, likewise.
    inline int condition(nb::handle condition);

    // The plan of an element's range (its start and end), or false.
    inline bool range(nb::handle element, int& start, int& end);

    // Whether a fold below `at` binds `slot`: it reads the value to put back
    // from `indices`, which must then hold every value as it is bound.
    inline bool binds(int at, int slot);

private:
    // The plan that `build` makes of a root, or -1 (and nothing kept) when
    // it meets a node it cannot take.
    template <typename Build>
    inline int planned(Build build);

    // A tree that holds a subtree in many places unfolds in the plan: from
    // kUnfoldingChecked nodes on, the plan may hold each node of the tree at
    // most twice, checked each time it doubles, so that a node that holds
    // itself, or shared subtrees nested deep, cost memory by the size of the
    // tree, never by its unfolding.
    static constexpr size_t kUnfoldingChecked = 16384;
    inline void check_unfolding();

    static inline bool hooks_are(nb::handle node, PyObject* root, PyObject* hook);

    inline int add_node(Node&& n);

    // A node the native path does not take: the whole tree goes by name.
    [[noreturn]] static void unplanned() { abort_native(); }

    // The tensor of a placeholder name: an exact ndarray of native int64 or
    // float64 entries; -1 otherwise.
    inline int tensor_of(nb::handle name);

    inline int slot_of(nb::handle name);

    // Plans of a list of nodes, or false when it is no exact list.
    inline bool build_list(nb::handle list, std::vector<int>& kids, int depth);

    inline int build_condition(nb::handle cond, int depth);

    inline int build(nb::handle py, int depth);

    // A decision variable: binary ones take their index natively; integer
    // and continuous ones only once their bounds are recorded.
    inline bool variable(nb::handle var, Node& n);

    // The sizes of a decision variable's shape (-1 for an axis of any
    // size), read once per node: an index into the plan's shapes, or -1 when
    // an entry is no plain number, placeholder or length, or no valid size
    // (the call by name then reports it).
    inline int shape_of(nb::handle var);

    inline bool plain_bound(nb::handle node);
    inline int bound_tensor(nb::handle node, nb::object& number);

    const Inputs& in_;
    Plan& plan_;
    IndexNumbering& numbering_;
    size_t plan_first_ = 0;       // where the plan being made begins in the nodes
    size_t unfolding_check_ = 0;  // its size at the next check_unfolding
    NameTable tensor_names_;
    std::vector<int> tensor_ids_;  // by name, -1 for no native tensor
    std::vector<nb::object> shape_nodes_;  // keeps the keys below alive
    std::unordered_map<PyObject*, int> shape_ids_;
    std::vector<nb::object> known_shapes_;  // likewise
    std::unordered_map<PyObject*, int> known_shape_ids_;
};

}  // namespace tt::native
