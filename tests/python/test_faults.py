"""Fault containment: a C++ exception never crosses into the interpreter.

The guard, the lock release and the fault class are compiled from the
binding's sources into a small probe extension (fault_probe.cpp) that can
throw on demand, which the real module does only when an invariant breaks."""

import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

from conftest import ROOT

HERE = pathlib.Path(__file__).resolve().parent


def build_probe(out, *defines):
    compiler = shutil.which(os.environ.get("CXX", "g++")) or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    include = sysconfig.get_paths()["include"]
    if not os.path.exists(os.path.join(include, "Python.h")):
        pytest.skip(f"no Python headers for {sys.executable}")
    command = [compiler, "-std=c++2b", "-O1", "-shared", "-fPIC", "-fvisibility=hidden",
               "-DPy_LIMITED_API=0x030A0000", *defines, f"-I{include}", f"-I{ROOT / 'python'}",
               f"-I{ROOT / 'src'}", str(ROOT / "python" / "binding.cpp"), str(HERE / "fault_probe.cpp"),
               "-o", str(out)]
    built = subprocess.run(command, capture_output=True, text=True, timeout=600)
    assert built.returncode == 0, built.stderr
    return out


@pytest.fixture(scope="session")
def probe(tmp_path_factory):
    out = build_probe(tmp_path_factory.mktemp("probe") / "fault_probe.abi3.so")
    probe_spec = importlib.util.spec_from_file_location("fault_probe", out)
    module = importlib.util.module_from_spec(probe_spec)
    probe_spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("call,message", [
    ("fault", "renderer state poisoned"),
    ("fault_without_lock", "thrown while the lock was released"),
    ("poisoned_lock", "CUDA renderer lock poisoned"),
    ("status_fault", "status fault"),
])
def test_fault_becomes_base_exception(probe, call, message):
    with pytest.raises(BaseException) as info:
        try:
            getattr(probe, call)()
        except Exception:  # a fault must get past handlers for ordinary errors
            pytest.fail("fault caught as Exception")
    fault = type(info.value)
    assert not issubclass(fault, Exception)
    assert fault.__name__ == "NativeFault" and fault.__module__ == "morlu"
    assert fault.__bases__ == (BaseException,)
    assert str(info.value) == message
    assert probe.no_fault() == "fine"


def test_fault_class_made_once(probe):
    classes = set()
    for call in (probe.fault, probe.poisoned_lock, probe.fault):
        with pytest.raises(BaseException) as info:
            call()
        classes.add(type(info.value))
    assert len(classes) == 1


def test_fault_in_deallocator_is_unraisable(probe, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: seen.append((report.exc_type, str(report.exc_value))))
    bomb = probe.Bomb()
    del bomb
    assert len(seen) == 1
    exc_type, message = seen[0]
    assert exc_type.__name__ == "NativeFault" and not issubclass(exc_type, Exception)
    assert message == "fault while destroying"
    assert probe.no_fault() == "fine"


def test_fault_in_deallocator_keeps_pending_exception(probe, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: seen.append(str(report.exc_value)))
    with pytest.raises(KeyError, match="pending"):
        probe.dealloc_during_error()
    assert seen == ["fault while destroying"]


def test_out_of_memory_is_memory_error(probe):
    with pytest.raises(MemoryError):
        probe.out_of_memory()
    assert probe.no_fault() == "fine"


def test_lock_checks_stop_a_reference_dropped_without_the_lock(probe, tmp_path):
    """Without the checks the probe's misuse passes unseen; with them (as in
    sanitizer builds) the process stops at once, naming what happened."""
    probe.release_without_lock(object())
    out = build_probe(tmp_path / "fault_probe.abi3.so", "-DMORLU_LOCK_CHECKS=1")
    code = ("import importlib.util, sys\n"
            f"location = importlib.util.spec_from_file_location('fault_probe', {str(out)!r})\n"
            "probe = importlib.util.module_from_spec(location)\n"
            "location.loader.exec_module(probe)\n"
            "probe.no_fault()\n"
            "print('checked', flush=True)\n"
            "probe.release_without_lock(object())\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.stdout == "checked\n"
    assert done.returncode == -6
    assert "morlu: a Python reference released without the interpreter lock" in done.stderr
