// Raising an error while another is being handled, as `raise` inside an
// `except` block does: the caught error becomes the new one's context (and
// its cause for `raise ... from`), also when making the new one fails.
#pragma once

#include "base.hpp"

namespace tt {

// Takes the set error when it is an instance of `type` (subclasses
// included) and returns it as a new reference; otherwise leaves it set and
// returns nullptr.
inline PyObject* take_error_if(nb::handle type) {
    PyObject* exc = PyErr_GetRaisedException();
    if (exc && PyErr_GivenExceptionMatches(exc, type.ptr())) return exc;
    PyErr_SetRaisedException(exc);
    return nullptr;
}

namespace detail {

// The set error failed while `caught` was being handled: unless it is
// `caught` itself or already carries a context of its own, `caught` becomes
// its context (a C-API call gives it the caller's handled error at most).
inline void adopt_context(nb::handle caught) {
    nb::object failure = nb::steal(PyErr_GetRaisedException());
    nb::object context = nb::steal(PyException_GetContext(failure.ptr()));
    nb::object handled = nb::steal(PyErr_GetHandledException());
    if (!failure.is(caught) && (!context.is_valid() || context.is(handled)))
        PyException_SetContext(failure.ptr(), caught.inc_ref().ptr());
    PyErr_SetRaisedException(failure.release().ptr());
}

}  // namespace detail

// Raises `type(message(caught))` with `caught` as its context, and also as
// its cause when `as_cause`. `message` is called with the caught error.
// Consumes the reference to `caught`.
template <typename Message>
[[noreturn]] inline void raise_while_handling(nb::handle type, PyObject* caught,
                                              Message&& message,
                                              bool as_cause = false) {
    nb::object inner = nb::steal(caught);
    try {
        nb::object exc = call(type, message(nb::handle(inner)));
        if (as_cause) PyException_SetCause(exc.ptr(), inner.inc_ref().ptr());
        PyException_SetContext(exc.ptr(), inner.release().ptr());
        PyErr_SetRaisedException(exc.release().ptr());
    } catch (error_already_set&) {
        detail::adopt_context(inner);
    } catch (nb::python_error& e) {
        e.restore();
        detail::adopt_context(inner);
    }
    throw_error();
}

// Raises `type(message)` with `caught` as both context and cause.
// Consumes the reference to `caught`.
[[noreturn]] inline void raise_from(nb::handle type, nb::handle message,
                                    PyObject* caught) {
    raise_while_handling(
        type, caught, [&](nb::handle) { return nb::borrow(message); }, true);
}

// Raises `type(str(text) + " -> " + str(caught))` with `caught` as its
// context, and also as its cause when `as_cause`. Consumes `caught`.
[[noreturn]] inline void raise_chained(nb::handle type, nb::handle text,
                                       PyObject* caught, bool as_cause = false) {
    raise_while_handling(
        type, caught,
        [&](nb::handle inner) {
            return owned(PyUnicode_FromFormat("%S -> %S", text.ptr(), inner.ptr()));
        },
        as_cause);
}

// The set error, when of class `type` (subclasses included), is raised again
// as `type(message(caught))`, chained as above; anything else is left set.
template <typename Message>
[[noreturn]] inline void reraise_as(nb::handle type, Message&& message,
                                    bool as_cause = false) {
    PyObject* caught = take_error_if(type);
    if (!caught) throw_error();
    raise_while_handling(type, caught, message, as_cause);
}

}  // namespace tt
