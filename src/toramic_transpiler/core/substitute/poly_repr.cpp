// SubstitutedExpression: a polynomial over decision-variable indices (terms by
// monomial key, a constant, a degree bound) with in-place addition,
// multiplication and powers, and its dictionary form.
#include <tt/tt.hpp>
#include <tt/poly/terms.hpp>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace {

// Module-lifetime references, set once at load and never released.
tt::PolyFactory g_poly;  // builds SubstitutedExpression
nb::handle g_two;       // the integer 2
nb::handle g_zero_i;    // the integer 0
nb::handle g_zero_f;    // the float 0.0

// -- number arithmetic: the interpreter's, with bit-identical float paths --

// A failure is noted for a compilation that watches for integer overflow.
using tt::native::noted;

inline PyObject* num_mul(PyObject* a, PyObject* b) {
    if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b))
        return PyFloat_FromDouble(PyFloat_AS_DOUBLE(a) * PyFloat_AS_DOUBLE(b));
    return noted(PyNumber_Multiply(a, b), a, b);
}

inline PyObject* num_iadd(PyObject* a, PyObject* b) {
    if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b))
        return PyFloat_FromDouble(PyFloat_AS_DOUBLE(a) + PyFloat_AS_DOUBLE(b));
    return noted(PyNumber_InPlaceAdd(a, b), a, b);
}

inline PyObject* num_add(PyObject* a, PyObject* b) { return noted(PyNumber_Add(a, b), a, b); }

// 2 * a
inline PyObject* num_twice(PyObject* a) {
    return noted(PyNumber_Multiply(g_two.ptr(), a), g_two.ptr(), a);
}

// a ** 2
inline PyObject* num_square(PyObject* a) { return tt::native::square_object(a, g_two.ptr()); }

// a + b (in place) and a > b, read directly for exact ints that fit a
// long: the same values and types as the interpreter's.
inline PyObject* order_iadd(PyObject* a, PyObject* b) {
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
        int oa = 0, ob = 0;
        long x = PyLong_AsLongAndOverflow(a, &oa), y = PyLong_AsLongAndOverflow(b, &ob);
        long sum;
        if (!oa && !ob && !__builtin_add_overflow(x, y, &sum)) return PyLong_FromLong(sum);
    }
    return PyNumber_InPlaceAdd(a, b);
}

inline int order_greater(PyObject* a, PyObject* b) {
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
        int oa = 0, ob = 0;
        long x = PyLong_AsLongAndOverflow(a, &oa), y = PyLong_AsLongAndOverflow(b, &ob);
        if (!oa && !ob) return x > y;
    }
    return PyObject_RichCompareBool(a, b, Py_GT);
}

inline bool is_zero(nb::handle constant) {
    // constant == 0.0, read directly for an exact float or int.
    PyObject* c = constant.ptr();
    if (PyFloat_CheckExact(c)) return PyFloat_AS_DOUBLE(c) == 0.0;
    if (PyLong_CheckExact(c)) return _PyLong_Sign(c) == 0;
    int eq = PyObject_RichCompareBool(constant.ptr(), g_zero_f.ptr(), Py_EQ);
    if (eq < 0) tt::throw_error();
    return eq == 1;
}

// -- a snapshot of a term dictionary, with integer keys unpacked for sorting --
//
// Taken before any arithmetic runs, so that code it runs (a handler, a
// number's method) may change the dictionary without changing the result.

struct TermSnapshot {
    std::vector<nb::object> keys, values;
    std::vector<int64_t> flat;   // key entries, when `fast`
    std::vector<size_t> start;     // key i spans flat[start[i], start[i+1])
    bool fast = true;  // false also when keys are not to be unpacked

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
            int64_t v;
            if (!tt::native::key_index(item, v)) {
                fast = false;
                return;
            }
            flat.push_back(v);
        }
        start.push_back(flat.size());
    }

    explicit TermSnapshot(nb::handle coeff, bool unpack_keys = true) : fast(unpack_keys) {
        if (fast) start.push_back(0);
        if (PyDict_CheckExact(coeff.ptr())) {
            Py_ssize_t pos = 0, n = PyDict_GET_SIZE(coeff.ptr());
            keys.reserve((size_t)n);
            values.reserve((size_t)n);
            PyObject *k, *v;
            while (PyDict_Next(coeff.ptr(), &pos, &k, &v)) push(k, v);
            return;
        }
        nb::object items = tt::call_method(coeff, TT_STR("items"));
        tt::for_each(items, [&](nb::handle pair) {
            auto [key, value] = tt::unpack_as_python<2>(pair);
            push(key.ptr(), value.ptr());
        });
    }
};

// tuple(sorted(a + b)): sorted here when both are tuples of a few plain ints.
nb::object sorted_concat(PyObject* a, PyObject* b) {
    if (PyTuple_CheckExact(a) && PyTuple_CheckExact(b)) {
        Py_ssize_t la = PyTuple_GET_SIZE(a), n = la + PyTuple_GET_SIZE(b);
        struct Entry { long long value; PyObject* obj; };
        Entry buf[16];
        bool plain = n <= 16;
        for (Py_ssize_t t = 0; plain && t < n; ++t) {
            PyObject* item = t < la ? PyTuple_GET_ITEM(a, t) : PyTuple_GET_ITEM(b, t - la);
            int overflow = 0;
            if (!PyLong_CheckExact(item)) {
                plain = false;
                break;
            }
            buf[t] = {PyLong_AsLongLongAndOverflow(item, &overflow), item};
            plain = !overflow;
        }
        if (plain) {
            for (Py_ssize_t t = 1; t < n; ++t) {  // stable insertion sort
                Entry cur = buf[t];
                Py_ssize_t s = t;
                while (s > 0 && buf[s - 1].value > cur.value) {
                    buf[s] = buf[s - 1];
                    --s;
                }
                buf[s] = cur;
            }
            nb::object key = tt::owned(PyTuple_New(n));
            for (Py_ssize_t t = 0; t < n; ++t)
                PyTuple_SET_ITEM(key.ptr(), t, Py_NewRef(buf[t].obj));
            PyObject_GC_UnTrack(key.ptr());  // only ints, as in int_tuple
            return key;
        }
    }
    nb::object joined = tt::owned(PySequence_Concat(a, b));
    nb::object list = tt::owned(PySequence_List(joined.ptr()));
    tt::check_int(PyList_Sort(list.ptr()));
    return tt::owned(PyList_AsTuple(list.ptr()));
}

nb::object product_key(const TermSnapshot& a, size_t i, const TermSnapshot& b, size_t j) {
    return sorted_concat(a.keys[i].ptr(), b.keys[j].ptr());
}

// target[key] += value when present (stored value on the left), else
// target[key] = value. `target` is an exact dict.
void accumulate(PyObject* target, PyObject* key, nb::handle value) {
    Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) tt::throw_error();
    PyObject* current = _PyDict_GetItem_KnownHash(target, key, hash);
    nb::object sum;
    if (current) {
        nb::object held = nb::borrow(current);
        sum = tt::owned(num_iadd(current, value.ptr()));
        value = sum;
    } else if (PyErr_Occurred()) {
        tt::throw_error();
    }
    tt::check_int(_PyDict_SetItem_KnownHash(target, key, value.ptr(), hash));
}

// -- products over integer keys, accumulated outside the interpreter's dict --
//
// When every key entry is an exact int, the distinct keys of a product live in
// a table of integer sequences, in order of first entry, and the dictionary is
// built once at the end. Values follow the interpreter's arithmetic step by
// step: as the library's tagged numbers while every operand is one and no
// result leaves their range, else as Python objects.

// The library's tagged numbers (exact floats and ints of 64 bits), with
// their own arithmetic, which fails where the interpreter would give a
// result of another form: the product is then made again on objects.
struct TaggedOps {
    using V = tt::native::Num;
    using A = tt::native::TaggedArith;
    static bool load(PyObject* v, V& out) { return tt::native::load(v, out); }
    static nb::object box(const V& v) { return tt::owned(tt::native::box(v)); }
};

// The interpreter's generic arithmetic, with the float fast paths above.
struct ObjectArith;

struct ObjectOps {
    using V = nb::object;
    using A = ObjectArith;
    static bool load(PyObject* v, V& out) {
        out = nb::borrow(v);
        return true;
    }
    static V mul(const V& a, const V& b) { return tt::owned(num_mul(a.ptr(), b.ptr())); }
    static V add(const V& a, const V& b) { return tt::owned(num_add(a.ptr(), b.ptr())); }
    static V iadd(const V& a, const V& b) { return tt::owned(num_iadd(a.ptr(), b.ptr())); }
    static V twice(const V& a) { return tt::owned(num_twice(a.ptr())); }
    static V zero() { return nb::borrow(g_zero_f); }
    static V square(const V& a) { return tt::owned(num_square(a.ptr())); }
    static nb::object box(const V& v) { return v; }
};

// The generic arithmetic in the form the term tables take.
struct ObjectArith {
    using Ops = ObjectOps;
    using V = nb::object;
    static bool mul(const V& a, const V& b, V& r) {
        r = Ops::mul(a, b);
        return true;
    }
    static bool add(const V& a, const V& b, V& r) {
        r = Ops::add(a, b);
        return true;
    }
    static bool iadd(const V& a, const V& b, V& r) {
        r = Ops::iadd(a, b);
        return true;
    }
    static bool twice(const V& a, V& r) {
        r = Ops::twice(a);
        return true;
    }
    static bool square(const V& a, V& r) {
        r = Ops::square(a);
        return true;
    }
    static V zero() { return Ops::zero(); }
};

// A snapshot as one side of a product: its int keys and its values loaded
// (`loaded` false when one is not of the kind Ops takes).
template <typename Ops>
struct Side {
    const TermSnapshot& terms;
    std::vector<typename Ops::V> values;
    bool loaded = true;

    explicit Side(const TermSnapshot& t) : terms(t) {
        values.resize(t.size());
        for (size_t i = 0; i < t.size() && loaded; ++i)
            loaded = Ops::load(t.values[i].ptr(), values[i]);
    }
    size_t size() const { return terms.size(); }
    const int64_t* key(size_t i) const { return terms.flat.data() + terms.start[i]; }
    size_t len(size_t i) const { return terms.start[i + 1] - terms.start[i]; }
    uint64_t hash(size_t i) const { return tt::native::hash_key(key(i), len(i)); }
    const typename Ops::V& value(size_t i) const { return values[i]; }
};

// Terms made here, and for each the tuple its key came from unchanged
// (borrowed from a live snapshot, reused as the dictionary key) or null.
template <typename Ops>
struct Made {
    using V = typename Ops::V;
    tt::native::TermTable<V> table;
    std::vector<PyObject*> origin;

    nb::dict finish() const {
        nb::dict out = nb::steal<nb::dict>(
            tt::owned(_PyDict_NewPresized((Py_ssize_t)table.size())).release());
        for (size_t i = 0; i < table.size(); ++i) {
            tt::signal_steps();
            nb::object key = origin[i] ? nb::borrow(origin[i])
                                       : tt::native::int_tuple(table.key(i), table.len(i));
            tt::set_item(out, key, Ops::box(table.value(i)));
        }
        return out;
    }
};

// The term dictionary of the product (steps as in `mul`) into `out`; false
// when a number is not of the kind Ops takes or its arithmetic fails.
template <typename Ops>
bool product_terms(const TermSnapshot& own, nb::handle own_constant, bool own_zero,
                   const TermSnapshot& theirs, nb::handle other_constant, bool other_zero,
                   nb::dict& out) {
    using tt::native::From;
    Side<Ops> a(own), b(theirs);
    typename Ops::V ca, cb;
    if (!a.loaded || !b.loaded || !Ops::load(own_constant.ptr(), ca) ||
        !Ops::load(other_constant.ptr(), cb))
        return false;
    Made<Ops> made;
    bool done = tt::native::multiply_terms<typename Ops::A>(
        a, ca, own_zero, b, cb, other_zero, made.table, [&](size_t, From from, size_t i) {
            made.origin.push_back(from == From::Other ? theirs.keys[i].ptr()
                                  : from == From::Own ? own.keys[i].ptr()
                                                      : nullptr);
        });
    if (done) out = made.finish();
    return done;
}

// The term dictionary of the square (steps as in `square`), likewise.
template <typename Ops>
bool square_terms(const TermSnapshot& terms, nb::handle constant, nb::dict& out) {
    using tt::native::From;
    Side<Ops> side(terms);
    typename Ops::V c;
    if (!side.loaded || !Ops::load(constant.ptr(), c)) return false;
    Made<Ops> made;
    bool done = tt::native::square_terms<typename Ops::A>(
        side, c, made.table, [&](size_t, From from, size_t i) {
            made.origin.push_back(from == From::Own ? terms.keys[i].ptr() : nullptr);
        });
    if (done) out = made.finish();
    return done;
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
    TermSnapshot terms(coeff_of(self));
    nb::object keys = tt::owned(PyList_New((Py_ssize_t)terms.size()));
    nb::object values = tt::owned(PyList_New((Py_ssize_t)terms.size()));
    for (size_t i = 0; i < terms.size(); ++i) {
        PyList_SET_ITEM(keys.ptr(), (Py_ssize_t)i,
                        tt::owned(PySequence_List(terms.keys[i].ptr())).release().ptr());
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
    nb::object keys = tt::owned(PyObject_GetItem(data.ptr(), TT_STR("coeff_key")));
    nb::object values = tt::owned(PyObject_GetItem(data.ptr(), TT_STR("coeff_value")));
    nb::dict coeff;
    nb::object key_it = tt::owned(PyObject_GetIter(keys.ptr()));
    nb::object value_it = tt::owned(PyObject_GetIter(values.ptr()));
    // zip(keys, values): two iterators in step, so a loop of its own.
    for (;;) {
        nb::object key = nb::steal(PyIter_Next(key_it.ptr()));
        if (!key.is_valid()) break;
        nb::object value = nb::steal(PyIter_Next(value_it.ptr()));
        if (!value.is_valid()) break;
        nb::object tuple_key = tt::owned(PySequence_Tuple(key.ptr()));
        tt::set_item(coeff, tuple_key, value);
    }
    if (PyErr_Occurred()) tt::throw_error();
    nb::object constant = tt::owned(PyObject_GetItem(data.ptr(), TT_STR("constant")));
    nb::object order = tt::owned(PyObject_GetItem(data.ptr(), TT_STR("order")));
    return cls(nb::arg("coeff") = coeff, nb::arg("constant") = constant,
               nb::arg("order") = order);
}

// Adds a snapshot of terms into any mapping, through the mapping protocol.
void add_terms(PyObject* t, const TermSnapshot& terms) {
    bool exact = PyDict_CheckExact(t);
    for (size_t i = 0; i < terms.size(); ++i) {
        tt::signal_steps();
        PyObject* key = terms.keys[i].ptr();
        PyObject* value = terms.values[i].ptr();
        if (exact) {
            accumulate(t, key, terms.values[i]);
            continue;
        }
        int present = PySequence_Contains(t, key);
        tt::check_int(present);
        if (present) {
            nb::object current = tt::owned(PyObject_GetItem(t, key));
            nb::object sum = tt::owned(num_iadd(current.ptr(), value));
            tt::check_int(PyObject_SetItem(t, key, sum.ptr()));
        } else {
            tt::check_int(PyObject_SetItem(t, key, value));
        }
    }
}

void add(nb::handle self, nb::handle other) {
    nb::object source = coeff_of(other);
    nb::object target = coeff_of(self);
    PyObject* t = target.ptr();
    if (PyDict_CheckExact(source.ptr()) && PyDict_CheckExact(t)) {
        // Read in place: adding to itself only replaces values of keys that
        // exist, which leaves the walk intact.
        for (tt::MappingWalk walk(source); walk.next();)
            accumulate(t, walk.key().ptr(), walk.value());
    } else {
        add_terms(t, TermSnapshot(source));
    }
    nb::object constant = constant_of(self);
    nb::object sum = tt::owned(num_iadd(constant.ptr(), constant_of(other).ptr()));
    tt::setattr(self, TT_STR("constant"), sum);
    nb::object other_order = order_of(other);
    int greater = order_greater(other_order.ptr(), order_of(self).ptr());
    tt::check_int(greater);
    if (greater) tt::setattr(self, TT_STR("order"), other_order);
}

// Products for keys that are not tuples of plain ints, and small ones: the
// interpreter's dict.
nb::dict generic_product(const TermSnapshot& own, nb::handle own_constant, bool own_zero,
                         const TermSnapshot& theirs, nb::handle other_constant,
                         bool other_zero) {
    nb::dict product;
    PyObject* n = product.ptr();
    if (!own_zero) {
        for (size_t j = 0; j < theirs.size(); ++j) {
            tt::signal_steps();
            nb::object v = tt::owned(num_mul(theirs.values[j].ptr(), own_constant.ptr()));
            tt::set_item(n, theirs.keys[j], v);
        }
    }
    if (!other_zero) {
        for (size_t i = 0; i < own.size(); ++i) {
            tt::signal_steps();
            PyObject* key = own.keys[i].ptr();
            nb::object v = tt::owned(num_mul(own.values[i].ptr(), other_constant.ptr()));
            nb::object current = nb::borrow(PyDict_GetItemWithError(n, key));
            if (!current.is_valid() && PyErr_Occurred()) tt::throw_error();
            v = tt::owned(num_add(
                v.ptr(), current.is_valid() ? current.ptr() : g_zero_f.ptr()));
            tt::set_item(n, key, v);
        }
    }
    for (size_t i = 0; i < own.size(); ++i) {
        tt::signal_steps(theirs.size());
        PyObject* vi = own.values[i].ptr();
        for (size_t j = 0; j < theirs.size(); ++j) {
            nb::object key = product_key(own, i, theirs, j);
            accumulate(n, key.ptr(), tt::owned(num_mul(vi, theirs.values[j].ptr())));
        }
    }
    return product;
}

void finish_mul(nb::handle self, nb::handle other, nb::handle own_constant,
                nb::handle other_constant, nb::handle product) {
    tt::setattr(self, TT_STR("coeff"), product);
    nb::object constant = tt::owned(noted(
        PyNumber_InPlaceMultiply(own_constant.ptr(), other_constant.ptr()), own_constant.ptr(),
        other_constant.ptr()));
    tt::setattr(self, TT_STR("constant"), constant);
    nb::object other_order = order_of(other);
    nb::object order = tt::owned(order_iadd(order_of(self).ptr(), other_order.ptr()));
    tt::setattr(self, TT_STR("order"), order);
}

// Squares for keys that are not tuples of plain ints: the interpreter's dict.
nb::dict generic_square(const TermSnapshot& terms, nb::handle constant) {
    nb::dict s;
    for (size_t i = 0; i < terms.size(); ++i) {
        tt::signal_steps(terms.size() - i);
        PyObject* v = terms.values[i].ptr();
        nb::object two_v = tt::owned(num_twice(v));
        accumulate(s.ptr(), terms.keys[i].ptr(),
                   tt::owned(num_mul(two_v.ptr(), constant.ptr())));
        for (size_t j = i + 1; j < terms.size(); ++j) {
            nb::object key = product_key(terms, i, terms, j);
            accumulate(s.ptr(), key.ptr(),
                       tt::owned(num_mul(two_v.ptr(), terms.values[j].ptr())));
        }
        nb::object key = product_key(terms, i, terms, i);
        accumulate(s.ptr(), key.ptr(), tt::owned(num_square(v)));
    }
    return s;
}

void mul(nb::handle self, nb::handle other) {
    nb::object own_constant = constant_of(self);
    nb::object other_constant = constant_of(other);
    nb::object own_coeff = coeff_of(self);
    nb::object other_coeff = coeff_of(other);
    bool own_zero = is_zero(own_constant);
    bool other_zero = is_zero(other_constant);
    nb::dict product;
    // Small products go to the interpreter's dict at once: no keys unpacked,
    // no table.
    bool small = PyDict_CheckExact(own_coeff.ptr()) && PyDict_CheckExact(other_coeff.ptr()) &&
                 PyDict_GET_SIZE(own_coeff.ptr()) * PyDict_GET_SIZE(other_coeff.ptr()) <= 256;
    TermSnapshot own(own_coeff, !small);
    TermSnapshot theirs(other_coeff, !small);
    if (own.fast && theirs.fast) {
        if (!product_terms<TaggedOps>(own, own_constant, own_zero, theirs, other_constant,
                                      other_zero, product))
            product_terms<ObjectOps>(own, own_constant, own_zero, theirs, other_constant,
                                     other_zero, product);
    } else {
        product = generic_product(own, own_constant, own_zero, theirs,
                                  other_constant, other_zero);
    }
    finish_mul(self, other, own_constant, other_constant, product);
}

// The square of the receiver's terms (`terms`, a snapshot of its coeff) and
// constant, term by term.
nb::object square(nb::handle self, const TermSnapshot& terms) {
    nb::object constant = constant_of(self);
    nb::object squared_constant = tt::owned(num_square(constant.ptr()));
    nb::dict s;
    if (terms.fast) {
        if (!square_terms<TaggedOps>(terms, constant, s)) square_terms<ObjectOps>(terms, constant, s);
    } else {
        s = generic_square(terms, constant);
    }
    nb::object order =
        tt::owned(PyNumber_Multiply(order_of(self).ptr(), g_two.ptr()));
    return g_poly.make(s, squared_constant, order);
}

// The most factors a key of a power may have: every multiplication of the
// power makes the longest key longer, so a huge exponent would grow memory
// without bound.
constexpr double kMaxFactors = 64;

// The number of indices in the longest key (1 for a key without a length,
// whose product reports its own error).
double longest_key(const TermSnapshot& terms) {
    Py_ssize_t longest = 0;
    for (const nb::object& key : terms.keys) {
        Py_ssize_t n;
        if (PyTuple_Check(key.ptr())) {
            n = PyTuple_GET_SIZE(key.ptr());
        } else {
            n = PyObject_Length(key.ptr());
            if (n < 0) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) tt::throw_error();
                PyErr_Clear();
                n = 1;
            }
        }
        longest = std::max(longest, n);
    }
    return (double)longest;
}

void power(nb::handle self, double exponent) {
    nb::object coeff = coeff_of(self);
    Py_ssize_t n_terms = PyObject_Length(coeff.ptr());
    if (n_terms < 0) tt::throw_error();
    if (n_terms == 0) {
        nb::object e = tt::owned(PyFloat_FromDouble(exponent));
        nb::object c = tt::owned(PyNumber_InPlacePower(
            constant_of(self).ptr(), e.ptr(), Py_None));
        tt::setattr(self, TT_STR("constant"), c);
        return;
    }
    double n = std::trunc(exponent);
    if (std::isnan(n) || n <= -1.0) {
        nb::object e = tt::owned(PyFloat_FromDouble(exponent));
        nb::object text = tt::owned(PyObject_Repr(e.ptr()));
        tt::raise_format(PyExc_ValueError,
                         "Cannot raise a polynomial with terms to the power "
                         "%U: the exponent must be greater than -1.",
                         text.ptr());
    }
    if (n >= 2.0) {
        TermSnapshot terms(coeff);
        // An empty key counts as one factor: its power still takes n - 2
        // multiplications.
        if (std::max(longest_key(terms), 1.0) * n > kMaxFactors) {
            nb::object e = tt::owned(PyFloat_FromDouble(exponent));
            nb::object text = tt::owned(PyObject_Repr(e.ptr()));
            tt::raise_format(PyExc_ValueError,
                             "Cannot raise a polynomial with terms to the power "
                             "%U: a term would have more than %d factors.",
                             text.ptr(), (int)kMaxFactors);
        }
        nb::object p = square(self, terms);
        nb::object count = tt::owned(PyLong_FromDouble(n));
        long long times = PyLong_AsLongLong(count.ptr());
        if (times == -1 && PyErr_Occurred()) tt::throw_error();
        for (long long k = 2; k < times; ++k) mul(p, self);
        tt::setattr(self, TT_STR("coeff"), coeff_of(p));
        tt::setattr(self, TT_STR("constant"), constant_of(p));
        tt::setattr(self, TT_STR("order"), order_of(p));
    } else if (n < 1.0) {
        tt::setattr(self, TT_STR("coeff"), nb::dict());
        tt::setattr(self, TT_STR("constant"), tt::owned(PyLong_FromLong(1)));
        tt::setattr(self, TT_STR("order"), tt::owned(PyLong_FromLong(0)));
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

TT_MODULE(poly_repr, m) {
    nb::object dataclasses = tt::import("dataclasses");
    m.attr("dataclasses") = dataclasses;

    g_two = tt::owned(PyLong_FromLong(2)).release();
    g_zero_i = tt::owned(PyLong_FromLong(0)).release();
    g_zero_f = tt::owned(PyFloat_FromDouble(0.0)).release();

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
    g_poly.bind(made);
}
