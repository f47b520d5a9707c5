// The plan of the native substitution: one node per tree node it takes, in
// a flat vector, and the instance arrays those nodes read.
#pragma once

#include "native_handles.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tt::native {

// Raised when the native path cannot take a tree: by the planner at a node
// it does not know (the whole tree then goes by name, so it stops there), by
// the evaluator when it cannot go on exactly; caught at the root, which then
// runs by name.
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
    Generic,      // not planned (a node it does not know sends the tree by name)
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
    bool continuous = false;    // Variable: continuous
    int lower = -1, upper = -1; // Variable: tensors of placeholder bounds
    nb::object lower_number, upper_number;  // Variable: values of number bounds
    bool prod = false;          // Fold
    bool write_each = false;    // Fold: an inner fold rebinds the same name
    int64_t axis = 0;           // Length
    int compare = 0;            // Compare: Py_EQ, Py_LE, Py_NE or Py_LT
    PyObject* function = nullptr;  // Monadic: its kind member
    bool constant = false;      // gives no terms whatever the data: a number
};

}  // namespace tt::native
