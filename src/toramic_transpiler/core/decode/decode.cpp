// dict_to_record: solutions keyed by variable index become the modelling
// library's record, each solution read back as values by label and
// subscript tuple, with the values that the compilation fixed.
#include <tt/tt.hpp>
#include <tt/binding/unpack.hpp>

namespace {

using tt::global;

// {label: {subscripts: value}} of one solution: every variable of the index
// map in its order (0 where the solution lacks its index), then the fixed
// values of subscripts the index map does not hold.
nb::object solution_by_label(nb::handle solution, nb::handle var_map, nb::handle fixed) {
    nb::dict result;
    tt::for_each(tt::items_of(var_map), [&](nb::handle item) {
        auto [label, per_subscript] = tt::unpack<2>(item);
        nb::dict values;
        tt::set_item(result, label, values);
        tt::for_each(tt::items_of(per_subscript), [&](nb::handle entry) {
            auto [subscripts, index] = tt::unpack<2>(entry);
            tt::signal_steps();
            PyObject* found = PyDict_GetItemWithError(solution.ptr(), index.ptr());
            if (!found && PyErr_Occurred()) tt::throw_error();
            nb::object value = found ? nb::borrow(found) : nb::object(nb::int_(0));
            tt::set_item(values, subscripts, value);
        });
    });

    tt::for_each(tt::items_of(fixed), [&](nb::handle item) {
        auto [label, per_subscript] = tt::unpack<2>(item);
        nb::dict fresh;
        PyObject* got = PyDict_SetDefault(result.ptr(), label.ptr(), fresh.ptr());
        if (!got) tt::throw_error();
        nb::object values = nb::borrow(got);
        tt::for_each(tt::items_of(per_subscript), [&](nb::handle entry) {
            auto [subscripts, value] = tt::unpack<2>(entry);
            tt::signal_steps();
            if (!PyDict_SetDefault(values.ptr(), subscripts.ptr(), value.ptr()))
                tt::throw_error();
        });
    });
    return result;
}

nb::object dict_to_record(nb::handle results, nb::handle compiled_form) {
    tt::check_list_arg(results, "results");
    nb::object var_map = tt::getattr(tt::getattr(compiled_form, TT_STR("var_map")),
                                     TT_STR("var_map"));
    nb::object fixed = tt::getattr(tt::getattr(compiled_form, TT_STR("data")),
                                   TT_STR("fixed_variables"));
    nb::list solutions, occurrences;
    nb::object one = nb::int_(1);
    for (tt::SequenceWalk walk(results); walk.next();) {
        nb::handle solution = walk.item();
        if (!PyDict_CheckExact(solution.ptr()))
            tt::raise_format(PyExc_TypeError, "Expected dict, got %.200s",
                             Py_TYPE(solution.ptr())->tp_name);
        solutions.append(solution_by_label(solution, var_map, fixed));
        occurrences.append(one);
    }
    nb::object record = tt::getattr(global(TT_STR("tq")), TT_STR("Record"));
    return tt::call_kw(record, TT_NAMES("solution", "num_occurrences"), solutions, occurrences);
}

constexpr const char* kDoc =
    "The record of `results`, solutions as maps from variable index to "
    "value: `solution` holds, per solution, a dict from every decision-"
    "variable label of the compiled instance to a dict from subscript tuple "
    "to value (an index the solution lacks reads 0; values that the "
    "compilation fixed are added), and `num_occurrences` a 1 per solution.";

}  // namespace

TT_MODULE(decode, m) {
    m.attr("tq") = tt::import("toramic");
    tt::bind_from(m, "toramic_transpiler.core", "CompiledInstance");
    tt::def<dict_to_record>(m, "dict_to_record",
                            {{"results", "list[dict[int, int | float]]"},
                             {"compiled_form", "CompiledInstance"}},
                            {.returns = "tq.Record", .doc = kDoc});
}
