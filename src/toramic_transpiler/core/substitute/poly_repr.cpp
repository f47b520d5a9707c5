// SubstitutedExpression: a polynomial over decision-variable indices (terms by
// monomial key, a constant, a degree bound) with in-place addition,
// multiplication and powers, and its dictionary form.
#include <tt/tt.hpp>

#include <cmath>
#include <utility>
#include <vector>

namespace {

// Module-lifetime references, set once at load and never released.
nb::handle g_class;     // SubstitutedExpression
nb::handle g_two;       // the integer 2
nb::handle g_zero_i;    // the integer 0
nb::handle g_zero_f;    // the float 0.0

// -- number arithmetic: the interpreter's, with bit-identical float paths --

inline PyObject* num_mul(PyObject* a, PyObject* b) {
    if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b))
        return PyFloat_FromDouble(PyFloat_AS_DOUBLE(a) * PyFloat_AS_DOUBLE(b));
    return PyNumber_Multiply(a, b);
}

inline PyObject* num_iadd(PyObject* a, PyObject* b) {
    if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b))
        return PyFloat_FromDouble(PyFloat_AS_DOUBLE(a) + PyFloat_AS_DOUBLE(b));
    return PyNumber_InPlaceAdd(a, b);
}

inline bool is_zero(nb::handle constant) {
    int eq = PyObject_RichCompareBool(constant.ptr(), g_zero_f.ptr(), Py_EQ);
    if (eq < 0) tt::throw_error();
    return eq == 1;
}

// -- a snapshot of a term dictionary, with integer keys unpacked for sorting --

struct Terms {
    std::vector<nb::object> keys, values;
    std::vector<long long> flat;   // key entries, when `fast`
    std::vector<size_t> start;     // key i spans flat[start[i], start[i+1])
    bool fast = true;

    size_t size() const { return keys.size(); }

    void push(PyObject* key, PyObject* value) {
        keys.push_back(nb::borrow(key));
        values.push_back(nb::borrow(value));
        if (!fast) return;
        if (!PyTuple_CheckExact(key)) {
            fast = false;
            return;
        }
        Py_ssize_t n = PyTuple_GET_SIZE(key);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyTuple_GET_ITEM(key, i);
            int overflow = 0;
            long long v = PyLong_CheckExact(item)
                              ? PyLong_AsLongLongAndOverflow(item, &overflow)
                              : (overflow = 1, 0);
            if (overflow) {
                fast = false;
                return;
            }
            flat.push_back(v);
        }
        start.push_back(flat.size());
    }

    explicit Terms(nb::handle coeff) {
        start.push_back(0);
        if (PyDict_CheckExact(coeff.ptr())) {
            Py_ssize_t pos = 0, n = PyDict_GET_SIZE(coeff.ptr());
            keys.reserve((size_t)n);
            values.reserve((size_t)n);
            PyObject *k, *v;
            while (PyDict_Next(coeff.ptr(), &pos, &k, &v)) push(k, v);
            return;
        }
        nb::object items = tt::call_method(coeff, TT_STR("items"));
        nb::object it = tt::check(PyObject_GetIter(items.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object pair = nb::steal(raw);
            nb::object seq = tt::check(
                PySequence_Fast(pair.ptr(), "cannot unpack non-iterable object"));
            if (PySequence_Fast_GET_SIZE(seq.ptr()) != 2)
                tt::raise_format(PyExc_ValueError,
                                 "too many values to unpack (expected 2)");
            push(PySequence_Fast_GET_ITEM(seq.ptr(), 0),
                 PySequence_Fast_GET_ITEM(seq.ptr(), 1));
        }
        if (PyErr_Occurred()) tt::throw_error();
    }
};

// The ascending sort of two keys' entries together, as a new tuple.
nb::object product_key(const Terms& a, size_t i, const Terms& b, size_t j) {
    if (a.fast && b.fast) {
        size_t la = a.start[i + 1] - a.start[i];
        size_t lb = b.start[j + 1] - b.start[j];
        size_t n = la + lb;
        struct Entry { long long value; PyObject* obj; };
        Entry small[16];
        std::vector<Entry> large;
        Entry* buf = small;
        if (n > 16) {
            large.resize(n);
            buf = large.data();
        }
        PyObject* ka = a.keys[i].ptr();
        PyObject* kb = b.keys[j].ptr();
        for (size_t t = 0; t < la; ++t)
            buf[t] = {a.flat[a.start[i] + t], PyTuple_GET_ITEM(ka, t)};
        for (size_t t = 0; t < lb; ++t)
            buf[la + t] = {b.flat[b.start[j] + t], PyTuple_GET_ITEM(kb, t)};
        // Insertion sort: stable, and keys are short.
        for (size_t t = 1; t < n; ++t) {
            Entry cur = buf[t];
            size_t s = t;
            while (s > 0 && buf[s - 1].value > cur.value) {
                buf[s] = buf[s - 1];
                --s;
            }
            buf[s] = cur;
        }
        nb::object key = tt::check(PyTuple_New((Py_ssize_t)n));
        for (size_t t = 0; t < n; ++t)
            PyTuple_SET_ITEM(key.ptr(), (Py_ssize_t)t, Py_NewRef(buf[t].obj));
        return key;
    }
    nb::object joined =
        tt::check(PySequence_Concat(a.keys[i].ptr(), b.keys[j].ptr()));
    nb::object list = tt::check(PySequence_List(joined.ptr()));
    tt::check_int(PyList_Sort(list.ptr()));
    return tt::check(PyList_AsTuple(list.ptr()));
}

// target[key] += value when present (stored value on the left), else
// target[key] = value. `target` is an exact dict we built.
void accumulate(PyObject* target, PyObject* key, nb::object value) {
    Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) tt::throw_error();
    PyObject* current = _PyDict_GetItem_KnownHash(target, key, hash);
    if (current) {
        nb::object held = nb::borrow(current);
        value = tt::check(num_iadd(current, value.ptr()));
    } else if (PyErr_Occurred()) {
        tt::throw_error();
    }
    tt::check_int(_PyDict_SetItem_KnownHash(target, key, value.ptr(), hash));
}

nb::object coeff_of(nb::handle p) { return tt::getattr(p, TT_STR("coeff")); }
nb::object constant_of(nb::handle p) { return tt::getattr(p, TT_STR("constant")); }
nb::object order_of(nb::handle p) { return tt::getattr(p, TT_STR("order")); }

// ---------------------------------------------------------------- algorithms

bool is_constant(nb::handle self) {
    nb::object order = order_of(self);
    int eq = PyObject_RichCompareBool(order.ptr(), g_zero_i.ptr(), Py_EQ);
    if (eq < 0) tt::throw_error();
    if (!eq) return false;
    Py_ssize_t n = PyObject_Length(coeff_of(self).ptr());
    if (n < 0) tt::throw_error();
    return n == 0;
}

nb::object to_serializable(nb::handle self) {
    Terms terms(coeff_of(self));
    nb::object keys = tt::check(PyList_New((Py_ssize_t)terms.size()));
    nb::object values = tt::check(PyList_New((Py_ssize_t)terms.size()));
    for (size_t i = 0; i < terms.size(); ++i) {
        PyList_SET_ITEM(keys.ptr(), (Py_ssize_t)i,
                        tt::check(PySequence_List(terms.keys[i].ptr())).release().ptr());
        PyList_SET_ITEM(values.ptr(), (Py_ssize_t)i, terms.values[i].inc_ref().ptr());
    }
    nb::dict data;
    data["class"] = "SubstitutedExpression";
    data["coeff_key"] = keys;
    data["coeff_value"] = values;
    data["constant"] = constant_of(self);
    data["order"] = order_of(self);
    return data;
}

nb::object from_serializable(nb::handle cls, nb::handle data) {
    tt::check_dict_arg(data, "data");
    nb::object keys = tt::check(PyObject_GetItem(data.ptr(), TT_STR("coeff_key")));
    nb::object values = tt::check(PyObject_GetItem(data.ptr(), TT_STR("coeff_value")));
    nb::dict coeff;
    nb::object key_it = tt::check(PyObject_GetIter(keys.ptr()));
    nb::object value_it = tt::check(PyObject_GetIter(values.ptr()));
    for (;;) {
        nb::object key = nb::steal(PyIter_Next(key_it.ptr()));
        if (!key.is_valid()) break;
        nb::object value = nb::steal(PyIter_Next(value_it.ptr()));
        if (!value.is_valid()) break;
        nb::object tuple_key = tt::check(PySequence_Tuple(key.ptr()));
        tt::check_int(PyDict_SetItem(coeff.ptr(), tuple_key.ptr(), value.ptr()));
    }
    if (PyErr_Occurred()) tt::throw_error();
    nb::object constant = tt::check(PyObject_GetItem(data.ptr(), TT_STR("constant")));
    nb::object order = tt::check(PyObject_GetItem(data.ptr(), TT_STR("order")));
    return cls(nb::arg("coeff") = coeff, nb::arg("constant") = constant,
               nb::arg("order") = order);
}

void add(nb::handle self, nb::handle other) {
    Terms terms(coeff_of(other));
    nb::object target = coeff_of(self);
    PyObject* t = target.ptr();
    bool exact = PyDict_CheckExact(t);
    for (size_t i = 0; i < terms.size(); ++i) {
        PyObject* key = terms.keys[i].ptr();
        PyObject* value = terms.values[i].ptr();
        if (exact) {
            accumulate(t, key, terms.values[i]);
            continue;
        }
        int present = PySequence_Contains(t, key);
        tt::check_int(present);
        if (present) {
            nb::object current = tt::check(PyObject_GetItem(t, key));
            nb::object sum = tt::check(num_iadd(current.ptr(), value));
            tt::check_int(PyObject_SetItem(t, key, sum.ptr()));
        } else {
            tt::check_int(PyObject_SetItem(t, key, value));
        }
    }
    nb::object constant = constant_of(self);
    nb::object sum = tt::check(num_iadd(constant.ptr(), constant_of(other).ptr()));
    tt::setattr(self, TT_STR("constant"), sum);
    nb::object other_order = order_of(other);
    int greater = PyObject_RichCompareBool(other_order.ptr(), order_of(self).ptr(), Py_GT);
    tt::check_int(greater);
    if (greater) tt::setattr(self, TT_STR("order"), other_order);
}

void mul(nb::handle self, nb::handle other) {
    nb::object own_constant = constant_of(self);
    nb::object other_constant = constant_of(other);
    Terms own(coeff_of(self));
    Terms theirs(coeff_of(other));
    nb::dict product;
    PyObject* n = product.ptr();
    if (!is_zero(own_constant)) {
        for (size_t j = 0; j < theirs.size(); ++j) {
            nb::object v = tt::check(num_mul(theirs.values[j].ptr(), own_constant.ptr()));
            tt::check_int(PyDict_SetItem(n, theirs.keys[j].ptr(), v.ptr()));
        }
    }
    if (!is_zero(other_constant)) {
        for (size_t i = 0; i < own.size(); ++i) {
            PyObject* key = own.keys[i].ptr();
            nb::object v = tt::check(num_mul(own.values[i].ptr(), other_constant.ptr()));
            PyObject* current = PyDict_GetItemWithError(n, key);
            if (!current && PyErr_Occurred()) tt::throw_error();
            v = tt::check(PyNumber_Add(v.ptr(), current ? current : g_zero_f.ptr()));
            tt::check_int(PyDict_SetItem(n, key, v.ptr()));
        }
    }
    for (size_t i = 0; i < own.size(); ++i) {
        PyObject* vi = own.values[i].ptr();
        for (size_t j = 0; j < theirs.size(); ++j) {
            nb::object key = product_key(own, i, theirs, j);
            accumulate(n, key.ptr(), tt::check(num_mul(vi, theirs.values[j].ptr())));
        }
    }
    tt::setattr(self, TT_STR("coeff"), product);
    nb::object constant = tt::check(PyNumber_InPlaceMultiply(
        own_constant.ptr(), other_constant.ptr()));
    tt::setattr(self, TT_STR("constant"), constant);
    nb::object other_order = order_of(other);
    nb::object order = tt::check(PyNumber_InPlaceAdd(order_of(self).ptr(), other_order.ptr()));
    tt::setattr(self, TT_STR("order"), order);
}

// The square of the receiver's terms and constant, term by term.
nb::object square(nb::handle self, nb::handle coeff) {
    nb::object constant = constant_of(self);
    nb::object squared_constant =
        tt::check(PyNumber_Power(constant.ptr(), g_two.ptr(), Py_None));
    Terms terms(coeff);
    nb::dict s;
    for (size_t i = 0; i < terms.size(); ++i) {
        PyObject* v = terms.values[i].ptr();
        nb::object two_v = tt::check(PyNumber_Multiply(g_two.ptr(), v));
        accumulate(s.ptr(), terms.keys[i].ptr(),
                   tt::check(num_mul(two_v.ptr(), constant.ptr())));
        for (size_t j = i + 1; j < terms.size(); ++j) {
            nb::object key = product_key(terms, i, terms, j);
            accumulate(s.ptr(), key.ptr(),
                       tt::check(num_mul(two_v.ptr(), terms.values[j].ptr())));
        }
        nb::object key = product_key(terms, i, terms, i);
        accumulate(s.ptr(), key.ptr(),
                   tt::check(PyNumber_Power(v, g_two.ptr(), Py_None)));
    }
    nb::object order =
        tt::check(PyNumber_Multiply(order_of(self).ptr(), g_two.ptr()));
    return g_class(nb::arg("coeff") = s, nb::arg("constant") = squared_constant,
                   nb::arg("order") = order);
}

void power(nb::handle self, double exponent) {
    nb::object coeff = coeff_of(self);
    Py_ssize_t n_terms = PyObject_Length(coeff.ptr());
    if (n_terms < 0) tt::throw_error();
    if (n_terms == 0) {
        nb::object e = tt::check(PyFloat_FromDouble(exponent));
        nb::object c = tt::check(PyNumber_InPlacePower(
            constant_of(self).ptr(), e.ptr(), Py_None));
        tt::setattr(self, TT_STR("constant"), c);
        return;
    }
    double n = std::trunc(exponent);
    if (std::isnan(n) || n <= -1.0) {
        nb::object e = tt::check(PyFloat_FromDouble(exponent));
        nb::object text = tt::check(PyObject_Repr(e.ptr()));
        tt::raise_format(PyExc_ValueError,
                         "Cannot raise a polynomial with terms to the power "
                         "%U: the exponent must be greater than -1.",
                         text.ptr());
    }
    if (n >= 2.0) {
        nb::object p = square(self, coeff);
        nb::object count = tt::check(PyLong_FromDouble(n));
        long long times = PyLong_AsLongLong(count.ptr());
        if (times == -1 && PyErr_Occurred()) tt::throw_error();
        for (long long k = 2; k < times; ++k) mul(p, self);
        tt::setattr(self, TT_STR("coeff"), coeff_of(p));
        tt::setattr(self, TT_STR("constant"), constant_of(p));
        tt::setattr(self, TT_STR("order"), order_of(p));
    } else if (n < 1.0) {
        tt::setattr(self, TT_STR("coeff"), nb::dict());
        tt::setattr(self, TT_STR("constant"), tt::check(PyLong_FromLong(1)));
        tt::setattr(self, TT_STR("order"), tt::check(PyLong_FromLong(0)));
    }
}

// ------------------------------------------------------------ entry points

nb::object is_constant_entry(nb::handle self) {
    return nb::bool_(is_constant(self));
}

nb::object to_serializable_entry(nb::handle self) { return to_serializable(self); }

nb::object from_serializable_entry(nb::handle cls, nb::handle data) {
    return from_serializable(cls, data);
}

void add_entry(nb::handle self, nb::handle other) { add(self, other); }

void mul_entry(nb::handle self, nb::handle other) { mul(self, other); }

void power_entry(nb::handle self, nb::handle exponent) {
    power(self, tt::as_double(exponent));
}

}  // namespace

NB_MODULE(poly_repr, m) {
    nb::object dataclasses = tt::import("dataclasses");
    m.attr("dataclasses") = dataclasses;

    g_two = tt::check(PyLong_FromLong(2)).release();
    g_zero_i = tt::check(PyLong_FromLong(0)).release();
    g_zero_f = tt::check(PyFloat_FromDouble(0.0)).release();

    tt::ClassBuilder cls(m, "SubstitutedExpression");
    cls.attr("__doc__", nb::str(
        "Polynomial over decision-variable indices: `coeff` maps a monomial key "
        "(a tuple of indices, repeated for powers) to its coefficient, "
        "`constant` is the constant term and `order` the degree bound."));
    cls.field("coeff", "dict[tuple[int, ...], float]")
        .field("constant", "float")
        .field("order", "int");
    cls.def<is_constant_entry>("is_constant", {{"self"}},
                               {.returns = "bool",
                                .doc = "True when the polynomial has no terms "
                                       "and order 0."});
    cls.def<to_serializable_entry>(
        "to_serializable", {{"self"}},
        {.returns = "dict", .doc = "The polynomial as a plain dictionary."});
    cls.def_classmethod<from_serializable_entry>(
        "from_serializable", {{"cls"}, {"data", "dict"}},
        {.returns = "'SubstitutedExpression'",
         .doc = "Reads back the dictionary form of a polynomial."});
    cls.def<add_entry>("add", {{"self"}, {"other"}},
                       {.doc = "Adds `other` into this polynomial in place."});
    cls.def<mul_entry>("mul", {{"self"}, {"other"}},
                       {.doc = "Multiplies this polynomial by `other` in place."});
    cls.def<power_entry>("power", {{"self"}, {"exponent", "float"}},
                         {.doc = "Raises this polynomial to `exponent` in place "
                                 "(truncated toward zero when it has terms)."});
    nb::object made = cls.make_dataclass(dataclasses.attr("dataclass"));
    m.attr("SubstitutedExpression") = made;
    g_class = made.release();
}
