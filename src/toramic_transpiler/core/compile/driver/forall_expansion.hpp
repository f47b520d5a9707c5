// The forall expansion: a constraint (its left side minus its right side)
// or a custom penalty substituted once per combination of its forall
// clauses, natively where a session's plan runs through, and the errors of a
// combination raised again with the record's label and the combination.
#pragma once

#include <tt/substitute/session.hpp>
#include <tt/tt.hpp>

#include "compile_scope.hpp"
#include "finite_output.hpp"
#include "roots.hpp"
#include "walks.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace forall_expansion {

using tt::global;

// What the sessions of `scope` hand on, or nullptr.
inline tt::native::IndexScope* indexes_of(CompileScope* scope) {
    return scope ? &scope->indexes : nullptr;
}

// One record (constraint or penalty) prepared for its expansion: the element
// names of its forall clauses, in clause order.
inline std::vector<nb::object> element_names(nb::handle forall) {
    std::vector<nb::object> names;
    tt::for_each(forall, [&](nb::handle pair) {
        nb::object element = tt::owned(PySequence_GetItem(pair.ptr(), 0));
        names.push_back(tt::getattr(element, TT_STR("name")));
    });
    return names;
}

// "forall={'i': 3, 'j': 0}", or "" for a record without forall clauses.
// `values` is the tuple of the combination's values.
inline nb::object forall_text(const std::vector<nb::object>& names, nb::handle values) {
    nb::dict bound;
    Py_ssize_t n = std::min((Py_ssize_t)names.size(), PyTuple_GET_SIZE(values.ptr()));
    for (Py_ssize_t k = 0; k < n; ++k)
        tt::check_int(PyDict_SetItem(bound.ptr(), names[(size_t)k].ptr(),
                                     PyTuple_GET_ITEM(values.ptr(), k)));
    if (n == 0) return tt::from_utf8("");
    return tt::owned(PyUnicode_FromFormat("forall=%S", bound.ptr()));
}

enum class RecordKind { constraint, penalty };

// `prefix` (a format with one %S per argument) followed by the caught error's
// text, for a SubstituteError raised again with its place in the model.
template <typename... Args>
inline auto with_prefix(const char* format, Args... args) {
    return [=](nb::handle caught) {
        nb::object text = tt::str(caught);
        return tt::owned(PyUnicode_FromFormat(format, nb::handle(args).ptr()..., text.ptr()));
    };
}

// {combination: polynomial of `expr`} over the combinations of `forall`. A
// SubstituteError of one combination is raised again with the record's label
// and the combination's values, the caught error as its cause; the label
// stands once in the message.
inline nb::object expand(CompileScope* scope, RecordKind kind, nb::handle label,
                         nb::handle forall, nb::handle expr, nb::handle data,
                         nb::handle var_map) {
    nb::object result = nb::dict();
    std::vector<nb::object> names = element_names(forall);
    nb::object indices = tt::getattr(data, TT_STR("indices"));
    bool plain_indices = PyDict_CheckExact(indices.ptr());
    nb::object error_class = global(TT_STR("SubstituteError"));

    // A failure of the expansion itself has no combination to name: a
    // constraint's is labelled, a penalty's passes as it is.
    auto expansion_failed = [&]() {
        if (kind == RecordKind::constraint)
            tt::reraise_as(error_class, with_prefix("In constraint `%S`: %S", label));
        tt::throw_error();
    };
    nb::object combinations;
    try {
        combinations = tt::call(global(TT_STR("unroll_forall")), forall, data);
    } catch (tt::error_already_set&) {
        expansion_failed();
    }
    // The forall's elements are bound only while its record is substituted.
    tt::SavedBindings saved(indices);
    for (const nb::object& name : names) saved.remember(name);
    nb::object it;
    try {
        it = tt::owned(PyObject_GetIter(combinations.ptr()));
    } catch (tt::error_already_set&) {
        expansion_failed();
    }
    // One native plan serves every combination; it is made at the first.
    std::unique_ptr<tt::native::Session> session;
    int root = -1;
    finite_output::OverflowWatch watch;
    // A raw loop: it lets signal handlers run, and a failure of the
    // iteration is labelled as the expansion's.
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object combination = nb::steal(raw);
        tt::signal_steps();
        // Bind the values; a tuple (what unroll_forall gives) is the key itself.
        nb::object key;
        if (PyTuple_Check(combination.ptr())) {
            key = combination;
        } else {
            key = tt::owned(PySequence_Tuple(combination.ptr()));
        }
        Py_ssize_t n = std::min((Py_ssize_t)names.size(), PyTuple_GET_SIZE(key.ptr()));
        for (Py_ssize_t k = 0; k < n; ++k) {
            PyObject* name = names[(size_t)k].ptr();
            PyObject* value = PyTuple_GET_ITEM(key.ptr(), k);
            tt::check_int(plain_indices ? PyDict_SetItem(indices.ptr(), name, value)
                                        : PyObject_SetItem(indices.ptr(), name, value));
        }
        // The place of a mistake in the output, read as the record's other
        // errors are.
        auto place = [&] {
            nb::object where = forall_text(names, key);
            return tt::owned(PyUnicode_FromFormat(kind == RecordKind::constraint
                                                      ? "In constraint `%S` %U"
                                                      : "In penalty `%S` %U",
                                                  label.ptr(), where.ptr()));
        };
        bool native;
        PyObject* poly = watch.run(
            [&] {
                if (!session) {
                    session = std::make_unique<tt::native::Session>(var_map, data,
                                                                     indexes_of(scope));
                    root = session->plan(expr);
                }
                return roots::substitute(*session, root, expr, var_map, data, native);
            },
            place, expr, data);
        if (!poly) {
            finite_output::check_refused(place, expr, data);
            auto message = [&](nb::handle caught) {
                nb::object where = forall_text(names, key);
                return with_prefix(kind == RecordKind::constraint ? "In constraint `%S` %S: %S"
                                                                  : "In penalty `%S` %S: %S",
                                   label, where)(caught);
            };
            tt::reraise_as(error_class, message, /*as_cause=*/true);
        }
        nb::object held = nb::steal(poly);
        if (!native) finite_output::check_finite_numbers(held, place, expr, data);
        tt::check_int(PyDict_SetItem(result.ptr(), key.ptr(), poly));
    }
    if (PyErr_Occurred()) expansion_failed();
    saved.restore();
    return result;
}

inline nb::object constraint_substitute(CompileScope* scope, nb::handle constraint,
                                        nb::handle data, nb::handle var_map) {
    nb::object label = tt::getattr(constraint, TT_STR("name"));
    nb::object forall = tt::getattr(constraint, TT_STR("forall"));
    nb::object condition = tt::getattr(constraint, TT_STR("condition"));
    nb::object left = tt::getattr(condition, TT_STR("left"));
    nb::object right = tt::getattr(condition, TT_STR("right"));
    // The difference reads no data, so one node serves every combination.
    nb::object difference = walks::difference(scope, constraint, left, right);
    return expand(scope, RecordKind::constraint, label, forall, difference, data, var_map);
}

inline nb::object penalty_substitute(CompileScope* scope, nb::handle penalty, nb::handle data,
                                     nb::handle var_map) {
    nb::object label = tt::getattr(penalty, TT_STR("name"));
    nb::object forall = tt::getattr(penalty, TT_STR("forall"));
    nb::object expression = tt::getattr(penalty, TT_STR("expression"));
    return expand(scope, RecordKind::penalty, label, forall, expression, data, var_map);
}

inline nb::object constraint_substitute_entry(nb::handle constraint, nb::handle data,
                                              nb::handle var_map) {
    return constraint_substitute(nullptr, constraint, data, var_map);
}

inline nb::object penalty_substitute_entry(nb::handle penalty, nb::handle data,
                                           nb::handle var_map) {
    return penalty_substitute(nullptr, penalty, data, var_map);
}

}  // namespace forall_expansion
