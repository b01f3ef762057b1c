// morlu.Image: a decoded source picture, made by its three static methods.
#include "classes.hpp"

namespace morlu::py {

namespace {

PyImage* as_image(PyObject* self) { return reinterpret_cast<PyImage*>(self); }

// A new Image holding `image`. On allocation failure the image handle is
// dropped and the allocation's exception is left set.
PyObject* wrap_image(SourceImage&& image) {
    PyObject* object = allocate(need_class(ClassId::image));
    if (object == nullptr) return nullptr;
    new (&as_image(object)->image) SourceImage(std::move(image));
    return object;
}

PyObject* finish(Result<SourceImage>&& result) {
    if (!result) return value_error(result.error()).raise();
    return wrap_image(std::move(*result));
}

// os.fspath(path) as a str, encoded with the file-system encoding.
std::optional<std::string> path_bytes(PyObject* path) {
    Ref fspath = Ref::steal(PyOS_FSPath(path));
    if (!fspath) return std::nullopt;
    if (!PyUnicode_Check(fspath.get())) {
        // PyOS_FSPath yields str or bytes; only str paths are taken.
        raise_not_instance(fspath.get(), "str");
        return std::nullopt;
    }
    Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(fspath.get()));
    if (!encoded) return std::nullopt;
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) < 0) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(size));
}

constexpr const char* OPEN_PARAMS[] = {"path"};
constexpr Signature OPEN{"Image.open", OPEN_PARAMS, 1};

PyObject* image_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard_object([&]() -> PyObject* {
        PyObject* bound[1];
        if (!parse_arguments(OPEN, args, nargs, kwnames, bound)) return nullptr;
        std::optional<std::string> path = path_bytes(bound[0]);
        if (!path) {
            add_note("path");
            return nullptr;
        }
        return finish(SourceImage::open(*path));
    });
}

constexpr const char* FROM_PNG_PARAMS[] = {"data"};
constexpr Signature FROM_PNG{"Image.from_png", FROM_PNG_PARAMS, 1};

PyObject* image_from_png(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard_object([&]() -> PyObject* {
        PyObject* bound[1];
        if (!parse_arguments(FROM_PNG, args, nargs, kwnames, bound)) return nullptr;
        // buffer_bytes failures are raised as they are, without a note.
        std::optional<std::vector<std::uint8_t>> data = buffer_bytes(bound[0]);
        if (!data) return nullptr;
        return finish(SourceImage::from_png(*data));
    });
}

constexpr const char* FROM_RGBA_PARAMS[] = {"width", "height", "data"};
constexpr Signature FROM_RGBA{"Image.from_rgba", FROM_RGBA_PARAMS, 3};

PyObject* image_from_rgba(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard_object([&]() -> PyObject* {
        PyObject* bound[3];
        if (!parse_arguments(FROM_RGBA, args, nargs, kwnames, bound)) return nullptr;
        std::optional<std::uint32_t> width = to_u32(bound[0]);
        if (!width) {
            add_note("width");
            return nullptr;
        }
        std::optional<std::uint32_t> height = to_u32(bound[1]);
        if (!height) {
            add_note("height");
            return nullptr;
        }
        std::optional<std::vector<std::uint8_t>> data = buffer_bytes(bound[2]);
        if (!data) return nullptr;
        return finish(SourceImage::from_raw(*width, *height, std::move(*data)));
    });
}

PyObject* image_width(PyObject* self, void*) {
    return guard_object([&] { return PyLong_FromUnsignedLong(as_image(self)->image.width()); });
}

PyObject* image_height(PyObject* self, void*) {
    return guard_object([&] { return PyLong_FromUnsignedLong(as_image(self)->image.height()); });
}

void image_dealloc(PyObject* self) {
    guard_dealloc(self, [&] { as_image(self)->image.~SourceImage(); });
    free_object(self);
}

PyMethodDef METHODS[] = {
    {"open", fastcall(image_open), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "open(path)\n--\n\n"},
    {"from_png", fastcall(image_from_png), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_png(data)\n--\n\n"},
    {"from_rgba", fastcall(image_from_rgba), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_rgba(width, height, data)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef GETSET[] = {
    {"width", image_width, nullptr, nullptr, nullptr},
    {"height", image_height, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&image_dealloc)},
    {Py_tp_methods, METHODS},
    {Py_tp_getset, GETSET},
    {0, nullptr},
};

}  // namespace

// Not a base type; no constructor: instances come only from the static
// methods, which build the native value before anyone sees the object.
// Immutable, so that no __new__ set from Python can get round that.
constexpr unsigned IMAGE_FLAGS = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;

PyType_Spec IMAGE_SPEC = {"morlu.Image", static_cast<int>(sizeof(PyImage)), 0, IMAGE_FLAGS, SLOTS};

// _engine's Image is morlu's under another name: the same methods make the
// same images, and both kinds render everywhere.
PyType_Spec ENGINE_IMAGE_SPEC = {"morlu_term._engine.Image", static_cast<int>(sizeof(PyImage)), 0, IMAGE_FLAGS,
                                 SLOTS};

}  // namespace morlu::py
