"""Builds the native core tests (tests/native/*.cpp with the core sources of
src/) into one program with the system compiler and runs it.

The core under src/ never includes Python or NumPy headers, so it compiles
and runs here without the extension. Object files are cached in
tests/.native_build and rebuilt when a source or any header is newer.
"""

import os
import shutil
import subprocess
import sys
import sysconfig
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
NATIVE = ROOT / "tests" / "native"
BUILD = ROOT / "tests" / ".native_build"

FLAGS = ["-std=c++20", "-O2", "-ffp-contract=off", "-fno-fast-math", "-Wall", "-pthread"]


def _tbb_paths():
    """Include and library directories of the oneTBB wheels, when installed."""
    try:
        from importlib import metadata
    except ImportError:  # pragma: no cover
        return [], []
    inc, lib = [], []
    for dist_name in ("tbb-devel", "tbb"):
        try:
            dist = metadata.distribution(dist_name)
        except metadata.PackageNotFoundError:
            continue
        for f in dist.files or []:
            s = str(f)
            if s.endswith("include/tbb/tbb.h"):
                inc.append(str(Path(dist.locate_file(f)).resolve().parents[1]))
            if s.endswith("libtbb.so.12"):
                lib.append(str(Path(dist.locate_file(f)).resolve().parent))
    return inc, lib


def _openblas_paths():
    """Include directory, library directory and file name of the scipy-openblas32 wheel."""
    try:
        import scipy_openblas32 as ob
    except ImportError:  # pragma: no cover
        return [], [], None
    return [ob.get_include_dir()], [ob.get_lib_dir()], ob.get_library(True)


def _sources():
    core = sorted(p for p in SRC.rglob("*.cpp"))
    tests = sorted(NATIVE.glob("*.cpp"))
    return core + tests


def _newest_header():
    stamps = [p.stat().st_mtime for p in list(SRC.rglob("*.hpp")) + list(NATIVE.glob("*.hpp"))]
    return max(stamps, default=0.0)


@pytest.fixture(scope="session")
def native_program():
    cxx = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        pytest.skip("no C++ compiler")
    tbb_inc, tbb_lib = _tbb_paths()
    blas_inc, blas_lib, blas_name = _openblas_paths()
    includes = ["-I", str(SRC), "-I", str(NATIVE)] + [a for d in tbb_inc + blas_inc for a in ("-I", d)]
    BUILD.mkdir(exist_ok=True)
    header_time = _newest_header()
    objects, stale = [], []
    for src in _sources():
        rel = src.relative_to(ROOT)
        obj = BUILD / (str(rel).replace(os.sep, "__") + ".o")
        if not obj.exists() or obj.stat().st_mtime < max(src.stat().st_mtime, header_time):
            stale.append((src, obj))
        objects.append(str(obj))

    def compile_one(job):
        src, obj = job
        subprocess.run([cxx, *FLAGS, *includes, "-c", str(src), "-o", str(obj)], check=True)

    with ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        list(pool.map(compile_one, stale))
    exe = BUILD / "native_tests"
    libs = [a for d in tbb_lib for a in ("-L", d, f"-Wl,-rpath,{d}")]
    if tbb_lib:
        libs.append("-l:libtbb.so.12")
    libs += [a for d in blas_lib for a in ("-L", d, f"-Wl,-rpath,{d}")]
    if blas_name:
        libs.append(f"-l:{blas_name}")
    subprocess.run([cxx, *FLAGS, *objects, "-o", str(exe), *libs], check=True)
    return exe


def test_native_core(native_program):
    proc = subprocess.run([str(native_program)], capture_output=True, text=True)
    sys.stdout.write(proc.stdout)
    sys.stderr.write(proc.stderr)
    assert proc.returncode == 0, proc.stdout + proc.stderr
