// The roots of a compilation (its objective, or one combination of a
// record) substituted natively where a session's plan runs through, else by
// name; and the objective's whole step, which compile_model and
// staged_compile share.
#pragma once

#include <tt/substitute/session.hpp>
#include <tt/tt.hpp>

#include "finite_output.hpp"

namespace roots {

// expr.substitute(var_map, data): natively when the session planned it and
// the plan runs through (`native` tells, whose results are finite), else by
// name. A new reference, or nullptr with the error set.
inline PyObject* substitute(tt::native::Session& session, int root, nb::handle expr,
                            nb::handle var_map, nb::handle data, bool& native) {
    native = false;
    if (root >= 0) {
        nb::object poly = session.run(root);
        native = poly.is_valid();
        if (poly.is_valid()) return poly.release().ptr();
        if (PyErr_Occurred()) return nullptr;
    }
    PyObject* argv[] = {expr.ptr(), var_map.ptr(), data.ptr()};
    return PyObject_VectorcallMethod(TT_STR("substitute"), argv,
                                     3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// The polynomial of `problem`'s objective, substituted under the watch for
// integer overflow by a session that hands what it learns of var_map's
// indices on through `indexes` (nullptr: to none), and its numbers checked
// unless the plan ran through. On a failure, numpy's refusal of an array is
// raised again as the mistake it is; any other error is left set for
// `failed()`, which raises: compile_model names the objective in a
// SubstituteError, staged_compile lets the error pass as it is.
template <typename Failed>
inline nb::object substitute_objective(nb::handle problem, nb::handle var_map, nb::handle data,
                                       tt::native::IndexScope* indexes, Failed failed) {
    nb::object node = tt::getattr(problem, TT_STR("objective"));
    auto place = [] { return tt::from_utf8("In objective"); };
    bool native = false;
    finite_output::OverflowWatch watch;
    PyObject* poly = watch.run(
        [&] {
            tt::native::Session session(var_map, data, indexes);
            return substitute(session, session.plan(node), node, var_map, data, native);
        },
        place, node, data);
    if (!poly) {
        finite_output::check_refused(place, node, data);
        failed();
    }
    nb::object objective = nb::steal(poly);
    if (!native) finite_output::check_finite_numbers(objective, place, node, data);
    return objective;
}

}  // namespace roots
