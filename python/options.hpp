// The Python class CompressionOptions: an opaque, immutable holder of one
// CompressionOptions record, built and checked by its constructor.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <expected>
#include <optional>

#include "ref.hpp"
#include "types.hpp"

namespace quorvanet::python {

// The class object of the process (borrowed), made on the first request;
// null with the interpreter's error set when making it fails.
PyTypeObject* compression_options_class();

// An instance of the class: its record and the guard of shared reads.
struct OptionsInstance;

// The failure of `check_options_argument`: the object and a new reference to
// the class it was checked against. `expected_class` is empty when the class
// itself could not be made; the internal fault is then set.
struct OptionsMismatch {
    PyObject* object;
    binding::Ref expected_class;
};

// `object` as an instance of CompressionOptions (or of a subclass), or the
// mismatch.
[[nodiscard]] std::expected<OptionsInstance*, OptionsMismatch> check_options_argument(
    PyObject* object);

// A copy of the instance's record, taken under a shared read; nothing for an
// instance that did not come from the constructor (its record holds no
// checked values).
[[nodiscard]] std::optional<CompressionOptions> options_record(OptionsInstance* instance);

}  // namespace quorvanet::python
