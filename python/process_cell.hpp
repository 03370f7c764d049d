// Process-wide objects made on first use and kept until the process ends:
// the cell that makes each one once, and the interned attribute names.
//
// Every function here runs with the interpreter lock held; it lets the lock
// go only to wait for another thread's make.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace quorvanet::binding {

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

}  // namespace quorvanet::binding
