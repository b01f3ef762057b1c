// The module `morlu`: its definition, its exec step and its three classes.
#include "classes.hpp"

namespace morlu::py {

namespace {

// Appends `name` to the module's __all__ (made on first use), then sets the
// attribute. `value` is borrowed.
bool add(PyObject* module, const char* name, PyObject* value) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    }
    Ref key = text(name);
    if (!key) return false;
    if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
        return false;
    }
    if (PyList_Append(all.get(), key.get()) < 0) return false;
    return PyObject_SetAttr(module, key.get(), value) == 0;
}

int exec_module(PyObject* module) {
    return guard_status([&]() -> int {
        if (!PyModule_Check(module)) {
            PyErr_SetString(PyExc_TypeError, "expected a module object");
            return -1;
        }
        Ref version = text(MORLU_VERSION);
        if (!version || !add(module, "__version__", version.get())) return -1;
        for (ClassId id : {ClassId::image, ClassId::frame, ClassId::renderer}) {
            PyTypeObject* type = class_object(id);
            if (type == nullptr) return -1;
            if (!add(module, MODULE_CLASSES[static_cast<int>(id)].name, reinterpret_cast<PyObject*>(type))) return -1;
        }
        return 0;
    });
}

PyModuleDef_Slot SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef MODULE = {
    PyModuleDef_HEAD_INIT,
    "morlu",  // m_name
    "",       // m_doc
    0,        // m_size: no per-module state
    nullptr,  // m_methods
    SLOTS,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace

ClassEntry MODULE_CLASSES[3] = {
    {&IMAGE_SPEC, "Image", nullptr},
    {&FRAME_SPEC, "Frame", nullptr},
    {&RENDERER_SPEC, "Renderer", nullptr},
};

}  // namespace morlu::py

PyMODINIT_FUNC PyInit_morlu(void) {
    return PyModuleDef_Init(&morlu::py::MODULE);
}
