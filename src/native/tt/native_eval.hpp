// Evaluation of a plan into native polynomials: constants, instance data,
// sums, products, folds, powers and conditions, with the interpreter's
// arithmetic and its failures (an abort reruns the root by name), and the
// scan of a forall's conditions over a range.
#pragma once

#include "native_substitute.hpp"

namespace tt::native {

inline int Session::scan_slot(int at, nb::handle name) {
    if (!ok_ || write_through_ || at < 0) return -1;
    for (size_t i = 0; i < slot_names_.size(); ++i)
        if (slot_names_[i].equal(name)) return binds(at, (int)i) ? -1 : (int)i;
    return -1;
}

inline int64_t Session::scan_conditions(const std::vector<int>& tests, int slot, int64_t lo,
                                        int64_t hi, std::vector<int64_t>& accepted) {
    int64_t v = lo;
    bool done = attempt([&] {
        Slot& s = slots_[(size_t)slot];
        int64_t end = hi;
        // The terms of the first condition that the range now implies.
        size_t implied = tests.empty() ? 0 : narrow(tests[0], slot, v, end);
        const Node& first = nodes_[(size_t)(tests.empty() ? 0 : tests[0])];
        for (; v < end; ++v) {
            signal_steps();
            s.value = int_num(v);
            s.valid = true;
            bool holds = true;
            for (size_t t = 0; holds && t < tests.size(); ++t) {
                if (t > 0 || !implied) {
                    holds = condition_holds(tests[t]);
                    continue;
                }
                if (first.op != Op::And) continue;  // the range is the condition
                for (size_t k = implied; holds && k < first.kids.size(); ++k)
                    holds = condition_holds(first.kids[k]);
            }
            if (holds) accepted.push_back(v);
        }
    });
    return done ? hi : v;
}

inline size_t Session::narrow(int at, int slot, int64_t& lo, int64_t& hi) {
    const Node& n = nodes_[(size_t)at];
    if (n.op != Op::And) return narrow_by(at, slot, lo, hi) ? 1 : 0;
    size_t taken = 0;
    while (taken < n.kids.size() && narrow_by(n.kids[taken], slot, lo, hi)) ++taken;
    return taken;
}

inline bool Session::reads_slot(int at, int slot) {
    if (stack_short()) return true;  // as if it did: the safe answer
    const Node& n = nodes_[(size_t)at];
    if ((n.op == Op::Element || n.op == Op::Fold) && n.slot == slot) return true;
    for (int kid : n.kids)
        if (reads_slot(kid, slot)) return true;
    return false;
}

inline bool Session::narrow_by(int at, int slot, int64_t& lo, int64_t& hi) {
    const Node& n = nodes_[(size_t)at];
    if (n.op != Op::Compare || n.compare == Py_NE) return false;
    const Node& left = nodes_[(size_t)n.kids[0]];
    bool on_left = left.op == Op::Element && left.slot == slot;
    int other = n.kids[on_left ? 1 : 0];
    const Node& right = nodes_[(size_t)n.kids[1]];
    if (!on_left && !(right.op == Op::Element && right.slot == slot)) return false;
    if (!nodes_[(size_t)other].constant || reads_slot(other, slot)) return false;
    Num c;
    try {
        c = value_of(other);
    } catch (Abort&) {
        return false;
    }
    if (!c.integral() || c.i == INT64_MAX || c.i == INT64_MIN) return false;
    int64_t a = lo, b = hi;
    switch (n.compare) {
    case Py_EQ: a = c.i, b = c.i + 1; break;
    case Py_LT: on_left ? (b = c.i) : (a = c.i + 1); break;
    case Py_LE: on_left ? (b = c.i + 1) : (a = c.i); break;
    default: return false;
    }
    lo = std::max(lo, a);
    hi = std::min(hi, b);
    return true;
}

inline Poly& Session::acquire() {
    if (depth_ == pool_.size()) pool_.push_back(spare_polys().take());
    return *pool_[depth_++];
}

inline void Session::release() { --depth_; }

inline void Session::constant_poly(Poly& out, const Num& c) { out.reset(c, 0); }

inline Num Session::constant_of(int at) {
    Scoped tmp(*this);
    eval(at, tmp.p);
    if (has_variables(tmp.p)) abort_native();
    return tmp.p.constant;
}

inline int64_t Session::int_of(int at) {
    int64_t v;
    if (!to_int(constant_of(at), v)) abort_native();
    return v;
}

inline void Session::remember_index(nb::handle name) {
    for (auto& w : written_)
        if (w.first.ptr() == name.ptr()) return;
    PyObject* old = PyDict_GetItemWithError(indices_.ptr(), name.ptr());
    if (!old && PyErr_Occurred()) throw_error();
    written_.emplace_back(nb::borrow(name), nb::borrow(old));
}

inline void Session::restore_indices() {
    for (size_t i = written_.size(); i-- > 0;) {
        auto& w = written_[i];
        int rc = w.second.is_valid()
                     ? PyDict_SetItem(indices_.ptr(), w.first.ptr(), w.second.ptr())
                     : PyDict_DelItem(indices_.ptr(), w.first.ptr());
        if (rc < 0) PyErr_Clear();
    }
    written_.clear();
}

inline const char* Session::entry(const Tensor& t, const int64_t* subs, size_t n) {
    const Py_buffer& v = t.view;
    if ((size_t)v.ndim != n) abort_native();
    const char* p = static_cast<const char*>(v.buf);
    for (size_t k = 0; k < n; ++k) {
        int64_t i = subs[k], dim = v.shape[k];
        if (i < 0) i += dim;
        if (i < 0 || i >= dim) abort_native();
        p += i * v.strides[k];
    }
    return p;
}

inline size_t Session::subscripts(const Node& n, int64_t* subs) {
    if (n.kids.size() > kMaxSubscripts) abort_native();
    deeper();
    size_t k = 0;
    for (int kid : n.kids) subs[k++] = int_of_subscript(kid);
    return k;
}

inline int64_t Session::int_of_subscript(int at) {
    if (!nodes_[(size_t)at].constant) return int_of(at);
    int64_t v;
    if (!to_int(value_of(at), v)) abort_native();
    return v;
}

inline Num Session::value_of(int at) {
    const Node& n = nodes_[(size_t)at];
    Num c, v;
    switch (n.op) {
    case Op::Constant:
        return n.value;
    case Op::Element:
        return slot_value(n.slot);
    case Op::Read:
        return read(n);
    case Op::Length:
        return length(n);
    case Op::Add:
    case Op::Mul: {
        deeper();
        bool is_add = n.op == Op::Add;
        if (n.kids.empty()) return int_num(is_add ? 0 : 1);
        c = value_of(n.kids[0]);
        for (size_t i = 1; i < n.kids.size(); ++i) {
            v = value_of(n.kids[i]);
            if (!(is_add ? add(c, v, c) : mul(c, v, c))) abort_native();
        }
        return c;
    }
    case Op::Max:
    case Op::Min: {
        deeper();
        if (n.kids.empty()) return int_num(0);
        c = value_of(n.kids[0]);
        for (size_t i = 1; i < n.kids.size(); ++i) {
            v = value_of(n.kids[i]);
            if (compare(v, c, n.op == Op::Max ? Py_GT : Py_LT)) c = v;
        }
        return c;
    }
    case Op::Mod:
        deeper();
        c = value_of(n.kids[0]);
        v = value_of(n.kids[1]);
        if (!mod(c, v, c)) abort_native();
        return c;
    case Op::Monadic:
        deeper();
        return monadic(n.function, value_of(n.kids[0]).as_double());
    default:
        abort_native();
    }
}

inline Num Session::read(const Node& n) {
    int64_t subs[kMaxSubscripts];
    size_t len = subscripts(n, subs);
    const Tensor& t = *tensors_[(size_t)n.tensor];
    const char* p = entry(t, subs, len);
    Num c;
    c.kind = t.kind;
    std::memcpy(&c.i, p, 8);
    return c;
}

inline Num Session::length(const Node& n) {
    const Py_buffer& v = tensors_[(size_t)n.tensor]->view;
    int64_t axis = n.axis < 0 ? n.axis + v.ndim : n.axis;
    if (axis < 0 || axis >= v.ndim) abort_native();
    return int_num(v.shape[axis]);
}

inline nb::object Session::substitute_by_name(nb::handle node) {
    forget_var_num();
    PyObject* argv[] = {node.ptr(), var_map_.ptr(), data_.ptr()};
    return check(PyObject_VectorcallMethod(TT_STR("substitute"), argv,
                                           3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline void Session::take_in(nb::handle poly, Poly& out) {
    if (Py_TYPE(poly.ptr()) != handles.poly || Py_REFCNT(poly.ptr()) != 1)
        abort_native();
    nb::object coeff = field(poly, TT_STR("coeff"));
    nb::object constant = field(poly, TT_STR("constant"));
    nb::object order = field(poly, TT_STR("order"));
    if (!coeff.is_valid() || !constant.is_valid() || !order.is_valid() ||
        !PyDict_CheckExact(coeff.ptr()) || Py_REFCNT(coeff.ptr()) != 2 ||
        !PyLong_CheckExact(order.ptr()))
        abort_native();
    Num c, o;
    if (!load(constant.ptr(), c) || !load(order.ptr(), o)) abort_native();
    out.reset(c, o.i);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    std::vector<int64_t>& key = key_buffer_;
    while (PyDict_Next(coeff.ptr(), &pos, &k, &v)) {
        signal_steps();
        if (!PyTuple_CheckExact(k)) abort_native();
        key.clear();
        for (Py_ssize_t t = 0; t < PyTuple_GET_SIZE(k); ++t) {
            PyObject* item = PyTuple_GET_ITEM(k, t);
            Num idx;
            if (!PyLong_CheckExact(item) || !load(item, idx)) abort_native();
            keep_index_object(idx.i, item);
            key.push_back(idx.i);
        }
        Num value;
        if (!load(v, value)) abort_native();
        out.append(key.data(), key.size(), hash_key(key.data(), key.size()), value);
    }
}

inline bool Session::condition_holds(int at) {
    const Node& n = nodes_[(size_t)at];
    switch (n.op) {
    case Op::True:
        return true;
    case Op::Compare: {
        // Sides that give no terms are compared without polynomials.
        if (nodes_[(size_t)n.kids[0]].constant && nodes_[(size_t)n.kids[1]].constant)
            return compare(value_of(n.kids[0]), value_of(n.kids[1]), n.compare);
        Scoped left(*this), right(*this);
        eval(n.kids[0], left.p);
        eval(n.kids[1], right.p);
        if (has_variables(left.p) || has_variables(right.p)) abort_native();
        return compare(left.p.constant, right.p.constant, n.compare);
    }
    case Op::And:
    case Op::Or: {
        deeper();
        bool stop_on = n.op == Op::Or;
        for (int kid : n.kids)
            if (condition_holds(kid) == stop_on) return stop_on;
        return !stop_on;
    }
    case Op::Xor: {
        deeper();
        bool value = false;
        for (int kid : n.kids) value = value != condition_holds(kid);
        return value;
    }
    default:  // a condition it does not know: never planned to run
        abort_native();
    }
}

inline bool Session::compare(const Num& a, const Num& b, int op) {
    int order;  // -1, 0, 1, or 2 for unordered (NaN)
    if (a.integral() && b.integral()) {
        order = a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
    } else {
        const int64_t limit = (int64_t)1 << 53;
        if ((a.integral() && (a.i > limit || a.i < -limit)) ||
            (b.integral() && (b.i > limit || b.i < -limit)))
            abort_native();
        double x = a.as_double(), y = b.as_double();
        order = x < y ? -1 : x > y ? 1 : x == y ? 0 : 2;
    }
    switch (op) {
    case Py_EQ: return order == 0;
    case Py_NE: return order != 0;
    case Py_LE: return order == -1 || order == 0;
    case Py_LT: return order == -1;
    case Py_GT: return order == 1;
    }
    abort_native();
}

inline void Session::load_slots() {
    for (size_t i = 0; i < slots_.size(); ++i) {
        PyObject* value = PyDict_GetItemWithError(indices_.ptr(), slot_names_[i].ptr());
        if (!value && PyErr_Occurred()) throw_error();
        slots_[i].valid = value && load(value, slots_[i].value);
    }
}

inline const Num& Session::slot_value(int slot) {
    const Slot& s = slots_[(size_t)slot];
    if (!s.valid) abort_native();
    return s.value;
}

inline void Session::set_index(const Node& n, int64_t v) {
    nb::object value = check(PyLong_FromLongLong(v));
    check_int(PyDict_SetItem(indices_.ptr(), n.name.ptr(), value.ptr()));
}

inline void Session::eval_fold(const Node& n, Poly& out) {
    deeper();
    PyObject* held = PyDict_GetItemWithError(indices_.ptr(), n.name.ptr());
    if (!held && PyErr_Occurred()) throw_error();
    nb::object outer = nb::borrow(held);
    int64_t lo = int_of(n.kids[0]);
    int64_t hi = int_of(n.kids[1]);
    out.reset(int_num(n.prod ? 1 : 0), 0);
    if (lo >= hi) return;
    Scoped tmp(*this);
    Scoped scratch(*this);
    Slot& slot = slots_[(size_t)n.slot];
    Chain chain;
    remember_index(n.name);
    // Nothing reads `indices` but this run unless nodes are substituted
    // by name: then every value is written as it is bound, else none.
    bool each = write_through_ || n.write_each;
    for (int64_t v = lo; v < hi; ++v) {
        signal_steps();
        slot.value = int_num(v);
        slot.valid = true;
        if (each) set_index(n, v);
        if (!condition_holds(n.kids[2])) continue;
        eval(n.kids[3], tmp.p);
        if (n.prod && chain.extend(out, tmp.p)) continue;
        chain.finish(out);
        bool ok = n.prod ? mul_into(out, tmp.p, scratch.p) : add_into(out, tmp.p);
        if (!ok) abort_native();
    }
    chain.finish(out);
    // What stood under the name before comes back; without an outer
    // value the element is unbound again.
    if (outer.is_valid()) {
        check_int(PyDict_SetItem(indices_.ptr(), n.name.ptr(), outer.ptr()));
        slot.valid = load(outer.ptr(), slot.value);
    } else {
        if (each && PyDict_DelItem(indices_.ptr(), n.name.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error();
            PyErr_Clear();
        }
        slot.valid = false;
    }
}

inline void Session::eval(int at, Poly& out) {
    const Node& n = nodes_[(size_t)at];
    if (n.constant) {
        constant_poly(out, value_of(at));
        return;
    }
    switch (n.op) {
    case Op::Constant:
        constant_poly(out, n.value);
        return;
    case Op::Element:
        constant_poly(out, slot_value(n.slot));
        return;
    case Op::Read:
        constant_poly(out, read(n));
        return;
    case Op::Length:
        constant_poly(out, length(n));
        return;
    case Op::Variable:
        eval_variable(n, out);
        return;
    case Op::Add:
    case Op::Mul: {
        if (n.kids.empty()) {
            constant_poly(out, int_num(n.op == Op::Add ? 0 : 1));
            return;
        }
        deeper();
        eval(n.kids[0], out);
        if (n.kids.size() == 1) return;
        Scoped tmp(*this);
        Scoped scratch(*this);
        for (size_t i = 1; i < n.kids.size(); ++i) {
            eval(n.kids[i], tmp.p);
            bool ok = n.op == Op::Add ? add_into(out, tmp.p)
                                      : mul_into(out, tmp.p, scratch.p);
            if (!ok) abort_native();
        }
        return;
    }
    case Op::Fold:
        eval_fold(n, out);
        return;
    case Op::Mod: {
        deeper();
        Scoped right(*this);
        eval(n.kids[0], out);
        eval(n.kids[1], right.p);
        if (has_variables(out) || has_variables(right.p)) abort_native();
        Num m;
        if (!mod(out.constant, right.p.constant, m)) abort_native();
        constant_poly(out, m);
        return;
    }
    case Op::Pow:
        eval_power(n, out);
        return;
    case Op::Max:
    case Op::Min:
        eval_extreme(n, out);
        return;
    case Op::Monadic: {
        deeper();
        eval(n.kids[0], out);
        if (has_variables(out)) abort_native();
        constant_poly(out, monadic(n.function, out.constant.as_double()));
        return;
    }
    case Op::Generic:  // never planned to run
        abort_native();
    case Op::True:
    case Op::Compare:
    case Op::And:
    case Op::Or:
    case Op::Xor:
        abort_native();
    }
}

inline void Session::eval_extreme(const Node& n, Poly& out) {
    deeper();
    bool is_max = n.op == Op::Max;
    Scoped tmp(*this);
    std::vector<Num> constants;
    bool terms = false;
    for (int kid : n.kids) {
        eval(kid, tmp.p);
        terms = terms || has_variables(tmp.p);
        constants.push_back(tmp.p.constant);
    }
    if (terms) abort_native();
    if (constants.empty()) {
        constant_poly(out, int_num(0));
        return;
    }
    Num best = constants[0];
    for (size_t i = 1; i < constants.size(); ++i)
        if (compare(constants[i], best, is_max ? Py_GT : Py_LT)) best = constants[i];
    constant_poly(out, best);
}

inline Num Session::monadic(PyObject* kind, double x) {
    const Handles& h = handles;
    auto whole = [](double v) {
        // An int from a double: only within 64 bits here.
        if (!std::isfinite(v) || v < -9223372036854775808.0 || v >= 9223372036854775808.0)
            abort_native();
        return int_num((int64_t)v);
    };
    if (kind == h.kind_ceil) return whole(std::ceil(x));
    if (kind == h.kind_floor) return whole(std::floor(x));
    if (kind == h.kind_round) {
        double rounded = std::round(x);
        if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
        return whole(rounded);
    }
    if (kind == h.kind_abs) return float_num(std::fabs(x));
    // The logarithms of the math module, for positive finite values.
    if (!(std::isfinite(x) && x > 0.0)) abort_native();
    if (kind == h.kind_ln) return float_num(std::log(x));
    if (kind == h.kind_log10) return float_num(std::log10(x));
    return float_num(std::log2(x));
}

inline Num Session::square_of(const Num& v) {
    Num r;
    if (!native::square(v, r)) abort_native();
    return r;
}

inline void Session::eval_power(const Node& n, Poly& out) {
    deeper();
    Scoped right(*this);
    eval(n.kids[0], out);
    eval(n.kids[1], right.p);
    if (has_variables(right.p)) abort_native();
    double e = right.p.constant.as_double();
    if (out.size() == 0) {
        // constant ** float(e): the float power of the interpreter, whose
        // value numpy's pow gives too while it is finite.
        const Num& c = out.constant;
        if (!std::isfinite(e) || !std::isfinite(c.as_double())) abort_native();
        nb::object base = check(PyFloat_FromDouble(c.as_double()));
        nb::object exponent = check(PyFloat_FromDouble(e));
        PyObject* r = PyNumber_Power(base.ptr(), exponent.ptr(), Py_None);
        if (!r) abort_native();
        nb::object result = nb::steal(r);
        if (!PyFloat_CheckExact(r) || !std::isfinite(PyFloat_AS_DOUBLE(r))) abort_native();
        Kind k = (c.kind == Kind::Int || c.kind == Kind::Float) ? Kind::Float : Kind::NpFloat;
        out.constant = Num::make_float(k, PyFloat_AS_DOUBLE(r));
        return;
    }
    if (!(std::isfinite(e) && e >= 0.0 && e == std::floor(e))) abort_native();
    if (e < 1.0) {
        out.reset(int_num(1), 0);
        return;
    }
    if (e < 2.0) return;
    if (e > 64.0) abort_native();
    Scoped p(*this), scratch(*this);
    square(out, p.p);
    // `p` has terms (the square of terms has), so `out` keeps its own.
    for (int64_t k = 2; k < (int64_t)e; ++k)
        if (!mul_into(p.p, out, scratch.p)) abort_native();
    out.swap_terms(p.p);
    out.constant = p.p.constant;
    out.order = p.p.order;
}

inline void Session::square(const Poly& self, Poly& s) {
    Num c = square_of(self.constant);
    int64_t order;
    if (__builtin_mul_overflow(self.order, (int64_t)2, &order) ||
        !square_terms<TaggedArith>(self, self.constant, s))
        abort_native();
    s.constant = c;
    s.order = order;
}

}  // namespace tt::native
