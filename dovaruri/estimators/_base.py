"""What the estimators share: input conversion, the precision suffix, seeds
drawn from a random_state, option names, and the search indexes the
density-based families and the detectors take."""

import warnings
from numbers import Integral, Real

import numpy as np
from sklearn.utils import check_random_state
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import validate_data

from dovaruri import _vornal
from dovaruri._index_distances import DISTANCES, INDEX_DISTANCES

# float32 stays float32 and everything else becomes float64, as
# scikit-learn's own estimators convert.
FLOATS = [np.float64, np.float32]

# The module's index builds by kind; which distances each takes is the
# module's own table, generated from it into dovaruri/_index_distances.py.
BUILDS = {"kd_tree": "build_kd_tree", "vp_tree": "build_vp_tree", "cover_tree": "build_cover_tree",
          "linear_scan": "build_linear_scan"}
INDEX_KINDS = ("auto",) + tuple(BUILDS)
# "auto" takes the first kind in this order whose build takes the distance.
AUTO_ORDER = ("kd_tree", "vp_tree", "linear_scan")
# The distances the trees take: those that hold the triangle inequality.
METRICS = INDEX_DISTANCES["vp_tree"]

# The largest count a parameter takes: the module's counts are unsigned
# integers, and a larger value would surface as an OverflowError naming the
# module's argument instead of the estimator's.
LARGEST_COUNT = np.iinfo(np.int32).max


def count(low=1):
    """The constraint of an int parameter of at least `low`."""
    return Interval(Integral, low, LARGEST_COUNT, closed="both")


NON_NEGATIVE = Interval(Real, 0, None, closed="left")
POSITIVE = Interval(Real, 0, None, closed="neither")


class Names(StrOptions):
    """A str among `options`, matched without regard to case as the module
    matches its option names."""

    def is_satisfied_by(self, val):
        return isinstance(val, str) and val.lower() in self.options


# The `metric` of the estimators that search: a distance of the module.
DISTANCE = Names(set(DISTANCES))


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
    return next(kind for kind in AUTO_ORDER if metric.lower() in INDEX_DISTANCES[kind])


def build_index(X, kind, metric, precompute=1, seed=None):
    """A SearchIndex of `kind` over X built for `metric`. A linear scan gets a
    neighbour cache of `precompute` neighbours (the families that search every
    point's neighbourhood need one; its size changes the time, never the
    answer)."""
    build = entry(BUILDS[kind], X)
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


def searched_neighbours(n_neighbors, n):
    """The neighbours searched for n_neighbors over n rows, as scikit-learn's
    LocalOutlierFactor takes it: at most n - 1, with its warning when
    n_neighbors is above the number of rows."""
    if n_neighbors > n:
        warnings.warn(f"n_neighbors ({n_neighbors}) is greater than the total number of samples ({n}). "
                      "n_neighbors will be set to (n_samples - 1) for estimation.")
    return max(1, min(n_neighbors, n - 1))
