// Pending signals in native loops. A loop whose length comes from the data
// counts its steps, and every few thousand steps the handlers of pending
// signals (Ctrl-C, an alarm) run, as they would between the bytecodes of a
// Python loop; the exception of a handler leaves as it is.
#pragma once

#include "base.hpp"

#include <cstdint>

namespace tt {

namespace detail {

constexpr long kSignalPeriod = 4096;

// Steps left before the next check, one count for all the loops of a
// module: an outer loop of few, long steps checks through the steps of the
// loops inside it.
inline long signal_budget = kSignalPeriod;

// What must happen before a handler runs, set while a native session keeps
// part of the index map back (a handler may read it).
struct BeforeHandlers {
    void (*run)(void*) = nullptr;
    void* arg = nullptr;
};
inline thread_local BeforeHandlers before_handlers;

// How often a handler raised, counted for the whole process (every module
// finds the one count in the interpreter's state dict), so that code which
// redoes a failed step another way can tell an interrupt, even one raised in
// a module it called, from a failure of the step: a handler runs once.
// Made once and never freed; a module-local count when the shared one
// cannot be had. Any error set stays set.
inline uint64_t* find_interrupt_count() {
    static uint64_t own = 0;
    PyObject* pending = PyErr_GetRaisedException();
    uint64_t* count = &own;
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    nb::object key = nb::steal(PyUnicode_FromString("toramic_transpiler.interrupts"));
    PyObject* found = state && key.is_valid() ? PyDict_GetItemWithError(state, key.ptr())
                                              : nullptr;
    if (found && PyCapsule_CheckExact(found)) {
        void* p = PyCapsule_GetPointer(found, "toramic_transpiler.interrupts");
        if (p) count = static_cast<uint64_t*>(p);
    } else if (state && key.is_valid() && !found && !PyErr_Occurred()) {
        auto* made = new uint64_t(0);
        nb::object capsule =
            nb::steal(PyCapsule_New(made, "toramic_transpiler.interrupts", nullptr));
        if (capsule.is_valid() && PyDict_SetItem(state, key.ptr(), capsule.ptr()) == 0)
            count = made;
        else
            delete made;
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
    return count;
}

inline uint64_t& interrupt_count() {
    static uint64_t* count = find_interrupt_count();
    return *count;
}

}  // namespace detail

// Interrupts raised so far; a step that failed while the number moved was
// interrupted and must not be redone.
inline uint64_t interrupts() { return detail::interrupt_count(); }

// Runs the handlers of pending signals now; a handler's exception is thrown
// as the error set.
inline void run_signal_handlers() {
    detail::signal_budget = detail::kSignalPeriod;
    if (detail::before_handlers.run) detail::before_handlers.run(detail::before_handlers.arg);
    if (PyErr_CheckSignals() < 0) {
        ++detail::interrupt_count();
        throw_error();
    }
}

// `n` steps of a loop whose length comes from the data (a step that stands
// for `n` simple ones, such as a row of products, counts `n`).
inline void signal_steps(size_t n = 1) {
    if ((detail::signal_budget -= (long)n) <= 0) run_signal_handlers();
}

// Held while `run(arg)` must happen before any handler runs.
class BeforeSignalHandlers {
public:
    BeforeSignalHandlers(void (*run)(void*), void* arg) : saved_(detail::before_handlers) {
        detail::before_handlers = {run, arg};
    }
    ~BeforeSignalHandlers() { detail::before_handlers = saved_; }
    BeforeSignalHandlers(const BeforeSignalHandlers&) = delete;
    BeforeSignalHandlers& operator=(const BeforeSignalHandlers&) = delete;

private:
    detail::BeforeHandlers saved_;
};

}  // namespace tt
