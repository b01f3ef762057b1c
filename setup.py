"""Builds the extension with the project's CMake build and packages the one
morlu.abi3.so it produces as a cp310-abi3 wheel.

Set MORLU_BUILD_DIR to reuse an existing CMake build directory (the tests do,
so the wheel does not compile everything a second time)."""
import os
import shutil
import subprocess
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = Path(os.environ.get("MORLU_BUILD_DIR") or Path(self.build_temp).resolve() / "cmake")
        if not (build_dir / "CMakeCache.txt").exists():
            subprocess.check_call([
                "cmake", "-S", str(ROOT), "-B", str(build_dir),
                "-DCMAKE_BUILD_TYPE=Release", "-DMORLU_TESTS=OFF", "-DMORLU_BENCH=OFF",
            ])
        subprocess.check_call([
            "cmake", "--build", str(build_dir), "--target", "morlu_python",
            "-j", str(os.cpu_count() or 1),
        ])
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(build_dir / "python" / "morlu.abi3.so", target)


setup(
    ext_modules=[Extension("morlu", sources=[], py_limited_api=True)],
    cmdclass={"build_ext": CMakeBuild},
    options={"bdist_wheel": {"py_limited_api": "cp310"}},
)
