// The module quorvanet: its static definition for multi-phase
// initialisation and the exec step that adds CompressionOptions,
// compress_signal and decompress_signal and lists them in __all__. The exec
// step neither imports NumPy nor calls the codec, so the import succeeds
// without NumPy.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "errors.hpp"
#include "options.hpp"
#include "process_cell.hpp"
#include "ref.hpp"
#include "signal_functions.hpp"

namespace quorvanet::python {
namespace {

using binding::Ref;

// The module's __all__ list, created and stored on first use. Held: a
// module subclass's attribute hooks may hand out a list nothing else keeps.
Ref module_all_list(PyObject* module) {
    PyObject* all_name = binding::name_all.get();
    if (all_name == nullptr) return Ref();
    Ref all = Ref::steal(PyObject_GetAttr(module, all_name));
    if (all) {
        if (!PyList_Check(all.get())) {
            binding::raise_type_mismatch(all.get(), &PyList_Type);
            return Ref();
        }
        return all;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref();
    PyErr_Clear();
    all = Ref::created(PyList_New(0));
    if (!all || PyObject_SetAttr(module, all_name, all.get()) < 0) return Ref();
    return all;
}

// Lists `name` in __all__, then sets the module attribute `name` to `object`.
int add_to_module(PyObject* module, PyObject* name, PyObject* object) {
    const Ref all = module_all_list(module);
    if (!all) return -1;
    if (PyList_Append(all.get(), name) < 0) {
        binding::raise_internal_fault_with_cause("could not append __name__ to __all__");
        return -1;
    }
    return PyObject_SetAttr(module, name, object);
}

int add_compression_options_class(PyObject* module) {
    PyTypeObject* type = compression_options_class();
    if (type == nullptr) return -1;
    Ref name = Ref::created(PyUnicode_FromString("CompressionOptions"));
    if (!name) return -1;
    return add_to_module(module, name.get(), reinterpret_cast<PyObject*>(type));
}

// A builtin function bound to the module (its __self__) whose __module__ is
// the module's __name__, added under the name it reports.
int add_function(PyObject* module, PyMethodDef* definition) {
    Ref module_name = Ref::created(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    Ref function = Ref::created(PyCMethod_New(definition, module, module_name.get(), nullptr));
    if (!function) return -1;
    PyObject* name_attribute = binding::name_name.get();
    if (name_attribute == nullptr) return -1;
    Ref name = Ref::steal(PyObject_GetAttr(function.get(), name_attribute));
    if (!name) return -1;
    return add_to_module(module, name.get(), function.get());
}

int add_module_contents(PyObject* module) {
    if (add_compression_options_class(module) < 0) return -1;
    if (add_function(module, compress_signal_definition()) < 0) return -1;
    if (add_function(module, decompress_signal_definition()) < 0) return -1;
    return 0;
}

int module_exec(PyObject* module) {
    return binding::guarded_status([module] {
        if (!PyModule_Check(module)) {
            binding::raise_type_mismatch(module, &PyModule_Type);
            return -1;
        }
        return add_module_contents(module);
    });
}

PyModuleDef_Slot MODULE_SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030D0000
    // Only 3.13 and later know this slot; 3.11 and 3.12 refuse a module
    // definition with a slot they do not know.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// Not a constant: the interpreter fills in its head when the module is
// first imported.
PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "quorvanet",
    .m_doc = "",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = MODULE_SLOTS,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace quorvanet::python

// PyMODINIT_FUNC declares C linkage and default visibility: the export.
PyMODINIT_FUNC PyInit_quorvanet() {
    return PyModuleDef_Init(&quorvanet::python::module_definition);
}
