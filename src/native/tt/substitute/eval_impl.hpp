// Definitions of the evaluator (eval.hpp). A part of the session's one
// translation unit: only session.cpp includes it, and it is never compiled
// on its own.
#pragma once

#include "eval.hpp"

#include "../binding/mapping.hpp"
#include "../binding/signals.hpp"
#include "../poly/scratch.hpp"

#include <cmath>
#include <cstring>

namespace tt::native {

inline Evaluator::~Evaluator() {
    for (auto& p : pool_) spare_polys().give(std::move(p));
}

template <typename Body>
inline bool Evaluator::attempt(Body body) {
    written_.clear();
    uint64_t interrupts_before = interrupts();
    // Nodes substituted by name may bind elements too: then everything
    // is put back.
    nb::object saved;
    if (plan_.write_through) {
        saved = nb::steal(PyDict_Copy(in_.indices.ptr()));
        if (!saved.is_valid()) {
            PyErr_Clear();
            return false;
        }
    }
    try {
        BeforeSignalHandlers flush(
            [](void* numbering) { static_cast<IndexNumbering*>(numbering)->forget_var_num(); },
            &numbering_);
        load_slots();
        body();
        numbering_.forget_var_num();
        return true;
    } catch (Abort&) {
    } catch (error_already_set&) {
    } catch (nb::python_error&) {
    }
    depth_ = 0;
    // An interrupt (a signal handler's exception, or another error that
    // is no Exception) is not redone by name: it stays set for the caller.
    bool was_interrupted = interrupted(interrupts_before);
    PyObject* pending = PyErr_GetRaisedException();
    numbering_.settle_var_num();
    restore_indices();
    if (saved.is_valid() &&
        (PyDict_Clear(in_.indices.ptr()), PyDict_Update(in_.indices.ptr(), saved.ptr()) < 0))
        PyErr_Clear();
    if (pending && (was_interrupted || !PyErr_GivenExceptionMatches(pending, PyExc_Exception)))
        PyErr_SetRaisedException(pending);
    else
        Py_XDECREF(pending);
    return false;
}

inline int64_t Evaluator::scan_conditions(const std::vector<int>& tests, int slot, int64_t lo,
                                        int64_t hi, std::vector<int64_t>& accepted) {
    int64_t v = lo;
    bool done = attempt([&] {
        Slot& s = slots_[(size_t)slot];
        int64_t end = hi;
        // The terms of the first condition that the range now implies.
        size_t implied = tests.empty() ? 0 : narrow(tests[0], slot, v, end);
        const Node& first = plan_.nodes[(size_t)(tests.empty() ? 0 : tests[0])];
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

inline size_t Evaluator::narrow(int at, int slot, int64_t& lo, int64_t& hi) {
    const Node& n = plan_.nodes[(size_t)at];
    if (n.op != Op::And) return narrow_by(at, slot, lo, hi) ? 1 : 0;
    size_t taken = 0;
    while (taken < n.kids.size() && narrow_by(n.kids[taken], slot, lo, hi)) ++taken;
    return taken;
}

inline bool Evaluator::reads_slot(int at, int slot) {
    if (in_.stack_short()) return true;  // as if it did: the safe answer
    const Node& n = plan_.nodes[(size_t)at];
    if ((n.op == Op::Element || n.op == Op::Fold) && n.slot == slot) return true;
    for (int kid : n.kids)
        if (reads_slot(kid, slot)) return true;
    return false;
}

inline bool Evaluator::narrow_by(int at, int slot, int64_t& lo, int64_t& hi) {
    const Node& n = plan_.nodes[(size_t)at];
    if (n.op != Op::Compare || n.compare == Py_NE) return false;
    const Node& left = plan_.nodes[(size_t)n.kids[0]];
    bool on_left = left.op == Op::Element && left.slot == slot;
    int other = n.kids[on_left ? 1 : 0];
    const Node& right = plan_.nodes[(size_t)n.kids[1]];
    if (!on_left && !(right.op == Op::Element && right.slot == slot)) return false;
    if (!plan_.nodes[(size_t)other].constant || reads_slot(other, slot)) return false;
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

inline Poly& Evaluator::acquire() {
    if (depth_ == pool_.size()) pool_.push_back(spare_polys().take());
    return *pool_[depth_++];
}

inline void Evaluator::release() { --depth_; }

inline Evaluator::Scoped::Scoped(Evaluator& evaluator) : e(evaluator), p(evaluator.acquire()) {}

inline Evaluator::Scoped::~Scoped() { e.release(); }

inline void Evaluator::constant_poly(Poly& out, const Num& c) { out.reset(c, 0); }

inline Num Evaluator::constant_of(int at) {
    Scoped tmp(*this);
    eval(at, tmp.p);
    if (has_variables(tmp.p)) abort_native();
    return tmp.p.constant;
}

inline int64_t Evaluator::int_of(int at) {
    int64_t v;
    if (!to_int(constant_of(at), v)) abort_native();
    return v;
}

inline void Evaluator::remember_index(nb::handle name) {
    for (auto& w : written_)
        if (w.first.ptr() == name.ptr()) return;
    PyObject* old = PyDict_GetItemWithError(in_.indices.ptr(), name.ptr());
    if (!old && PyErr_Occurred()) throw_error();
    written_.emplace_back(nb::borrow(name), nb::borrow(old));
}

inline void Evaluator::restore_indices() {
    for (size_t i = written_.size(); i-- > 0;) {
        auto& w = written_[i];
        int rc = w.second.is_valid()
                     ? PyDict_SetItem(in_.indices.ptr(), w.first.ptr(), w.second.ptr())
                     : PyDict_DelItem(in_.indices.ptr(), w.first.ptr());
        if (rc < 0) PyErr_Clear();
    }
    written_.clear();
}

inline const char* Evaluator::entry(const Tensor& t, const int64_t* subs, size_t n) {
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

inline size_t Evaluator::subscripts(const Node& n, int64_t* subs) {
    if (n.kids.size() > kMaxSubscripts) abort_native();
    in_.deeper();
    size_t k = 0;
    for (int kid : n.kids) subs[k++] = int_of_subscript(kid);
    return k;
}

inline int64_t Evaluator::int_of_subscript(int at) {
    if (!plan_.nodes[(size_t)at].constant) return int_of(at);
    int64_t v;
    if (!to_int(value_of(at), v)) abort_native();
    return v;
}

inline Num Evaluator::value_of(int at) {
    const Node& n = plan_.nodes[(size_t)at];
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
        in_.deeper();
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
        in_.deeper();
        if (n.kids.empty()) return int_num(0);
        c = value_of(n.kids[0]);
        for (size_t i = 1; i < n.kids.size(); ++i) {
            v = value_of(n.kids[i]);
            if (compare(v, c, n.op == Op::Max ? Py_GT : Py_LT)) c = v;
        }
        return c;
    }
    case Op::Mod:
        in_.deeper();
        c = value_of(n.kids[0]);
        v = value_of(n.kids[1]);
        if (!mod(c, v, c)) abort_native();
        return c;
    case Op::Monadic:
        in_.deeper();
        return monadic(n.function, value_of(n.kids[0]).as_double());
    default:
        abort_native();
    }
}

inline Num Evaluator::read(const Node& n) {
    int64_t subs[kMaxSubscripts];
    size_t len = subscripts(n, subs);
    const Tensor& t = *plan_.tensors[(size_t)n.tensor];
    const char* p = entry(t, subs, len);
    Num c;
    c.kind = t.kind;
    std::memcpy(&c.i, p, 8);
    return c;
}

inline Num Evaluator::length(const Node& n) {
    const Py_buffer& v = plan_.tensors[(size_t)n.tensor]->view;
    int64_t axis = n.axis < 0 ? n.axis + v.ndim : n.axis;
    if (axis < 0 || axis >= v.ndim) abort_native();
    return int_num(v.shape[axis]);
}

inline nb::object Evaluator::substitute_by_name(nb::handle node) {
    numbering_.forget_var_num();
    PyObject* argv[] = {node.ptr(), in_.var_map.ptr(), in_.data.ptr()};
    return owned(PyObject_VectorcallMethod(TT_STR("substitute"), argv,
                                           3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline void Evaluator::take_in(nb::handle poly, Poly& out) {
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
    std::vector<int64_t>& key = key_buffer_;
    for (MappingWalk walk(coeff); walk.next();) {
        PyObject *k = walk.key().ptr(), *v = walk.value().ptr();
        if (!PyTuple_CheckExact(k)) abort_native();
        key.clear();
        for (Py_ssize_t t = 0; t < PyTuple_GET_SIZE(k); ++t) {
            PyObject* item = PyTuple_GET_ITEM(k, t);
            Num idx;
            if (!PyLong_CheckExact(item) || !load(item, idx)) abort_native();
            numbering_.keep_index_object(idx.i, item);
            key.push_back(idx.i);
        }
        Num value;
        if (!load(v, value)) abort_native();
        out.append(key.data(), key.size(), hash_key(key.data(), key.size()), value);
    }
}

inline bool Evaluator::condition_holds(int at) {
    const Node& n = plan_.nodes[(size_t)at];
    switch (n.op) {
    case Op::True:
        return true;
    case Op::Compare: {
        // Sides that give no terms are compared without polynomials.
        if (plan_.nodes[(size_t)n.kids[0]].constant && plan_.nodes[(size_t)n.kids[1]].constant)
            return compare(value_of(n.kids[0]), value_of(n.kids[1]), n.compare);
        Scoped left(*this), right(*this);
        eval(n.kids[0], left.p);
        eval(n.kids[1], right.p);
        if (has_variables(left.p) || has_variables(right.p)) abort_native();
        return compare(left.p.constant, right.p.constant, n.compare);
    }
    case Op::And:
    case Op::Or: {
        in_.deeper();
        bool stop_on = n.op == Op::Or;
        for (int kid : n.kids)
            if (condition_holds(kid) == stop_on) return stop_on;
        return !stop_on;
    }
    case Op::Xor: {
        in_.deeper();
        bool value = false;
        for (int kid : n.kids) value = value != condition_holds(kid);
        return value;
    }
    default:  // a condition it does not know: never planned to run
        abort_native();
    }
}

inline bool Evaluator::compare(const Num& a, const Num& b, int op) {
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

inline void Evaluator::load_slots() {
    slots_.resize(plan_.slot_names.size());
    for (size_t i = 0; i < slots_.size(); ++i) {
        PyObject* value = PyDict_GetItemWithError(in_.indices.ptr(), plan_.slot_names[i].ptr());
        if (!value && PyErr_Occurred()) throw_error();
        slots_[i].valid = value && load(value, slots_[i].value);
    }
}

inline const Num& Evaluator::slot_value(int slot) {
    const Slot& s = slots_[(size_t)slot];
    if (!s.valid) abort_native();
    return s.value;
}

inline void Evaluator::set_index(const Node& n, int64_t v) {
    nb::object value = owned(PyLong_FromLongLong(v));
    check_int(PyDict_SetItem(in_.indices.ptr(), n.name.ptr(), value.ptr()));
}

inline void Evaluator::eval_fold(const Node& n, Poly& out) {
    in_.deeper();
    PyObject* held = PyDict_GetItemWithError(in_.indices.ptr(), n.name.ptr());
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
    bool each = plan_.write_through || n.write_each;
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
        check_int(PyDict_SetItem(in_.indices.ptr(), n.name.ptr(), outer.ptr()));
        slot.valid = load(outer.ptr(), slot.value);
    } else {
        if (each && PyDict_DelItem(in_.indices.ptr(), n.name.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error();
            PyErr_Clear();
        }
        slot.valid = false;
    }
}

inline void Evaluator::eval(int at, Poly& out) {
    const Node& n = plan_.nodes[(size_t)at];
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
        in_.deeper();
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
        in_.deeper();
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
        in_.deeper();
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

inline void Evaluator::eval_extreme(const Node& n, Poly& out) {
    in_.deeper();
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

inline Num Evaluator::monadic(PyObject* kind, double x) {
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

inline Num Evaluator::square_of(const Num& v) {
    Num r;
    if (!native::square(v, r)) abort_native();
    return r;
}

inline void Evaluator::eval_power(const Node& n, Poly& out) {
    in_.deeper();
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
        nb::object base = owned(PyFloat_FromDouble(c.as_double()));
        nb::object exponent = owned(PyFloat_FromDouble(e));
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

inline void Evaluator::square(const Poly& self, Poly& s) {
    Num c = square_of(self.constant);
    int64_t order;
    if (__builtin_mul_overflow(self.order, (int64_t)2, &order) ||
        !square_terms<TaggedArith>(self, self.constant, s))
        abort_native();
    s.constant = c;
    s.order = order;
}

inline nb::object Evaluator::subscript_tuple(const int64_t* subs, size_t n) {
    nb::object t = owned(PyTuple_New((Py_ssize_t)n));
    for (size_t k = 0; k < n; ++k)
        PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t)k, owned(PyLong_FromLongLong(subs[k])).release().ptr());
    PyObject_GC_UnTrack(t.ptr());
    return t;
}

inline size_t Evaluator::variable_subscripts(const Node& n, int64_t* subs) {
    if (n.kids.size() > kMaxSubscripts) abort_native();
    in_.deeper();
    const std::vector<int64_t>& sizes = plan_.shapes[(size_t)n.shape];
    if (sizes.size() != n.kids.size()) abort_native();
    size_t k = 0;
    for (int kid : n.kids) {
        Num v = plan_.nodes[(size_t)kid].constant ? value_of(kid) : constant_of(kid);
        int64_t s;
        if (v.integral()) {
            s = v.i;
        } else if (std::isfinite(v.d) && v.d == std::trunc(v.d) && to_int(v, s)) {
        } else {
            abort_native();
        }
        if (s < 0 || (sizes[k] >= 0 && s >= sizes[k])) abort_native();
        subs[k++] = s;
    }
    return k;
}

inline void Evaluator::eval_variable(const Node& n, Poly& out) {
    int64_t subs[kMaxSubscripts];
    size_t len = variable_subscripts(n, subs);
    nb::object tuple;
    if (n.fixed) {
        tuple = subscript_tuple(subs, len);
        // Held: the lookup below may run a key's __eq__, which may drop
        // this dict from fixed_variables.
        nb::object values = nb::borrow(PyDict_GetItemWithError(in_.fixed.ptr(), n.name.ptr()));
        if (!values.is_valid() || !PyDict_CheckExact(values.ptr())) abort_native();
        PyObject* value = PyDict_GetItemWithError(values.ptr(), tuple.ptr());
        if (value) {
            Num c;
            if (!load(value, c)) abort_native();
            constant_poly(out, c);
            return;
        }
        if (PyErr_Occurred() || Py_TYPE(n.py.ptr()) == handles.decision) abort_native();
    }
    // A scalar integer variable substitutes its bounds every time, which
    // may fail for some element values: always by name.
    if (n.integer && Py_TYPE(n.py.ptr()) == handles.decision) {
        take_in(substitute_by_name(n.py), out);
        load_slots();
        return;
    }
    // The index cache: [label, subscripts...] -> index.
    int64_t index;
    if (numbering_.cached_index(n.label, subs, len, index) ||
        (!n.integer && numbering_.load_label(n.label) && numbering_.cached_index(n.label, subs, len, index))) {
    } else {
        if (!tuple.is_valid()) tuple = subscript_tuple(subs, len);
        nb::object found;
        if (!n.integer) {
            // What the index map's own add_variable returns for a pair
            // it has; only a new pair goes through the call.
            PyObject* inner = numbering_.known_indices(n.label);
            // An int tuple hashes alike every time: once for the lookup
            // and the store.
            Py_hash_t hash = inner ? PyObject_Hash(tuple.ptr()) : 0;
            if (hash == -1) throw_error();
            PyObject* index =
                inner ? _PyDict_GetItem_KnownHash(inner, tuple.ptr(), hash) : nullptr;
            if (index) {
                found = nb::borrow(index);
            } else {
                if (PyErr_Occurred()) throw_error();
                if (inner) found = numbering_.allocate(inner, tuple, hash);
                if (!found.is_valid()) {
                    numbering_.forget_var_num();
                    PyObject* argv[] = {in_.var_map.ptr(), n.name.ptr(), tuple.ptr()};
                    found = owned(PyObject_Vectorcall(handles.add_variable, argv, 3, nullptr));
                }
            }
        } else if ((found = bounded_element(n, tuple, subs, len)).is_valid()) {
        } else {
            // The first time: by name, which records the bounds; after
            // that the index is all a call gives.
            nb::object poly = substitute_by_name(n.py);
            Poly& got = out;
            take_in(poly, got);
            load_slots();
            if (got.size() != 1 || got.key_len(0) != 1) abort_native();
            PyObject* known = numbering_.index_object(got.key(0)[0]);
            if (!known) abort_native();
            found = nb::borrow(known);
        }
        Num got;
        if (!found.is_valid() || !PyLong_CheckExact(found.ptr()) || !load(found.ptr(), got))
            abort_native();
        index = got.i;
        numbering_.keep_index_object(index, found.ptr());
        numbering_.cache_index(n.label, subs, len, index);
    }
    out.reset(int_num(0), 1);
    out.append(&index, 1, hash_key(&index, 1), int_num(1));
}

// An entry of a bound's array at exactly the element's subscripts, when
// it is one (not a part of the array, not outside it, not NaN).
inline bool Evaluator::bound_entry(int tensor, const int64_t* subs, size_t len, Num& out) {
    if (tensor < 0) return false;
    const Tensor& t = *plan_.tensors[(size_t)tensor];
    const Py_buffer& v = t.view;
    if (len < 1 || (size_t)v.ndim != len) return false;
    const char* p = static_cast<const char*>(v.buf);
    for (size_t k = 0; k < len; ++k) {
        if (subs[k] < 0 || subs[k] >= v.shape[k]) return false;
        p += subs[k] * v.strides[k];
    }
    out.kind = t.kind;
    std::memcpy(&out.i, p, 8);
    return !(out.kind == Kind::NpFloat && std::isnan(out.d));
}

// The bound of an element as the call by name gives it: the entry of a
// placeholder's array as a numpy scalar, or a number as a new
// zero-dimensional array of itself. Invalid when it has neither.
inline nb::object Evaluator::element_bound(int tensor, nb::handle number, const int64_t* subs,
                                         size_t len) {
    if (number.is_valid()) return owned(PyObject_CallOneArg(handles.np_array, number.ptr()));
    Num entry;
    if (!bound_entry(tensor, subs, len, entry)) return nb::object();
    return owned(box(entry));
}

// The index of a new element of a variable bounded by placeholder arrays
// or numbers, through the index map's own method with the bounds the call
// by name would give it. Invalid (nothing done) when the element needs the
// call by name: other bounds, an entry that is missing or NaN, an element
// already bounded.
inline nb::object Evaluator::bounded_element(const Node& n, nb::handle tuple,
                                           const int64_t* subs, size_t len) {
    const Handles& h = handles;
    if (!(n.continuous ? h.own_add_cont : h.own_add_int)) return nb::object();
    nb::object low = element_bound(n.lower, n.lower_number, subs, len);
    if (!low.is_valid()) return nb::object();
    nb::object high = element_bound(n.upper, n.upper_number, subs, len);
    if (!high.is_valid()) return nb::object();
    nb::object bounds =
        field(in_.var_map, n.continuous ? TT_STR("continuous_bound") : TT_STR("integer_bound"));
    if (!bounds.is_valid() || !PyDict_CheckExact(bounds.ptr())) return nb::object();
    PyObject* inner = PyDict_GetItemWithError(bounds.ptr(), n.name.ptr());
    if (inner) {
        if (!PyDict_CheckExact(inner)) return nb::object();
        int present = PyDict_Contains(inner, tuple.ptr());
        if (present != 0) {
            PyErr_Clear();
            return nb::object();
        }
    } else if (PyErr_Occurred()) {
        PyErr_Clear();
        return nb::object();
    }
    numbering_.forget_var_num();
    PyObject* argv[] = {in_.var_map.ptr(), n.name.ptr(), tuple.ptr(), low.ptr(), high.ptr()};
    return owned(PyObject_Vectorcall(n.continuous ? h.add_cont_variable : h.add_int_variable,
                                     argv, 5, nullptr));
}

inline void Evaluator::check_finite(const Num& v) {
    if (!v.integral() && !std::isfinite(v.d)) abort_native();
}

inline nb::object Evaluator::to_python(const Poly& p) {
    check_finite(p.constant);
    nb::object coeff = owned(_PyDict_NewPresized((Py_ssize_t)p.size()));
    for (size_t i = 0; i < p.size(); ++i) {
        signal_steps();
        check_finite(p.value(i));
        size_t len = p.key_len(i);
        const int64_t* k = p.key(i);
        if (len == 1) {
            nb::handle key = numbering_.key_tuple(k[0]);
            nb::object value = owned(box(p.value(i)));
            check_int(PyDict_SetItem(coeff.ptr(), key.ptr(), value.ptr()));
            continue;
        }
        nb::object key = owned(PyTuple_New((Py_ssize_t)len));
        for (size_t t = 0; t < len; ++t) {
            PyObject* obj = numbering_.index_object(k[t]);
            if (!obj) abort_native();
            PyTuple_SET_ITEM(key.ptr(), (Py_ssize_t)t, Py_NewRef(obj));
        }
        PyObject_GC_UnTrack(key.ptr());
        nb::object value = owned(box(p.value(i)));
        check_int(PyDict_SetItem(coeff.ptr(), key.ptr(), value.ptr()));
    }
    nb::object constant = owned(box(p.constant));
    nb::object order = owned(PyLong_FromLongLong(p.order));
    return handles.factory.make(coeff, constant, order);
}

inline nb::object Evaluator::run(int root) {
    nb::object result;
    attempt([&] {
        Poly& out = acquire();
        eval(root, out);
        result = to_python(out);
        release();
    });
    return result;
}

inline bool Evaluator::run_condition(int at, bool& holds) {
    return attempt([&] { holds = condition_holds(at); });
}

inline bool Evaluator::run_range(int start, int end, int64_t& lo, int64_t& hi) {
    return attempt([&] {
        Num a = constant_of(start), b = constant_of(end);
        if (!to_int(a, lo) || !to_int(b, hi)) abort_native();
    });
}

}  // namespace tt::native
