// Owned references to Python objects, and the two rules that every part of
// the binding layer follows: the reference rule (what may be kept across a
// call that can run Python code) and the exit rule (what a thread that the
// interpreter ends at exit may still do).
//
// Every function here runs with the interpreter lock held, except where the
// exit rule says otherwise.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace quorvanet::binding {

// The reference rule of the binding layer. Python code can run inside
// almost every interpreter call: a conversion hook (__index__, __float__,
// __str__, __eq__), an attribute read, an import, add_note, and any object
// allocation, which can start the cycle collector and so run finalizers and
// weak-reference callbacks. That code can drop the last reference to an
// object the call only borrowed, or resize, retype or free the memory a raw
// pointer points into. So, in this layer:
// - every object that is used after such a call is held by a `Ref` (the
//   binder hands out owned references, so arguments are held from the start);
// - what is read out of an object's buffer (a str's UTF-8, a record) is
//   copied before such a call, never kept as a view across it;
// - a raw pointer into an object's memory is kept only across code that runs
//   no Python (plain C++, the codec), taken after the last call that can.
// A creation call that fails is checked with `created` (or `Ref::created`),
// so that a null result always comes with an exception.
//
// The exit rule. At interpreter exit, a daemon thread that asks for the
// interpreter lock back (after any call that let it go: an import, a sleep
// in a conversion hook) is ended by the interpreter with pthread_exit, which
// unwinds the thread's C++ frames as a forced unwind
// (abi::__forced_unwind). That unwind must run to its end: every catch-all
// of the layer rethrows it first (the call guard, errors.hpp), and no function that can run Python
// code is declared noexcept, since a forced unwind that reaches a noexcept frame ends the process.
// On that path the thread holds no interpreter lock, so nothing on it may touch Python: a `Ref`
// then lets its object go without releasing it (the process is ending), and a mutex held across
// a call that takes the lock back is owned by a guard. From CPython 3.14 on, such a thread is not
// ended but blocks for good where it asks for the lock, with whatever it holds; so no mutex of
// the layer is held where a thread takes the lock back, except by a thread that is making a
// process-wide object (process_cell.hpp), whose make is Python code.

// Whether this thread holds the interpreter lock; false on the way out of a
// thread that the interpreter ends at exit. Threads are ended only once the
// interpreter is finalizing, so until then the answer is yes without asking
// (the full check costs about 25 ns, several times per call).
inline bool holds_interpreter() {
#if PY_VERSION_HEX >= 0x030D0000
    const bool finalizing = Py_IsFinalizing() != 0;
#else
    const bool finalizing = _Py_IsFinalizing() != 0;
#endif
    return !finalizing || PyGILState_Check() != 0;
}

// The result of an interpreter call that creates an object (a new reference,
// or null). A null result with no exception set (an interpreter fault seen
// under exhausted memory) gets MemoryError, so callers may always rely on an
// exception being set when the result is null.
inline PyObject* created(PyObject* result) {
    if (result == nullptr && !PyErr_Occurred()) PyErr_NoMemory();
    return result;
}

// An owned (strong) reference; null when empty.
class Ref {
public:
    Ref() = default;
    // Takes over `object`, a new reference (or null).
    static Ref steal(PyObject* object) { return Ref(object); }
    // Takes over the result of a creation call, through `created`.
    static Ref created(PyObject* result) { return Ref(binding::created(result)); }
    // Adds a reference of its own to `object` (or holds null).
    static Ref borrow(PyObject* object) { return Ref(Py_XNewRef(object)); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(other.release()) {}
    // Not noexcept: releasing the old object can run a finalizer, and so
    // Python code that ends the thread (the exit rule).
    Ref& operator=(Ref&& other) {
        Ref old(std::exchange(object_, other.release()));
        return *this;
    }
    ~Ref() noexcept(false) {
        if (object_ != nullptr && holds_interpreter()) Py_DECREF(object_);
    }

    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Gives the reference to the caller.
    PyObject* release() { return std::exchange(object_, nullptr); }

private:
    explicit Ref(PyObject* object) : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace quorvanet::binding
