// The class cache and the object helpers that every class of both modules
// uses.
#include "classes.hpp"

namespace morlu::py {

ForeignClasses FOREIGN;

PyTypeObject* class_object(ClassId id) {
    ClassEntry& e = MODULE_CLASSES[static_cast<int>(id)];
    if (e.object == nullptr) {
        PyObject* made = PyType_FromSpec(e.type_spec);
        if (made == nullptr) return nullptr;
        // Creation may run Python code; another thread may have won meanwhile.
        if (e.object == nullptr) {
            e.object = reinterpret_cast<PyTypeObject*>(made);
        } else {
            Py_DECREF(made);
        }
    }
    return e.object;
}

PyTypeObject* need_class(ClassId id) {
    PyTypeObject* type = class_object(id);
    if (type == nullptr) {
        PyErr_WriteUnraisable(nullptr);
        throw Fault(std::string("An error occurred while initializing class ") +
                    MODULE_CLASSES[static_cast<int>(id)].name);
    }
    return type;
}

const SourceImage* image_in(PyObject* object) {
    if (PyObject_TypeCheck(object, need_class(ClassId::image)) ||
        (FOREIGN.image != nullptr && Py_TYPE(object) == FOREIGN.image)) {
        return &reinterpret_cast<PyImage*>(object)->image;
    }
    return nullptr;
}

const Frame* frame_in(PyObject* object) {
    if (PyObject_TypeCheck(object, need_class(ClassId::frame)) ||
        (FOREIGN.frame != nullptr && Py_TYPE(object) == FOREIGN.frame)) {
        return &reinterpret_cast<PyFrame*>(object)->frame;
    }
    return nullptr;
}

PyObject* allocate(PyTypeObject* type) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    return alloc(type, 0);
}

void free_object(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    // Instances of heap types own a reference to their class.
    Py_DECREF(type);
}

}  // namespace morlu::py
