// The argument binder of every Python-callable entry, with the
// interpreter's customary TypeError texts, and the conversions of single
// arguments with their "while processing '{}'" note.
//
// Every function here runs with the interpreter lock held. A function that
// reports failure through its result (false, nullopt) has set a Python
// exception when it returns.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ref.hpp"

namespace quorvanet::binding {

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
[[nodiscard]] bool bind_fastcall(const ArgumentSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames, std::span<Ref> out);

// The same for a classic call: a tuple of positional arguments and a dict of
// keyword arguments (or null), keywords taken in the dict's (call) order.
[[nodiscard]] bool bind_tuple_and_dict(const ArgumentSpec& spec, PyObject* args, PyObject* kwargs,
                                       std::span<Ref> out);

// Adds the note "while processing '{parameter}'" to the exception that is
// set, through its add_note method. If adding the note fails, that failure
// is dropped and the original exception stays set without the note.
void add_argument_note(const char* parameter);

// A str (or subclass instance) as a copy of its UTF-8 text, so that no view
// into the object outlives the next call that can run Python code. Fails
// with the type check against str, or the interpreter's UnicodeEncodeError.
// No note.
[[nodiscard]] std::optional<std::string> text_argument(PyObject* object);

// An integer value, through the interpreter's C long conversion, within
// 0..255. Fails with the conversion's own error, or OverflowError
// "out of range integral type conversion attempted". No note.
[[nodiscard]] std::optional<std::uint8_t> byte_argument(PyObject* object);

// A float value, through the interpreter's float conversion. No note.
[[nodiscard]] std::optional<double> double_argument(PyObject* object);

}  // namespace quorvanet::binding
