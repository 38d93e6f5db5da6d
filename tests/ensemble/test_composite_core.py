"""What every composite shares, through a C++ driver: the base factory, the
training of a base by task kind, the refusals of base predictions, the row and
column subsets of a task, and the ways bagging combines members that no
registry base gives (votes, ties, importances)."""
import pathlib

import pytest

HERE = pathlib.Path(__file__).resolve().parent
UNKNOWN = ('unknown learner id "bagging" (or not registry-constructible: ensembles like '
           "bagging/stacking/dynamic_ensemble/kriging_hybrid need a base-learner factory, and geo_xgboost needs "
           "training coordinates)")
WEIGHTED = ("error invalid parameter: Bagging does not support sample weights yet; remove with_weights() or use a "
            "weight-aware learner")


@pytest.fixture(scope="module")
def out(driver_lines):
    return driver_lines(HERE / "composite_driver.cpp")


CASES = [
    # A fresh learner per call; an identifier the registry refuses stops the call as a broken precondition.
    ("factory id", "decision_tree decision_tree"),
    ("factory fresh", "1"),
    ("factory refused", "abort validated in Stacking::new: invalid parameter: " + UNKNOWN),
    # The task's kind picks the training operation; the base's own refusal passes unchanged.
    ("train_base classif proba", "1 0 0"),
    ("train_base regress values", "1.5"),
    ("train_base wrong kind", "error invalid parameter: ridge does not support classification"),
    ("probabilities of regression",
     "error incompatible prediction: CalibratedClassifier requires classification predictions"),
    ("probabilities missing", "error incompatible prediction: CalibratedClassifier requires a base learner that "
                              "produces probabilities (e.g. logistic_regression, random_forest)"),
    ("probabilities missing plain",
     "error incompatible prediction: ThresholdedClassifier requires a base learner that produces probabilities"),
    ("values of classification", "error incompatible prediction: TargetTransformRegressor requires regression "
                                 "predictions from its base model"),
    ("values", "1 2"),
    # Rows in list order with duplicates; the parent's id, names, types, every class and the rows' weights.
    ("rows x", "20 0 0 1 20 0"),
    ("rows id", "parent"),
    ("rows names", "a b"),
    ("rows types", "num cat3"),
    ("rows weights", "3 1 3"),
    ("rows y", "0 0 0"),
    ("rows classes", "class_0 class_1 class_2"),
    ("rows regress x", "10 2"),
    ("rows regress y", "1.5"),
    ("rows regress weights", "none"),
    ("rows zero weight", "abort with_weights: all 2 weights are zero \u2014 at least one sample must have positive "
                         "weight"),
    ("rows empty", "error empty dataset"),
    ("rows outside", "abort subset: an index lies outside the task"),
    # Columns in list order with their names and types; rows, targets, classes and weights unchanged.
    ("columns x", "1 0 1 2 10 2 0 20 0"),
    ("columns shape", "3 3"),
    ("columns names", "b a b"),
    ("columns types", "cat3 num cat3"),
    ("columns weights", "1 0 3"),
    ("columns y", "0 2 0"),
    ("columns classes", "class_0 class_1 class_2"),
    ("columns regress x", "0 10 20"),
    ("columns regress y", "0.5 1.5 2.5"),
    ("columns empty", "error invalid parameter: features must have at least 1 column"),
    ("columns outside", "abort subset: an index lies outside the task"),
    # Bagging: weights are refused before the member count is looked at, whatever the base.
    ("bagging weighted", WEIGHTED),
    ("bagging zero members weighted", WEIGHTED),
    ("bagging zero members", "error invalid parameter: bagging n_estimators must be at least 1 (got 0): an ensemble "
                             "with zero members would silently predict a constant"),
    ("bagging importance names", "a=1 b=0"),
    ("bagging member fails", "error invalid parameter: ridge does not support classification"),
    # A member without probabilities: a vote of the members with labels, ties to the higher class, no probabilities.
    ("vote labels", "1 2"),
    ("vote proba", "none"),
    ("mean proba labels", "1 1"),
    ("mean proba proba", "0.5 0.5 0.5 0.5"),
    ("regression member in classification labels", "1 1"),
    ("regression member in classification proba", "none"),
    # Importances: the mean over the members that report some, named as the first; none when they sum to 0.
    ("importances", "p=0.5 q=0.5"),
    ("importances zero", "none"),
    ("importances none", "none"),
]


@pytest.mark.parametrize("key, expected", CASES, ids=[k for k, _ in CASES])
def test_composite_pieces(out, key, expected):
    assert out[key] == expected
