"""The outlier detectors as scikit-learn estimators.

`fit` scores the rows it is given, each against the others, by the module's
detector. Most detectors have no call that scores new rows against fitted
ones: their `score_samples`, `decision_function` and `predict` answer for the
fitted rows (any array with their values) and refuse others. The local outlier
factor, the kNN outlier and the weighted kNN outlier score new rows with
``novelty=True``: the module's search over the fitted rows finds each new
row's neighbours, and the score follows from their distances as scikit-learn's
LocalOutlierFactor(novelty=True) and PyOD's KNN.decision_function compute it."""

import inspect
import textwrap
from numbers import Integral, Real
from typing import NamedTuple

import numpy as np
from sklearn.base import BaseEstimator, OutlierMixin
from sklearn.utils.metaestimators import available_if
from sklearn.utils._param_validation import Interval, RealNotInt, StrOptions
from sklearn.utils.validation import check_is_fitted

from dovaruri.estimators._base import (DISTANCE, INDEX_KINDS, LARGEST_COUNT, POSITIVE, IndexHolder, build_index,
                                       check_data, count, entry, index_kind, searched_neighbours, seeds)

# The detectors that score new rows, named where the others refuse them.
NEW_ROW_SCORERS = "LocalOutlierFactor, KNN or WeightedKNN with novelty=True"


class ModuleCall(NamedTuple):
    """How a detector calls the module."""

    # The module's function (without the precision suffix).
    function: str
    # Its arguments after the data, by the estimator's attribute names (the
    # neighbours searched, n_neighbors_, is set by fit).
    arguments: tuple[str, ...]
    # How it takes the distance: "positional", "keyword", or None (no distance).
    distance: str | None = "positional"
    # Whether it takes an index over the rows.
    searches: bool = True
    # Whether low scores mark outliers (the scores are then turned round).
    low_is_outlier: bool = False


class About(NamedTuple):
    """What a detector's docstring says of it."""

    summary: str
    # The counterparts in scikit-learn, PyOD or elsewhere.
    counterpart: str
    # The arguments of its example before contamination.
    example: str = "n_neighbors=3, "


COMMON_CONSTRAINTS = {"contamination": [Interval(Real, 0.0, 0.5, closed="right")]}
SEARCH_CONSTRAINTS = {"metric": [DISTANCE], "index": [StrOptions(set(INDEX_KINDS))]}
NEIGHBOURS = {"n_neighbors": [count(1)]}


class _Detector(OutlierMixin, BaseEstimator):
    """Fits by scoring the rows with the module's detector; the threshold
    leaves the `contamination` share of the rows above it."""

    _module_call: ModuleCall
    _about: About

    def _call(self, X):
        """The module's scores of the rows of X."""
        call = self._module_call
        args = [getattr(self, a) for a in call.arguments]
        keywords = {}
        if call.distance == "positional":
            args.append(self.metric)
        elif call.distance == "keyword":
            keywords["distance"] = self.metric
        if call.searches:
            keywords["index"] = self._make_index(X)
        return entry(call.function, X)(X, *args, **keywords)[0]

    def _make_index(self, X):
        # A linear scan's cache of k + 1 neighbours serves the detectors' lists.
        return build_index(X, index_kind(self.index, self.metric), self.metric,
                           precompute=getattr(self, "n_neighbors_", 1) + 1)

    def _check_rows(self, X):
        """Checks of the parameters against the rows, before the module's call."""
        if hasattr(self, "n_neighbors"):
            self.n_neighbors_ = searched_neighbours(self.n_neighbors, X.shape[0])

    def fit(self, X, y=None):
        """Score the rows of X and set the threshold.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The rows; float32 stays float32, other types become float64.
        y : ignored

        Returns
        -------
        self : the estimator
        """
        self._validate_params()
        X = check_data(self, X, ensure_min_samples=2)
        self._check_rows(X)
        scores = np.asarray(self._call(X), dtype=np.float64)
        self.decision_scores_ = -scores if self._module_call.low_is_outlier else scores
        self.threshold_ = float(np.percentile(self.decision_scores_, 100.0 * (1.0 - self.contamination)))
        self.offset_ = -self.threshold_
        self.labels_ = (self.decision_scores_ > self.threshold_).astype(np.int64)
        self._fit_X = X
        return self

    def _scores(self, X):
        """The outlier scores of the rows of X (larger for more outlying rows)."""
        check_is_fitted(self)
        X = check_data(self, X, reset=False)
        if X.shape != self._fit_X.shape or not np.array_equal(X, self._fit_X, equal_nan=True):
            raise ValueError(f"{type(self).__name__} scores the rows it was fitted on, each against the others, "
                             "and has no call for new rows: fit it (or call fit_predict) on the rows to score, "
                             f"or score new rows with {NEW_ROW_SCORERS}")
        return self.decision_scores_

    def score_samples(self, X):
        """The opposite of the outlier scores (the lower, the more abnormal).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The fitted rows (new rows with ``novelty=True`` where the
            estimator has it).

        Returns
        -------
        scores : ndarray of shape (n_samples,)
        """
        return -self._scores(X)

    def decision_function(self, X):
        """``score_samples(X) - offset_``: negative for the rows predicted as outliers.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            As for ``score_samples``.

        Returns
        -------
        scores : ndarray of shape (n_samples,)
        """
        return self.score_samples(X) - self.offset_

    def predict(self, X):
        """-1 for the outliers, 1 for the others.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            As for ``score_samples``.

        Returns
        -------
        labels : ndarray of shape (n_samples,), int64
        """
        return np.where(self.decision_function(X) < 0, -1, 1)


def _fit_predict_available(estimator):
    if estimator.novelty:
        raise AttributeError("fit_predict is not available when novelty=True: fit, then predict new rows "
                             "(labels_ keeps the fitted rows' labels)")
    return True


class _NewRowScorer(IndexHolder, _Detector):
    """A detector whose scores of new rows follow from their neighbours among
    the fitted rows: with ``novelty=True`` the methods score any rows, each
    against the fitted rows, by the index's search."""

    def _make_index(self, X):
        # Kept for the scores of new rows (and built again when unpickled).
        self._index = super()._make_index(X)
        return self._index

    def _scores(self, X):
        if not self.novelty:
            return super()._scores(X)
        check_is_fitted(self)
        X = check_data(self, X, reset=False).astype(self._fit_X.dtype, copy=False)
        indices, distances = self._index.knn(self._fit_X, X, self.metric, self.n_neighbors_, False)
        return self._new_scores(indices, np.asarray(distances, dtype=np.float64))

    @available_if(_fit_predict_available)
    def fit_predict(self, X, y=None):
        """``fit(X)``, then the fitted rows' labels as ``predict`` gives them
        (-1 for outliers, 1 for the others); not with ``novelty=True``, where
        ``predict`` scores rows as new ones."""
        return np.where(self.fit(X).labels_ == 1, -1, 1)



class LocalOutlierFactor(_NewRowScorer):
    _module_call = ModuleCall(function="local_outlier_factor", arguments=("n_neighbors_",))
    _about = About("Local outlier factor: a row's local density against its neighbours'.",
                   "sklearn.neighbors.LocalOutlierFactor, pyod.models.lof.LOF")
    _parameter_constraints = {**NEIGHBOURS, **SEARCH_CONSTRAINTS, "novelty": ["boolean"], **COMMON_CONSTRAINTS}

    def __init__(self, n_neighbors=20, *, metric="euclidean", index="auto", novelty=False, contamination=0.1):
        self.n_neighbors = n_neighbors
        self.metric = metric
        self.index = index
        self.novelty = novelty
        self.contamination = contamination

    def fit(self, X, y=None):
        super().fit(X, y)
        self.negative_outlier_factor_ = -self.decision_scores_
        # The fitted rows' k-distances and densities, which new rows' scores
        # read; only a novelty detector pays for the search.
        self._fitted_densities = self._fitted_rows_densities() if self.novelty else None
        return self

    fit.__doc__ = _Detector.fit.__doc__

    def _fitted_rows_densities(self):
        """(k-distance, local reachability density) of every fitted row, each
        against the others."""
        indices, distances = self._index.knn(self._fit_X, self._fit_X, self.metric, self.n_neighbors_, True)
        distances = np.asarray(distances, dtype=np.float64)
        k_distance = distances[:, -1]
        return k_distance, _densities(k_distance, indices, distances)

    def _new_scores(self, indices, distances):
        # novelty set after fit: the fitted rows' densities are found for this call.
        k_distance, fitted = self._fitted_densities or self._fitted_rows_densities()
        return (fitted[indices] / _densities(k_distance, indices, distances)[:, None]).mean(axis=1)


def _densities(k_distance, indices, distances):
    """The local reachability densities of rows with these neighbours among
    the fitted rows (whose k-distances are given), as scikit-learn computes
    them (its 1e-10 keeps duplicate rows finite)."""
    return 1.0 / (np.maximum(distances, k_distance[indices]).mean(axis=1) + 1e-10)


class LOF(LocalOutlierFactor):
    pass


class KNN(_NewRowScorer):
    _module_call = ModuleCall(function="k_nearest_neighbors_outlier", arguments=("n_neighbors_",))
    _about = About("kNN outlier: the distance to a row's k-th nearest neighbour.",
                   "pyod.models.knn.KNN : with method='largest'")
    _parameter_constraints = {**NEIGHBOURS, **SEARCH_CONSTRAINTS, "novelty": ["boolean"], **COMMON_CONSTRAINTS}

    def __init__(self, n_neighbors=5, *, metric="euclidean", index="auto", novelty=False, contamination=0.1):
        self.n_neighbors = n_neighbors
        self.metric = metric
        self.index = index
        self.novelty = novelty
        self.contamination = contamination

    def _new_scores(self, indices, distances):
        return distances[:, -1]


class WeightedKNN(KNN):
    _module_call = ModuleCall(function="weighted_knn", arguments=("n_neighbors_",))
    _about = About("Weighted kNN outlier: the sum of the distances to a row's k nearest neighbours.",
                   "pyod.models.knn.KNN : with method='mean', its scores times k")

    def _new_scores(self, indices, distances):
        return distances.sum(axis=1)


class _AngleBased(_Detector):
    def _call(self, X):
        if self.method == "fast":
            return super()._call(X)
        return entry("angle_based_outlier_detection", X)(X, self.kernel, distance=self.metric)[0]


class ABOD(_AngleBased):
    _module_call = ModuleCall(function="fast_angle_based_outlier_detection", arguments=("n_neighbors_", "kernel"),
                            distance="keyword", low_is_outlier=True)
    _about = About("Angle-based outlier detection: a low variance of the angles to other rows marks an outlier.",
                   "pyod.models.abod.ABOD")
    _parameter_constraints = {**NEIGHBOURS, "method": [StrOptions({"fast", "default"})],
                              "kernel": [StrOptions({"poly2", "poly3", "linear"})], **SEARCH_CONSTRAINTS,
                              **COMMON_CONSTRAINTS}

    def __init__(self, n_neighbors=5, *, method="fast", kernel="poly2", metric="euclidean", index="auto",
                 contamination=0.1):
        self.n_neighbors = n_neighbors
        self.method = method
        self.kernel = kernel
        self.metric = metric
        self.index = index
        self.contamination = contamination


class _Forest(_Detector):
    def _call(self, X):
        if self.max_samples == "auto":
            size = min(256, X.shape[0])
        elif isinstance(self.max_samples, float):
            size = max(2, int(self.max_samples * X.shape[0]))
        else:
            size = min(self.max_samples, X.shape[0])
        return entry("isolation_forest", X)(X, self.n_estimators, size, seeds(self.random_state, 1)[0])[0]


class IsolationForest(_Forest):
    _module_call = ModuleCall(function="isolation_forest", arguments=(), distance=None, searches=False)
    _about = About("Isolation forest: rows isolated by shorter random paths score higher.",
                   "sklearn.ensemble.IsolationForest, pyod.models.iforest.IForest", "random_state=0, ")
    _parameter_constraints = {
        "n_estimators": [count(1)],
        "max_samples": [StrOptions({"auto"}), Interval(Integral, 2, LARGEST_COUNT, closed="both"),
                        Interval(RealNotInt, 0.0, 1.0, closed="right")],
        "random_state": ["random_state"], **COMMON_CONSTRAINTS}

    def __init__(self, n_estimators=100, *, max_samples="auto", random_state=None, contamination=0.1):
        self.n_estimators = n_estimators
        self.max_samples = max_samples
        self.random_state = random_state
        self.contamination = contamination


class IForest(IsolationForest):
    pass


class _NeighbourDetector(_Detector):
    """The detectors whose only own parameter is the neighbourhood size."""

    _parameter_constraints = {**NEIGHBOURS, **SEARCH_CONSTRAINTS, **COMMON_CONSTRAINTS}

    def __init__(self, n_neighbors=20, *, metric="euclidean", index="auto", contamination=0.1):
        self.n_neighbors = n_neighbors
        self.metric = metric
        self.index = index
        self.contamination = contamination


class COF(_NeighbourDetector):
    _module_call = ModuleCall(function="connectivity_outlier_factor", arguments=("n_neighbors_",))
    _about = About("Connectivity-based outlier factor.", "pyod.models.cof.COF")


class LDOF(_NeighbourDetector):
    _module_call = ModuleCall(function="local_density_outlier_factor", arguments=("n_neighbors_",))
    _about = About("Local distance-based outlier factor.", "ELKI's LDOF")


class ODIN(_NeighbourDetector):
    _module_call = ModuleCall(function="outlier_detection_independence_neighbor", arguments=("n_neighbors_",),
                            low_is_outlier=True)
    _about = About("Outlier detection using in-degree: few reverse neighbours mark an outlier.", "ELKI's ODIN")


class LoOP(_Detector):
    _module_call = ModuleCall(function="local_outlier_probabilities", arguments=("n_neighbors_", "extent"))
    _about = About("Local outlier probabilities: a probability in [0, 1].", "PyNomaly.loop.LocalOutlierProbability")
    _parameter_constraints = {**NEIGHBOURS, "extent": [POSITIVE], **SEARCH_CONSTRAINTS, **COMMON_CONSTRAINTS}

    def __init__(self, n_neighbors=20, *, extent=3.0, metric="euclidean", index="auto", contamination=0.1):
        self.n_neighbors = n_neighbors
        self.extent = extent
        self.metric = metric
        self.index = index
        self.contamination = contamination


class INFLO(_Detector):
    _module_call = ModuleCall(function="influence_outlier", arguments=("n_neighbors_", "m"))
    _about = About("Influenced outlierness: density against the neighbours and reverse neighbours.",
                   "ELKI's INFLO")
    _parameter_constraints = {**NEIGHBOURS, "m": [POSITIVE], **SEARCH_CONSTRAINTS, **COMMON_CONSTRAINTS}

    def __init__(self, n_neighbors=20, *, m=1.0, metric="euclidean", index="auto", contamination=0.1):
        self.n_neighbors = n_neighbors
        self.m = m
        self.metric = metric
        self.index = index
        self.contamination = contamination


class SOS(_Detector):
    _module_call = ModuleCall(function="stochastic_outlier_selection", arguments=("perplexity",))
    _about = About("Stochastic outlier selection: a probability in [0, 1].", "pyod.models.sos.SOS",
                   "perplexity=2.0, ")
    _parameter_constraints = {"perplexity": [Interval(Real, 1.0, None, closed="left")], **SEARCH_CONSTRAINTS,
                              **COMMON_CONSTRAINTS}

    def __init__(self, perplexity=4.5, *, metric="euclidean", index="auto", contamination=0.1):
        self.perplexity = perplexity
        self.metric = metric
        self.index = index
        self.contamination = contamination

    def _check_rows(self, X):
        # Each row's affinities spread over the other n - 1 rows, whose
        # perplexity is at most n - 1.
        if self.perplexity >= X.shape[0]:
            raise ValueError(f"perplexity must be less than n_samples ({X.shape[0]}), got {self.perplexity!r}")


class SOD(_Detector):
    _module_call = ModuleCall(function="subspace_outlier_degree", arguments=("n_neighbors_", "alpha"))
    _about = About("Subspace outlier degree.", "pyod.models.sod.SOD")
    _parameter_constraints = {**NEIGHBOURS, "alpha": [POSITIVE], **SEARCH_CONSTRAINTS, **COMMON_CONSTRAINTS}

    def __init__(self, n_neighbors=20, *, alpha=0.8, metric="euclidean", index="auto", contamination=0.1):
        self.n_neighbors = n_neighbors
        self.alpha = alpha
        self.metric = metric
        self.index = index
        self.contamination = contamination


PARAMETERS = {
    "n_neighbors": ("int", "The neighbourhood size k; above the number of rows it warns and n_samples - 1 "
                    "neighbours are searched (``n_neighbors_``)."),
    "extent": ("float", "The lambda of LoOP: the normalisation is ``extent`` times the root mean square of the "
               "probabilistic local outlier factors."),
    "m": ("float", "The pruning threshold of INFLO (1: a row all of whose neighbours count it as theirs scores 1)."),
    "perplexity": ("float", "The perplexity of each row's affinity distribution, in [1, n_samples)."),
    "alpha": ("float", "Dimensions whose variance in the reference set is below ``alpha`` times the mean variance "
              "form the subspace."),
    "method": ('{"fast", "default"}', "Over the k nearest rows (fast), or over all pairs (O(n^3))."),
    "kernel": ('{"poly2", "poly3", "linear"}', "The angle kernel."),
    "n_estimators": ("int", "The number of trees."),
    "max_samples": ('"auto", int or float', 'The rows drawn for each tree: "auto" is min(256, n_samples), a float '
                    'in (0, 1] a share of the rows.'),
    "random_state": ("int, RandomState instance or None", "Draws the seed of the forest."),
    "metric": ("str", "A distance of the module."),
    "index": ('{"auto", "kd_tree", "vp_tree", "cover_tree", "linear_scan"}',
              'The index searched. "auto": a kd-tree for the distances it takes, a vantage-point tree for the '
              'other metrics, a linear scan with a cache of k + 1 neighbours otherwise.'),
    "novelty": ("bool", "Score new rows: ``score_samples``, ``decision_function`` and ``predict`` then take any "
                "rows and score each against the fitted rows (``fit_predict`` is then not available; "
                "``labels_`` keeps the fitted rows' labels)."),
    "contamination": ("float", "The share of the rows above the threshold, in (0, 0.5]."),
}

ATTRIBUTES = """Attributes
----------
decision_scores_ : ndarray of shape (n_samples,)
    The outlier score of each fitted row, larger for more outlying rows.
threshold_ : float
    The score above which a row is an outlier.
labels_ : ndarray of shape (n_samples,), int64
    1 for the outliers among the fitted rows, 0 for the others.
offset_ : float
    ``-threshold_``: ``decision_function`` is ``score_samples - offset_``.
n_features_in_ : int
    The number of columns seen by ``fit``."""

NEIGHBOUR_ATTRIBUTES = """n_neighbors_ : int
    The neighbours searched: ``n_neighbors``, at most n_samples - 1."""

LOF_ATTRIBUTES = """negative_outlier_factor_ : ndarray of shape (n_samples,)
    ``-decision_scores_``, scikit-learn's name of the fitted rows' scores."""

WHERE = {
    False: "``fit`` scores the rows by the module's ``{function}``, each against the others, and the "
           "methods answer for those rows only: other rows raise ValueError (score them with "
           + NEW_ROW_SCORERS + ").",
    True: "``fit`` scores the rows by the module's ``{function}``, each against the others. With "
          "``novelty=True`` the methods score any rows: the index's ``knn`` finds each row's "
          "``n_neighbors_`` nearest fitted rows, and {new}",
}
NEW_SCORES = {
    "LocalOutlierFactor": "the score is the mean of their local reachability densities over the row's, as "
                          "scikit-learn's ``LocalOutlierFactor(novelty=True).score_samples`` computes it "
                          "(turned round).",
    "KNN": "the score is the distance to the last of them, PyOD's ``KNN.decision_function``.",
    "WeightedKNN": "the score is the sum of their distances, PyOD's ``KNN(method='mean').decision_function`` "
                   "times k.",
}

EXAMPLE_ROWS = "X = np.array([[0.0, 0.0], [0.1, 1.0], [1.0, 0.2], [0.9, 1.1], [0.5, 0.6], [0.3, 0.4], [6.0, 7.0]])"


def _docstring(cls, name):
    """The docstring of a detector class from its parameters, call and counterparts."""
    about, function = cls._about, cls._module_call.function
    scorer = issubclass(cls, _NewRowScorer)
    new = next((NEW_SCORES[c.__name__] for c in cls.__mro__ if c.__name__ in NEW_SCORES), "")
    lines = [about.summary, "", textwrap.fill(WHERE[scorer].format(function=function, new=new), 76), "",
             "Parameters", "----------"]
    for param in list(inspect.signature(cls.__init__).parameters.values())[1:]:
        kind, text = PARAMETERS[param.name]
        lines += [f"{param.name} : {kind}, default={param.default!r}", textwrap.fill(text, 76, initial_indent="    ",
                                                                                   subsequent_indent="    ")]
    lines += ["", ATTRIBUTES]
    if "n_neighbors" in cls._parameter_constraints:
        lines.append(NEIGHBOUR_ATTRIBUTES)
    if issubclass(cls, LocalOutlierFactor):
        lines.append(LOF_ATTRIBUTES)
    exhaustive = '; ``angle_based_outlier_detection`` with method="default"' if issubclass(cls, _AngleBased) else ""
    # A counterpart in Python is a See Also entry; one that is not (ELKI's)
    # is said in the notes.
    python_counterpart = not about.counterpart.startswith("ELKI")
    lines += ["", "See Also", "--------", *([about.counterpart] if python_counterpart else []),
              f"dovaruri._vornal.{function}_f64 : the module's call (``_f32`` for float32 rows){exhaustive}."]
    if not python_counterpart:
        lines += ["", "Notes", "-----", f"The same detector as {about.counterpart}."]
    lines += ["", "Examples", "--------", ">>> import numpy as np", f">>> from dovaruri.estimators import {name}",
              f">>> {EXAMPLE_ROWS}", f">>> {name}({about.example}contamination=0.15).fit(X).labels_",
              "array([0, 0, 0, 0, 0, 0, 1])"]
    if scorer:
        lines += [f">>> {name}({about.example}novelty=True, contamination=0.15).fit(X).predict([[0.5, 0.5], "
                  "[5.0, 5.0]])", "array([ 1, -1])"]
    return "\n".join(lines) + "\n"


DETECTORS = {cls.__name__: cls for cls in (LocalOutlierFactor, KNN, WeightedKNN, IsolationForest, ABOD, COF, LoOP,
                                           INFLO, LDOF, ODIN, SOS, SOD, LOF, IForest)}
for _name, _cls in DETECTORS.items():
    _cls.__doc__ = _docstring(_cls, _name)
