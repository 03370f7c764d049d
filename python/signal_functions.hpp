// The module functions compress_signal and decompress_signal.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorvanet::python {

// The static method definitions from which module execution makes the
// functions (METH_FASTCALL | METH_KEYWORDS, with their text signatures).
PyMethodDef* compress_signal_definition();
PyMethodDef* decompress_signal_definition();

}  // namespace quorvanet::python
