/*
 * Builds the error helpers on the interpreter's exception API: type-mismatch TypeErrors,
 * ValueError from UTF-8 text, and the internal-fault class made once through a ProcessCell.
 * take_current_exception and restore_exception hide the version switch between one
 * raised-exception object and the older type, value, traceback triple, and reraise_as_is walks the
 * printed chain with them, holding each link by a Ref. raise_fault_for_current_exception must run
 * while a C++ exception is being handled.
 */
#include "errors.hpp"

#include <cstdio>
#include <new>

#include "process_cell.hpp"
#include "ref.hpp"

namespace quorvanet::binding {

bool is_instance_of(PyObject* object, PyTypeObject* expected) {
    return Py_IS_TYPE(object, expected) || PyType_IsSubtype(Py_TYPE(object), expected);
}

void raise_type_mismatch(PyObject* object, PyTypeObject* expected) {
    // The expected name is made first, so None needs only one lookup; if a lookup fails, its error
    // stays set in place of the TypeError.
    Ref expected_name = Ref::created(PyType_GetQualName(expected));
    if (!expected_name) return;
    if (object == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%U'", expected_name.get());
        return;
    }
    Ref actual_name = Ref::created(PyType_GetQualName(Py_TYPE(object)));
    if (!actual_name) return;
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%U'", actual_name.get(),
                 expected_name.get());
}

namespace {

ProcessCell internal_fault_class;

PyObject* make_internal_fault_class() {
    return created(PyErr_NewExceptionWithDoc(
        "quorvanet.InternalFault",
        "Raised when a call meets a fault that is not a failure of the caller's input.",
        PyExc_BaseException, nullptr));
}

}  // namespace

void value_error_from_text(std::string_view message) {
    Ref text = Ref::created(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "strict"));
    if (!text) {
        raise_internal_fault("could not create the message str of a ValueError");
        return;
    }
    PyErr_SetObject(PyExc_ValueError, text.get());
}

void raise_internal_fault(const char* text) {
    // A pending exception goes to the unraisable hook first, since setting the fault would
    // otherwise replace it unseen.
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    std::fprintf(stderr, "quorvanet: internal fault: %s\n", text);
    std::fflush(stderr);
    PyObject* fault_class = internal_fault_class.get(make_internal_fault_class);
    if (fault_class == nullptr) return;  // the class's own creation error stays set
    PyErr_SetString(fault_class, text);
}

namespace {

// The UTF-8 text of a str, or "?" when it cannot be had.
std::string utf8_or_placeholder(PyObject* text) {
    // A failed name or str call before this, and a failed UTF-8 encoding, both end in the
    // placeholder with the error cleared.
    const char* utf8 = text != nullptr ? PyUnicode_AsUTF8(text) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return utf8;
}

}  // namespace

Ref take_current_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return Ref();
    // Before 3.12 the value may be unnormalized; normalizing makes it an instance, as the rest of
    // this file expects.
    PyErr_NormalizeException(&type, &value, &traceback);
    // Kept on the exception, where restore_exception finds it again.
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Ref::steal(value);
#endif
}

void restore_exception(Ref exception) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception.release());
#else
    PyObject* value = exception.release();
    // Rebuilds the triple from the instance: its type, itself, and the traceback stored on it;
    // PyErr_Restore takes over all three references.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value,
                  PyException_GetTraceback(value));
#endif
}

namespace {

bool is_subclass(PyObject* object, PyObject* type) {
    return PyType_IsSubtype(Py_TYPE(object), reinterpret_cast<PyTypeObject*>(type)) != 0;
}

// The exception that a traceback prints above `exception`: its cause, else
// its context unless suppressed; null when there is none.
Ref printed_before(PyObject* exception) {
    if (Ref cause = Ref::steal(PyException_GetCause(exception))) return cause;
    // `raise ... from None` sets suppress_context, and then the context is not followed, as a
    // traceback would not print it.
    if (reinterpret_cast<PyBaseExceptionObject*>(exception)->suppress_context) return Ref();
    return Ref::steal(PyException_GetContext(exception));
}

}  // namespace

// Example: KeyboardInterrupt is no Exception and passes; RecursionError and MemoryError are
// Exceptions yet pass; ValueError does not.
bool passes_as_is(PyObject* exception) {
    return !is_subclass(exception, PyExc_Exception) ||
           is_subclass(exception, PyExc_RecursionError) ||
           is_subclass(exception, PyExc_MemoryError);
}

bool reraise_as_is() {
    Ref raised = take_current_exception();
    if (!raised) return false;
    // Bounded, since Python code can make the chain a cycle.
    Ref link = Ref::borrow(raised.get());
    for (int depth = 0; link && depth < 100; ++depth) {
        // Example: a ValueError whose context is a KeyboardInterrupt fails here, printed_before
        // yields the interrupt, and that one is restored while the ValueError is dropped.
        if (passes_as_is(link.get())) {
            restore_exception(std::move(link));
            return true;
        }
        link = printed_before(link.get());
    }
    // No link passed within 100 steps, so the exception taken at the start is set again unchanged.
    restore_exception(std::move(raised));
    return false;
}

std::string take_current_error_text() {
    Ref exception = take_current_exception();
    if (!exception) return "no error was set";
    Ref type_name = Ref::created(PyType_GetQualName(Py_TYPE(exception.get())));
    std::string text = utf8_or_placeholder(type_name.get());
    Ref message = Ref::created(PyObject_Str(exception.get()));
    text += ": ";
    text += utf8_or_placeholder(message.get());
    PyErr_Clear();
    return text;
}

void raise_internal_fault_with_cause(const char* what) {
    try {
        std::string text = what;
        text += ": ";
        text += take_current_error_text();
        raise_internal_fault(text.c_str());
    } catch (const std::bad_alloc&) {
        // An error that may still be set is cleared so that raise_internal_fault does not route it
        // to the unraisable hook; the fault then carries only `what`.
        PyErr_Clear();
        raise_internal_fault(what);
    }
}

void raise_fault_for_current_exception() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        char text[256];
        // snprintf cuts a long what() text to fit the 256-byte buffer.
        std::snprintf(text, sizeof text, "unexpected C++ exception: %s", e.what());
        raise_internal_fault(text);
    } catch (...) {
        raise_internal_fault("unexpected C++ exception of unknown type");
    }
}

}  // namespace quorvanet::binding
