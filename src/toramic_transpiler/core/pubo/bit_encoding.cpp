// Value types of the binary back end: BinaryModel (a binary polynomial with
// its normalisation), the integer codecs (an abstract base and the bounded
// logarithmic codec) and IntegerEncoder, which rewrites polynomials over
// integer variables into polynomials over bits.
#include <tt/tt.hpp>
#include <tt/poly/terms.hpp>
#include <tt/binding/unpack.hpp>

#include "normalize_rule.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Module-lifetime references, set once at load.
tt::PolyFactory g_poly;        // builds SubstitutedExpression
nb::handle g_poly_mul;         // SubstitutedExpression.mul as loaded
nb::handle g_poly_add;         // SubstitutedExpression.add as loaded
nb::handle g_poly_init;        // SubstitutedExpression.__init__ as loaded
nb::handle g_encode_method;    // IntegerEncoder.encode_method as made here
nb::handle g_np;               // numpy
nb::handle g_ceil, g_floor;    // math.ceil, math.floor
nb::handle g_zero_f;           // 0.0
nb::handle g_zero_i;           // 0

// Coefficients stay the interpreter's numbers: exact floats, ints of 64 bits
// and numpy's float64 and int64 scalars held unboxed, any other through the
// number protocol (the library's `AnyNum`).
using tt::native::AnyNum;
using Op = tt::native::NumOp;
using tt::native::arith;
using tt::native::is_zero;
using Kind = tt::native::Kind;

// ------------------------------------------------------------ int keys

using tt::native::hash_key;
using tt::native::int_items;
using tt::native::IntCache;
using tt::native::int_tuple;

// Terms by int key, in order of entry, that keep their key objects: the
// coefficient and the tuple the key came from (kept to reuse as the
// dictionary key; null when made here).
class KeyedTerms : public tt::native::TermTable<AnyNum> {
    using Table = tt::native::TermTable<AnyNum>;

public:
    nb::object& origin(size_t e) { return origins_[e]; }
    const nb::object& origin(size_t e) const { return origins_[e]; }

    void reserve(size_t n) {
        Table::reserve(n);
        origins_.reserve(n);
    }

    size_t insert(const int64_t* k, size_t n, uint64_t h, AnyNum value, nb::object origin) {
        size_t e = append(k, n, h, std::move(value));
        origins_.push_back(std::move(origin));
        return e;
    }

    // The origin of the entry that `append` made last.
    void entered(nb::object origin) { origins_.push_back(std::move(origin)); }

    nb::object key_object(size_t e, IntCache& ints) const {
        if (origins_[e].is_valid()) return origins_[e];
        return int_tuple(key(e), len(e), &ints);
    }

    void clear() {
        Table::clear();
        origins_.clear();
    }

private:
    std::vector<nb::object> origins_;
};

// ------------------------------------------------------------ BinaryModel

// float(obj): always a new conversion, as numpy converts.
nb::object float_of(nb::handle obj) { return tt::owned(PyNumber_Float(obj.ptr())); }

nb::object normalize(nb::handle self, nb::handle factor) {
    nb::object coeff = tt::getattr(self, TT_STR("coeff"));
    Py_ssize_t n = PyObject_Length(coeff.ptr());
    if (n < 0) tt::throw_error();
    if (n == 0) return tt::owned(PyFloat_FromDouble(0.0));
    nb::object constant = tt::getattr(self, TT_STR("constant"));

    // Exact float coefficients: the array arithmetic done here, as doubles.
    bool floats = PyDict_CheckExact(coeff.ptr());
    if (floats) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (floats && PyDict_Next(coeff.ptr(), &pos, &k, &v))
            floats = PyFloat_CheckExact(v);
    }
    if (floats && (!factor.is_none() || PyFloat_CheckExact(constant.ptr()))) {
        double norm;
        if (factor.is_none()) {
            LargestMagnitude largest;
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(coeff.ptr(), &pos, &k, &v)) largest.add(PyFloat_AS_DOUBLE(v));
            norm = largest.divisor(PyFloat_AS_DOUBLE(constant.ptr()));
        } else {
            norm = PyFloat_AS_DOUBLE(float_of(factor).ptr());
        }
        if (norm == 0.0) return tt::owned(PyFloat_FromDouble(0.0));
        nb::object divisor = tt::owned(PyFloat_FromDouble(norm));
        nb::dict divided = nb::steal<nb::dict>(tt::owned(_PyDict_NewPresized(n)).release());
        for (tt::MappingWalk walk(coeff); walk.next();) {
            // The factor's conversion and the keys' hashing may run code that
            // stores other values: those are converted as numpy would.
            PyObject* v = walk.value().ptr();
            double x = PyFloat_CheckExact(v) ? PyFloat_AS_DOUBLE(v)
                                             : PyFloat_AS_DOUBLE(float_of(v).ptr());
            nb::object value = tt::owned(PyFloat_FromDouble(x / norm));
            tt::set_item(divided, walk.key(), value);
        }
        nb::object scaled = tt::owned(PyNumber_TrueDivide(constant.ptr(), divisor.ptr()));
        tt::setattr(self, TT_STR("constant"), scaled);
        tt::setattr(self, TT_STR("coeff"), divided);
        return divisor;
    }

    // Any other numbers: numpy's arrays, divided into a new float64 array.
    nb::handle np = g_np;
    nb::object values = tt::owned(PySequence_List(
        tt::call_method(coeff, TT_STR("values")).ptr()));
    nb::object array = tt::call(np.attr("array"), values);
    nb::object divisor;
    if (factor.is_none()) {
        nb::object max_abs = tt::call(np.attr("max"), tt::call(np.attr("abs"), array));
        int greater = PyObject_RichCompareBool(max_abs.ptr(), constant.ptr(), Py_GT);
        tt::check_int(greater);
        divisor = float_of(greater ? max_abs : constant);
    } else {
        divisor = float_of(factor);
    }
    if (PyFloat_AS_DOUBLE(divisor.ptr()) == 0.0) return tt::owned(PyFloat_FromDouble(0.0));
    nb::object scaled_array =
        tt::call_method(array, TT_STR("astype"), np.attr("float64"));
    scaled_array = tt::owned(PyNumber_InPlaceTrueDivide(scaled_array.ptr(), divisor.ptr()));
    nb::object scaled_values = tt::call_method(scaled_array, TT_STR("tolist"));
    if (!PyList_CheckExact(scaled_values.ptr()))
        tt::raise_format(PyExc_TypeError, "Expected list, got %.200s",
                         Py_TYPE(scaled_values.ptr())->tp_name);
    nb::object scaled = tt::owned(PyNumber_TrueDivide(constant.ptr(), divisor.ptr()));
    nb::dict divided;
    // zip(coeff.keys(), scaled_values); the list is our own.
    Py_ssize_t i = 0;
    tt::for_each(tt::call_method(coeff, TT_STR("keys")), [&](nb::handle key) {
        tt::signal_steps();
        if (i >= PyList_GET_SIZE(scaled_values.ptr())) return false;
        tt::set_item(divided, key, PyList_GET_ITEM(scaled_values.ptr(), i++));
        return true;
    });
    tt::setattr(self, TT_STR("constant"), scaled);
    tt::setattr(self, TT_STR("coeff"), divided);
    return divisor;
}

// ------------------------------------------------------------ codecs

void check_int_arg(nb::handle value, const char* name) {
    tt::check_arg(value, &PyLong_Type, name);
}

// The bounded logarithmic code of [lower, upper]: 1, 2, ..., 2^(bit-1) and a
// last coefficient that makes the sum the range, with bit the bit length of
// the range less one, taken on the integers themselves.
nb::object log_encode(nb::handle lower, nb::handle upper) {
    nb::object d = tt::owned(PyNumber_Subtract(upper.ptr(), lower.ptr()));
    nb::list coeffs;
    int overflow = 0;
    int64_t small = PyLong_AsLongLongAndOverflow(d.ptr(), &overflow);
    if (small == -1 && PyErr_Occurred()) tt::throw_error();
    if (!overflow) {
        int64_t m = small > 1 ? small : 1;
        int bit = 63 - __builtin_clzll((unsigned long long)m);
        for (int k = 0; k < bit; ++k) coeffs.append(nb::int_(1LL << k));
        // Below 2 the range is its own single coefficient.
        int64_t last = small > 1 ? small - (1LL << bit) + 1 : small;
        coeffs.append(tt::owned(PyLong_FromLongLong(last)));
    } else {
        // Beyond 64 bits: a huge negative range is its own coefficient, a
        // huge positive one is counted on Python ints.
        int sign = _PyLong_Sign(d.ptr());
        if (sign < 0) {
            coeffs.append(d);
        } else {
            int64_t bits = (int64_t)_PyLong_NumBits(d.ptr());
            if (bits < 0) tt::throw_error();
            nb::object one = nb::int_(1);
            nb::object power = one;
            for (int64_t k = 0; k < bits - 1; ++k) {
                coeffs.append(power);
                power = tt::owned(PyNumber_Add(power.ptr(), power.ptr()));
            }
            nb::object last = tt::owned(PyNumber_Subtract(d.ptr(), power.ptr()));
            coeffs.append(tt::owned(PyNumber_Add(last.ptr(), one.ptr())));
        }
    }
    return nb::make_tuple(coeffs, lower);
}

nb::object log_encoder_encode(nb::handle, nb::handle lower, nb::handle upper) {
    check_int_arg(lower, "lower");
    check_int_arg(upper, "upper");
    return log_encode(lower, upper);
}

nb::object abstract_encode(nb::handle, nb::handle lower, nb::handle upper) {
    check_int_arg(lower, "lower");
    check_int_arg(upper, "upper");
    PyErr_SetNone(PyExc_NotImplementedError);
    tt::throw_error();
}

void codec_init(nb::handle) {}

nb::object codec_decode(nb::handle, nb::handle bit_string, nb::handle bit_coeff,
                        nb::handle constant) {
    nb::object offset = tt::owned(PyFloat_FromDouble(tt::as_double(constant)));
    tt::check_dict_arg(bit_string, "bit_string");
    tt::check_dict_arg(bit_coeff, "bit_coeff");
    nb::object value = nb::int_(0);
    // The terms' arithmetic may change the dict: a change of size fails as
    // it would in a Python loop over it.
    for (tt::MappingWalk walk(bit_coeff); walk.next();) {
        nb::object term = walk.value();
        tt::for_each(walk.key(), [&](nb::handle index) {
            PyObject* bit = PyDict_GetItemWithError(bit_string.ptr(), index.ptr());
            if (!bit && PyErr_Occurred()) tt::throw_error();
            nb::object held = nb::borrow(bit ? bit : g_zero_i.ptr());
            term = tt::owned(PyNumber_Multiply(term.ptr(), held.ptr()));
        });
        value = tt::owned(PyNumber_InPlaceAdd(value.ptr(), term.ptr()));
    }
    return tt::owned(PyNumber_Add(value.ptr(), offset.ptr()));
}

// ------------------------------------------------------------ IntegerEncoder

// obj[key] through the mapping protocol (a dict read directly).
nb::object get_item(nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (found) return nb::borrow(found);
        if (!PyErr_Occurred()) _PyErr_SetKeyError(key.ptr());
        tt::throw_error();
    }
    return tt::owned(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

void encoder_init(nb::handle self, nb::handle var_map, nb::handle encoder_decoder) {
    tt::check_dict_arg(encoder_decoder, "encoder_decoder");
    nb::object int_bound_expr = tt::getattr(var_map, TT_STR("integer_bound"));
    nb::object indices = tt::getattr(var_map, TT_STR("var_map"));
    // Two passes over the same labels, as the bounds come before the codecs.
    nb::dict bound, codecs;
    for (int pass = 0; pass < 2; ++pass) {
        tt::for_each(int_bound_expr, [&](nb::handle label) {
            nb::object by_subs = get_item(int_bound_expr, label);
            nb::object label_indices = get_item(indices, label);
            tt::for_each(by_subs, [&](nb::handle subs) {
                tt::signal_steps();
                nb::object index = get_item(label_indices, subs);
                nb::object value = pass == 0 ? get_item(by_subs, subs)
                                             : get_item(encoder_decoder, label);
                tt::set_item((pass == 0 ? bound : codecs), index, value);
            });
        });
    }
    tt::setattr(self, TT_STR("bound"), bound);
    tt::setattr(self, TT_STR("encoder_decoder"), codecs);
    tt::setattr(self, TT_STR("encoded_int"), nb::dict());
    tt::setattr(self, TT_STR("var_num"), tt::getattr(var_map, TT_STR("var_num")));
}

// The stored (coeff_dict, offset) of an integer variable; on first request
// its codec gives the coefficients and fresh bits are numbered from var_num.
// `stored`, when given, receives the object encoded_int holds for it.
std::pair<nb::object, nb::object> expansion(nb::handle self, nb::handle int_index,
                                            nb::object* stored = nullptr) {
    nb::object encoded = tt::getattr(self, TT_STR("encoded_int"));
    int present = PySequence_Contains(encoded.ptr(), int_index.ptr());
    tt::check_int(present);
    if (present) {
        nb::object entry = get_item(encoded, int_index);
        auto pair = tt::unpack<2>(entry);
        if (stored) *stored = entry;
        return {pair[0], pair[1]};
    }
    nb::object b = get_item(tt::getattr(self, TT_STR("bound")), int_index);
    nb::object codec = get_item(tt::getattr(self, TT_STR("encoder_decoder")), int_index);
    nb::object lower_bound = tt::getattr(b, TT_STR("lower"));
    nb::object upper_bound = tt::getattr(b, TT_STR("upper"));
    // Only integers within the bounds can be encoded.
    nb::object lower = tt::call(g_ceil, lower_bound);
    nb::object upper = tt::call(g_floor, upper_bound);
    int empty = PyObject_RichCompareBool(lower.ptr(), upper.ptr(), Py_GT);
    tt::check_int(empty);
    if (empty) {
        nb::object lower_text = tt::str(lower_bound), upper_text = tt::str(upper_bound);
        tt::raise_format(PyExc_ValueError,
                         "Integer variable %S has no integer value between its "
                         "bounds %U and %U.",
                         int_index.ptr(), lower_text.ptr(), upper_text.ptr());
    }
    auto result = tt::unpack<2>(tt::call_method(codec, TT_STR("encode"), lower, upper));
    nb::object var_num = tt::getattr(self, TT_STR("var_num"));
    nb::dict coeff_dict;
    Py_ssize_t position = 0;
    tt::for_each(result[0], [&](nb::handle value) {
        tt::signal_steps();  // endless coefficients
        nb::object offset = tt::owned(PyLong_FromSsize_t(position++));
        nb::object bit = tt::owned(PyNumber_Add(offset.ptr(), var_num.ptr()));
        nb::object key = nb::make_tuple(bit);
        tt::set_item(coeff_dict, key, value);
    });
    nb::object count = tt::owned(PyLong_FromSsize_t(PyDict_GET_SIZE(coeff_dict.ptr())));
    nb::object next = tt::owned(PyNumber_Add(var_num.ptr(), count.ptr()));
    tt::setattr(self, TT_STR("var_num"), next);
    nb::object pair = nb::make_tuple(coeff_dict, result[1]);
    tt::check_int(PyObject_SetItem(encoded.ptr(), int_index.ptr(), pair.ptr()));
    if (stored) *stored = pair;
    return {coeff_dict, result[1]};
}

nb::object make_poly(nb::handle coeff, nb::handle constant) {
    nb::object one = nb::int_(1);
    return g_poly.make(coeff, constant, one);
}

nb::object encode_method(nb::handle self, nb::handle int_index) {
    auto [coeff_dict, offset] = expansion(self, int_index);
    return make_poly(coeff_dict, offset);
}

// An expansion held unboxed, when its keys are int tuples.
struct Expansion {
    nb::object coeff_dict, offset;  // as stored
    nb::object entry;               // the tuple encoded_int held for them
    uint64_t version = 0;           // of coeff_dict when read
    KeyedTerms terms;
    AnyNum off;
    bool native = false;

    // Whether encoded_int still holds this expansion, unchanged, for `index`:
    // Python code run since it was read may have replaced or changed it.
    bool current(nb::handle encoded, PyObject* index) const {
        if (!native || !PyDict_CheckExact(encoded.ptr())) return false;
        PyObject* now = PyDict_GetItemWithError(encoded.ptr(), index);
        if (!now && PyErr_Occurred()) tt::throw_error();
        return now == entry.ptr() && tt::dict_version(coeff_dict.ptr()) == version;
    }
};

Expansion load_expansion(std::pair<nb::object, nb::object> pair, nb::object entry) {
    Expansion e;
    e.entry = std::move(entry);
    e.coeff_dict = pair.first;
    e.offset = pair.second;
    e.off = AnyNum::of(e.offset);
    // Only an entry that cannot change in place can be held.
    e.native = PyTuple_CheckExact(e.entry.ptr()) && PyDict_CheckExact(e.coeff_dict.ptr());
    if (e.native) e.version = tt::dict_version(e.coeff_dict.ptr());
    std::vector<int64_t> key;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (e.native && PyDict_Next(e.coeff_dict.ptr(), &pos, &k, &v)) {
        e.native = int_items(k, key);
        if (e.native)
            e.terms.insert(key.data(), key.size(), hash_key(key.data(), key.size()),
                           AnyNum::of(v), nb::borrow(k));
    }
    return e;
}

// Whether the polynomial class and the encoder's own method are the ones
// this module knows, so the product and sum can be done here.
bool native_ready(nb::handle self) {
    auto* type = reinterpret_cast<PyTypeObject*>(g_poly.cls().ptr());
    PyObject* dict = type->tp_dict;
    auto same = [&](const char* name, nb::handle expected) {
        PyObject* found = PyDict_GetItemString(dict, name);
        return found == expected.ptr();
    };
    if (!same("mul", g_poly_mul) || !same("add", g_poly_add) ||
        !same("__init__", g_poly_init) || type->tp_new != PyBaseObject_Type.tp_new)
        return false;
    return tt::method_is(self, TT_STR("encode_method"), g_encode_method.ptr());
}

// The sum of polynomials accumulated by `encode`: terms in their dictionary
// order, where each expanded term's keys move to the front in the order its
// product made them, and the rest keep theirs.
class Accumulator {
public:
    explicit Accumulator(AnyNum constant) : constant_(std::move(constant)) {}

    AnyNum& constant() { return constant_; }
    size_t size() const { return terms_.size(); }
    size_t capacity() const { return terms_.capacity(); }

    void reserve(size_t n) {
        terms_.reserve(n);
        prev_.reserve(n);
        next_.reserve(n);
    }

    // Appends a key not held yet; false (and nothing changed) when held.
    bool append_new(const int64_t* k, size_t n, nb::object origin, const AnyNum& value) {
        uint64_t h = hash_key(k, n);
        if (terms_.find(k, n, h) >= 0) return false;
        link_back(terms_.insert(k, n, h, value, std::move(origin)));
        return true;
    }

    AnyNum& value_of(const int64_t* k, size_t n) {
        return terms_.value((size_t)terms_.find(k, n, hash_key(k, n)));
    }

    // A term without integer variables: summed in place, or appended.
    void add_plain(const int64_t* k, size_t n, nb::handle origin, const AnyNum& value) {
        uint64_t h = hash_key(k, n);
        int64_t e = terms_.find(k, n, h);
        if (e >= 0) {
            AnyNum& current = terms_.value((size_t)e);
            current = arith(Op::InPlaceAdd, current, value);
            return;
        }
        size_t fresh = terms_.insert(k, n, h, value, nb::borrow(origin));
        link_back(fresh);
    }

    // The product of one term, added to what is held.
    void add_product(KeyedTerms& product, AnyNum product_constant) {
        // The lookups go to a large table: start them all before the first.
        for (size_t r = 0; r < product.size(); ++r) terms_.prefetch(product.hash(r));
        for (size_t r = product.size(); r-- > 0;) {
            const int64_t* k = product.key(r);
            size_t n = product.len(r);
            uint64_t h = product.hash(r);
            int64_t e = terms_.find(k, n, h);
            if (e >= 0) {
                AnyNum& current = terms_.value((size_t)e);
                current = arith(Op::InPlaceAdd, product.value(r), current);
                if (product.origin(r).is_valid())
                    terms_.origin((size_t)e) = product.origin(r);
                unlink((size_t)e);
                link_front((size_t)e);
            } else {
                size_t fresh = terms_.insert(k, n, h, std::move(product.value(r)),
                                             std::move(product.origin(r)));
                link_front(fresh);
            }
        }
        constant_ = arith(Op::InPlaceAdd, product_constant, constant_);
    }

    nb::dict finish() const {
        IntCache ints;
        nb::dict out = nb::steal<nb::dict>(
            tt::owned(_PyDict_NewPresized((Py_ssize_t)terms_.size())).release());
        for (int64_t e = head_; e >= 0; e = next_[(size_t)e])
            tt::set_item(out, terms_.key_object((size_t)e, ints), terms_.value((size_t)e).boxed());
        return out;
    }

private:
    void grow_links() {
        while (prev_.size() < terms_.size()) {
            prev_.push_back(-1);
            next_.push_back(-1);
        }
    }
    void link_back(size_t e) {
        grow_links();
        prev_[e] = tail_;
        next_[e] = -1;
        if (tail_ >= 0) next_[(size_t)tail_] = (int64_t)e;
        else head_ = (int64_t)e;
        tail_ = (int64_t)e;
    }
    void link_front(size_t e) {
        grow_links();
        next_[e] = head_;
        prev_[e] = -1;
        if (head_ >= 0) prev_[(size_t)head_] = (int64_t)e;
        else tail_ = (int64_t)e;
        head_ = (int64_t)e;
    }
    void unlink(size_t e) {
        int64_t p = prev_[e], n = next_[e];
        if (p >= 0) next_[(size_t)p] = n;
        else head_ = n;
        if (n >= 0) prev_[(size_t)n] = p;
        else tail_ = p;
    }

    KeyedTerms terms_;
    std::vector<int64_t> prev_, next_;
    int64_t head_ = -1, tail_ = -1;
    AnyNum constant_;
};

// One multiplication step of `SubstitutedExpression.mul`: `own` (with its
// constant) times an expansion, into `out`, then swapped into `own`.
void multiply(KeyedTerms& own, AnyNum& own_constant, const Expansion& by, KeyedTerms& out) {
    using tt::native::From;
    const KeyedTerms& theirs = by.terms;
    tt::native::multiply_terms<tt::native::AnyArith>(
        own, own_constant, is_zero(own_constant), theirs, by.off, is_zero(by.off), out,
        [&](size_t, From from, size_t i) {
            out.entered(from == From::Other ? theirs.origin(i)
                        : from == From::Own ? own.origin(i)
                                            : nb::object());
        });
    own_constant = arith(Op::InPlaceMul, own_constant, by.off);
    std::swap(own, out);
}

// The literal steps for one term, on Python objects: used whenever a key,
// an expansion or the polynomial class is not one the native steps know.
void literal_term(nb::handle self, nb::handle term, nb::handle coeff_value,
                  nb::object& new_coeff, nb::object& new_constant) {
    nb::object bound = tt::getattr(self, TT_STR("bound"));
    nb::list integers, binaries;
    tt::for_each(term, [&](nb::handle index) {
        int is_int = PySequence_Contains(bound.ptr(), index.ptr());
        tt::check_int(is_int);
        tt::check_int(PyList_Append((is_int ? integers : binaries).ptr(), index.ptr()));
    });
    nb::list encoded;
    // By position, each item held: the calls run Python code.
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(integers.ptr()); ++j) {
        nb::object i = nb::borrow(PyList_GET_ITEM(integers.ptr(), j));
        encoded.append(tt::call_method(self, TT_STR("encode_method"), i));
    }
    if (PyList_GET_SIZE(integers.ptr()) == 0) {
        int present = PySequence_Contains(new_coeff.ptr(), term.ptr());
        tt::check_int(present);
        nb::object value = nb::borrow(coeff_value);
        if (present) {
            nb::object current = tt::owned(PyObject_GetItem(new_coeff.ptr(), term.ptr()));
            value = tt::owned(PyNumber_InPlaceAdd(current.ptr(), coeff_value.ptr()));
        }
        tt::check_int(PyObject_SetItem(new_coeff.ptr(), term.ptr(), value.ptr()));
        return;
    }
    nb::object binary_expr;
    if (PyList_GET_SIZE(binaries.ptr()) > 0) {
        nb::dict start;
        nb::object key = tt::owned(PyList_AsTuple(binaries.ptr()));
        tt::set_item(start, key, coeff_value);
        binary_expr = make_poly(start, g_zero_f);
    } else {
        binary_expr = make_poly(nb::dict(), coeff_value);
    }
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(encoded.ptr()); ++j) {
        nb::object e = nb::borrow(PyList_GET_ITEM(encoded.ptr(), j));
        tt::call_method(binary_expr, TT_STR("mul"), e);
    }
    tt::call_method(binary_expr, TT_STR("add"), make_poly(new_coeff, new_constant));
    new_coeff = tt::getattr(binary_expr, TT_STR("coeff"));
    new_constant = tt::getattr(binary_expr, TT_STR("constant"));
}

// The terms of `encode` as they come, products and plain terms in call
// order, for the dict built once at the end: its order is that of the
// product that last gave each key (the last product first), then the plain
// keys no product gave, and a key given more than once takes the sum of its
// shares in call order.
class TermLog {
public:
    size_t size() const { return kinds_.size(); }
    size_t capacity() const { return kinds_.capacity(); }

    void reserve(size_t n) {
        size_t per_key = size() ? arena_.size() / size() + 1 : 2;
        arena_.reserve(n * per_key);
        offset_.reserve(n + 1);
        values_.reserve(n);
        kinds_.reserve(n);
    }

    // A plain term (no integer variable) under its own key object.
    void add_plain(const int64_t* k, size_t n, nb::handle term, const AnyNum& value) {
        plain_.emplace_back(size(), nb::borrow(term));
        add(k, n, value, kPlain);
    }

    void add_product(const KeyedTerms& product) {
        size_t begin = size();
        for (size_t r = 0; r < product.size(); ++r)
            add(product.key(r), product.len(r), product.value(r), 0);
        blocks_.emplace_back(begin, size());
    }

    // The dict of the terms, presized.
    nb::dict build() const {
        nb::dict out = nb::steal<nb::dict>(
            tt::owned(_PyDict_NewPresized((Py_ssize_t)size())).release());
        IntCache ints;
        replay(
            [&](size_t e, nb::handle origin) {
                nb::object dict_key = origin.is_valid() ? nb::borrow(origin)
                                                        : int_tuple(key(e), len(e), &ints);
                nb::object value = box(e);
                // Inserted when the dict grew (the value may be a shared small int).
                Py_ssize_t before = PyDict_GET_SIZE(out.ptr());
                if (!PyDict_SetDefault(out.ptr(), dict_key.ptr(), value.ptr()))
                    tt::throw_error();
                return std::make_pair(PyDict_GET_SIZE(out.ptr()) > before, dict_key);
            },
            [&](nb::handle dict_key, const int64_t*, size_t, const AnyNum& sum) {
                tt::set_item(out, dict_key, sum.boxed());
            });
        return out;
    }

    // The same terms appended to an empty ordered table.
    void fill(Accumulator& table) const {
        table.reserve(size());
        replay(
            [&](size_t e, nb::handle origin) {
                bool fresh = table.append_new(key(e), len(e), nb::borrow(origin), num(e));
                return std::make_pair(fresh, nb::object());
            },
            [&](nb::handle, const int64_t* k, size_t n, const AnyNum& sum) {
                table.value_of(k, n) = sum;
            });
    }

private:
    // Offers every key once, in the order of the result, to `put(e, origin)`,
    // which answers whether the key was new (and the object it was put
    // under); then hands each key met more than once, with the sum of its
    // shares, to `set`.
    template <typename Put, typename Set>
    void replay(Put put, Set set) const {
        KeyedTerms repeated;  // keys met more than once, with the key object put
        auto offer = [&](size_t e, nb::handle origin) {
            tt::signal_steps();
            auto [fresh, dict_key] = put(e, origin);
            if (fresh) return;
            uint64_t h = hash_key(key(e), len(e));
            if (repeated.find(key(e), len(e), h) < 0)
                repeated.insert(key(e), len(e), h, AnyNum(), std::move(dict_key));
        };
        for (size_t b = blocks_.size(); b-- > 0;)
            for (size_t e = blocks_[b].first; e < blocks_[b].second; ++e) offer(e, nb::handle());
        for (const auto& [e, term] : plain_) offer(e, term);
        if (repeated.size() == 0) return;

        // Sums in call order: a product's share on the left, a plain term's
        // on the right, as the steps add them.
        std::vector<bool> started(repeated.size(), false);
        for (size_t e = 0; e < size(); ++e) {
            int64_t r = repeated.find(key(e), len(e), hash_key(key(e), len(e)));
            if (r < 0) continue;
            AnyNum& sum = repeated.value((size_t)r);
            AnyNum value = num(e);
            if (!started[(size_t)r]) sum = value;
            else if (kinds_[e] & kPlain) sum = arith(Op::InPlaceAdd, sum, value);
            else sum = arith(Op::InPlaceAdd, value, sum);
            started[(size_t)r] = true;
        }
        for (size_t r = 0; r < repeated.size(); ++r)
            set(repeated.origin(r), repeated.key(r), repeated.len(r), repeated.value(r));
    }

    // The value's kind in the low bits, and whether the term was plain.
    static constexpr unsigned char kKind = 7, kPlain = 8;

    // No value is of the other kind (the caller sees to it).
    void add(const int64_t* k, size_t n, const AnyNum& value, unsigned char kind) {
        for (size_t t = 0; t < n; ++t) arena_.push_back(k[t]);
        offset_.push_back(arena_.size());
        Bits bits;
        if (value.n.integral()) bits.i = value.n.i;
        else bits.f = value.n.d;
        values_.push_back(bits);
        kinds_.push_back((unsigned char)(kind | (unsigned char)value.n.kind));
    }

    const int64_t* key(size_t e) const { return arena_.data() + offset_[e]; }
    size_t len(size_t e) const { return offset_[e + 1] - offset_[e]; }
    AnyNum num(size_t e) const {
        auto kind = (Kind)(kinds_[e] & kKind);
        return kind == Kind::Int || kind == Kind::NpInt
                   ? tt::native::Num::make_int(kind, values_[e].i)
                   : tt::native::Num::make_float(kind, values_[e].f);
    }
    nb::object box(size_t e) const {
        switch ((Kind)(kinds_[e] & kKind)) {
            case Kind::Float: return tt::owned(PyFloat_FromDouble(values_[e].f));
            case Kind::Int: return tt::owned(PyLong_FromLongLong(values_[e].i));
            default: return num(e).boxed();
        }
    }

    union Bits {
        double f;
        int64_t i;
    };

    std::vector<int64_t> arena_;
    std::vector<size_t> offset_{0};
    std::vector<Bits> values_;
    std::vector<unsigned char> kinds_;
    std::vector<std::pair<size_t, nb::object>> plain_;
    std::vector<std::pair<size_t, size_t>> blocks_;
};

// `encode` in three ways that give the same result: a log of the terms,
// summed at the end (only while no sum there can fail or warn), an ordered
// table summed as it goes (any other numbers, so that an error or a warning
// comes from the term that causes it), and the literal steps on Python
// objects.
class Encoding {
public:
    enum class Mode { Log, Table, Literal };

    Encoding(nb::handle self, nb::handle coeff, double start)
        : self_(self), coeff_(coeff), start_(start), log_constant_(AnyNum(tt::native::float_num(start))),
          table_(AnyNum(tt::native::float_num(start))) {}

    nb::object run() {
        mode_ = native_ready(self_) ? Mode::Log : Mode::Literal;
        if (mode_ == Mode::Literal) {
            new_coeff_ = nb::dict();
            new_constant_ = tt::owned(PyFloat_FromDouble(start_));
        } else {
            bound_ = tt::getattr(self_, TT_STR("bound"));
            if (!PyDict_CheckExact(bound_.ptr())) to_literal();
        }
        walk();
        if (mode_ == Mode::Log) {
            new_coeff_ = log_.build();
            new_constant_ = log_constant_.boxed();
        } else if (mode_ == Mode::Table) {
            new_coeff_ = table_.finish();
            new_constant_ = table_.constant().boxed();
        }
        return nb::make_tuple(new_coeff_, new_constant_);
    }

private:
    void walk() {
        // A codec runs Python code, which may change `coeff` under the walk:
        // a change of size fails as it would in a Python loop over the dict.
        n_items_ = PyDict_GET_SIZE(coeff_.ptr());
        tt::MappingWalk& walk = walk_.emplace(coeff_);
        for (Py_ssize_t done = 0; walk.next(); ++done) step(walk.key(), walk.value(), done);
    }

    void to_literal() {
        if (mode_ == Mode::Log) {
            new_coeff_ = log_.build();
            new_constant_ = log_constant_.boxed();
        } else if (mode_ == Mode::Table) {
            new_coeff_ = table_.finish();
            new_constant_ = table_.constant().boxed();
        }
        mode_ = Mode::Literal;
    }

    void to_table() {
        log_.fill(table_);
        table_.constant() = std::move(log_constant_);
        mode_ = Mode::Table;
    }

    void literal(nb::handle term, nb::handle value) {
        literal_term(self_, term, value, new_coeff_, new_constant_);
        walk_->check();
    }

    // Whether the log can take the value. Python floats and ints sum without
    // error or warning; numpy's scalars warn on overflow, so once one is
    // logged every value must be small enough that no sum of the log can
    // overflow (at most 2^32 shares of 2^960 or 2^30).
    bool room(size_t n) const { return log_.size() + n < (1ULL << 32); }

    bool loggable(const AnyNum& v) {
        if (v.is_object()) return false;
        if (v.n.kind == Kind::NpFloat || v.n.kind == Kind::NpInt) numpy_ = true;
        if (v.n.integral()) {
            unsigned long long magnitude = v.n.i < 0 ? 0ULL - (unsigned long long)v.n.i
                                                     : (unsigned long long)v.n.i;
            small_ = small_ && magnitude <= (1ULL << 30);
        } else {
            small_ = small_ && std::fabs(v.n.d) <= 0x1p960;
        }
        return !numpy_ || small_;
    }

    // Room for what the terms so far project for all terms, so that large
    // buffers are rarely moved.
    size_t projected(size_t needed, size_t capacity, Py_ssize_t done) const {
        double share = (double)n_items_ / (double)(done + 1);
        return std::max(2 * capacity, (size_t)((double)needed * share * 1.1));
    }

    void step(nb::handle term, nb::handle coeff_value, Py_ssize_t done) {
        if (mode_ != Mode::Literal && !int_items(term.ptr(), key_)) to_literal();
        if (mode_ == Mode::Literal) return literal(term, coeff_value);
        binaries_.clear();
        integer_items_.clear();
        for (size_t k = 0; k < key_.size(); ++k) {
            PyObject* item = PyTuple_GET_ITEM(term.ptr(), (Py_ssize_t)k);
            int is_int = PyDict_Contains(bound_.ptr(), item);
            tt::check_int(is_int);
            if (is_int) integer_items_.push_back(item);
            else binaries_.push_back(key_[k]);
        }
        AnyNum value = AnyNum::of(coeff_value);
        if (integer_items_.empty()) {
            if (mode_ == Mode::Log && room(1) && loggable(value))
                return log_.add_plain(key_.data(), key_.size(), term, value);
            if (mode_ == Mode::Log) to_table();
            return table_.add_plain(key_.data(), key_.size(), term, value);
        }
        expansions_.clear();
        bool fresh = false, all_native = true;
        nb::object encoded = tt::getattr(self_, TT_STR("encoded_int"));
        for (PyObject* item : integer_items_) {
            int64_t index = PyLong_AsLongLong(item);
            auto found = cache_.find(index);
            if (found == cache_.end()) {
                int known = PySequence_Contains(encoded.ptr(), item);
                tt::check_int(known);
                fresh = fresh || !known;
                nb::object entry;
                auto pair = expansion(self_, item, &entry);
                found = cache_.emplace(index, load_expansion(std::move(pair), std::move(entry)))
                            .first;
                encoded = tt::getattr(self_, TT_STR("encoded_int"));
            } else if (!found->second.current(encoded, item)) {
                all_native = false;  // changed under the walk: the literal steps read it anew
            }
            all_native = all_native && found->second.native;
            expansions_.push_back(&found->second);
        }
        // A codec ran Python code: look again at what the native steps rely on.
        if (fresh) {
            walk_->check();
            bound_ = tt::getattr(self_, TT_STR("bound"));
            if (!PyDict_CheckExact(bound_.ptr()) || !native_ready(self_)) to_literal();
            for (size_t k = 0; k < expansions_.size() && all_native; ++k)
                all_native = expansions_[k]->current(encoded, integer_items_[k]);
        }
        if (!all_native) to_literal();
        // The expansions are taken: the literal steps request them again and
        // find them stored.
        if (mode_ == Mode::Literal) return literal(term, coeff_value);

        product_.clear();
        AnyNum product_constant;
        if (!binaries_.empty()) {
            product_.insert(binaries_.data(), binaries_.size(),
                            hash_key(binaries_.data(), binaries_.size()), value, nb::object());
            product_constant = AnyNum(tt::native::float_num(0.0));
        } else {
            product_constant = value;
        }
        for (const Expansion* e : expansions_)
            multiply(product_, product_constant, *e, scratch_);

        if (mode_ == Mode::Log) {
            bool fits = room(product_.size());
            for (size_t r = 0; fits && r < product_.size(); ++r) fits = loggable(product_.value(r));
            if (fits) {
                // The constant is summed now, in call order, whatever it holds.
                log_constant_ = arith(Op::InPlaceAdd, product_constant, log_constant_);
                size_t needed = log_.size() + product_.size();
                if (needed > log_.capacity())
                    log_.reserve(projected(needed, log_.capacity(), done));
                return log_.add_product(product_);
            }
            to_table();
        }
        size_t needed = table_.size() + product_.size();
        if (needed > table_.capacity())
            table_.reserve(projected(needed, table_.capacity(), done));
        table_.add_product(product_, std::move(product_constant));
    }

    nb::handle self_, coeff_;
    std::optional<tt::MappingWalk> walk_;  // while the terms are read
    double start_;
    Mode mode_ = Mode::Log;
    Py_ssize_t n_items_ = 0;
    nb::object bound_;

    TermLog log_;
    AnyNum log_constant_;
    bool numpy_ = false, small_ = true;
    Accumulator table_;
    nb::object new_coeff_, new_constant_;

    std::unordered_map<int64_t, Expansion> cache_;
    std::vector<int64_t> key_, binaries_;
    std::vector<PyObject*> integer_items_;
    std::vector<const Expansion*> expansions_;
    KeyedTerms product_, scratch_;
};

nb::object encode(nb::handle self, nb::handle coeff, nb::handle constant) {
    // The constant is converted before `coeff` is tested, as for `decode`.
    double start = tt::as_double(constant);
    tt::check_dict_arg(coeff, "coeff");
    Encoding encoding(self, coeff, start);
    return encoding.run();
}

}  // namespace

TT_MODULE(bit_encoding, m) {
    m.attr("typ") = tt::import("typing");
    nb::object np = tt::import("numpy");
    m.attr("np") = np;
    nb::object abc = tt::import("abc");
    m.attr("abc") = abc;
    nb::object dataclass = tt::bind_from(m, "dataclasses", "dataclass");
    nb::object core = tt::import("toramic_transpiler.core");
    m.attr("IndexMap") = core.attr("IndexMap");
    m.attr("IntegerBound") = core.attr("IntegerBound");
    nb::object poly_class =
        tt::bind_from(m, "toramic_transpiler.core.substitute", "SubstitutedExpression");

    nb::object math = tt::import("math");
    tt::native::bind_scalar_types(np);
    g_np = np.release();
    g_ceil = nb::object(math.attr("ceil")).release();
    g_floor = nb::object(math.attr("floor")).release();
    g_zero_f = tt::owned(PyFloat_FromDouble(0.0)).release();
    g_zero_i = tt::owned(PyLong_FromLong(0)).release();
    g_poly.bind(poly_class);
    nb::handle poly_dict = reinterpret_cast<PyTypeObject*>(poly_class.ptr())->tp_dict;
    g_poly_mul = nb::borrow(PyDict_GetItemString(poly_dict.ptr(), "mul")).release();
    g_poly_add = nb::borrow(PyDict_GetItemString(poly_dict.ptr(), "add")).release();
    g_poly_init = nb::borrow(PyDict_GetItemString(poly_dict.ptr(), "__init__")).release();

    tt::ClassBuilder model(m, "BinaryModel");
    model.attr("__doc__", nb::str(
        "A binary polynomial: `coeff` maps a tuple of bit indices (the product "
        "of those bits) to its coefficient, `constant` is the constant term."));
    model.field("coeff", "dict[tuple[int, ...], float]").field("constant", "float");
    model.def<normalize>(
        "normalize",
        {{"self"}, {"factor", "typ.Optional[float | np.float64]", Py_None}},
        {.returns = "float",
         .doc = "Divides the model in place by `factor`, or by the larger of the "
                "largest absolute coefficient and the constant, and returns the "
                "divisor. Nothing changes when there are no coefficients or the "
                "divisor is 0.0 (0.0 is returned)."});
    m.attr("BinaryModel") = model.make_dataclass(dataclass);

    nb::handle abc_meta = abc.attr("ABCMeta");
    std::vector<tt::Param> decode_params = {{"cls"},
                                            {"bit_string", "dict[int, float]"},
                                            {"bit_coeff", "dict[tuple[int, ...], float]"},
                                            {"constant", "float"}};
    std::vector<tt::Param> encode_params = {{"cls"}, {"lower", "int"}, {"upper", "int"}};
    const char* encode_result = "tuple[list[float], float]";

    tt::ClassBuilder base(m, "Int2BinaryEncoderDecoder");
    base.attr("__doc__", nb::str(
        "An integer codec: `encode(lower, upper)` gives the coefficients of the "
        "bits and the offset that represent [lower, upper], "
        "x = offset + sum(c_i * b_i); `decode` turns bit values back into x."));
    base.def<codec_init>("__init__", {{"self"}}, {.returns = "None"});
    base.def<abstract_encode>(
        "encode", encode_params,
        {.returns = encode_result,
         .doc = "The bit coefficients and offset of the range [lower, upper].",
         .abstract = true});
    base.def_classmethod<codec_decode>(
        "decode", decode_params,
        {.returns = "float",
         .doc = "The integer that the bit values encode: the sum of each "
                "coefficient times its bits, plus `constant`."});
    nb::object base_class =
        tt::call(abc_meta, nb::str(base.name().c_str()), nb::tuple(), base.ns());
    m.attr("Int2BinaryEncoderDecoder") = base_class;

    tt::ClassBuilder log(m, "LogEncoder");
    log.attr("__doc__", nb::str(
        "Bounded logarithmic codec: coefficients 1, 2, 4, ... and a last one that "
        "brings their sum to upper - lower; the offset is lower."));
    log.def_classmethod<log_encoder_encode>(
        "encode", encode_params,
        {.returns = encode_result,
         .doc = "The bit coefficients and offset of the range [lower, upper]."});
    m.attr("LogEncoder") = tt::call(abc_meta, nb::str(log.name().c_str()),
                                    nb::make_tuple(base_class), log.ns());

    tt::ClassBuilder encoder(m, "IntegerEncoder");
    encoder.attr("__doc__", nb::str(
        "Rewrites polynomials over integer variables into polynomials over bits, "
        "with each variable's codec. Fresh bits are numbered from the index "
        "map's `var_num`, in the order variables are first met; every later use "
        "of a variable takes the same bits."));
    encoder.def<encoder_init>(
        "__init__",
        {{"self"}, {"var_map", "IndexMap"},
         {"encoder_decoder", "dict[str, Int2BinaryEncoderDecoder]"}},
        {.returns = "None"});
    encoder.def<encode_method>(
        "encode_method", {{"self"}, {"int_index"}},
        {.returns = "SubstitutedExpression",
         .doc = "The bit expansion of an integer variable, offset plus "
                "coefficient times bit, as a polynomial."});
    encoder.def<encode>(
        "encode",
        {{"self"}, {"coeff", "dict[tuple[int, ...], float]"}, {"constant", "float"}},
        {.returns = "tuple[dict[tuple[int, ...], float], float]",
         .doc = "Binary encoding\n\n"
                "Args:\n"
                "    coeff (dict[tuple[int, ...], float]): origin coefficients\n"
                "    constant (float): origin constant\n\n"
                "Returns:\n"
                "    tuple[dict[tuple[int, ...], float], float]: "
                "(encoded coefficients, constant)\n"});
    nb::object encoder_class = encoder.make();
    m.attr("IntegerEncoder") = encoder_class;
    g_encode_method =
        nb::borrow(PyDict_GetItemString(
                       reinterpret_cast<PyTypeObject*>(encoder_class.ptr())->tp_dict,
                       "encode_method"))
            .release();
}
