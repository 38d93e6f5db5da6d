"""DeepForest: the counts raised at fit, the refusals with their texts, the
layer growth seen from the core, and accuracy next to scikit-learn."""

import pathlib

import numpy as np
import pytest

import _orvex
from booster_records import sklearn_split
from peers import compare

DF = _orvex.DeepForest
QUICK = {"n_forests_per_type": 1, "n_estimators_per_forest": 5, "max_layers": 2}


@pytest.fixture(scope="module")
def small(clf_data):
    x, y = clf_data
    return x[:120], y[:120]


def proba_of(params, data):
    x, y = data
    m = DF(**{**QUICK, **params})
    m.fit(x, y)
    return m.predict_proba(x)


@pytest.mark.parametrize(
    "stored, used",
    [
        ({"n_forests_per_type": 0, "early_stopping_rounds": 0, "cv_folds": 1},
         {"n_forests_per_type": 1, "early_stopping_rounds": 1, "cv_folds": 2}),
        ({"n_estimators_per_forest": 0, "cv_folds": 0}, {"n_estimators_per_forest": 1, "cv_folds": 2}),
    ],
)
def test_fit_raises_counts_to_their_minimums(small, stored, used):
    m = DF(**stored)
    assert all(m.get_params()[k] == v for k, v in stored.items())  # kept as given
    np.testing.assert_array_equal(proba_of(stored, small), proba_of(used, small))


def test_a_tree_count_beyond_storage_is_refused_by_its_own_name(small):
    with pytest.raises(ValueError) as e:
        DF(n_estimators_per_forest=2**60).fit(*small)
    assert str(e.value) == ("invalid parameter: n_estimators_per_forest 1152921504606846976 is too large: storage for "
                            "that many trees cannot be addressed")


def test_refusals_leave_the_object_as_it_was(small, tmp_path):
    x, y = small
    m = DF(**QUICK)
    with pytest.raises(ValueError) as e:
        m.fit(x, y + 0.5)
    assert str(e.value) == "invalid parameter: deep_forest does not support regression"
    with pytest.raises(RuntimeError):
        m.predict(x)  # still unfitted
    with pytest.raises(ValueError) as e:
        m.fit(x, y, sample_weight=np.ones(len(y)))
    assert str(e.value) == ("invalid parameter: DeepForest does not support sample weights yet; remove with_weights() "
                            "or use a weight-aware learner")
    m.fit(x, y)
    before = m.predict_proba(x)
    bad = x.copy()
    bad[5, 3] = np.nan
    with pytest.raises(ValueError) as e:
        m.fit(bad, y)
    assert str(e.value) == "invalid parameter: NaN found at row 5, column 3"
    with pytest.raises(ValueError) as e:
        m.fit(x[:2], y[:2])  # three folds need three rows
    assert str(e.value) == "invalid parameter: CrossValidation with 3 folds requires at least 3 samples, got 2"
    with pytest.raises(ValueError) as e:
        m.predict(x[:, :2])
    assert str(e.value) == "dimension mismatch: expected 5, got 2"
    np.testing.assert_array_equal(m.predict_proba(x), before)


def test_classes_probabilities_and_what_it_does_not_offer(small):
    x, y = small
    labels = np.where(y == 1, 3, 0)  # classes 1 and 2 have no rows
    m = DF(**QUICK)
    m.fit(x, labels)
    p = m.predict_proba(x)
    assert p.shape == (len(x), 4)
    np.testing.assert_allclose(p.sum(axis=1), 1.0)
    assert (p[:, 1:3] == 0).all()
    np.testing.assert_array_equal(m.predict(x), np.where(p[:, 3] >= p[:, 0], 3.0, 0.0))
    assert m.feature_importances_ is None
    with pytest.raises(RuntimeError) as e:
        m.conformal_predict(x[:5], [0.0] * 5, x[:2])
    assert str(e.value) == "conformal_predict is only available for regression models"


def test_a_second_fit_repeats_the_first(small):
    first = proba_of({"seed": 3}, small)
    assert (proba_of({"seed": 3}, small) == first).all()
    assert not (proba_of({"seed": 4}, small) == first).all()


def test_cascade_pieces_from_cpp(core_program, tmp_path):
    out = core_program(pathlib.Path(__file__).parent / "random_partition_driver.cpp")(tmp_path / "deep.json")
    assert [line for line in out if line.startswith("cascade")] == [
        # accuracies 0.80, 0.85, 0.85, 0.84 with two rounds of patience: the
        # fourth layer stops the growth and two layers are kept
        "cascade growth 0.8 0.85 0.85 0.84 (rounds 2): grows 1 1 1 0, keeps 2",
        "cascade growth 0.5 0.5+1e-6 0.5 (rounds 2): grows 1 1 0, keeps 1",  # a gain of 1e-6 is no gain
        "cascade growth 0.5 0.4 (rounds 0): grows 1 0, keeps 1",
        "cascade growth 0.5 0.4 (rounds 1): grows 1 0, keeps 1",
        "cascade accuracy of tied probabilities: 0.5",  # ties go to the higher class
        "cascade without forests: invalid parameter: n_forests_per_type must be at least 1; a layer without forests "
        "has no probabilities to average",
        "cascade without layers: invalid parameter: max_layers must be at least 1; a cascade without layers cannot "
        "predict",
        "cascade with one fold: invalid parameter: CrossValidation requires at least 2 folds, got 1",
        "cascade layers: 1 of 4 forests",
    ]


@pytest.mark.parametrize("loader", ["load_breast_cancer", "load_wine"])
def test_accuracy_next_to_sklearn(loader):
    datasets = pytest.importorskip("sklearn.datasets")
    ensemble = pytest.importorskip("sklearn.ensemble")
    x, y = getattr(datasets, loader)(return_X_y=True)
    xtr, xte, ytr, yte = sklearn_split(x, y.astype(np.int64))
    peer = ensemble.RandomForestClassifier(n_estimators=100, max_depth=10, random_state=0).fit(xtr, ytr)
    ours = DF(n_forests_per_type=1, n_estimators_per_forest=50, max_layers=2)
    ours.fit(xtr, ytr)
    compare("deep forest accuracy", (ours.predict(xte) == yte).mean(), peer.score(xte, yte))
