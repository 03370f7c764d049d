// The module's only contact with NumPy's C API: the API table (imported on
// first need, never at module import), the test of an input array, its
// memory, and arrays built over decoded sample vectors.
//
// Every function runs with the interpreter lock held; a failing one has set
// a Python exception (the internal fault where noted).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <vector>

namespace quorvanet::numpy {

// Obtains NumPy's API table on first use, importing datetime and numpy
// through the import system first, as `import numpy` does, so that another
// thread's import of them is waited for. Result: true; or false with the
// internal fault set, whose text begins "Failed to access NumPy array API
// capsule" (NumPy missing, a C API older than the one built against, or a
// request made on this thread from inside the module's own import of NumPy
// or of datetime, or from inside anyone's once the package has begun to
// run); or false with the import's own exception set when
// the caller must see it as it is (an interruption such as KeyboardInterrupt
// or SystemExit, a RecursionError, a MemoryError). After a false result the
// table stays unmade, and a later call tries again.
[[nodiscard]] bool ensure_api();

enum class ArrayKind {
    Float32,      // a 1-D array of float32 in the machine's byte order
    Float64,      // the same for float64
    Unsupported,  // anything else (no error set)
    Fault,        // an API call that should not fail did (internal fault set)
};

// Classifies `object`; `ensure_api()` must have succeeded. The caller holds
// `object`; its memory may be read in place until the next call that can
// run Python code.
[[nodiscard]] ArrayKind classify(PyObject* object);

// The memory of a 1-D array that `classify` accepted.
struct ArrayMemory {
    const void* data;          // the first element
    std::size_t length;        // the number of elements
    const std::byte* begin;    // the bytes that the elements span, whatever
    const std::byte* end;      //   the sign of the stride
    bool contiguous_and_aligned;  // aligned, C- or F-contiguous, data not null
};
ArrayMemory array_memory(PyObject* array);

// A new writable 1-D float32 array over the memory of `samples`, which it
// takes over without a copy: an owner object holds the vector and is the
// array's base; releasing the array frees the samples. Result: a new
// reference, or null with the internal fault set (the samples freed).
PyObject* array_from_samples(std::vector<float>&& samples);

}  // namespace quorvanet::numpy
