// A tiny extension built by test_faults.py around the binding's own guard
// code, to provoke faults that the real module never shows in normal use.
#include <new>
#include <stdexcept>
#include <utility>

#include "binding.hpp"

namespace {

using namespace morlu::py;

PyObject* fault(PyObject*, PyObject*) {
    return guard_object([]() -> PyObject* { throw morlu::Fault("renderer state poisoned"); });
}

// The exception leaves a scope without the interpreter lock; the guard must
// still find the lock held.
PyObject* fault_without_lock(PyObject*, PyObject*) {
    return guard_object([]() -> PyObject* {
        without_gil([]() -> int { throw std::runtime_error("thrown while the lock was released"); });
        Py_RETURN_NONE;
    });
}

// A real abandoned lock, locked with the interpreter lock released, as the
// engine does.
PyObject* poisoned_lock(PyObject*, PyObject*) {
    return guard_object([]() -> PyObject* {
        morlu::PoisonMutex mutex("CUDA renderer lock poisoned");
        mutex.poison();
        without_gil([&] {
            auto held = mutex.lock();
            return 0;
        });
        Py_RETURN_NONE;
    });
}

PyObject* status_fault(PyObject*, PyObject*) {
    const int status = guard_status([]() -> int { throw std::logic_error("status fault"); });
    if (status != -1 || !PyErr_Occurred()) {
        PyErr_SetString(PyExc_AssertionError, "guard_status did not report the fault");
    }
    return nullptr;
}

PyObject* no_fault(PyObject*, PyObject*) {
    return guard_object([]() -> PyObject* { return text("fine").release(); });
}

// Objects of this class fault when they are destroyed.
void bomb_dealloc(PyObject* self) {
    guard_dealloc(self, [] { throw morlu::Fault("fault while destroying"); });
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
    Py_DECREF(type);
}

PyType_Slot BOMB_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(&PyType_GenericNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&bomb_dealloc)},
    {0, nullptr},
};

PyType_Spec BOMB_SPEC = {"fault_probe.Bomb", static_cast<int>(sizeof(PyObject)), 0, Py_TPFLAGS_DEFAULT, BOMB_SLOTS};

// Drops the last reference to a Bomb while a KeyError is pending, as
// unwinding code does; the KeyError must be what the caller sees.
PyObject* dealloc_during_error(PyObject*, PyObject*) {
    PyObject* type = PyType_FromSpec(&BOMB_SPEC);
    if (type == nullptr) return nullptr;
    PyObject* bomb = PyObject_CallObject(type, nullptr);
    Py_DECREF(type);
    if (bomb == nullptr) return nullptr;
    PyErr_SetString(PyExc_KeyError, "pending");
    Py_DECREF(bomb);
    return nullptr;
}

// Drops a reference to `object` with the interpreter lock released, which no
// code of the binding may do: built with MORLU_LOCK_CHECKS, the probe stops
// the process there.
PyObject* release_without_lock(PyObject*, PyObject* object) {
    return guard_object([&]() -> PyObject* {
        Ref held = Ref::borrow(object);
        without_gil([&] {
            Ref dropped = std::move(held);
            return 0;
        });
        Py_RETURN_NONE;
    });
}

// Memory that cannot be had is MemoryError, not the end of the process.
PyObject* out_of_memory(PyObject*, PyObject*) {
    return guard_object([]() -> PyObject* { throw std::bad_alloc(); });
}

PyMethodDef FUNCTIONS[] = {
    {"fault", fault, METH_NOARGS, nullptr},
    {"fault_without_lock", fault_without_lock, METH_NOARGS, nullptr},
    {"poisoned_lock", poisoned_lock, METH_NOARGS, nullptr},
    {"status_fault", status_fault, METH_NOARGS, nullptr},
    {"no_fault", no_fault, METH_NOARGS, nullptr},
    {"dealloc_during_error", dealloc_during_error, METH_NOARGS, nullptr},
    {"release_without_lock", release_without_lock, METH_O, nullptr},
    {"out_of_memory", out_of_memory, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int exec_probe(PyObject* module) {
    PyObject* bomb = PyType_FromSpec(&BOMB_SPEC);
    if (bomb == nullptr) return -1;
    const int status = PyObject_SetAttrString(module, "Bomb", bomb);
    Py_DECREF(bomb);
    return status;
}

PyModuleDef_Slot SLOTS[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_probe)}, {0, nullptr}};

PyModuleDef MODULE = {PyModuleDef_HEAD_INIT, "fault_probe", nullptr, 0, FUNCTIONS, SLOTS, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_fault_probe(void) { return PyModuleDef_Init(&MODULE); }
