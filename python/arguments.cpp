#include "arguments.hpp"

#include <limits>
#include <string_view>
#include <utility>

#include "errors.hpp"
#include "process_cell.hpp"

namespace quorvanet::binding {

namespace {

// "{} takes {} positional arguments but {} were given" when every parameter
// is required, else "{} takes from {} to {} positional arguments but {} were
// given". "arguments" stays plural for a count of 1.
void raise_too_many_positional(const ArgumentSpec& spec, Py_ssize_t given) {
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
    if (static_cast<std::size_t>(nargs) > spec.names.size()) {
        raise_too_many_positional(spec, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = Ref::borrow(args[i]);
    return true;
}

// Matches one keyword, by its UTF-8 text, exactly against the parameter
// names. `name` is held by the caller; formatting the error message calls
// its __str__, which may run Python code.
bool bind_keyword(const ArgumentSpec& spec, PyObject* name, PyObject* value, std::span<Ref> out) {
    std::string_view text;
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
        if (out[i]) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                         spec.display_name, spec.names[i]);
            return false;
        }
        out[i] = Ref::borrow(value);
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", spec.display_name,
                 name);
    return false;
}

// "{} missing {} required positional argument(s): 'a'", the names listed as
// the interpreter lists them ("'a' and 'b'", "'a', 'b', and 'c'").
bool check_required(const ArgumentSpec& spec, std::span<const Ref> out) {
    std::size_t missing = 0;
    for (std::size_t i = 0; i < spec.required; ++i) missing += out[i] ? 0 : 1;
    if (missing == 0) return true;
    std::string names;
    std::size_t listed = 0;
    for (std::size_t i = 0; i < spec.required; ++i) {
        if (out[i]) continue;
        if (listed > 0) names += listed + 1 == missing ? (missing > 2 ? ", and " : " and ") : ", ";
        names += '\'';
        names += spec.names[i];
        names += '\'';
        ++listed;
    }
    PyErr_Format(PyExc_TypeError, "%s missing %zu required %s %s: %s", spec.display_name, missing,
                 "positional", missing == 1 ? "argument" : "arguments", names.c_str());
    return false;
}

}  // namespace

bool bind_fastcall(const ArgumentSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, std::span<Ref> out) {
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
    PyObject* method = name_add_note.get();
    Ref note = Ref::created(PyUnicode_FromFormat("while processing '%s'", parameter));
    if (method != nullptr && note) {
        Ref done = Ref::steal(PyObject_CallMethodOneArg(exception, method, note.get()));
    }
    PyErr_Clear();
}

}  // namespace

void add_argument_note(const char* parameter) {
    Ref exception = take_current_exception();
    if (!exception) return;
    call_add_note(exception.get(), parameter);
    restore_exception(std::move(exception));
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

}  // namespace quorvanet::binding
