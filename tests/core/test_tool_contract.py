"""What every tool class shares, checked once per class.

A tool class is a class of the module that is not a learner: it has no
fit/predict/save/load template and keeps no model file. One row per tool
class; every check below runs over the rows, and a new tool class gets them by
adding its row (the first test fails until it has one). A tool's own test file
holds only what is its own. The module-level functions have a table of their
own at the end, on the same terms."""

import inspect
from dataclasses import dataclass, field

import numpy as np
import pytest

import _orvex

X = np.arange(12.0).reshape(4, 3)
PLACES = [(0.0, 0.0), (1.0, 1.0), (2.0, 2.0), (3.0, 3.0)]


@dataclass
class Row:
    name: str           # class name
    signature: str      # class text signature
    args: tuple         # valid constructor arguments, in parameter order (all of them)
    required: int       # how many leading parameters have no default
    members: dict       # method name -> (text signature, valid arguments in parameter order)
    getters: tuple = () # read-only properties
    # Parameters (constructor or member) that take any object, so no value
    # is of the wrong type for them.
    untyped: tuple = ()
    doc: str = None     # start of the class docstring (none: the docstring is empty)
    # get_params() of an object built from `args`, for a class whose
    # parameters may change after construction (get_params/set_params);
    # None for a class without them.
    params: dict = None

    @property
    def cls(self):
        return getattr(_orvex, self.name)


ROWS = [
    Row("SplitConformal", "(alpha=0.1)", (0.2,), 0,
        {"calibrate_from_predictions": ("($self, cal_pred, cal_truth)", ([1.0, 2.0], [1.5, 2.0])),
         "predict_interval": ("($self, test_pred)", ([1.0],))},
        getters=("alpha", "interval_width"), doc="Model-free split conformal prediction for regression."),
    Row("StandardScaler", "()", (), 0,
        {"fit": ("($self, x)", (X,)), "transform": ("($self, x)", (X,)), "fit_transform": ("($self, x)", (X,))}),
    Row("CsvLoader", "(path, target, delimiter=..., max_rows=None, categorical=None)",
        ("no-such-file.csv", "y", ",", 10, ["a"]), 2,
        {"load_classif": ("($self)", ()), "load_regress": ("($self)", ())}),
    Row("CrossValidation", "(n_folds=5, seed=42)", (3, 7), 0, {"splits": ("($self, n_samples)", (9,))}),
    Row("StratifiedCV", "(n_folds, labels, seed=42)", (2, [0, 1, 0, 1], 7), 2,
        {"splits": ("($self, n_samples)", (4,))}),
    Row("GroupCV", "(n_folds, groups, seed=42)", (2, [0, 1, 2, 3], 7), 2, {"splits": ("($self, n_samples)", (4,))}),
    Row("TimeSeriesCV", "(horizon, min_train_size=None, step=None, max_window=None, gap=0)", (1, 2, 1, 3, 0), 1,
        {"splits": ("($self, n_samples)", (6,))}),
    Row("SpatialBlockCV", "(n_folds, coords, block_size=None)", (2, PLACES, 1.0), 2,
        {"splits": ("($self, n_samples)", (4,))}, untyped=("coords",)),
    Row("SpatialBufferCV", "(n_folds, coords, buffer_distance, seed=42)", (2, PLACES, 0.5, 7), 3,
        {"splits": ("($self, n_samples)", (4,))}, untyped=("coords",)),
    Row("Smote", "(k_neighbors=5, seed=42)", (3, 1), 0,
        {"balance": ("($self, x, y)", (X, [0, 0, 0, 1]))}, untyped=("y",)),
    Row("SpatialSmote", "(k_neighbors=5, seed=42, max_spatial_distance=None)", (3, 1, 2.0), 0,
        {"balance": ("($self, x, y, coords)", (X, [0, 0, 0, 1], PLACES))}, untyped=("y", "coords")),
    Row("KMeans", "(k, max_iter=300, n_init=10, seed=42)", (2, 10, 1, 3), 1,
        {"fit_predict": ("($self, x)", (X,)), "silhouette_score": ("($self, x, labels)", (X, [0, 1, 0, 1]))}),
    Row("DBSCAN", "(eps, min_pts=5)", (1.0, 2), 1, {"fit_predict": ("($self, x)", (X,))}),
    Row("IsolationForest", "(n_estimators=100, max_samples=None, contamination=0.1, seed=42)", (10, 4, 0.25, 1), 0,
        {"fit_predict": ("($self, x)", (X,))}),
    Row("BayesianOptimizer", "(n_iter=30, n_initial=5, seed=42)", (2, 1, 7), 0,
        {"optimize": ("($self, learner_type, param_space, x, y, metric='rmse', n_folds=5, cv_seed=42)",
                      ("ridge", {}, X, [0.5, 1.5, 2.5, 3.5], "rmse", 2, 1))},
        untyped=("param_space", "y")),
    *[Row(name, signature, tuple(params.values()), required,
          {"estimate": ("($self, x, treatment, outcome)", (X, [0, 1, 0, 1], [1.0, 2.0, 3.0, 4.0]))},
          params=params)
      for name, signature, required, params in [
          ("SLearner", "(base)", 1, {"base": "ridge"}),
          ("TLearner", "(control, treated)", 2, {"control": "ridge", "treated": "linear_regression"}),
          ("XLearner", "(control, treated, tau_control, tau_treated, propensity, propensity_clip=1e-3)", 5,
           {"control": "ridge", "treated": "ridge", "tau_control": "ridge", "tau_treated": "linear_regression",
            "propensity": "logistic_regression", "propensity_clip": 0.01}),
          ("RLearner", "(outcome, propensity, effect, cv_folds=5, cv_seed=42, residual_clip=0.05)", 3,
           {"outcome": "ridge", "propensity": "gaussian_nb", "effect": "ridge", "cv_folds": 2, "cv_seed": 7,
            "residual_clip": 0.1}),
          ("DrLearner", "(control, treated, propensity, effect, cv_folds=5, cv_seed=42, propensity_clip=1e-3)", 4,
           {"control": "ridge", "treated": "ridge", "propensity": "gaussian_nb", "effect": "ridge", "cv_folds": 2,
            "cv_seed": 7, "propensity_clip": 0.01}),
      ]],
]
BY_NAME = {r.name: r for r in ROWS}
each = pytest.mark.parametrize("row", ROWS, ids=[r.name for r in ROWS])
MEMBERS = [(r, m) for r in ROWS for m in r.members]
each_member = pytest.mark.parametrize("row, member", MEMBERS, ids=[f"{r.name}.{m}" for r, m in MEMBERS])


def param_names(row):
    return list(inspect.signature(row.cls).parameters)


def member_params(row, member):
    return [p for p in inspect.signature(getattr(row.cls, member)).parameters if p != "self"]


def raises(exc, text, call):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == text


def test_every_tool_class_has_a_row():
    learners = {n for n in _orvex.__all__
                if hasattr(getattr(_orvex, n), "get_params") and hasattr(getattr(_orvex, n), "fit")}
    classes = [n for n in _orvex.__all__ if isinstance(getattr(_orvex, n), type) and n not in learners]
    assert sorted(classes) == sorted(BY_NAME)


@each
def test_surface(row):
    cls = row.cls
    assert cls.__text_signature__ == row.signature
    assert cls.__doc__.startswith(row.doc) if row.doc else cls.__doc__ == ""
    assert not hasattr(cls, "save") and not hasattr(cls, "load")
    public = {k for k in vars(cls) if not k.startswith("__")}
    params_members = {"get_params", "set_params"} if row.params is not None else set()
    assert public == set(row.members) | set(row.getters) | params_members
    for member, (sig, _) in row.members.items():
        assert getattr(cls, member).__text_signature__ == sig
    obj = cls(*row.args)
    for g in row.getters:
        with pytest.raises(AttributeError):
            setattr(obj, g, 1.0)
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


def wrong_types_name_their_argument(call, names, row):
    for j, name in enumerate(names):
        if name in row.untyped:
            continue
        bad = list(row.args)
        bad[j] = object()
        with pytest.raises(TypeError) as e:
            call(*bad)
        assert str(e.value).startswith(f"argument '{name}': ")
    out_of_range_integers_name_their_argument(call, names, row.args)


def out_of_range_integers_name_their_argument(call, names, args):
    # 2**64 fits no integer argument, and -1 no unsigned one (a signed one
    # may take it).
    for j, name in enumerate(names):
        if type(args[j]) is not int:
            continue
        for value in (-1, 2**64):
            bad = list(args)
            bad[j] = value
            try:
                call(*bad)
            except OverflowError as e:
                assert str(e).startswith(f"argument '{name}': ")
            except ValueError:
                assert value == -1
            else:
                assert value == -1


@each
def test_constructor_arguments(row):
    cls, names = row.cls, param_names(row)
    assert len(names) == len(row.args)
    cls(*row.args)
    cls(**dict(zip(names, row.args)))
    raises(TypeError, f"{row.name}() got an unexpected keyword argument 'nonsense'",
           lambda: cls(*row.args[:row.required], nonsense=1))
    raises(TypeError, f"{row.name}() takes at most {len(names)} argument(s) ({len(names) + 1} given)",
           lambda: cls(*row.args, 0))
    if names:
        raises(TypeError, f"{row.name}() got multiple values for argument '{names[0]}'",
               lambda: cls(*row.args, **{names[0]: row.args[0]}))
    for j in range(row.required):
        raises(TypeError, f"{row.name}() missing required argument '{names[j]}'", lambda: cls(*row.args[:j]))
    wrong_types_name_their_argument(cls, names, row)


PARAM_ROWS = [r for r in ROWS if r.params is not None]


@pytest.mark.parametrize("row", PARAM_ROWS, ids=[r.name for r in PARAM_ROWS])
def test_params(row):
    cls = row.cls
    assert cls.get_params.__text_signature__ == "($self)"
    assert cls.set_params.__text_signature__ == "($self, **kwargs)"
    obj = cls(*row.args)
    got = obj.get_params()
    assert got == row.params and list(got) == list(row.params)
    got["nonsense"] = 1  # a new dict each call
    assert obj.get_params() == row.params
    assert obj.set_params() is None and obj.get_params() == row.params
    default = cls(*row.args[:row.required]).get_params()
    assert obj.set_params(**default) is None and obj.get_params() == default
    raises(TypeError, "set_params() takes keyword arguments only", lambda: obj.set_params(1))
    # Keywords apply in order: those before a bad one stay applied.
    first = list(row.params)[0]
    raises(ValueError, "invalid parameter 'nonsense' for this estimator",
           lambda: obj.set_params(**{first: row.params[first]}, nonsense=1))
    assert obj.get_params()[first] == row.params[first]
    with pytest.raises(TypeError):
        obj.set_params(**{first: object()})
    assert obj.get_params()[first] == row.params[first]


@each_member
def test_member_arguments(row, member):
    obj = row.cls(*row.args)
    method = getattr(obj, member)
    names = member_params(row, member)
    _, valid = row.members[member]
    assert len(names) == len(valid)
    if not names:
        # Members without arguments may leave the refusal to the interpreter.
        for call in (lambda: method(0), lambda: method(nonsense=1)):
            with pytest.raises(TypeError):
                call()
        return
    raises(TypeError, f"{member}() takes at most {len(names)} argument(s) ({len(names) + 1} given)",
           lambda: method(*valid, 0))
    raises(TypeError, f"{member}() got an unexpected keyword argument 'nonsense'", lambda: method(*valid, nonsense=1))
    raises(TypeError, f"{member}() missing required argument '{names[0]}'", lambda: method())
    raises(TypeError, f"{member}() got multiple values for argument '{names[0]}'",
           lambda: method(*valid, **{names[0]: valid[0]}))
    # A value of the wrong type names its argument, before the object's own
    # state is looked at.
    for j, name in enumerate(names):
        if name in row.untyped:
            continue
        bad = list(valid)
        bad[j] = [[1.0, 2.0]] if name == "x" else object()
        with pytest.raises(TypeError) as e:
            method(*bad)
        assert str(e.value).startswith(f"argument '{name}': ")
    out_of_range_integers_name_their_argument(method, names, valid)


# ---------------------------------------------------------------- module functions


@dataclass
class FunctionRow:
    name: str
    signature: str
    args: tuple             # valid arguments, in parameter order (all of them)
    untyped: tuple = ()     # arguments converted by hand, with texts of their own


LABELS, PROBA = [0, 1, 1], [[0.8, 0.2], [0.3, 0.7], [0.4, 0.6]]
PAIRED = ([1.0, 2.0, 3.0], [2.0, 1.0, 4.0])
FUNCTIONS = [
    FunctionRow("registered_learner_ids", "()", ()),
    FunctionRow("learner_properties", "(id)", ("ridge",)),
    *[FunctionRow(f"{m}_score", "(y_true, y_pred)", (LABELS, [0, 1, 0]))
      for m in ["accuracy", "rmse", "r2", "mae", "f1", "precision", "recall", "balanced_accuracy", "cohens_kappa",
                "mcc", "mape"]],
    FunctionRow("auc_roc_score", "(y_true, y_proba)", (LABELS, PROBA), untyped=("y_proba",)),
    FunctionRow("brier_score", "(y_true, y_proba)", (LABELS, PROBA), untyped=("y_proba",)),
    FunctionRow("logloss_score", "(y_true, y_proba)", (LABELS, PROBA)),
    FunctionRow("wilcoxon_signed_rank", "(a, b)", PAIRED),
    FunctionRow("bootstrap_ci", "(scores, confidence=0.95, n_bootstrap=10000, seed=42)", ([1.0, 2.0, 3.0], 0.9, 100, 1)),
    FunctionRow("sign_test", "(a, b)", PAIRED),
    *[FunctionRow(f"filter_{f}", "(x, y, feature_names, k=15)", (X, [0, 1, 1, 0], ["a", "b", "c"], 2),
                  untyped=("y",))
      for f in ["variance", "correlation", "anova_f", "information_gain", "mutual_information", "mrmr", "jmi", "jmim",
                "cmim", "relief"]],
    FunctionRow("rfe", "(x, y, learner_type='decision_tree', n_features=5, feature_names=None)",
                (X, [0.5, 1.5, 2.5, 3.5], "ridge", 1, ["a", "b", "c"]), untyped=("y",)),
]
each_function = pytest.mark.parametrize("row", FUNCTIONS, ids=[r.name for r in FUNCTIONS])


def test_every_module_function_has_a_row():
    functions = [n for n in _orvex.__all__ if not isinstance(getattr(_orvex, n), type)]
    assert sorted(functions) == sorted(r.name for r in FUNCTIONS)


@each_function
def test_function_arguments(row):
    f = getattr(_orvex, row.name)
    assert f.__text_signature__ == row.signature
    assert f.__self__ is _orvex and f.__module__ == "_orvex"
    params = list(inspect.signature(f).parameters.values())
    names = [p.name for p in params]
    assert len(names) == len(row.args)
    f(*row.args)
    f(**dict(zip(names, row.args)))
    raises(TypeError, f"{row.name}() takes at most {len(names)} argument(s) ({len(names) + 1} given)",
           lambda: f(*row.args, 0))
    raises(TypeError, f"{row.name}() got an unexpected keyword argument 'nonsense'", lambda: f(*row.args, nonsense=1))
    for j, p in enumerate(params):
        if p.default is inspect.Parameter.empty:
            raises(TypeError, f"{row.name}() missing required argument '{p.name}'", lambda: f(*row.args[:j]))
    if names:
        raises(TypeError, f"{row.name}() got multiple values for argument '{names[0]}'",
               lambda: f(*row.args, **{names[0]: row.args[0]}))
    wrong_types_name_their_argument(f, names, row)
