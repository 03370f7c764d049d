// The binding layer between the CPython C API and the module's entries:
// owned references, process-wide objects made once, the argument binder with
// the interpreter's customary TypeError texts, argument conversions with their
// "while processing '{}'" note, the type check, lazily built ValueError, the
// internal-fault exception and the call guard that keeps C++ exceptions from
// crossing into the interpreter.
//
// Every function here runs with the interpreter lock held. A function that
// reports failure through its result (false, nullopt, null, -1) has set a
// Python exception when it returns.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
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
// here rethrows it first, and no function that can run Python code is
// declared noexcept, since a forced unwind that reaches a noexcept frame
// ends the process. On that path the thread holds no interpreter lock, so
// nothing on it may touch Python: a `Ref` then lets its object go without
// releasing it (the process is ending), and a mutex waited on without the
// lock is owned by a guard before the lock is taken back.

// Whether this thread holds the interpreter lock; false on the way out of a
// thread that the interpreter ends at exit.
inline bool holds_interpreter() { return PyGILState_Check() != 0; }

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

// A process-wide object made on first use and kept until the process ends.
// A thread that asks while another thread makes it waits, without the
// interpreter lock, for that one; so making may itself let the lock go (an
// import does) without deadlocking. Making runs Python code, which can ask
// for the same object again on the making thread (a signal handler, a
// finalizer, an import hook): such a request does not wait for itself but
// makes an object of its own, unless its users refuse it first
// (`making_on_this_thread`). Only the first object made is stored and
// handed out; a later one is released. A failed make leaves the cell empty,
// and a later request tries again.
class ProcessCell {
public:
    // The object (borrowed), or null with the maker's error set. `make`
    // returns a new reference or null with an error set.
    template <class Make>
    PyObject* get(Make&& make) {
        if (PyObject* ready = peek()) return ready;
        if (making_on_this_thread()) return make_and_store(make);
        PyThreadState* state = PyEval_SaveThread();
        // Owned before the lock is taken back: taking it back can end the
        // thread (the exit rule), and the unwind then releases the mutex.
        const std::unique_lock<std::mutex> lock(mutex_);
        PyEval_RestoreThread(state);
        if (PyObject* ready = peek()) return ready;
        maker_.store(std::this_thread::get_id(), std::memory_order_release);
        const MakerMark mark{maker_};
        return make_and_store(make);
    }
    // The object if it was made already, else null (no error set).
    PyObject* peek() const { return value_.load(std::memory_order_acquire); }
    // Whether this thread is making the object now, so that a request is a
    // re-entrant one. A cell whose make imports must not be filled
    // re-entrantly (an import nested in itself loads a module twice): its
    // users check this first and refuse.
    bool making_on_this_thread() const {
        return maker_.load(std::memory_order_acquire) == std::this_thread::get_id();
    }

private:
    // Clears the making thread when the make ends, however it ends.
    struct MakerMark {
        std::atomic<std::thread::id>& maker;
        ~MakerMark() { maker.store(std::thread::id(), std::memory_order_release); }
    };

    // Makes an object and stores it, unless a re-entrant request filled the
    // cell meanwhile: then the new object is released and the stored one
    // returned.
    template <class Make>
    PyObject* make_and_store(Make& make) {
        PyObject* made = make();
        if (made == nullptr) return nullptr;
        PyObject* stored = nullptr;
        if (value_.compare_exchange_strong(stored, made, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
            return made;
        }
        Py_DECREF(made);
        return stored;
    }

    std::atomic<PyObject*> value_{nullptr};
    // The thread that is making the object, or no thread.
    std::atomic<std::thread::id> maker_{};
    std::mutex mutex_;
};

// An interned attribute name, made once per process.
class InternedName {
public:
    explicit constexpr InternedName(const char* text) : text_(text) {}
    // The name (borrowed), or null with an error set.
    PyObject* get();

private:
    const char* text_;
    ProcessCell cell_;
};

extern InternedName name_all;       // "__all__"
extern InternedName name_name;      // "__name__"
extern InternedName name_add_note;  // "add_note"

// ---------------------------------------------------------------- arguments

// What the binder needs to know of one Python-callable entry. Every parameter
// may be given by position or by keyword; the first `required` are required.
struct ArgumentSpec {
    const char* display_name;  // "compress_signal()", "CompressionOptions.__new__()"
    std::span<const char* const> names;
    std::size_t required;
};

// Binds a fast call (positional vector, count, tuple of keyword names or
// null) to `out`, one slot per parameter: a strong reference to the
// argument, empty for an absent one. Every argument is held before any is
// converted, so no conversion hook can free another argument. Fails with the
// binder's TypeError (no note).
bool bind_fastcall(const ArgumentSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, std::span<Ref> out);

// The same for a classic call: a tuple of positional arguments and a dict of
// keyword arguments (or null), keywords taken in the dict's (call) order.
bool bind_tuple_and_dict(const ArgumentSpec& spec, PyObject* args, PyObject* kwargs,
                         std::span<Ref> out);

// Adds the note "while processing '{parameter}'" to the exception that is
// set, through its add_note method. If adding the note fails, that failure
// is dropped and the original exception stays set without the note.
void add_argument_note(const char* parameter);

// Whether the object's type is `expected` or a subtype of it.
bool is_instance_of(PyObject* object, PyTypeObject* expected);

// Sets TypeError "'{}' object is not an instance of '{}'" (the qualified
// names of the object's type and of `expected`), or for None
// "'None' is not an instance of '{}'".
void raise_type_mismatch(PyObject* object, PyTypeObject* expected);

// A str (or subclass instance) as a copy of its UTF-8 text, so that no view
// into the object outlives the next call that can run Python code. Fails
// with the type check against str, or the interpreter's UnicodeEncodeError.
// No note.
std::optional<std::string> text_argument(PyObject* object);

// An integer value, through the interpreter's C long conversion, within
// 0..255. Fails with the conversion's own error, or OverflowError
// "out of range integral type conversion attempted". No note.
std::optional<std::uint8_t> byte_argument(PyObject* object);

// A float value, through the interpreter's float conversion. No note.
std::optional<double> double_argument(PyObject* object);

// ------------------------------------------------------------------ errors

// ValueError whose single argument is `message` (UTF-8). If the message str
// cannot be made, ends in the internal fault instead.
void value_error_from_text(std::string_view message);

// Raises the internal-fault exception (a BaseException subclass, made once
// per process, not part of the module) with `text` as its one argument and
// writes a short report to standard error. Any exception already set is
// first reported through the unraisable-exception hook. Throws nothing but
// the forced unwind of the exit rule.
void raise_internal_fault(const char* text);

// When the exception that is set, or one in the chain it was raised from
// (its cause, else its context, as a traceback shows them), is no Exception
// (KeyboardInterrupt, SystemExit, GeneratorExit), makes that one the
// exception set and returns true: the caller lets it propagate as it is,
// since it means the caller's code was interrupted, not that something
// failed. Otherwise leaves the exception set as it was and returns false.
[[nodiscard]] bool reraise_interruption();

// Takes the exception that is set, clears it, and returns it as a text
// "TypeName: message" for a fault report.
std::string take_current_error_text();

// Raises the internal fault with the text "{what}: {the error that is set}";
// that error is taken into the text instead of going to the unraisable hook.
void raise_internal_fault_with_cause(const char* what);

// The internal fault for a C++ exception that reached a call guard.
void raise_fault_for_current_exception();

// Runs `body` (returning a new reference, or null with an error set) so that
// no C++ exception leaves it: std::bad_alloc becomes MemoryError (the
// interpreter's own answer to exhausted memory), any other exception the
// internal fault. Only the forced unwind of a thread that the interpreter
// ends passes through, untouched (the exit rule).
template <class Body>
PyObject* guarded_call(Body&& body) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        raise_fault_for_current_exception();
        return nullptr;
    }
}

// The same for a body returning 0, or -1 with an error set.
template <class Body>
int guarded_status(Body&& body) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        raise_fault_for_current_exception();
        return -1;
    }
}

}  // namespace quorvanet::binding
