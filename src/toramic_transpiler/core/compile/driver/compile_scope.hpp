// CompileScope: what one compile_model call makes once and its later steps
// use again, and how it is handed to those steps. Nothing else in the module
// carries state from one step of a compilation to the next.
#pragma once

#include <tt/substitute/index_knowledge.hpp>
#include <tt/tt.hpp>

#include <unordered_map>

// The caches of one compile_model call, made by it and handed explicitly
// (a pointer, nullptr for none) to the steps it runs: the walks
// (`walks::collect` and the functions over it), the differences of the
// constraints, and the native sessions of the forall expansion and of the
// objective. A step given no scope (every function called by name, as
// `_get_ph_vars(problem)` by a user or by a replacement of one of the
// module's functions) makes everything itself. No cache changes a result:
// each holds what a step would make again from the same objects, and holds
// those objects too, so that an address it keys on stays theirs.
struct CompileScope {
    // The `left - right` node of a constraint, made once for the walks and
    // the substitution while the subtraction is the nodes' own (it reads
    // nothing but its operands), and used while the constraint still holds
    // the same operands (walks::difference).
    struct Difference {
        nb::object constraint, left, right, difference;
    };
    std::unordered_map<PyObject*, Difference> differences;

    // The placeholders and decision variables that one native pass found in
    // an expression a walk visited; `known` false where the pass cannot
    // stand for extract_type (walks::extract_type).
    struct Found {
        nb::object expr, placeholders, decisions;
        bool known;
    };
    std::unordered_map<PyObject*, Found> found;

    // What the native sessions learn of the compilation's index map, handed
    // from one to the next; empty (no map) until the driver makes the map.
    tt::native::IndexScope indexes;
};

// fn(args...), `fn` being what one of the module's names holds. While that
// is this module's own `Entry` and there is a scope, `direct` runs in its
// place (counted against the recursion limit as the call is) and is handed
// the scope; anything else is called as it is, and what it calls of ours
// runs without one.
template <auto Entry, typename Direct, typename... Args>
inline nb::object call_within(CompileScope* scope, nb::handle fn, Direct direct,
                              Args... args) {
    if (scope && tt::is_native<Entry>(fn.ptr())) return tt::call_counted(direct);
    return tt::call(fn, args...);
}
