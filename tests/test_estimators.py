"""The scikit-learn interface: scikit-learn's own estimator checks, results
equal to the module's calls, labels equal to scikit-learn's estimators where
the definitions match, and the estimators inside scikit-learn's tools."""

import doctest
import inspect
import math
import os
import pickle
import site
import subprocess
import sys
import warnings

import numpy as np
import scipy.sparse as sp
import pytest

pytest.importorskip("sklearn")

from scipy.cluster.hierarchy import fcluster  # noqa: E402
from scipy.spatial.distance import pdist, squareform  # noqa: E402
from sklearn import cluster, datasets, neighbors  # noqa: E402
from sklearn.base import clone  # noqa: E402
from sklearn.model_selection import GridSearchCV  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402
from sklearn.utils._param_validation import InvalidParameterError  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

from dovaruri import _vornal as vn  # noqa: E402
from dovaruri import estimators as est  # noqa: E402
from dovaruri.estimators._outliers import _Detector  # noqa: E402

from data import suffix  # noqa: E402

# The detectors score the rows they are fitted on against each other; but for
# the three that score new rows with novelty=True, the module has no call that
# scores other rows, so the methods refuse them.
NO_NEW_ROWS = "the module scores only the fitted rows, each against the others"
DETECTOR_FAILURES = {
    "check_methods_subset_invariance": NO_NEW_ROWS,
    "check_methods_sample_order_invariance": NO_NEW_ROWS,
    "check_fit_idempotent": NO_NEW_ROWS,
}
# scikit-learn's clustering check hands feature rows to every estimator, also
# to one whose input is a square dissimilarity matrix.
PRECOMPUTED_FAILURES = {"check_clustering": "fits feature rows where metric='precomputed' takes a square matrix"}


def expected_failures(estimator):
    if isinstance(estimator, _Detector) and not getattr(estimator, "novelty", False):
        return DETECTOR_FAILURES
    return PRECOMPUTED_FAILURES if getattr(estimator, "metric", None) == "precomputed" else {}


ESTIMATORS = [getattr(est, name)() for name in est.__all__] + [
    est.KMeans(algorithm="hamerly", init="random"),
    est.SphericalKMeans(algorithm="simp_elkan"),
    est.KMedoids(metric="precomputed", method="alternating", init="build"),
    est.AgglomerativeClustering(linkage="single", algorithm="boruvka_searchers"),
    est.AgglomerativeClustering(linkage="minimax", algorithm="set_anderberg"),
    est.OPTICS(cluster_method="dbscan", max_eps=2.0),
    est.HDBSCAN(algorithm="prim"),
    est.GaussianMixture(covariance_type="diag", n_init=2),
    est.NearestNeighbors(algorithm="brute", metric="cosine"),
    est.ABOD(method="default"),
    # Scikit-learn's checks with no expected failure: these score new rows.
    est.LocalOutlierFactor(novelty=True),
    est.KNN(novelty=True),
    est.WeightedKNN(novelty=True, metric="manhattan"),
]


@parametrize_with_checks(ESTIMATORS, expected_failed_checks=expected_failures)
def test_scikit_learn_checks(estimator, check):
    check(estimator)


def blobs(n=240, d=3, k=4, seed=0, dtype=np.float64):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-8, 8, size=(k, d))
    return (centres[rng.integers(0, k, n)] + rng.normal(size=(n, d))).astype(dtype)


def seed_of(random_state, start=0):
    """The seed of start `start` drawn from an int random_state."""
    return int(np.random.RandomState(random_state).randint(np.iinfo(np.int32).max, size=start + 1)[start])


# (estimator, the module's call over the same rows, the fitted attributes it gives)
def _kmeans(X, name):
    return getattr(vn, f"{name}_{suffix(X)}")(X, vn.KMeansParams(4, 300, 1e-4, seed_of(3), "kmeans++"))[:2]


def _knn_index(X):
    return getattr(vn, f"build_kd_tree_{suffix(X)}")(X, "euclidean")


RAW = {
    "kmeans-lloyd": (est.KMeans(4, n_init=1, random_state=3), lambda X: _kmeans(X, "lloyd"),
                     ("cluster_centers_", "labels_")),
    "kmeans-shallot": (est.KMeans(4, n_init=1, algorithm="shallot", random_state=3), lambda X: _kmeans(X, "shallot"),
                       ("cluster_centers_", "labels_")),
    "spherical": (est.SphericalKMeans(4, algorithm="hamerly", random_state=3),
                  lambda X: getattr(vn, f"spherical_hamerly_{suffix(X)}")(
                      X, vn.KMeansParams(4, 300, 1e-4, seed_of(3), "kmeans++"))[:2],
                  ("cluster_centers_", "labels_")),
    "kmedoids": (est.KMedoids(4, init="first", method="fastermsc"),
                 lambda X: (lambda r: (r[0], r[1].astype(np.int64), r[2].astype(np.int64)))(
                     getattr(vn, f"_fastermsc_{suffix(X)}")(
                         getattr(vn, f"_compute_pairwise_distances_condensed_{suffix(X)}")(X, "euclidean"),
                         np.arange(4, dtype=np.uint64), 300)),
                 ("loss_", "labels_", "medoid_indices_")),
    "agglomerative": (est.AgglomerativeClustering(4, linkage="average", algorithm="anderberg"),
                      lambda X: (lambda h: (h.to_scipy_linkage(), h.cut_by_number_of_clusters(4)))(
                          getattr(vn, f"anderberg_{suffix(X)}")(X, "average", "euclidean")),
                      ("linkage_matrix_", "labels_")),
    "dbscan": (est.DBSCAN(1.0, min_samples=6),
               lambda X: (getattr(vn, f"dbscan_{suffix(X)}")(X, 1.0, 6, "euclidean", index=_knn_index(X)),),
               ("labels_",)),
    "optics": (est.OPTICS(min_samples=6, xi=0.1),
               lambda X: (lambda r: (r.extract_xi(0.1, 6), r.ordering(), r.reachability()))(
                   getattr(vn, f"optics_{suffix(X)}")(X, np.inf, 6, "euclidean", index=_knn_index(X))),
               ("labels_", "ordering_", "reachability_")),
    "hdbscan": (est.HDBSCAN(8, min_samples=4, algorithm="heap_of_searchers", index="cover_tree"),
                lambda X: (lambda r: (r["glosh"], np.sort(r["hierarchy"]["nodes"][1]["members"])))(
                    getattr(vn, f"heap_of_searchers_hdbscan_{suffix(X)}")(
                        X, 4, distance="euclidean", index=getattr(vn, f"build_cover_tree_{suffix(X)}")(
                            X, "euclidean")).extract_hdbscan(8, False)),
                ("outlier_scores_", lambda e: np.flatnonzero(e.labels_ == 0))),
    "neighbours": (est.NearestNeighbors(n_neighbors=4, algorithm="vp_tree", metric="manhattan"),
                   lambda X: getattr(vn, f"build_vp_tree_{suffix(X)}")(X, "manhattan").knn(
                       X, X, "manhattan", 4, True)[::-1],
                   (lambda e: e.kneighbors(),)),
    "lof": (est.LOF(10), lambda X: (getattr(vn, f"local_outlier_factor_{suffix(X)}")(
        X, 10, "euclidean", index=_knn_index(X))[0],), ("decision_scores_",)),
    "odin": (est.ODIN(10, metric="canberra"),
             lambda X: (-getattr(vn, f"outlier_detection_independence_neighbor_{suffix(X)}")(
                 X, 10, "canberra", index=getattr(vn, f"build_vp_tree_{suffix(X)}")(X, "canberra"))[0],),
             ("decision_scores_",)),
    "iforest": (est.IForest(n_estimators=30, random_state=2),
                lambda X: (getattr(vn, f"isolation_forest_{suffix(X)}")(X, 30, 240, seed_of(2))[0],),
                ("decision_scores_",)),
}


def _values(fitted, attributes):
    out = []
    for a in attributes:
        value = a(fitted) if callable(a) else getattr(fitted, a)
        out.extend(value if isinstance(value, tuple) else (value,))
    return out


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("case", RAW)
def test_results_equal_the_module_calls(case, dtype):
    estimator, raw, attributes = RAW[case]
    X = blobs(dtype=dtype)
    fitted = clone(estimator).fit(X)
    got, expected = _values(fitted, attributes), raw(X)
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        g, e = np.asarray(g), np.asarray(e)
        # Scores and linkage matrices are widened to float64, exactly.
        assert np.array_equal(g, e.astype(g.dtype), equal_nan=True), case
    if getattr(fitted, "cluster_centers_", None) is not None:
        assert fitted.cluster_centers_.dtype == dtype


def test_starts_keep_the_best_objective():
    X = blobs(seed=4)
    fitted = est.KMeans(6, init="random", n_init=4, algorithm="elkan", random_state=9).fit(X)
    inertias = []
    for start in range(4):
        centres, labels, *_ = vn.elkan_f64(X, vn.KMeansParams(6, 300, 1e-4, seed_of(9, start), "random"))
        inertias.append(((X - centres[labels]) ** 2).sum())
    assert fitted.inertia_ == pytest.approx(min(inertias), rel=1e-12)


def test_kmedoids_precomputed_takes_a_square_matrix():
    # A square matrix built from SciPy's condensed order gives the medoids and
    # loss of the rows themselves; its lower triangle is what the searches read.
    X = blobs(seed=2)
    by_rows = est.KMedoids(4, init="build", method="pam").fit(X)
    square = squareform(pdist(X))
    by_matrix = est.KMedoids(4, init="build", method="pam", metric="precomputed").fit(square)
    assert np.array_equal(by_rows.medoid_indices_, by_matrix.medoid_indices_)
    assert by_matrix.loss_ == pytest.approx(square[:, by_matrix.medoid_indices_].min(axis=1).sum(), rel=1e-12)
    assert by_matrix.cluster_centers_ is None
    assert np.array_equal(by_matrix.predict(square[:10]), by_matrix.labels_[:10])
    integers = est.KMedoids(4, init="build", metric="precomputed").fit(np.rint(square * 100).astype(np.int32))
    assert isinstance(integers.loss_, int)
    with pytest.raises(ValueError, match="square"):
        est.KMedoids(4, metric="precomputed").fit(square[:, :50])


def test_predict_and_transform_of_new_rows():
    X = blobs(seed=6)
    fitted = est.KMeans(4, random_state=0, tol=0.0).fit(X)
    new = blobs(n=30, seed=7)
    squared = ((new[:, None, :] - fitted.cluster_centers_) ** 2).sum(axis=2)
    assert np.array_equal(fitted.predict(new), squared.argmin(axis=1))
    assert np.allclose(fitted.transform(new), np.sqrt(squared))
    assert np.array_equal(fitted.predict(X), fitted.labels_)
    medoids = est.KMedoids(4, metric="manhattan", random_state=0).fit(X)
    to_medoids = np.abs(new[:, None, :] - medoids.cluster_centers_).sum(axis=2)
    assert np.array_equal(medoids.predict(new), to_medoids.argmin(axis=1))


def first_appearance(labels):
    """labels renumbered 0, 1, ... in order of first appearance."""
    values, first, inverse = np.unique(labels, return_index=True, return_inverse=True)
    return np.argsort(np.argsort(first))[inverse]


def _standardized(load):
    return StandardScaler().fit_transform(load().data)


BUNDLED = {"iris": datasets.load_iris, "wine": datasets.load_wine, "breast_cancer": datasets.load_breast_cancer,
           "digits": datasets.load_digits}


@pytest.mark.parametrize("name", BUNDLED)
def test_labels_equal_scikit_learn(name):
    X = _standardized(BUNDLED[name])
    start = X[:21:7]
    assert np.array_equal(est.KMeans(3, init=start, tol=0.0).fit(X).labels_,
                          cluster.KMeans(3, init=start, n_init=1, tol=0.0).fit(X).labels_)
    eps = {"iris": 0.8, "wine": 2.3, "breast_cancer": 3.0, "digits": 4.5}[name]
    peer = cluster.DBSCAN(eps=eps, min_samples=5).fit(X)
    ours = est.DBSCAN(eps, min_samples=5).fit(X)
    assert np.array_equal(ours.labels_, peer.labels_)
    assert np.array_equal(ours.core_sample_indices_, peer.core_sample_indices_)
    assert np.array_equal(ours.components_, peer.components_)
    # The parallel run: the same core rows and clusters of core rows; border
    # rows may join another of their clusters (3 rows of load_digits do).
    parallel = est.DBSCAN(eps, min_samples=5, algorithm="parallel_dbscan").fit(X)
    assert np.array_equal(parallel.core_sample_indices_, peer.core_sample_indices_)
    core = peer.core_sample_indices_
    assert np.array_equal(first_appearance(parallel.labels_[core]), first_appearance(peer.labels_[core]))
    moved = np.flatnonzero(parallel.labels_ != peer.labels_)
    assert len(moved) == (3 if name == "digits" else 0) and not np.isin(moved, core).any()
    assert (parallel.labels_[moved] >= 0).all()
    for linkage in ("ward", "complete", "average", "single"):
        ours = est.AgglomerativeClustering(4, linkage=linkage).fit(X)
        theirs = cluster.AgglomerativeClustering(4, linkage=linkage).fit(X).labels_
        # The same partition (our clusters are numbered in order of first
        # appearance), and SciPy cuts the linkage matrix into it too.
        assert np.array_equal(ours.labels_, first_appearance(theirs)), linkage
        assert np.array_equal(ours.labels_, first_appearance(fcluster(ours.linkage_matrix_, 4, "maxclust")))
    lof, peer_lof = est.LocalOutlierFactor(20).fit(X), neighbors.LocalOutlierFactor(20).fit(X)
    assert np.allclose(lof.negative_outlier_factor_, peer_lof.negative_outlier_factor_)
    assert lof.n_neighbors_ == peer_lof.n_neighbors_
    distances, indices = est.NearestNeighbors(n_neighbors=5).fit(X).kneighbors(X[:40])
    peer = neighbors.NearestNeighbors(n_neighbors=5).fit(X).kneighbors(X[:40])
    assert np.allclose(distances, peer[0], atol=1e-6)


@pytest.mark.parametrize("name", ["wine", "breast_cancer"])
def test_detector_labels_equal_pyod(name):
    knn = pytest.importorskip("pyod.models.knn")
    X = _standardized(BUNDLED[name])
    ours, theirs = est.KNN(5, contamination=0.08).fit(X), knn.KNN(n_neighbors=5, contamination=0.08).fit(X)
    assert np.allclose(ours.decision_scores_, theirs.decision_scores_)
    assert np.array_equal(ours.labels_, theirs.labels_)


@pytest.mark.parametrize("name", ["iris", "wine"])
def test_optics_order_equals_scikit_learn(name):
    # Tie-free rows (on the other sets equal distances reorder the plot).
    X = _standardized(BUNDLED[name])
    ours, theirs = est.OPTICS(min_samples=5).fit(X), cluster.OPTICS(min_samples=5).fit(X)
    assert np.array_equal(ours.ordering_, theirs.ordering_)
    assert np.allclose(ours.reachability_, theirs.reachability_)
    assert np.allclose(ours.core_distances_, theirs.core_distances_)
    # The module's Xi labels are not scikit-learn's (as the docstring says of
    # wine); scikit-learn's Xi over the fitted arrays gives its labels.
    if name == "wine":
        assert (ours.labels_.max() + 1, (ours.labels_ < 0).sum()) == (6, 0)
        assert (theirs.labels_.max() + 1, (theirs.labels_ < 0).sum()) == (4, 154)
    labels, _ = cluster.cluster_optics_xi(reachability=ours.reachability_, predecessor=ours.predecessor_,
                                          ordering=ours.ordering_, min_samples=5, xi=0.05)
    assert np.array_equal(labels, theirs.labels_)


@pytest.mark.parametrize("name", ["iris", "breast_cancer"])
def test_hdbscan_labels_equal_scikit_learn(name):
    X = _standardized(BUNDLED[name])
    assert np.array_equal(est.HDBSCAN(10).fit(X).labels_, cluster.HDBSCAN(10, copy=True).fit(X).labels_)


def test_pipeline_grid_search_clone():
    X = _standardized(datasets.load_iris)
    pipe = make_pipeline(StandardScaler(), est.KMeans(3, random_state=0))
    assert np.array_equal(pipe.fit_predict(X), pipe[-1].labels_)
    search = GridSearchCV(make_pipeline(StandardScaler(), est.KMeans(random_state=0)),
                          {"kmeans__n_clusters": [2, 3, 4]}, cv=3).fit(X)
    # The score is minus the inertia, which falls as clusters are added.
    assert search.best_params_ == {"kmeans__n_clusters": 4}
    copy = clone(est.HDBSCAN(7, algorithm="restarting_search"))
    assert copy.get_params() == est.HDBSCAN(7, algorithm="restarting_search").get_params()
    detector = make_pipeline(StandardScaler(), est.LOF(10, contamination=0.05)).fit(X)
    assert abs((detector.predict(X) == -1).sum() - 0.05 * len(X)) <= 1


@pytest.mark.parametrize("name", est.__all__)
def test_fitted_estimators_pickle(name):
    X = blobs(n=120, seed=8, dtype=np.float32)
    fitted = getattr(est, name)().fit(X)
    back = pickle.loads(pickle.dumps(fitted))
    for attribute, value in vars(fitted).items():
        if attribute.endswith("_") and not attribute.startswith("_"):
            assert np.array_equal(np.asarray(getattr(back, attribute)), np.asarray(value), equal_nan=True)
    if name == "NearestNeighbors":
        # The index is built again from the kept rows.
        assert all(np.array_equal(a, b) for a, b in zip(back.kneighbors(X[:5]), fitted.kneighbors(X[:5])))


@pytest.mark.parametrize("estimator,match", [
    (est.KMeans(algorithm="fast"), "The 'algorithm' parameter of KMeans must be a str among"),
    (est.KMeans(300), "n_samples=240 should be >= n_clusters=300"),
    (est.KMeans(tol=math.nan), r"The 'tol' parameter of KMeans must be a float in the range \[0.0, inf\)"),
    (est.KMeans(tol=-1.0), "The 'tol' parameter of KMeans"),
    (est.KMeans(max_iter=0), r"The 'max_iter' parameter of KMeans must be an int in the range \[1, "),
    (est.KMeans(init=[[0.0, 0.0]]), r"initial centers \(init\)"),
    (est.SphericalKMeans(max_iter=0), "The 'max_iter' parameter of SphericalKMeans"),
    (est.AgglomerativeClustering(distance_threshold=1.0), "Exactly one of n_clusters and distance_threshold"),
    (est.AgglomerativeClustering(linkage="ward", algorithm="slink"), "builds the linkages single"),
    (est.AgglomerativeClustering(metric="manhattan"), "ward linkage can only work with euclidean distances"),
    (est.AgglomerativeClustering(metric="cosine", linkage="centroid"), "centroid linkage can only work with"),
    (est.AgglomerativeClustering(metric="manhattan", linkage="average", algorithm="geometric_nn_chain"),
     "euclidean distances only"),
    (est.AgglomerativeClustering(metric="precomputed", algorithm="geometric_nn_chain"), "takes a square matrix"),
    (est.HDBSCAN(index="kd_tree"), "The 'index' parameter of HDBSCAN must be a str among"),
    (est.OPTICS(cluster_method="dbscan", eps=0.5), "labels at max_eps"),
    (est.GaussianMixture(covariance_type="tied"), "The 'covariance_type' parameter of GaussianMixture"),
    (est.GaussianMixture(hard="nope"), "The 'hard' parameter of GaussianMixture must be an instance of"),
    (est.GaussianMixture(prior=-1.0), "The 'prior' parameter of GaussianMixture"),
    (est.LOF(contamination=0.7), r"The 'contamination' parameter of LOF must be a float in the range \(0.0, 0.5\]"),
    (est.SOD(alpha=math.nan), "The 'alpha' parameter of SOD"),
    (est.LoOP(extent=0), r"The 'extent' parameter of LoOP must be a float in the range \(0.0, inf\)"),
    (est.SOS(perplexity=2 ** 64), r"perplexity must be less than n_samples \(240\)"),
    (est.DBSCAN(eps=-1), r"The 'eps' parameter of DBSCAN must be a float in the range \(0.0, inf\)"),
    (est.OPTICS(max_eps=-1), "The 'max_eps' parameter of OPTICS"),
    (est.DBSCAN(metric=3), "The 'metric' parameter of DBSCAN must be a str among"),
    (est.NearestNeighbors(metric=str), "The 'metric' parameter of NearestNeighbors"),
    (est.OPTICS(min_samples=2 ** 64), "The 'min_samples' parameter of OPTICS"),
    (est.KMedoids(n_clusters=2 ** 63), "The 'n_clusters' parameter of KMedoids"),
])
def test_parameter_errors(estimator, match):
    with pytest.raises(ValueError, match=match):
        estimator.fit(blobs())


# Values that are bad for most parameters; where one is valid the fit runs.
BAD_VALUES = [-1, -0.5, 0, 1.5, math.nan, math.inf, 2 ** 64, "nope", None, True, [1, 2], object()]


@pytest.mark.parametrize("name", est.__all__)
def test_parameter_sweep_raises_errors_naming_the_parameter(name):
    # Every parameter with every value of BAD_VALUES: the fit either runs or
    # raises InvalidParameterError, ValueError or TypeError naming the
    # parameter (no OverflowError from the module, no error from a worker).
    cls = getattr(est, name)
    X = blobs(n=40, seed=11)
    for parameter in cls().get_params():
        for value in BAD_VALUES:
            estimator = cls(**{parameter: value})
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    estimator.fit(X)
            except (ValueError, TypeError) as error:
                text = " ".join([str(error), *getattr(error, "__notes__", [])])
                assert parameter in text, (parameter, value, text)
            # A name no parameter takes is refused by the constraints, before any work.
            if value == "nope":
                with pytest.raises(InvalidParameterError, match=f"The '{parameter}' parameter of {name}"):
                    estimator.fit(X)


def test_n_neighbors_above_the_rows_warns_as_scikit_learn():
    X = blobs(n=30, seed=12)
    with pytest.warns(UserWarning) as ours:
        fitted = est.LocalOutlierFactor(50).fit(X)
    with pytest.warns(UserWarning) as theirs:
        peer = neighbors.LocalOutlierFactor(50).fit(X)
    assert [str(w.message) for w in ours] == [str(w.message) for w in theirs]
    assert fitted.n_neighbors_ == peer.n_neighbors_ == 29
    assert np.allclose(fitted.negative_outlier_factor_, peer.negative_outlier_factor_, rtol=1e-9)
    with pytest.warns(UserWarning, match=r"n_neighbors \(50\) is greater than the total number of samples"):
        assert est.COF(50).fit(X).n_neighbors_ == 29


def tie_free(n, seed, d=4):
    return np.random.default_rng(seed).normal(size=(n, d))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_new_rows_scored_as_scikit_learn_and_pyod(dtype):
    knn = pytest.importorskip("pyod.models.knn")
    X, new = tie_free(400, 13).astype(dtype), (1.5 * tie_free(80, 14)).astype(dtype)
    ours = est.LOF(15, novelty=True).fit(X)
    peer = neighbors.LocalOutlierFactor(15, novelty=True, contamination=0.1).fit(X)
    tolerance = 1e-9 if dtype == np.float64 else 1e-4
    assert np.allclose(ours.score_samples(new), peer.score_samples(new), rtol=tolerance)
    assert np.allclose(ours.decision_function(new), peer.decision_function(new), rtol=tolerance, atol=tolerance)
    assert np.array_equal(ours.predict(new), peer.predict(new))
    assert np.allclose(ours.negative_outlier_factor_, peer.negative_outlier_factor_, rtol=tolerance)
    for cls, method, factor in ((est.KNN, "largest", 1), (est.WeightedKNN, "mean", 7)):
        fitted = cls(7, novelty=True).fit(X)
        pyod = knn.KNN(n_neighbors=7, method=method).fit(X)
        assert np.allclose(-fitted.score_samples(new), factor * pyod.decision_function(new), rtol=tolerance)
        assert np.allclose(fitted.decision_scores_, factor * pyod.decision_scores_, rtol=tolerance)
    # fit_predict is the fitted rows' labels, which novelty=True leaves to labels_.
    assert not hasattr(ours, "fit_predict") and hasattr(est.LOF(), "fit_predict")
    back = pickle.loads(pickle.dumps(ours))
    assert np.array_equal(back.score_samples(new), ours.score_samples(new))


@pytest.mark.parametrize("name", [n for n in est.__all__ if issubclass(getattr(est, n), _Detector)])
def test_detectors_refuse_new_rows(name):
    X = blobs(n=60)
    fitted = getattr(est, name)().fit(X)
    assert np.array_equal(fitted.predict(X.copy()), np.where(fitted.labels_ == 1, -1, 1))
    with pytest.raises(ValueError, match="LocalOutlierFactor, KNN or WeightedKNN with novelty=True"):
        fitted.decision_function(X[:-1])


def test_agglomerative_precomputed_takes_a_square_matrix():
    X = blobs(seed=5)
    square = squareform(pdist(X))
    for algorithm in ("nn_chain", "set_agnes", "clink"):
        linkage = "complete"
        by_rows = est.AgglomerativeClustering(3, linkage=linkage, algorithm=algorithm).fit(X)
        by_matrix = est.AgglomerativeClustering(3, linkage=linkage, algorithm=algorithm,
                                                metric="precomputed").fit(square)
        assert np.array_equal(by_rows.labels_, by_matrix.labels_), algorithm
        assert np.allclose(by_rows.linkage_matrix_, by_matrix.linkage_matrix_), algorithm


def test_distance_threshold_cuts_below_the_height():
    X = blobs(seed=3)
    fitted = est.AgglomerativeClustering(n_clusters=None, distance_threshold=5.0, linkage="complete").fit(X)
    assert fitted.n_clusters_ == 1 + int((fitted.distances_ >= 5.0).sum())
    assert fitted.linkage_matrix_.dtype == np.float64 and fitted.children_.shape == (len(X) - 1, 2)


def test_only_the_subpackage_imports_scikit_learn():
    code = "import sys, dovaruri; assert 'sklearn' not in sys.modules\nsys.modules['sklearn'] = None\n" \
           "import dovaruri.estimators"
    proc = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode != 0 and "pip install dovaruri[sklearn]" in proc.stderr, proc.stderr


def test_spherical_kmeans_on_sparse_rows():
    X = sp.random(300, 40, density=0.2, format="csr", random_state=0, dtype=np.float32)
    fitted = est.SphericalKMeans(3, algorithm="elkan", random_state=3).fit(X)
    centres, labels, *_ = vn.spherical_elkan_sparse_f32(X, vn.KMeansParams(3, 300, 1e-4, seed_of(3), "kmeans++"))
    assert np.array_equal(fitted.cluster_centers_, centres) and np.array_equal(fitted.labels_, labels)
    assert np.array_equal(fitted.predict(X[:50]), fitted.predict(X[:50].toarray()))


def test_predict_only_where_the_module_labels_new_rows():
    for name in est.CLUSTERING:
        assert hasattr(getattr(est, name), "predict") == (
            name in ("KMeans", "SphericalKMeans", "KMedoids", "GaussianMixture")), name


@pytest.mark.parametrize("name", est.__all__)
def test_help_describes_every_parameter(name):
    cls = getattr(est, name)
    # Python 3.13 strips the docstring's indentation when it compiles it;
    # cleandoc gives the same text on every version.
    doc = inspect.cleandoc(cls.__doc__)
    assert "\nParameters\n----------\n" in doc and "\nAttributes\n----------\n" in doc
    for parameter in cls().get_params():
        assert f"\n{parameter} : " in doc, parameter


@pytest.mark.parametrize("metric", ["euclidean", "manhattan", "cosine"])
def test_neighbour_graphs_equal_scikit_learn(metric):
    X, queries = tie_free(300, 15), tie_free(40, 16)
    ours = est.NearestNeighbors(n_neighbors=6, radius=1.2, metric=metric).fit(X)
    peer = neighbors.NearestNeighbors(n_neighbors=6, radius=1.2, metric=metric, algorithm="brute").fit(X)
    radius = {"euclidean": 1.2, "manhattan": 2.0, "cosine": 0.3}[metric]
    for query in (None, queries):   # None: every fitted row, each left out of its own answer
        for mode in ("connectivity", "distance"):
            got, expected = ours.kneighbors_graph(query, mode=mode), peer.kneighbors_graph(query, mode=mode)
            assert got.format == "csr" and got.shape == expected.shape
            assert np.array_equal(got.indices, expected.indices)
            assert np.allclose(got.toarray(), expected.toarray(), atol=1e-12)
            got = ours.radius_neighbors_graph(query, radius, mode=mode, sort_results=True)
            expected = peer.radius_neighbors_graph(query, radius, mode=mode)
            assert got.nnz == expected.nnz and np.array_equal(got.indptr, expected.indptr)
            assert np.allclose(got.toarray(), expected.toarray(), atol=1e-12)
            if mode == "distance":    # each row's entries by distance
                assert all((np.diff(got.data[a:b]) >= 0).all() for a, b in zip(got.indptr, got.indptr[1:]))
        distances, indices = ours.radius_neighbors(query, radius)
        peer_distances, peer_indices = peer.radius_neighbors(query, radius)
        for d, i, pd, pi in zip(distances, indices, peer_distances, peer_indices):
            assert np.array_equal(np.sort(i), np.sort(pi))
            assert np.allclose(d[np.argsort(i)], pd[np.argsort(pi)], atol=1e-12)
    with pytest.raises(ValueError, match="Unsupported mode"):
        ours.kneighbors_graph(mode="weights")


def test_index_kinds_come_from_the_module():
    # "auto" takes the first index whose build takes the distance; the table
    # the package reads says what the module's builds accept.
    from dovaruri._index_distances import DISTANCES, INDEX_DISTANCES
    from dovaruri.estimators._base import index_kind

    X = blobs(n=20)
    for kind, names in INDEX_DISTANCES.items():
        build = getattr(vn, f"build_{kind}_f64")
        for name in DISTANCES:
            if name in names:
                build(X, name)
            else:
                with pytest.raises(ValueError):
                    build(X, name)
    assert [index_kind("auto", m) for m in ("L2", "chebyshev", "cosine")] == ["kd_tree", "vp_tree", "linear_scan"]


@pytest.mark.parametrize("name", est.__all__)
def test_docstring_examples_run(name):
    cls = getattr(est, name)
    assert "\nExamples\n--------\n" in inspect.cleandoc(cls.__doc__) and "See Also" in cls.__doc__
    assert "dovaruri._vornal." in cls.__doc__, "the raw call"
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    for test in doctest.DocTestFinder(recurse=False).find(cls, name, globs={}):
        runner.run(test)
    assert runner.summarize(verbose=False).failed == 0


def test_type_checkers_see_every_estimator(tmp_path):
    # A user's script over every estimator: mypy finds each name with its
    # signature (a misspelt keyword is an error, a right one is not).
    pytest.importorskip("mypy")
    stage = os.path.dirname(os.path.dirname(os.path.dirname(est.__file__)))
    lines = ["import numpy as np", f"from dovaruri.estimators import {', '.join(est.__all__)}", "",
             "X = np.zeros((10, 2))"]
    for name in est.__all__:
        first = next(iter(getattr(est, name)().get_params()))
        lines.append(f"{name}().fit(X)")
        lines.append(f"{name}({first}={getattr(est, name)().get_params()[first]!r})")
    lines.append("KNN(n_neighbours=3)")
    (tmp_path / "user.py").write_text("\n".join(lines) + "\n", encoding="utf-8")
    # scikit-learn has no types; NumPy's and SciPy's are not what is checked here (skipped for time).
    (tmp_path / "mypy.ini").write_text("[mypy]\n[mypy-sklearn.*]\nignore_missing_imports = True\n"
                                       "[mypy-numpy.*,scipy.*]\nfollow_imports = skip\nignore_missing_imports = True\n")
    # An installed package is found where it is installed (mypy refuses a
    # site-packages folder on its path); a staged build through MYPYPATH.
    env = dict(os.environ)
    if stage not in site.getsitepackages():
        env["MYPYPATH"] = stage
    proc = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), "user.py"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=300, env=env)
    errors = [line for line in proc.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and 'Unexpected keyword argument "n_neighbours" for "KNN"' in errors[0], \
        proc.stdout + proc.stderr


def test_dask_recipe_scores_on_worker_processes(tmp_path):
    # The recipe of docs/estimators.md (the README's section holds the same
    # code): predict, transform, score_samples and kneighbors over a Dask
    # array on a LocalCluster of two worker processes equal the in-process
    # answers, and each worker's pool has the size the recipe gives it.
    pytest.importorskip("dask.array")
    pytest.importorskip("distributed")
    from test_readme import python_blocks, readme, run_block

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(root, "docs", "estimators.md"), encoding="utf-8") as f:
        docs = f.read()
    recipe = [code for _, code in python_blocks(docs) if "LocalCluster" in code]
    assert len(recipe) == 1 and recipe[0] in readme()
    run_block(recipe[0], tmp_path, "the Dask recipe")


def standardized_blobs(k, seed, n=1000, d=6):
    X, y = datasets.make_blobs(n, n_features=d, centers=k, random_state=seed)
    return StandardScaler().fit_transform(X), y


def test_kmeans_defaults_reach_scikit_learns_optimum():
    # One start of plain k-means++ stops in a worse local optimum on about a
    # third of these seeds; the default starts keep the best of several.
    for seed in range(6):
        X, _ = standardized_blobs(5, seed)
        ours = est.KMeans(5, random_state=seed).fit(X)
        assert ours.inertia_ <= cluster.KMeans(5, random_state=seed).fit(X).inertia_ * (1 + 1e-9), seed
    X = blobs(seed=3)
    for k, starts in [(1, 3), (4, 5), (5, 5), (8, 6)]:
        assert est.KMeans(k, random_state=1).fit(X).inertia_ == est.KMeans(k, n_init=starts, random_state=1).fit(
            X).inertia_
    for init, starts in [("random", 10), ("first", 1)]:
        assert est.KMeans(4, init=init, random_state=1).fit(X).inertia_ == est.KMeans(
            4, init=init, n_init=starts, random_state=1).fit(X).inertia_


@pytest.mark.parametrize("estimator", [est.KMeans(4, n_init=3, random_state=2),
                                       est.SphericalKMeans(4, n_init=2, random_state=2)])
def test_verbose_prints_each_start(estimator, capsys):
    X = blobs(seed=5)
    clone(estimator).fit(X)
    assert capsys.readouterr().out == ""
    fitted = clone(estimator).set_params(verbose=1).fit(X)
    lines = capsys.readouterr().out.splitlines()
    starts = estimator.n_init
    assert [line.split(" (")[0] for line in lines[:starts]] == [f"Start {i + 1} of {starts}" for i in range(starts)]
    assert lines[-1].startswith("Kept start") and lines[-1].endswith(f"inertia {fitted.inertia_}.")


def test_kmedoids_verbose_prints_its_start(capsys):
    X = blobs(seed=5)
    fitted = est.KMedoids(4, init="first", verbose=1).fit(X)
    assert capsys.readouterr().out == f"Start 1 of 1 (medoids [0, 1, 2, 3]): {fitted.n_iter_} passes, loss " \
                                      f"{fitted.loss_}.\n"


def started_seeds(output):
    return [int(line.split("(seed ")[1].split(")")[0]) for line in output.splitlines() if line.startswith("Start")]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("kind,name", [("full", "multivariate_em"), ("diag", "diagonal_em"),
                                       ("spherical", "spherical_em")])
def test_mixture_keeps_the_best_sound_start_of_the_module(kind, name, dtype, capsys):
    X = blobs(seed=4, dtype=dtype)
    mixture = est.GaussianMixture(4, covariance_type=kind, n_init=3, random_state=1, verbose=1).fit(X)
    runs = [getattr(vn, f"{name}_{suffix(X)}")(X, 4, 1e-3, 1, 100, False, 0.0, False, -1e300, 0.0, "", seed)
            for seed in started_seeds(capsys.readouterr().out)]
    assert len(runs) >= 3
    kept = max(runs, key=lambda r: r[6])
    assert mixture.log_likelihood_ == kept[6] and mixture.n_iter_ == kept[5] and mixture.converged_
    assert np.array_equal(mixture.means_, np.array(kept[1])) and np.array_equal(mixture.labels_, kept[3])
    assert mixture.means_.dtype == dtype
    # The rows a seed draws, learnt from a fit of the row numbers, are the
    # rows the fit of the data starts from.
    seeds, drawn = mixture._ranked_seeds(len(X), 4, 5)
    for seed, rows in zip(seeds, drawn):
        start = getattr(vn, f"{name}_{suffix(X)}")(X, 4, 1e-3, 0, 0, False, 0.0, False, -1e300, 0.0, "", seed)[1]
        assert np.array_equal(np.array(start), X[rows])


def test_mixture_never_keeps_a_collapsed_component():
    # On standardised wine many starts end with a component of a few rows in
    # 13 columns (least eigenvalue ~1e-10) and a larger likelihood.
    X = _standardized(datasets.load_wine)
    collapsed = 0
    for seed in range(4):
        mixture = est.GaussianMixture(3, n_init=4, random_state=seed).fit(X)
        assert min(np.linalg.eigvalsh(c).min() for c in mixture.covariances_) > 1e-4
        assert mixture.weights_.min() * len(X) >= X.shape[1] + 1
    for s in range(10):
        cov = vn.multivariate_em_f64(X, 3, 1e-3, 1, 100, False, 0.0, False, -1e300, 0.0, "", s)[2]
        collapsed += min(np.linalg.eigvalsh(c).min() for c in cov) < 1e-8
    assert collapsed > 0
    X, y = datasets.make_blobs(500, n_features=4, centers=5, random_state=9)
    pairs = set(zip(y, est.GaussianMixture(5, random_state=9).fit(X).labels_))
    assert len(pairs) == 5


@pytest.mark.parametrize("kind", ["full", "diag", "spherical"])
def test_mixture_scores_new_rows_as_scikit_learn_does(kind):
    from sklearn.mixture import GaussianMixture
    from sklearn.mixture._gaussian_mixture import _compute_precision_cholesky
    X, new = blobs(seed=8), blobs(n=50, seed=9)
    ours = est.GaussianMixture(4, covariance_type=kind, random_state=0).fit(X)
    theirs = GaussianMixture(4, covariance_type=kind)
    theirs.weights_, theirs.means_, theirs.covariances_ = ours.weights_, ours.means_, ours.covariances_
    theirs.precisions_cholesky_ = _compute_precision_cholesky(ours.covariances_, kind)
    theirs.n_features_in_ = 3
    for method in ("score_samples", "predict_proba", "predict"):
        np.testing.assert_allclose(getattr(ours, method)(new), getattr(theirs, method)(new), rtol=1e-10,
                                   err_msg=method)
    for method in ("score", "bic", "aic"):
        assert getattr(ours, method)(new) == pytest.approx(getattr(theirs, method)(new), rel=1e-12), method
    assert np.array_equal(ours.predict(X), ours.labels_)


def test_mixture_initial_values_and_convergence():
    X = blobs(seed=2)
    assert not est.GaussianMixture(4, max_iter=1, random_state=0).fit(X).converged_
    same = est.GaussianMixture(4, random_state=0)
    assert np.array_equal(same.fit(X).means_, clone(same).set_params(weights_init=[0.25] * 4).fit(X).means_)
    for params, text in [({"means_init": X[:4]}, "means_init is not supported"),
                         ({"weights_init": [0.1, 0.2, 0.3, 0.4]}, "equal weights")]:
        with pytest.raises(ValueError, match=text):
            est.GaussianMixture(4, **params).fit(X)
    with pytest.raises(ValueError, match="noise_ratio"):
        est.GaussianMixture(4, noise_ratio=0.1, random_state=0).fit(X).predict(X)


def test_hdbscan_probabilities_equal_scikit_learns_where_the_partitions_are_equal():
    for seed in (2, 4):
        X, _ = datasets.make_blobs(600, centers=3, random_state=seed)
        ours = est.HDBSCAN(15, min_samples=5, algorithm="prim").fit(X)
        theirs = cluster.HDBSCAN(min_cluster_size=15, min_samples=5, copy=True).fit(X)
        # The same partition, noise included (pairs of labels match one to one).
        pairs = set(zip(ours.labels_, theirs.labels_))
        assert len(pairs) == len(set(ours.labels_)) == len(set(theirs.labels_))
        assert np.array_equal(ours.labels_ < 0, theirs.labels_ < 0)
        np.testing.assert_allclose(ours.probabilities_, theirs.probabilities_, rtol=1e-12, atol=0)
        clustered = ours.labels_ >= 0
        assert 0 < (ours.probabilities_[clustered] < 1).sum() and np.all(ours.probabilities_[~clustered] == 0)
