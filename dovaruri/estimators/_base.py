"""What the estimators share: input conversion, the precision suffix, seeds
drawn from a random_state, option names, and the search indexes the
density-based families and the detectors take."""

import numpy as np
from sklearn.utils import check_random_state
from sklearn.utils.validation import validate_data

from dovaruri import _vornal

# float32 stays float32 and everything else becomes float64, as
# scikit-learn's own estimators convert.
FLOATS = [np.float64, np.float32]

# Distances each index kind accepts at build.
KD_TREE_DISTANCES = frozenset({"euclidean", "l2", "sqeuclidean", "squared_euclidean", "manhattan",
                               "cityblock", "l1"})
METRICS = frozenset({"euclidean", "l2", "manhattan", "cityblock", "l1", "chebyshev", "chessboard",
                     "linf", "arccosine", "angular", "canberra", "clark"})
INDEX_KINDS = ("auto", "kd_tree", "vp_tree", "cover_tree", "linear_scan")


def check_data(estimator, X, reset=True, **kwargs):
    """X as an array the module's entries take (C order not needed: the
    module reads any layout), with scikit-learn's checks and messages."""
    return validate_data(estimator, X, dtype=FLOATS, reset=reset, **kwargs)


def entry(name, X):
    """The module's function `name` for the precision of X."""
    return getattr(_vornal, f"{name}_{'f32' if X.dtype == np.float32 else 'f64'}")


def seeds(random_state, count):
    """`count` seeds of the module's random choices, drawn from random_state."""
    return check_random_state(random_state).randint(np.iinfo(np.int32).max, size=count).tolist()


def choose(kind, value, names):
    """value when it is one of names, else ValueError listing them."""
    if not isinstance(value, str) or value not in names:
        raise ValueError(f"{kind}={value!r} is not supported; expected one of {', '.join(map(repr, names))}")
    return value


def check_count(name, value, low=1, high=None):
    """An int parameter in [low, high], with a ValueError naming it."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < low or (
            high is not None and value > high):
        bound = f"an int >= {low}" if high is None else f"an int in [{low}, {high}]"
        raise ValueError(f"{name} must be {bound}, got {value!r}")
    return int(value)


def index_kind(index, metric):
    """The index kind `index` names, or for "auto" the fastest kind that
    takes `metric`: a kd-tree, a vantage-point tree for the other metrics, and
    a linear scan with a neighbour cache for distances that are not metrics."""
    choose("index", index, INDEX_KINDS)
    if index != "auto":
        return index
    name = metric.lower()
    if name in KD_TREE_DISTANCES:
        return "kd_tree"
    return "vp_tree" if name in METRICS else "linear_scan"


def build_index(X, kind, metric, precompute=1, seed=None):
    """A SearchIndex of `kind` over X built for `metric`. A linear scan gets a
    neighbour cache of `precompute` neighbours (the families that search every
    point's neighbourhood need one; its size changes the time, never the
    answer)."""
    build = entry(f"build_{kind}", X)
    if kind == "linear_scan":
        return build(X, metric, precompute=precompute)
    if kind in ("vp_tree", "cover_tree"):
        return build(X, metric, seed=seed)
    return build(X, metric)


class IndexHolder:
    """Mixin of the estimators that keep a SearchIndex over their fitted rows:
    the index is left out of the pickle and built again from the kept rows."""

    def __getstate__(self):
        state = dict(super().__getstate__())  # a copy: the object's own dict may come back
        state.pop("_index", None)
        return state

    def __setstate__(self, state):
        super().__setstate__(state)
        if "_fit_X" in state:
            self._index = self._make_index(self._fit_X)
