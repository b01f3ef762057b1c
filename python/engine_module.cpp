// The module `morlu_term._engine`: the engine with its options, for
// morlu_term only. Built from the same engine library and the same binding
// code as `morlu` (binding.*, classes.*, py_*.cpp); this file holds only
// what is its own: the module definition, its exec step, its three classes
// and the redraw functions.
//
// Reaching morlu's objects: both modules are compiled from the same headers
// in the same build, so morlu.Image and morlu.Frame objects have the layout
// of PyImage and PyFrame here too. The exec step imports morlu and accepts
// its classes only when they are what morlu's own code makes (a type named
// morlu.Image or morlu.Frame, of exactly that instance size, immutable, not
// instantiable, not subclassable) and morlu is of this module's version;
// otherwise the import fails. Objects are then read only when their type is
// exactly one of those classes (no subclass can exist).
#include "classes.hpp"

#ifndef MORLU_VERSION
#error "MORLU_VERSION must be defined by the build"
#endif

namespace morlu::py {

namespace {

// The attribute `name` of `object` as UTF-8 text, or nullopt (exception set).
std::optional<std::string> text_attribute(PyObject* object, const char* name) {
    Ref value = Ref::steal(PyObject_GetAttrString(object, name));
    if (!value) return std::nullopt;
    std::optional<std::string_view> utf8 = to_str(value.get());
    if (!utf8) return std::nullopt;
    return std::string(*utf8);
}

// morlu's class `name`, checked to be the one morlu's code makes with the
// layout `size`. A new reference, kept for the life of the process.
PyTypeObject* morlu_class(PyObject* morlu, const char* name, std::size_t size) {
    Ref object = Ref::steal(PyObject_GetAttrString(morlu, name));
    if (!object) return nullptr;
    if (!PyType_Check(object.get())) {
        PyErr_Format(PyExc_ImportError, "morlu.%s is not a class", name);
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(object.get());
    const unsigned long flags = PyType_GetFlags(type);
    const unsigned long needed = Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    std::optional<std::string> module_name = text_attribute(object.get(), "__module__");
    if (!module_name) return nullptr;
    std::optional<std::string> qualified_name = text_attribute(object.get(), "__qualname__");
    if (!qualified_name) return nullptr;
    Ref basic_size = Ref::steal(PyObject_GetAttrString(object.get(), "__basicsize__"));
    if (!basic_size) return nullptr;
    const Py_ssize_t instance_size = PyLong_AsSsize_t(basic_size.get());
    if (instance_size == -1 && PyErr_Occurred()) return nullptr;
    if ((flags & needed) != needed || (flags & Py_TPFLAGS_BASETYPE) != 0 || *module_name != "morlu" ||
        *qualified_name != name || instance_size != static_cast<Py_ssize_t>(size)) {
        PyErr_Format(PyExc_ImportError, "morlu.%s is not the class this module was built with", name);
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(object.release());
}

// Imports morlu and records its Image and Frame classes in FOREIGN, once per
// process.
bool find_morlu_classes() {
    if (FOREIGN.image != nullptr) return true;
    Ref name = text("morlu");
    if (!name) return false;
    Ref morlu = Ref::steal(PyImport_Import(name.get()));
    if (!morlu) return false;
    std::optional<std::string> version = text_attribute(morlu.get(), "__version__");
    if (!version) return false;
    if (*version != MORLU_VERSION) {
        PyErr_Format(PyExc_ImportError, "morlu_term._engine %s needs morlu %s, found %s", MORLU_VERSION,
                     MORLU_VERSION, version->c_str());
        return false;
    }
    PyTypeObject* image = morlu_class(morlu.get(), "Image", sizeof(PyImage));
    if (image == nullptr) return false;
    PyTypeObject* frame = morlu_class(morlu.get(), "Frame", sizeof(PyFrame));
    if (frame == nullptr) {
        Py_DECREF(image);
        return false;
    }
    FOREIGN.image = image;
    FOREIGN.frame = frame;
    return true;
}

// A frame argument: a Frame of either module.
const Frame* frame_param(PyObject* object, const char* param) {
    const Frame* frame = frame_in(object);
    if (frame == nullptr) {
        raise_not_instance(object, "Frame");
        add_note(param);
    }
    return frame;
}

PyObject* bytes_of(const std::string& text) {
    return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

constexpr const char* CHANGES_PARAMS[] = {"frame", "on_screen"};
constexpr Signature CHANGES{"encode_changes", CHANGES_PARAMS, 2};

PyObject* encode_changes_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard_object([&]() -> PyObject* {
        PyObject* bound[2];
        if (!parse_arguments(CHANGES, args, nargs, kwnames, bound)) return nullptr;
        const Frame* frame = frame_param(bound[0], "frame");
        if (frame == nullptr) return nullptr;
        const Frame* on_screen = frame_param(bound[1], "on_screen");
        if (on_screen == nullptr) return nullptr;
        Result<std::string> text = encode_changes(*frame, *on_screen);
        if (!text) return value_error(text.error()).raise();
        return bytes_of(*text);
    });
}

constexpr const char* FULL_PARAMS[] = {"frame"};
constexpr Signature FULL{"encode_full", FULL_PARAMS, 1};

PyObject* encode_full_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard_object([&]() -> PyObject* {
        PyObject* bound[1];
        if (!parse_arguments(FULL, args, nargs, kwnames, bound)) return nullptr;
        const Frame* frame = frame_param(bound[0], "frame");
        if (frame == nullptr) return nullptr;
        return bytes_of(encode_full(*frame));
    });
}

constexpr const char* REDRAW_PARAMS[] = {"frame", "on_screen", "measure"};
constexpr Signature REDRAW{"redraw", REDRAW_PARAMS, 2};

PyObject* redraw_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard_object([&]() -> PyObject* {
        PyObject* bound[3];
        if (!parse_arguments(REDRAW, args, nargs, kwnames, bound)) return nullptr;
        const Frame* frame = frame_param(bound[0], "frame");
        if (frame == nullptr) return nullptr;
        const Frame* on_screen = frame_param(bound[1], "on_screen");
        if (on_screen == nullptr) return nullptr;
        bool measure = false;
        if (bound[2] != nullptr) {
            const int truth = PyObject_IsTrue(bound[2]);
            if (truth < 0) {
                add_note("measure");
                return nullptr;
            }
            measure = truth == 1;
        }
        Result<Redraw> result = redraw(*frame, *on_screen, measure);
        if (!result) return value_error(result.error()).raise();
        Ref text = Ref::steal(bytes_of(result->text));
        if (!text) return nullptr;
        Ref full = result->full_length ? Ref::steal(PyLong_FromSize_t(*result->full_length)) : Ref::borrow(Py_None);
        if (!full) return nullptr;
        return PyTuple_Pack(2, text.get(), full.get());
    });
}

constexpr const char* NUMBERS_PARAMS[] = {"colors"};
constexpr Signature NUMBERS{"palette_numbers", NUMBERS_PARAMS, 1};

// {R, G, B bytes: xterm colour number} for every colour of a palette (none
// for truecolor), so that a frame's colours can be written by number.
PyObject* palette_numbers_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    return guard_object([&]() -> PyObject* {
        PyObject* bound[1];
        if (!parse_arguments(NUMBERS, args, nargs, kwnames, bound)) return nullptr;
        std::optional<std::string_view> name = to_str(bound[0]);
        if (!name) {
            add_note("colors");
            return nullptr;
        }
        Result<Palette> palette = palette_from_str(*name);
        if (!palette) return value_error(palette.error()).raise();
        Ref numbers = Ref::steal(PyDict_New());
        if (!numbers) return nullptr;
        for (const Rgb& colour : palette_colors(*palette)) {
            const char rgb[3] = {static_cast<char>(colour.r), static_cast<char>(colour.g),
                                 static_cast<char>(colour.b)};
            Ref key = Ref::steal(PyBytes_FromStringAndSize(rgb, 3));
            Ref number = Ref::steal(PyLong_FromLong(palette_code(*palette, colour)));
            if (!key || !number || PyDict_SetItem(numbers.get(), key.get(), number.get()) < 0) {
                return nullptr;
            }
        }
        return numbers.release();
    });
}

PyMethodDef FUNCTIONS[] = {
    {"palette_numbers", fastcall(palette_numbers_function), METH_FASTCALL | METH_KEYWORDS,
     "palette_numbers(colors)\n--\n\n"},
    {"encode_changes", fastcall(encode_changes_function), METH_FASTCALL | METH_KEYWORDS,
     "encode_changes(frame, on_screen)\n--\n\n"},
    {"encode_full", fastcall(encode_full_function), METH_FASTCALL | METH_KEYWORDS, "encode_full(frame)\n--\n\n"},
    {"redraw", fastcall(redraw_function), METH_FASTCALL | METH_KEYWORDS,
     "redraw(frame, on_screen, measure=False)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
    return guard_status([&]() -> int {
        if (!find_morlu_classes()) return -1;
        for (ClassId id : {ClassId::image, ClassId::frame, ClassId::renderer}) {
            PyTypeObject* type = class_object(id);
            if (type == nullptr) return -1;
            if (PyModule_AddObjectRef(module, MODULE_CLASSES[static_cast<int>(id)].name,
                                      reinterpret_cast<PyObject*>(type)) < 0) {
                return -1;
            }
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
    "morlu_term._engine",
    "The engine with glyph sets and palettes, and the redraw encoder; private to morlu_term.",
    0,
    FUNCTIONS,
    SLOTS,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

ClassEntry MODULE_CLASSES[3] = {
    {&ENGINE_IMAGE_SPEC, "Image", nullptr},
    {&ENGINE_FRAME_SPEC, "Frame", nullptr},
    {&ENGINE_RENDERER_SPEC, "Renderer", nullptr},
};

}  // namespace morlu::py

PyMODINIT_FUNC PyInit__engine(void) {
    return PyModuleDef_Init(&morlu::py::MODULE);
}
