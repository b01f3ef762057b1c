// The small layer between CPython's limited API and the rest of the binding:
// reference ownership, the argument parser shared by every method, argument
// conversions with their messages, error conversion, the interpreter-lock
// release and the guard that keeps C++ exceptions out of the interpreter.
//
// Convention: a function returning a null PyObject*, false, or an empty
// optional has set a Python exception. Nothing in this layer throws except
// need_class (a Fault, to be caught by the guard), std::bad_alloc (turned
// into MemoryError by the guard) and the forced unwind of a thread ended
// during finalization (see without_gil).
//
// Two modules are built over this layer: `morlu` and the private
// `morlu_term._engine`. Each links its own copy; nothing here is shared
// between them at run time.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine.hpp"

namespace morlu::py {

// ------------------------------------------------------------------ lock checks

// Sanitizer builds (MORLU_LOCK_CHECKS) mark the stretches where this thread
// has released the interpreter lock, and every reference count change made
// through Ref checks the mark: a Python reference touched without the lock is
// a data race with the interpreter that no sanitizer reports, so it aborts
// at once with a message naming it. Other builds compile all of this away.
#ifdef MORLU_LOCK_CHECKS
inline thread_local bool LOCK_RELEASED = false;
[[noreturn]] void lock_rule_broken(const char* what) noexcept;
inline void check_lock_held(const char* what) noexcept {
    if (LOCK_RELEASED) lock_rule_broken(what);
}
inline void mark_lock_released(bool released) noexcept { LOCK_RELEASED = released; }
#else
inline void check_lock_held(const char*) noexcept {}
inline void mark_lock_released(bool) noexcept {}
#endif

// ------------------------------------------------------------------ references

// An owned (strong) reference. Null means "no object" (usually: an exception
// is set by whoever produced it).
class Ref {
public:
    Ref() noexcept = default;
    // Takes over a new reference (the result of a Python call).
    static Ref steal(PyObject* object) noexcept { return Ref(object); }
    // Takes a new reference to a borrowed object.
    static Ref borrow(PyObject* object) noexcept {
        if (object != nullptr) check_lock_held("a Python reference taken");
        Py_XINCREF(object);
        return Ref(object);
    }

    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
            if (old != nullptr) check_lock_held("a Python reference released");
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() {
        if (object_ != nullptr) check_lock_held("a Python reference released");
        Py_XDECREF(object_);
    }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Hands the reference to the caller (for returning to the interpreter).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// --------------------------------------------------------------- interpreter lock

// Runs `body` with the interpreter lock released and returns its result with
// the lock held again. No Python object may be touched inside `body`.
//
// While the interpreter finalizes, a thread that asks for the lock back is
// ended by the interpreter instead (pthread_exit, seen here as the exception
// abi::__forced_unwind). That unwind must reach the thread's start routine:
// nothing on its way may be noexcept or swallow it, and the lock is not taken
// again on its way, since it will never be this thread's. The lock is taken
// back on the normal path outside any destructor for the same reason.
//
// The forced unwind carries no C++ exception object, so binding the handler's
// reference is what UBSan's null check reports; it is not a fault here.
// `on_forced_unwind` runs just before that unwind goes on, without the lock.
template <class F, class U>
[[gnu::no_sanitize("null")]] auto without_gil(F&& body, U&& on_forced_unwind) -> decltype(body()) {
    PyThreadState* state = PyEval_SaveThread();
    mark_lock_released(true);
    try {
        auto result = body();
        mark_lock_released(false);
        PyEval_RestoreThread(state);
        return result;
    } catch (abi::__forced_unwind&) {
        on_forced_unwind();
        throw;
    } catch (...) {
        mark_lock_released(false);
        PyEval_RestoreThread(state);
        throw;
    }
}

// Inside a without_gil body: takes the interpreter lock back for the life of
// the object (to let signal handlers run, say) and releases it again after.
class LockRetaken {
public:
    // Not noexcept: taking the lock back may end the thread (see without_gil).
    explicit LockRetaken(PyThreadState* state) : state_(state) {
        PyEval_RestoreThread(state_);
        mark_lock_released(false);
    }
    ~LockRetaken() {
        mark_lock_released(true);
        state_ = PyEval_SaveThread();
    }
    LockRetaken(const LockRetaken&) = delete;
    LockRetaken& operator=(const LockRetaken&) = delete;

private:
    PyThreadState* state_;
};

template <class F>
auto without_gil(F&& body) -> decltype(body()) {
    return without_gil(std::forward<F>(body), [] {});
}

// ------------------------------------------------------------------ fault guard

// Sets the fault exception (a BaseException subclass, created once per
// process) with `message`. Aborts the process when even that is impossible.
void raise_fault(const char* message) noexcept;
// Reports a fault from a context that cannot raise (a deallocator).
void report_unraisable_fault(const char* message, PyObject* context) noexcept;

// Sets MemoryError. Out of memory is an exception like any other: the
// failed operation leaves nothing behind and the interpreter goes on.
void out_of_memory() noexcept;

// Runs the body of an entry point; a C++ exception leaving it becomes the
// fault exception and the entry point returns `failure`. Not noexcept, and
// the forced unwind of a thread the interpreter ends (see without_gil) goes
// on up: catching it for good would abort the process. (UBSan's null check is
// off for the reason given at without_gil.)
template <class R, class F>
[[gnu::no_sanitize("null")]] R guard(F&& body, R failure) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::bad_alloc&) {
        out_of_memory();
    } catch (const std::length_error&) {
        // A container asked for more than it can ever hold: out of memory too.
        out_of_memory();
    } catch (const std::exception& e) {
        raise_fault(e.what());
    } catch (...) {
        raise_fault("unknown native fault");
    }
    return failure;
}

// Entry points returning an object: null on a fault.
template <class F>
PyObject* guard_object(F&& body) {
    return guard<PyObject*>(std::forward<F>(body), nullptr);
}

// Entry points returning 0 / -1: -1 on a fault.
template <class F>
int guard_status(F&& body) {
    return guard<int>(std::forward<F>(body), -1);
}

// The same for deallocators: a fault is reported as unraisable.
template <class F>
void guard_dealloc(PyObject* self, F&& body) noexcept {
    try {
        body();
    } catch (const std::bad_alloc&) {
        report_unraisable_fault("memory allocation failed", self);
    } catch (const std::exception& e) {
        report_unraisable_fault(e.what(), self);
    } catch (...) {
        report_unraisable_fault("unknown native fault", self);
    }
}

// ------------------------------------------------------------------ arguments

// One function's parameters, all positional-or-keyword; the first `required`
// have no default. `function` is how messages name it: "Class.method".
struct Signature {
    const char* function;
    std::span<const char* const> names;
    std::size_t required;
};

// Binds vectorcall arguments (METH_FASTCALL | METH_KEYWORDS) to `out`, one
// borrowed reference per parameter, null where an optional one is absent.
// Fails with CPython's usual TypeErrors.
bool parse_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::span<PyObject*> out);
// The same for a tuple and an optional dict (tp_new); keywords are taken in
// the dict's order.
bool parse_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, std::span<PyObject*> out);

// A METH_FASTCALL | METH_KEYWORDS function as the PyCFunction that
// PyMethodDef stores.
using FastcallFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyCFunction fastcall(FastcallFunction function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Adds "while processing '{param}'" to the pending exception where the
// interpreter supports notes (3.11+); otherwise, or if adding fails, leaves
// the exception as it is.
void add_note(const char* param) noexcept;

// `type(object).__name__`, or "?" if that cannot be read.
std::string type_name(PyObject* object);

// Conversions of argument values; on failure an exception is set (no note).
std::optional<std::uint32_t> to_u32(PyObject* object);
std::optional<std::uint64_t> to_u64(PyObject* object);
std::optional<float> to_f32(PyObject* object);
// A str's UTF-8 text, valid while `object` lives.
std::optional<std::string_view> to_str(PyObject* object);
// Checks that `object` is an instance of `type`; `type_label` names it in
// "'{}' object is not an instance of '{}'".
bool check_instance(PyObject* object, PyTypeObject* type, const char* type_label);
// Sets TypeError "'{}' object is not an instance of '{}'" for `object`.
void raise_not_instance(PyObject* object, const char* type_label);

// The contents of any bytes-like object, copied once: a C-contiguous buffer
// straight into the vector, anything else through builtins.memoryview and its
// tobytes() (the bytes are the same either way).
std::optional<std::vector<std::uint8_t>> buffer_bytes(PyObject* object);

// A Python object's len() may be anything its class says; use it to size a
// reservation only up to this many entries and let the vector grow beyond.
inline constexpr Py_ssize_t MAX_RESERVED_ITEMS = 1 << 16;

// ------------------------------------------------------------------ errors

// A native error turned into a Python exception type and text. The text is
// the error's outermost message only; the exception object is made by raise().
struct PendingException {
    PyObject* type;
    std::string text;
    // Sets the exception; returns null so that `return x.raise();` works.
    PyObject* raise() const noexcept;
};

PendingException value_error(const Error& error);
PendingException runtime_error(const Error& error);

// A new str from UTF-8 bytes; invalid sequences become U+FFFD instead of
// failing, since messages may quote raw path bytes.
Ref text(std::string_view utf8);

}  // namespace morlu::py
