// The plain constraints of a model (such as x[0] == 1) taken out as fixed
// values: merged into the problem data's fixed values, the caller's winning,
// with a warning where they differ, and an error where two such constraints
// fix one subscript to different values.
#pragma once

#include <tt/rules/model.hpp>
#include <tt/tt.hpp>
#include <tt/binding/unpack.hpp>

namespace fixed_from_plain {

using tt::global;

// convert_to_fixed_vars as this module bound it: its dicts are fresh and
// nobody else holds them, so merging them may wait.
inline nb::handle g_own_convert;

// The values each variable's plain constraints fix, kept apart until the end.
// Merged at once, constraint k's dict would take in everything fixed before
// it (a value already there wins, and comes after k's own subscripts), which
// copies the whole history per constraint. Kept apart: `merged` holds each
// subscript's first value, `chain` the caller's dict and then every
// constraint's dict in order; settle() gives the last dict of the chain
// exactly what the copies would have given it.
struct DeferredMerge {
    nb::dict merged_of;  // var -> {subscripts: first value}
    nb::dict chain_of;   // var -> [caller's dict?, dict of constraint 1, ...]

    // `existing` is fixed[var] before `values` takes its place, or invalid.
    void add(nb::handle var, nb::handle existing, nb::handle values) {
        nb::object merged = tt::lookup(merged_of, var);
        nb::object chain = tt::lookup(chain_of, var);
        if (!merged.is_valid()) {
            merged = nb::dict();
            chain = nb::list();
            if (existing.is_valid()) {
                tt::check_int(PyDict_Update(merged.ptr(), existing.ptr()));
                tt::check_int(PyList_Append(chain.ptr(), existing.ptr()));
            }
            tt::check_int(PyDict_SetItem(merged_of.ptr(), var.ptr(), merged.ptr()));
            tt::check_int(PyDict_SetItem(chain_of.ptr(), var.ptr(), chain.ptr()));
        }
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(values.ptr(), &pos, &key, &value))
            if (!PyDict_SetDefault(merged.ptr(), key, value)) tt::throw_error();
        tt::check_int(PyList_Append(chain.ptr(), values.ptr()));
    }

    // The first value of `subscripts` for `var` (invalid when none).
    nb::object first(nb::handle var, nb::handle subscripts) {
        nb::object merged = tt::lookup(merged_of, var);
        return merged.is_valid() ? tt::lookup(merged, subscripts) : nb::object();
    }

    void settle() {
        Py_ssize_t pos = 0;
        PyObject *var, *chain;
        while (PyDict_Next(chain_of.ptr(), &pos, &var, &chain)) {
            Py_ssize_t n = PyList_GET_SIZE(chain);
            if (n < 2) continue;
            PyObject* merged = PyDict_GetItemWithError(merged_of.ptr(), var);
            if (!merged) tt::throw_error();
            PyObject* last = PyList_GET_ITEM(chain, n - 1);
            // The last dict's own subscripts keep their place and take the
            // first value; then the others' in order from the latest.
            nb::object own = tt::owned(PyDict_Keys(last));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(own.ptr()); ++i) {
                PyObject* key = PyList_GET_ITEM(own.ptr(), i);
                PyObject* value = PyDict_GetItemWithError(merged, key);
                if (!value) tt::throw_error();
                tt::check_int(PyDict_SetItem(last, key, value));
            }
            for (Py_ssize_t j = n - 2; j >= 0; --j) {
                nb::handle earlier = PyList_GET_ITEM(chain, j);
                Py_ssize_t at = 0;
                PyObject *key, *ignored;
                while (PyDict_Next(earlier.ptr(), &at, &key, &ignored)) {
                    int had = PyDict_Contains(last, key);
                    tt::check_int(had);
                    if (had) continue;
                    PyObject* value = PyDict_GetItemWithError(merged, key);
                    if (!value) tt::throw_error();
                    tt::check_int(PyDict_SetItem(last, key, value));
                }
            }
        }
        PyDict_Clear(chain_of.ptr());
    }

    // On an error, the caller's dict reads as if every value had been merged
    // at once; then the error goes on.
    [[noreturn]] void settle_raising() {
        nb::object raised = nb::steal(PyErr_GetRaisedException());
        settle();
        PyErr_SetRaisedException(raised.release().ptr());
        tt::throw_error();
    }
};

// When a plain constraint fixes `var` at `subscripts` to another value than
// the caller did (seen[subscripts]), the caller's value wins and the
// constraint, taken out of the model, is never checked: the text of a
// warning that says so goes to `texts`.
inline void note_overruled(nb::handle label, nb::handle var, nb::handle subscripts,
                           nb::handle seen, nb::handle values, nb::handle texts) {
    nb::object given = tt::owned(PyObject_GetItem(seen.ptr(), subscripts.ptr()));
    nb::object fixed = tt::owned(PyObject_GetItem(values.ptr(), subscripts.ptr()));
    int same = PyObject_RichCompareBool(given.ptr(), fixed.ptr(), Py_EQ);
    tt::check_int(same);
    if (same) return;
    nb::object element = tt::element_text(var, subscripts);
    nb::object text = tt::owned(PyUnicode_FromFormat(
        "Constraint `%S` fixes %U to %R, but fixed_variables fixes it to %R; the value of "
        "fixed_variables is used, and `%S` is not checked.",
        label.ptr(), element.ptr(), tt::shown(fixed).ptr(), tt::shown(given).ptr(),
        label.ptr()));
    tt::check_int(PyList_Append(texts.ptr(), text.ptr()));
}

// The values the plain constraints fix, merged into data.fixed_variables (a
// value already there wins, subscript by subscript), and the constraints
// that are not plain. Two plain constraints that fix one subscript to
// different values make the model infeasible: SubstituteError.
inline nb::object fixed_vars_from_plain_constraint(nb::handle problem, nb::handle problem_data) {
    nb::object fixed = tt::getattr(problem_data, TT_STR("fixed_variables"));
    nb::dict remaining;
    // label -> {subscripts: constraint label} for the values that plain
    // constraints fixed (not the caller).
    nb::dict fixed_by;
    nb::object convert = global(TT_STR("convert_to_fixed_vars"));

    // Merging waits only where nothing but this function sees the dicts.
    bool defer = convert.ptr() == g_own_convert.ptr() && PyDict_CheckExact(fixed.ptr());
    if (defer) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (defer && PyDict_Next(fixed.ptr(), &pos, &key, &value))
            defer = PyDict_CheckExact(value);
    }
    DeferredMerge deferred;
    // Texts of the warnings, given once the merge is done.
    nb::object warnings = tt::owned(PyList_New(0));

    try {
        nb::object constraints = tt::getattr(problem, TT_STR("constraints"));
        tt::for_each(tt::call_method(constraints, TT_STR("items")), [&](nb::handle entry) {
            auto [label, constraint] = tt::unpack<2>(entry);
            nb::object found = tt::call(convert, constraint, problem_data);
            if (found.is_none()) {
                tt::set_item(remaining, label, constraint);
                return;
            }
            nb::object pairs = tt::owned(PySequence_List(
                tt::call_method(found, TT_STR("items")).ptr()));
            Py_ssize_t n = PyList_GET_SIZE(pairs.ptr());

            // Conflicts first, so that nothing is merged from a failing constraint.
            for (Py_ssize_t i = 0; i < n; ++i) {
                auto [var, values] = tt::unpack<2>(PyList_GET_ITEM(pairs.ptr(), i));
                nb::object sources = tt::lookup(fixed_by, var);
                if (!sources.is_valid()) continue;
                nb::object existing;
                if (!defer) existing = tt::owned(PyObject_GetItem(fixed.ptr(), var.ptr()));
                tt::for_each(tt::call_method(values, TT_STR("items")), [&](nb::handle pair) {
                    auto [subscripts, value] = tt::unpack<2>(pair);
                    nb::object source = tt::lookup(sources, subscripts);
                    if (!source.is_valid()) return;
                    nb::object first =
                        defer ? deferred.first(var, subscripts)
                              : tt::owned(PyObject_GetItem(existing.ptr(), subscripts.ptr()));
                    if (tt::equals(first, value)) return;
                    nb::object message = tt::owned(PyUnicode_FromFormat(
                        "Constraints `%S` and `%S` fix variable `%S` at %R to different "
                        "values (%R and %R); the model is infeasible.",
                        source.ptr(), label.ptr(), var.ptr(), subscripts.ptr(), first.ptr(),
                        value.ptr()));
                    tt::raise_with(global(TT_STR("SubstituteError")), message);
                });
            }

            for (Py_ssize_t i = 0; i < n; ++i) {
                auto [var, values] = tt::unpack<2>(PyList_GET_ITEM(pairs.ptr(), i));
                // Our convert_to_fixed_vars gives fresh dicts; anything else
                // is merged at once.
                if (defer && !PyDict_CheckExact(values.ptr())) {
                    deferred.settle();
                    defer = false;
                }
                int present = PySequence_Contains(fixed.ptr(), var.ptr());
                tt::check_int(present);
                // Subscripts this constraint fixes that nothing fixed before.
                nb::object sources = tt::lookup(fixed_by, var);
                if (!sources.is_valid()) sources = nb::dict();
                nb::object existing, seen;
                if (present) existing = tt::owned(PyObject_GetItem(fixed.ptr(), var.ptr()));
                if (present) seen = defer ? tt::lookup(deferred.merged_of, var) : existing;
                if (!seen.is_valid()) seen = existing;
                tt::for_each(tt::call_method(values, TT_STR("keys")), [&](nb::handle subscripts) {
                    if (present) {
                        int had = PySequence_Contains(seen.ptr(), subscripts.ptr());
                        tt::check_int(had);
                        // Not fixed by a plain constraint before: the caller's value.
                        if (had && !tt::lookup(sources, subscripts).is_valid())
                            note_overruled(label, var, subscripts, seen, values, warnings);
                        if (had) return;
                    }
                    tt::set_item(sources, subscripts, label);
                });
                tt::set_item(fixed_by, var, sources);

                if (defer)
                    deferred.add(var, existing, values);
                else if (present)
                    tt::call_method(values, TT_STR("update"), existing);
                tt::check_int(PyObject_SetItem(fixed.ptr(), var.ptr(), values.ptr()));
            }
        });
    } catch (tt::error_already_set&) {
        deferred.settle_raising();
    } catch (nb::python_error& error) {
        error.restore();
        deferred.settle_raising();
    }
    deferred.settle();
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(warnings.ptr()); ++k)
        tt::warn_user(PyList_GET_ITEM(warnings.ptr(), k));
    return tt::owned(PyTuple_Pack(2, fixed.ptr(), remaining.ptr()));
}

inline nb::object fixed_vars_entry(nb::handle problem, nb::handle problem_data) {
    return fixed_vars_from_plain_constraint(problem, problem_data);
}

}  // namespace fixed_from_plain
