"""Stacking's own behaviour: out-of-fold base outputs as the meta learner's
features, bases refitted on all rows (the shared composite surface is checked
in the contract table; meta features of bases that no registry learner gives
are in test_meta_core.py)."""
import numpy as np
import pytest

import _orvex as ox
from peers import compare


def classification(n=150, seed=0, classes=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    y = np.digitize(x[:, 0] + 0.5 * x[:, 1], np.linspace(-1, 1, classes - 1)).astype(np.int64)
    return x, y


def regression(n=120, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    return x, x[:, 0] - 2 * x[:, 1] + 0.3 * rng.normal(size=n)


def reference(x, y, bases, meta, folds, seed, classif):
    """Stacking rebuilt from the classes themselves: the same folds, base-major columns."""
    n = len(y)
    k = int(y.max()) + 1 if classif else 1
    features = np.zeros((n, len(bases) * k))
    for b, base in enumerate(bases):
        for train, test in ox.CrossValidation(folds, seed).splits(n):
            m = base()
            m.fit(x[train], y[train])
            features[test, b * k:(b + 1) * k] = m.predict_proba(x[test]) if classif else m.predict(x[test])[:, None]
    top = meta()
    top.fit(features, y)
    refits = []
    for base in bases:
        m = base()
        m.fit(x, y)
        refits.append(m)

    def predict(x_new, proba):
        f = np.hstack([m.predict_proba(x_new) if classif else m.predict(x_new)[:, None] for m in refits])
        return top.predict_proba(f) if proba else top.predict(f)
    return predict


CASES = [
    # Two bases, three classes: six meta columns.
    ("classification", True, 3, ["gaussian_nb", "knn"], "logistic_regression"),
    # Three bases, four classes: twelve meta columns, base-major.
    ("four classes", True, 4, ["gaussian_nb", "knn", "logistic_regression"], "logistic_regression"),
    ("regression", False, 0, ["linear_regression", "knn"], "ridge"),
]
CLASSES = {"gaussian_nb": ox.GaussianNB, "knn": ox.KNearestNeighbors, "logistic_regression": ox.LogisticRegression,
           "linear_regression": ox.LinearRegression, "ridge": ox.Ridge}


@pytest.mark.parametrize("classif, classes, ids, meta_id", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_meta_model_learns_the_out_of_fold_outputs_of_the_bases(classif, classes, ids, meta_id):
    x, y = classification(n=200, classes=classes) if classif else regression()
    m = ox.Stacking(ids, meta=meta_id, cv_folds=4, cv_seed=9)
    m.fit(x, y)
    expected = reference(x, y, [CLASSES[i] for i in ids], CLASSES[meta_id], 4, 9, classif)
    x_new = np.random.default_rng(5).normal(size=(40, x.shape[1]))
    np.testing.assert_allclose(m.predict(x_new), expected(x_new, False), rtol=1e-12, atol=1e-12)
    if classif:
        np.testing.assert_allclose(m.predict_proba(x_new), expected(x_new, True), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("kwargs, n, regress, text", [
    ({"cv_folds": 1}, 40, False, "invalid parameter: CrossValidation requires at least 2 folds, got 1"),
    ({"cv_folds": 10}, 5, False, "invalid parameter: CrossValidation with 10 folds requires at least 10 samples, "
                                 "got 5"),
    # The default meta learner refuses regression once the bases' out-of-fold pass is done.
    ({"base_learners": ["knn"]}, 40, True, "invalid parameter: logistic_regression does not support regression"),
    ({"meta": "ridge"}, 40, False, "invalid parameter: ridge does not support classification"),
    ({"base_learners": ["ridge"]}, 40, False, "invalid parameter: ridge does not support classification"),
])
def test_training_errors_keep_the_earlier_model(kwargs, n, regress, text):
    x, y = classification(n=40)
    m = ox.Stacking(["gaussian_nb"])
    m.fit(x, y)
    before = m.predict_proba(x)
    m.set_params(**kwargs)
    xs, ys = regression(n=n) if regress else classification(n=n)
    with pytest.raises(ValueError) as e:
        m.fit(xs, ys)
    assert str(e.value) == text
    np.testing.assert_array_equal(m.predict_proba(x), before)


def test_regression_needs_a_regression_meta_learner():
    x, y = regression()
    m = ox.Stacking(["linear_regression"], meta="linear_regression")
    m.fit(x, y)
    # One linear base: the meta line rescales its values.
    assert np.corrcoef(m.predict(x), _line(x, y))[0, 1] > 0.999
    with pytest.raises(RuntimeError) as e:
        m.predict_proba(x)
    assert str(e.value) == "No probabilities available"


def _line(x, y):
    lr = ox.LinearRegression()
    lr.fit(x, y)
    return lr.predict(x)


def test_an_empty_base_list_is_refused_by_constructor_and_set_params():
    with pytest.raises(RuntimeError) as e:
        ox.Stacking([])
    assert str(e.value) == "Stacking requires at least 1 base learner"
    m = ox.Stacking(["knn"])
    with pytest.raises(ValueError) as e:
        m.set_params(cv_folds=3, base_learners=[])
    assert str(e.value) == "Stacking requires at least 1 base learner"
    assert m.get_params() == {"base_learners": ["knn"], "meta": "logistic_regression", "cv_folds": 3, "cv_seed": 42}


def test_same_folds_and_bases_give_the_same_model():
    x, y = classification()
    a, b = ox.Stacking(["knn", "gaussian_nb"], cv_seed=3), ox.Stacking(["knn", "gaussian_nb"], cv_seed=3)
    a.fit(x, y)
    b.fit(x, y)
    np.testing.assert_array_equal(a.predict_proba(x), b.predict_proba(x))


# ---------------------------------------------------------------- against scikit-learn


@pytest.mark.parametrize("dataset", ["load_breast_cancer", "load_wine"])
def test_held_out_accuracy_is_on_par_with_scikit_learn_stacking(dataset, held_out):
    ensemble = pytest.importorskip("sklearn.ensemble")
    linear = pytest.importorskip("sklearn.linear_model")
    bayes = pytest.importorskip("sklearn.naive_bayes")
    tree = pytest.importorskip("sklearn.tree")
    x, y, x_test, y_test = held_out(dataset, 1)
    ours = ox.Stacking(["decision_tree", "gaussian_nb"])
    ours.fit(x, y)
    theirs = ensemble.StackingClassifier(
        [("tree", tree.DecisionTreeClassifier(random_state=0)), ("nb", bayes.GaussianNB())],
        final_estimator=linear.LogisticRegression(max_iter=5000), cv=5, stack_method="predict_proba").fit(x, y)
    ours_acc, theirs_acc = np.mean(ours.predict(x_test) == y_test), theirs.score(x_test, y_test)
    compare("stacking accuracy", ours_acc, theirs_acc)
