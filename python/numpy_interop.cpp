// The NumPy API table lives in this unit alone (a static table, imported on
// first need). Built against NumPy 2 headers for the C API of NumPy 1.22, so
// that one binary runs with NumPy 1.26 and 2.x.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define NPY_TARGET_VERSION NPY_1_22_API_VERSION

#include "numpy_interop.hpp"

#include <numpy/arrayobject.h>

#include <new>
#include <utility>

#include "errors.hpp"
#include "process_cell.hpp"
#include "ref.hpp"

namespace quorvanet::numpy {
namespace {

using binding::ProcessCell;
using binding::raise_internal_fault;
using binding::Ref;

// Holds Py_True once the API table is in place (the cell needs an object;
// the table itself is NumPy's static PyArray_API).
ProcessCell api_ready;

constexpr char API_FAULT[] = "Failed to access NumPy array API capsule";

// Whether this thread is inside `ensure_api`'s first use: its imports or the
// table's make. A request made meanwhile on the same thread (an import hook,
// a signal handler, a finalizer) is refused: an import nested in the one
// under way would load a module a second time.
thread_local bool first_use_on_this_thread = false;

// Ends a first-use request with the internal fault, whose text ends with
// that of the reason that is set (an ImportError). Result: false.
bool refuse_with_the_reason_set() {
    binding::raise_internal_fault_with_cause(API_FAULT);
    return false;
}

// The exception that the interpreter's error printer (PyErr_Print) printed
// last, or null: borrowed, and it keeps any error that is set.
PyObject* last_printed_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PySys_GetObject("last_exc");
#else
    return PySys_GetObject("last_value");
#endif
}

// Ends a first-use request whose import failed: with the import's own
// exception when the caller must see it as it is (an interruption, a
// RecursionError, a MemoryError), else with the internal fault, whose text
// ends with that of the import's exception. Either way the table stays
// unmade, and a later call tries again. Result: false.
//
// NumPy 1's extension modules import NumPy's table through a macro that,
// when that import fails, prints the exception and raises an ImportError
// that does not chain it; a Ctrl-C there would end as the internal fault.
// The printed exception is kept by the printer, so one printed since the
// first use began (`printed_before` is the one kept then) that is to pass as
// it is is raised instead.
bool import_failed(PyObject* printed_before) {
    if (binding::reraise_as_is()) return false;
    Ref printed = Ref::borrow(last_printed_exception());
    if (printed && printed.get() != printed_before && PyExceptionInstance_Check(printed.get()) &&
        binding::passes_as_is(printed.get())) {
        PyErr_Clear();
        binding::restore_exception(std::move(printed));
        return false;
    }
    binding::raise_internal_fault_with_cause(API_FAULT);
    return false;
}

enum class Imported { Whole, Initialising, Failed };

// Imports `name` through the import system, as an import statement does:
// through builtins.__import__ and the module's import lock, so that an
// import that another thread runs is waited for (with the import system's
// own deadlock detection) and a whole module comes back. A module that
// comes back still being initialised is one whose import this thread runs
// further up its stack (the import lock is re-entrant), whoever started it;
// or one that another thread is still importing, handed back by the import
// system when waiting for it would have deadlocked. The test is the one the
// import system makes: `__spec__._initializing`, where a missing spec or
// flag means a whole module.
Imported import_whole(const char* name) {
    const Ref module = Ref::steal(PyImport_ImportModule(name));
    if (!module) return Imported::Failed;
    const Ref spec = Ref::steal(PyObject_GetAttrString(module.get(), "__spec__"));
    const Ref flag = spec ? Ref::steal(PyObject_GetAttrString(spec.get(), "_initializing")) : Ref();
    if (!flag) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Imported::Failed;
        PyErr_Clear();
        return Imported::Whole;
    }
    const int initialising = PyObject_IsTrue(flag.get());
    if (initialising < 0) return Imported::Failed;
    return initialising != 0 ? Imported::Initialising : Imported::Whole;
}

// Imports NumPy's C extension, the module that holds the API table, under
// the name that the table's import looks for first, or under NumPy 1's.
bool import_extension() {
    Ref extension = Ref::steal(PyImport_ImportModule("numpy._core._multiarray_umath"));
    if (!extension && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        extension = Ref::steal(PyImport_ImportModule("numpy.core._multiarray_umath"));
    }
    return static_cast<bool>(extension);
}

// Fills the cell: takes the API table out of NumPy's extension, which
// `ensure_api` imported already, so that this finds it among the imported
// modules. On failure the table's own error stays set, and `ensure_api`
// turns it into the caller's exception once the cell's mutex is let go (the
// internal fault's class is a cell of its own, and a make asks no other
// cell).
PyObject* import_api() {
    if (_import_array() < 0) {
        // A partly checked table must not be used.
        PyArray_API = nullptr;
        return nullptr;
    }
    return Py_NewRef(Py_True);
}

// Clears `first_use_on_this_thread` when the first use ends, however it ends.
struct FirstUseMark {
    FirstUseMark() { first_use_on_this_thread = true; }
    FirstUseMark(const FirstUseMark&) = delete;
    FirstUseMark& operator=(const FirstUseMark&) = delete;
    ~FirstUseMark() { first_use_on_this_thread = false; }
};

// The base of every array that `array_from_samples` returns: owns the
// decoded samples and frees them when the last reference goes. Not tracked
// by the cycle collector (it references no object), not instantiable from
// Python, not subclassable.
struct SampleOwner {
    PyObject_HEAD
    std::vector<float> samples;
};

void sample_owner_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<SampleOwner*>(self)->samples.~vector();
    type->tp_free(self);
    Py_DECREF(type);  // instances of a heap type hold a reference to it
}

PyType_Slot SAMPLE_OWNER_SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(sample_owner_dealloc)},
    {0, nullptr},
};

PyType_Spec SAMPLE_OWNER_SPEC = {
    .name = "quorvanet.SampleOwner",
    .basicsize = static_cast<int>(sizeof(SampleOwner)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = SAMPLE_OWNER_SLOTS,
};

ProcessCell sample_owner_class;

// A new owner holding `samples`, or null with the internal fault set.
PyObject* new_sample_owner(std::vector<float>&& samples) {
    PyObject* type = sample_owner_class.get(
        [] { return binding::created(PyType_FromSpec(&SAMPLE_OWNER_SPEC)); });
    if (type == nullptr) {
        binding::raise_internal_fault_with_cause("could not create the class of the sample owner");
        return nullptr;
    }
    PyObject* owner =
        binding::created(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0));
    if (owner == nullptr) {
        binding::raise_internal_fault_with_cause("could not create the sample owner");
        return nullptr;
    }
    new (&reinterpret_cast<SampleOwner*>(owner)->samples) std::vector<float>(std::move(samples));
    return owner;
}

}  // namespace

bool ensure_api() {
    if (api_ready.peek() != nullptr) return true;
    if (first_use_on_this_thread) {
        PyErr_SetString(PyExc_ImportError,
                        "NumPy's import for this module is still under way on this thread");
        return refuse_with_the_reason_set();
    }
    const FirstUseMark mark;
    const Ref printed_before = Ref::borrow(last_printed_exception());
    // The imports that may wait for another thread's import happen here,
    // before the cell is asked and while no lock of this module's is held;
    // the table's make then finds its module imported.
    // datetime comes first: NumPy's extension imports it through an
    // interpreter call that replaces whatever stops that import, an
    // interruption included, with an ImportError of its own; imported here
    // first, where such an exception propagates as it is, it is already
    // there when NumPy asks. Then the numpy package, the same road as
    // `import numpy`, and so NumPy's extension is whole before the table is
    // taken from it.
    for (const char* name : {"datetime", "numpy"}) {
        switch (import_whole(name)) {
            case Imported::Failed:
                return import_failed(printed_before.get());
            // Asked from code that runs inside that import on this thread
            // (a hook or finalizer inside the caller's own `import numpy`):
            // NumPy's extension must not be imported from here, and the
            // import under way runs on to its end.
            case Imported::Initialising:
                PyErr_Format(PyExc_ImportError, "%s's import is still under way on this thread",
                             name);
                return refuse_with_the_reason_set();
            case Imported::Whole:
                break;
        }
    }
    if (!import_extension()) return import_failed(printed_before.get());
    return api_ready.get(import_api) != nullptr || import_failed(printed_before.get());
}

ArrayKind classify(PyObject* object) {
    if (!PyArray_Check(object)) return ArrayKind::Unsupported;
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_NDIM(array) != 1) return ArrayKind::Unsupported;
    // Held: a finalizer run from inside a comparison could give the array
    // another dtype and so release this one.
    const binding::Ref dtype =
        binding::Ref::borrow(reinterpret_cast<PyObject*>(PyArray_DESCR(array)));
    constexpr std::pair<int, ArrayKind> CANDIDATES[] = {
        {NPY_FLOAT, ArrayKind::Float32},
        {NPY_DOUBLE, ArrayKind::Float64},
    };
    for (const auto& [type_number, kind] : CANDIDATES) {
        PyArray_Descr* descr = PyArray_DescrFromType(type_number);
        if (descr == nullptr) {
            raise_internal_fault("could not obtain a NumPy dtype for the array check");
            return ArrayKind::Fault;
        }
        const bool equivalent =
            PyArray_EquivTypes(reinterpret_cast<PyArray_Descr*>(dtype.get()), descr) != 0;
        Py_DECREF(descr);
        if (!equivalent) continue;
        // The array counts only if it still has the dtype and the one
        // dimension that were checked: nothing after this runs Python code.
        if (PyArray_DESCR(array) != reinterpret_cast<PyArray_Descr*>(dtype.get()) ||
            PyArray_NDIM(array) != 1) {
            return ArrayKind::Unsupported;
        }
        return kind;
    }
    return ArrayKind::Unsupported;
}

ArrayMemory array_memory(PyObject* object) {
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    const auto* data = static_cast<const std::byte*>(PyArray_DATA(array));
    const npy_intp length = PyArray_DIM(array, 0);
    const npy_intp stride = PyArray_STRIDE(array, 0);
    const int flags = PyArray_FLAGS(array);
    ArrayMemory memory{data, static_cast<std::size_t>(length), data, data, false};
    if (length > 0 && data != nullptr) {
        const npy_intp last = (length - 1) * stride;  // offset of the last element
        const auto base = reinterpret_cast<std::uintptr_t>(data);
        memory.begin = reinterpret_cast<const std::byte*>(
            base + static_cast<std::uintptr_t>(last < 0 ? last : 0));
        memory.end = reinterpret_cast<const std::byte*>(
            base + static_cast<std::uintptr_t>((last > 0 ? last : 0) + PyArray_ITEMSIZE(array)));
    }
    memory.contiguous_and_aligned =
        data != nullptr && (flags & NPY_ARRAY_ALIGNED) != 0 &&
        (flags & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS)) != 0;
    return memory;
}

PyObject* array_from_samples(std::vector<float>&& samples) {
    // An empty vector may have no memory; NumPy would then allocate its own.
    if (samples.data() == nullptr) samples.reserve(1);
    npy_intp dims[1] = {static_cast<npy_intp>(samples.size())};
    npy_intp strides[1] = {static_cast<npy_intp>(sizeof(float))};
    float* data = samples.data();

    PyObject* owner = new_sample_owner(std::move(samples));
    if (owner == nullptr) return nullptr;
    PyArray_Descr* descr = PyArray_DescrFromType(NPY_FLOAT);
    if (descr == nullptr) {
        Py_DECREF(owner);
        raise_internal_fault("could not obtain the float32 dtype for the result array");
        return nullptr;
    }
    // Steals `descr`, also on failure.
    PyObject* array = PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, strides, data,
                                           NPY_ARRAY_WRITEABLE, nullptr);
    if (array == nullptr) {
        Py_DECREF(owner);  // frees the samples; no base was set
        raise_internal_fault("could not create the result array");
        return nullptr;
    }
    // Steals `owner`, also on failure.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), owner) < 0) {
        Py_DECREF(array);
        raise_internal_fault("could not set the owner as the base of the result array");
        return nullptr;
    }
    return array;
}

}  // namespace quorvanet::numpy
