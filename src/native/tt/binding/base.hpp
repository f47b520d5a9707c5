// Small pieces every module needs: interned names, the "error already set"
// exception, and the call helpers that turn a NULL from the C API into it.
#pragma once

#include <nanobind/nanobind.h>

#include <Python.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace tt {

// Sorts a monomial key of variable indices ascending, in place. Keys hold a
// handful of indices, where an insertion sort beats std::sort.
template <class Int>
inline void sort_key(Int* key, size_t n) {
    for (size_t t = 1; t < n; ++t) {
        Int cur = key[t];
        size_t s = t;
        while (s > 0 && key[s - 1] > cur) {
            key[s] = key[s - 1];
            --s;
        }
        key[s] = cur;
    }
}

// Thrown when a Python error is already set; the function type turns it back
// into a NULL return. Cheaper than nb::python_error, which fetches the error.
struct error_already_set {};

[[noreturn]] inline void throw_error() { throw error_already_set{}; }

namespace detail {

// The module this copy of the layer is compiled into. Every extension module
// links its own copy (symbols are hidden), so these belong to one module.
inline PyObject* module_dict = nullptr;  // its namespace, kept for good
inline bool module_loaded = false;

// A module body binds process-wide handles (classes, functions, imported
// names) that the objects it makes rely on. A second run, a new import after
// removal from sys.modules, would rebind them under the objects of the first:
// it is refused. A failed run may be tried again.
inline void begin_module(nanobind::module_& m) {
    if (module_loaded) {
        nb::object name = m.attr("__name__");
        throw std::runtime_error(
            std::string(nb::str(name).c_str()) +
            " is already loaded in this process and cannot be loaded again: "
            "its classes and functions belong to the first load (keep that "
            "module in sys.modules)");
    }
    PyObject* dict = PyModule_GetDict(m.ptr());
    Py_XSETREF(module_dict, Py_NewRef(dict));  // kept for the process
}

}  // namespace detail

// A module definition whose body may throw error_already_set: the error is
// handed to nanobind, which makes the import fail with it. The body runs at
// most once per process.
#define TT_MODULE(name, variable)                                             \
    static void tt_module_body_##name(nanobind::module_& variable);           \
    NB_MODULE(name, variable) {                                               \
        tt::detail::begin_module(variable);                                   \
        try {                                                                 \
            tt_module_body_##name(variable);                                  \
        } catch (tt::error_already_set&) {                                    \
            throw nanobind::python_error();                                   \
        }                                                                     \
        tt::detail::module_loaded = true;                                     \
    }                                                                         \
    static void tt_module_body_##name(nanobind::module_& variable)

// Steals a new reference; throws when it is NULL (error set).
inline nb::object owned(PyObject* obj) {
    if (!obj) throw_error();
    return nb::steal(obj);
}

inline void check_int(int rc) {
    if (rc < 0) throw_error();
}

// f(item) for each item of `iterable`, each held while f runs, as a Python
// for loop takes them; a failure of the iteration is thrown as the error
// set. A callback that returns bool stops the loop by returning false.
template <typename F>
inline void for_each(nb::handle iterable, F&& f) {
    nb::object it = owned(PyObject_GetIter(iterable.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        if constexpr (std::is_same_v<decltype(f(item)), bool>) {
            if (!f(item)) return;
        } else {
            f(item);
        }
    }
    if (PyErr_Occurred()) throw_error();
}

// Appends the items of `items` to the exact list `list`: another list's in
// one step, any other iterable's one by one as a for loop takes them.
inline void list_extend(nb::handle list, nb::handle items) {
    if (PyList_CheckExact(items.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(list.ptr());
        check_int(PyList_SetSlice(list.ptr(), n, n, items.ptr()));
        return;
    }
    for_each(items, [&](nb::handle item) { check_int(PyList_Append(list.ptr(), item.ptr())); });
}

// dict[key] = value, for a dict.
inline void set_item(nb::handle dict, nb::handle key, nb::handle value) {
    check_int(PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()));
}

// bool(value), isinstance(obj, cls) and a == b, by the interpreter's rules.
inline bool truth(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    check_int(r);
    return r == 1;
}

inline bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    check_int(r);
    return r == 1;
}

inline bool equals(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    check_int(r);
    return r == 1;
}

// An interned string, made once per module and kept for its lifetime.
#define TT_STR(text)                                                          \
    ([]() -> PyObject* {                                                      \
        static PyObject* interned = PyUnicode_InternFromString(text);         \
        return interned;                                                      \
    }())

inline nb::object getattr(nb::handle obj, PyObject* name) {
    return owned(PyObject_GetAttr(obj.ptr(), name));
}

inline void setattr(nb::handle obj, PyObject* name, nb::handle value) {
    // An interned name goes straight to the type's hook: all that
    // PyObject_SetAttr adds is the interning.
    setattrofunc store = Py_TYPE(obj.ptr())->tp_setattro;
    if (store && PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name)) {
        check_int(store(obj.ptr(), name, value.ptr()));
        return;
    }
    check_int(PyObject_SetAttr(obj.ptr(), name, value.ptr()));
}

inline nb::object import(const char* name) {
    return owned(PyImport_ImportModule(name));
}

// A module-level name read at call time, as Python code reads its globals, so
// a name rebound on the module is seen; a missing one is a NameError.
inline nb::object global(nb::handle globals, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(globals.ptr(), name);
    if (value) return nb::borrow(value);
    if (!PyErr_Occurred())
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw_error();
}

// The namespace of the module being defined (valid once its body runs).
inline nb::handle module_dict() { return nb::handle(detail::module_dict); }

// A name of this module, read at call time.
inline nb::object global(PyObject* name) { return global(module_dict(), name); }

// ------------------------------------------------------------ stack space
//
// The interpreter's recursion counter counts calls, not bytes: a thread
// started with a small stack (threading.stack_size) overflows long before
// the count runs out. Every recursion of ours also stops by the space left.
// Measured per level of a tree: the call by name about 730 bytes, the
// conversion 560, flattening 650, the forall's loops 340, the planner 500,
// the evaluator 80 to 240. The reserve, as large as the one later
// interpreters keep for their own check, holds dozens of levels and what the
// interpreter and numpy take between two checks. Sanitized frames are six
// to nine times larger.
#if defined(__SANITIZE_ADDRESS__)
#define TT_SANITIZED_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TT_SANITIZED_FRAMES 1
#endif
#endif
#ifdef TT_SANITIZED_FRAMES
inline constexpr uintptr_t kStackReserve = 256 * 1024;
#else
inline constexpr uintptr_t kStackReserve = 32 * 1024;
#endif

namespace detail {

// A thread's stack as its attributes give it, [low, high); recursion stops
// below `floor`, the reserve above `low`. `thread` is the id of the thread
// state that met it, never given twice by the interpreter (0 for none): a
// thread id or a stack's address may be taken up again by a later thread,
// with other bounds.
struct StackBounds {
    uint64_t thread = 0;
    uintptr_t low = 0, high = 0, floor = 0;
};

// The stack of the thread this module checked last. Every caller holds the
// GIL.
inline StackBounds stack_seen;

}  // namespace detail

// The stack pointer: the frame itself, never a local, which a sanitizer may
// keep elsewhere.
[[gnu::always_inline]] inline uintptr_t stack_pointer() {
#if defined(__x86_64__)
    uintptr_t sp;
    asm volatile("mov %%rsp, %0" : "=r"(sp));
    return sp;
#elif defined(__aarch64__)
    uintptr_t sp;
    asm volatile("mov %0, sp" : "=r"(sp));
    return sp;
#else
    return (uintptr_t)__builtin_frame_address(0);
#endif
}

namespace detail {

template <class T>
inline void release_shared(PyObject* capsule) {
    delete static_cast<T*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
}

}  // namespace detail

// The one T of the process under `name` (which must outlive it, and should
// carry T's layout, so that a module built otherwise keeps its own), found
// in the interpreter's state dict by every module that holds this layer and
// made there on first use. It is freed with the dict when `freed`, else
// never. nullptr when it cannot be had; an error that was set stays set, and
// no other is.
template <class T>
inline T* process_shared(const char* name, bool freed = true) {
    PyObject* pending = PyErr_GetRaisedException();
    T* shared = nullptr;
    if (PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get())) {
        PyObject* key = PyUnicode_FromString(name);
        PyObject* found = key ? PyDict_GetItemWithError(state, key) : nullptr;
        if (found && PyCapsule_CheckExact(found)) {
            shared = static_cast<T*>(PyCapsule_GetPointer(found, PyCapsule_GetName(found)));
        } else if (key && !found && !PyErr_Occurred()) {
            auto* made = new T();
            PyObject* capsule =
                PyCapsule_New(made, name, freed ? detail::release_shared<T> : nullptr);
            if (!capsule) delete made;
            else if (PyDict_SetItem(state, key, capsule) == 0) shared = made;
            else if (!freed) delete made;  // else the capsule frees it as it goes
            Py_XDECREF(capsule);
        }
        Py_XDECREF(key);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
    return shared;
}

namespace detail {

// The bounds of the threads any module has met, one table for the process
// (found through the interpreter's state dict, as the spare polynomials
// are), so that each thread's are read once: pthread_getattr_np locks, and
// for the main thread parses /proc/self/maps.
struct StackTable {
    static constexpr int kSize = 64;
    StackBounds entries[kSize];
    int used = 0, next = 0;  // past kSize, the oldest entries give way
};

// The process's table, or nullptr when it cannot be had.
inline StackTable* find_stack_table() {
    // The name carries the layout: a module built otherwise keeps its own.
    static const std::string* name = new std::string(
        "toramic_transpiler.native.stack_bounds." + std::to_string(sizeof(StackTable)));
    return process_shared<StackTable>(name->c_str());
}

inline void set_stack_bounds(StackBounds& b, uintptr_t low, uintptr_t high) {
    b.low = low;
    b.high = high;
    b.floor = low + std::min<uintptr_t>(kStackReserve, (high - low) / 2);
}

// The main thread's stack as pthread_getattr_np finds it, without its parse
// of /proc/self/maps (a million instructions with numpy loaded): the kernel
// puts the name the program was run by at the very top of that stack, which
// may grow down by RLIMIT_STACK from there. False when that does not hold
// `here`.
inline bool main_stack_bounds(uintptr_t here, StackBounds& b) {
    const char* name = (const char*)getauxval(AT_EXECFN);
    struct rlimit limit;
    long page = sysconf(_SC_PAGESIZE);
    if (!name || page <= 0 || getrlimit(RLIMIT_STACK, &limit) != 0 ||
        limit.rlim_cur == RLIM_INFINITY)
        return false;
    uintptr_t end = (uintptr_t)name + strlen(name) + 1;
    uintptr_t top = (end + (uintptr_t)page - 1) & ~((uintptr_t)page - 1);
    if (limit.rlim_cur >= top || here >= top || here < top - limit.rlim_cur) return false;
    set_stack_bounds(b, top - limit.rlim_cur, top);
    return true;
}

// The bounds of the calling thread, of state `ts`; unknown bounds (high at
// the top of memory) are never short.
inline StackBounds read_stack_bounds(PyThreadState* ts, uintptr_t here) {
    StackBounds found;
    found.thread = ts->id;
    found.high = UINTPTR_MAX;
    if (ts->native_thread_id == (unsigned long)getpid() && main_stack_bounds(here, found))
        return found;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* addr = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0 && size > 0)
            set_stack_bounds(found, (uintptr_t)addr, (uintptr_t)addr + size);
        pthread_attr_destroy(&attr);
    }
    return found;
}

// Another thread than the one checked last: its bounds, from the process's
// table when some module read them already.
[[gnu::noinline]] inline bool stack_low_slow(PyThreadState* ts, uintptr_t here) {
    static StackTable* shared = nullptr;
    static StackTable own;
    if (!shared) shared = find_stack_table();
    StackTable& table = shared ? *shared : own;
    int at = 0;
    while (at < table.used && table.entries[at].thread != ts->id) ++at;
    if (at == table.used) {
        if (table.used < StackTable::kSize) {
            ++table.used;
        } else {
            at = table.next;
            table.next = (table.next + 1) % StackTable::kSize;
        }
        table.entries[at] = read_stack_bounds(ts, here);
    }
    const StackBounds& found = stack_seen = table.entries[at];
    // Off the stack it reports (a stack of a coroutine library, say): no
    // judgement.
    if (here < found.low || here >= found.high) return false;
    return here < found.floor;
}

}  // namespace detail

// Whether the thread of `ts` has less stack left than the reserve: one
// compare of the thread and one of the stack pointer while the thread is
// the one checked last.
[[gnu::always_inline]] inline bool stack_low(PyThreadState* ts) {
    uintptr_t here = stack_pointer();
    const detail::StackBounds& s = detail::stack_seen;
    if (ts->id == s.thread && here - s.floor < s.high - s.floor) [[likely]]
        return false;
    return detail::stack_low_slow(ts, here);
}

inline bool stack_low() { return stack_low(PyThreadState_GET()); }

// The address below which the calling thread's stack is short (0 when that
// is not known), for many checks on one thread: stack_pointer() < floor.
inline uintptr_t stack_floor() {
    stack_low();  // the calling thread's bounds become the ones seen
    const detail::StackBounds& s = detail::stack_seen;
    uintptr_t here = stack_pointer();
    return here >= s.low && here < s.high ? s.floor : 0;
}

// One level counted against the recursion limit while it is held, as the
// interpreter counts a call of a built-in function (Py_EnterRecursiveCall),
// the count kept inline: only at the limit does the interpreter's check run,
// to raise the error. A thread whose stack runs short first gets the same
// error, "maximum recursion depth exceeded" followed by `where`.
class CountedLevel {
public:
    explicit CountedLevel(const char* where) : ts_(PyThreadState_GET()) {
        if (stack_low(ts_)) [[unlikely]] {
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
            state_ = State::refused;
        } else if (ts_->c_recursion_remaining > 0) {
            --ts_->c_recursion_remaining;
            state_ = State::counted;
        } else {
            state_ = Py_EnterRecursiveCall(where) ? State::refused : State::entered;
        }
    }
    ~CountedLevel() {
        if (state_ == State::counted)
            ++ts_->c_recursion_remaining;
        else if (state_ == State::entered)
            Py_LeaveRecursiveCall();
    }
    CountedLevel(const CountedLevel&) = delete;
    CountedLevel& operator=(const CountedLevel&) = delete;

    // The limit was reached: RecursionError is set, and the level must not
    // run.
    bool refused() const { return state_ == State::refused; }

private:
    enum class State { counted, entered, refused };
    PyThreadState* ts_;
    State state_;
};

// Held across a C++ recursion that the data drives, so that a deep or
// self-containing value ends in RecursionError, as Python code would, and
// not in a C stack overflow. Needed only where C++ calls itself directly: a
// call through one of our function objects is counted already.
class RecursionGuard {
public:
    RecursionGuard() : level_("") {
        if (level_.refused()) throw_error();
    }

private:
    CountedLevel level_;
};

// Held while a compilation builds its many long-lived objects: the cyclic
// collector would otherwise walk them, and the caller's whole heap, again
// and again as they survive. It runs as before once the pause ends, and
// finds then whatever it would have found. Only a pause that found the
// collector on turns it back on.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_;
};

// `from module import name`, bound on `m` under the same name.
inline nb::object bind_from(nb::module_& m, const char* module, const char* name) {
    nb::object value = import(module).attr(name);
    m.attr(name) = value;
    return value;
}

// Calls a method by interned name with vectorcall.
template <typename... Args>
inline nb::object call_method(nb::handle obj, PyObject* name, Args... args) {
    PyObject* argv[] = {obj.ptr(), nb::handle(args).ptr()...};
    return owned(PyObject_VectorcallMethod(
        name, argv, (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
        nullptr));
}

template <typename... Args>
inline nb::object call(nb::handle fn, Args... args) {
    PyObject* argv[] = {nullptr, nb::handle(args).ptr()...};
    return owned(PyObject_Vectorcall(
        fn.ptr(), argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET,
        nullptr));
}

inline nb::object str(nb::handle obj) { return owned(PyObject_Str(obj.ptr())); }

inline nb::object from_utf8(const char* text) {
    return owned(PyUnicode_FromString(text));
}

// Sets a Python error of the given class and message and throws.
[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw_error();
}

template <typename... Args>
[[noreturn]] inline void raise_format(PyObject* type, const char* format,
                                      Args... args) {
    PyErr_Format(type, format, args...);
    throw_error();
}

// Raises an instance of `type` built from one message object.
// Like a `raise` in Python code, the exception being handled by the caller
// (if any) becomes its context.
[[noreturn]] inline void raise_with(nb::handle type, nb::handle message) {
    nb::object exc = call(type, message);
    PyErr_SetObject((PyObject*)Py_TYPE(exc.ptr()), exc.ptr());
    throw_error();
}

// Owned references in order; the first N live inside the object, so the
// usual few cost no heap allocation.
template <size_t N>
class ObjectBuffer {
public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void reserve(size_t n) {
        if (n > N) more_.reserve(n - N);
    }
    nb::object& operator[](size_t i) { return i < N ? inline_[i] : more_[i - N]; }
    const nb::object& operator[](size_t i) const {
        return i < N ? inline_[i] : more_[i - N];
    }
    void push_back(nb::object obj) {
        if (size_ < N) inline_[size_] = std::move(obj);
        else more_.push_back(std::move(obj));
        ++size_;
    }

private:
    nb::object inline_[N];
    std::vector<nb::object> more_;
    size_t size_ = 0;
};

// [getattr(item, name) for item in items]
inline nb::object attr_list(nb::handle items, PyObject* name) {
    nb::object result = owned(PyList_New(0));
    for_each(items, [&](nb::handle item) {
        check_int(PyList_Append(result.ptr(), getattr(item, name).ptr()));
    });
    return result;
}

}  // namespace tt
