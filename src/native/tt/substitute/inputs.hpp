// Inputs: what a session reads once, when it is made, for its index
// numbering, planner and evaluator.
#pragma once

#include "index_knowledge.hpp"
#include "nodes.hpp"

#include <cstdint>

namespace tt::native {

// What a session works on, read once when it is made: the index map and
// problem data it is called with, the data's dicts, and where the stack of
// the thread that made it (and runs all of it) is short: planning and runs
// stop there and go by name, whose calls then end in RecursionError.
struct Inputs {
    nb::handle var_map, data;
    // What the compilation's sessions on var_map hand on, or nullptr.
    IndexScope* scope = nullptr;
    nb::object tensor_data, fixed, indices;
    uintptr_t stack_floor = 0;

    bool stack_short() const { return stack_pointer() < stack_floor; }
    // Checked before a run steps down to a node's operands (leaves have none).
    void deeper() const {
        if (stack_short()) abort_native();
    }
};

}  // namespace tt::native
