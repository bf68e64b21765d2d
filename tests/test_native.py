"""Runs the native core tests: the program vornal_native_tests, which the
project's CMake build links from tests/native/*.cpp and the same core objects
as the module (src/ compiles once, with the module's options, for both).

The program comes from a build that already made it:
- a module staged by tools/dev-build (build/stage) or tools/sanitize
  (build/sanitize-stage) is tested with the program of that build directory
  (build/dev, build/sanitize), brought up to date first;
- otherwise `pip install .` left the program in the wheel's build directory
  (build/<wheel tag>); it is used when it is newer than every source, and it
  runs on the installed package's bundled libraries (the build environment
  that linked it is gone).
Only when neither applies is the program built here, in tests/.native_build,
by the same CMake project.
"""

import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build"
OWN_BUILD = ROOT / "tests" / ".native_build"
PROGRAM = "vornal_native_tests"

# Staged trees of the development tools and the build directories they come from.
STAGED_FROM = {"stage": "dev", "sanitize-stage": "sanitize"}


def _package_dir():
    """Directory of the dovaruri package the other tests import, or None."""
    try:
        spec = importlib.util.find_spec("dovaruri._vornal")
    except ImportError:
        return None
    if spec is None or spec.origin is None:
        return None
    return Path(spec.origin).resolve().parent


def _newest_source():
    inputs = [ROOT / "CMakeLists.txt"]
    inputs += [p for d in (ROOT / "src", ROOT / "tests" / "native") for p in d.rglob("*") if p.is_file()]
    return max(p.stat().st_mtime for p in inputs)


def _jobs():
    return str(len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1)


def _cmake_build(build_dir):
    # As in tools/dev-build: a compiler cache then serves the objects of other
    # build directories and checkouts. The build tools run without the
    # sanitizer runtimes that tools/sanitize preloads for the tests.
    env = dict(os.environ, CCACHE_BASEDIR=os.environ.get("CCACHE_BASEDIR", str(ROOT.parent)))
    env.pop("LD_PRELOAD", None)
    subprocess.run(["cmake", "--build", str(build_dir), "--target", PROGRAM, "--parallel", _jobs()],
                   check=True, env=env)
    return build_dir / PROGRAM


def _development_program(package):
    for stage, build in STAGED_FROM.items():
        if package.is_relative_to(BUILD / stage) and (BUILD / build / "CMakeCache.txt").is_file():
            return _cmake_build(BUILD / build)
    return None


def _wheel_build_program():
    """The program of the newest wheel build for this interpreter, if built after every source change."""
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}-"
    programs = [p for p in BUILD.glob(f"{tag}*/{PROGRAM}") if p.is_file()]
    if not programs:
        return None
    newest = max(programs, key=lambda p: p.stat().st_mtime)
    return newest if newest.stat().st_mtime >= _newest_source() else None


def _own_program():
    if shutil.which("cmake") is None:
        pytest.skip("no cmake to build the native test program")
    if not (OWN_BUILD / "CMakeCache.txt").is_file():
        configure = ["cmake", "-S", str(ROOT), "-B", str(OWN_BUILD), "-DCMAKE_BUILD_TYPE=Release",
                     f"-DPython_EXECUTABLE={sys.executable}"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        if shutil.which("ccache"):
            configure.append("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache")
        subprocess.run(configure, check=True)
    return _cmake_build(OWN_BUILD)


@pytest.fixture(scope="session")
def native_program():
    """The program's path and the environment to run it in."""
    env = dict(os.environ)
    package = _package_dir()
    if package is not None:
        program = _development_program(package)
        if program is not None:
            return program, env
        libs = package.parent / "dovaruri.libs"
        program = _wheel_build_program()
        if program is not None and libs.is_dir():
            env["LD_LIBRARY_PATH"] = os.pathsep.join(filter(None, [str(libs), env.get("LD_LIBRARY_PATH")]))
            return program, env
    return _own_program(), env


def test_native_core(native_program):
    program, env = native_program
    proc = subprocess.run([str(program)], capture_output=True, text=True, env=env)
    sys.stdout.write(proc.stdout)
    sys.stderr.write(proc.stderr)
    assert proc.returncode == 0, proc.stdout + proc.stderr
