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

PyObject* import_api() {
    // NumPy's extension imports datetime through an interpreter call that
    // replaces whatever stops that import, an interruption included, with
    // an ImportError of its own. Imported here first, where an interruption
    // propagates as it is, it is already there when NumPy asks.
    if (Ref datetime = Ref::steal(PyImport_ImportModule("datetime")); !datetime) {
        if (binding::reraise_interruption()) return nullptr;
        binding::raise_internal_fault_with_cause(API_FAULT);
        return nullptr;
    }
    if (_import_array() < 0) {
        // A partly checked table must not be used.
        PyArray_API = nullptr;
        // Ctrl-C, SystemExit and the like are the caller's to see as they
        // are, also when the import wrapped them in an ImportError of its
        // own; only a failed import means NumPy is unusable. Either way the
        // cell stays empty, and a later call tries again.
        if (binding::reraise_interruption()) return nullptr;
        binding::raise_internal_fault_with_cause(API_FAULT);
        return nullptr;
    }
    return Py_NewRef(Py_True);
}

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
    if (api_ready.making_on_this_thread()) {
        // Called back from inside the import that this thread runs to make
        // the table (an import hook, a signal handler, a finalizer): a
        // nested import would load NumPy's extension a second time, which
        // NumPy refuses, and the outer import would then fail for good. So
        // this request fails at once and the outer import runs on.
        PyErr_SetString(PyExc_ImportError,
                        "NumPy's import for this module is still under way on this thread");
        binding::raise_internal_fault_with_cause(API_FAULT);
        return false;
    }
    return api_ready.get(import_api) != nullptr;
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
