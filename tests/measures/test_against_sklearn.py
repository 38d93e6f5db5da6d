"""Every measure against scikit-learn's counterpart, where the definitions
coincide: macro averages over the classes present, ties, absent classes."""
import numpy as np
import pytest

import _orvex as ox
from peers import compare

metrics = pytest.importorskip("sklearn.metrics")

SEEDS = range(6)


def label_pairs(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(5, 400))
    # sparse label values leave classes absent; few values give many ties
    values = np.array([0, 1, 3, 4, 7])[: int(rng.integers(2, 6))]
    t = rng.choice(values, n)
    p = np.where(rng.random(n) < 0.6, t, rng.choice(values, n))
    return t, p


@pytest.mark.parametrize("seed", SEEDS)
def test_label_measures(seed):
    t, p = label_pairs(seed)
    ours = lambda name: getattr(ox, name)(t.tolist(), p.astype(float).tolist())  # noqa: E731
    labels = np.union1d(t, p)
    compare("score", ours("accuracy_score"), metrics.accuracy_score(t, p))
    for name, ref in [("precision_score", metrics.precision_score), ("recall_score", metrics.recall_score),
                      ("f1_score", metrics.f1_score)]:
        expected = ref(t, p, labels=labels, average="macro", zero_division=0)
        compare("score", ours(name), expected)
    with np.errstate(all="ignore"):
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            expected = metrics.balanced_accuracy_score(t, p)
    compare("score", ours("balanced_accuracy_score"), expected)
    compare("score", ours("cohens_kappa_score"), metrics.cohen_kappa_score(t, p))
    compare("score", ours("mcc_score"), metrics.matthews_corrcoef(t, p))


@pytest.mark.parametrize("seed", SEEDS)
def test_binary_auc_with_ties(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(10, 500))
    t = rng.integers(0, 2, n)
    s = np.round(rng.random(n) * 0.5 + 0.3 * t, 1)  # rounding makes many ties
    compare("score", ox.auc_roc_score(t, s), metrics.roc_auc_score(t, s))


@pytest.mark.parametrize("seed", SEEDS)
def test_probability_measures_multiclass(seed):
    rng = np.random.default_rng(seed)
    k = int(rng.integers(3, 6))
    n = int(rng.integers(30, 400))
    t = np.concatenate([np.arange(k), rng.integers(0, k, n - k)])  # every class occurs
    # whole percentages: equal entries tie exactly, unequal ones differ by far
    # more than the tie tolerance
    proba = rng.multinomial(100, np.ones(k) / k, n) / 100.0
    expected = metrics.roc_auc_score(t, proba, multi_class="ovr", average="macro")
    compare("score", ox.auc_roc_score(t, proba), expected)
    clipped = np.clip(proba, 1e-3, None)
    clipped /= clipped.sum(axis=1, keepdims=True)
    compare("score relative", ox.logloss_score(t, clipped), metrics.log_loss(t, clipped, labels=range(k)))
    expected = metrics.brier_score_loss(t, proba, labels=range(k), scale_by_half=False)
    compare("score relative", ox.brier_score(t, proba), expected)


def test_binary_brier_against_sklearn():
    rng = np.random.default_rng(11)
    t = rng.integers(0, 2, 200)
    p = rng.random(200)
    # two probability entries per row: twice the one-column form
    compare("score relative", ox.brier_score(t, p), 2 * metrics.brier_score_loss(t, p))


@pytest.mark.parametrize("seed", SEEDS)
def test_regression_measures(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 500))
    t = rng.normal(3, 2, n)
    p = t + rng.normal(0, 1, n)
    compare("score relative", ox.rmse_score(t, p), metrics.root_mean_squared_error(t, p))
    compare("score relative", ox.mae_score(t, p), metrics.mean_absolute_error(t, p))
    compare("r2 score", ox.r2_score(t, p), metrics.r2_score(t, p))
    compare("score relative", ox.mape_score(t, p), metrics.mean_absolute_percentage_error(t, p))
