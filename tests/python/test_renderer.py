"""Renderer: construction, render and render_many, the fallback warning,
and rendering from several threads."""

import collections
import collections.abc
import logging
import math
import os
import sys
import threading
import time

import pytest

import morlu
from conftest import FALLBACK_WARNING, check_note, frame_state, gradient_rgba, run_python


@pytest.fixture(scope="module")
def images():
    return [morlu.Image.from_rgba(w, h, gradient_rgba(w, h, alpha)) for w, h, alpha in
            [(16, 16, 255), (40, 12, 255), (9, 30, 128), (64, 48, 0), (1, 1, 255)]]


@pytest.fixture
def image(images):
    return images[0]


def morlu_records(caplog):
    return [r for r in caplog.records if r.name == "morlu"]


# ------------------------------------------------------------------ construction

@pytest.mark.parametrize("args,kwargs", [
    ((), {}),
    (("CPU",), {}),
    (("cpu", 0), {}),
    (("Cpu",), {"max_batch_cells": 2**64 - 1}),
    ((), {"backend": "cUdA", "max_batch_cells": 5}),
    ((), {"max_batch_cells": True}),
])
def test_construction_accepted(args, kwargs):
    assert isinstance(morlu.Renderer(*args, **kwargs), morlu.Renderer)


@pytest.mark.parametrize("args,kwargs,exc,message,note", [
    (("gpu",), {}, ValueError, "backend must be auto, cpu, or cuda", None),
    (("",), {}, ValueError, "backend must be auto, cpu, or cuda", None),
    ((" cpu",), {}, ValueError, "backend must be auto, cpu, or cuda", None),
    (("cpu\0",), {}, ValueError, "backend must be auto, cpu, or cuda", None),
    ((b"cpu",), {}, TypeError, None, "backend"),
    ((None,), {}, TypeError, None, "backend"),
    (("\ud800",), {}, UnicodeEncodeError, None, "backend"),
    (("cpu", -1), {}, OverflowError, None, "max_batch_cells"),
    (("cpu", 2**64), {}, OverflowError, None, "max_batch_cells"),
    (("cpu", 1.0), {}, TypeError, None, "max_batch_cells"),
    # Both conversions come before the name is parsed.
    (("gpu", -1), {}, OverflowError, None, "max_batch_cells"),
    ((), {"max_batch_cells": "8", "backend": "gpu"}, TypeError, None, "max_batch_cells"),
])
def test_construction_refused(args, kwargs, exc, message, note):
    with pytest.raises(exc) as info:
        morlu.Renderer(*args, **kwargs)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    check_note(info.value, note)


def test_default_renderer_is_auto(caplog, image):
    caplog.set_level(logging.WARNING, logger="morlu")
    assert morlu.Renderer().render(image, 4).backend == "cpu"
    assert [r.getMessage() for r in morlu_records(caplog)] == [FALLBACK_WARNING]


# ------------------------------------------------------------------ render

def test_render_shape_and_defaults(cpu, image):
    frame = cpu.render(image, 4)
    assert (frame.columns, frame.backend) == (4, "cpu")
    assert len(frame.glyphs) == frame.rows * 4
    explicit = cpu.render(image, 4, 2.0, 0.10)
    assert frame_state(explicit) == frame_state(frame)
    # Wider cells give fewer rows.
    assert cpu.render(image, 4, font_ratio=4.0).rows < cpu.render(image, 4, font_ratio=1.0).rows


RENDER_ERRORS = [
    # (kwargs, exception, message or None, note)
    ({"columns": 0}, RuntimeError, "columns must be greater than zero", None),
    ({"font_ratio": math.nan}, RuntimeError, "font_ratio must be a positive finite number", None),
    ({"font_ratio": math.inf}, RuntimeError, "font_ratio must be a positive finite number", None),
    ({"font_ratio": -1}, RuntimeError, "font_ratio must be a positive finite number", None),
    ({"font_ratio": 0}, RuntimeError, "font_ratio must be a positive finite number", None),
    # Narrowed to single precision: 1e-50 becomes 0 and 1e39 infinity.
    ({"font_ratio": 1e-50}, RuntimeError, "font_ratio must be a positive finite number", None),
    ({"font_ratio": 1e39}, RuntimeError, "font_ratio must be a positive finite number", None),
    ({"transparent_threshold": 1.0000001}, RuntimeError, "transparent_threshold must be between 0 and 1", None),
    ({"transparent_threshold": -0.5}, RuntimeError, "transparent_threshold must be between 0 and 1", None),
    ({"transparent_threshold": math.nan}, RuntimeError, "transparent_threshold must be between 0 and 1", None),
    ({"image": None}, TypeError, "'None' is not an instance of 'Image'", "image"),
    ({"image": b"png"}, TypeError, "'bytes' object is not an instance of 'Image'", "image"),
    ({"columns": -1}, OverflowError, "out of range integral type conversion attempted", "columns"),
    ({"columns": 2**32}, OverflowError, "out of range integral type conversion attempted", "columns"),
    ({"columns": 2**70}, OverflowError, None, "columns"),
    ({"columns": 8.0}, TypeError, None, "columns"),
    ({"font_ratio": "2"}, TypeError, None, "font_ratio"),
    ({"transparent_threshold": None}, TypeError, None, "transparent_threshold"),
    # Conversion order: columns before font_ratio.
    ({"columns": -1, "font_ratio": "x"}, OverflowError, None, "columns"),
]


@pytest.mark.parametrize("kwargs,exc,message,note", RENDER_ERRORS)
def test_render_errors(cpu, image, kwargs, exc, message, note):
    arguments = {"image": image, "columns": 4, **kwargs}
    with pytest.raises(exc) as info:
        cpu.render(**arguments)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    check_note(info.value, note)
    # The renderer stays usable.
    assert cpu.render(image, 2).columns == 2


def test_float_conversions(cpu, image):
    class Floaty:
        def __float__(self):
            return 2.0

    reference = frame_state(cpu.render(image, 3, 2.0, 1.0))
    # int, __float__ and a value that rounds to 1.0 in single precision.
    assert frame_state(cpu.render(image, 3, 2, 1)) == reference
    assert frame_state(cpu.render(image, 3, Floaty(), 1.00000001)) == reference


def test_zero_sized_and_oversized_requests(cpu):
    with pytest.raises(RuntimeError):
        cpu.render(morlu.Image.from_rgba(0, 3, b""), 2)
    tall = morlu.Image.from_rgba(1, 1, bytes(4))
    with pytest.raises(RuntimeError):
        cpu.render(tall, 2**31)


# ------------------------------------------------------------------ render_many

class Pairs(collections.abc.Sequence):
    """A sequence whose items are made on access and whose len() may lie or fail."""

    def __init__(self, items, length=None):
        self.items, self.length = items, length

    def __len__(self):
        if self.length == "fail":
            raise RuntimeError("no length")
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, index):
        if index >= len(self.items):
            raise IndexError(index)
        make = self.items[index]
        return make() if callable(make) else make


def test_render_many_matches_single_renders(images):
    pairs = [(img, columns) for img in images for columns in (1, 3, 7)]
    for max_batch_cells in (0, 5, 262144):
        renderer = morlu.Renderer("cpu", max_batch_cells)
        expected = [frame_state(renderer.render(img, columns, 1.5, 0.25)) for img, columns in pairs]
        frames = renderer.render_many(pairs, 1.5, 0.25)
        assert type(frames) is list
        assert [frame_state(f) for f in frames] == expected
        assert [frame_state(f) for f in renderer.render_many(tuple(pairs), font_ratio=1.5,
                                                             transparent_threshold=0.25)] == expected


def test_render_many_container_forms(cpu, images):
    Pair = collections.namedtuple("Pair", "image columns")
    expected = [frame_state(cpu.render(images[1], 5)), frame_state(cpu.render(images[2], 2))]
    forms = [
        [Pair(images[1], 5), Pair(images[2], 2)],
        # Items made on access: the call must hold its own references.
        Pairs([lambda: (morlu.Image.from_rgba(40, 12, gradient_rgba(40, 12)), 5),
               lambda: (morlu.Image.from_rgba(9, 30, gradient_rgba(9, 30, 128)), 2)]),
        Pairs([(images[1], 5), (images[2], 2)], length=2**62),
        Pairs([(images[1], 5), (images[2], 2)], length="fail"),
    ]
    for requests in forms:
        assert [frame_state(f) for f in cpu.render_many(requests)] == expected
    assert cpu.render_many([]) == []
    assert cpu.render_many(()) == []


RENDER_MANY_ERRORS = [
    # (requests builder, extra kwargs, exception, message or None, note)
    (lambda img: "abc", {}, TypeError, "Can't extract `str` to `Vec`", "requests"),
    (lambda img: ((img, 2) for _ in range(2)), {}, TypeError,
     "'generator' object is not an instance of 'Sequence'", "requests"),
    (lambda img: {img: 2}, {}, TypeError, "'dict' object is not an instance of 'Sequence'", "requests"),
    (lambda img: {(img, 2)}, {}, TypeError, "'set' object is not an instance of 'Sequence'", "requests"),
    (lambda img: None, {}, TypeError, "'None' is not an instance of 'Sequence'", "requests"),
    (lambda img: [[img, 2]], {}, TypeError, "'list' object is not an instance of 'tuple'", "requests"),
    (lambda img: [(img, 2), (img, 2, 3)], {}, ValueError, "expected tuple of length 2, but got tuple of length 3",
     "requests"),
    (lambda img: [(img,)], {}, ValueError, "expected tuple of length 2, but got tuple of length 1", "requests"),
    (lambda img: [(2, img)], {}, TypeError, "'int' object is not an instance of 'Image'", "requests"),
    (lambda img: [(img, -2)], {}, OverflowError, "out of range integral type conversion attempted", "requests"),
    (lambda img: [(img, "2")], {}, TypeError, None, "requests"),
    (lambda img: Pairs([(img, 2), lambda: 1 / 0]), {}, ZeroDivisionError, None, "requests"),
    # requests is converted before font_ratio.
    (lambda img: [[img, 2]], {"font_ratio": "x"}, TypeError, "'list' object is not an instance of 'tuple'",
     "requests"),
    (lambda img: [(img, 2)], {"font_ratio": "x"}, TypeError, None, "font_ratio"),
    (lambda img: [(img, 2)], {"transparent_threshold": []}, TypeError, None, "transparent_threshold"),
    # Engine failures: all or nothing.
    (lambda img: [(img, 2), (img, 3), (img, 0)], {}, RuntimeError, "columns must be greater than zero", None),
    (lambda img: [(img, 2)], {"font_ratio": -1.0}, RuntimeError, "font_ratio must be a positive finite number",
     None),
]


@pytest.mark.parametrize("build,kwargs,exc,message,note", RENDER_MANY_ERRORS)
def test_render_many_errors(cpu, image, build, kwargs, exc, message, note):
    with pytest.raises(exc) as info:
        cpu.render_many(build(image), **kwargs)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    check_note(info.value, note)
    assert len(cpu.render_many([(image, 2)])) == 1


def test_calls_keep_no_references(cpu, image):
    before = sys.getrefcount(image)
    cpu.render(image, 2)
    cpu.render_many([(image, 2)] * 3)
    for requests in ([(image, 2), (image, 0)], [(image, 2), [image, 2]], [(image, 2), (image, -1)]):
        with pytest.raises((RuntimeError, TypeError, OverflowError)):
            cpu.render_many(requests)
    with pytest.raises(TypeError):
        cpu.render_many([(image, 2)], font_ratio=None)
    del requests
    assert sys.getrefcount(image) == before


# ------------------------------------------------------------------ fallback warning

def test_auto_fallback_logs_one_warning(caplog, images):
    caplog.set_level(logging.WARNING, logger="morlu")
    renderer = morlu.Renderer("auto")
    # Nothing is rendered, so the GPU is not tried and nothing is logged.
    assert renderer.render_many([]) == []
    assert morlu_records(caplog) == []

    frame = renderer.render(images[0], 6)
    assert frame.backend == "cpu"
    records = morlu_records(caplog)
    assert len(records) == 1
    record = records[0]
    assert record.levelno == logging.WARNING
    # The text is the only argument: nothing in it is taken as a format.
    assert record.msg == FALLBACK_WARNING and not record.args
    assert frame_state(frame) == frame_state(morlu.Renderer("cpu").render(images[0], 6))

    caplog.clear()
    assert all(f.backend == "cpu" for f in renderer.render_many([(img, 3) for img in images]))
    renderer.render(images[1], 2)
    assert morlu_records(caplog) == []

    # A new renderer tries the GPU again and warns again.
    morlu.Renderer().render_many([(images[1], 2)])
    assert [r.getMessage() for r in morlu_records(caplog)] == [FALLBACK_WARNING]


def test_failed_call_logs_nothing(caplog, image):
    caplog.set_level(logging.WARNING, logger="morlu")
    renderer = morlu.Renderer()
    with pytest.raises(RuntimeError):
        renderer.render(image, 0)
    assert morlu_records(caplog) == []
    renderer.render(image, 2)
    assert len(morlu_records(caplog)) == 1


def test_cuda_backend_without_gpu(caplog, image):
    caplog.set_level(logging.WARNING, logger="morlu")
    renderer = morlu.Renderer("cuda")
    for call in (lambda: renderer.render(image, 3), lambda: renderer.render_many([(image, 3)])):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == "CUDA initialization failed"
        check_note(info.value, None)
    assert morlu_records(caplog) == []
    assert renderer.render_many([]) == []


def test_logging_exception_propagates(image):
    class Refused(Exception):
        pass

    class RaisingHandler(logging.Handler):
        calls = 0

        def handle(self, record):
            RaisingHandler.calls += 1
            raise Refused(record.getMessage())

    logger = logging.getLogger("morlu")
    handler = RaisingHandler()
    logger.addHandler(handler)
    try:
        renderer = morlu.Renderer()
        with pytest.raises(Refused) as info:
            renderer.render(image, 3)
        assert str(info.value) == FALLBACK_WARNING
        # The warning was taken out: the next call logs nothing and succeeds.
        assert renderer.render(image, 3).backend == "cpu"
        with pytest.raises(Refused):
            morlu.Renderer().render_many([(image, 3), (image, 4)])
        assert RaisingHandler.calls == 2
    finally:
        logger.removeHandler(handler)


def test_logging_imported_only_for_a_warning():
    out = run_python(
        "import sys, morlu\n"
        "print('logging' in sys.modules)\n"
        "image = morlu.Image.from_rgba(4, 4, bytes(64))\n"
        "morlu.Renderer('cpu').render(image, 2)\n"
        "morlu.Renderer('cpu').render_many([(image, 2)])\n"
        "morlu.Renderer().render_many([])\n"
        "print('logging' in sys.modules)\n"
        "import io\n"
        "sys.stderr = io.StringIO()\n"
        "morlu.Renderer().render(image, 2)\n"
        "print('logging' in sys.modules)\n")
    assert out.split() == ["False", "False", "True"]


# ------------------------------------------------------------------ threads

def test_render_releases_the_interpreter_lock(cpu):
    """With a long switch interval the main thread can only run while the
    worker gives up the lock of its own accord, which the render must do.
    The render lasts long enough (about 0.1 s) for the woken main thread to
    be scheduled; a lock held throughout fails every attempt."""
    image = morlu.Image.from_rgba(256, 256, gradient_rgba(256, 256))

    def attempt():
        state = {"started": False, "done": False}

        def work():
            state["started"] = True
            cpu.render(image, 100, 1.0)
            state["done"] = True

        worker = threading.Thread(target=work)
        worker.start()
        seen = (state["started"], state["done"])
        worker.join()
        return seen

    old = sys.getswitchinterval()
    sys.setswitchinterval(30.0)
    try:
        seen = [attempt() for _ in range(3)]
    finally:
        sys.setswitchinterval(old)
    assert (True, False) in seen


def test_shared_renderer_and_images_across_threads(images, caplog):
    caplog.set_level(logging.WARNING, logger="morlu")
    jobs = [(img, columns) for img in images for columns in (2, 5, 11)]
    shared_cpu = morlu.Renderer("cpu", 64)
    shared_auto = morlu.Renderer("auto")
    expected = [frame_state(morlu.Renderer("cpu").render(img, columns)) for img, columns in jobs]
    failures = []
    barrier = threading.Barrier(4)

    def work(worker):
        try:
            barrier.wait()
            for round_ in range(3):
                renderer = shared_auto if (worker + round_) % 2 else shared_cpu
                order = list(range(len(jobs)))[worker::1] + list(range(len(jobs)))[:worker]
                for i in order:
                    got = frame_state(renderer.render(*jobs[i]))
                    if got != expected[i]:
                        failures.append(("render", worker, i))
                frames = renderer.render_many(jobs)
                if [frame_state(f) for f in frames] != expected:
                    failures.append(("render_many", worker))
        except BaseException as error:  # noqa: B902 - reported below
            failures.append(repr(error))

    threads = [threading.Thread(target=work, args=(w,)) for w in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    # Threads may race to the first GPU failure; the warning is still rare.
    assert 1 <= len(morlu_records(caplog)) <= 4


# ------------------------------------------------------------------ signals

class Interrupted(Exception):
    pass


def test_signal_handler_interrupts_render_many_between_batches(cpu):
    """A handler that raises stops a long render_many after the batch in
    progress: its exception is raised, no frame comes back and the renderer
    goes on working. Every request is a batch of its own; the delay is
    compared with the time of the whole call, never with a fixed figure."""
    signal = pytest.importorskip("signal")
    image = morlu.Image.from_rgba(128, 128, gradient_rgba(128, 128))
    columns = 40
    batch = morlu.Renderer("cpu", max_batch_cells=1)
    start = time.monotonic()
    batch.render_many([(image, columns)])
    one_batch = time.monotonic() - start
    count = 60
    whole_call = count * one_batch
    sent = []

    def handler(signum, frame):
        raise Interrupted

    def send():
        time.sleep(3 * one_batch)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGUSR1)

    old = signal.signal(signal.SIGUSR1, handler)
    try:
        sender = threading.Thread(target=send)
        sender.start()
        with pytest.raises(Interrupted):
            batch.render_many([(image, columns)] * count)
        raised = time.monotonic()
        sender.join()
    finally:
        signal.signal(signal.SIGUSR1, old)
    assert raised - sent[0] < whole_call / 3, (raised - sent[0], whole_call)
    frames = batch.render_many([(image, columns)] * 2)
    assert [frame_state(f) for f in frames] == [frame_state(cpu.render(image, columns))] * 2


def test_keyboard_interrupt_stops_render_many_in_a_child():
    """Ctrl-C as a terminal sends it: SIGINT to a process inside render_many."""
    code = r"""
import os, signal, sys, threading, time
import morlu
image = morlu.Image.from_rgba(128, 128, bytes(range(256)) * 256)
renderer = morlu.Renderer("cpu", max_batch_cells=1)
t0 = time.monotonic(); renderer.render_many([(image, 40)]); one = time.monotonic() - t0
threading.Timer(3 * one, os.kill, (os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    renderer.render_many([(image, 40)] * 60)
except KeyboardInterrupt:
    print("interrupted", (time.monotonic() - start) < 30 * one)
"""
    assert run_python(code).split() == ["interrupted", "True"]
