#include "binding.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace morlu::py {

// ------------------------------------------------------------------ fault guard

namespace {

[[noreturn]] void panic() noexcept {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::fflush(stderr);
    std::abort();
}

// The fault class lives for the rest of the process once made. Only ever
// touched with the interpreter lock held.
PyObject* FAULT_CLASS = nullptr;

}  // namespace

void raise_fault(const char* message) noexcept {
    // The fault replaces whatever the failed body had left pending.
    PyErr_Clear();
    if (FAULT_CLASS == nullptr) {
        FAULT_CLASS = PyErr_NewException("morlu.NativeFault", PyExc_BaseException, nullptr);
        if (FAULT_CLASS == nullptr) panic();
    }
    Ref value = text(message);
    if (!value) panic();
    PyErr_SetObject(FAULT_CLASS, value.get());
}

void report_unraisable_fault(const char* message, PyObject* context) noexcept {
    // A deallocator may run while an exception is on its way up (a reference
    // dropped during unwinding); that exception must survive the report.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    raise_fault(message);
    // The object being destroyed has no references left; name its class.
    PyErr_WriteUnraisable(context != nullptr ? reinterpret_cast<PyObject*>(Py_TYPE(context)) : nullptr);
    PyErr_Restore(type, value, traceback);
}

void out_of_memory() noexcept {
    // What the failed body left pending gives way, as for a fault.
    PyErr_Clear();
    PyErr_NoMemory();
}

#ifdef MORLU_LOCK_CHECKS
void lock_rule_broken(const char* what) noexcept {
    std::fprintf(stderr, "morlu: %s without the interpreter lock\n", what);
    std::fflush(stderr);
    std::abort();
}
#endif

// ------------------------------------------------------------------ arguments

namespace {

void raise_too_many(const Signature& signature, Py_ssize_t given) {
    const std::size_t total = signature.names.size();
    const char* were = given == 1 ? "was" : "were";
    if (signature.required == total) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given", signature.function,
                     total, total == 1 ? "" : "s", given, were);
    } else {
        PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zd %s given",
                     signature.function, signature.required, total, given, were);
    }
}

// CPython's listing: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
void raise_missing(const Signature& signature, std::span<PyObject* const> bound) {
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < signature.required; ++i) {
        if (bound[i] == nullptr) missing.push_back(signature.names[i]);
    }
    std::string list;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) list += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
        list += '\'';
        list += missing[i];
        list += '\'';
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", signature.function,
                 missing.size(), missing.size() == 1 ? "" : "s", list.c_str());
}

bool bind_keyword(const Signature& signature, PyObject* key, PyObject* value, std::span<PyObject*> out) {
    if (PyUnicode_Check(key)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(key, &size);
        if (data == nullptr) {
            // Not encodable (a lone surrogate): it cannot name a parameter.
            PyErr_Clear();
        } else {
            const std::string_view name(data, static_cast<std::size_t>(size));
            for (std::size_t i = 0; i < signature.names.size(); ++i) {
                if (name != signature.names[i]) continue;
                if (out[i] != nullptr) {
                    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", signature.function,
                                 signature.names[i]);
                    return false;
                }
                out[i] = value;
                return true;
            }
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", signature.function, key);
        return false;
    }
    PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", signature.function);
    return false;
}

bool check_missing(const Signature& signature, std::span<PyObject*> out) {
    for (std::size_t i = 0; i < signature.required; ++i) {
        if (out[i] == nullptr) {
            raise_missing(signature, out);
            return false;
        }
    }
    return true;
}

}  // namespace

bool parse_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::span<PyObject*> out) {
    for (PyObject*& slot : out) slot = nullptr;
    if (nargs < 0 || static_cast<std::size_t>(nargs) > signature.names.size()) {
        raise_too_many(signature, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t count = PyTuple_Size(kwnames);
        if (count < 0) return false;
        for (Py_ssize_t k = 0; k < count; ++k) {
            PyObject* key = PyTuple_GetItem(kwnames, k);
            if (key == nullptr) return false;
            if (!bind_keyword(signature, key, args[nargs + k], out)) return false;
        }
    }
    return check_missing(signature, out);
}

bool parse_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
    for (PyObject*& slot : out) slot = nullptr;
    const Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
    if (nargs < 0) return false;
    if (static_cast<std::size_t>(nargs) > signature.names.size()) {
        raise_too_many(signature, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        out[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
        if (out[static_cast<std::size_t>(i)] == nullptr) return false;
    }
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            if (!bind_keyword(signature, key, value, out)) return false;
        }
    }
    return check_missing(signature, out);
}

void add_note(const char* param) noexcept {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) {
        Ref method = Ref::steal(PyObject_GetAttrString(value, "add_note"));
        if (method) {
            std::string note = "while processing '";
            note += param;
            note += '\'';
            Ref note_text = text(note);
            Ref result = note_text ? Ref::steal(PyObject_CallFunctionObjArgs(method.get(), note_text.get(), nullptr))
                                   : Ref();
        }
        // Before 3.11 there is no add_note; a failing add_note leaves the
        // original exception as the one raised.
        PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
}

std::string type_name(PyObject* object) {
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
    if (name && PyUnicode_Check(name.get())) {
        Py_ssize_t size = 0;
        if (const char* data = PyUnicode_AsUTF8AndSize(name.get(), &size)) {
            return std::string(data, static_cast<std::size_t>(size));
        }
    }
    PyErr_Clear();
    return "?";
}

void raise_not_instance(PyObject* object, const char* type_label) {
    if (object == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", type_label);
    } else {
        const std::string name = type_name(object);
        PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", name.c_str(), type_label);
    }
}

bool check_instance(PyObject* object, PyTypeObject* type, const char* type_label) {
    if (PyObject_TypeCheck(object, type)) return true;
    raise_not_instance(object, type_label);
    return false;
}

namespace {
constexpr const char* OUT_OF_RANGE = "out of range integral type conversion attempted";
}

std::optional<std::uint32_t> to_u32(PyObject* object) {
    // PyLong_AsLong accepts int and __index__ (not float) and raises the
    // interpreter's OverflowError beyond the C long range.
    const long value = PyLong_AsLong(object);
    if (value == -1 && PyErr_Occurred()) return std::nullopt;
    if (value < 0 || static_cast<unsigned long>(value) > std::numeric_limits<std::uint32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, OUT_OF_RANGE);
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<std::uint64_t> to_u64(PyObject* object) {
    Ref index = Ref::steal(PyNumber_Index(object));
    if (!index) return std::nullopt;
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

std::optional<float> to_f32(PyObject* object) {
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return std::nullopt;
    // IEEE conversion: round to nearest; beyond the float range it gives an
    // infinity, which the engine refuses.
    return static_cast<float>(value);
}

std::optional<std::string_view> to_str(PyObject* object) {
    if (!PyUnicode_Check(object)) {
        raise_not_instance(object, "str");
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) return std::nullopt;
    return std::string_view(data, static_cast<std::size_t>(size));
}

namespace {

// PyBUF_WRITE: PyMemoryView_FromMemory is in the stable ABI since 3.3, its
// flag values with it, but the limited headers before 3.11 do not show them.
constexpr int BUFFER_WRITE = 0x200;

// Copies a view made by the built-in memoryview straight into a vector when
// the view is C-contiguous and its items can be seen as bytes: the slice
// assignment copies the caller's memory once, into the vector. Anything else
// (a strided view, a format the interpreter will not cast) gives nullopt with
// no exception set, and the caller takes the tobytes() road.
std::optional<std::vector<std::uint8_t>> contiguous_bytes(PyObject* view) {
    Ref contiguous = Ref::steal(PyObject_GetAttrString(view, "c_contiguous"));
    if (!contiguous) {
        PyErr_Clear();
        return std::nullopt;
    }
    const int is_contiguous = PyObject_IsTrue(contiguous.get());
    if (is_contiguous != 1) {
        PyErr_Clear();
        return std::nullopt;
    }
    Ref flat = Ref::steal(PyObject_CallMethod(view, "cast", "s", "B"));
    if (!flat) {
        PyErr_Clear();
        return std::nullopt;
    }
    const Py_ssize_t size = PyObject_Size(flat.get());
    if (size < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    // May throw std::bad_alloc, which the guard turns into MemoryError.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (size == 0) return bytes;
    Ref target = Ref::steal(
        PyMemoryView_FromMemory(reinterpret_cast<char*>(bytes.data()), size, BUFFER_WRITE));
    if (!target) {
        PyErr_Clear();
        return std::nullopt;
    }
    Ref everything = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
    if (!everything || PyObject_SetItem(target.get(), everything.get(), flat.get()) < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    // The target view points into the vector: it must be gone before the
    // vector moves. Releasing it here is its last reference.
    Ref released = Ref::steal(PyObject_CallMethod(target.get(), "release", nullptr));
    if (!released) {
        PyErr_Clear();
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> buffer_bytes(PyObject* object) {
    // Looked up on every call, so a replaced builtins.memoryview is honoured.
    Ref module_name = text("builtins");
    if (!module_name) return std::nullopt;
    Ref builtins = Ref::steal(PyImport_Import(module_name.get()));
    if (!builtins) return std::nullopt;
    Ref memoryview = Ref::steal(PyObject_GetAttrString(builtins.get(), "memoryview"));
    if (!memoryview) return std::nullopt;
    Ref view = Ref::steal(PyObject_CallFunctionObjArgs(memoryview.get(), object, nullptr));
    if (!view) return std::nullopt;
    // Only the interpreter's own memoryview is known to give by tobytes()
    // exactly the bytes that a cast to unsigned bytes shows.
    if (memoryview.get() == reinterpret_cast<PyObject*>(&PyMemoryView_Type) &&
        Py_TYPE(view.get()) == &PyMemoryView_Type) {
        std::optional<std::vector<std::uint8_t>> direct = contiguous_bytes(view.get());
        if (direct) return direct;
    }
    Ref tobytes = text("tobytes");
    if (!tobytes) return std::nullopt;
    Ref flat = Ref::steal(PyObject_CallMethodObjArgs(view.get(), tobytes.get(), nullptr));
    if (!flat) return std::nullopt;

    PyObject* result = flat.get();
    if (PyBytes_Check(result)) {
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(result, &data, &size) < 0) return std::nullopt;
        auto* begin = reinterpret_cast<const std::uint8_t*>(data);
        return std::vector<std::uint8_t>(begin, begin + size);
    }
    if (PyByteArray_Check(result)) {
        auto* begin = reinterpret_cast<const std::uint8_t*>(PyByteArray_AsString(result));
        return std::vector<std::uint8_t>(begin, begin + PyByteArray_Size(result));
    }
    if (PyUnicode_Check(result)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return std::nullopt;
    }
    if (!PySequence_Check(result)) {
        raise_not_instance(result, "Sequence");
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    const Py_ssize_t size = PyObject_Size(result);
    if (size < 0) {
        PyErr_Clear();
    } else {
        bytes.reserve(static_cast<std::size_t>(std::min(size, MAX_RESERVED_ITEMS)));
    }
    Ref iterator = Ref::steal(PyObject_GetIter(result));
    if (!iterator) return std::nullopt;
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        const long value = PyLong_AsLong(item.get());
        if (value == -1 && PyErr_Occurred()) return std::nullopt;
        if (value < 0 || value > 255) {
            PyErr_SetString(PyExc_OverflowError, OUT_OF_RANGE);
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    if (PyErr_Occurred()) return std::nullopt;
    return bytes;
}

// ------------------------------------------------------------------ errors

PyObject* PendingException::raise() const noexcept {
    Ref value = py::text(text);
    if (value) PyErr_SetObject(type, value.get());
    return nullptr;
}

PendingException value_error(const Error& error) { return {PyExc_ValueError, error.message()}; }

PendingException runtime_error(const Error& error) { return {PyExc_RuntimeError, error.message()}; }

Ref text(std::string_view utf8) {
    return Ref::steal(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace"));
}

}  // namespace morlu::py
