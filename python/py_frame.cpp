// morlu.Frame: one rendered picture, read through flat row-major arrays.
#include "classes.hpp"

#include <cstring>
#include <limits>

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

// ------------------------------------------------------------------ _engine only

PyObject* frame_colors(PyObject* self, void*) {
    return guard_object([&] { return text(palette_name(frame_of(self).palette)).release(); });
}

// A buffer argument of exactly `size` bytes; ValueError naming `param`
// otherwise.
std::optional<std::vector<std::uint8_t>> exact_bytes(PyObject* object, std::uint64_t size, const char* param) {
    std::optional<std::vector<std::uint8_t>> bytes = buffer_bytes(object);
    if (!bytes) return std::nullopt;
    if (bytes->size() != size) {
        PyErr_Format(PyExc_ValueError, "%s holds %zu bytes, expected %llu", param, bytes->size(),
                     static_cast<unsigned long long>(size));
        return std::nullopt;
    }
    return bytes;
}

constexpr const char* FROM_CELLS_PARAMS[] = {"rows",       "columns",    "glyphs",
                                             "foreground", "background", "transparent", "colors"};
constexpr Signature FROM_CELLS{"Frame.from_cells", FROM_CELLS_PARAMS, 6};

// A frame from its cells as flat arrays, the form the properties give them
// in: glyphs as native 32-bit code points, colours as 3 bytes per cell,
// transparency as one byte per cell (non-zero: transparent). The frame says
// backend "cpu" and is written in `colors`.
PyObject* frame_from_cells(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard_object([&]() -> PyObject* {
        PyObject* bound[7];
        if (!parse_arguments(FROM_CELLS, args, nargs, kwnames, bound)) return nullptr;
        std::optional<std::uint32_t> rows = to_u32(bound[0]);
        if (!rows) {
            add_note("rows");
            return nullptr;
        }
        std::optional<std::uint32_t> columns = to_u32(bound[1]);
        if (!columns) {
            add_note("columns");
            return nullptr;
        }
        const std::uint64_t cells = std::uint64_t{*rows} * *columns;
        // Beyond this no buffer's size can be a multiple of the cells'.
        if (cells > std::numeric_limits<std::uint64_t>::max() / 4) {
            PyErr_SetString(PyExc_ValueError, "too many cells");
            return nullptr;
        }
        std::optional<std::vector<std::uint8_t>> glyphs = exact_bytes(bound[2], 4 * cells, "glyphs");
        if (!glyphs) return nullptr;
        std::optional<std::vector<std::uint8_t>> foreground = exact_bytes(bound[3], 3 * cells, "foreground");
        if (!foreground) return nullptr;
        std::optional<std::vector<std::uint8_t>> background = exact_bytes(bound[4], 3 * cells, "background");
        if (!background) return nullptr;
        std::optional<std::vector<std::uint8_t>> transparent = exact_bytes(bound[5], cells, "transparent");
        if (!transparent) return nullptr;
        Palette palette = Palette::truecolor;
        if (bound[6] != nullptr) {
            std::optional<std::string_view> name = to_str(bound[6]);
            if (!name) {
                add_note("colors");
                return nullptr;
            }
            Result<Palette> parsed = palette_from_str(*name);
            if (!parsed) return value_error(parsed.error()).raise();
            palette = *parsed;
        }
        Frame frame{std::vector<Choice>(cells), *columns, *rows, Backend::cpu, palette};
        for (std::size_t i = 0; i < cells; ++i) {
            Choice& c = frame.choices[i];
            std::memcpy(&c.glyph, glyphs->data() + 4 * i, 4);
            std::memcpy(c.foreground, foreground->data() + 3 * i, 3);
            std::memcpy(c.background, background->data() + 3 * i, 3);
            c.transparent = (*transparent)[i] != 0 ? 1 : 0;
        }
        return wrap_frame(std::move(frame));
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

// _engine's Frame: morlu's members, the palette's name and from_cells.
PyMethodDef ENGINE_METHODS[] = {
    {"to_ansi", fastcall(frame_to_ansi), METH_FASTCALL | METH_KEYWORDS, "to_ansi($self)\n--\n\n"},
    {"from_cells", fastcall(frame_from_cells), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_cells(rows, columns, glyphs, foreground, background, transparent, colors=\"truecolor\")\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef ENGINE_GETSET[] = {
    {"columns", frame_columns, nullptr, nullptr, nullptr},
    {"rows", frame_rows, nullptr, nullptr, nullptr},
    {"backend", frame_backend, nullptr, nullptr, nullptr},
    {"glyphs", frame_glyphs, nullptr, nullptr, nullptr},
    {"foreground", frame_foreground, nullptr, nullptr, nullptr},
    {"background", frame_background, nullptr, nullptr, nullptr},
    {"background_transparent", frame_background_transparent, nullptr, nullptr, nullptr},
    {"colors", frame_colors, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot ENGINE_SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&frame_dealloc)},
    {Py_tp_methods, ENGINE_METHODS},
    {Py_tp_getset, ENGINE_GETSET},
    {0, nullptr},
};

}  // namespace

// Instances come only from rendering (and from_cells), with the frame moved
// in at once. Immutable: a __new__ set from Python could otherwise make an
// object without its frame.
constexpr unsigned FRAME_FLAGS = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;

PyType_Spec FRAME_SPEC = {"morlu.Frame", static_cast<int>(sizeof(PyFrame)), 0, FRAME_FLAGS, SLOTS};

PyType_Spec ENGINE_FRAME_SPEC = {"morlu_term._engine.Frame", static_cast<int>(sizeof(PyFrame)), 0, FRAME_FLAGS,
                                 ENGINE_SLOTS};

PyObject* wrap_frame(Frame&& frame) {
    PyObject* object = allocate(need_class(ClassId::frame));
    if (object == nullptr) return nullptr;
    new (&reinterpret_cast<PyFrame*>(object)->frame) Frame(std::move(frame));
    return object;
}

}  // namespace morlu::py
