"""Evaluation measures: label comparisons, internal measures, cophenetic
measures and outlier rankings. scikit-learn and SciPy serve as oracles where
the definitions agree; the worked examples pin the exact values."""

import math
import os
import re
import time

import numpy as np
import pytest
from sklearn import metrics

import support
from dovaruri import _vornal as vn
from data import chain_linkage, ints
from kmeans_variants_reference import sum_seq
from support import interrupted_after, run_child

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


def test_internal_check_report_names_the_source_relative_to_the_project(capfd):
    with pytest.raises(InternalFailure):
        vn.pair_counting(ints(1, 2, 3), ints(1, 2, 3, 4))
    err = capfd.readouterr().err
    found = re.search(r"^thread '[^']*' failed at (\S+):\d+:$", err, re.M)
    assert found, err
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    assert found.group(1).startswith("src/") and os.path.isfile(os.path.join(root, found.group(1)))
    assert root not in err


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


# Maps that keep the order in which labels first appear: the measures must not
# depend on the label values themselves, dense or spread over the whole range.
LABEL_VALUE_MAPS = {
    "spread by a multiple": lambda x: x * 379787,
    "powers of two": lambda x: x << 40,
    "negative and extreme": lambda x: np.where(x % 2 == 0, np.int64(-2**63) + x, np.int64(2**63 - 1) - x),
    "random sparse": lambda x: np.random.default_rng(1).choice(2**62, 64, replace=False).astype(np.int64)[x % 64] - 2**61,
}


@pytest.mark.parametrize("mapping", LABEL_VALUE_MAPS.values(), ids=LABEL_VALUE_MAPS.keys())
@pytest.mark.parametrize("name", EXTERNAL)
def test_label_values_do_not_change_the_measures(name, mapping):
    rng = np.random.default_rng(3)
    a = rng.integers(0, 9, 400).astype(np.int64)
    b = rng.integers(0, 13, 400).astype(np.int64)
    f = getattr(vn, name)
    assert f(mapping(a), mapping(b)) == f(a, b)
    # The noise labels are looked up among the mapped values.
    noisy = dict(break_noise_clusters=True, noise_label1=int(a[5]), noise_label2=int(b[7]))
    mapped = dict(break_noise_clusters=True, noise_label1=int(mapping(a)[5]), noise_label2=int(mapping(b)[7]))
    assert f(mapping(a), mapping(b), **mapped) == f(a, b, **noisy)


def test_colliding_label_values_are_numbered_in_near_linear_time():
    # Labels that are multiples of a hash table's bucket count once took
    # quadratic time (minutes at this size).
    run_child("""
        import numpy as np
        from dovaruri import _vornal as vn
        n = 500_000
        spread = vn.pair_counting(np.arange(n, dtype=np.int64) * 379787, np.zeros(n, np.int64))
        assert spread == vn.pair_counting(np.arange(n, dtype=np.int64), np.zeros(n, np.int64))
    """, timeout=20)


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
    # The reference's example: (1 + (1 + 2/3) / 2) / 2 over the two orders of
    # the tie, where scikit-learn steps over the tie at once.
    scores, labels = floats(2, 1, 1), flags(1, 1, 0)
    assert vn.outlier_average_precision(scores, labels) == pytest.approx(11 / 12)
    assert metrics.average_precision_score(labels, scores) == pytest.approx(5 / 6)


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


# ---------------------------------------------------------------- internal measures

INTERNAL = ["silhouette_score", "simplified_silhouette_score", "davies_bouldin", "variance_ratio", "pbm",
            "squared_error_stats", "cluster_radius_stats", "c_index_score", "concordance"]
HANDLINGS = ["ignore", "merge", "singletons"]


def line(*xs):
    return np.array(xs, dtype=np.float64).reshape(-1, 1)


def blobs(seed, n=240, k=4, d=3):
    rng = np.random.default_rng(seed)
    labels = rng.integers(0, k, n).astype(np.int64)
    data = rng.normal(size=(n, d)) + 4.0 * rng.normal(size=(k, d))[labels]
    return data, labels


@pytest.mark.parametrize("seed", range(3))
def test_internal_measures_agree_with_sklearn(seed):
    data, labels = blobs(seed)
    s = vn.silhouette_score(data, labels)
    assert s["mean"] == pytest.approx(metrics.silhouette_score(data, labels), abs=1e-12)
    np.testing.assert_allclose(s["values"], metrics.silhouette_samples(data, labels), atol=1e-12)
    assert s["stddev"] == pytest.approx(np.std(s["values"], ddof=1), abs=1e-12)
    assert vn.davies_bouldin(data, labels) == pytest.approx(metrics.davies_bouldin_score(data, labels), rel=1e-12)
    assert vn.variance_ratio(data, labels) == pytest.approx(metrics.calinski_harabasz_score(data, labels),
                                                            rel=1e-12)


def test_internal_worked_examples():
    data, labels = line(0, 1, 10, 11), ints(0, 0, 1, 1)
    s = vn.silhouette_score(data, labels)
    assert list(s) == ["mean", "stddev", "values"]
    assert s["values"][0] == pytest.approx(9.5 / 10.5)
    two = line(0, 2, 10, 12)
    assert vn.davies_bouldin(two, labels) == pytest.approx(0.2)
    assert vn.davies_bouldin(two, labels, p=2.0) == pytest.approx(0.2)
    assert vn.variance_ratio(two, labels) == 50.0
    assert vn.pbm(two, labels) == 625.0
    assert vn.squared_error_stats(two, labels) == {"mean": 1.0, "sum_of_squares": 4.0, "rmsd": 1.0}
    assert vn.cluster_radius_stats(two, labels) == {"weighted": 1.0, "unweighted": 1.0}

    five = line(0, 2, 10, 12, 50)
    se = vn.squared_error_stats(five, ints(0, 0, 1, 1, 2))
    assert (se["mean"], se["sum_of_squares"], se["rmsd"]) == pytest.approx((0.8, 4.0, math.sqrt(0.8)))
    assert vn.cluster_radius_stats(five, ints(0, 0, 1, 1, 2)) == pytest.approx({"weighted": 0.8, "unweighted": 1.0})
    for h in ["merge", "singletons"]:
        assert vn.cluster_radius_stats(five, ints(0, 0, 1, 1, 2), noise_handling=h)["unweighted"] == \
            pytest.approx(2 / 3)
    noise = line(0, 2, 10, 12, 100, 104)
    r = vn.cluster_radius_stats(noise, ints(0, 0, 1, 1, 9, 9), noise_label=9, noise_handling="merge")
    assert r["unweighted"] == pytest.approx(4 / 3)
    se = vn.squared_error_stats(noise, ints(0, 0, 1, 1, 9, 9), noise_label=9)
    assert se["mean"] == pytest.approx(1.0)  # m = n - 2

    square = np.array([[0, 0], [0, 1], [10, 0], [10, 1]], dtype=np.float64)
    assert vn.c_index_score(square, labels) == 0.0
    c = vn.concordance(square, labels)
    assert list(c) == ["gamma", "tau"] and c["gamma"] == 1.0
    assert c["tau"] == pytest.approx(8 / math.sqrt(120))
    assert vn.dbcv_score(square, labels) == pytest.approx(0.9)
    with_noise = np.vstack([square, [[50, 50]]])
    assert vn.dbcv_score(with_noise, ints(0, 0, 1, 1, 7), noise_label=7) == 0.7200000000000001
    assert vn.dbcv_score(with_noise, ints(0, 0, 1, 1, 7)) == 0.7200000000000001


def test_internal_degenerate_inputs():
    empty, none = np.zeros((0, 2)), ints()
    for h in HANDLINGS:
        s = vn.silhouette_score(empty, none, noise_handling=h)
        assert (s["mean"], s["stddev"], s["values"].dtype, len(s["values"])) == (0.0, 0.0, np.float64, 0)
    assert vn.davies_bouldin(empty, none) == 0.0 and vn.variance_ratio(empty, none) == 0.0
    assert vn.pbm(empty, none) == 0.0 and vn.c_index_score(empty, none) == 1.0
    assert vn.concordance(empty, none) == {"gamma": 0.0, "tau": 0.0}
    assert vn.dbcv_score(empty, none) == 0.0
    assert all(v == 0.0 for v in vn.squared_error_stats(empty, none).values())
    assert all(v == 0.0 for v in vn.cluster_radius_stats(empty, none).values())

    one = line(0, 1, 3, 7)
    same = ints(5, 5, 5, 5)
    s = vn.silhouette_score(one, same)
    assert s["mean"] == 0.0 and s["values"].tolist() == [0.0] * 4
    ss = vn.simplified_silhouette_score(one, same)
    assert ss["mean"] == 0.0 and ss["stddev"] == 0.0
    assert vn.davies_bouldin(one, same) == 2.0 and vn.variance_ratio(one, same) == 0.0
    assert vn.pbm(one, same) == 0.0
    assert math.isnan(vn.dbcv_score(one, same))
    assert vn.concordance(one, same) == {"gamma": 0.0, "tau": 0.0}

    alone = ints(0, 1, 2, 3)
    assert vn.variance_ratio(one, alone) == 0.0
    assert vn.variance_ratio(one, alone, noise_handling="singletons") == 0.0
    assert vn.pbm(one, alone) == 0.0 and vn.pbm(one, alone, noise_handling="singletons") == 0.0
    assert vn.c_index_score(one, alone) == 1.0 and vn.dbcv_score(one, alone) == 0.0
    assert vn.c_index_score(np.zeros((4, 2)), ints(0, 0, 1, 1)) == 1.0
    assert vn.davies_bouldin(line(0, 2, 0, 2), ints(0, 0, 1, 1)) == 0.0  # coincident centroids skipped


def test_silhouette_noise_handling_and_penalty():
    rng = np.random.default_rng(1)
    data = rng.normal(size=(10, 2)) + np.repeat([[0, 0], [6, 6]], 5, axis=0)
    labels = ints(0, 0, 0, 0, -1, 1, 1, 1, 1, -1)
    plain = vn.silhouette_score(data, labels, noise_label=-1)
    pen = vn.silhouette_score(data, labels, noise_label=-1, penalize=True)
    assert pen["mean"] == pytest.approx(0.8 * plain["mean"]) and pen["stddev"] == pytest.approx(0.8 * plain["stddev"])
    assert plain["values"][4] == 0.0 and plain["values"][9] == 0.0
    kept = labels != -1
    assert plain["mean"] == pytest.approx(metrics.silhouette_score(data[kept], labels[kept]), abs=1e-12)
    merged = vn.silhouette_score(data, labels, noise_label=-1, noise_handling="Merge_Noise", penalize=True)
    assert merged["mean"] == pytest.approx(metrics.silhouette_score(data, labels), abs=1e-12)
    assert vn.variance_ratio(data, labels, noise_label=-1, penalize=True) == pytest.approx(
        0.8 * vn.variance_ratio(data, labels, noise_label=-1))
    # A one-member group under Merge scores 1.0 against a group at positive distance.
    assert vn.silhouette_score(line(0, 5, 6), ints(0, 1, 1), noise_handling="merge")["values"][0] == 1.0


def test_noise_handling_names():
    data, labels = line(0, 1, 5, 6), ints(0, 0, 1, 1)
    for name in ["IGNORE", "Merge_Noise", "treat_noise_as_singletons", "ignore_noise"]:
        assert vn.pbm(data, labels, noise_handling=name) == vn.pbm(data, labels)
    with pytest.raises(ValueError, match=r"^unknown noise_handling 'ignore ', valid: ignore, singletons, merge$"):
        vn.pbm(data, labels, noise_handling="Ignore ")
    # The name is checked before the lengths.
    with pytest.raises(ValueError, match="unknown noise_handling"):
        vn.pbm(data, labels[:3], noise_handling="x")
    with pytest.raises(TypeError, match="noise_handling"):
        vn.pbm(data, labels, noise_handling=None)


@pytest.mark.parametrize("name", INTERNAL + ["dbcv_score"])
def test_internal_argument_errors(name):
    f = getattr(vn, name)
    data, labels = line(0, 1, 5, 6), ints(0, 0, 1, 1)
    with pytest.raises(InternalFailure, match=r"4 rows, 3 labels"):
        f(data, labels[:3])
    with pytest.raises(TypeError, match="'data'"):
        f(data.astype(np.float32), labels)
    with pytest.raises(TypeError, match="'labels'"):
        f(data, labels.astype(np.int32))
    with pytest.raises(TypeError, match="noise_label"):
        f(data, labels, noise_label=1.5)
    with pytest.raises(OverflowError):
        f(data, labels, noise_label=2**64)


@pytest.mark.parametrize("name", INTERNAL)
@pytest.mark.parametrize("handling", HANDLINGS)
def test_internal_measures_read_any_layout(name, handling):
    data, labels = blobs(4, n=40)
    labels[::7] = -1
    f = getattr(vn, name)
    base = f(np.ascontiguousarray(data), labels, noise_label=-1, noise_handling=handling)
    fortran = f(np.asfortranarray(data), labels, noise_label=-1, noise_handling=handling)
    flipped = f(np.ascontiguousarray(data[::-1])[::-1], labels, noise_label=-1, noise_handling=handling)
    for got in (fortran, flipped):
        if isinstance(base, dict):
            for k in base:
                np.testing.assert_array_equal(got[k], base[k])
        else:
            assert got == base or (math.isnan(got) and math.isnan(base))


def reference_c_index(data, labels):
    from scipy.spatial.distance import pdist
    d = pdist(data)
    same = pdist(labels.reshape(-1, 1).astype(float)) == 0
    nw = same.sum()
    srt = np.sort(d)
    return (d[same].sum() - srt[:nw].sum()) / (srt[-nw:].sum() - srt[:nw].sum())


def reference_concordance(data, labels):
    from scipy.spatial.distance import pdist
    d = pdist(data)
    same = pdist(labels.reshape(-1, 1).astype(float)) == 0
    w, b = d[same], d[~same]
    splus = sum((w < x).sum() for x in b)
    sminus = sum((w > x).sum() for x in b)
    n = len(labels)
    nt = n * (n - 1) // 2
    t = nt * (nt - 1) // 2
    c = t - (len(w) * (len(w) - 1) // 2 + len(b) * (len(b) - 1) // 2)
    return (splus - sminus) / (splus + sminus), (splus - sminus) / math.sqrt(t * c)


def test_c_index_and_concordance_against_pairwise_definitions():
    data, labels = blobs(7, n=60, k=3)
    assert vn.c_index_score(data, labels) == pytest.approx(reference_c_index(data, labels), abs=1e-12)
    gamma, tau = reference_concordance(data, labels)
    c = vn.concordance(data, labels)
    assert c["gamma"] == pytest.approx(gamma, abs=1e-12) and c["tau"] == pytest.approx(tau, abs=1e-12)
    # Mostly shorter between distances: reported as 0.0, never negative.
    bad = vn.concordance(line(0, 10, 1, 11), ints(0, 0, 1, 1))
    assert bad == {"gamma": 0.0, "tau": 0.0}


def test_one_member_groups_join_the_c_index_pool_except_under_ignore():
    data = line(0, 1, 5, 6, 0.5)
    labels = ints(0, 0, 1, 1, 2)
    assert vn.c_index_score(data, labels, noise_handling="merge") == \
        vn.c_index_score(data, labels, noise_handling="singletons")
    assert vn.c_index_score(data, labels) != vn.c_index_score(data, labels, noise_handling="merge")


def test_pbm_counts_ignored_points_in_the_mean():
    data = line(0, 2, 10, 12, 100)
    labels = ints(0, 0, 1, 1, 9)
    e1 = sum(abs(x - 24.8) for x in (0, 2, 10, 12))
    assert vn.pbm(data, labels, noise_label=9) == pytest.approx((10 * (e1 / 4) * 0.5) ** 2)


def test_neighbor_consistency():
    r = vn.neighbor_consistency(line(0, 1, 2, 10), ints(0, 0, 1, 1), 1)
    assert list(r) == ["average", "full", "per_element_average", "per_element_full"]
    assert r["per_element_average"].tolist() == [1, 1, 0, 1] and r["average"] == 0.75 and r["full"] == 0.75
    assert vn.neighbor_consistency(line(0, 1, 2), ints(0, 0, 0), 10)["full"] == 1.0
    z = vn.neighbor_consistency(line(0, 1), ints(0, 0), 0)
    assert (z["average"], z["full"], z["per_element_full"].tolist()) == (0.0, 0.0, [0.0, 0.0])
    one = vn.neighbor_consistency(line(3), ints(1), 2)
    assert one["per_element_average"].tolist() == [0.0] and one["per_element_full"].tolist() == [1.0]
    assert (one["average"], one["full"]) == (0.0, 1.0)
    e = vn.neighbor_consistency(np.zeros((0, 3)), ints(), 3)
    assert (e["average"], e["full"], len(e["per_element_average"])) == (0.0, 0.0, 0)
    four = vn.neighbor_consistency(line(0, 1, 2, 3, 4), ints(0, 0, 0, 0, 1), 4)
    assert four["per_element_average"][0] == 0.75 and four["per_element_full"][0] == 0.0
    with pytest.raises(InternalFailure, match="2 rows, 3 labels"):
        vn.neighbor_consistency(line(0, 1), ints(0, 0, 0), 1)
    with pytest.raises(OverflowError):
        vn.neighbor_consistency(line(0, 1), ints(0, 0), -1)


def test_neighbor_consistency_against_brute_force():
    data, labels = blobs(2, n=80, k=3)
    from scipy.spatial.distance import cdist
    d = cdist(data, data)
    np.fill_diagonal(d, np.inf)
    nn = np.argsort(d, axis=1, kind="stable")[:, :5]
    share = (labels[nn] == labels[:, None]).mean(axis=1)
    r = vn.neighbor_consistency(data, labels, 5)
    np.testing.assert_allclose(r["per_element_average"], share, atol=1e-15)


def consistency_by_exact_order(grid, labels, k):
    """Per-point shares from integer-valued rows, whose squared distances are
    exact: neighbours by (distance, index), NaN distances last."""
    diff = grid[:, None, :] - grid[None, :, :]
    sq = (diff * diff).sum(axis=2)
    sq[np.isnan(sq)] = np.inf
    np.fill_diagonal(sq, -1)
    c = min(k, len(grid) - 1)
    nn = np.argsort(sq, axis=1, kind="stable")[:, 1:c + 1]
    return (labels[nn] == labels[:, None]).sum(axis=1) / max(c, 1)


def integer_rows(kind, n, d, seed=7):
    rng = np.random.default_rng(seed)
    if kind == "lattice":  # every point has several neighbours at each distance
        side = round(n ** (1 / d))
        return np.indices((side,) * d).reshape(d, -1).T.astype(np.float64)
    x = rng.integers(0, 3, size=(n, d)).astype(np.float64)  # few positions: many duplicates
    if kind == "nan":
        x[rng.random(n) < 0.1, 0] = np.nan
    return x


# Ties at the k-th neighbour decided by index, duplicates of a point ahead of
# it in index order, NaN rows after every number, and a k so large that the
# points are taken in blocks.
@pytest.mark.parametrize("kind, n, d, k", [
    ("lattice", 100, 2, 1), ("lattice", 100, 2, 3), ("lattice", 100, 2, 6), ("lattice", 125, 3, 7),
    ("duplicates", 150, 2, 5), ("duplicates", 150, 2, 20), ("duplicates", 40, 3, 4),
    ("nan", 150, 2, 5), ("nan", 150, 2, 149),
    ("duplicates", 2100, 2, 2050),
])
def test_neighbor_consistency_breaks_ties_by_index(kind, n, d, k):
    x = integer_rows(kind, n, d)
    labels = np.random.default_rng(n + k).integers(0, 2, len(x)).astype(np.int64)
    want = consistency_by_exact_order(x, labels, k)
    r = vn.neighbor_consistency(x, labels, k)
    assert r["per_element_average"].tolist() == want.tolist()
    assert r["per_element_full"].tolist() == (want == 1.0).astype(float).tolist()
    # The shares added left to right, as the module adds them: the built-in
    # sum compensates its rounding since Python 3.12.
    assert r["average"] == sum_seq(want) / len(x)


def test_dbcv_duplicates_are_left_out_of_core_distances():
    data = np.array([[0, 0], [0, 0], [0, 1], [10, 0], [10, 1]], dtype=np.float64)
    assert math.isfinite(vn.dbcv_score(data, ints(0, 0, 0, 1, 1)))


def fmax_ignoring_nan(a, b):
    return b if math.isnan(a) else a if math.isnan(b) else max(a, b)


def reference_dbcv(data, labels, noise_label=None):
    """DBCV in plain Python: core distances from the inverse powers of the
    distances to the other members (members at distance 0 left out), a
    dense Prim tree per cluster on the mutual reachability max(max(ca, cb),
    dist) whose maxima ignore NaN, and the size-weighted validity."""
    n, d = data.shape
    if n == 0:
        return 0.0
    rows = [[float(v) for v in r] for r in data]

    def squared(a, b):
        q = 0.0
        for u, v in zip(rows[a], rows[b]):
            q += (u - v) * (u - v)
        return q

    def mr(ca, cb, a, b):
        return fmax_ignoring_nan(fmax_ignoring_nan(ca, cb), math.sqrt(squared(a, b)))

    groups = {}
    for i, label in enumerate(labels.tolist()):
        groups.setdefault(label, []).append(i)
    clusters = [(g, groups[g]) for g in sorted(groups) if g != noise_label and len(groups[g]) >= 2]
    dens = []
    for _, members in clusters:
        core = []
        for a in members:
            total, count = 0.0, 0
            for b in members:
                q = squared(a, b)
                if b != a and q > 0:
                    total += (1.0 / math.sqrt(q)) ** float(d)
                    count += 1
            mean = total / count if count else 0.0
            core.append(math.inf if mean == 0.0 else mean ** (-1.0 / float(d)))
        m = len(members)
        key, parent, seen = [math.inf] * m, [None] * m, [False] * m
        key[0] = 0.0
        for _ in range(m):
            best, chosen = math.inf, None
            for v in range(m):
                if not seen[v] and key[v] < best:
                    best, chosen = key[v], v
            if chosen is None:
                break
            seen[chosen] = True
            for v in range(m):
                w = mr(core[chosen], core[v], members[chosen], members[v])
                if not seen[v] and w < key[v]:
                    key[v], parent[v] = w, chosen
        edges = [(v, parent[v]) for v in range(1, m) if parent[v] is not None]
        degree = [0] * m
        for v, p in edges:
            degree[v] += 1
            degree[p] += 1
        weights = [(mr(core[v], core[p], members[v], members[p]), degree[v] >= 2 and degree[p] >= 2)
                   for v, p in edges]
        inner = [w for w, internal in weights if internal]
        sparseness = 0.0
        for w in inner if inner else [w for w, _ in weights]:
            sparseness = fmax_ignoring_nan(sparseness, w)
        internal = [v for v in range(m) if m == 2 or degree[v] >= 2]
        dens.append((core, internal, sparseness))
    result = 0.0
    for i, (_, members) in enumerate(clusters):
        core_i, internal_i, sparseness = dens[i]
        separation = math.inf
        for j, (_, others) in enumerate(clusters):
            if j == i:
                continue
            core_j, internal_j, _ = dens[j]
            for x in internal_i:
                for y in internal_j:
                    v = mr(core_i[x], core_j[y], members[x], others[y])
                    if v < separation:
                        separation = v
        validity = (separation - sparseness) / fmax_ignoring_nan(separation, sparseness)
        result += (len(members) / n) * validity
    return result


def dbcv_case(name):
    rng = np.random.default_rng(5)
    x = np.vstack([rng.normal(c, 0.4, size=(12, 2)) for c in ([0, 0], [4, 0], [0, 4])])
    labels = np.repeat(np.arange(3, dtype=np.int64), 12)
    if name == "noise":
        labels[[2, 17, 30]] = 9
    elif name == "duplicates":
        x[[1, 2, 13]] = x[[0, 0, 12]]
    elif name == "nan_rows":
        x[3] = np.nan
        x[20, 1] = np.nan
    elif name == "inf_rows":  # +inf in one column of rows of two clusters: NaN distances between them
        x[[4, 5, 16], 0] = np.inf
        x[28, 1] = -np.inf
    elif name == "all_but_one_non_finite":
        x[:11] = np.nan
    return x, labels, (9 if name == "noise" else None)


@pytest.mark.parametrize("name", ["plain", "noise", "duplicates", "nan_rows", "inf_rows", "all_but_one_non_finite"])
def test_dbcv_matches_the_reference_with_non_finite_rows(name):
    # A pair at a NaN distance has a row with a non-finite value, whose core
    # distance is +inf: its mutual reachability is +inf whether the NaN is
    # ignored by the max or counts as +inf.
    x, labels, noise = dbcv_case(name)
    got, want = vn.dbcv_score(x, labels, noise_label=noise), reference_dbcv(x, labels, noise)
    assert got == want or (math.isnan(got) and math.isnan(want)), (got, want)


# ---------------------------------------------------------------- cophenetic measures

def test_cophenetic_worked_examples():
    a = floats(0, 1, 1.0, 2, 2, 3, 4.0, 3).reshape(2, 4)
    b = floats(1, 2, 1.0, 2, 0, 3, 4.0, 3).reshape(2, 4)
    assert vn.cophenetic_distance_vector(a).tolist() == [1.0, 4.0, 4.0]
    assert vn.cophenetic_distance_vector(b).tolist() == [4.0, 4.0, 1.0]
    assert vn.cophenetic_corr(a, b) == pytest.approx(-0.5)
    one = floats(0, 1, 2.5, 2).reshape(1, 4)
    assert vn.cophenetic_distance_vector(one).tolist() == [2.5] and vn.cophenetic_corr(one, one) == 0.0
    empty = np.zeros((0, 4))
    assert len(vn.cophenetic_distance_vector(empty)) == 0 and vn.cophenetic_corr(empty, empty) == 1.0
    # Extra columns and the size column change nothing; -1 reads as id 0.
    wide = np.hstack([a, np.full((2, 2), 9.0)])
    wide[:, 3] = 0
    assert vn.cophenetic_distance_vector(wide).tolist() == [1.0, 4.0, 4.0]
    neg = floats(-1, 1, 1.0, 2, 2, 3, 4.0, 3).reshape(2, 4)
    assert vn.cophenetic_distance_vector(neg).tolist() == [1.0, 4.0, 4.0]


def lower_to_scipy_order(v, n):
    out = np.empty_like(v)
    pos = 0
    for j in range(1, n):
        for i in range(j):
            out[n * i - i * (i + 1) // 2 + (j - i - 1)] = v[pos]
            pos += 1
    return out


@pytest.mark.parametrize("method", ["single", "average", "complete", "ward"])
def test_cophenetic_agrees_with_scipy(method):
    import scipy.cluster.hierarchy as sch
    rng = np.random.default_rng(5)
    x = rng.normal(size=(40, 3))
    z1 = sch.linkage(x, method)
    z2 = sch.linkage(x, "single")
    n = 40
    v = vn.cophenetic_distance_vector(z1)
    np.testing.assert_array_equal(lower_to_scipy_order(v, n), sch.cophenet(z1))
    want = np.corrcoef(sch.cophenet(z1), sch.cophenet(z2))[0, 1]
    assert vn.cophenetic_corr(z1, z2) == pytest.approx(want, abs=1e-12)
    assert vn.cophenetic_distance_vector(np.asfortranarray(z1)[::1]).tolist() == v.tolist()


@pytest.mark.parametrize("method", ["ward", "centroid", "single"])
def test_cophenetic_large_hierarchy_agrees_with_scipy(method):
    # Rows are filled in parallel blocks from the tree, straight into the
    # uninitialised result; centroid adds inversions (a merge below an
    # earlier one), single a deep chain that walks the leaf order instead of
    # the sorted member lists.
    import scipy.cluster.hierarchy as sch
    n = 900
    z = sch.linkage(np.random.default_rng(8).normal(size=(n, 2)), method)
    v = vn.cophenetic_distance_vector(z)
    np.testing.assert_array_equal(lower_to_scipy_order(v, n), sch.cophenet(z))


def test_cophenetic_errors():
    a = floats(0, 1, 1.0, 2, 2, 3, 4.0, 3).reshape(2, 4)
    with pytest.raises(ValueError) as info:
        vn.cophenetic_corr(a, a[:1])
    assert str(info.value) == "linkage matrices must have the same number of rows"
    assert info.value.__notes__ == [
        "linkage1 has 2 rows and linkage2 1: both must merge the same points (n - 1 rows each)"]
    with pytest.raises(TypeError, match="linkage2"):
        vn.cophenetic_corr(a, a.astype(np.float32))
    with pytest.raises(TypeError, match="linkage"):
        vn.cophenetic_distance_vector(a.ravel())
    with pytest.raises(InternalFailure, match="index out of bounds") as info:
        vn.cophenetic_distance_vector(a[:, :3])
    assert info.value.__notes__[-1].startswith("linkage (2 x 3) must be a linkage matrix")
    with pytest.raises(InternalFailure, match="index out of bounds"):
        vn.cophenetic_distance_vector(floats(0, 1, 1.0, 2, 2, 3, 4.0, 3, 0, 9, 5.0, 4).reshape(3, 4))
    # Rows that do not describe a hierarchy end the call instead of looping.
    for rows in ([0, 0, 1.0, 2, 1, 2, 2.0, 2], [0, 1, 1.0, 2, 0, 2, 2.0, 2], [0, 1, 1.0, 2, 3, 3, 2.0, 2]):
        with pytest.raises(InternalFailure):
            vn.cophenetic_distance_vector(floats(*rows).reshape(2, 4))


class _LateRaise(support._Interrupt):
    """Lets the interrupted call run on before its handler raises: the signal
    is seen by the check of the caller that waits for the pool, and by the
    time the handler raises, the pool has finished the work (its own checks
    found nothing), so the computation succeeds after the signal was seen."""

    def handler(self, signum, frame):
        if self.armed:
            time.sleep(3.0)
        super().handler(signum, frame)


def test_a_signal_seen_after_the_last_check_is_raised_when_the_call_succeeds():
    z = chain_linkage(8000)
    state = _LateRaise()
    with pytest.raises(KeyboardInterrupt):
        with interrupted_after(0.02, state):
            vn.cophenetic_distance_vector(z)
    assert state.reaction() < 30
    assert vn.cophenetic_distance_vector(chain_linkage(3)).tolist() == [1.0, 2.0, 2.0]
