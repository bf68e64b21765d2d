"""dovaruri: fast data-mining algorithms over NumPy arrays.

The algorithms live in the native module ``dovaruri._vornal``.
"""

from dovaruri import _vornal

__all__ = ["_vornal"]
