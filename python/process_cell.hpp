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
// One thread makes it, holding the cell's mutex for the make. A thread that
// asks meanwhile lets the interpreter lock go, waits for the mutex, lets the
// mutex go again and only then takes the interpreter lock back: a waiter
// holds nothing of the cell's while it takes the interpreter lock (the exit
// rule, ref.hpp), and no thread waits for the mutex with the interpreter
// lock held, so making may let the interpreter lock go (an import does)
// without deadlocking. The waiter then takes the object or, when that make
// failed, makes it itself. Making runs Python code, which can ask for the
// same object again on the making thread (a signal handler, a finalizer):
// such a request does not wait for itself but makes an object of its own.
// Only the first object made is stored and handed out; a later one is
// released. A failed make leaves the cell empty, and a later request tries
// again. A make that must not run nested in itself (one that imports) is
// guarded by its users before they ask. A make asks no other cell (a
// failure is turned into the caller's exception after `get` returns), so
// that no two makers wait for each other.
class ProcessCell {
public:
    // The object (borrowed), or null with the maker's error set. `make`
    // returns a new reference or null with an error set.
    template <class Make>
    PyObject* get(Make&& make) {
        for (;;) {
            if (PyObject* ready = peek()) return ready;
            if (maker_.load(std::memory_order_acquire) == std::this_thread::get_id()) {
                return make_and_store(make);  // asked again from inside this thread's make
            }
            // Tried without waiting, since the interpreter lock is held.
            // Owned by the guard: a make that ends the thread (the exit
            // rule) unwinds through it, which lets the mutex go.
            std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
            if (!lock.owns_lock()) {
                wait_for_the_maker();
                continue;
            }
            if (PyObject* ready = peek()) return ready;
            maker_.store(std::this_thread::get_id(), std::memory_order_release);
            const MakerMark mark{maker_};
            return make_and_store(make);
        }
    }
    // The object if it was made already, else null (no error set).
    PyObject* peek() const { return value_.load(std::memory_order_acquire); }

private:
    // Clears the making thread when the make ends, however it ends.
    struct MakerMark {
        std::atomic<std::thread::id>& maker;
        ~MakerMark() { maker.store(std::thread::id(), std::memory_order_release); }
    };

    // Waits, without the interpreter lock, until the thread that holds the
    // mutex lets it go, and lets it go again before taking the interpreter
    // lock back.
    void wait_for_the_maker() {
        PyThreadState* state = PyEval_SaveThread();
        {
            const std::lock_guard<std::mutex> passed(mutex_);
        }
        PyEval_RestoreThread(state);
    }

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
    // Held by the making thread for the whole make.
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
