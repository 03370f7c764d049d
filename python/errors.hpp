// Raising errors: lazily built ValueError, the type-check TypeError, the
// internal-fault exception for faults that are no failure of the caller's
// input, interruptions passed on as they are, and the call guard that keeps
// C++ exceptions from crossing into the interpreter.
//
// Every function here runs with the interpreter lock held. A function that
// reports failure through its result has set a Python exception when it
// returns.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <string>
#include <string_view>
#include <utility>

#include "ref.hpp"

namespace quorvanet::binding {

// Whether the object's type is `expected` or a subtype of it.
bool is_instance_of(PyObject* object, PyTypeObject* expected);

// Sets TypeError "'{}' object is not an instance of '{}'" (the qualified
// names of the object's type and of `expected`), or for None
// "'None' is not an instance of '{}'".
void raise_type_mismatch(PyObject* object, PyTypeObject* expected);

// ValueError whose single argument is `message` (UTF-8). If the message str
// cannot be made, ends in the internal fault instead.
void value_error_from_text(std::string_view message);

// Raises the internal-fault exception (a BaseException subclass, made once
// per process, not part of the module) with `text` as its one argument and
// writes a short report to standard error. Any exception already set is
// first reported through the unraisable-exception hook. Throws nothing but
// the forced unwind of the exit rule.
void raise_internal_fault(const char* text);

// When the exception that is set, or one in the chain it was raised from,
// is one that the caller must see as it is, makes that one the exception
// set and returns true: an exception that is no Exception
// (KeyboardInterrupt, SystemExit, GeneratorExit), which means the caller's
// code was interrupted, and RecursionError and MemoryError, which mean the
// caller ran out of stack or memory; none of them says that something is
// broken. The chain is followed as a traceback prints it: the cause when
// there is one, else the context unless it is suppressed (`raise ... from
// None`). Otherwise leaves the exception set as it was and returns false.
[[nodiscard]] bool reraise_as_is();

// Whether `exception`, an exception instance, is one that `reraise_as_is`
// passes on as it is.
bool passes_as_is(PyObject* exception);

// Takes the exception that is set, with its traceback, and clears it; null
// when none is set.
Ref take_current_exception();

// Sets `exception` (taken over; not null) as the exception that is raised.
void restore_exception(Ref exception);

// Takes the exception that is set, clears it, and returns it as a text
// "TypeName: message" for a fault report.
std::string take_current_error_text();

// Raises the internal fault with the text "{what}: {the error that is set}";
// that error is taken into the text instead of going to the unraisable hook.
void raise_internal_fault_with_cause(const char* what);

// The internal fault for a C++ exception that reached a call guard.
void raise_fault_for_current_exception();

// Runs `body` so that no C++ exception leaves it: std::bad_alloc becomes
// MemoryError (the interpreter's own answer to exhausted memory), any other
// exception the internal fault, and the result is then `on_fault`. Only the
// forced unwind of a thread that the interpreter ends passes through,
// untouched (the exit rule).
template <class Body, class Result>
Result guarded(Body&& body, Result on_fault) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        raise_fault_for_current_exception();
        return on_fault;
    }
}

// The guard for a body returning a new reference, or null with an error set.
template <class Body>
PyObject* guarded_call(Body&& body) {
    return guarded(std::forward<Body>(body), static_cast<PyObject*>(nullptr));
}

// The guard for a body returning 0, or -1 with an error set.
template <class Body>
int guarded_status(Body&& body) {
    return guarded(std::forward<Body>(body), -1);
}

}  // namespace quorvanet::binding
