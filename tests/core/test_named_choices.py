"""The string parameters that name one of a fixed set of choices share one
conversion: the name is kept as given (aliases included), an unknown one is
refused with the parameter's own text by the constructor and by set_params,
and a refused set_params keeps the previous name."""

import pytest

import _orvex

# class, required arguments, parameter, another valid name, a refused name, its text
CHOICES = [
    ("CalibratedClassifier", {"base": "logistic_regression"}, "method", "isotonic", "Platt",
     'unknown calibration method "Platt"; valid methods: platt, isotonic'),
    ("TargetTransformRegressor", {"base": "ridge"}, "transform", "sqrt", "Log",
     'unknown transform "Log"; valid transforms: log, log1p, sqrt, standardize'),
    ("ThresholdedClassifier", {"base": "logistic_regression"}, "metric", "mcc", "auc",
     'unknown threshold metric "auc"; valid metrics: f1, balanced_accuracy, accuracy, precision, recall, mcc, kappa'),
    ("KrigingHybrid", {"base": "ridge"}, "variogram_model", "gaussian", "linear",
     "unknown variogram_model 'linear'; expected one of: spherical, exponential, gaussian, matern32, matern52"),
    ("ExtremeLearningMachine", {}, "activation", "relu", "ReLU",
     "unknown activation 'ReLU'; expected one of: sigmoid, tanh, relu"),
    ("XGBoost", {}, "objective", "huber", "Huber",
     "unknown objective 'Huber'; expected one of: squared_error, huber, poisson"),
    ("AutoTuner", {"learner": "knn", "param_space": {"k": [1]}}, "tuner", "bo", "BO",
     "unknown tuner 'BO'; valid tuners: grid, random, bayesian, hyperband"),
]


@pytest.mark.parametrize("name, required, param, other, bad, text", CHOICES, ids=[c[0] for c in CHOICES])
def test_named_choice(name, required, param, other, bad, text):
    cls = getattr(_orvex, name)
    with pytest.raises(ValueError) as e:
        cls(**required, **{param: bad})
    assert str(e.value) == text

    obj = cls(**required, **{param: other})
    assert obj.get_params()[param] == other
    with pytest.raises(ValueError) as e:
        obj.set_params(**{param: bad})
    assert str(e.value) == text
    assert obj.get_params()[param] == other
