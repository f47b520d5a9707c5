// Higher-order expression trees: leaves hold polynomials, inner nodes are sums,
// products and integer powers of subtrees. add_coeff and mul_coeff combine two
// polynomials given as (coefficient dictionary, constant) pairs.
#include <tt/tt.hpp>

namespace {

nb::handle g_zero_f;  // the float 0.0, module lifetime

bool is_zero(nb::handle value) {
    PyObject* v = value.ptr();
    if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v) == 0.0;
    return tt::equals(value, g_zero_f);
}

// dict[key] = value + dict.get(key) (value alone when absent), or the sum
// the other way round when `stored_first`.
void accumulate(PyObject* dict, PyObject* key, nb::handle value, bool stored_first) {
    PyObject* stored = PyDict_GetItemWithError(dict, key);
    if (!stored) {
        if (PyErr_Occurred()) tt::throw_error();
        tt::set_item(dict, key, value);
        return;
    }
    nb::object held = nb::borrow(stored);
    nb::object sum = stored_first ? tt::owned(PyNumber_Add(held.ptr(), value.ptr()))
                                  : tt::owned(PyNumber_Add(value.ptr(), held.ptr()));
    tt::set_item(dict, key, sum);
}

// The key of the product of two monomials over bits: their indices sorted,
// each once (a bit times itself is the bit).
nb::object product_key(nb::handle k1, nb::handle k2) {
    nb::object joined = tt::owned(PySequence_List(k1.ptr()));
    nb::object second = tt::owned(PySequence_List(k2.ptr()));
    tt::check_int(PyList_SetSlice(joined.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, second.ptr()));
    return tt::sorted_unique_key(joined);
}

nb::object pair(nb::handle coeff, nb::handle constant) {
    return tt::owned(PyTuple_Pack(2, coeff.ptr(), constant.ptr()));
}

// ---------------------------------------------------------------- algorithms

nb::object add_coeff(nb::handle coeff1, nb::handle constant1, nb::handle coeff2,
                     nb::handle constant2) {
    nb::object result = tt::owned(PyDict_Copy(coeff1.ptr()));
    for (auto& [key, value] : tt::item_pairs(coeff2)) {
        tt::signal_steps();
        accumulate(result.ptr(), key.ptr(), value, true);
    }
    nb::object constant = tt::owned(PyNumber_Add(constant1.ptr(), constant2.ptr()));
    return pair(result, constant);
}

// The product as SubstitutedExpression.mul forms it (the constants' shares
// under the operands' own keys, then every pair of terms), except that a
// product key holds each bit once.
nb::object mul_coeff(nb::handle coeff1, nb::handle constant1, nb::handle coeff2,
                     nb::handle constant2) {
    auto first = tt::item_pairs(coeff1);
    auto second = tt::item_pairs(coeff2);
    nb::dict result;
    if (!is_zero(constant1)) {
        for (auto& [key, value] : second) {
            nb::object term = tt::owned(PyNumber_Multiply(value.ptr(), constant1.ptr()));
            tt::set_item(result, key, term);
        }
    }
    if (!is_zero(constant2)) {
        for (auto& [key, value] : first) {
            nb::object term = tt::owned(PyNumber_Multiply(value.ptr(), constant2.ptr()));
            accumulate(result.ptr(), key.ptr(), term, false);
        }
    }
    for (auto& [key1, value1] : first) {
        tt::signal_steps(second.size());
        for (auto& [key2, value2] : second) {
            nb::object term = tt::owned(PyNumber_Multiply(value1.ptr(), value2.ptr()));
            accumulate(result.ptr(), product_key(key1, key2).ptr(), term, true);
        }
    }
    nb::object constant = tt::owned(PyNumber_Multiply(constant1.ptr(), constant2.ptr()));
    return pair(result, constant);
}

// ------------------------------------------------------------------ entries

nb::object add_coeff_entry(nb::handle coeff1, nb::handle constant1, nb::handle coeff2,
                           nb::handle constant2) {
    tt::check_dict_arg(coeff1, "coeff1");
    tt::check_dict_arg(coeff2, "coeff2");
    return add_coeff(coeff1, constant1, coeff2, constant2);
}

nb::object mul_coeff_entry(nb::handle coeff1, nb::handle constant1, nb::handle coeff2,
                           nb::handle constant2) {
    tt::check_dict_arg(coeff1, "coeff1");
    tt::check_dict_arg(coeff2, "coeff2");
    return mul_coeff(coeff1, constant1, coeff2, constant2);
}

std::vector<tt::Param> pair_params() {
    const char* coeff = "dict[tuple[int, ...], float]";
    return {{"coeff1", coeff}, {"constant1", "float"}, {"coeff2", coeff}, {"constant2", "float"}};
}

constexpr const char* kPairResult = "tuple[dict[tuple[int, ...], float], float]";

}  // namespace

TT_MODULE(deep_substitute, m) {
    g_zero_f = tt::owned(PyFloat_FromDouble(0.0)).release();
    nb::object dataclass = tt::import("dataclasses").attr("dataclass");

    tt::ClassBuilder tree(m, "HigherSubstitutedExprTree");
    tree.attr("__doc__", nb::str("Base of the nodes of a higher-order expression tree."));
    nb::object tree_cls = tree.make();
    m.attr("HigherSubstitutedExprTree") = tree_cls;
    nb::object bases = nb::make_tuple(tree_cls);

    tt::ClassBuilder node(m, "SubsExprNode");
    node.attr("__doc__", nb::str("Leaf of a tree: a polynomial over decision-variable indices."));
    node.field("expr", "SubstitutedExpression");
    m.attr("SubsExprNode") = node.make_dataclass(dataclass, bases);

    tt::ClassBuilder add(m, "SubsExprAdd");
    add.attr("__doc__", nb::str("Sum of the operand trees."));
    add.field("operands", "list[HigherSubstitutedExprTree]");
    m.attr("SubsExprAdd") = add.make_dataclass(dataclass, bases);

    tt::ClassBuilder mul(m, "SubsExprMul");
    mul.attr("__doc__", nb::str("Product of the operand trees."));
    mul.field("operands", "list[HigherSubstitutedExprTree]");
    m.attr("SubsExprMul") = mul.make_dataclass(dataclass, bases);

    tt::ClassBuilder power(m, "SubsExprPower");
    power.attr("__doc__", nb::str("The operand tree raised to a non-negative integer power."));
    power.field("operand", "HigherSubstitutedExprTree").field("power", "int");
    m.attr("SubsExprPower") = power.make_dataclass(dataclass, bases);

    tt::def<add_coeff_entry>(m, "add_coeff", pair_params(),
                             {.returns = kPairResult,
                              .doc = "The sum of two polynomials given as coefficient "
                                     "dictionaries and constants, as a new pair."});
    tt::def<mul_coeff_entry>(m, "mul_coeff", pair_params(),
                             {.returns = kPairResult,
                              .doc = "The product of two polynomials given as coefficient "
                                     "dictionaries and constants, as a new pair. The "
                                     "variables are bits: a product key holds the "
                                     "indices of both keys sorted, each once."});
}
