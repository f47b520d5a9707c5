// The value of a polynomial at an assignment of variable values, by the
// interpreter's arithmetic. Shared by poly_value, which offers it, and
// evaluate, which falls back to it whenever its prepared path cannot be taken.
#pragma once

#include <tt/tt.hpp>
#include <tt/binding/unpack.hpp>

#include <cstdint>

namespace tt::value {

constexpr long long kExactIntLimit = 1LL << 53;

// An exact float, or an exact int or bool that a double holds without
// rounding. The interpreter's float arithmetic with such an operand is
// plain double arithmetic, and its result is an exact float.
inline bool plain_number(PyObject* obj, double& out) {
    if (PyFloat_CheckExact(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    if (PyLong_CheckExact(obj) || PyBool_Check(obj)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (overflow || v > kExactIntLimit || v < -kExactIntLimit) return false;
        out = (double)v;
        return true;
    }
    return false;
}

inline PyObject* int_zero() {
    static PyObject* zero = PyLong_FromLong(0);
    return zero;
}

// A number being accumulated: a C double while it is an exact float, an
// object otherwise. An object given to it is handed back as it is until
// arithmetic replaces it.
class Number {
public:
    explicit Number(nb::object obj) { set(std::move(obj)); }
    explicit Number(double v) : value_(v), native_(true) {}

    void set(nb::object obj) {
        native_ = PyFloat_CheckExact(obj.ptr());
        if (native_) value_ = PyFloat_AS_DOUBLE(obj.ptr());
        obj_ = std::move(obj);
    }
    bool native() const { return native_; }
    double value() const { return value_; }
    void set_value(double v) {
        value_ = v;
        native_ = true;
        obj_.reset();
    }
    nb::object object() {
        if (!obj_.is_valid()) obj_ = owned(PyFloat_FromDouble(value_));
        return obj_;
    }

private:
    nb::object obj_;
    double value_ = 0.0;
    bool native_ = false;
};

// deci_var.get(index, 0), as a new reference.
inline nb::object lookup(nb::handle deci_var, nb::handle index) {
    PyObject* found = PyDict_GetItemWithError(deci_var.ptr(), index.ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw_error();
    return nb::borrow(int_zero());
}

// term_value = term_value * value, for each index of `key`; starts at 1.0.
inline void multiply_key(nb::handle deci_var, nb::handle key, Number& term) {
    auto step = [&](nb::handle index) {
        nb::object v = lookup(deci_var, index);
        double dv;
        if (term.native() && plain_number(v.ptr(), dv)) term.set_value(term.value() * dv);
        else term.set(owned(PyNumber_Multiply(term.object().ptr(), v.ptr())));
    };
    if (PyTuple_CheckExact(key.ptr())) {
        nb::object held = nb::borrow(key);  // a tuple cannot change under us
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key.ptr()); ++i)
            step(PyTuple_GET_ITEM(key.ptr(), i));
        return;
    }
    for_each(key, [&](nb::handle index) {
        step(index);
        signal_steps();  // an endless key
    });
}

// constant + sum(coefficient * (1.0 * x(i1) * ... * x(in))), term by term
// from the left, for the already read `constant` and `coeff` fields.
inline nb::object value_from(nb::handle deci_var, nb::handle constant, nb::handle coeff) {
    Number result{nb::borrow(constant)};
    nb::object items = call_method(coeff, TT_STR("items"));
    tt::for_each(items, [&](nb::handle item) {
        auto [key, coefficient] = unpack<2>(item);
        signal_steps();
        Number term{1.0};
        multiply_key(deci_var, key, term);
        double c, r;
        if (term.native() && plain_number(coefficient.ptr(), c)) {
            double product = c * term.value();
            if (result.native()) {
                result.set_value(result.value() + product);
            } else if (plain_number(result.object().ptr(), r)) {
                result.set_value(r + product);
            } else {
                nb::object p = owned(PyFloat_FromDouble(product));
                result.set(owned(PyNumber_Add(result.object().ptr(), p.ptr())));
            }
        } else {
            nb::object product =
                owned(PyNumber_Multiply(coefficient.ptr(), term.object().ptr()));
            result.set(owned(PyNumber_Add(result.object().ptr(), product.ptr())));
        }
    });
    return result.object();
}

// The value of `subs_expr` at `deci_var`; `constant` is read before `coeff`.
inline nb::object value_of(nb::handle deci_var, nb::handle subs_expr) {
    nb::object constant = getattr(subs_expr, TT_STR("constant"));
    nb::object coeff = getattr(subs_expr, TT_STR("coeff"));
    return value_from(deci_var, constant, coeff);
}

}  // namespace tt::value
