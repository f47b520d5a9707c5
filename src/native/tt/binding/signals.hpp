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

// How often a handler raised, and in which thread last, counted for the
// whole process (every module finds the one count in the interpreter's state
// dict), so that code which redoes a failed step another way can tell an
// interrupt, even one raised in a module it called, from a failure of the
// step: a handler runs once. Made once and never freed; a module-local count
// when the shared one cannot be had. Any error set stays set.
struct Interrupts {
    uint64_t count = 0;
    PyThreadState* last = nullptr;  // identity only
};

inline Interrupts& interrupts() {
    static Interrupts own;
    static Interrupts* shared =
        process_shared<Interrupts>("toramic_transpiler.interrupts.1", false);
    return shared ? *shared : own;
}

}  // namespace detail

// Interrupts raised so far; a step of this thread that failed while the
// number moved was interrupted and must not be redone (see interrupted()).
inline uint64_t interrupts() { return detail::interrupts().count; }

// Whether a handler raised in this thread since interrupts() gave `before`.
inline bool interrupted(uint64_t before) {
    const detail::Interrupts& seen = detail::interrupts();
    return seen.count != before && seen.last == PyThreadState_Get();
}

// Runs the handlers of pending signals now; a handler's exception is thrown
// as the error set.
inline void run_signal_handlers() {
    detail::signal_budget = detail::kSignalPeriod;
    if (detail::before_handlers.run) detail::before_handlers.run(detail::before_handlers.arg);
    if (PyErr_CheckSignals() < 0) {
        detail::Interrupts& seen = detail::interrupts();
        ++seen.count;
        seen.last = PyThreadState_Get();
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
    BeforeSignalHandlers(void (*run)(void*), void* arg)
        : slot_(detail::before_handlers), saved_(slot_) {
        slot_ = {run, arg};
    }
    ~BeforeSignalHandlers() { slot_ = saved_; }
    BeforeSignalHandlers(const BeforeSignalHandlers&) = delete;
    BeforeSignalHandlers& operator=(const BeforeSignalHandlers&) = delete;

private:
    detail::BeforeHandlers& slot_;  // this thread's, found once
    detail::BeforeHandlers saved_;
};

}  // namespace tt
