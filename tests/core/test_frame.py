"""The shared learner-class frame, exercised through DecisionTree."""

import numpy as np
import pytest

import _orvex
from concurrency import race

NOT_FITTED = "Model not fitted. Call fit() first."


@pytest.fixture
def xy():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(60, 3))
    y = (x[:, 0] > 0).astype(np.int64)
    return x, y


# ------------------------------------------------------------ task kind

@pytest.mark.parametrize("make_y, classif", [
    (lambda n: [float(i % 2) for i in range(n)], False),        # list of floats
    (lambda n: [i % 2 for i in range(n)], True),                # list of ints
    (lambda n: np.arange(n) % 2 == 0, True),                    # bool array
    (lambda n: (np.arange(n) % 2).astype(np.float64), False),   # integral floats
    (lambda n: (np.arange(n) % 2).astype(np.uint8), True),
    (lambda n: [True, False] * (n // 2), True),                 # list of bools
    (lambda n: [0, 1.0] * (n // 2), False),                     # mixed list
])
def test_target_kind(xy, make_y, classif):
    x, _ = xy
    y = make_y(len(x))
    tree = _orvex.DecisionTree()
    tree.fit(x, y)
    pred = tree.predict(x)
    assert pred.dtype == np.float64 and pred.shape == (len(x),)
    if classif:
        assert set(np.unique(pred)) <= {0.0, 1.0}
    assert tree.get_params() == {"max_depth": 10}  # fit leaves the hyperparameters alone


# ------------------------------------------------------------ fit errors

@pytest.mark.parametrize("y, exc, text", [
    (np.array([0, 1, 0, -1, 1]), ValueError,
     "negative class label -1 at index 3; class labels must be non-negative integers"),
    (np.array([np.nan, 1, 0, 1, 1]), ValueError,
     "regression target contains non-finite value NaN at index 0; targets must be finite -- "
     "impute or filter missing values before fit"),
    (np.array([0.5, 1, np.inf, 1, 1]), ValueError,
     "regression target contains non-finite value inf at index 2; targets must be finite -- "
     "impute or filter missing values before fit"),
    (np.array([0, 1, 0, 1]), ValueError, "dimension mismatch: expected 5, got 4"),
])
def test_target_errors(y, exc, text):
    x = np.zeros((5, 2))
    with pytest.raises(exc) as e:
        _orvex.DecisionTree().fit(x, y)
    assert str(e.value) == text


@pytest.mark.parametrize("big", [2**20, 2**63 - 1])
def test_huge_class_label_is_refused_not_allocated(big):
    with pytest.raises(ValueError) as e:
        _orvex.DecisionTree().fit(np.zeros((3, 1)), np.array([0, big, 1]))
    assert str(e.value) == (f"invalid parameter: class label {big} at index 1 is too large (at most 1048575; every "
                            "label up to the largest becomes a class) -- renumber the classes from 0 before fit")


def _with_inf(x):
    x = x.copy()
    x[3, 1] = np.inf
    return x


def _with_huge_target(y, count=2):
    y = y.astype(float)
    y[:count] = 1.7e308
    return y


def _with_one_huge_target(y):
    # Each leaf stays finite; the trees' sum in a prediction does not.
    return _with_huge_target(y, 1)


INF_CAUSE = "the feature value inf at row 3, column 1 makes them overflow; replace infinite values before fit"
SCALE_CAUSE = "the features, targets or sample weights are too large in magnitude; scale them before fit"


# Fits whose model would predict NaN or infinity for every row are refused,
# naming the cause; infinities stay accepted where the model stays finite.
@pytest.mark.parametrize("cls, kwargs, classif, change_x, change_y, text", [
    ("LogisticRegression", {}, True, _with_inf, None, f"the fitted feature scales are not finite: {INF_CAUSE}"),
    ("Ridge", {}, False, _with_inf, None, f"the fitted coefficients are not finite: {INF_CAUSE}"),
    ("LinearRegression", {}, False, _with_inf, None, f"the fitted coefficients are not finite: {INF_CAUSE}"),
    ("ExtremeLearningMachine", {"n_hidden": 5}, False, None, _with_huge_target,
     f"the fitted output weights are not finite: {SCALE_CAUSE}"),
    ("RandomForest", {"n_estimators": 5}, False, None, _with_huge_target,
     f"the fitted leaf values are not finite: {SCALE_CAUSE}"),
    ("ExtraTrees", {}, False, None, _with_one_huge_target,
     f"the fitted leaf values summed over the trees are not finite: {SCALE_CAUSE}"),
    ("XGBoost", {"n_estimators": 2}, False, None, _with_huge_target, f"the fitted scores are not finite: {SCALE_CAUSE}"),
    ("LightGBM", {"n_estimators": 2}, False, None, _with_huge_target, f"the fitted scores are not finite: {SCALE_CAUSE}"),
    # LightGBM frees its copy of the features after binning, but not one
    # that holds the cause (XGBoost on more rows: tests/boosting).
    ("LightGBM", {"n_estimators": 2}, False, _with_inf, _with_huge_target,
     f"the fitted scores are not finite: {INF_CAUSE}"),
    ("GradientBoosting", {"n_estimators": 2}, False, None, _with_huge_target,
     f"the fitted scores are not finite: {SCALE_CAUSE}"),
    ("DecisionTree", {}, True, _with_inf, None, None),
    ("RandomForest", {"n_estimators": 5}, False, _with_inf, None, None),
    ("XGBoost", {"n_estimators": 2}, True, _with_inf, None, None),
])
def test_fits_with_a_non_finite_model_are_refused(xy, cls, kwargs, classif, change_x, change_y, text):
    x, y = xy
    x_fit = change_x(x) if change_x else x
    y_fit = y if classif else x[:, 0] + 0.5 * x[:, 2]
    y_fit = change_y(y_fit) if change_y else y_fit
    m = getattr(_orvex, cls)(**kwargs)
    if text is None:
        m.fit(x_fit, y_fit)
        assert np.isfinite(m.predict(x)).all()
        return
    with pytest.raises(RuntimeError) as e:
        m.fit(x_fit, y_fit)
    assert str(e.value) == "numerical error: " + text
    with pytest.raises(RuntimeError) as e:
        m.predict(x)
    assert str(e.value) == NOT_FITTED


def test_weights_whose_total_overflows_are_refused(xy):
    x, y = xy
    with pytest.raises(ValueError) as e:
        _orvex.DecisionTree().fit(x, y, sample_weight=np.full(len(y), 1e308))
    assert str(e.value) == "the 60 sample weights sum to inf; their total must be finite (scale them down)"


def _one_top_label(n):
    y = np.zeros(n, dtype=np.int64)
    y[0] = 2**20 - 1
    return y


# Sizes far beyond any machine: the request fails before anything is touched.
@pytest.mark.parametrize("call, text", [
    (lambda: _orvex.CrossValidation(2).splits(2**40),
     "could not allocate 8796093022208 bytes for 1099511627776 row indices"),
    (lambda: _orvex.LinearRegression().fit(np.zeros((3, 10**6)), np.arange(3.0)),
     "could not allocate 8000128000512 bytes for 1000016000064 entries of the normal equations"),
    # One stray label makes 2^20 classes, a score per class for each row.
    (lambda: _orvex.XGBoost(n_estimators=1).fit(np.zeros((10**6, 1)), _one_top_label(10**6)),
     "could not allocate 8388608000000 bytes for 1048576000000 training scores"),
    (lambda: _orvex.GradientBoosting(n_estimators=1).fit(np.zeros((10**6, 1)), _one_top_label(10**6)),
     "could not allocate 8388608000000 bytes for 1048576000000 training scores"),
    (lambda: _orvex.Bagging("decision_tree", n_estimators=2**50).fit(np.zeros((4, 1)), np.arange(4.0)),
     "could not allocate 9007199254740992 bytes for 1125899906842624 member models"),
    # The forests that hold a slot per member before the first row is learnt.
    (lambda: _orvex.AdaptiveRandomForest(n_trees=2**40).fit(np.zeros((4, 1)), [0, 1, 0, 1]),
     "could not allocate 659706976665600 bytes for 1099511627776 forest members"),
    (lambda: _orvex.MondrianForest(n_trees=2**40).fit(np.zeros((4, 1)), [0, 1, 0, 1]),
     "could not allocate 87960930222080 bytes for 1099511627776 trees"),
    (lambda: _orvex.DeepForest(n_forests_per_type=2**40).fit(np.zeros((4, 1)), [0, 1, 0, 1]),
     "could not allocate 105553116266496 bytes for 2199023255552 out-of-fold probability matrices"),
], ids=["splits", "normal-equations", "hist-booster", "exact-booster", "composite", "adaptive-forest", "mondrian",
        "deep-forest"])
@pytest.mark.beyond_memory
def test_memory_error_says_what_and_how_much(call, text):
    with pytest.raises(MemoryError) as e:
        call()
    assert str(e.value) == text


def test_largest_allowed_label_trains():
    tree = _orvex.DecisionTree()
    tree.fit(np.arange(3.0).reshape(3, 1), np.array([0, 2**20 - 1, 1]))
    assert tree.predict(np.array([[1.0]]))[0] == 2**20 - 1


def test_task_builder_errors():
    with pytest.raises(ValueError) as e:
        _orvex.DecisionTree().fit(np.zeros((5, 0)), np.zeros(5, dtype=int))
    assert str(e.value) == "invalid parameter: features must have at least 1 column"
    with pytest.raises(RuntimeError) as e:
        _orvex.DecisionTree().fit(np.zeros((0, 2)), np.zeros(0, dtype=int))
    assert str(e.value) == "empty dataset"
    # An empty weight list is checked before the task: the all-zero text.
    with pytest.raises(ValueError) as e:
        _orvex.DecisionTree().fit(np.zeros((0, 2)), np.zeros(0, dtype=int), sample_weight=[])
    assert str(e.value) == "all 0 sample weights are zero; at least one sample must have positive weight"


@pytest.mark.parametrize("w, text", [
    ([1, 1, 1, 1], "sample_weight has 4 element(s) but x has 5 sample(s); one weight per sample is required"),
    ([1, 1, -2, 1, 1], "sample_weight[2] is -2; sample weights must be >= 0"),
    ([1, float("nan"), 1, 1, 1], "sample_weight[1] is NaN; all sample weights must be finite (no NaN/inf)"),
    ([1, 1, 1, 1, -float("inf")], "sample_weight[4] is -inf; all sample weights must be finite (no NaN/inf)"),
    ([0, 0, 0, 0, -1e20], "sample_weight[4] is -100000000000000000000; sample weights must be >= 0"),
    ([0, 0, 0, 0, -1e-7], "sample_weight[4] is -0.0000001; sample weights must be >= 0"),
    ([0, 0, 0, 0, -0.1], "sample_weight[4] is -0.1; sample weights must be >= 0"),
    ([0, 0.0, 0, 0, -0.0], "all 5 sample weights are zero; at least one sample must have positive weight"),
])
def test_weight_errors(w, text):
    x = np.zeros((5, 2))
    # Weight problems are reported before target problems.
    with pytest.raises(ValueError) as e:
        _orvex.DecisionTree().fit(x, [0, 1, -5, 0, 1], sample_weight=w)
    assert str(e.value) == text


def test_bool_array_bytes_other_than_0_and_1_read_as_true():
    # NumPy reads any non-zero byte of a bool array as True.
    odd = np.frombuffer(bytes([7, 1]), dtype=bool)
    tree = _orvex.DecisionTree()
    tree.fit(np.zeros((2, 1)), [0.0, 1.0], sample_weight=odd)
    assert tree.predict(np.zeros((1, 1)))[0] == 0.5  # equal weights, not 7 to 1
    tree.fit(np.arange(2.0).reshape(2, 1), np.frombuffer(bytes([0, 7]), dtype=bool))
    assert tree.predict(np.arange(2.0).reshape(2, 1)).tolist() == [0.0, 1.0]


def test_nan_in_features_names_first_in_row_order():
    x = np.ones((6, 6))
    x[3, 0] = np.nan
    x[2, 5] = np.nan
    with pytest.raises(ValueError) as e:
        _orvex.DecisionTree().fit(x, np.arange(6) % 2)
    assert str(e.value) == "invalid parameter: NaN found at row 2, column 5"


def test_max_depth_zero_refused_before_weights():
    tree = _orvex.DecisionTree(max_depth=0)
    with pytest.raises(ValueError) as e:
        tree.fit(np.zeros((3, 1)), [0, 1, 0], sample_weight=[1, 2])
    assert str(e.value).startswith("max_depth=0 would build a constant (root-only) tree")


# -------------------------------------------------------- argument types

@pytest.mark.parametrize("x", [
    np.zeros((4, 2), dtype=np.int64),
    np.zeros((4, 2), dtype=np.float32),
    np.zeros(4),
    np.zeros((4, 2, 1)),
    [[0.0, 1.0]] * 4,
    np.zeros((4, 2), dtype=">f8"),
    "abc",
])
def test_x_must_be_a_native_2d_float64_array(x):
    with pytest.raises(TypeError) as e:
        _orvex.DecisionTree().fit(x, [0, 1, 0, 1])
    assert str(e.value).startswith("argument 'x': ")
    # The type check comes before the not-fitted check.
    with pytest.raises(TypeError) as e:
        _orvex.DecisionTree().predict(x)
    assert str(e.value).startswith("argument 'x': ")


def test_any_strides_and_memory_order(xy):
    x, y = xy
    a = _orvex.DecisionTree()
    assert a.fit(x, y) is None
    expected = a.predict(x)
    wide = np.zeros((x.shape[0] * 2, x.shape[1] * 3))
    wide[::2, ::3] = x
    for view in (np.asfortranarray(x), wide[::2, ::3], x[::-1][::-1]):
        b = _orvex.DecisionTree()
        b.fit(view, y)
        assert np.array_equal(b.predict(view), expected)


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"max_depth": -1}, OverflowError, "argument 'max_depth': can't convert negative int to unsigned"),
    ({"max_depth": 2.5}, TypeError, "argument 'max_depth': "),
    ({"max_depth": "3"}, TypeError, "argument 'max_depth': "),
    ({"depth": 3}, TypeError, None),
])
def test_constructor_argument_errors(kwargs, exc, text):
    with pytest.raises(exc) as e:
        _orvex.DecisionTree(**kwargs)
    if text:
        assert str(e.value).startswith(text)


# Out-of-range elements of integer sequences name their argument, whether the
# sequence is read item by item or through an array's buffer.
@pytest.mark.parametrize("call, text", [
    (lambda: _orvex.GeoXGBoost().select_bandwidth(np.zeros((4, 1)), np.zeros(4), [(0.0, 0.0)] * 4, candidates=[-1]),
     "argument 'candidates': can't convert negative int to unsigned"),
    (lambda: _orvex.StratifiedCV(2, np.array([0, -1])), "argument 'labels': can't convert negative int to unsigned"),
    (lambda: _orvex.StratifiedCV(2, [0, 2**64]), "argument 'labels': int too big to convert"),
    (lambda: _orvex.XGBoost(monotone_constraints=[0, 200]),
     "argument 'monotone_constraints': 200 does not fit a signed 8-bit integer (-128..127)"),
])
def test_out_of_range_sequence_elements_name_their_argument(call, text):
    with pytest.raises(OverflowError) as e:
        call()
    assert str(e.value) == text


def test_fit_argument_errors(xy):
    x, y = xy
    tree = _orvex.DecisionTree()
    with pytest.raises(TypeError):
        tree.fit(x)
    with pytest.raises(TypeError):
        tree.fit(x, y, None, 4)
    with pytest.raises(TypeError):
        tree.fit(x, y, weights=None)
    with pytest.raises(TypeError) as e:
        tree.fit(x, y, sample_weight="abc")
    assert str(e.value).startswith("argument 'sample_weight': ")
    with pytest.raises(TypeError) as e:
        tree.save(3)
    assert str(e.value).startswith("argument 'path': ")


# ------------------------------------------------------------ lifecycle

def test_unfitted_object(tmp_path):
    tree = _orvex.DecisionTree()
    for call in (lambda: tree.predict(np.zeros((1, 1))), lambda: tree.save(str(tmp_path / "m.json"))):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == NOT_FITTED
    assert not (tmp_path / "m.json").exists()
    assert tree.supports_classification and tree.supports_regression and tree.supports_sample_weight
    assert list(tree.properties) == [
        "supports_classification", "supports_regression", "supports_weights", "supports_proba",
        "supports_nan", "supports_categorical", "provides_feature_importance", "serializable"]


def test_failed_fit_keeps_previous_model(xy):
    x, y = xy
    tree = _orvex.DecisionTree()
    tree.fit(x, y)
    before = tree.predict(x)
    bad = x.copy()
    bad[0, 0] = np.nan
    with pytest.raises(ValueError):
        tree.fit(bad, y)
    with pytest.raises(ValueError):
        tree.fit(x, -np.ones(len(x), dtype=int))
    assert np.array_equal(tree.predict(x), before)


@pytest.mark.parametrize("call, exc, text", [
    (lambda: _orvex.learner_properties("ab\0cd"), ValueError, 'unknown learner id "ab\0cd"; valid ids: adaboost, '),
    (lambda: _orvex.DecisionTree().set_params(**{"a\0b": 1}), ValueError,
     "invalid parameter 'a\0b' for this estimator"),
])
def test_messages_keep_text_after_a_nul(call, exc, text):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value).startswith(text)


# ------------------------------------------------------------ borrowing

def _big():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(60_000, 5))
    return x, rng.normal(size=60_000)


def test_fit_during_predict_fails_with_borrow_error():
    x, y = _big()
    tree = _orvex.DecisionTree(max_depth=None)
    tree.fit(x, y)
    bad = x[:50].copy()
    bad[0, 0] = np.nan  # a probe fit that gets through fails and changes nothing

    def probe():
        try:
            tree.fit(bad, y[:50])
        except ValueError:
            pass
    # Setting the depth the tree already has changes nothing when it gets through.
    outcomes = race(lambda _: tree.predict(x), [probe], holding=lambda: tree.set_params(max_depth=None))
    assert outcomes == ["Already borrowed"]
