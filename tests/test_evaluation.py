"""Evaluation measures: label comparisons, internal measures, cophenetic
measures and outlier rankings. scikit-learn and SciPy serve as oracles where
the definitions agree; the worked examples pin the exact values."""

import math

import numpy as np
import pytest
from sklearn import metrics

from dovaruri import _vornal as vn

def ints(*values):
    return np.array(values, dtype=np.int64)


def flags(*values):
    return np.array(values, dtype=np.uint8)


def floats(*values):
    return np.array(values, dtype=np.float64)


def _internal_failure_type():
    # The module's class of failed internal assertions, as raised by a call.
    try:
        vn.pair_counting(ints(1), ints())
    except BaseException as e:  # noqa: BLE001
        assert not isinstance(e, Exception)
        return type(e)


InternalFailure = _internal_failure_type()


# ---------------------------------------------------------------- label comparisons

EXTERNAL = ["pair_counting", "entropy_measures", "set_matching_purity", "bcubed", "pair_sets_index",
            "maximum_matching_accuracy"]


def random_labelings(seed, n=300, k1=5, k2=7):
    rng = np.random.default_rng(seed)
    a = rng.integers(-3, k1, n).astype(np.int64) * 11
    b = np.where(rng.random(n) < 0.6, a // 11, rng.integers(0, k2, n)).astype(np.int64)
    return a, b


@pytest.mark.parametrize("seed", range(4))
def test_external_measures_agree_with_sklearn(seed):
    a, b = random_labelings(seed)
    pc = vn.pair_counting(a, b)
    assert pc["adjusted_rand_index"] == pytest.approx(metrics.adjusted_rand_score(a, b), abs=1e-12)
    assert pc["rand_index"] == pytest.approx(metrics.rand_score(a, b), abs=1e-12)
    assert pc["fowlkes_mallows"] == pytest.approx(metrics.fowlkes_mallows_score(a, b), abs=1e-12)
    (tn, fp), (fn, tp) = metrics.pair_confusion_matrix(a, b)
    # Ordered pairs: every count of distinct objects is twice the unordered one.
    assert (pc["in_both"], pc["in_first"], pc["in_second"], pc["in_none"]) == (tp, fn, fp, tn)
    assert pc["mirkin"] == fn + fp

    e = vn.entropy_measures(a, b)
    assert e["mutual_information"] == pytest.approx(metrics.mutual_info_score(a, b), abs=1e-12)
    for method, key in [("arithmetic", "arithmetic_nmi"), ("geometric", "geometric_nmi"), ("min", "min_nmi"),
                        ("max", "max_nmi")]:
        want = metrics.normalized_mutual_info_score(a, b, average_method=method)
        assert e[key] == pytest.approx(want, abs=1e-12)
    ami = (e["mutual_information"] - e["expected_mutual_information"]) / (
        0.5 * (e["entropy_first"] + e["entropy_second"]) - e["expected_mutual_information"])
    assert ami == pytest.approx(metrics.adjusted_mutual_info_score(a, b), abs=1e-10)
    h, c, v = metrics.homogeneity_completeness_v_measure(a, b)
    assert 1 - e["conditional_entropy_first"] / e["entropy_first"] == pytest.approx(h, abs=1e-12)
    assert 1 - e["conditional_entropy_second"] / e["entropy_second"] == pytest.approx(c, abs=1e-12)
    assert e["variation_of_information"] == pytest.approx(
        e["entropy_first"] + e["entropy_second"] - 2 * e["mutual_information"], abs=1e-12)

    cm = metrics.cluster.contingency_matrix(a, b)
    sm = vn.set_matching_purity(a, b)
    assert sm["purity"] == pytest.approx(cm.max(axis=1).sum() / len(a))
    assert sm["inverse_purity"] == pytest.approx(cm.max(axis=0).sum() / len(a))

    # Maximum matching accuracy against an exhaustive Hungarian solution.
    from scipy.optimize import linear_sum_assignment
    rows, cols = linear_sum_assignment(-cm)
    assert vn.maximum_matching_accuracy(a, b) == pytest.approx(cm[rows, cols].sum() / len(a), abs=1e-12)


def bcubed_reference(a, b, self_pairing):
    z = 0 if self_pairing else 1
    p = r = 0.0
    for i in range(len(a)):
        both = np.sum((a == a[i]) & (b == b[i])) - z
        p += both / (np.sum(b == b[i]) - z) if np.sum(b == b[i]) - z > 0 else 0.0
        r += both / (np.sum(a == a[i]) - z) if np.sum(a == a[i]) - z > 0 else 0.0
    return p / len(a), r / len(a)


@pytest.mark.parametrize("self_pairing", [False, True])
def test_bcubed_matches_per_object_definition(self_pairing):
    a, b = random_labelings(9, n=120)
    got = vn.bcubed(a, b, self_pairing)
    p, r = bcubed_reference(a, b, self_pairing)
    assert got["precision"] == pytest.approx(p, abs=1e-12)
    assert got["recall"] == pytest.approx(r, abs=1e-12)
    assert got["f1"] == pytest.approx(2 * p * r / (p + r), abs=1e-12)


def test_pair_counting_worked_examples():
    r = vn.pair_counting(ints(0, 0, 1, 1), ints(0, 1, 0, 1))
    assert list(r) == ["in_both", "in_first", "in_second", "in_none", "f1", "precision", "recall",
                       "fowlkes_mallows", "rand_index", "adjusted_rand_index", "jaccard", "mirkin"]
    assert (r["in_both"], r["in_first"], r["in_second"], r["in_none"], r["mirkin"]) == (0, 4, 4, 4, 8)
    assert r["adjusted_rand_index"] == -0.5000000000000001
    assert r["rand_index"] == 1 / 3 and r["f1"] == 0.0 and r["jaccard"] == 0.0
    assert all(type(r[k]) is int for k in ["in_both", "in_first", "in_second", "in_none", "mirkin"])

    r = vn.pair_counting(ints(0, 0, 0), ints(0, 0, 0))
    assert (r["in_both"], r["in_first"], r["in_second"], r["in_none"]) == (6, 0, 0, 0)
    for key in ["f1", "precision", "recall", "fowlkes_mallows", "rand_index", "jaccard"]:
        assert r[key] == 1.0

    one = vn.pair_counting(ints(3), ints(4), self_pairing=True)
    assert (one["in_both"], one["precision"], one["recall"], one["adjusted_rand_index"]) == (1, 1.0, 1.0, 0.0)
    assert all(v == 0 for v in vn.pair_counting(ints(3), ints(4)).values())


@pytest.mark.parametrize("self_pairing, brk, want", [
    (False, True, (0, 6, 0, 6)),
    (True, True, (4, 6, 0, 6)),
    (False, False, (6, 0, 6, 0)),
])
def test_pair_counting_breaks_noise_clusters(self_pairing, brk, want):
    r = vn.pair_counting(ints(1, 1, 1, 2), ints(7, 7, 7, 7), self_pairing=self_pairing,
                         break_noise_clusters=brk, noise_label2=7)
    assert (r["in_both"], r["in_first"], r["in_second"], r["in_none"]) == want


def test_noise_label_that_does_not_occur_changes_nothing():
    a, b = random_labelings(2, n=50)
    plain = vn.pair_counting(a, b)
    assert vn.pair_counting(a, b, False, True, 4000, None) == plain
    assert vn.pair_counting(a, b, False, True, None, None) == plain
    # Only pair counting reads the noise options.
    for name in ["entropy_measures", "set_matching_purity", "pair_sets_index", "maximum_matching_accuracy"]:
        f = getattr(vn, name)
        assert f(a, b, True, True, int(a[0]), int(b[0])) == f(a, b)


def emi_reference(a, b):
    from sklearn.metrics.cluster._expected_mutual_info_fast import expected_mutual_information
    return expected_mutual_information(metrics.cluster.contingency_matrix(a, b), len(a))


def test_entropy_worked_examples():
    e = vn.entropy_measures(ints(0, 0, 1, 1), ints(0, 0, 1, 1))
    ln2 = math.log(2)
    assert len(e) == 16 and list(e)[:6] == ["entropy_first", "entropy_second", "entropy_joint",
                                           "mutual_information", "variation_of_information",
                                           "expected_mutual_information"]
    assert e["expected_mutual_information"] == 0.2310490601866485
    assert e["mutual_information"] == pytest.approx(ln2) and e["variation_of_information"] == 0.0
    assert e["upper_bound_vi"] == pytest.approx(math.log(4))
    for key in ["joint_nmi", "min_nmi", "max_nmi", "arithmetic_nmi", "geometric_nmi"]:
        assert e[key] == pytest.approx(1.0)

    single = vn.entropy_measures(ints(1, 1, 1, 1), ints(0, 1, 2, 2))
    assert single["entropy_first"] == 0.0 and single["mutual_information"] == 0.0
    assert single["upper_bound_mi"] == single["min_nmi"] == single["geometric_nmi"] == 0.0

    n = 7
    alone = vn.entropy_measures(np.arange(n, dtype=np.int64), np.arange(n, dtype=np.int64)[::-1].copy())
    for key in ["entropy_first", "entropy_second", "entropy_joint", "mutual_information"]:
        assert alone[key] == pytest.approx(math.log(n))


def test_expected_mutual_information_cut_off_at_ten_thousand_objects():
    rng = np.random.default_rng(0)
    a = rng.integers(0, 3, 10001).astype(np.int64)
    b = rng.integers(0, 3, 10001).astype(np.int64)
    # Large clusters: the probability of the smallest cell count underflows,
    # yet the expectation must still be summed.
    want = emi_reference(a[:10000], b[:10000])
    assert want > 0
    got = vn.entropy_measures(a[:10000], b[:10000])["expected_mutual_information"]
    assert got == pytest.approx(want, rel=1e-9)
    big = vn.entropy_measures(a, b)
    assert big["expected_mutual_information"] == 0.0
    assert big["mutual_information"] == pytest.approx(metrics.mutual_info_score(a, b), abs=1e-12)


def test_set_matching_and_bcubed_worked_examples():
    assert vn.set_matching_purity(ints(0, 0, 1), ints(0, 0, 1)) == {
        "purity": 1.0, "inverse_purity": 1.0, "f_first": 1.0, "f_second": 1.0}
    b = vn.bcubed(ints(0, 0, 1), ints(0, 0, 1))
    assert b["precision"] == pytest.approx(2 / 3) and b["recall"] == pytest.approx(2 / 3)
    assert vn.bcubed(ints(0, 0, 1), ints(0, 0, 1), self_pairing=True) == {"precision": 1.0, "recall": 1.0,
                                                                          "f1": 1.0}
    s = vn.set_matching_purity(ints(0, 0, 0, 0), ints(0, 0, 1, 1))
    assert (s["purity"], s["inverse_purity"]) == (0.5, 1.0)
    assert s["f_first"] == pytest.approx(2 / 3) and s["f_second"] == pytest.approx(2 / 3)
    b = vn.bcubed(ints(0, 0, 0, 0), ints(0, 0, 1, 1))
    assert b["precision"] == 1.0 and b["recall"] == pytest.approx(1 / 3)
    assert vn.bcubed(ints(0, 1, 2), ints(5, 6, 7)) == {"precision": 0.0, "recall": 0.0, "f1": 0.0}


@pytest.mark.parametrize("a, b, mma, psi", [
    ((0, 0, 1, 1), (5, 5, 7, 7), 1.0, (1.0, 1.0)),
    ((0, 0, 1, 1), (0, 1, 0, 1), 0.5, (0.0, 0.0)),
    ((0, 0, 0), (0, 1, 2), 1 / 3, (0.0, 0.0)),
    ((4, 4, 4), (9, 9, 9), 1.0, (1.0, 1.0)),
    ((), (), 0.0, (0.0, 0.0)),
])
def test_assignment_measures_worked_examples(a, b, mma, psi):
    assert vn.maximum_matching_accuracy(ints(*a), ints(*b)) == pytest.approx(mma)
    r = vn.pair_sets_index(ints(*a), ints(*b))
    assert list(r) == ["simplified_psi", "psi"]
    assert (r["simplified_psi"], r["psi"]) == pytest.approx(psi)


def test_empty_labels_give_zeros():
    e = ints()
    assert all(v == 0 for v in vn.pair_counting(e, e).values())
    assert all(v == 0.0 for v in vn.entropy_measures(e, e).values())
    assert all(v == 0.0 for v in vn.set_matching_purity(e, e).values())
    assert all(v == 0.0 for v in vn.bcubed(e, e).values())


@pytest.mark.parametrize("name", EXTERNAL)
def test_external_argument_errors(name):
    f = getattr(vn, name)
    with pytest.raises(InternalFailure, match=r"label vectors must have equal length.*3.*4"):
        f(ints(1, 2, 3), ints(1, 2, 3, 4))
    with pytest.raises(TypeError, match="labels1"):
        f(np.array([1.0, 2.0]), ints(1, 2))
    with pytest.raises(TypeError, match="labels2"):
        f(ints(1, 2), np.array([[1, 2]], dtype=np.int64))
    with pytest.raises(TypeError, match="self_pairing"):
        f(ints(1, 2), ints(1, 2), None)
    # The first failing argument in signature order wins over the length check.
    with pytest.raises(TypeError, match="noise_label2"):
        f(ints(1, 2, 3), ints(1, 2), noise_label2="x")
    with pytest.raises(OverflowError):
        f(ints(1, 2), ints(1, 2), noise_label1=2**63)
    assert f(ints(1, 2), ints(1, 2), np.bool_(True)) is not None


def test_labels_read_through_any_stride():
    a, b = random_labelings(5, n=200)
    base = vn.entropy_measures(a, b)
    assert vn.entropy_measures(a[::-1], b[::-1]) == vn.entropy_measures(a[::-1].copy(), b[::-1].copy())
    wide = np.stack([a, a * 0, b], axis=1)
    assert vn.entropy_measures(wide[:, 0], wide[:, 2]) == base


def test_optimal_assignment_ties_go_to_the_lowest_column():
    # Two identical clusters of the second labeling: the first row takes the
    # first column.
    assert vn.maximum_matching_accuracy(ints(0, 0, 1, 1), ints(0, 0, 0, 0)) == 0.5


# ---------------------------------------------------------------- outlier rankings

OUTLIER_2 = ["outlier_auroc", "outlier_auprc", "outlier_average_precision", "outlier_prg_auc",
             "outlier_maximum_f1", "outlier_r_precision", "outlier_dcg", "outlier_ndcg", "outlier_adjusted_auroc",
             "outlier_adjusted_auprc", "outlier_adjusted_auprgc", "outlier_adjusted_average_precision",
             "outlier_adjusted_maximum_f1", "outlier_adjusted_r_precision", "outlier_adjusted_dcg"]


def om(name, scores, labels):
    return getattr(vn, "outlier_" + name)(floats(*scores), flags(*labels))


@pytest.mark.parametrize("seed", range(4))
def test_outlier_measures_agree_with_sklearn(seed):
    rng = np.random.default_rng(seed)
    n = 400
    labels = (rng.random(n) < 0.1).astype(np.uint8)
    labels[:2] = [0, 1]
    scores = rng.normal(size=n) + 1.5 * labels
    if seed % 2:
        scores = np.round(scores, 1)  # many ties
    assert vn.outlier_auroc(scores, labels) == pytest.approx(metrics.roc_auc_score(labels, scores), abs=1e-12)
    assert vn.outlier_ndcg(scores, labels) == pytest.approx(metrics.ndcg_score([labels], [scores]), abs=1e-12)
    assert vn.outlier_dcg(scores, labels) == pytest.approx(metrics.dcg_score([labels], [scores]), abs=1e-10)
    prec, rec, _ = metrics.precision_recall_curve(labels, scores)
    assert vn.outlier_auprc(scores, labels) == pytest.approx(metrics.auc(rec, prec), abs=1e-12)
    curve = vn.outlier_pr_curve(scores, labels)
    np.testing.assert_allclose(curve["recall"][1:], rec[::-1][1:], atol=1e-15)
    np.testing.assert_allclose(curve["precision"][1:], prec[::-1][1:], atol=1e-15)
    f1 = 2 * prec * rec / np.where(prec + rec > 0, prec + rec, 1)
    assert vn.outlier_maximum_f1(scores, labels) == pytest.approx(f1.max(), abs=1e-12)
    if seed % 2 == 0:
        # Without ties the expected average precision is the plain one.
        assert vn.outlier_average_precision(scores, labels) == pytest.approx(
            metrics.average_precision_score(labels, scores), abs=1e-12)


def expected_ap_by_permutations(scores, labels, rounds=4000, seed=0):
    rng = np.random.default_rng(seed)
    total = 0.0
    for _ in range(rounds):
        order = np.lexsort((rng.random(len(scores)), -scores))
        hits = np.cumsum(labels[order])
        total += np.sum((hits / np.arange(1, len(scores) + 1))[labels[order] == 1]) / labels.sum()
    return total / rounds


def test_average_precision_is_the_expectation_over_tie_orders():
    scores = floats(3, 2, 2, 2, 2, 1, 1, 0)
    labels = flags(0, 1, 0, 1, 1, 0, 1, 0)
    got = vn.outlier_average_precision(scores, labels)
    assert got == pytest.approx(expected_ap_by_permutations(scores, labels), abs=5e-3)


@pytest.mark.parametrize("name, want", [
    ("auroc", 0.75), ("auprc", 0.7916666666666666), ("average_precision", 0.8333333333333333),
    ("maximum_f1", 0.8), ("prg_auc", 0.0), ("r_precision", 0.5), ("dcg", 1.5), ("ndcg", 0.9197207891481876),
    ("adjusted_auroc", 0.5), ("adjusted_maximum_f1", 0.6000000000000001),
    ("adjusted_average_precision", 0.6666666666666665), ("adjusted_auprc", 0.5833333333333333),
    ("adjusted_r_precision", 0.0), ("adjusted_dcg", 0.6260502503574239), ("adjusted_auprgc", -1.0),
])
def test_outlier_worked_example(name, want):
    assert om(name, [0.9, 0.8, 0.7, 0.6], [1, 0, 1, 0]) == want


def test_outlier_curve_and_tie_examples():
    c = vn.outlier_pr_curve(floats(0.9, 0.8, 0.7, 0.6), flags(1, 0, 1, 0))
    assert list(c) == ["recall", "precision"] and c["recall"].dtype == np.float64
    np.testing.assert_array_equal(c["recall"], [0, 0.5, 0.5, 1, 1])
    np.testing.assert_array_equal(c["precision"], [1, 1, 0.5, 2 / 3, 0.5])

    tie = ([1.0, 1.0, 0.0], [1, 0, 0])
    assert om("auroc", *tie) == 0.75 and om("auprc", *tie) == 0.75
    assert om("average_precision", *tie) == 0.75 and om("maximum_f1", *tie) == 0.6666666666666666
    assert om("dcg", *tie) == 0.8154648767857288 and om("ndcg", *tie) == 0.8154648767857288
    np.testing.assert_array_equal(vn.outlier_pr_curve(floats(*tie[0]), flags(*tie[1]))["precision"], [1, .5, 1 / 3])

    nan = ([math.nan, math.nan, 1.0], [1, 0, 0])
    assert om("auroc", *nan) == 0.25 and om("average_precision", *nan) == 0.41666666666666663
    assert om("prg_auc", [4, 3, 2, 1], [0, 1, 1, 0]) == 0.5
    # The NaN outlier is ranked after -inf.
    assert om("auroc", [1.0, math.nan, -math.inf], [0, 1, 0]) == 0.0
    assert om("auroc", [-0.0, 0.0], [1, 0]) == 0.5
    assert om("auroc", [0.9, 0.1], [255, 0]) == om("auroc", [0.9, 0.1], [2, 0]) == 1.0


def test_precision_at_k():
    s, l = floats(0.9, 0.8, 0.7, 0.6), flags(1, 0, 1, 0)
    assert [vn.outlier_precision_at_k(s, l, k) for k in (1, 2, 3, 4)] == [1.0, 0.5, 0.6666666666666666, 0.5]
    assert vn.outlier_precision_at_k(floats(1, 1, 1, 0), flags(1, 0, 0, 1), 2) == 0.3333333333333333
    for k in (0, 5):
        with pytest.raises(InternalFailure, match="k out of bounds"):
            vn.outlier_precision_at_k(s, l, k)
    with pytest.raises(InternalFailure, match="scores and labels mismatch"):
        vn.outlier_precision_at_k(s, l[:3], 0)
    with pytest.raises(OverflowError):
        vn.outlier_precision_at_k(s, l, -1)
    with pytest.raises(TypeError, match="'k'"):
        vn.outlier_precision_at_k(s, l, 1.0)


@pytest.mark.parametrize("scores, labels, want", [
    # every outlier on top
    ([3, 2, 1], [1, 0, 0], dict(auroc=1.0, auprc=1.0, average_precision=1.0, maximum_f1=1.0, prg_auc=0.0,
                                r_precision=1.0, ndcg=1.0, adjusted_auroc=1.0, adjusted_maximum_f1=1.0,
                                adjusted_average_precision=1.0, adjusted_auprc=1.0, adjusted_r_precision=1.0,
                                adjusted_dcg=1.0, adjusted_auprgc=-1.0)),
    # no outlier
    ([3, 2, 1], [0, 0, 0], dict(auroc=0.5, auprc=0.0, average_precision=0.0, maximum_f1=0.0, r_precision=0.0,
                                ndcg=0.0, adjusted_auroc=0.0, adjusted_maximum_f1=0.0,
                                adjusted_average_precision=0.0, adjusted_auprc=0.0, adjusted_r_precision=0.0,
                                adjusted_dcg=0.0, adjusted_auprgc=-1.0)),
    # only outliers
    ([3, 2, 1], [1, 1, 1], dict(auroc=0.5, adjusted_auroc=0.0, adjusted_maximum_f1=0.0,
                                adjusted_average_precision=0.0, adjusted_auprc=0.0, adjusted_r_precision=0.0,
                                adjusted_dcg=0.0, adjusted_auprgc=-1.0)),
    # empty
    ([], [], dict(auroc=0.0, auprc=0.0, average_precision=0.0, maximum_f1=0.0, prg_auc=0.0, dcg=0.0,
                  adjusted_auroc=-1.0, adjusted_auprgc=-1.0, adjusted_dcg=0.0, adjusted_maximum_f1=math.nan,
                  adjusted_average_precision=math.nan, adjusted_auprc=math.nan, adjusted_r_precision=math.nan)),
])
def test_outlier_degenerate_rankings(scores, labels, want):
    for name, value in want.items():
        got = om(name, scores, labels)
        assert got == value or (math.isnan(value) and math.isnan(got)), name


def test_outlier_empty_curve():
    c = vn.outlier_pr_curve(floats(), flags())
    assert c["recall"].tolist() == [0.0] and c["precision"].tolist() == [1.0]
    c = vn.outlier_pr_curve(floats(1, 2), flags(0, 0))
    assert c["recall"].tolist() == [0.0, 1.0] and c["precision"].tolist() == [0.0, 0.0]


@pytest.mark.parametrize("name", OUTLIER_2)
def test_outlier_length_mismatch(name):
    f = getattr(vn, name)
    lenient = name in ("outlier_r_precision", "outlier_ndcg", "outlier_adjusted_r_precision",
                       "outlier_adjusted_dcg")
    if lenient:
        # Without outliers these return before the lengths are compared.
        assert f(floats(1, 2, 3), flags(0, 0, 0, 0)) == 0.0
    else:
        with pytest.raises(InternalFailure, match=r"scores and labels mismatch.*3.*4"):
            f(floats(1, 2, 3), flags(0, 0, 0, 0))
    with pytest.raises(InternalFailure, match="scores and labels mismatch"):
        f(floats(1, 2, 3), flags(0, 1, 0, 0))
    with pytest.raises(TypeError, match="labels"):
        f(floats(1, 2), np.array([True, False]))
    with pytest.raises(TypeError, match="labels"):
        f(floats(1, 2), ints(1, 0))
    with pytest.raises(TypeError, match="scores"):
        f(np.array([1, 2], dtype=np.float32), flags(1, 0))
    with pytest.raises(TypeError, match="scores"):
        f(np.zeros((2, 1)), flags(1, 0))


def test_adjusted_r_precision_nan_for_empty_scores():
    assert math.isnan(vn.outlier_adjusted_r_precision(floats(), flags(0, 0)))


@pytest.mark.parametrize("name", OUTLIER_2)
def test_outlier_measures_ignore_input_order_and_layout(name):
    rng = np.random.default_rng(3)
    scores = np.round(rng.normal(size=60), 1)
    scores[[4, 9]] = math.nan
    labels = (rng.random(60) < 0.3).astype(np.uint8)
    f = getattr(vn, name)
    base = f(scores, labels)
    perm = rng.permutation(60)
    assert f(scores[perm], labels[perm]) == pytest.approx(base, abs=1e-12)
    assert f(scores[::-1], labels[::-1]) == pytest.approx(base, abs=1e-12)
    wide = np.stack([scores, scores], axis=1)
    assert f(wide[:, 1], labels) == base
