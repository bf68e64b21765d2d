"""The licence texts of the libraries the wheel bundles, found through the
distribution that installed each library (the one whose record holds its
file): its licence files and anything under a licensing folder.

Two users:
- CMake runs `python tools/licence_files.py <library>` and installs the texts
  it prints ("name;file;name;file...") into dovaruri.libs/licenses/<name>/;
- scikit-build-core calls dynamic_metadata("license-files", ...) before the
  build: it copies the same texts of the bundled OpenBLAS and oneTBB into
  dovaruri.libs/licenses/<name>/ in the project folder (which the backend
  requires licence files to be under) and declares them, with LICENSE, as the
  distribution's licence files (License-File in the wheel's METADATA)."""

import importlib.metadata as metadata
import os
import pathlib
import shutil
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def _here(dist, f):
    return pathlib.Path(dist.locate_file(f)).resolve()


def _is_licence(f):
    return f.name.lower().startswith(("licen", "copying", "notice")) or \
        any(p.lower() in ("licenses", "licensing") for p in f.parts[:-1])


def licence_texts(library):
    """(distribution name, [licence text paths]) of the distribution that
    installed `library`, or None."""
    lib = pathlib.Path(library).resolve()
    for dist in metadata.distributions():
        files = dist.files or []
        if any(f.name == lib.name and _here(dist, f) == lib for f in files):
            return dist.metadata["Name"], [_here(dist, f) for f in files if _is_licence(f)]
    return None


def bundled_libraries():
    """The OpenBLAS and oneTBB libraries of the build environment, as
    CMakeLists.txt finds them."""
    import scipy_openblas32

    openblas = pathlib.Path(scipy_openblas32.get_lib_dir()) / scipy_openblas32.get_library(True)
    devel = metadata.distribution("tbb-devel")
    config = next(_here(devel, f).parent for f in devel.files if str(f).endswith("TBBConfig.cmake"))
    tbb = (config / ".." / ".." / ".." / "lib" / "libtbb.so.12").resolve()
    return [openblas, tbb]


def dynamic_metadata(field, settings=None):
    if field != "license-files":
        raise RuntimeError(f"licence_files provides license-files, not {field}")
    declared = ["LICENSE"]
    target = ROOT / "dovaruri.libs" / "licenses"
    shutil.rmtree(target, ignore_errors=True)
    for library in bundled_libraries():
        found = licence_texts(library)
        if found is None:
            raise RuntimeError(f"no installed distribution holds {library}")
        name, texts = found
        for text in texts:
            copy = target / name / text.name
            copy.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(text, copy)
            declared.append(copy.relative_to(ROOT).as_posix())
    return declared


def get_requires_for_dynamic_metadata(settings=None):
    return []


if __name__ == "__main__":
    found = licence_texts(sys.argv[1])
    if found:
        name, texts = found
        print(";".join(f"{name};{text}" for text in texts))
