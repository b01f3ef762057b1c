"""The module's namespace, its classes, and the conventions every method shares."""

import copy
import inspect
import os
import pickle
import re
import shutil
import subprocess
import sys

import pytest

import morlu
from conftest import MODULE_PATH, ROOT, check_note, run_python

CLASSES = [morlu.Image, morlu.Frame, morlu.Renderer]


def project_version():
    """The version as CMakeLists.txt's project() writes it, its one source."""
    cmake = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(morlu VERSION ([0-9.]+)", cmake).group(1)


def test_namespace():
    assert morlu.__version__ == project_version()
    assert morlu.__all__ == ["__version__", "Image", "Frame", "Renderer"]
    assert morlu.__doc__ == ""
    public = {name for name in vars(morlu) if not name.startswith("__")}
    assert public == {"Image", "Frame", "Renderer"}


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_class_properties(cls):
    assert cls.__module__ == "morlu"
    assert cls.__qualname__ == cls.__name__
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    # No per-instance dict or weak references: the slots are absent.
    assert "__dict__" not in dir(cls)
    assert "__weakref__" not in dir(cls)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_class_attributes_cannot_be_replaced(cls):
    """A __new__ installed from Python would let object.__new__ make an
    instance without its native value, which the first getter dereferences."""
    with pytest.raises(TypeError):
        cls.__new__ = staticmethod(lambda c, *args, **kwargs: object.__new__(c))
    with pytest.raises(TypeError):
        object.__new__(cls)
    with pytest.raises(TypeError):
        cls.extra = 1
    with pytest.raises(TypeError):
        del cls.__module__
    assert cls.__module__ == "morlu"


def test_instances_have_no_dict_or_weakref():
    import weakref
    image = morlu.Image.from_rgba(1, 1, b"\x00" * 4)
    renderer = morlu.Renderer("cpu")
    frame = renderer.render(image, 1)
    for obj in (image, renderer, frame):
        with pytest.raises(AttributeError):
            obj.anything = 1
        with pytest.raises(TypeError):
            weakref.ref(obj)
        # Copies would need a native value made without its constructor.
        for copier in (copy.copy, copy.deepcopy, pickle.dumps):
            with pytest.raises(TypeError):
                copier(obj)


@pytest.mark.parametrize("cls", [morlu.Image, morlu.Frame], ids=lambda c: c.__name__)
def test_no_direct_construction(cls):
    assert cls.__doc__ is None
    for args in [(), (1,), (1, 2, 3)]:
        with pytest.raises(TypeError):
            cls(*args)
    with pytest.raises(TypeError):
        cls.__new__(cls)


def test_signatures():
    def params(obj):
        return [(p.name, p.default) for p in inspect.signature(obj).parameters.values()]

    empty = inspect.Parameter.empty
    assert morlu.Renderer.__doc__ == ""
    assert morlu.Renderer.__text_signature__ == '(backend="auto", max_batch_cells=262144)'
    assert params(morlu.Renderer) == [("backend", "auto"), ("max_batch_cells", 262144)]
    assert params(morlu.Renderer.render) == [("self", empty), ("image", empty), ("columns", empty),
                                             ("font_ratio", 2.0), ("transparent_threshold", 0.10)]
    assert params(morlu.Renderer.render_many) == [("self", empty), ("requests", empty), ("font_ratio", 2.0),
                                                  ("transparent_threshold", 0.10)]
    assert params(morlu.Image.open) == [("path", empty)]
    assert params(morlu.Image.from_png) == [("data", empty)]
    assert params(morlu.Image.from_rgba) == [("width", empty), ("height", empty), ("data", empty)]
    assert params(morlu.Frame.to_ansi) == [("self", empty)]
    # The docstrings hold the signature and nothing else.
    for method in (morlu.Renderer.render, morlu.Renderer.render_many, morlu.Image.open, morlu.Image.from_png,
                   morlu.Image.from_rgba, morlu.Frame.to_ansi):
        assert not method.__doc__
    for name in ("width", "height"):
        assert isinstance(vars(morlu.Image)[name], type(morlu.Image.width))
    for name in ("open", "from_png", "from_rgba"):
        assert isinstance(vars(morlu.Image)[name], staticmethod)


# Arity and keyword errors, CPython's wording with the method named Class.method().
ARITY_CASES = [
    (lambda r, i: r.render(i), "Renderer.render() missing 1 required positional argument: 'columns'"),
    (lambda r, i: r.render(), "Renderer.render() missing 2 required positional arguments: 'image' and 'columns'"),
    (lambda r, i: r.render(i, 1, 2.0, 0.1, 5),
     "Renderer.render() takes from 2 to 4 positional arguments but 5 were given"),
    (lambda r, i: r.render(i, 1, colums=3), "Renderer.render() got an unexpected keyword argument 'colums'"),
    (lambda r, i: r.render(i, 1, columns=3), "Renderer.render() got multiple values for argument 'columns'"),
    (lambda r, i: r.render_many(), "Renderer.render_many() missing 1 required positional argument: 'requests'"),
    (lambda r, i: r.render_many([], requests=[]),
     "Renderer.render_many() got multiple values for argument 'requests'"),
    (lambda r, i: morlu.Renderer("cpu", 1, 2),
     "Renderer.__new__() takes from 0 to 2 positional arguments but 3 were given"),
    (lambda r, i: morlu.Renderer(backnd="cpu"), "Renderer.__new__() got an unexpected keyword argument 'backnd'"),
    (lambda r, i: morlu.Renderer("cpu", backend="cpu"),
     "Renderer.__new__() got multiple values for argument 'backend'"),
    (lambda r, i: morlu.Image.from_rgba(1, 1),
     "Image.from_rgba() missing 1 required positional argument: 'data'"),
    (lambda r, i: morlu.Image.from_rgba(),
     "Image.from_rgba() missing 3 required positional arguments: 'width', 'height', and 'data'"),
    (lambda r, i: morlu.Image.open("a.png", "b.png"), "Image.open() takes 1 positional argument but 2 were given"),
    (lambda r, i: morlu.Image.from_png(b"", **{"data": b"", "x": 1}),
     "Image.from_png() got multiple values for argument 'data'"),
    (lambda r, i: r.render(i, 1).to_ansi(1), "Frame.to_ansi() takes 0 positional arguments but 1 was given"),
    (lambda r, i: r.render(i, 1).to_ansi(x=1), "Frame.to_ansi() got an unexpected keyword argument 'x'"),
]


@pytest.mark.parametrize("call,message", ARITY_CASES, ids=[m for _, m in ARITY_CASES])
def test_arity_errors(call, message):
    renderer = morlu.Renderer("cpu")
    image = morlu.Image.from_rgba(1, 1, b"\x00" * 4)
    with pytest.raises(TypeError) as info:
        call(renderer, image)
    assert str(info.value) == message
    check_note(info.value, None)


def test_keyword_arguments_in_any_order():
    renderer = morlu.Renderer(max_batch_cells=7, backend="cpu")
    image = morlu.Image.from_rgba(data=b"\x10" * 16, height=2, width=2)
    by_position = renderer.render(image, 2, 1.0, 0.5)
    by_keyword = renderer.render(transparent_threshold=0.5, font_ratio=1.0, columns=2, image=image)
    assert by_position.glyphs == by_keyword.glyphs
    assert by_position.to_ansi() == by_keyword.to_ansi()


def test_note_added_to_conversion_errors():
    """The note names the parameter on 3.11+; 3.10 raises the same exception bare."""
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$") as info:
        morlu.Image.from_rgba(-1, 1, b"")
    check_note(info.value, "width")
    assert info.value.__traceback__ is not None


def test_fault_class_is_hidden():
    """The fault exception class is not part of the namespace."""
    assert not any(isinstance(v, type) and issubclass(v, BaseException) for v in vars(morlu).values())


def test_reimport_reuses_class_objects():
    out = run_python(
        "import importlib, sys\n"
        "import morlu as first\n"
        "del sys.modules['morlu']\n"
        "second = importlib.import_module('morlu')\n"
        "assert second is not first\n"
        "assert second.__all__ == ['__version__', 'Image', 'Frame', 'Renderer']\n"
        "print(all(getattr(first, n) is getattr(second, n) for n in ('Image', 'Frame', 'Renderer')))\n"
        "image = first.Image.from_rgba(1, 1, bytes(4))\n"
        "print(type(second.Renderer('cpu').render(image, 1)) is first.Frame)\n")
    assert out.split() == ["True", "True"]


def test_only_export_is_the_init_function():
    if not MODULE_PATH:
        pytest.skip("MORLU_TEST_MODULE not set")
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm not available")
    listing = subprocess.run([nm, "-D", "--defined-only", MODULE_PATH], capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in listing.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_morlu"]


def test_module_file_is_the_one_under_test():
    if not MODULE_PATH:
        pytest.skip("MORLU_TEST_MODULE not set")
    assert os.path.samefile(morlu.__file__, MODULE_PATH)
    assert sys.version_info >= (3, 10)
