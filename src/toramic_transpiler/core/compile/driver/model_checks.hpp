// The checks of a model's sizes and of the caller's fixed values, made
// before anything is substituted: every decision variable's sizes are whole
// numbers, 0 or more, and every fixed value lies within its variable's shape
// and domain.
#pragma once

#include <tt/rules/model.hpp>
#include <tt/tt.hpp>
#include <tt/binding/unpack.hpp>

#include "../fixed_values.hpp"
#include "../index_maps.hpp"
#include "../node_classes.hpp"
#include "compile_scope.hpp"
#include "placeholder_data.hpp"
#include "walks.hpp"

namespace model_checks {

// {name: sizes} of the decision variables of `variables` ({name: node}),
// each size checked (a whole number, 0 or more).
inline nb::object shapes_of(nb::handle variables, nb::handle data) {
    nb::object number = node_classes::from_global(TT_STR("Number"));
    nb::dict shapes;
    // One throwaway map for every entry: shape entries allocate nothing in
    // the compilation's map.
    nb::object empty_var_map = index_maps::empty(tt::global(TT_STR("IndexMap")));
    tt::for_each(tt::call_method(variables, TT_STR("items")), [&](nb::handle entry) {
        auto [name, node] = tt::unpack<2>(entry);
        nb::object sizes = tt::shape_sizes(
            node,
            [&](nb::handle axis) {
                nb::object poly =
                    tt::call_method(axis, TT_STR("substitute"), empty_var_map, data);
                return tt::getattr(poly, TT_STR("constant"));
            },
            [&](nb::handle axis) { return Py_IS_TYPE(axis.ptr(), (PyTypeObject*)number.ptr()); });
        tt::set_item(shapes, name, sizes);
    });
    return shapes;
}

inline nb::object eval_deci_var_shape(CompileScope* scope, nb::handle problem,
                                      nb::handle data) {
    return shapes_of(walks::decision_variables_within(scope, problem), data);
}

inline nb::object eval_deci_var_shape_entry(nb::handle problem, nb::handle data) {
    return eval_deci_var_shape(nullptr, problem, data);
}

// The caller's fixed values against every decision variable of the model,
// those read only by forall clauses included.
inline void check_fixed_values(CompileScope* scope, nb::handle problem, nb::handle fixed,
                               nb::handle shapes, nb::handle data) {
    nb::object variables = walks::decision_variables_within(scope, problem);
    nb::dict extra;
    nb::object in_forall =
        placeholder_data::forall_nodes(problem, TT_STR("DecisionVariable"));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(in_forall.ptr()); ++k) {
        nb::handle node = PyList_GET_ITEM(in_forall.ptr(), k);
        nb::object name = tt::getattr(node, TT_STR("name"));
        int known = PyDict_Contains(variables.ptr(), name.ptr());
        tt::check_int(known);
        if (!known) tt::check_int(PyDict_SetItem(extra.ptr(), name.ptr(), node.ptr()));
    }
    nb::object all_shapes = nb::borrow(shapes);
    if (PyDict_GET_SIZE(extra.ptr())) {
        all_shapes = tt::owned(PyDict_Copy(shapes.ptr()));
        tt::check_int(PyDict_Update(all_shapes.ptr(), shapes_of(extra, data).ptr()));
        tt::check_int(PyDict_Update(variables.ptr(), extra.ptr()));
    }
    fixed_values::check_within_shape_and_domain(fixed, variables, all_shapes, data,
                                                index_maps::empty(tt::global(TT_STR("IndexMap"))),
                                                /*warn_unknown=*/true);
}

}  // namespace model_checks
