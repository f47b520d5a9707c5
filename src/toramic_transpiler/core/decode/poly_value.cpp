// poly_value: the value of one polynomial at an assignment of values to
// decision-variable indices; an index the assignment lacks counts as 0.
#include "value.hpp"

namespace {

nb::object _poly_value_entry(nb::handle deci_var, nb::handle subs_expr) {
    tt::check_dict_arg(deci_var, "deci_var");
    return tt::value::value_of(deci_var, subs_expr);
}

nb::object poly_value_entry(nb::handle deci_var, nb::handle subs_expr) {
    tt::check_dict_arg(deci_var, "deci_var");
    nb::object impl = tt::global(TT_STR("_poly_value"));
    if (tt::is_native<_poly_value_entry>(impl.ptr()))
        return _poly_value_entry(deci_var, subs_expr);
    return tt::call(impl, deci_var, subs_expr);
}

constexpr const char* kPolyValueDoc =
    "The value of the polynomial `subs_expr` at the assignment `deci_var` "
    "(variable index to value): its constant plus, for every term, the "
    "coefficient times 1.0 times the values of the term's indices, summed "
    "from the left in term order. An index missing from `deci_var` counts "
    "as 0. A polynomial without terms gives its constant itself.";

constexpr const char* kImplDoc =
    "Computes poly_value(deci_var, subs_expr); `deci_var` must be a dict.";

}  // namespace

TT_MODULE(poly_value, m) {
    tt::import("toramic_transpiler.core.substitute");

    auto params = [] {
        return std::vector<tt::Param>{{"deci_var", "dict[int, int | float]"},
                                      {"subs_expr", "SubstitutedExpression"}};
    };
    tt::def<poly_value_entry>(m, "poly_value", params(),
                              {.returns = "float", .doc = kPolyValueDoc});
    tt::def<_poly_value_entry>(m, "_poly_value", params(),
                               {.returns = "float", .doc = kImplDoc});
}
