// The numbers of a compiled polynomial must be finite numbers that the data
// gave exactly. NaN or infinity (NaN in the data, a float overflow), an
// array (a placeholder with axes used without its subscripts) and an integer
// that wrapped around 64 bits would reach a solver as a model it cannot
// solve, or solves wrongly: each is a ValueError naming where and, when it
// can be told, the placeholder.
#pragma once

#include <tt/rules/model.hpp>
#include <tt/substitute/session.hpp>
#include <tt/tt.hpp>

#include "../node_classes.hpp"

#include <memory>

namespace finite_output {

// The placeholder nodes under `expr`, in walk order.
inline nb::object placeholders_under(nb::handle expr) {
    return tt::call_method(expr, TT_STR("extract_type"),
                           node_classes::from_package(TT_STR("Placeholder")));
}

// The name of the first placeholder under `expr` whose data in tensor_data
// passes `test(array)`, or an invalid object. A test that fails counts as
// not passed.
template <typename Test>
inline nb::object first_placeholder(nb::handle expr, nb::handle data, Test&& test) {
    nb::object found = placeholders_under(expr);
    nb::object tensors = tt::getattr(data, TT_STR("tensor_data"));
    nb::object passed;
    tt::for_each(found, [&](nb::handle node) {
        nb::object name = tt::getattr(node, TT_STR("name"));
        PyObject* value = PyObject_GetItem(tensors.ptr(), name.ptr());
        if (!value) {
            PyErr_Clear();
            return true;
        }
        nb::object array = nb::steal(value);
        try {
            if (test(array)) {
                passed = name;
                return false;
            }
        } catch (tt::error_already_set&) {
            PyErr_Clear();
        }
        return true;
    });
    return passed;
}

// The name of the first placeholder under `expr` whose data holds a value
// that is not finite, or an invalid object.
inline nb::object non_finite_placeholder(nb::handle expr, nb::handle data) {
    nb::object isfinite = tt::getattr(tt::import("numpy"), TT_STR("isfinite"));
    return first_placeholder(expr, data, [&](nb::handle array) {
        nb::object finite = tt::call(isfinite, array);
        return !tt::truth(tt::call_method(finite, TT_STR("all")));
    });
}

// ---------------------------------------------------- a subscript missing

// The first placeholder that `expr` reads as a value with fewer subscripts
// than it has axes (whole, or as p[i] of a table): its name, and "`p` of
// shape (3,)" (the shape of its data when it is an array); invalid objects
// when there is none. The arrays of len_at and of a decision variable's
// bounds and the ends of a range are read whole on purpose and are not
// looked at.
struct Placeholder {
    nb::object name, text;
};

class MissingSubscript {
public:
    explicit MissingSubscript(nb::handle data)
        : data_(data),
          placeholder_(node_classes::from_package(TT_STR("Placeholder"))),
          subscript_(node_classes::from_package(TT_STR("Subscript"))),
          fold_(node_classes::from_package(TT_STR("FoldOperator"))),
          multiple_(node_classes::from_package(TT_STR("MultipleOperator"))),
          dyadic_(node_classes::from_package(TT_STR("DyadicOperator"))),
          monadic_(node_classes::from_package(TT_STR("MonadicOperator"))) {}

    Placeholder in(nb::handle expr, int depth = 0) {
        if (depth > 200) return {};
        tt::RecursionGuard guard;
        if (tt::is_instance(expr, placeholder_)) return short_of(expr, 0);
        if (tt::is_instance(expr, subscript_)) {
            nb::object variable = tt::getattr(expr, TT_STR("variable"));
            nb::object subscripts = tt::getattr(expr, TT_STR("subscripts"));
            if (tt::is_instance(variable, placeholder_)) {
                Py_ssize_t n = PyObject_Length(subscripts.ptr());
                if (n < 0) tt::throw_error();
                Placeholder found = short_of(variable, n);
                if (found.name.is_valid()) return found;
            }
            return in_items(subscripts, depth);
        }
        if (tt::is_instance(expr, fold_)) return in(tt::getattr(expr, TT_STR("operand")), depth + 1);
        if (tt::is_instance(expr, multiple_))
            return in_items(tt::getattr(expr, TT_STR("operands")), depth);
        if (tt::is_instance(expr, dyadic_)) {
            Placeholder found = in(tt::getattr(expr, TT_STR("left")), depth + 1);
            return found.name.is_valid() ? found
                                         : in(tt::getattr(expr, TT_STR("right")), depth + 1);
        }
        if (tt::is_instance(expr, monadic_)) return in(tt::getattr(expr, TT_STR("operand")), depth + 1);
        return {};
    }

private:
    Placeholder in_items(nb::handle items, int depth) {
        Placeholder found;
        tt::for_each(items, [&](nb::handle item) {
            found = in(item, depth + 1);
            return !found.name.is_valid();
        });
        return found;
    }

    // "`p` of shape (3, 2)" when placeholder `p`, read with `given`
    // subscripts, has more axes than that.
    Placeholder short_of(nb::handle placeholder, Py_ssize_t given) {
        Py_ssize_t ndim = PyLong_AsSsize_t(tt::getattr(placeholder, TT_STR("ndim")).ptr());
        if (ndim == -1 && PyErr_Occurred()) tt::throw_error();
        if (ndim <= given) return {};
        nb::object name = tt::getattr(placeholder, TT_STR("name"));
        nb::object tensors = tt::getattr(data_, TT_STR("tensor_data"));
        PyObject* value = PyObject_GetItem(tensors.ptr(), name.ptr());
        if (!value) PyErr_Clear();
        nb::object array = nb::steal(value);
        PyObject* shape = nullptr;
        if (array.is_valid() && _PyObject_LookupAttr(array.ptr(), TT_STR("shape"), &shape) < 0)
            PyErr_Clear();
        nb::object held = nb::steal(shape);
        if (held.is_valid() && PyTuple_Check(held.ptr()))
            return {name, tt::owned(PyUnicode_FromFormat("`%S` of shape %R", name.ptr(),
                                                         held.ptr()))};
        return {name, tt::owned(PyUnicode_FromFormat("`%S`", name.ptr()))};
    }

    nb::handle data_;
    nb::object placeholder_, subscript_, fold_, multiple_, dyadic_, monadic_;
};

// "<where>: <what>, from placeholder `p` of shape (3,). Coefficients and
// constants must be numbers: a subscript of `p` is missing." `what` is
// "the constant is an array" and the like.
[[noreturn]] inline void raise_missing_subscript(nb::handle place, nb::handle what,
                                                 const Placeholder& found,
                                                 PyObject* cause = nullptr) {
    nb::object message;
    if (found.name.is_valid()) {
        message = tt::owned(PyUnicode_FromFormat(
            "%U: %U, from placeholder %U. Coefficients and constants must be numbers: a "
            "subscript of `%S` is missing.",
            place.ptr(), what.ptr(), found.text.ptr(), found.name.ptr()));
    } else {
        message = tt::owned(PyUnicode_FromFormat(
            "%U: %U. Coefficients and constants must be numbers: a subscript is missing.",
            place.ptr(), what.ptr()));
    }
    if (cause) tt::raise_from(PyExc_ValueError, message, cause);
    tt::raise_with(PyExc_ValueError, message);
}

// Whether `error` is numpy's refusal to take an array for a number: a
// refusal of a ufunc's types (a class UFuncTypeError of numpy's among its
// bases: its casting errors), or a plain ValueError or TypeError that
// speaks of an array (an array's truth, its conversion to a number).
inline bool numpy_refusal(PyObject* error) {
    if (Py_IS_TYPE(error, (PyTypeObject*)PyExc_ValueError) ||
        Py_IS_TYPE(error, (PyTypeObject*)PyExc_TypeError)) {
        PyObject* text = PyObject_Str(error);
        int found = text ? PyUnicode_Find(text, TT_STR("array"), 0, PY_SSIZE_T_MAX, 1) : -2;
        Py_XDECREF(text);
        if (found == -2) PyErr_Clear();
        return found >= 0;
    }
    PyObject* mro = Py_TYPE(error)->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(mro); ++k) {
        PyTypeObject* t = (PyTypeObject*)PyTuple_GET_ITEM(mro, k);
        if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE)) continue;
        PyObject* name = ((PyHeapTypeObject*)t)->ht_name;
        PyObject* module = PyDict_GetItemString(t->tp_dict, "__module__");
        if (name && module && PyUnicode_Check(module) &&
            PyUnicode_CompareWithASCIIString(name, "UFuncTypeError") == 0 &&
            PyUnicode_Tailmatch(module, TT_STR("numpy"), 0, PY_SSIZE_T_MAX, -1) == 1)
            return true;
    }
    return false;
}

// After the substitution of `expr` failed: numpy's refusal to take an array
// that a placeholder gave for a number is raised again as the mistake it
// is, with numpy's error as cause. Anything else stays set.
template <typename Where>
inline void check_refused(Where&& where, nb::handle expr, nb::handle data) {
    PyObject* raised = PyErr_GetRaisedException();
    if (!raised || !numpy_refusal(raised)) {
        PyErr_SetRaisedException(raised);
        return;
    }
    nb::object error = nb::steal(raised);
    Placeholder found;
    try {
        found = MissingSubscript(data).in(expr);
    } catch (tt::error_already_set&) {
        PyErr_Clear();
    }
    if (!found.name.is_valid()) {
        PyErr_SetRaisedException(error.release().ptr());
        return;
    }
    nb::object place = where();
    raise_missing_subscript(place, tt::from_utf8("an array stands where a number belongs"),
                            found, error.release().ptr());
}

// ------------------------------------------------------ integer overflow

// The name of the first placeholder under `expr` whose integer data hold
// one of the numbers `a` and `b` that overflowed together, or an invalid
// object.
inline nb::object overflowing_placeholder(nb::handle expr, nb::handle data, nb::handle a,
                                          nb::handle b) {
    return first_placeholder(expr, data, [&](nb::handle array) {
        nb::object kind = tt::getattr(tt::getattr(array, TT_STR("dtype")), TT_STR("kind"));
        if (!PyUnicode_Check(kind.ptr()) ||
            (PyUnicode_CompareWithASCIIString(kind.ptr(), "i") != 0 &&
             PyUnicode_CompareWithASCIIString(kind.ptr(), "u") != 0))
            return false;
        for (nb::handle number : {a, b}) {
            // (array == number).any()
            nb::object equal = tt::owned(PyObject_RichCompare(array.ptr(), number.ptr(), Py_EQ));
            if (tt::truth(tt::call_method(equal, TT_STR("any")))) return true;
        }
        return false;
    });
}

// How numpy's error state has an overflow handled ("over"), read once per
// state object: warned of (its default), raised, or anything else.
enum class OverflowMode { warn, raise, other };

// The watch for integer overflow while a compilation substitutes its roots
// (the objective, or every combination of one record). numpy warns of an
// overflow by default and goes on with the wrapped value; while the watch
// lasts it has it raised instead, and a number step that meets it between
// integers notes it (poly/number.hpp). A root where integers overflowed
// fails with a ValueError naming where; one where floats did runs again
// under numpy's state as the caller left it. Where numpy is set to raise,
// its error is the cause of ours; where it is set to ignore the overflow,
// nothing is watched.
class OverflowWatch {
public:
    OverflowWatch() {
        read_state();
        if (mode_ == OverflowMode::other) return;
        PyObject* dict = PyThreadState_GetDict();
        if (!dict) {
            mode_ = OverflowMode::other;
            return;
        }
        PyObject* key = tt::native::overflow_watch_key();
        PyObject* old = PyDict_GetItemWithError(dict, key);
        if (!old && PyErr_Occurred()) tt::throw_error();
        list_ = tt::owned(PyList_New(0));
        tt::check_int(PyDict_SetItem(dict, key, list_.ptr()));
        dict_ = nb::borrow(dict);
        outer_ = nb::borrow(old);
        if (mode_ == OverflowMode::warn) state_ = std::make_unique<Using>(forced_);
    }
    ~OverflowWatch() {
        state_.reset();
        if (!dict_.is_valid()) return;
        PyObject* pending = PyErr_GetRaisedException();
        PyObject* key = tt::native::overflow_watch_key();
        int rc = outer_.is_valid() ? PyDict_SetItem(dict_.ptr(), key, outer_.ptr())
                                   : PyDict_DelItem(dict_.ptr(), key);
        if (rc < 0) PyErr_Clear();
        PyErr_SetRaisedException(pending);
    }
    OverflowWatch(const OverflowWatch&) = delete;
    OverflowWatch& operator=(const OverflowWatch&) = delete;

    // body(): a new reference, or nullptr with an error set, as returned.
    // `where()` names the root and `expr` is its node, for the message.
    template <typename Body, typename Where>
    PyObject* run(Body&& body, Where&& where, nb::handle expr, nb::handle data) {
        if (mode_ == OverflowMode::other) return body();
        if (PyList_GET_SIZE(list_.ptr()))
            tt::check_int(PyList_SetSlice(list_.ptr(), 0, PyList_GET_SIZE(list_.ptr()), nullptr));
        PyObject* result = body();
        if (result) return result;
        if (PyList_GET_SIZE(list_.ptr())) {
            PyErr_Clear();
            nb::object place = where();
            nb::handle first = PyList_GET_ITEM(list_.ptr(), 0);
            nb::object name = overflowing_placeholder(expr, data, PyTuple_GET_ITEM(first.ptr(), 1),
                                                      PyTuple_GET_ITEM(first.ptr(), 2));
            nb::object message =
                name.is_valid()
                    ? tt::owned(PyUnicode_FromFormat(
                          "%U: a coefficient or constant overflows 64-bit integers, from "
                          "placeholder `%U`. Data this large can be given as floats.",
                          place.ptr(), name.ptr()))
                    : tt::owned(PyUnicode_FromFormat(
                          "%U: a coefficient or constant overflows 64-bit integers. Data this "
                          "large can be given as floats.",
                          place.ptr()));
            if (mode_ == OverflowMode::raise)
                tt::raise_from(PyExc_ValueError, message,
                               Py_NewRef(PyTuple_GET_ITEM(first.ptr(), 0)));
            tt::raise_with(PyExc_ValueError, message);
        }
        // A float overflow (or anything numpy raised only because the watch
        // had it so) is left to numpy's own state: the root runs again.
        if (mode_ == OverflowMode::warn && raised_by_numpy()) {
            PyErr_Clear();
            Using callers(caller_);
            return body();
        }
        return nullptr;
    }

private:
    // numpy's error state set to `state` for the object's life; put back as
    // it was on every way out, the error that is leaving staying the one
    // that leaves.
    class Using {
    public:
        explicit Using(nb::handle state)
            : token_(tt::owned(PyContextVar_Set(tt::native::handles.np_error_state,
                                                state.ptr()))) {}
        ~Using() {
            PyObject* pending = PyErr_GetRaisedException();
            if (PyContextVar_Reset(tt::native::handles.np_error_state, token_.ptr()) < 0)
                PyErr_Clear();
            PyErr_SetRaisedException(pending);
        }
        Using(const Using&) = delete;
        Using& operator=(const Using&) = delete;

    private:
        nb::object token_;
    };

    // Whether the error set, or one it was raised from, is numpy's
    // FloatingPointError.
    static bool raised_by_numpy() {
        PyObject* error = PyErr_GetRaisedException();
        bool found = false;
        PyObject* at = error;
        for (int depth = 0; at && depth < 100 && !found; ++depth) {
            found = PyErr_GivenExceptionMatches(at, PyExc_FloatingPointError);
            PyObject* next = PyException_GetCause(at);
            if (!next) next = PyException_GetContext(at);
            Py_XDECREF(next);  // still held by `at`
            at = next;
        }
        PyErr_SetRaisedException(error);
        return found;
    }

    // The caller's error state, its mode and the same state with overflow
    // raised, for the last state object met (kept, so that its address
    // stays its own).
    struct Known {
        PyObject* caller = nullptr;
        PyObject* forced = nullptr;
        OverflowMode mode = OverflowMode::other;
    };
    static Known& known() {
        static Known k;
        return k;
    }

    void read_state() {
        PyObject* var = tt::native::handles.np_error_state;
        if (!var) return;
        PyObject* current = nullptr;
        if (PyContextVar_Get(var, nullptr, &current) < 0 || !current) {
            PyErr_Clear();
            return;
        }
        caller_ = nb::steal(current);
        Known& k = known();
        if (current != k.caller) {
            nb::object errors = tt::call(nb::handle(tt::native::handles.np_geterr));
            nb::object over = tt::owned(PyObject_GetItem(errors.ptr(), TT_STR("over")));
            OverflowMode mode = OverflowMode::other;
            if (PyUnicode_Check(over.ptr()) &&
                PyUnicode_CompareWithASCIIString(over.ptr(), "warn") == 0)
                mode = OverflowMode::warn;
            else if (PyUnicode_Check(over.ptr()) &&
                     PyUnicode_CompareWithASCIIString(over.ptr(), "raise") == 0)
                mode = OverflowMode::raise;
            nb::object forced;
            if (mode == OverflowMode::warn) forced = forced_state();
            Py_XSETREF(k.caller, Py_NewRef(current));
            Py_XSETREF(k.forced, forced.release().ptr());
            k.mode = mode;
        }
        mode_ = k.mode;
        if (k.forced) forced_ = nb::borrow(k.forced);
    }

    // numpy's current state with overflow raised.
    static nb::object forced_state() {
        nb::object numpy = tt::import("numpy");
        nb::object kwargs = nb::dict();
        kwargs["over"] = "raise";
        nb::object manager = tt::owned(PyObject_Call(
            tt::getattr(numpy, TT_STR("errstate")).ptr(), nb::tuple().ptr(), kwargs.ptr()));
        tt::call_method(manager, TT_STR("__enter__"));
        PyObject* value = nullptr;
        int rc = PyContextVar_Get(tt::native::handles.np_error_state, nullptr, &value);
        nb::object held = nb::steal(value);
        tt::call_method(manager, TT_STR("__exit__"), nb::none(), nb::none(), nb::none());
        if (rc < 0 || !value) tt::throw_error();
        return held;
    }

    OverflowMode mode_ = OverflowMode::other;
    nb::object caller_, forced_;
    nb::object dict_, outer_, list_;
    std::unique_ptr<Using> state_;
};

// ------------------------------------------------------------ the check

// ValueError("<where>: the constant is nan, from placeholder `W`. ...") when
// `poly`, the polynomial of `expr`, holds a number that is not finite, and
// ValueError("<where>: the constant is an array, from placeholder `p` ...")
// when it holds an array or a list. `where()` gives "In objective" or "In
// constraint `c` forall={'i': 0}", asked for only then.
template <typename Where>
inline void check_finite_numbers(nb::handle poly, Where&& where, nb::handle expr,
                                 nb::handle data) {
    bool array = false;
    nb::object what = tt::non_finite_text(poly, &array);
    if (!what.is_valid()) return;
    nb::object place = where();
    if (array) raise_missing_subscript(place, what, MissingSubscript(data).in(expr));
    nb::object name = non_finite_placeholder(expr, data);
    if (name.is_valid())
        tt::raise_format(PyExc_ValueError,
                         "%U: %U, from placeholder `%U`. Coefficients and constants must be "
                         "finite numbers.",
                         place.ptr(), what.ptr(), name.ptr());
    tt::raise_format(PyExc_ValueError,
                     "%U: %U. Coefficients and constants must be finite numbers.", place.ptr(),
                     what.ptr());
}

}  // namespace finite_output
