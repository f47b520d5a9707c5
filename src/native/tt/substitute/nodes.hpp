// The plan of the native substitution: one node per tree node it takes, in
// a flat vector, and the instance arrays those nodes read.
#pragma once

#include "../binding/base.hpp"
#include "handles.hpp"

#include <cstdint>
#include <memory>
#include <vector>

// What the session library defines is declared hidden, as everything of a
// module is: a module that calls it without linking the library then fails
// to link, where a default declaration would fail only at import.
#define TT_SESSION_LIBRARY [[gnu::visibility("hidden")]]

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

// Exact str names to ids 0, 1, ... in order of first use: a scan while they
// are few, a dict once there are many (a model may read thousands of scalar
// placeholders by name). Exact strs compare without running any code.
class NameTable {
public:
    // The id of `name` (an exact str), or -1.
    int find(nb::handle name) const {
        if (index_.is_valid()) {
            PyObject* id = PyDict_GetItemWithError(index_.ptr(), name.ptr());
            if (!id && PyErr_Occurred()) throw_error();
            return id ? (int)PyLong_AsLong(id) : -1;
        }
        for (size_t i = 0; i < names_.size(); ++i)
            if (names_[i].ptr() == name.ptr() ||
                PyUnicode_Compare(names_[i].ptr(), name.ptr()) == 0)
                return (int)i;
        return -1;
    }

    int add(nb::handle name) {
        names_.push_back(nb::borrow(name));
        if (!index_.is_valid() && names_.size() > kScan) {
            index_ = owned(PyDict_New());
            for (size_t i = 0; i + 1 < names_.size(); ++i) enter(i);
        }
        if (index_.is_valid()) enter(names_.size() - 1);
        return (int)names_.size() - 1;
    }

    size_t size() const { return names_.size(); }
    nb::handle operator[](size_t i) const { return names_[i]; }

private:
    static constexpr size_t kScan = 8;

    void enter(size_t i) {
        nb::object id = owned(PyLong_FromSize_t(i));
        check_int(PyDict_SetItem(index_.ptr(), names_[i].ptr(), id.ptr()));
    }

    std::vector<nb::object> names_;
    nb::object index_;
};

// node.<name>, or an invalid object (error cleared) when it has none.
inline nb::object field(nb::handle node, PyObject* name) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(node.ptr(), name, &found) < 0) PyErr_Clear();
    return nb::steal(found);
}

// The most subscripts a node may have on the native path.
constexpr size_t kMaxSubscripts = 16;

// The plans of a session's roots, made by the planner and run by the
// evaluator: nodes refer to each other, to tensors, shapes and element
// slots by position.
struct Plan {
    std::vector<Node> nodes;
    std::vector<std::unique_ptr<Tensor>> tensors;
    std::vector<std::vector<int64_t>> shapes;
    NameTable slot_names;        // an element's name by its slot
    bool write_through = false;  // something reads `indices` while it runs

    const Node& operator[](int at) const { return nodes[(size_t)at]; }
};

}  // namespace tt::native
