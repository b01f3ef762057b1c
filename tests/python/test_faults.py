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


@pytest.fixture(scope="session")
def probe(tmp_path_factory):
    compiler = shutil.which(os.environ.get("CXX", "g++")) or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    include = sysconfig.get_paths()["include"]
    if not os.path.exists(os.path.join(include, "Python.h")):
        pytest.skip(f"no Python headers for {sys.executable}")
    out = tmp_path_factory.mktemp("probe") / "fault_probe.abi3.so"
    command = [compiler, "-std=c++2b", "-O1", "-shared", "-fPIC", "-fvisibility=hidden",
               "-DPy_LIMITED_API=0x030A0000", f"-I{include}", f"-I{ROOT / 'python'}", f"-I{ROOT / 'src'}",
               str(ROOT / "python" / "binding.cpp"), str(HERE / "fault_probe.cpp"), "-o", str(out)]
    built = subprocess.run(command, capture_output=True, text=True, timeout=600)
    assert built.returncode == 0, built.stderr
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
