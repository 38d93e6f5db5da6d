"""sign_test, wilcoxon_signed_rank and bootstrap_ci: scipy as the reference
for both tests (exact and normal branches), the worked examples pinned, and
the bootstrap checked draw for draw against a model of the generator."""
import math

import numpy as np
import pytest

import _orvex as ox
from peers import compare


def paired(seed, n, ties=False):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n)
    b = a + rng.normal(0.3, 1.0, size=n)
    if ties:  # coarse values give tied |differences| and zero differences
        a, b = np.round(a * 2), np.round(b * 2)
    return a.tolist(), b.tolist()


# ------------------------------------------------------------------ sign test

@pytest.mark.parametrize("seed, n", [(0, 5), (1, 20), (2, 57), (3, 400), (4, 1500)])
def test_sign_test_is_the_exact_binomial_test(seed, n):
    stats = pytest.importorskip("scipy.stats")
    a, b = paired(seed, n, ties=seed % 2 == 1)
    pos = sum(x > y for x, y in zip(a, b))
    neg = sum(y > x for x, y in zip(a, b))
    r = ox.sign_test(a, b)
    assert r.statistic == min(pos, neg)
    compare("sign test p", r.p_value, stats.binomtest(min(pos, neg), pos + neg, 0.5).pvalue)


@pytest.mark.parametrize("a, b, statistic, p_value", [
    ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 0.0, 1.0),            # all ties
    ([], [], 0.0, 1.0),
    ([1e-15, 0.0, math.nan], [0.0, 1e-15, 1.0], 0.0, 1.0),  # a difference of exactly 1e-15 and NaN are ties
    ([1.0] * 10, [0.0] * 10, 0.0, 2 / 1024),
    ([1.0, 0.0] * 4, [0.0, 1.0] * 4, 4.0, 1.0),            # balanced: the doubled tail is capped
    ([0.0] * 2 + [1.0] * 7, [1.0] * 2 + [0.0] * 7, 2.0, 0.17968749999999994),
])
def test_sign_test_examples(a, b, statistic, p_value):
    r = ox.sign_test(a, b)
    assert (r.test, r.statistic, r.p_value, r.significant) == ("Sign test", statistic, p_value, p_value < 0.05)


def test_sign_test_tail_underflows_to_zero():
    # 5000 one-sided pairs: every log-probability is far below the largest,
    # and the tail 2^-5000 underflows to zero without a failure.
    r = ox.sign_test([1.0] * 5000, [0.0] * 5000)
    assert (r.statistic, r.p_value, r.significant) == (0.0, 0.0, True)


# ------------------------------------------------------------------- Wilcoxon

@pytest.mark.parametrize("seed, n", [(0, 6), (1, 25), (2, 60), (3, 100)])
def test_wilcoxon_exact_branch_against_scipy(seed, n):
    stats = pytest.importorskip("scipy.stats")
    a, b = paired(seed, n)
    r = ox.wilcoxon_signed_rank(a, b)
    ref = stats.wilcoxon(a, b, method="exact")
    assert r.statistic == ref.statistic
    compare("wilcoxon exact p", r.p_value, ref.pvalue)


@pytest.mark.parametrize("seed, n, ties", [(0, 101, False), (1, 150, True), (2, 800, True)])
def test_wilcoxon_normal_branch_against_scipy(seed, n, ties):
    stats = pytest.importorskip("scipy.stats")
    a, b = paired(seed, n, ties)
    kept = sum(abs(x - y) > 1e-15 for x, y in zip(a, b))
    assert kept > 100
    r = ox.wilcoxon_signed_rank(a, b)
    ref = stats.wilcoxon(a, b, zero_method="wilcox", correction=True, method="approx")
    assert r.statistic == ref.statistic
    compare("wilcoxon normal p", r.p_value, ref.pvalue)


def signs_for_rank_sum(n, target):
    """Differences 1..n whose positive ranks sum to `target` (greedy)."""
    d = []
    for rank in range(n, 0, -1):
        if rank <= target:
            target -= rank
            d.append(float(rank))
        else:
            d.append(-float(rank))
    assert target == 0
    return d


@pytest.mark.parametrize("a, b, statistic, p_value", [
    ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 0.0, 1.0),
    ([1e-15, math.nan, 2.0], [0.0, 1.0, 2.0], 0.0, 1.0),        # near-zero and NaN differences dropped
    ([1.0, 0.0, 2.0], [0.0, 1.0, 0.0], 1.5, 0.75),             # |d| 1, 1, 2: ranks 1.5, 1.5, 3
    ([1.0, 2.0, 3.0, 4.0, 5.0], [0.0] * 5, -0.0, 2 / 2**5),     # one side empty: its sum is -0.0
    (signs_for_rank_sum(101, 2575), [0.0] * 101, 2575.0, 1.0),  # normal branch, z = 0
    (signs_for_rank_sum(101, 2576), [0.0] * 101, 2575.0, 1.0),
])
def test_wilcoxon_examples(a, b, statistic, p_value):
    r = ox.wilcoxon_signed_rank(a, b)
    assert (r.test, r.statistic, r.p_value) == ("Wilcoxon signed-rank", statistic, p_value)
    assert math.copysign(1.0, r.statistic) == math.copysign(1.0, statistic)


def test_wilcoxon_switches_to_the_normal_branch_above_100_differences():
    one_sided = ox.wilcoxon_signed_rank([1.0 + i for i in range(100)], [0.0] * 100)
    assert one_sided.p_value == 2 / 2**100
    # Far in the tail the approximation stops at z > 8 with exactly 0.
    assert ox.wilcoxon_signed_rank([1.0 + i for i in range(101)], [0.0] * 101).p_value == 0.0


@pytest.mark.parametrize("test", [ox.sign_test, ox.wilcoxon_signed_rank])
def test_paired_tests_refuse_lists_of_different_lengths(test):
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 2, got 3$"):
        test([1.0, 2.0], b=[1.0, 2.0, 3.0])


@pytest.mark.parametrize("call, message", [
    (lambda: ox.sign_test("ab", [1.0, 2.0]), "argument 'a': "),
    (lambda: ox.wilcoxon_signed_rank([1.0], [None]), "argument 'b': "),
    (lambda: ox.sign_test([1.0]), "missing required argument 'b'"),
    (lambda: ox.bootstrap_ci(3.0), "argument 'scores': "),
    (lambda: ox.bootstrap_ci([1.0], confidence="0.9"), "argument 'confidence': "),
    (lambda: ox.bootstrap_ci([1.0], n_bootstrap=10.0), "argument 'n_bootstrap': "),
    (lambda: ox.bootstrap_ci([1.0], seed=None), "argument 'seed': "),
])
def test_wrong_argument_types_name_the_argument(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert message in str(e.value)


# ----------------------------------------------------------------- TestResult

@pytest.mark.parametrize("fn, signature", [
    (ox.sign_test, "(a, b)"),
    (ox.wilcoxon_signed_rank, "(a, b)"),
    (ox.bootstrap_ci, "(scores, confidence=0.95, n_bootstrap=10000, seed=42)"),
])
def test_functions_carry_only_their_signatures(fn, signature):
    assert (fn.__text_signature__, fn.__doc__, fn.__module__) == (signature, None, "_orvex")


def test_test_result_is_a_read_only_record_outside_the_namespace():
    r = ox.sign_test(a=[0.0] * 2 + [1.0] * 7, b=[1.0] * 2 + [0.0] * 7)
    assert repr(r) == "TestResult(test='Sign test', statistic=2.0000, p_value=0.1797, significant=false)"
    assert (type(r.test), type(r.statistic), type(r.p_value), type(r.significant)) == (str, float, float, bool)
    with pytest.raises(AttributeError):
        r.p_value = 0.0
    cls = type(r)
    assert cls.__name__ == "TestResult" and cls.__doc__ is None
    assert not hasattr(ox, "TestResult") and "TestResult" not in ox.__all__
    with pytest.raises(TypeError):
        cls()
    assert repr(ox.wilcoxon_signed_rank([1.0] * 12, [0.0] * 12)) == \
        "TestResult(test='Wilcoxon signed-rank', statistic=-0.0000, p_value=0.0005, significant=true)"


# -------------------------------------------------------------- bootstrap_ci

SCORES = [0.81, 0.77, 0.93, 0.64, 0.88, 0.71, 0.79, 0.95, 0.69, 0.84]


@pytest.fixture(scope="module")
def replicate_means(ref_rng):
    """The sorted replicate means of SCORES, B = 10000, seed 42."""
    gen, n = ref_rng(42), len(SCORES)
    means = []
    for _ in range(10000):
        s = 0.0
        for _ in range(n):
            s += SCORES[gen.below(n)]
        means.append(s / n)
    return sorted(means)


@pytest.mark.parametrize("confidence, lower, upper", [
    (0.95, 250, 9750),
    (0.9, 499, 9500),  # h * B is 499.9999999999999
    (1.0, 0, 9999),
    (1.7, 0, 9999),
    (0.0, 5000, 5000),
    (math.nan, 0, 0),
])
def test_bootstrap_bounds_are_replicate_means_at_the_percentile_indices(replicate_means, confidence, lower, upper):
    mean, lo, hi = ox.bootstrap_ci(SCORES, confidence)
    assert mean == sum(SCORES) / len(SCORES)
    assert (lo, hi) == (replicate_means[lower], replicate_means[upper])


def test_bootstrap_draws_follow_the_seed(ref_rng):
    gen = ref_rng(7)
    means = sorted(sum(SCORES[gen.below(10)] for _ in range(10)) / 10 for _ in range(3))
    assert ox.bootstrap_ci(SCORES, 0.5, 3, 7)[1:] == (means[0], means[2])
    gen = ref_rng(7)
    first = sum(SCORES[gen.below(10)] for _ in range(10)) / 10
    # One replicate: both bounds are it, whatever the confidence.
    assert ox.bootstrap_ci(SCORES, 0.95, n_bootstrap=1, seed=7)[1:] == (first, first)


def test_bootstrap_is_reproducible_and_the_seed_moves_only_the_bounds():
    first = ox.bootstrap_ci(SCORES, n_bootstrap=500)
    assert ox.bootstrap_ci(SCORES, n_bootstrap=500) == first
    other = ox.bootstrap_ci(SCORES, n_bootstrap=500, seed=43)
    assert other[0] == first[0] and other[1:] != first[1:]
    assert ox.bootstrap_ci([2.5]) == (2.5, 2.5, 2.5)


def test_bootstrap_with_nan_scores_sorts_nan_means_last():
    results = {repr(ox.bootstrap_ci([1.0, 2.0, math.nan], n_bootstrap=2000)) for _ in range(3)}
    assert len(results) == 1
    mean, lo, hi = ox.bootstrap_ci([1.0, 2.0, math.nan], n_bootstrap=2000)
    # About 30% of the replicates miss the NaN: the 2.5% bound is a number.
    assert math.isnan(mean) and 1.0 <= lo <= 2.0 and math.isnan(hi)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"scores": []}, RuntimeError, "empty dataset"),
    ({"scores": [], "n_bootstrap": 0}, RuntimeError, "empty dataset"),  # tested first
    ({"scores": [1.0], "n_bootstrap": 0}, ValueError, "invalid parameter: n_bootstrap must be > 0"),
    ({"scores": [1.0], "n_bootstrap": 2**62}, ValueError,
     "invalid parameter: n_bootstrap = 4611686018427387904 is too large: its replicate means do not fit in memory"),
    ({"scores": [1.0], "n_bootstrap": -1}, OverflowError, None),
    ({"scores": [1.0], "seed": 2**64}, OverflowError, None),
])
def test_bootstrap_refusals(kwargs, error, message):
    with pytest.raises(error) as e:
        ox.bootstrap_ci(**kwargs)
    if message is not None:
        assert str(e.value) == message
