"""ExtremeLearningMachine: the random hidden layer and its draws, the
standardisation, the output weights against scikit-learn's ridge regression
on the same hidden outputs, the softmax with its floor and tie rule, the
activation names of the class, and the model file with its load-time
checks."""

import pathlib

import numpy as np
import pytest

import _orvex
from model_records import array, saved, write_model
from peers import compare

ELM = _orvex.ExtremeLearningMachine
HERE = pathlib.Path(__file__).resolve().parent
SINGULAR = "numerical error: singular system solving ELM output weights -- try increasing regularization"
UNKNOWN_ACTIVATION = "unknown activation '{}'; expected one of: sigmoid, tanh, relu"
ACTIVATIONS = {"sigmoid": lambda z: 1.0 / (np.exp(-z) + 1.0), "tanh": np.tanh, "relu": lambda z: np.where(z > 0, z, 0.0)}


def values(a):
    return np.array(a["data"]).reshape(a["dim"])


def hidden(rec, x, activation):
    xs = (x - values(rec["feature_mean"])) / values(rec["feature_std"])
    return ACTIVATIONS[activation](xs @ values(rec["input_weights"]) + values(rec["biases"]))


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(300, 4)) * [1.0, 10.0, 0.1, 3.0] + [0.0, 5.0, -2.0, 1.0]
    return x, np.sin(x[:, 0]) + 0.1 * x[:, 1] + 0.1 * rng.normal(size=300), rng.uniform(0.5, 2.0, size=300)


@pytest.mark.parametrize("activation", ["sigmoid", "tanh", "relu"])
@pytest.mark.parametrize("weighted", [False, True])
def test_output_weights_are_ridge_on_the_hidden_outputs(tmp_path, data, activation, weighted):
    linear = pytest.importorskip("sklearn.linear_model")
    x, y, w = data
    m = ELM(n_hidden=20, activation=activation, regularization=0.1, seed=3)
    m.fit(x, y, sample_weight=w if weighted else None)
    rec = saved(m, tmp_path / "m.json")
    # The record's standardisation: (weighted) population mean and deviation.
    weights = w if weighted else np.ones(len(x))
    mean = weights @ x / weights.sum()
    np.testing.assert_allclose(values(rec["feature_mean"]), mean, rtol=1e-13)
    np.testing.assert_allclose(values(rec["feature_std"]), np.sqrt(weights @ (x - mean) ** 2 / weights.sum()),
                               rtol=1e-13)
    h = hidden(rec, x, activation)
    peer = linear.Ridge(alpha=0.1, fit_intercept=False, solver="cholesky").fit(h, y, sample_weight=weights)
    compare("elm output weights", values(rec["output_weights"])[:, 0], peer.coef_)
    x_new = np.random.default_rng(1).normal(size=(40, 4)) * 3
    np.testing.assert_allclose(m.predict(x_new), hidden(rec, x_new, activation) @ values(rec["output_weights"])[:, 0],
                               rtol=1e-10, atol=1e-12)


def test_hidden_layer_is_the_generator_draws_of_the_seed(tmp_path, data, core_program):
    x, y, _ = data
    records = []
    for target in (y, (y > 0).astype(np.int64)):
        m = ELM(n_hidden=6, seed=11)
        m.fit(x, target)
        records.append(saved(m, tmp_path / "m.json"))
    assert records[0]["input_weights"] == records[1]["input_weights"] and records[0]["biases"] == records[1]["biases"]
    draws = [int(v) for v in core_program(HERE.parent / "core" / "rng_driver.cpp")("u64", 11, 30)]
    uniform = [-1.0 + 2.0 * ((u >> 11) * 2.0**-53) for u in draws]
    assert records[0]["input_weights"] == array(uniform[:24], [4, 6])
    assert records[0]["biases"] == array(uniform[24:], [6])


def test_classification_targets_and_softmax(tmp_path):
    # Labels 0 and 2: class 1 is named but carried by no row.
    x = np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 2.0], [3.0, 1.0], [4.0, 3.0]])
    m = ELM(n_hidden=3, regularization=0.5)
    m.fit(x, np.array([0, 0, 2, 2, 2]))
    rec = saved(m, tmp_path / "m.json")
    beta = values(rec["output_weights"])
    assert beta.shape == (3, 3) and (beta[:, 1] == 0).all()
    o = hidden(rec, x, "sigmoid") @ beta
    expected = np.exp(o - o.max(axis=1, keepdims=True))
    expected /= expected.sum(axis=1, keepdims=True)
    proba = m.predict_proba(x)
    np.testing.assert_allclose(proba, expected, rtol=1e-12)
    # The empty class scores 0: its probability is exp(-max) / sum, not 0.
    assert (proba[:, 1] > 0).all()


@pytest.mark.parametrize(
    "activation, regression, proba",
    [("sigmoid", np.nan, [np.nan] * 3), ("tanh", np.nan, [np.nan] * 3), ("relu", 0.0, [1 / 3] * 3)],
)
def test_nan_rows_and_ties_go_to_the_last_class(activation, regression, proba):
    x = np.random.default_rng(2).normal(size=(30, 2))
    row = np.array([[np.nan, 0.0]])
    m = ELM(n_hidden=5, activation=activation)
    m.fit(x, np.arange(30) % 3)
    np.testing.assert_array_equal(m.predict_proba(row), [proba])
    np.testing.assert_array_equal(m.predict(row), [2])
    m.fit(x, x[:, 0])
    np.testing.assert_array_equal(m.predict(row), [regression])


def test_single_class_and_empty_prediction():
    m = ELM(n_hidden=4)
    m.fit(np.random.default_rng(0).normal(size=(10, 2)), np.zeros(10, dtype=np.int64))
    np.testing.assert_array_equal(m.predict_proba(np.ones((2, 2))), [[1.0], [1.0]])
    np.testing.assert_array_equal(m.predict(np.ones((2, 2))), [0, 0])
    assert m.predict(np.empty((0, 2))).shape == (0,)
    with pytest.raises(ValueError) as e:
        m.predict(np.ones((1, 3)))
    assert str(e.value) == "dimension mismatch: expected 2, got 3"


def test_constant_columns_and_one_row(tmp_path):
    x = np.array([[1.0, 7.0], [2.0, 7.0], [4.0, 7.0]])
    m = ELM(n_hidden=3)
    m.fit(x, np.array([1.0, 2.0, 3.0]))
    rec = saved(m, tmp_path / "m.json")
    assert values(rec["feature_std"])[1] == 1.0 and values(rec["feature_mean"])[1] == 7.0
    one = ELM(n_hidden=1)
    one.fit(x[:1], np.array([5.0]))
    assert saved(one, tmp_path / "one.json")["feature_std"] == array([1.0, 1.0])
    with pytest.raises(RuntimeError) as e:
        ELM(n_hidden=2, regularization=0.0).fit(x[:1], np.array([5.0]))
    assert str(e.value) == SINGULAR


def test_integer_weights_equal_repeated_rows(data):
    x, y, _ = data
    weighted, repeated = ELM(n_hidden=15, regularization=0.01), ELM(n_hidden=15, regularization=0.01)
    w = np.ones(len(x))
    w[7] = 2.0
    weighted.fit(x, y, sample_weight=w)
    repeated.fit(np.vstack([x, x[7:8]]), np.append(y, y[7]))
    np.testing.assert_allclose(weighted.predict(x), repeated.predict(x), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize(
    "kwargs, x_nan, message",
    [
        ({"n_hidden": 0}, True,
         "invalid parameter: elm n_hidden must be at least 1 (got 0): with no hidden units there is nothing to "
         "regress the outputs on"),
        ({}, True, "invalid parameter: NaN found at row 2, column 3"),
    ],
)
def test_fit_refusals(kwargs, x_nan, message):
    x = np.random.default_rng(0).normal(size=(6, 4))
    x[2, 3] = x[3, 0] = np.nan
    with pytest.raises(ValueError) as e:
        ELM(**kwargs).fit(x, np.arange(6.0))
    assert str(e.value) == message
    # An infinity makes the column's scale, hence every output, non-finite.
    x[2, 3] = x[3, 0] = np.inf
    with pytest.raises(RuntimeError) as e:
        ELM(n_hidden=3).fit(x, np.arange(6.0))
    assert str(e.value) == ("numerical error: the fitted feature scales are not finite: the feature value inf at row 2, "
                            "column 3 makes them overflow; replace infinite values before fit")


@pytest.mark.parametrize("name", ["Sigmoid", "", " relu", "relu "])
def test_activation_names_are_exact(name):
    with pytest.raises(ValueError) as e:
        ELM(activation=name)
    assert str(e.value) == UNKNOWN_ACTIVATION.format(name)
    m = ELM(n_hidden=5)
    with pytest.raises(ValueError) as e:
        m.set_params(n_hidden=7, activation=name, seed=1)
    assert str(e.value) == UNKNOWN_ACTIVATION.format(name)
    assert m.get_params() == {"n_hidden": 7, "activation": "sigmoid", "regularization": 0.001, "seed": 42}
    m = ELM(n_hidden=5)
    with pytest.raises(ValueError):
        m.set_params(activation=name, n_hidden=7)
    assert m.get_params()["n_hidden"] == 5


@pytest.mark.parametrize(
    "kwargs, error, prefix",
    [
        # Every value is converted before the name is resolved.
        ({"n_hidden": -1, "activation": "bad"}, OverflowError, None),
        ({"activation": "bad", "regularization": "x"}, TypeError, "argument 'regularization': "),
        ({"activation": "bad", "seed": 1.5}, TypeError, "argument 'seed': "),
        ({"activation": 1}, TypeError, "argument 'activation': "),
    ],
)
def test_constructor_converts_before_resolving(kwargs, error, prefix):
    with pytest.raises(error) as e:
        ELM(**kwargs)
    assert prefix is None or str(e.value).startswith(prefix)


def test_constructor_values():
    assert ELM(activation="tanh").get_params() == {"n_hidden": 100, "activation": "tanh", "regularization": 0.001,
                                                   "seed": 42}
    got = ELM(n_hidden=0, regularization=1).get_params()
    assert got["regularization"] == 1.0 and type(got["regularization"]) is float and got["n_hidden"] == 0
    assert ELM(regularization=-1.0).get_params()["regularization"] == -1.0
    assert ELM.get_params.__doc__ is None and ELM.set_params.__doc__ is None


def test_saved_relu_model_loads_with_default_parameters(tmp_path, data):
    x, y, _ = data
    m = ELM(n_hidden=8, activation="relu")
    m.fit(x, y)
    rec = saved(m, tmp_path / "m.json")
    assert list(rec) == ["model_type", "input_weights", "biases", "output_weights", "activation", "is_classifier",
                         "n_features", "feature_mean", "feature_std"]
    assert rec["activation"] == "Relu" and rec["is_classifier"] is False and rec["n_features"] == 4
    assert rec["input_weights"]["dim"] == [4, 8] and rec["output_weights"]["dim"] == [8, 1]
    loaded = ELM.load(str(tmp_path / "m.json"))
    assert loaded.get_params()["activation"] == "sigmoid"
    np.testing.assert_array_equal(loaded.predict(x), m.predict(x))


RECORD = {"model_type": "ExtremeLearningMachine", "input_weights": array([[1.0, -1.0]]), "biases": array([0.0, 0.5]),
          "output_weights": array([[2.0], [1.0]]), "activation": "Relu", "is_classifier": False, "n_features": 1,
          "feature_mean": array([1.0]), "feature_std": array([2.0])}


@pytest.mark.parametrize(
    "change, expected",
    [
        ({}, [0.0 + 1.5, 4.0 + 0.0]),
        ({"activation": {"Relu": None}}, [1.5, 4.0]),
        ({"activation": {"Relu": {}}}, [1.5, 4.0]),
        ({"extra": [1]}, [1.5, 4.0]),
        ({"activation": "Tanh"}, [2 * np.tanh(-1.0) + np.tanh(1.5), 2 * np.tanh(2.0) + np.tanh(-1.5)]),
    ],
)
def test_hand_made_records_load(tmp_path, change, expected):
    # Rows -1 and 5 standardise to -1 and 2.
    m = ELM.load(write_model(tmp_path / "m.json", dict(RECORD, **change)))
    np.testing.assert_allclose(m.predict(np.array([[-1.0], [5.0]])), expected, rtol=1e-15)


def test_array_form_record_loads(tmp_path):
    model = ["ExtremeLearningMachine"] + [RECORD[k] for k in list(RECORD)[1:]]
    m = ELM.load(write_model(tmp_path / "m.json", model))
    np.testing.assert_array_equal(m.predict(np.array([[-1.0]])), [1.5])


@pytest.mark.parametrize(
    "model, message",
    [
        (dict(RECORD, activation="Softmax"), "unknown variant `Softmax`, expected one of `Sigmoid`, `Tanh`, `Relu`"),
        (dict(RECORD, activation={"Relu": 1}), "invalid type: integer `1`, expected unit"),
        (dict(RECORD, activation={"Relu": None, "Tanh": None}), "invalid value: map, expected map with a single key"),
        (dict(RECORD, activation=5), "invalid type: integer `5`, expected string or map"),
        ({k: v for k, v in RECORD.items() if k != "feature_std"}, "missing field `feature_std`"),
        (["ExtremeLearningMachine", array([[1.0]]), array([0.0])],
         "invalid length 2, expected struct TrainedELM with 8 elements"),
        (dict(RECORD, n_features=2), "ExtremeLearningMachine: input_weights has 1 rows for 2 features"),
        (dict(RECORD, biases=array([0.0])), "ExtremeLearningMachine: biases must be a vector of 2 values"),
        (dict(RECORD, biases=array([[0.0, 1.0]])), "ExtremeLearningMachine: biases must be a vector of 2 values"),
        (dict(RECORD, output_weights=array([[2.0]])), "ExtremeLearningMachine: output_weights is 1 x 1"),
        (dict(RECORD, output_weights=array([], [2, 0])), "ExtremeLearningMachine: output_weights is 2 x 0"),
        (dict(RECORD, feature_std=array([1.0, 2.0])), "feature_mean and feature_std must be vectors of 1 values"),
    ],
    ids=["unknown-activation", "unit-with-value", "two-keys", "number", "missing", "short-array", "n-features",
         "short-biases", "matrix-biases", "short-output", "no-output", "long-std"],
)
def test_unusable_records_are_refused_at_load(tmp_path, model, message):
    with pytest.raises(RuntimeError) as e:
        ELM.load(write_model(tmp_path / "m.json", model))
    assert str(e.value).startswith("JSON error: ") and message in str(e.value)
