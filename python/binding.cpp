/*
 * Shared support for the Python binding. It covers lazily interned names, an argument binder that
 * turns fast calls and tuple/dict calls into one owned reference per parameter with the
 * interpreter's own TypeError texts, conversions of single arguments, and an error layer. Failures
 * caused by the caller's input become TypeError or ValueError. Other faults are logged to stderr
 * and raised as quorvanet.InternalFault, a BaseException subclass that is created on first use.
 * Exceptions are taken over and set back through PyErr_GetRaisedException from Python 3.12 on, and
 * through fetch, normalise and restore before that, so that notes and chain walks always work on a
 * normalised exception object.
 */
#include "binding.hpp"

#include <cstdio>
#include <cstring>
#include <limits>

namespace quorvanet::binding {

// Each name is interned the first time get is called, not when the object is constructed.
InternedName name_all("__all__");
InternedName name_name("__name__");
InternedName name_add_note("add_note");

// The cell creates the interned str on first use and returns the cached one afterwards; callers
// such as call_add_note check the result for null.
PyObject* InternedName::get() {
    return cell_.get([this] { return created(PyUnicode_InternFromString(text_)); });
}

// ---------------------------------------------------------------- arguments

namespace {

// "{} takes {} positional arguments but {} were given" when every parameter
// is required, else "{} takes from {} to {} positional arguments but {} were
// given". "arguments" stays plural for a count of 1.
void raise_too_many_positional(const ArgumentSpec& spec, Py_ssize_t given) {
    // For example, with three names of which one is required, four positional arguments give "f()
    // takes from 1 to 3 positional arguments but 4 were given".
    const auto count = static_cast<Py_ssize_t>(spec.names.size());
    if (spec.required == spec.names.size()) {
        PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd were given",
                     spec.display_name, count, given);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "%s takes from %zd to %zd positional arguments but %zd were given",
                     spec.display_name, static_cast<Py_ssize_t>(spec.required), count, given);
    }
}

bool bind_positional(const ArgumentSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                     std::span<Ref> out) {
    // Positional arguments fill the first nargs slots in order; passing more than there are
    // parameters is the only error raised here.
    if (static_cast<std::size_t>(nargs) > spec.names.size()) {
        raise_too_many_positional(spec, nargs);
        return false;
    }
    // Ref::borrow gives each slot its own reference, so the slots hold the strong references that
    // the header promises.
    for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = Ref::borrow(args[i]);
    return true;
}

// Matches one keyword, by its UTF-8 text, exactly against the parameter
// names. `name` is held by the caller; formatting the error message calls
// its __str__, which may run Python code.
bool bind_keyword(const ArgumentSpec& spec, PyObject* name, PyObject* value,
                  std::span<Ref> out) {
    std::string_view text;
    // A keyword name that is not a str keeps a null text, matches nothing, and ends in the
    // "unexpected keyword argument" error.
    if (PyUnicode_Check(name)) {
        Py_ssize_t size = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size)) {
            text = std::string_view(utf8, static_cast<std::size_t>(size));
        } else {
            PyErr_Clear();  // not encodable: it matches no parameter
        }
    }
    for (std::size_t i = 0; i < spec.names.size(); ++i) {
        if (text.data() == nullptr || text != spec.names[i]) continue;
        // The slot may already have been filled by position or by an earlier keyword; for example
        // f(1, a=2), where a is the first parameter, raises "multiple values for argument 'a'".
        if (out[i]) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                         spec.display_name, spec.names[i]);
            return false;
        }
        out[i] = Ref::borrow(value);
        return true;
    }
    // %S formats str(name), so the message can show names that are not str objects.
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'",
                 spec.display_name, name);
    return false;
}

// "{} missing {} required positional argument(s): 'a'", the names listed as
// the interpreter lists them ("'a' and 'b'", "'a', 'b', and 'c'").
bool check_required(const ArgumentSpec& spec, std::span<const Ref> out) {
    std::size_t missing = 0;
    // Only the first `required` slots are counted; an optional parameter that was not given simply
    // stays empty.
    for (std::size_t i = 0; i < spec.required; ++i) missing += out[i] ? 0 : 1;
    if (missing == 0) return true;
    std::string names;
    std::size_t listed = 0;
    for (std::size_t i = 0; i < spec.required; ++i) {
        if (out[i]) continue;
        // With two missing the text is "'a' and 'b'". With three it is "'a', 'b', and 'c'": at
        // listed = 1 the separator is ", ", and at listed = 2 (equal to missing − 1) it is ", and
        // ".
        if (listed > 0) names += listed + 1 == missing ? (missing > 2 ? ", and " : " and ") : ", ";
        names += '\'';
        names += spec.names[i];
        names += '\'';
        ++listed;
    }
    PyErr_Format(PyExc_TypeError, "%s missing %zu required %s %s: %s", spec.display_name,
                 missing, "positional", missing == 1 ? "argument" : "arguments", names.c_str());
    return false;
}

}  // namespace

bool bind_fastcall(const ArgumentSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, std::span<Ref> out) {
    // The slots are cleared first, so a leftover reference cannot count as a given argument in the
    // duplicate check or in check_required.
    for (Ref& slot : out) slot = Ref();
    if (!bind_positional(spec, args, nargs, out)) return false;
    // The tuple of names and the vector are the caller's for the whole call.
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (!bind_keyword(spec, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
    }
    return check_required(spec, out);
}

bool bind_tuple_and_dict(const ArgumentSpec& spec, PyObject* args, PyObject* kwargs,
                         std::span<Ref> out) {
    for (Ref& slot : out) slot = Ref();
    // The address of item 0 is the start of the tuple's item array, so the tuple form reuses the
    // same positional binder.
    if (!bind_positional(spec, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), out)) {
        return false;
    }
    if (kwargs != nullptr) {
        // Each entry is held before anything can run Python code (and so
        // change the dict); a failing keyword ends the walk.
        Py_ssize_t position = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &name, &value)) {
            const Ref held_name = Ref::borrow(name);
            const Ref held_value = Ref::borrow(value);
            if (!bind_keyword(spec, held_name.get(), held_value.get(), out)) return false;
        }
    }
    return check_required(spec, out);
}

namespace {

// Calls the exception's add_note with the note; any failure of that is dropped.
void call_add_note(PyObject* exception, const char* parameter) {
    // If interning "add_note" failed, method is null and no call is made; the PyErr_Clear below
    // then drops that error.
    PyObject* method = name_add_note.get();
    Ref note = Ref::created(PyUnicode_FromFormat("while processing '%s'", parameter));
    if (method != nullptr && note) {
        // The call's result is not used; done releases it at the end of the scope.
        Ref done = Ref::steal(PyObject_CallMethodOneArg(exception, method, note.get()));
    }
    // Any error from creating the note or calling add_note is cleared, so the caller puts back
    // only the original exception.
    PyErr_Clear();
}

}  // namespace

void add_argument_note(const char* parameter) {
#if PY_VERSION_HEX >= 0x030C0000
    // From Python 3.12 the single exception object is taken over and later set back, with
    // ownership passing back to the interpreter.
    PyObject* exception = PyErr_GetRaisedException();
    if (exception == nullptr) return;
    call_add_note(exception, parameter);
    PyErr_SetRaisedException(exception);
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return;
    // Normalising turns the value into an exception instance, which is needed before its add_note
    // method can be called.
    PyErr_NormalizeException(&type, &value, &traceback);
    // The traceback is attached to the value so that it stays with the exception object.
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    call_add_note(value, parameter);
    PyErr_Restore(type, value, traceback);
#endif
}

bool is_instance_of(PyObject* object, PyTypeObject* expected) {
    // The exact-type comparison is a fast path; otherwise the subclass check decides.
    return Py_IS_TYPE(object, expected) || PyType_IsSubtype(Py_TYPE(object), expected);
}

void raise_type_mismatch(PyObject* object, PyTypeObject* expected) {
    // If getting either qualified name fails, that error stays set and no TypeError is raised.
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

std::optional<std::string> text_argument(PyObject* object) {
    if (!PyUnicode_Check(object)) {
        raise_type_mismatch(object, &PyUnicode_Type);
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (utf8 == nullptr) return std::nullopt;
    return std::string(utf8, static_cast<std::size_t>(size));
}

std::optional<std::uint8_t> byte_argument(PyObject* object) {
    const long value = PyLong_AsLong(object);
    if (value == -1 && PyErr_Occurred()) return std::nullopt;
    if (value < 0 || value > std::numeric_limits<std::uint8_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

std::optional<double> double_argument(PyObject* object) {
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return std::nullopt;
    return value;
}

// ------------------------------------------------------------------ errors

namespace {

ProcessCell internal_fault_class;

// The base class is BaseException, so Python code that catches Exception does not catch
// InternalFault.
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
    // An error that is already set is reported as unraisable, which clears it, before the fault
    // replaces it.
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    std::fprintf(stderr, "quorvanet: internal fault: %s\n", text);
    std::fflush(stderr);
    PyObject* fault_class = internal_fault_class.get(make_internal_fault_class);
    if (fault_class == nullptr) return;  // the class's own creation error stays set
    PyErr_SetString(fault_class, text);
}

namespace {

// The exception that is set, taken over (null when none is set).
Ref take_current_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return Ref();
    PyErr_NormalizeException(&type, &value, &traceback);
    // Only the normalised value is kept, since its type can be recovered from the object.
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Ref::steal(value);
#endif
}

// Sets `exception` (taken over) as the exception that is raised.
void restore_exception(Ref exception) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception.release());
#else
    PyObject* value = exception.release();
    // The triple is rebuilt from the value: a new reference to its type, the value itself, and the
    // new reference returned by PyException_GetTraceback. PyErr_Restore takes over all three.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value,
                  PyException_GetTraceback(value));
#endif
}

// The UTF-8 text of a str, or "?" when it cannot be had.
std::string utf8_or_placeholder(PyObject* text) {
    // A null argument, passed when creating the name or str failed, also gives "?"; the error is
    // cleared in both cases.
    const char* utf8 = text != nullptr ? PyUnicode_AsUTF8(text) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return utf8;
}

}  // namespace

// Returns true, with that link raised, for the first link in the chain that is not an Exception
// subclass, such as KeyboardInterrupt or SystemExit; the original exception is then dropped.
// Otherwise the original exception is set back and the result is false.
bool reraise_interruption() {
    Ref raised = take_current_exception();
    if (!raised) return false;
    // The chain as a traceback shows it: the cause where there is one, else
    // the context. Bounded, since Python code can make the chain a cycle.
    Ref link = Ref::borrow(raised.get());
    for (int depth = 0; link && depth < 100; ++depth) {
        if (!PyType_IsSubtype(Py_TYPE(link.get()), reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
            restore_exception(std::move(link));
            return true;
        }
        // PyException_GetCause and PyException_GetContext return new references, which is why they
        // are stolen.
        Ref next = Ref::steal(PyException_GetCause(link.get()));
        if (!next) next = Ref::steal(PyException_GetContext(link.get()));
        link = std::move(next);
    }
    restore_exception(std::move(raised));
    return false;
}

// Produces "TypeName: message", for example "ValueError: bad length", with "?" for any part that
// cannot be had; the exception is consumed, so nothing is left set.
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
        // raise_internal_fault reports the combined text to stderr and raises it as an
        // InternalFault.
        raise_internal_fault(text.c_str());
    } catch (const std::bad_alloc&) {
        // If building the text runs out of memory, whatever error is left is cleared and the plain
        // `what` is raised instead.
        PyErr_Clear();
        raise_internal_fault(what);
    }
}

void raise_fault_for_current_exception() {
    // This must be called inside a catch handler, because throw; re-raises the exception currently
    // being handled.
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        // The forced-unwind exception is rethrown so that thread cancellation can continue
        // unwinding the stack.
        throw;
    } catch (const std::bad_alloc&) {
        // A C++ allocation failure becomes a Python MemoryError instead of an InternalFault.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        char text[256];
        // snprintf cuts the text to 255 characters plus the terminating NUL.
        std::snprintf(text, sizeof text, "unexpected C++ exception: %s", e.what());
        raise_internal_fault(text);
    } catch (...) {
        raise_internal_fault("unexpected C++ exception of unknown type");
    }
}

}  // namespace quorvanet::binding
