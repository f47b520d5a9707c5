// The walk over the forall clauses of a problem's records (constraints or
// penalty terms, of the modelling library or converted) that the checks
// before substitution share: convert_to_nodes' (declarations.hpp) and the
// driver's (driver/placeholder_data.hpp).
#pragma once

#include <tt/tt.hpp>

namespace records {

// `clause(element, condition)` for each forall clause of `record`, in order.
template <typename Clause>
void for_each_clause(nb::handle record, Clause&& clause) {
    tt::for_each(tt::getattr(record, TT_STR("forall")), [&](nb::handle entry) {
        nb::object element = tt::owned(PySequence_GetItem(entry.ptr(), 0));
        nb::object condition = tt::owned(PySequence_GetItem(entry.ptr(), 1));
        clause(element, condition);
    });
}

// for_each_clause over every record of the mapping `records`, in order.
template <typename Clause>
void for_each_clause_of_all(nb::handle records, Clause&& clause) {
    nb::object values = tt::call_method(records, TT_STR("values"));
    tt::for_each(values, [&](nb::handle record) { for_each_clause(record, clause); });
}

}  // namespace records
