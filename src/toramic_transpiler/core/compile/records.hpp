// The walk over the records of a problem (constraints or penalty terms, of
// the modelling library or converted) that the checks before substitution
// share.
#pragma once

#include <tt/tt.hpp>

namespace records {

// `clause(element, condition)` for each forall clause of `record`, in order.
template <typename Clause>
void for_each_clause(nb::handle record, Clause&& clause) {
    nb::object clauses = tt::owned(PyObject_GetIter(tt::getattr(record, TT_STR("forall")).ptr()));
    while (PyObject* raw_clause = PyIter_Next(clauses.ptr())) {
        nb::object entry = nb::steal(raw_clause);
        nb::object element = tt::owned(PySequence_GetItem(entry.ptr(), 0));
        nb::object condition = tt::owned(PySequence_GetItem(entry.ptr(), 1));
        clause(element, condition);
    }
    if (PyErr_Occurred()) tt::throw_error();
}

// For each record of the mapping `records`, in order: `clause(element,
// condition)` for each of its forall clauses, then `done(record)`.
template <typename Clause, typename Done>
void for_each(nb::handle records, Clause&& clause, Done&& done) {
    nb::object values = tt::call_method(records, TT_STR("values"));
    tt::for_each(values, [&](nb::handle record) {
        for_each_clause(record, clause);
        done(record);
    });
}

}  // namespace records
