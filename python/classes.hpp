// The Python classes of both native modules and their process-wide class
// objects.
//
// The class code (py_image.cpp, py_frame.cpp, py_renderer.cpp) is compiled
// once, into the binding library that both modules link: `morlu` and the
// private `morlu_term._engine`. Each class is offered twice, as two type
// specs over the same functions and the same instance layout: morlu's
// classes, exactly as that module specifies them, and _engine's, which add
// the render options. Each module lists its own three specs in
// MODULE_CLASSES (module.cpp, engine_module.cpp), so that wrap_frame and the
// other helpers make objects of the module they run in.
#pragma once

#include "binding.hpp"

namespace morlu::py {

// Instance layouts, shared by both modules' classes. The native value is
// constructed in place right after the base allocation and destroyed by the
// class's deallocator; an object never exists in Python without it.
struct PyImage {
    PyObject ob_base;
    SourceImage image;
};

struct PyFrame {
    PyObject ob_base;
    Frame frame;
};

// morlu's renderers always hold the default options.
struct PyRenderer {
    PyObject ob_base;
    Renderer renderer;
    RenderOptions options;
};

enum class ClassId { image, frame, renderer };

struct ClassEntry {
    PyType_Spec* type_spec;
    const char* name;
    PyTypeObject* object;  // created once, never released
};

// The module's classes in ClassId order; defined by each module. Only read
// or written with the interpreter lock held.
extern ClassEntry MODULE_CLASSES[3];

// morlu's own Image and Frame classes when the module running is _engine,
// which reads their objects too (the same layout; engine_module.cpp checks
// that the classes are morlu's before it sets these). Null in morlu.
struct ForeignClasses {
    PyTypeObject* image = nullptr;
    PyTypeObject* frame = nullptr;
};
extern ForeignClasses FOREIGN;

// The class object, created by PyType_FromSpec on first need and kept for the
// life of the process. Null with an exception set when creation fails.
PyTypeObject* class_object(ClassId id);

// For methods: the class object, or, when it cannot be created, the creation
// error written as unraisable and a Fault "An error occurred while
// initializing class <name>" thrown for the guard.
PyTypeObject* need_class(ClassId id);

// The SourceImage of an Image of this module (or, in _engine, of morlu), or
// null (no exception set) for any other object.
const SourceImage* image_in(PyObject* object);
// The same for frames.
const Frame* frame_in(PyObject* object);

// The type specs, two per class (defined next to each class's methods):
// morlu's, and _engine's.
extern PyType_Spec IMAGE_SPEC;
extern PyType_Spec FRAME_SPEC;
extern PyType_Spec RENDERER_SPEC;
extern PyType_Spec ENGINE_IMAGE_SPEC;
extern PyType_Spec ENGINE_FRAME_SPEC;
extern PyType_Spec ENGINE_RENDERER_SPEC;

// Allocates an object of `type` through its base allocation (zeroed, holding
// a reference to the type). Null with MemoryError set on failure.
PyObject* allocate(PyTypeObject* type);
// Frees an object whose native value has been destroyed (or never built),
// and drops its reference to the type.
void free_object(PyObject* self) noexcept;

// Moves an engine frame into a new Frame object of the running module.
PyObject* wrap_frame(Frame&& frame);

}  // namespace morlu::py
