// Renderer: wraps one engine Renderer and the options it renders with;
// renders with the interpreter lock released and logs the engine's fallback
// warning. morlu's Renderer always has the default options; _engine's takes
// a glyph set and a palette.
#include "classes.hpp"

#include <algorithm>
#include <memory>

namespace morlu::py {

namespace {

Renderer& renderer_of(PyObject* self) { return reinterpret_cast<PyRenderer*>(self)->renderer; }
const RenderOptions& options_of(PyObject* self) { return reinterpret_cast<PyRenderer*>(self)->options; }

// Logs the engine's pending fallback warning on the logger "morlu". The text
// is taken out of the engine first, so it is offered to logging at most once
// whatever happens here. `logging` is imported only when there is a warning.
bool emit_warning(Renderer& renderer) {
    std::optional<std::string> warning = renderer.take_fallback_warning();
    if (!warning) return true;
    Ref name = text("logging");
    if (!name) return false;
    Ref logging = Ref::steal(PyImport_Import(name.get()));
    if (!logging) return false;
    Ref get_logger = text("getLogger");
    Ref logger_name = text("morlu");
    if (!get_logger || !logger_name) return false;
    Ref logger =
        Ref::steal(PyObject_CallMethodObjArgs(logging.get(), get_logger.get(), logger_name.get(), nullptr));
    if (!logger) return false;
    Ref method = text("warning");
    Ref message = text(*warning);
    if (!method || !message) return false;
    // The text is the only argument: a '%' in it is never a format directive.
    Ref result = Ref::steal(PyObject_CallMethodObjArgs(logger.get(), method.get(), message.get(), nullptr));
    return static_cast<bool>(result);
}

// ------------------------------------------------------------------ constructor

constexpr std::uint64_t DEFAULT_MAX_BATCH_CELLS = 262144;

// The arguments both constructors share, converted in order: a str backend
// (default "auto") and an unsigned 64-bit max_batch_cells.
struct EngineArguments {
    std::string_view backend = "auto";
    std::uint64_t max_batch_cells = DEFAULT_MAX_BATCH_CELLS;
};

std::optional<EngineArguments> engine_arguments(PyObject* backend, PyObject* max_batch_cells) {
    EngineArguments arguments;
    if (backend != nullptr) {
        std::optional<std::string_view> given = to_str(backend);
        if (!given) {
            add_note("backend");
            return std::nullopt;
        }
        arguments.backend = *given;
    }
    if (max_batch_cells != nullptr) {
        std::optional<std::uint64_t> given = to_u64(max_batch_cells);
        if (!given) {
            add_note("max_batch_cells");
            return std::nullopt;
        }
        arguments.max_batch_cells = *given;
    }
    return arguments;
}

// Allocates the object and builds its engine and options in place.
PyObject* make_renderer(PyTypeObject* type, Backend backend, std::uint64_t max_batch_cells, RenderOptions options) {
    PyObject* object = allocate(type);
    if (object == nullptr) return nullptr;
    auto* self = reinterpret_cast<PyRenderer*>(object);
    try {
        new (&self->renderer) Renderer(backend, max_batch_cells);
    } catch (...) {
        // No native value was built: free the bare object.
        free_object(object);
        throw;
    }
    new (&self->options) RenderOptions(std::move(options));
    return object;
}

constexpr const char* NEW_PARAMS[] = {"backend", "max_batch_cells"};
constexpr Signature NEW{"Renderer.__new__", NEW_PARAMS, 0};

PyObject* renderer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard_object([&]() -> PyObject* {
        PyObject* bound[2];
        if (!parse_arguments(NEW, args, kwargs, bound)) return nullptr;
        std::optional<EngineArguments> arguments = engine_arguments(bound[0], bound[1]);
        if (!arguments) return nullptr;
        // Parsed only after both conversions, so a bad max_batch_cells is
        // reported even when the name is wrong too.
        Result<Backend> backend = backend_from_str(arguments->backend);
        if (!backend) return value_error(backend.error()).raise();
        return make_renderer(type, *backend, arguments->max_batch_cells, RenderOptions{});
    });
}

// _engine's glyph argument: a set's name, or the glyphs themselves. A text
// of two or more ASCII letters and nothing else is a name (so that a
// mistyped name is an error, not a set of letters); a set of letters alone
// is given with a space among them, or one letter at a time.
Result<GlyphSet> glyph_set_from_text(PyObject* text_object, std::string_view utf8) {
    const bool word = utf8.size() >= 2 && std::all_of(utf8.begin(), utf8.end(), [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                      });
    if (word) return glyph_set_named(utf8);
    const Py_ssize_t length = PyUnicode_GetLength(text_object);
    if (length < 0) throw std::bad_alloc();
    std::unique_ptr<Py_UCS4, void (*)(void*)> codes(PyUnicode_AsUCS4Copy(text_object), PyMem_Free);
    if (!codes) throw std::bad_alloc();
    std::vector<char32_t> list(codes.get(), codes.get() + length);
    return glyph_set_from_codes(list);
}

constexpr const char* ENGINE_NEW_PARAMS[] = {"backend", "max_batch_cells", "glyphs", "colors"};
constexpr Signature ENGINE_NEW{"Renderer.__new__", ENGINE_NEW_PARAMS, 0};

PyObject* engine_renderer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard_object([&]() -> PyObject* {
        PyObject* bound[4];
        if (!parse_arguments(ENGINE_NEW, args, kwargs, bound)) return nullptr;
        std::optional<EngineArguments> arguments = engine_arguments(bound[0], bound[1]);
        if (!arguments) return nullptr;
        std::string_view glyphs = "all";
        if (bound[2] != nullptr) {
            std::optional<std::string_view> given = to_str(bound[2]);
            if (!given) {
                add_note("glyphs");
                return nullptr;
            }
            glyphs = *given;
        }
        std::string_view colors = "truecolor";
        if (bound[3] != nullptr) {
            std::optional<std::string_view> given = to_str(bound[3]);
            if (!given) {
                add_note("colors");
                return nullptr;
            }
            colors = *given;
        }
        Result<Backend> backend = backend_from_str(arguments->backend);
        if (!backend) return value_error(backend.error()).raise();
        RenderOptions options;
        if (bound[2] != nullptr) {
            Result<GlyphSet> set = glyph_set_from_text(bound[2], glyphs);
            if (!set) return value_error(set.error()).raise();
            options.glyphs = std::move(*set);
        }
        Result<Palette> palette = palette_from_str(colors);
        if (!palette) return value_error(palette.error()).raise();
        options.palette = *palette;
        // The engine would refuse every render; say so at once.
        if (*backend == Backend::cuda && !options.is_default()) {
            return value_error(Error(OPTIONS_NEED_CPU_MESSAGE)).raise();
        }
        return make_renderer(type, *backend, arguments->max_batch_cells, std::move(options));
    });
}

// ------------------------------------------------------------------ render

constexpr const char* RENDER_PARAMS[] = {"image", "columns", "font_ratio", "transparent_threshold"};
constexpr Signature RENDER{"Renderer.render", RENDER_PARAMS, 2};

// Optional float parameters: `fallback` when absent; the note on failure.
std::optional<float> float_param(PyObject* value, float fallback, const char* name) {
    if (value == nullptr) return fallback;
    std::optional<float> converted = to_f32(value);
    if (!converted) add_note(name);
    return converted;
}

constexpr float DEFAULT_FONT_RATIO = 2.0f;
// The single-precision number nearest to 0.10.
constexpr float DEFAULT_TRANSPARENT_THRESHOLD = 0.10f;

PyObject* renderer_render(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard_object([&]() -> PyObject* {
        PyObject* bound[4];
        if (!parse_arguments(RENDER, args, nargs, kwnames, bound)) return nullptr;
        const SourceImage* image = image_in(bound[0]);
        if (image == nullptr) {
            raise_not_instance(bound[0], "Image");
            add_note("image");
            return nullptr;
        }
        std::optional<std::uint32_t> columns = to_u32(bound[1]);
        if (!columns) {
            add_note("columns");
            return nullptr;
        }
        std::optional<float> font_ratio = float_param(bound[2], DEFAULT_FONT_RATIO, "font_ratio");
        if (!font_ratio) return nullptr;
        std::optional<float> threshold =
            float_param(bound[3], DEFAULT_TRANSPARENT_THRESHOLD, "transparent_threshold");
        if (!threshold) return nullptr;

        // The request points into the Image, which the call's arguments keep
        // alive until this function returns.
        const RenderRequest request{image, *columns, *font_ratio, *threshold};
        Renderer& renderer = renderer_of(self);
        const RenderOptions& options = options_of(self);
        Result<Frame> result = without_gil([&] { return renderer.render(request, options); });
        if (!result) return runtime_error(result.error()).raise();
        if (!emit_warning(renderer)) return nullptr;
        return wrap_frame(std::move(*result));
    });
}

// ------------------------------------------------------------------ render_many

constexpr const char* RENDER_MANY_PARAMS[] = {"requests", "font_ratio", "transparent_threshold"};
constexpr Signature RENDER_MANY{"Renderer.render_many", RENDER_MANY_PARAMS, 1};

struct Pair {
    Ref image;  // keeps the Image alive while the engine reads it
    const SourceImage* source;
    std::uint32_t columns;
};

// Converts `requests` into (Image, columns) pairs; raises without the note.
std::optional<std::vector<Pair>> request_pairs(PyObject* requests) {
    if (PyUnicode_Check(requests)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return std::nullopt;
    }
    if (!PySequence_Check(requests)) {
        raise_not_instance(requests, "Sequence");
        return std::nullopt;
    }
    std::vector<Pair> pairs;
    // The length only sizes the reservation; a failing len() is ignored.
    const Py_ssize_t length = PyObject_Size(requests);
    if (length < 0) {
        PyErr_Clear();
    } else {
        pairs.reserve(static_cast<std::size_t>(std::min(length, MAX_RESERVED_ITEMS)));
    }
    Ref iterator = Ref::steal(PyObject_GetIter(requests));
    if (!iterator) return std::nullopt;
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!PyTuple_Check(item.get())) {
            raise_not_instance(item.get(), "tuple");
            return std::nullopt;
        }
        const Py_ssize_t size = PyTuple_Size(item.get());
        if (size != 2) {
            PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", size);
            return std::nullopt;
        }
        PyObject* image = PyTuple_GetItem(item.get(), 0);
        if (image == nullptr) return std::nullopt;
        const SourceImage* source = image_in(image);
        if (source == nullptr) {
            raise_not_instance(image, "Image");
            return std::nullopt;
        }
        PyObject* columns_object = PyTuple_GetItem(item.get(), 1);
        if (columns_object == nullptr) return std::nullopt;
        std::optional<std::uint32_t> columns = to_u32(columns_object);
        if (!columns) return std::nullopt;
        pairs.push_back(Pair{Ref::borrow(image), source, *columns});
    }
    if (PyErr_Occurred()) return std::nullopt;
    return pairs;
}

// The engine's between-batches hook for render_many: takes the interpreter
// lock for a moment so that pending signals run their Python handlers (only
// ever on the main thread; elsewhere this finds nothing to do). A handler
// that raises stops the render; its exception stays set on this thread.
struct SignalCheck {
    PyThreadState* thread = PyThreadState_Get();
    bool raised = false;

    BetweenBatches callback() {
        return [this] {
            LockRetaken held(thread);
            raised = PyErr_CheckSignals() < 0;
            return raised;
        };
    }
};

PyObject* renderer_render_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard_object([&]() -> PyObject* {
        PyObject* bound[3];
        if (!parse_arguments(RENDER_MANY, args, nargs, kwnames, bound)) return nullptr;
        std::optional<std::vector<Pair>> pairs = request_pairs(bound[0]);
        if (!pairs) {
            add_note("requests");
            return nullptr;
        }
        std::optional<float> font_ratio = float_param(bound[1], DEFAULT_FONT_RATIO, "font_ratio");
        if (!font_ratio) return nullptr;
        std::optional<float> threshold =
            float_param(bound[2], DEFAULT_TRANSPARENT_THRESHOLD, "transparent_threshold");
        if (!threshold) return nullptr;

        std::vector<RenderRequest> requests;
        requests.reserve(pairs->size());
        for (const Pair& pair : *pairs) {
            requests.push_back(RenderRequest{pair.source, pair.columns, *font_ratio, *threshold});
        }
        Renderer& renderer = renderer_of(self);
        const RenderOptions& options = options_of(self);
        SignalCheck signals;
        Result<std::vector<Frame>> result = without_gil(
            [&] { return renderer.render_many(requests, signals.callback(), options); },
            // The interpreter is ending this thread (see without_gil) and the
            // lock will never be taken again: the images' references must
            // not be dropped without it. They are left to the dying process.
            [&] {
                for (Pair& pair : *pairs) (void)pair.image.release();
            });
        // A signal handler raised between batches: its exception is the
        // call's, and no frame is returned.
        if (signals.raised) return nullptr;
        if (!result) return runtime_error(result.error()).raise();
        if (!emit_warning(renderer)) return nullptr;

        std::vector<Frame>& frames = *result;
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(frames.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            PyObject* frame = wrap_frame(std::move(frames[i]));
            if (frame == nullptr) return nullptr;
            if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), frame) < 0) return nullptr;
        }
        return list.release();
    });
}

void renderer_dealloc(PyObject* self) {
    guard_dealloc(self, [&] {
        auto* object = reinterpret_cast<PyRenderer*>(self);
        object->options.~RenderOptions();
        object->renderer.~Renderer();
    });
    free_object(self);
}

PyMethodDef METHODS[] = {
    {"render", fastcall(renderer_render), METH_FASTCALL | METH_KEYWORDS,
     "render($self, image, columns, font_ratio=2.0, transparent_threshold=0.10)\n--\n\n"},
    {"render_many", fastcall(renderer_render_many), METH_FASTCALL | METH_KEYWORDS,
     "render_many($self, requests, font_ratio=2.0, transparent_threshold=0.10)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(&renderer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&renderer_dealloc)},
    {Py_tp_methods, METHODS},
    {Py_tp_doc, const_cast<char*>("Renderer(backend=\"auto\", max_batch_cells=262144)\n--\n\n")},
    {0, nullptr},
};

PyType_Slot ENGINE_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(&engine_renderer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&renderer_dealloc)},
    {Py_tp_methods, METHODS},
    {Py_tp_doc, const_cast<char*>("Renderer(backend=\"auto\", max_batch_cells=262144, glyphs=\"all\", "
                                  "colors=\"truecolor\")\n--\n\n")},
    {0, nullptr},
};

}  // namespace

// Immutable: a __new__ set from Python could otherwise hand out an object
// whose engine was never constructed.
constexpr unsigned RENDERER_FLAGS = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

PyType_Spec RENDERER_SPEC = {"morlu.Renderer", static_cast<int>(sizeof(PyRenderer)), 0, RENDERER_FLAGS, SLOTS};

PyType_Spec ENGINE_RENDERER_SPEC = {"morlu_term._engine.Renderer", static_cast<int>(sizeof(PyRenderer)), 0,
                                    RENDERER_FLAGS, ENGINE_SLOTS};

}  // namespace morlu::py
