// morlu.Frame: one rendered picture, read through flat row-major arrays.
#include "classes.hpp"

namespace morlu::py {

namespace {

const Frame& frame_of(PyObject* self) { return reinterpret_cast<PyFrame*>(self)->frame; }

PyObject* frame_columns(PyObject* self, void*) {
    return guard_object([&] { return PyLong_FromUnsignedLong(frame_of(self).columns); });
}

PyObject* frame_rows(PyObject* self, void*) {
    return guard_object([&] { return PyLong_FromUnsignedLong(frame_of(self).rows); });
}

PyObject* frame_backend(PyObject* self, void*) {
    return guard_object([&] { return text(backend_name(frame_of(self).backend)).release(); });
}

PyObject* frame_glyphs(PyObject* self, void*) {
    return guard_object([&]() -> PyObject* {
        const std::vector<Choice>& choices = frame_of(self).choices;
        std::vector<std::uint32_t> codes;
        codes.reserve(choices.size());
        for (const Choice& choice : choices) codes.push_back(choice.glyph);
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(codes.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < codes.size(); ++i) {
            PyObject* code = PyLong_FromUnsignedLong(codes[i]);
            if (code == nullptr) return nullptr;
            // PyList_SetItem steals `code`, also when it fails.
            if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), code) < 0) return nullptr;
        }
        return list.release();
    });
}

// One bytes object of `width` bytes per cell, filled by `write(choice, out)`.
template <std::size_t width, class Write>
PyObject* packed(PyObject* self, Write write) {
    const std::vector<Choice>& choices = frame_of(self).choices;
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(choices.size() * width)));
    if (!bytes) return nullptr;
    auto* out = reinterpret_cast<std::uint8_t*>(PyBytes_AsString(bytes.get()));
    if (out == nullptr) return nullptr;
    for (const Choice& choice : choices) {
        write(choice, out);
        out += width;
    }
    return bytes.release();
}

PyObject* frame_foreground(PyObject* self, void*) {
    return guard_object([&] {
        return packed<3>(self, [](const Choice& c, std::uint8_t* out) {
            out[0] = c.foreground[0];
            out[1] = c.foreground[1];
            out[2] = c.foreground[2];
        });
    });
}

PyObject* frame_background(PyObject* self, void*) {
    return guard_object([&] {
        return packed<3>(self, [](const Choice& c, std::uint8_t* out) {
            out[0] = c.background[0];
            out[1] = c.background[1];
            out[2] = c.background[2];
        });
    });
}

PyObject* frame_background_transparent(PyObject* self, void*) {
    return guard_object([&] {
        return packed<1>(self, [](const Choice& c, std::uint8_t* out) { out[0] = c.transparent; });
    });
}

constexpr Signature TO_ANSI{"Frame.to_ansi", {}, 0};

PyObject* frame_to_ansi(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard_object([&]() -> PyObject* {
        if (!parse_arguments(TO_ANSI, args, nargs, kwnames, {})) return nullptr;
        const std::string ansi = to_ansi(frame_of(self));
        return PyBytes_FromStringAndSize(ansi.data(), static_cast<Py_ssize_t>(ansi.size()));
    });
}

void frame_dealloc(PyObject* self) {
    guard_dealloc(self, [&] { reinterpret_cast<PyFrame*>(self)->frame.~Frame(); });
    free_object(self);
}

PyMethodDef METHODS[] = {
    {"to_ansi", fastcall(frame_to_ansi), METH_FASTCALL | METH_KEYWORDS, "to_ansi($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef GETSET[] = {
    {"columns", frame_columns, nullptr, nullptr, nullptr},
    {"rows", frame_rows, nullptr, nullptr, nullptr},
    {"backend", frame_backend, nullptr, nullptr, nullptr},
    {"glyphs", frame_glyphs, nullptr, nullptr, nullptr},
    {"foreground", frame_foreground, nullptr, nullptr, nullptr},
    {"background", frame_background, nullptr, nullptr, nullptr},
    {"background_transparent", frame_background_transparent, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&frame_dealloc)},
    {Py_tp_methods, METHODS},
    {Py_tp_getset, GETSET},
    {0, nullptr},
};

}  // namespace

PyType_Spec FRAME_SPEC = {
    "morlu.Frame",
    static_cast<int>(sizeof(PyFrame)),
    0,
    // Instances come only from rendering, with the frame moved in at once.
    // Immutable: a __new__ set from Python could otherwise make an object
    // without its frame.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    SLOTS,
};

PyObject* wrap_frame(Frame&& frame) {
    PyObject* object = allocate(need_class(ClassId::frame));
    if (object == nullptr) return nullptr;
    new (&reinterpret_cast<PyFrame*>(object)->frame) Frame(std::move(frame));
    return object;
}

}  // namespace morlu::py
