// The library's numbers: a tag for the Python number type a value would have
// (int, float, numpy int64 or float64) and its value, with the interpreter's
// and numpy's promotion rules, written once for every native path. An
// operation whose result the interpreter would give in another form (an int
// beyond 64 bits, a numpy result that warns) reports failure instead of a
// value; `AnyNum` then, or for any other number, takes the number protocol.
#pragma once

#include "../binding/base.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace tt::native {

enum class Kind : uint8_t { Int, Float, NpInt, NpFloat };

struct Num {
    Kind kind = Kind::Int;
    union {
        int64_t i;
        double d;
    };
    Num() : i(0) {}
    static Num make_int(Kind k, int64_t v) {
        Num n;
        n.kind = k;
        n.i = v;
        return n;
    }
    static Num make_float(Kind k, double v) {
        Num n;
        n.kind = k;
        n.d = v;
        return n;
    }
    bool integral() const { return kind == Kind::Int || kind == Kind::NpInt; }
    double as_double() const { return integral() ? (double)i : d; }
};

inline Num int_num(int64_t v) { return Num::make_int(Kind::Int, v); }
inline Num float_num(double v) { return Num::make_float(Kind::Float, v); }

// The numpy scalar types whose layout is known: a float64 is laid out as the
// interpreter's float (it derives from it), an int64 as the object header
// followed by the value. Checked once when loading.
struct ScalarTypes {
    PyTypeObject* np_int64 = nullptr;
    PyTypeObject* np_float64 = nullptr;
};
inline ScalarTypes scalar_types;

inline int64_t& np_int_value(PyObject* o) {
    return *reinterpret_cast<int64_t*>(reinterpret_cast<char*>(o) + sizeof(PyObject));
}

// The value of a number object of a known type; false for anything else
// (bool, a big int, other numpy types, arrays).
inline bool load(PyObject* o, Num& out) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyFloat_Type) {
        out = float_num(PyFloat_AS_DOUBLE(o));
        return true;
    }
    if (t == &PyLong_Type) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow) return false;
        out = int_num(v);
        return true;
    }
    if (t == scalar_types.np_float64 && t) {
        out = Num::make_float(Kind::NpFloat, PyFloat_AS_DOUBLE(o));
        return true;
    }
    if (t == scalar_types.np_int64 && t) {
        out = Num::make_int(Kind::NpInt, np_int_value(o));
        return true;
    }
    return false;
}

// A new number object of the tagged type; nullptr with an error set on
// failure.
inline PyObject* box(const Num& n) {
    switch (n.kind) {
    case Kind::Int:
        return PyLong_FromLongLong(n.i);
    case Kind::Float:
        return PyFloat_FromDouble(n.d);
    case Kind::NpFloat: {
        PyTypeObject* t = scalar_types.np_float64;
        PyObject* o = t->tp_alloc(t, 0);
        if (o) reinterpret_cast<PyFloatObject*>(o)->ob_fval = n.d;
        return o;
    }
    case Kind::NpInt: {
        PyTypeObject* t = scalar_types.np_int64;
        PyObject* o = t->tp_alloc(t, 0);
        if (o) np_int_value(o) = n.i;
        return o;
    }
    }
    return nullptr;
}

// Sets up the scalar types and checks that boxing gives what numpy makes.
// Leaves them unset (so that no numpy scalar is ever taken) when not.
inline void bind_scalar_types(nb::handle np) {
    nb::object f64 = np.attr("float64"), i64 = np.attr("int64");
    auto* tf = reinterpret_cast<PyTypeObject*>(f64.ptr());
    auto* ti = reinterpret_cast<PyTypeObject*>(i64.ptr());
    if (tf->tp_basicsize != (Py_ssize_t)sizeof(PyFloatObject) ||
        !PyType_IsSubtype(tf, &PyFloat_Type) ||
        ti->tp_basicsize != (Py_ssize_t)(sizeof(PyObject) + sizeof(int64_t)) ||
        tf->tp_itemsize != 0 || ti->tp_itemsize != 0)
        return;
    scalar_types.np_float64 = tf;
    scalar_types.np_int64 = ti;
    nb::object made_f = owned(box(Num::make_float(Kind::NpFloat, -2.5)));
    nb::object made_i = owned(box(Num::make_int(Kind::NpInt, -1234567890123LL)));
    nb::object want_f = f64(-2.5), want_i = i64(-1234567890123LL);
    Num back_f, back_i;
    bool same = equals(made_f, want_f) && equals(made_i, want_i) &&
                load(want_f.ptr(), back_f) && back_f.d == -2.5 &&
                load(want_i.ptr(), back_i) && back_i.i == -1234567890123LL &&
                equals(str(made_f), str(want_f)) && equals(str(made_i), str(want_i));
    if (!same) scalar_types = ScalarTypes{};
}

// The result type of a binary operation: numpy's float64 takes everything;
// numpy's int64 stays itself with a Python int and becomes float64 with a
// Python float; two Python numbers follow the interpreter.
inline Kind promote(Kind a, Kind b) {
    if (a == Kind::NpFloat || b == Kind::NpFloat) return Kind::NpFloat;
    if (a == Kind::NpInt || b == Kind::NpInt)
        return (a == Kind::Float || b == Kind::Float) ? Kind::NpFloat : Kind::NpInt;
    if (a == Kind::Float || b == Kind::Float) return Kind::Float;
    return Kind::Int;
}

// numpy warns on a float64 result that is not finite: such results are left
// to the interpreter.
inline bool float_result(Kind k, double v, Num& r) {
    if (k == Kind::NpFloat && !std::isfinite(v)) return false;
    r = Num::make_float(k, v);
    return true;
}

inline bool mul(const Num& a, const Num& b, Num& r) {
    if (a.kind == Kind::Float && b.kind == Kind::Float) {
        r = float_num(a.d * b.d);
        return true;
    }
    Kind k = promote(a.kind, b.kind);
    if (k == Kind::Int || k == Kind::NpInt) {
        int64_t v;
        if (__builtin_mul_overflow(a.i, b.i, &v)) return false;
        r = Num::make_int(k, v);
        return true;
    }
    return float_result(k, a.as_double() * b.as_double(), r);
}

inline bool add(const Num& a, const Num& b, Num& r) {
    if (a.kind == Kind::Float && b.kind == Kind::Float) {
        r = float_num(a.d + b.d);
        return true;
    }
    Kind k = promote(a.kind, b.kind);
    if (k == Kind::Int || k == Kind::NpInt) {
        int64_t v;
        if (__builtin_add_overflow(a.i, b.i, &v)) return false;
        r = Num::make_int(k, v);
        return true;
    }
    return float_result(k, a.as_double() + b.as_double(), r);
}

// Floor modulo, as `%` of the interpreter and of numpy. A zero divisor
// raises or warns there: left to them.
inline bool mod(const Num& a, const Num& b, Num& r) {
    Kind k = promote(a.kind, b.kind);
    if (k == Kind::Int || k == Kind::NpInt) {
        if (b.i == 0 || (b.i == -1 && a.i == INT64_MIN)) return false;
        int64_t m = a.i % b.i;
        if (m != 0 && ((m < 0) != (b.i < 0))) m += b.i;
        r = Num::make_int(k, m);
        return true;
    }
    double x = a.as_double(), y = b.as_double();
    if (y == 0.0 || !std::isfinite(x) || !std::isfinite(y)) return false;
    double m = std::fmod(x, y);
    if (m != 0.0) {
        if ((y < 0) != (m < 0)) m += y;
    } else {
        m = std::copysign(0.0, y);
    }
    return float_result(k, m, r);
}

// value ** 2, as the interpreter or numpy computes it. A float power goes
// through them (their own pow, which can differ from v * v in the last bit),
// only where it cannot overflow.
inline bool square(const Num& v, Num& r) {
    if (v.integral()) {
        int64_t s;
        if (__builtin_mul_overflow(v.i, v.i, &s)) return false;
        r = Num::make_int(v.kind, s);
        return true;
    }
    if (!(std::fabs(v.d) <= 1e150)) return false;
    nb::object boxed = nb::steal(box(v)), two = nb::steal(PyLong_FromLong(2));
    nb::object p;
    if (boxed.is_valid() && two.is_valid())
        p = nb::steal(PyNumber_Power(boxed.ptr(), two.ptr(), Py_None));
    Num out;
    if (!p.is_valid()) {
        PyErr_Clear();
        return false;
    }
    if (!load(p.ptr(), out) || out.kind != v.kind) return false;
    r = out;
    return true;
}

// value == 0.0
inline bool is_zero(const Num& n) { return n.integral() ? n.i == 0 : n.d == 0.0; }

// bool(value)
inline bool truth(const Num& n) { return n.integral() ? n.i != 0 : n.d != 0.0; }

// int(value), when it is an int of 64 bits.
inline bool to_int(const Num& n, int64_t& out) {
    if (n.integral()) {
        out = n.i;
        return true;
    }
    double t = std::trunc(n.d);
    if (!std::isfinite(t) || t < -9223372036854775808.0 || t >= 9223372036854775808.0)
        return false;
    out = (int64_t)t;
    return true;
}

// ---- an overflow of integers while a compilation watches ----
//
// numpy warns of a product or sum of its integers that leaves 64 bits (or
// raises, or says nothing, as its error state says) and squares them without
// a word. While a compilation watches, it keeps a list in the thread's state
// dict; the generic number steps of every module then tell it of each
// overflow of two integers, whatever its error state made of it: numpy's
// FloatingPointError is noted there with the two operands, as a tuple
// (error, a, b), and a square of a numpy integer that
// would wrap is made as a product, which numpy checks. Nothing of this
// runs unless an operation fails or a square would wrap.

inline PyObject* overflow_watch_key() { return TT_STR("toramic_transpiler:integer overflow"); }

// The watching compilation's list (borrowed), or nullptr. Leaves no error.
inline PyObject* overflow_watch() {
    PyObject* dict = PyThreadState_GetDict();
    if (!dict) return nullptr;
    PyObject* list = PyDict_GetItemWithError(dict, overflow_watch_key());
    if (!list || !PyList_CheckExact(list)) {
        PyErr_Clear();
        return nullptr;
    }
    return list;
}

// An int of the interpreter's or of numpy's (a registered numbers.Integral).
// Leaves no error.
inline bool integer_object(PyObject* v) {
    if (PyLong_Check(v)) return true;
    if (PyFloat_Check(v) || PyComplex_Check(v)) return false;
    static PyObject* integral = nullptr;
    if (!integral) {
        PyObject* numbers = PyImport_ImportModule("numbers");
        // Held for good, as a module-level name would be.
        integral = numbers ? PyObject_GetAttrString(numbers, "Integral") : nullptr;
        Py_XDECREF(numbers);
        if (!integral) {
            PyErr_Clear();
            return false;
        }
    }
    int r = PyObject_IsInstance(v, integral);
    if (r < 0) PyErr_Clear();
    return r == 1;
}

// After an operation on `a` and `b` failed: numpy's refusal of an overflow
// of two integers is noted for the watching compilation. The error stays set.
inline void note_overflow(PyObject* a, PyObject* b) {
    if (!PyErr_ExceptionMatches(PyExc_FloatingPointError)) return;
    PyObject* raised = PyErr_GetRaisedException();
    PyObject* watch = overflow_watch();
    if (watch && integer_object(a) && integer_object(b)) {
        PyObject* entry = PyTuple_Pack(3, raised, a, b);
        if (!entry || PyList_Append(watch, entry) < 0) PyErr_Clear();
        Py_XDECREF(entry);
    }
    PyErr_SetRaisedException(raised);
}

// `result` of an operation on `a` and `b`, its failure noted as above.
inline PyObject* noted(PyObject* result, PyObject* a, PyObject* b) {
    if (!result) note_overflow(a, b);
    return result;
}

// value ** 2 (`two` the int 2) as the interpreter gives it; while a
// compilation watches, the square of a numpy integer that leaves 64 bits is
// value * value, the same number, whose overflow numpy reports.
inline PyObject* square_object(PyObject* value, PyObject* two) {
    PyTypeObject* t = Py_TYPE(value);
    if (t != &PyFloat_Type && t != &PyLong_Type && !PyFloat_Check(value) &&
        !PyLong_Check(value)) {
        bool wraps;
        if (t == scalar_types.np_int64 && t) {
            int64_t v = np_int_value(value), s;
            wraps = __builtin_mul_overflow(v, v, &s);
        } else {
            wraps = integer_object(value);
        }
        if (wraps && overflow_watch()) return noted(PyNumber_Multiply(value, value), value, value);
    }
    return PyNumber_Power(value, two, Py_None);
}

// A number of the kinds above, or any other number object, whose arithmetic
// is then the interpreter's number protocol in the same operand order. What
// the tagged arithmetic cannot give (an overflow, a numpy warning) goes
// through the protocol as well, so results, warnings and errors are the
// interpreter's.
struct AnyNum {
    Num n;
    nb::object o;  // set for a number of another kind

    AnyNum() = default;
    AnyNum(const Num& v) : n(v) {}

    static AnyNum of(nb::handle obj) {
        AnyNum a;
        if (!load(obj.ptr(), a.n)) a.o = nb::borrow(obj);
        return a;
    }
    static AnyNum of_result(PyObject* result) {
        if (!result) throw_error();
        return of(nb::steal(result));
    }
    bool is_object() const { return o.is_valid(); }
    nb::object boxed() const { return is_object() ? o : owned(box(n)); }
};

enum class NumOp { Mul, InPlaceMul, Add, InPlaceAdd };

inline AnyNum generic(NumOp op, const AnyNum& a, const AnyNum& b) {
    nb::object x = a.boxed(), y = b.boxed();
    PyObject *p = x.ptr(), *q = y.ptr();
    switch (op) {
    case NumOp::Mul: return AnyNum::of_result(noted(PyNumber_Multiply(p, q), p, q));
    case NumOp::InPlaceMul:
        return AnyNum::of_result(noted(PyNumber_InPlaceMultiply(p, q), p, q));
    case NumOp::Add: return AnyNum::of_result(noted(PyNumber_Add(p, q), p, q));
    default: return AnyNum::of_result(noted(PyNumber_InPlaceAdd(p, q), p, q));
    }
}

inline AnyNum arith(NumOp op, const AnyNum& a, const AnyNum& b) {
    if (!a.is_object() && !b.is_object()) {
        Num r;
        bool product = op == NumOp::Mul || op == NumOp::InPlaceMul;
        bool done = product ? mul(a.n, b.n, r) : add(a.n, b.n, r);
        if (done) return r;
    }
    return generic(op, a, b);
}

// value == 0.0
inline bool is_zero(const AnyNum& a) {
    if (!a.is_object()) return is_zero(a.n);
    nb::object zero = owned(PyFloat_FromDouble(0.0));
    int eq = PyObject_RichCompareBool(a.o.ptr(), zero.ptr(), Py_EQ);
    check_int(eq);
    return eq == 1;
}

}  // namespace tt::native
