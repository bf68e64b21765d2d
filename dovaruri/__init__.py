"""dovaruri: fast data-mining algorithms over NumPy arrays.

The algorithms live in the native module ``dovaruri._vornal``.
"""

try:
    from dovaruri import _vornal
except ImportError:
    import os as _os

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

from dovaruri._version import __version__  # written by the build

__all__ = ["_vornal"]
