"""What every learner class shares, checked once per class.

One row per learner class of the module; every check below runs over the
rows. A new class gets these checks by adding its row (the first test fails
until it has one). Family test files hold only what is their family's own.

Composite rows (learners built from base learners named by identifier) have
no registry identifier and no record: they are built with their required
arguments, have no `properties` or `supports_sample_weight` getter, refuse
weights and save, and refuse to load any file with the record-kind text.

Located rows (learners whose samples carry an (x, y) location) fit on the
locations beside x and y and take them in predict as well; learners outside
the registry answer the two task-kind getters only.

Tuner rows (a learner kind searched and refit) have none of the capability
getters, no explanation methods and no `load`, and refuse save once fitted
with the composite text."""

import textwrap
import threading
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

import numpy as np
import pytest

import _orvex
from concurrency import race
from interpreter import outputs_by_thread_count
from model_records import saved, write_model

NOT_FITTED = "Model not fitted. Call fit() first."
FLAGS = ["supports_classification", "supports_regression", "supports_weights", "supports_proba", "supports_nan",
         "supports_categorical", "provides_feature_importance", "serializable"]


@dataclass
class Row:
    name: str                # class name
    ident: str               # registry identifier of its core learner
    signature: str           # class text signature
    params: dict             # get_params() of a default object, in order
    changed: dict            # other valid values for set_params
    classif: bool            # fits classification targets (else regression only)
    proba: bool              # has predict_proba
    importances: bool        # has feature_importances_
    parallel: bool           # trains or predicts on the thread pool
    quick: dict = field(default_factory=dict)  # small settings for the fits here
    fit_signature: str = "($self, x, y, sample_weight=None)"
    params_doc: bool = True  # get_params carries the template's description
    kind: str = ""           # record kind load expects without is_classif (default: the class name)
    doc: bool = False        # the class docstring has text after its signature
    args: dict = field(default_factory=dict)  # required constructor arguments
    composite: bool = False  # built from base learners named by identifier
    saves: bool = True       # its trained models have a record (composites never do)
    bases: tuple = ()        # its parameters that name a base learner
    refuses: dict = field(default_factory=dict)  # task kind (True: classification) -> refusal text
    located: bool = False    # fit takes one (x, y) location per sample, predict optionally
    refusal: str = ""        # save and load always refuse, with NotImplementedError and this text
    shap_target: bool = True  # shap_values takes a target class
    explained: bool = True   # has the explanation methods
    tuner: bool = False      # tunes another learner: no capability getters and no load

    @property
    def cls(self):
        return getattr(_orvex, self.name)

    def make(self, **kwargs):
        return self.cls(**{**self.args, **kwargs})

    def trains(self, classif):
        if self.located:
            return classif == self.classif  # integer targets are regression values to a located regressor
        if self.composite:
            return classif not in self.refuses
        if not self.ident:
            return classif == self.classif
        return _orvex.learner_properties(self.ident)["supports_classification" if classif else "supports_regression"]


GEO_REFUSAL = (
    "GeoXGBoost does not support save()/load(): it wraps another trained model internally and orvex's serialization "
    "format has no variant for composite models. Re-train it from the original data instead (fit is the expensive "
    "part you'd want to skip; for GeoXGBoost the wrapped base model dominates that cost, so persist your training "
    "data/pipeline configuration)")
KRIGING_REFUSAL = (
    "KrigingHybrid does not support save()/load(): it wraps another trained model internally and orvex's "
    "serialization format has no variant for composite models. Re-train it from the original data instead (fit is "
    "the expensive part you'd want to skip; for KrigingHybrid the wrapped base model dominates that cost, so persist "
    "your training data/pipeline configuration)")
NO_PERSISTENCE_DOC = "Persistence is unsupported: always raises NotImplementedError explaining why."

ROWS = [
    Row("LinearRegression", "linear_regression", "()", {}, {},
        classif=False, proba=False, importances=False, parallel=False),
    Row("Ridge", "ridge", "(alpha=1.0)", {"alpha": 1.0}, {"alpha": -1.0},
        classif=False, proba=False, importances=False, parallel=False, kind="RegularizedRegression"),
    Row("Lasso", "lasso", "(alpha=...)", {"alpha": 1.0}, {"alpha": 0.25},
        classif=False, proba=False, importances=True, parallel=False, kind="RegularizedRegression"),
    Row("ElasticNet", "elastic_net", "(alpha=..., l1_ratio=...)", {"alpha": 1.0, "l1_ratio": 0.5},
        {"alpha": 0.1, "l1_ratio": 2.0}, classif=False, proba=False, importances=True, parallel=False,
        kind="RegularizedRegression"),
    Row("LogisticRegression", "logistic_regression", "()", {}, {},
        classif=True, proba=True, importances=False, parallel=False),
    Row("LinearSVM", "linear_svm", "(c=..., max_iter=..., learning_rate=..., seed=...)",
        {"c": 1.0, "max_iter": 1000, "learning_rate": 0.01, "seed": 42},
        {"c": 0.0, "max_iter": 0, "learning_rate": -0.5, "seed": 2**64 - 1},
        classif=True, proba=True, importances=True, parallel=False, quick={"max_iter": 20}),
    Row("DecisionTree", "decision_tree", "(max_depth=10)", {"max_depth": 10}, {"max_depth": None},
        classif=True, proba=False, importances=False, parallel=False),
    Row("RandomForest", "random_forest", "(n_estimators=100, max_depth=10, seed=42)",
        {"n_estimators": 100, "max_depth": 10, "seed": 42}, {"n_estimators": 7, "max_depth": None, "seed": 2**64 - 1},
        classif=True, proba=True, importances=True, parallel=True, quick={"n_estimators": 8}),
    Row("ExtraTrees", "extra_trees", "(n_estimators=100, max_depth=10, seed=42)",
        {"n_estimators": 100, "max_depth": 10, "seed": 42}, {"n_estimators": 7, "max_depth": 3, "seed": 0},
        classif=True, proba=False, importances=False, parallel=True, quick={"n_estimators": 8}),
    Row("GradientBoosting", "gradient_boosting", "(n_estimators=..., learning_rate=..., max_depth=..., seed=...)",
        {"n_estimators": 100, "learning_rate": 0.1, "max_depth": 3, "seed": 42},
        {"n_estimators": 3, "learning_rate": 0.5, "max_depth": 0, "seed": 1},
        classif=True, proba=True, importances=True, parallel=False, quick={"n_estimators": 8}),
    Row("QuantileGB", "quantile_gb", "(quantile=..., n_estimators=..., learning_rate=..., max_depth=..., seed=...)",
        {"quantile": 0.5, "n_estimators": 100, "learning_rate": 0.1, "max_depth": 3, "seed": 42},
        {"quantile": 0.9, "n_estimators": 2, "learning_rate": 1.0, "max_depth": 5, "seed": 9},
        classif=False, proba=False, importances=True, parallel=False, quick={"n_estimators": 8}),
    Row("EBM", "ebm", "(n_rounds=..., learning_rate=..., max_depth=..., seed=...)",
        {"n_rounds": 100, "learning_rate": 0.01, "max_depth": 3, "seed": 42},
        {"n_rounds": 4, "learning_rate": 0.2, "max_depth": 1, "seed": 3},
        classif=True, proba=True, importances=True, parallel=False, quick={"n_rounds": 8}),
    Row("QuantileForest", "quantile_forest", "(n_estimators=100, max_depth=10, min_samples_leaf=5, seed=42)",
        {"n_estimators": 100, "max_depth": 10, "min_samples_leaf": 5, "seed": 42},
        {"n_estimators": 3, "max_depth": 2, "min_samples_leaf": 1, "seed": 5},
        classif=False, proba=False, importances=True, parallel=True, quick={"n_estimators": 8},
        fit_signature="($self, x, y)", shap_target=False),
    Row("ObliqueTree", "oblique_tree", "(max_depth=..., n_projections=..., seed=...)",
        {"max_depth": 10, "n_projections": 10, "seed": 42}, {"max_depth": 3, "n_projections": 0, "seed": 2**64 - 1},
        classif=True, proba=True, importances=True, parallel=False, quick={"n_projections": 3}),
    Row("ObliqueForest", "oblique_forest", "(n_estimators=..., max_depth=..., n_projections=..., seed=...)",
        {"n_estimators": 100, "max_depth": 10, "n_projections": 10, "seed": 42},
        {"n_estimators": 7, "max_depth": 0, "n_projections": 2, "seed": 1},
        classif=True, proba=True, importances=True, parallel=True, quick={"n_estimators": 8}),
    Row("MondrianForest", "mondrian_forest", "(n_trees=..., lifetime=..., seed=...)",
        {"n_trees": 10, "lifetime": float("inf"), "seed": 42}, {"n_trees": 0, "lifetime": 0.5, "seed": 3},
        classif=True, proba=True, importances=True, parallel=False, quick={"n_trees": 3}, doc=True),
    Row("DeepForest", "deep_forest",
        "(n_forests_per_type=..., n_estimators_per_forest=..., max_depth=..., cv_folds=..., max_layers=..., "
        "early_stopping_rounds=..., seed=...)",
        {"n_forests_per_type": 2, "n_estimators_per_forest": 100, "max_depth": 10, "cv_folds": 3, "max_layers": 10,
         "early_stopping_rounds": 2, "seed": 42},
        {"n_forests_per_type": 0, "n_estimators_per_forest": 3, "max_depth": 4, "cv_folds": 1, "max_layers": 0,
         "early_stopping_rounds": 0, "seed": 7},
        classif=True, proba=True, importances=True, parallel=True,
        quick={"n_forests_per_type": 1, "n_estimators_per_forest": 4, "max_layers": 2}, saves=False),
    Row("GaussianNB", "gaussian_nb", "()", {}, {}, classif=True, proba=True, importances=False, parallel=False),
    Row("KNearestNeighbors", "knn", "(k=5)", {"k": 5}, {"k": 3},
        classif=True, proba=True, importances=False, parallel=True, kind="KnnRegressor"),
    Row("ExtremeLearningMachine", "elm", "(n_hidden=100, activation=..., regularization=1e-3, seed=42)",
        {"n_hidden": 100, "activation": "sigmoid", "regularization": 0.001, "seed": 42},
        {"n_hidden": 7, "activation": "relu", "regularization": 0.5, "seed": 3},
        classif=True, proba=True, importances=False, parallel=False, quick={"n_hidden": 10}, params_doc=False),
    Row("XGBoost", "xgboost",
        "(n_estimators=100, max_depth=6, learning_rate=0.3, lambda_=1.0, alpha=0.0, gamma=0.0, subsample=1.0, "
        "colsample_bytree=1.0, seed=42, monotone_constraints=None, objective=..., huber_delta=1.0)",
        {"n_estimators": 100, "max_depth": 6, "learning_rate": 0.3, "lambda_": 1.0, "alpha": 0.0, "gamma": 0.0,
         "subsample": 1.0, "colsample_bytree": 1.0, "seed": 42, "monotone_constraints": None,
         "objective": "squared_error", "huber_delta": 1.0},
        {"n_estimators": 7, "max_depth": 3, "learning_rate": 0.1, "lambda_": 0.5, "alpha": 0.1, "gamma": 0.2,
         "subsample": 0.8, "colsample_bytree": 0.5, "seed": 2**64 - 1, "monotone_constraints": [1, 0, -1, 0],
         "objective": "huber", "huber_delta": 2.0},
        classif=True, proba=True, importances=True, parallel=True, quick={"n_estimators": 8, "subsample": 0.8},
        fit_signature="($self, x, y, cat_features=None, eval_set=None, early_stopping_rounds=None, "
                      "sample_weight=None)"),
    Row("LightGBM", "lightgbm",
        "(n_estimators=100, num_leaves=31, learning_rate=0.1, max_depth=None, top_rate=1.0, other_rate=0.0, seed=42)",
        {"n_estimators": 100, "num_leaves": 31, "learning_rate": 0.1, "max_depth": None, "top_rate": 1.0,
         "other_rate": 0.0, "seed": 42},
        {"n_estimators": 7, "num_leaves": 0, "learning_rate": 0.0, "max_depth": 5, "top_rate": 2.0,
         "other_rate": -1.0, "seed": 2**64 - 1},
        classif=True, proba=True, importances=True, parallel=True,
        quick={"n_estimators": 8, "top_rate": 0.5, "other_rate": 0.3},
        fit_signature="($self, x, y, cat_features=None, eval_set=None, early_stopping_rounds=None, "
                      "sample_weight=None)"),
    Row("CatBoost", "catboost", "(n_estimators=100, depth=6, learning_rate=0.3, lambda_=1.0, seed=42)",
        {"n_estimators": 100, "depth": 6, "learning_rate": 0.3, "lambda_": 1.0, "seed": 42},
        {"n_estimators": 7, "depth": 3, "learning_rate": 0.1, "lambda_": 0.5, "seed": 2**64 - 1},
        classif=True, proba=True, importances=True, parallel=True, quick={"n_estimators": 8},
        fit_signature="($self, x, y, cat_features=None, eval_set=None, early_stopping_rounds=None, "
                      "sample_weight=None)"),
    Row("HoeffdingTree", "hoeffding_tree", "(grace_period=..., max_depth=...)",
        {"grace_period": 200, "max_depth": 10}, {"grace_period": 0, "max_depth": 0},
        classif=True, proba=True, importances=True, parallel=False, quick={"grace_period": 20},
        doc=True),
    Row("AdaptiveRandomForest", "adaptive_random_forest",
        "(n_trees=..., lambda_=..., delta_warning=..., delta_drift=..., split_confidence=..., grace_period=..., "
        "max_depth=..., seed=...)",
        {"n_trees": 10, "lambda_": 6.0, "delta_warning": 0.01, "delta_drift": 0.001, "split_confidence": 1e-7,
         "grace_period": 200, "max_depth": 10, "seed": 42},
        {"n_trees": 0, "lambda_": -1.0, "delta_warning": 2.0, "delta_drift": -1.0, "split_confidence": 0.0,
         "grace_period": 0, "max_depth": 3, "seed": 2**64 - 1},
        classif=True, proba=True, importances=True, parallel=False, quick={"n_trees": 3, "grace_period": 20},
        doc=True),
    Row("AdaBoost", "adaboost", "(n_estimators=..., learning_rate=...)", {"n_estimators": 50, "learning_rate": 1.0},
        {"n_estimators": 7, "learning_rate": -0.5},
        classif=True, proba=True, importances=True, parallel=False, quick={"n_estimators": 10}),
    Row("Bagging", "", "(base, n_estimators=10, seed=42)", {"base": "decision_tree", "n_estimators": 10, "seed": 42},
        {"base": "ridge", "n_estimators": 3, "seed": 2**64 - 1},
        classif=True, proba=True, importances=True, parallel=True, quick={"n_estimators": 4},
        args={"base": "decision_tree"}, composite=True, bases=("base",)),
    Row("Stacking", "", "(base_learners, meta=..., cv_folds=5, cv_seed=42)",
        {"base_learners": ["decision_tree", "knn"], "meta": "logistic_regression", "cv_folds": 5, "cv_seed": 42},
        {"base_learners": ["knn"], "meta": "decision_tree", "cv_folds": 3, "cv_seed": 2**64 - 1},
        classif=True, proba=True, importances=False, parallel=False, quick={"meta": "decision_tree"},
        args={"base_learners": ["decision_tree", "knn"]}, composite=True, bases=("base_learners", "meta")),
    Row("CalibratedClassifier", "", "(base, method=..., calib_fraction=0.3, seed=42)",
        {"base": "logistic_regression", "method": "platt", "calib_fraction": 0.3, "seed": 42},
        {"base": "random_forest", "method": "isotonic", "calib_fraction": 1.5, "seed": 2**64 - 1},
        classif=True, proba=True, importances=True, parallel=False, doc=True,
        args={"base": "logistic_regression"}, composite=True, bases=("base",),
        refuses={False: "invalid parameter: calibrated does not support regression"}),
    Row("DynamicEnsemble", "", "(base_learners, k_neighbors=7, dsel_fraction=0.3, seed=42)",
        {"base_learners": ["decision_tree", "knn"], "k_neighbors": 7, "dsel_fraction": 0.3, "seed": 42},
        {"base_learners": ["gaussian_nb"], "k_neighbors": 0, "dsel_fraction": -1.0, "seed": 2**64 - 1},
        classif=True, proba=True, importances=False, parallel=False,
        args={"base_learners": ["decision_tree", "knn"]}, composite=True, bases=("base_learners",),
        refuses={False: "invalid parameter: dynamic_ensemble does not support regression"}),
    Row("ThresholdedClassifier", "", "(base, threshold=None, metric=..., calib_fraction=0.3, seed=42)",
        {"base": "logistic_regression", "threshold": None, "metric": "f1", "calib_fraction": 0.3, "seed": 42},
        {"base": "random_forest", "threshold": 0.25, "metric": "mcc", "calib_fraction": 1.5, "seed": 2**64 - 1},
        classif=True, proba=True, importances=True, parallel=False, doc=True,
        args={"base": "logistic_regression"}, composite=True, bases=("base",),
        refuses={False: "ThresholdedClassifier is binary-classification only; pass integer 0/1 labels"}),
    Row("CostSensitiveClassifier", "", "(base, cost_matrix)",
        {"base": "logistic_regression", "cost_matrix": [[0.0, 1.0], [5.0, 0.0]]},
        {"base": "random_forest", "cost_matrix": [[0.0, 2.0, 1.0]]},
        classif=True, proba=True, importances=True, parallel=False,
        args={"base": "logistic_regression", "cost_matrix": [[0.0, 1.0], [5.0, 0.0]]}, composite=True,
        bases=("base",), refuses={False: "invalid parameter: cost_sensitive does not support regression"}),
    Row("TargetTransformRegressor", "", "(base, transform=...)", {"base": "ridge", "transform": "log"},
        {"base": "decision_tree", "transform": "sqrt"},
        classif=False, proba=False, importances=True, parallel=False, quick={"transform": "standardize"}, doc=True,
        args={"base": "ridge"}, composite=True, bases=("base",),
        refuses={True: "invalid parameter: TargetTransformRegressor is a regression-only wrapper (target transforms "
                       "like log/sqrt have no meaning for class labels); use train_regress"}),
    Row("AutoTuner", "",
        '(learner, param_space, tuner="random", n_iter=20, n_initial=5, eta=3, cv=5, metric="rmse", seed=42)',
        {"learner": "dt", "param_space": {"max_depth": [2, 3]}, "tuner": "random", "n_iter": 20, "n_initial": 5,
         "eta": 3, "cv": 5, "metric": "rmse", "seed": 42},
        {"learner": "knn", "param_space": {"k": [1]}, "tuner": "bo", "n_iter": 3, "n_initial": 0, "eta": 2, "cv": 2,
         "metric": "mae", "seed": 2**64 - 1},
        classif=False, proba=True, importances=True, parallel=True, quick={"tuner": "grid", "cv": 2}, doc=True,
        params_doc=False, args={"learner": "dt", "param_space": {"max_depth": [2, 3]}}, saves=False, explained=False,
        tuner=True),
    Row("GeoXGBoost", "",
        "(bandwidth=30, n_estimators=100, max_depth=6, learning_rate=0.3, lambda_=1.0, alpha=None, seed=42)",
        {"bandwidth": 30, "n_estimators": 100, "max_depth": 6, "learning_rate": 0.3, "lambda_": 1.0, "alpha": None,
         "seed": 42},
        {"bandwidth": 0, "n_estimators": 7, "max_depth": 3, "learning_rate": 0.1, "lambda_": 2.0, "alpha": 2.0,
         "seed": 2**64 - 1},
        classif=False, proba=False, importances=True, parallel=True, quick={"n_estimators": 4},
        fit_signature="($self, x, y, coords)", located=True, saves=False, refusal=GEO_REFUSAL, shap_target=False),
    Row("KrigingHybrid", "", "(base, variogram_model=..., n_lags=15, n_neighbors=20)",
        {"base": "ridge", "variogram_model": "spherical", "n_lags": 15, "n_neighbors": 20},
        {"base": "decision_tree", "variogram_model": "matern52", "n_lags": 0, "n_neighbors": 0},
        classif=False, proba=False, importances=True, parallel=False, fit_signature="($self, x, y, coords)",
        args={"base": "ridge"}, composite=True, bases=("base",), located=True, refusal=KRIGING_REFUSAL,
        explained=False),
]
COMPOSITES = [r for r in ROWS if r.composite]
BY_NAME = {r.name: r for r in ROWS}
each = pytest.mark.parametrize("row", ROWS, ids=[r.name for r in ROWS])


def data(row, n=200, seed=0, classif=None):
    """Features and a target of the row's task kind (or of `classif`)."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    if row.classif if classif is None else classif:
        return x, (x[:, 0] + 0.5 * x[:, 1] > 0).astype(np.int64)
    return x, x[:, 0] - x[:, 1] * x[:, 2] + 0.1 * rng.normal(size=n)


def locations(n, seed=0):
    return np.random.default_rng(seed).uniform(0, 10, size=(n, 2))


def fit_args(row, x):
    """What fit takes beside x and y: the samples' locations for a located row."""
    return (locations(len(x)),) if row.located else ()


def fitted(row, classif=None, **kwargs):
    m = row.make(**{**row.quick, **kwargs})
    x, y = data(row, classif=classif)
    m.fit(x, y, *fit_args(row, x))
    return m, x


# Every task kind each class trains on.
ROW_TASKS = [(r, c) for r in ROWS for c in (True, False) if r.trains(c)]
SAVED = [r for r in ROWS if r.saves and not r.composite]
SAVED_TASKS = [(r, c) for r, c in ROW_TASKS if r in SAVED]
each_saved_task = pytest.mark.parametrize(
    "row, classif", SAVED_TASKS, ids=[f"{r.name}-{'classification' if c else 'regression'}" for r, c in SAVED_TASKS])
each_composite = pytest.mark.parametrize("row", COMPOSITES, ids=[r.name for r in COMPOSITES])
each_task = pytest.mark.parametrize(
    "row, classif", ROW_TASKS, ids=[f"{r.name}-{'classification' if c else 'regression'}" for r, c in ROW_TASKS])


def test_every_learner_class_has_a_row():
    classes = [n for n in _orvex.__all__
               if isinstance(getattr(_orvex, n), type) and hasattr(getattr(_orvex, n), "get_params")
               and hasattr(getattr(_orvex, n), "fit")]
    assert sorted(classes) == sorted(BY_NAME)


# ---------------------------------------------------------------- surface


@each
def test_signatures_and_defaults(row):
    cls = row.cls
    assert cls.__text_signature__ == row.signature
    assert (cls.__doc__ != "") == row.doc
    got = row.make().get_params()
    assert got == row.params and list(got) == list(row.params)
    assert all(type(got[k]) is type(v) for k, v in row.params.items())
    assert cls.fit.__text_signature__ == row.fit_signature
    files = ([("save", "($self, _path)"), ("load", "(_path)")] if row.refusal
             else [("save", "($self, path)")] if row.tuner
             else [("save", "($self, path)"), ("load", "(path, is_classif=False)")])
    for method, sig in [("predict", "($self, x, coords=None)" if row.located else "($self, x)"), *files,
                        ("get_params", "($self)"), ("set_params", "($self, **kwargs)")]:
        assert getattr(cls, method).__text_signature__ == sig
    if row.refusal:
        assert cls.save.__doc__ == cls.load.__doc__ == NO_PERSISTENCE_DOC
    elif row.tuner:
        assert cls.save.__doc__.startswith("Always raises NotImplementedError")
        assert not hasattr(cls, "load")
    else:
        assert cls.save.__doc__ == "Save the fitted model to a JSON file."
        assert cls.load.__doc__.startswith("Load a previously saved model from a JSON file.")
    assert cls.get_params.__doc__ == ("Return the constructor hyperparameters as a dict." if row.params_doc else None)
    assert hasattr(cls, "predict_proba") == row.proba
    assert hasattr(cls, "feature_importances_") == row.importances
    assert hasattr(cls, "properties") == hasattr(cls, "supports_sample_weight") == bool(row.ident)
    assert hasattr(cls, "shap_values") == hasattr(cls, "permutation_importance") == row.explained
    if row.proba:
        assert cls.predict_proba.__text_signature__ == "($self, x)"


@each
def test_constructor_takes_parameters_by_position_and_keyword(row):
    names = list(row.params)
    values = [row.changed[k] for k in names]
    assert row.cls(*values).get_params() == row.changed
    assert row.cls(**row.changed).get_params() == row.changed
    with pytest.raises(TypeError) as e:
        row.make(nonsense=1)
    assert str(e.value) == f"{row.name}() got an unexpected keyword argument 'nonsense'"
    for required in row.args:
        with pytest.raises(TypeError) as e:
            row.cls(**{k: v for k, v in row.args.items() if k != required})
        assert str(e.value) == f"{row.name}() missing required argument '{required}'"
    with pytest.raises(TypeError) as e:
        row.cls(*values, 0)
    assert str(e.value) == f"{row.name}() takes at most {len(names)} argument(s) ({len(names) + 1} given)"
    if not names:
        return
    with pytest.raises(TypeError) as e:
        row.cls(values[0], **{names[0]: values[0]})
    assert str(e.value) == f"{row.name}() got multiple values for argument '{names[0]}'"
    # A wrongly typed value names its argument in the constructor, not in set_params.
    wrong = 1 if isinstance(row.params[names[0]], str) else "x"
    with pytest.raises(TypeError) as e:
        row.make(**{names[0]: wrong})
    assert str(e.value).startswith(f"argument '{names[0]}': ")
    with pytest.raises(TypeError) as e:
        row.make().set_params(**{names[0]: wrong})
    assert not str(e.value).startswith("argument")


@each
def test_out_of_range_integers_name_their_argument(row):
    # Every integer parameter: 2**64 fits no integer parameter, and -1 no
    # unsigned one (a signed one may take it).
    integers = [k for k, v in row.changed.items() if type(v) is int]
    for name in integers:
        for value in (-1, 2**64):
            try:
                row.make(**{name: value})
            except OverflowError as e:
                assert str(e).startswith(f"argument '{name}': ")
            else:
                assert value == -1
        # set_params raises the conversion's own text, as for a wrong type.
        with pytest.raises(OverflowError) as e:
            row.make().set_params(**{name: 2**64})
        assert not str(e.value).startswith("argument")


@each
def test_set_params_round_trip(row):
    m = row.make()
    assert m.set_params() is None
    m.set_params(**m.get_params())
    assert m.get_params() == row.params
    assert m.set_params(**row.changed) is None
    assert m.get_params() == row.changed and list(m.get_params()) == list(row.params)
    with pytest.raises(ValueError) as e:
        m.set_params(no_such_key=1)
    assert str(e.value) == "invalid parameter 'no_such_key' for this estimator"
    with pytest.raises(TypeError):
        m.set_params(1)
    if not row.params:
        return
    first = next(iter(row.params))
    with pytest.raises(ValueError) as e:
        row.make().set_params(**{first: row.changed[first], "no_such_key": 1})
    assert str(e.value) == "invalid parameter 'no_such_key' for this estimator"
    kept = row.make()
    with pytest.raises(ValueError):
        kept.set_params(**{first: row.changed[first], "no_such_key": 1})
    assert kept.get_params()[first] == row.changed[first]  # keys before the bad one stay


@each
def test_set_params_leaves_a_fitted_model_alone(row):
    m, x = fitted(row)
    before = m.predict(x)
    m.set_params(**row.changed)
    np.testing.assert_array_equal(m.predict(x), before)


@each
def test_properties_are_the_registry_flags(row):
    m = row.make()
    if row.tuner:
        assert not any(hasattr(m, g) for g in ("properties", "supports_classification", "supports_regression",
                                               "supports_sample_weight"))
        return
    if not row.ident:
        # Constants of the class, the same before and after fit.
        kinds = (row.trains(True), row.trains(False))
        assert (m.supports_classification, m.supports_regression) == kinds
        f, _ = fitted(row)
        assert (f.supports_classification, f.supports_regression) == kinds
        return
    props = m.properties
    assert list(props) == FLAGS
    assert props == _orvex.learner_properties(row.ident)
    assert (m.supports_classification, m.supports_regression, m.supports_sample_weight) == (
        props["supports_classification"], props["supports_regression"], props["supports_weights"])
    assert props["supports_classification"] == row.classif


CONFORMAL_DOC = (
    "Split conformal prediction intervals with guaranteed (1-alpha) coverage.\n\nArgs:\n"
    "    x_cal, y_cal: calibration data (held out from training)\n    x_test: features to predict on\n"
    "    alpha: miscoverage level (default 0.1 \u2192 90% coverage)\n\n"
    'Returns dict with: "predictions", "lower", "upper" (numpy arrays),\n"interval_width" (float), "alpha" (float).'
)


@pytest.mark.parametrize("row", [r for r in ROWS if r.explained], ids=lambda r: r.name)
def test_explanation_methods(row, tmp_path):
    cls = row.cls
    assert cls.permutation_importance.__text_signature__ == (
        '($self, x, y, metric="rmse", n_repeats=5, seed=42, feature_names=None)')
    assert cls.permutation_importance.__doc__ == "Compute permutation importance."
    regression_only = not row.shap_target
    assert cls.shap_values.__text_signature__ == "($self, x, y, n_background=50, feature_names=None" + (
        ")" if regression_only else ", target_class=1)")
    assert cls.shap_values.__doc__ == "Compute SHAP values for each sample."
    assert cls.conformal_predict.__text_signature__ == "($self, x_cal, y_cal, x_test, alpha=0.1)"
    if not regression_only:
        assert cls.conformal_predict.__doc__ == CONFORMAL_DOC
    m = row.make()
    x = np.zeros((3, 4))
    for call in (lambda: m.permutation_importance(x, [0, 1, 0]), lambda: m.shap_values(x, [0, 1, 0]),
                 lambda: m.conformal_predict(x, [0.0, 1.0, 2.0], x)):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == NOT_FITTED
    # Arguments are converted before the model is looked for.
    with pytest.raises(TypeError) as e:
        m.permutation_importance(x[0], [0])
    assert str(e.value).startswith("argument 'x': ")
    with pytest.raises(TypeError) as e:
        m.conformal_predict(x, "abc", x)
    assert str(e.value).startswith("argument 'y_cal': ")
    # A fitted model answers all three (a classifier has no conformal intervals).
    f, fx = fitted(row)
    _, y = data(row)
    assert len(f.permutation_importance(fx, y, metric="accuracy" if row.classif else "rmse", n_repeats=1)) == 4
    assert f.shap_values(fx[:2], y[:2], n_background=2)["values"].shape == (2, 4)
    if not row.classif:
        assert f.conformal_predict(fx[:20], y[:20], fx[:3])["predictions"].shape == (3,)


# ---------------------------------------------------------------- unfitted, fitted, files


@each
def test_unfitted_members_refuse(row, tmp_path):
    m = row.make()
    calls = [lambda: m.predict(np.zeros((1, 4)))]
    if not row.refusal:
        calls.append(lambda: m.save(str(tmp_path / "m.json")))
    if row.proba:
        calls.append(lambda: m.predict_proba(np.zeros((1, 4))))
    if row.importances:
        calls.append(lambda: m.feature_importances_)
    for call in calls:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == NOT_FITTED
    # Arguments are converted before the model is looked for.
    with pytest.raises(TypeError):
        m.predict(np.zeros((1, 4), dtype=np.float32))
    assert not (tmp_path / "m.json").exists()


@each_saved_task
def test_save_load_round_trip(row, classif, tmp_path):
    m, x = fitted(row, classif=classif)
    path = tmp_path / "m.json"
    m.save(str(path))
    loaded = row.cls.load(str(path), is_classif=True) if classif else row.cls.load(str(path))
    assert type(loaded) is row.cls
    assert loaded.get_params() == row.params  # files keep no hyperparameters
    x_new = np.random.default_rng(7).normal(size=(50, x.shape[1]))
    np.testing.assert_array_equal(loaded.predict(x_new), m.predict(x_new))
    if row.proba and classif:
        np.testing.assert_array_equal(loaded.predict_proba(x_new), m.predict_proba(x_new))
    if row.importances:
        assert loaded.feature_importances_ == m.feature_importances_
    loaded.save(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_bytes() == path.read_bytes()


def set_class_counts(node, count):
    """Sets every integer "n_classes" under `node`; whether there was one."""
    found = False
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "n_classes" and type(value) is int:
                node[key] = count
                found = True
            else:
                found |= set_class_counts(value, count)
    elif isinstance(node, list):
        for value in node:
            found |= set_class_counts(value, count)
    return found


CLASSIFIERS_SAVED = [r for r, classif in SAVED_TASKS if classif]


@pytest.mark.parametrize("row", CLASSIFIERS_SAVED, ids=[r.name for r in CLASSIFIERS_SAVED])
@pytest.mark.parametrize("count", [10**8, 2**62])
def test_a_class_count_no_fit_could_make_is_refused_at_load(row, count, tmp_path):
    # The count sizes the probabilities of every prediction: a few bytes of
    # file must not cost gigabytes (or fail inside) once loaded.
    m, _ = fitted(row, classif=True)
    rec = saved(m, tmp_path / "m.json")
    if not set_class_counts(rec, count):
        pytest.skip("the class count is the length of what the record holds")
    path = write_model(tmp_path / "big.json", rec)
    with pytest.raises(RuntimeError) as e:
        row.cls.load(path, is_classif=True)
    assert str(e.value).startswith("JSON error: ") and str(count) in str(e.value)


def layouts(x):
    """The same values as C-ordered, Fortran-ordered, strided, read-only and
    misaligned arrays: a fit reads the first where it lies and copies the
    others."""
    wide = np.zeros((x.shape[0], 2 * x.shape[1]))
    wide[:, ::2] = x
    read_only = x.copy()
    read_only.flags.writeable = False
    misaligned = np.ndarray(x.shape, dtype=np.float64, buffer=np.zeros(x.nbytes + 1, np.uint8), offset=1)
    misaligned[...] = x
    return {"C": x.copy(), "Fortran": np.asfortranarray(x), "strided": wide[:, ::2], "read-only": read_only,
            "misaligned": misaligned}


@each_task
def test_fit_reads_the_features_without_changing_or_keeping_them(row, classif):
    # Whether fit reads the caller's array in place or a copy of it, the
    # model is the same, the array is left as it was, and what is later
    # written to the array does not reach the model.
    x, y = data(row, classif=classif)
    x_new = np.random.default_rng(7).normal(size=(50, x.shape[1]))
    expected = None
    for layout, a in layouts(x).items():
        before = a.tobytes()
        m = row.make(**row.quick)
        m.fit(a, y, *fit_args(row, a))
        assert a.tobytes() == before, layout
        got = m.predict(x_new).tobytes()
        expected = expected or got
        assert got == expected, layout
        if a.flags.writeable:
            a[...] = np.nan
            assert m.predict(x_new).tobytes() == got, layout


@each
def test_no_rows_give_empty_predictions_of_the_model_width(row):
    # Probabilities keep one column per class, so that batches of any size
    # (none among them) stack.
    m, x = fitted(row)
    assert m.predict(x[:0]).shape == (0,)
    if row.proba and not row.tuner:  # a tuner row fits regression here: no probabilities
        assert m.predict_proba(x[:0]).shape == (0, 2)


@pytest.mark.parametrize("row", SAVED, ids=lambda r: r.name)
def test_is_classif_takes_python_and_numpy_booleans_only(row, tmp_path):
    m, x = fitted(row)
    path = str(tmp_path / "m.json")
    m.save(path)
    for flag in (row.classif, np.bool_(row.classif)):
        np.testing.assert_array_equal(row.cls.load(path, is_classif=flag).predict(x), m.predict(x))
    with pytest.raises(TypeError) as e:
        row.cls.load(path, is_classif=int(row.classif))
    assert str(e.value) == "argument 'is_classif': 'int' object cannot be converted to 'bool'"


@each
def test_load_refuses_another_kind(row, tmp_path):
    if row.tuner:
        assert not hasattr(row.cls, "load")
        return
    other = BY_NAME["QuantileGB" if row.name != "QuantileGB" else "DecisionTree"]
    m, _ = fitted(other)
    path = str(tmp_path / "other.json")
    m.save(path)
    with pytest.raises(NotImplementedError if row.refusal else ValueError) as e:
        row.cls.load(path)
    assert str(e.value) == (row.refusal or f"expected a '{row.kind or row.name}' model in {path}, found '{other.name}'")


THREAD_SCRIPT = textwrap.dedent(
    """
    import hashlib, sys, numpy as np, _orvex
    rng = np.random.default_rng(3)
    x = rng.normal(size=(500, 6))
    y = x[:, 0] - x[:, 1] * x[:, 2] + 0.1 * rng.normal(size=500)
    where = rng.uniform(0, 10, size=(500, 2))
    for name, classif, quick, located in eval(sys.argv[1]):
        m = getattr(_orvex, name)(**quick)
        m.fit(x, (y > 0).astype(np.int64) if classif else y, *([where] if located else []))
        h = hashlib.sha256(m.predict(x).tobytes())
        if located:
            h.update(m.predict(x, where).tobytes())
        if hasattr(m, "predict_proba") and classif:
            h.update(m.predict_proba(x).tobytes())
        print(name, h.hexdigest())
    """
)


def test_parallel_training_does_not_depend_on_thread_count():
    rows = repr([(r.name, r.classif, {**r.args, **r.quick}, r.located) for r in ROWS if r.parallel])
    out = outputs_by_thread_count(THREAD_SCRIPT, rows)
    assert out[0] == out[1] and out[0].count("\n") + 1 == sum(r.parallel for r in ROWS)


# ---------------------------------------------------------------- predicting at once

RACERS, ROUNDS = 4, 6  # threads released together on one fresh model; rounds of them, each on fresh models


def prediction_calls(row, classif, x):
    """(name, call(model)) of every prediction of the row's models on x."""
    calls = [("predict", lambda m: m.predict(x)), ("one row", lambda m: m.predict(x[:1]))]
    if row.proba and classif:
        calls.append(("predict_proba", lambda m: m.predict_proba(x)))
    if row.located:
        where = locations(len(x), seed=1)
        calls.append(("at locations", lambda m: m.predict(x, where)))
    return calls


def bits(values):
    a = np.asarray(values)
    return a.dtype.str, a.shape, a.tobytes()


@each_task
def test_threads_predicting_at_once_get_what_one_thread_gets(row, classif, tmp_path):
    # A model may build what prediction reads on its first call (search trees,
    # compact trees, lookup tables) and keep it: threads that make that first
    # call at once, on a freshly fitted or a freshly loaded model, must all get
    # what a copy predicting alone gets, bit for bit. Each attempt releases
    # RACERS threads on a fresh model, each starting with another kind of
    # call, while the test's thread predicts too once they hold the model
    # (race: no timing decides whether the calls overlapped).
    x = np.random.default_rng(7).normal(size=(1000, 4))
    calls = prediction_calls(row, classif, x)
    fresh = {"fitted": lambda: fitted(row, classif=classif)[0]}
    if row in SAVED:
        path = str(tmp_path / "m.json")
        fitted(row, classif=classif)[0].save(path)
        fresh["loaded"] = lambda: row.cls.load(path, is_classif=classif)
    for source, make in fresh.items():
        alone = make()
        expected = {name: bits(call(alone)) for name, call in calls}
        current, got = [alone], []

        def together(attempt, make=make):
            model = make()
            current[0] = model
            start = threading.Barrier(RACERS)

            def run(i):
                start.wait()
                order = calls[i % len(calls):] + calls[:i % len(calls)]
                return [(name, bits(call(model))) for name, call in order]
            with ThreadPoolExecutor(RACERS) as pool:
                for results in pool.map(run, range(RACERS)):
                    got.extend(results)

        probes = [lambda name=name, call=call: got.append((name, bits(call(current[0])))) for name, call in calls]
        for _ in range(ROUNDS):
            # set_params needs the model alone: it refuses exactly while a prediction holds it.
            assert race(together, probes, holding=lambda: current[0].set_params()) == [None] * len(calls)
        differ = sorted({name for name, b in got if b != expected[name]})
        assert differ == [], f"{source} model: {differ}"


# ---------------------------------------------------------------- borrowing


@each
def test_members_refuse_an_object_that_fit_holds(row, tmp_path):
    m, x_small = fitted(row)

    def save():
        try:
            m.save(str(tmp_path / "m.json"))
        except NotImplementedError:
            pass  # a model without a file form, probed before the fit took the object
    probes = [lambda: m.predict(x_small[:3]), lambda: m.get_params(), save]
    if not row.tuner:
        probes += [lambda: m.supports_classification, lambda: m.supports_regression]
    if row.ident:
        probes += [lambda: m.properties, lambda: m.supports_sample_weight]
    if row.proba:
        probes.append(lambda: m.predict_proba(x_small[:3]))
    if row.importances:
        probes.append(lambda: m.feature_importances_)
    _, y_small = data(row)
    if row.located:
        where = locations(3)
        probes.append(lambda: m.predict(x_small[:3], where))
    if row.explained:
        probes += [lambda: m.permutation_importance(x_small[:5], y_small[:5],
                                                    metric="accuracy" if row.classif else "rmse", n_repeats=1),
                   lambda: m.shap_values(x_small[:1], y_small[:1], n_background=1)]
        if not row.classif:
            probes.append(lambda: m.conformal_predict(x_small[:5], y_small[:5], x_small[:2]))
    if row.tuner:
        probes += [lambda: m.best_params_, lambda: m.best_score_]
    def fit(attempt):
        # A fit so short that some probe missed it runs again on more rows.
        x, y = data(row, n=20_000 << min(attempt, 4), seed=1)
        m.fit(x, y, *fit_args(row, x))
    outcomes = race(fit, probes, holding=m.get_params)
    assert outcomes == ["Already mutably borrowed"] * len(probes)
    assert m.predict(x_small[:3]).shape == (3,)  # the finished fit is in place


# ---------------------------------------------------------------- composites

COMPOSITE_TEXT = (
    "this model type does not support save()/load(): it holds other trained models internally (a factory-built "
    "composite), and orvex's serialization format has no variant for composite models. Persist your training "
    "data/pipeline configuration and re-train instead")


@each_composite
def test_composite_builds_fresh_bases_at_every_fit(row):
    for classif in (True, False):
        if not row.trains(classif):
            continue
        m = row.make(**row.quick)
        x_a, y_a = data(row, seed=1, classif=classif)
        x_b, y_b = data(row, seed=2, classif=classif)
        a, b = (x_a, y_a, *fit_args(row, x_a)), (x_b, y_b, *fit_args(row, x_b))
        m.fit(*a)
        first = m.predict(x_a)
        m.fit(*b)
        fresh = row.make(**row.quick)
        fresh.fit(*b)
        np.testing.assert_array_equal(m.predict(x_a), fresh.predict(x_a))
        m.fit(*a)
        np.testing.assert_array_equal(m.predict(x_a), first)


@pytest.mark.parametrize("row", [r for r in COMPOSITES if not r.located], ids=lambda r: r.name)
def test_composite_refuses_weights_and_task_kinds(row):
    for classif in (True, False):
        x, y = data(row, n=40, classif=classif)
        m = row.make(**row.quick)
        if classif in row.refuses:
            with pytest.raises(ValueError) as e:
                m.fit(x, y)
            assert str(e.value) == row.refuses[classif]
            continue
        # The frame checks the weights first; valid ones are refused whatever the base.
        with pytest.raises(ValueError) as e:
            m.fit(x, y, sample_weight=[1.0] * 39)
        assert str(e.value) == "sample_weight has 39 element(s) but x has 40 sample(s); one weight per sample is required"
        with pytest.raises(ValueError) as e:
            m.fit(x, y, sample_weight=np.ones(40))
        assert str(e.value) == (f"invalid parameter: {row.name} does not support sample weights yet; remove "
                                "with_weights() or use a weight-aware learner")
        with pytest.raises(RuntimeError):
            m.predict(x)  # nothing was kept
        m.fit(x, y)


@each_composite
def test_composite_checks_its_base_identifiers(row):
    valid = ", ".join(_orvex.registered_learner_ids())
    for name in row.bases:
        for bad in ("no_such_learner", row.name.lower()):
            # A list of identifiers is checked entry by entry and kept only when every one passes.
            value = row.params[name][:1] + [bad] if isinstance(row.params[name], list) else bad
            with pytest.raises(ValueError) as e:
                row.make(**{name: value})
            assert str(e.value) == f'unknown base learner id "{bad}"; valid ids: {valid}'
            m = row.make()
            with pytest.raises(ValueError):
                m.set_params(**{name: value})
            assert m.get_params()[name] == row.params[name]


@pytest.mark.parametrize("row", [r for r in ROWS if r not in SAVED], ids=lambda r: r.name)
def test_unsaved_models_refuse_save_and_load(row, tmp_path):
    path = tmp_path / "m.json"
    m = row.make()
    if row.refusal:
        # Fitted or not, and before any file is touched.
        f, _ = fitted(row)
        for call in (lambda: m.save(str(path)), lambda: f.save(str(path)), lambda: row.cls.load(str(path))):
            with pytest.raises(NotImplementedError) as e:
                call()
            assert str(e.value) == row.refusal
        assert not path.exists()
        for call, arg in ((lambda: f.save(1), "_path"), (lambda: row.cls.load(1), "_path")):
            with pytest.raises(TypeError) as e:
                call()
            assert str(e.value).startswith(f"argument '{arg}': ")
        return
    with pytest.raises(RuntimeError) as e:
        m.save(str(path))
    assert str(e.value) == NOT_FITTED
    f, _ = fitted(row)
    with pytest.raises(NotImplementedError) as e:
        f.save(str(path))
    assert str(e.value) == COMPOSITE_TEXT
    assert not path.exists()
    if row.tuner:
        return
    with pytest.raises(RuntimeError) as e:
        row.cls.load(str(path), is_classif=True)
    assert str(e.value) == "I/O error: No such file or directory (os error 2)"


# ---------------------------------------------------------------- located learners


@pytest.mark.parametrize("row", [r for r in ROWS if r.located], ids=lambda r: r.name)
def test_located_fit_needs_one_location_per_row(row):
    x, y = data(row, n=40)
    m = row.make(**row.quick)
    with pytest.raises(TypeError) as e:
        m.fit(x, y)
    assert str(e.value) == "fit() missing required argument 'coords'"
    with pytest.raises(ValueError) as e:
        m.fit(x, y, locations(39))
    assert str(e.value) == "coords length (39) must match number of samples (40)"
    with pytest.raises(RuntimeError):
        m.predict(x)  # nothing was kept
    m.fit(x, y, locations(40))
    with pytest.raises(ValueError) as e:
        m.predict(x, locations(41))
    assert str(e.value) == "coords length (41) must match number of samples (40)"
