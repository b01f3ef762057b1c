// The three Python classes and their process-wide class objects.
#pragma once

#include "binding.hpp"

namespace morlu::py {

// Instance layouts. The native value is constructed in place right after the
// base allocation and destroyed by the class's deallocator; an object never
// exists in Python without it.
struct PyImage {
    PyObject ob_base;
    SourceImage image;
};

struct PyFrame {
    PyObject ob_base;
    Frame frame;
};

struct PyRenderer {
    PyObject ob_base;
    Renderer renderer;
};

enum class ClassId { image, frame, renderer };

// The class object, created by PyType_FromSpec on first need and kept for the
// life of the process. Null with an exception set when creation fails.
PyTypeObject* class_object(ClassId id);

// For methods: the class object, or, when it cannot be created, the creation
// error written as unraisable and a Fault "An error occurred while
// initializing class <name>" thrown for the guard.
PyTypeObject* need_class(ClassId id);

// The type specs, one per class (defined next to each class's methods).
extern PyType_Spec IMAGE_SPEC;
extern PyType_Spec FRAME_SPEC;
extern PyType_Spec RENDERER_SPEC;

// Allocates an object of `type` through its base allocation (zeroed, holding
// a reference to the type). Null with MemoryError set on failure.
PyObject* allocate(PyTypeObject* type);
// Frees an object whose native value has been destroyed (or never built),
// and drops its reference to the type.
void free_object(PyObject* self) noexcept;

// Moves an engine frame into a new Frame object.
PyObject* wrap_frame(Frame&& frame);

}  // namespace morlu::py
