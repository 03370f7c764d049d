// Placeholder module: imports and holds nothing yet.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

int module_exec(PyObject*) { return 0; }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "quorvanet", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" PyMODINIT_FUNC PyInit_quorvanet() { return PyModuleDef_Init(&module_definition); }
