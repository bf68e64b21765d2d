"""dovaruri: fast data-mining algorithms over NumPy arrays.

The algorithms live in the native module ``dovaruri._vornal``.
"""

import os as _os

# The extension runs its BLAS calls on its own threads, one call per task,
# and holds the OpenBLAS it bundles to one thread. Left to itself, that
# library starts a thread per processor as it loads, and each spins for a
# while before it sleeps, taking processors from the first call. The
# variable is set only while the extension and its libraries load; NumPy's
# BLAS, loaded before or after, keeps the user's setting.
_saved_blas_threads = _os.environ.get("OPENBLAS_NUM_THREADS")
_os.environ["OPENBLAS_NUM_THREADS"] = "1"
try:
    from dovaruri import _vornal
except ImportError:
    _here = _os.path.dirname(_os.path.abspath(__file__))
    try:
        _built = any(name.startswith("_vornal.") for name in _os.listdir(_here))
    except OSError:
        _built = True
    if _built:
        raise  # the extension is there but could not be loaded: keep the loader's own message
    # Started from a source checkout, Python finds this folder before the
    # installed package; it has the Python files but no compiled extension.
    raise ImportError(
        f"dovaruri was imported from {_here}, a source folder that holds no compiled extension "
        "(dovaruri._vornal). Install the package (pip install .) and run Python from another "
        "directory, or run it with -P (python3 -P ...) so that the current directory is not searched first.",
        name="dovaruri._vornal") from None
finally:
    if _saved_blas_threads is None:
        del _os.environ["OPENBLAS_NUM_THREADS"]
    else:
        _os.environ["OPENBLAS_NUM_THREADS"] = _saved_blas_threads
    del _saved_blas_threads

from typing import TYPE_CHECKING as _TYPE_CHECKING

from dovaruri._version import __version__  # written by the build

if _TYPE_CHECKING:
    class InternalFailure(BaseException):
        """Raised when the module's native code fails an internal assertion."""
else:
    # The module's exception class for a failed internal assertion on the
    # calling thread. The module makes it at import but holds it under no
    # name of its own; it derives from BaseException directly.
    # (Checkers that read this branch too see the class of the branch above.)
    InternalFailure = next(c for c in BaseException.__subclasses__()  # type: ignore[misc,assignment]
                           if c.__module__ == "dovaruri._vornal" and c.__name__ == "InternalFailure")

__all__ = ["InternalFailure", "_vornal"]
