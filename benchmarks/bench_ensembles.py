"""Composite learners against their peers on the same generated data, in one
process.

Bagging of decision trees against scikit-learn's BaggingClassifier and
BaggingRegressor (n_jobs=-1) with the same settings on both sides: 10
members, each on a bootstrap sample of all rows with every feature, each a
fully grown tree (no depth limit, nodes of 2 rows split, leaves of 1 row:
the registry's decision tree, which is what our base identifier builds).
The peer's members run on threads (joblib's threading backend), so that its
peak memory is measured in this process as ours is; its default backend
would train them in worker processes that the measurement does not see.

    PYTHONPATH=build/<dir> python3 benchmarks/bench_ensembles.py [--rows 100000] [--features 20]

AdaBoost (50 rounds of SAMME over decision stumps, learning rate 1.0)
against scikit-learn's AdaBoostClassifier with depth-1 trees and the same
rounds and rate (both single-threaded). Stacking of a fully grown decision
tree and Gaussian naive Bayes under logistic regression (regression: a
decision tree and least squares under ridge with alpha 1) on 5 folds,
against StackingClassifier / StackingRegressor with the same bases, final
estimator and fold count. CalibratedClassifier (Platt and isotonic) around
Gaussian naive Bayes with 30% of the rows held out to calibrate, against
CalibratedClassifierCV on one shuffled 70/30 split (ours then refits the
base on all rows, the peer keeps the base of the split).

TargetTransformRegressor (standardised target) around a fully grown
decision tree against TransformedTargetRegressor with a StandardScaler.
CostSensitiveClassifier with the costs [[0, 1], [5, 0]] around logistic
regression against FixedThresholdClassifier at the threshold those costs
imply (1/6 on the class-1 probability). ThresholdedClassifier tuned for F1
on 30% held-out rows around logistic regression against
TunedThresholdClassifierCV on one shuffled 70/30 split, refitted on all rows
(both). DynamicEnsemble (KNORA-E style: a fully grown tree, Gaussian naive
Bayes and 5-nearest neighbours, k = 7, 30% DSEL) against deslib's KNORA-E with
the same pool trained on the same 70% when deslib runs with the installed
scikit-learn (its row is skipped with a note otherwise).

Prints fit time, predict time, peak resident-memory growth during the call,
and accuracy or RMSE side by side, with our/peer ratios. The script first
checks that predictions are bit for bit those recorded before the memory
work (check_identical).

Peak memory of one fit (100,000 x 20, one thread), before and after members
and folds stopped copying their rows, the target transform its task, the
tree builder its features and AdaBoost its sorted values: Bagging
classification 77 -> 28 MiB (peer 121, its members on threads),
TargetTransform 97 -> 46 (peer 27), Stacking 67 -> 32 and 87 -> 50 (peer
115, 129), AdaBoost 46 -> 31 (peer 11). Bagging regression runs its members
at once and its peak follows how many unlimited trees grow together (159 to
237 MiB after, 162 to 596 before, over runs).

Then the fits of the decision tree, AdaBoost and the composites whose bases
all read their features in place stopped copying the caller's array. Each
fit measured alone in a fresh process, one thread, before -> after (peer):
TargetTransform 39 -> 28 MiB (24), AdaBoost 35 -> 20 (15), Bagging
classification 31 -> 16 (28); Stacking unchanged (36 and 43; peer 46 and
61: its naive Bayes and least-squares bases copy). With
ORVEX_BENCH_FRESH_PEAKS=1 this script measures the same way (figures of one
run: TargetTransform 43 vs 44, AdaBoost 20 vs 30, Bagging 21 vs 140).

Prediction against the build of e7da934 and the peers, from one run of
bench_predict.py on 8 shared cores (which says how each figure is taken;
/peer - where the peer was not installed).

AdaBoost keeps nothing; it votes for eight rows at a time, each stump's side
chosen by a mask instead of a jump, which took a batch from 28 to 8 ms with
every score unchanged.

                             one row (us)                     100,000 rows (ms)
    class          threads     ours e7da934   /e7  /peer     ours e7da934   /e7  /peer     kept
    AdaBoost  c          1    0.921   0.954  0.97   0.00     7.95    28.4  0.28   0.05        0
    AdaBoost  c          8    0.938   0.958  0.98   0.00     7.69    28.3  0.27   0.05        0

The composites, which keep nothing of their own and predict through their
members, against the build of e7da934 and the build before the members kept
their walks and searches (991f857): one thread, fitted on 10,000 x 6
generated rows, one row the mean of 200 calls, a batch 20,000 rows:

    case                                     one row (us)               20,000 rows (ms)
                                         e7da934  991f857   ours    e7da934  991f857   ours
    Bagging, 10 trees, classification       39.3     49.5    2.8       9.82     20.7   8.02
    Bagging, 10 trees, regression            904      936    3.9       5.23     22.7   5.28
    Bagging, 3 k-NN, classification          228     9919   22.6       2546      372    366
    Stacking (tree, k-NN, oblique tree)     83.2     3404    9.1        866      142    131
    Stacking (tree, forest, ridge), regr.  21743    22224   34.8        261      338    229
    DynamicEnsemble (tree, forest, EBM)      564      674   28.9        365      453    370
    CalibratedClassifier (forest)           1193     1602   10.9       56.7      173   54.7
    ThresholdedClassifier (extra trees)     5996     6161   17.4        146      312    126
    CostSensitiveClassifier (boosting)       3.9      4.1    1.9       26.0     25.8   26.7
    TargetTransformRegressor (k-NN)         72.3     3349    7.2        821      133    127
"""

import _orvex
from _common import arg_parser, bench, check_identical, generated_data


def bagging():
    """(ours(), peer(classification)) of bagged decision trees."""

    def ours():
        return _orvex.Bagging("decision_tree", n_estimators=10, seed=42)

    def peer(classification):
        from sklearn import ensemble, tree

        if classification:
            return ensemble.BaggingClassifier(tree.DecisionTreeClassifier(), n_estimators=10, n_jobs=-1,
                                              random_state=42)
        return ensemble.BaggingRegressor(tree.DecisionTreeRegressor(), n_estimators=10, n_jobs=-1, random_state=42)

    return ours, peer


def adaboost():
    def ours():
        return _orvex.AdaBoost(n_estimators=50, learning_rate=1.0)

    def peer(classification):
        from sklearn import ensemble, tree

        return ensemble.AdaBoostClassifier(tree.DecisionTreeClassifier(max_depth=1), n_estimators=50,
                                           learning_rate=1.0, random_state=42)

    return ours, peer


def stacking(classification):
    def make():
        def ours():
            if classification:
                return _orvex.Stacking(["decision_tree", "gaussian_nb"], meta="logistic_regression", cv_folds=5)
            return _orvex.Stacking(["decision_tree", "linear_regression"], meta="ridge", cv_folds=5)

        def peer(classification):
            from sklearn import ensemble, linear_model, model_selection, naive_bayes, tree

            if classification:
                return ensemble.StackingClassifier(
                    [("tree", tree.DecisionTreeClassifier(random_state=42)), ("nb", naive_bayes.GaussianNB())],
                    final_estimator=linear_model.LogisticRegression(max_iter=1000), cv=5,
                    stack_method="predict_proba")
            return ensemble.StackingRegressor(
                [("tree", tree.DecisionTreeRegressor(random_state=42)), ("ls", linear_model.LinearRegression())],
                final_estimator=linear_model.Ridge(alpha=1.0),
                cv=model_selection.KFold(5, shuffle=True, random_state=42))

        return ours, peer

    return make


def calibrated(method, peer_method):
    def make():
        def ours():
            return _orvex.CalibratedClassifier("gaussian_nb", method=method, calib_fraction=0.3, seed=42)

        def peer(classification):
            from sklearn import calibration, model_selection, naive_bayes

            split = model_selection.ShuffleSplit(n_splits=1, test_size=0.3, random_state=42)
            return calibration.CalibratedClassifierCV(naive_bayes.GaussianNB(), method=peer_method, cv=split)

        return ours, peer

    return make


def target_transform():
    def ours():
        return _orvex.TargetTransformRegressor("decision_tree", transform="standardize")

    def peer(classification):
        from sklearn import compose, preprocessing, tree

        return compose.TransformedTargetRegressor(tree.DecisionTreeRegressor(random_state=42),
                                                  transformer=preprocessing.StandardScaler())

    return ours, peer


def cost_sensitive():
    def ours():
        return _orvex.CostSensitiveClassifier("logistic_regression", [[0.0, 1.0], [5.0, 0.0]])

    def peer(classification):
        from sklearn import linear_model, model_selection

        return model_selection.FixedThresholdClassifier(linear_model.LogisticRegression(max_iter=1000),
                                                        threshold=1 / 6, response_method="predict_proba")

    return ours, peer


def thresholded():
    def ours():
        return _orvex.ThresholdedClassifier("logistic_regression", metric="f1", calib_fraction=0.3, seed=42)

    def peer(classification):
        from sklearn import linear_model, model_selection

        split = model_selection.ShuffleSplit(n_splits=1, test_size=0.3, random_state=42)
        return model_selection.TunedThresholdClassifierCV(linear_model.LogisticRegression(max_iter=1000),
                                                          scoring="f1", cv=split, refit=True)

    return ours, peer


class KnoraEPool:
    """deslib's KNORA-E over a pool trained on the first 70% of the shuffled rows, its DSEL the rest."""

    def fit(self, x, y):
        import numpy as np
        from deslib.des import KNORAE
        from sklearn import naive_bayes, neighbors, tree

        order = np.random.default_rng(42).permutation(len(y))
        cut = len(y) * 7 // 10
        fit, dsel = order[:cut], order[cut:]
        pool = [tree.DecisionTreeClassifier(random_state=42).fit(x[fit], y[fit]),
                naive_bayes.GaussianNB().fit(x[fit], y[fit]),
                neighbors.KNeighborsClassifier(5).fit(x[fit], y[fit])]
        self.model = KNORAE(pool, k=7).fit(x[dsel], y[dsel])
        return self

    def predict(self, x):
        return self.model.predict(x)


def deslib_runs():
    import numpy as np

    try:
        KnoraEPool().fit(np.random.default_rng(0).normal(size=(40, 2)), np.arange(40) % 2)
        return True
    except Exception as e:  # missing, or written for an older scikit-learn
        print(f"DynamicEnsemble row skipped: deslib's KNORA-E does not run here ({type(e).__name__}: {e})")
        return False


def dynamic_ensemble():
    def ours():
        return _orvex.DynamicEnsemble(["decision_tree", "gaussian_nb", "knn"], k_neighbors=7, dsel_fraction=0.3)

    def peer(classification):
        return KnoraEPool()

    return ours, peer


CLASSIFICATION = ("classification",)
CASES = [("Bagging(decision_tree)", bagging),
         ("AdaBoost(stumps)", adaboost, CLASSIFICATION),
         ("Stacking(tree, nb; logistic)", stacking(True), CLASSIFICATION),
         ("Stacking(tree, ls; ridge)", stacking(False), ("regression",)),
         ("Calibrated(gaussian_nb, platt)", calibrated("platt", "sigmoid"), CLASSIFICATION),
         ("Calibrated(gaussian_nb, isotonic)", calibrated("isotonic", "isotonic"), CLASSIFICATION),
         ("TargetTransform(tree, standardize)", target_transform, ("regression",)),
         ("CostSensitive(logistic, [[0,1],[5,0]])", cost_sensitive, CLASSIFICATION),
         ("Thresholded(logistic, f1)", thresholded, CLASSIFICATION)]


# Fits whose predictions must stay bit for bit as they were (check_identical);
# the digests were recorded before the members stopped copying their samples.
IDENTICAL = [
    ("Bagging classification", lambda: _orvex.Bagging("decision_tree", n_estimators=4, seed=5), "classification"),
    ("Bagging regression", lambda: _orvex.Bagging("decision_tree", n_estimators=4, seed=5), "regression"),
    ("Stacking classification",
     lambda: _orvex.Stacking(["decision_tree", "gaussian_nb"], meta="logistic_regression", cv_folds=3),
     "classification"),
    ("Stacking regression", lambda: _orvex.Stacking(["decision_tree", "linear_regression"], meta="ridge", cv_folds=3),
     "regression"),
    ("TargetTransform regression", lambda: _orvex.TargetTransformRegressor("decision_tree", transform="standardize"),
     "regression"),
    ("AdaBoost classification", lambda: _orvex.AdaBoost(n_estimators=20), "classification"),
]
EXPECTED = {"Bagging classification": "794fd95b0546862c", "Bagging regression": "6ed11dbb6d6d4447",
            "Stacking classification": "6716d207945e087d", "Stacking regression": "05e66b54d52bb7a5",
            "TargetTransform regression": "7892d02bc5c4ea95", "AdaBoost classification": "dc5c699a12e086db"}


def main():
    import joblib

    ap = arg_parser()
    ap.add_argument("--record-digests", action="store_true", help="print the digests of IDENTICAL and stop")
    args = ap.parse_args()
    check_identical(IDENTICAL, EXPECTED, args.record_digests)
    if args.record_digests:
        return
    data = generated_data(args)
    cases = CASES + ([("DynamicEnsemble(tree, nb, knn)", dynamic_ensemble, CLASSIFICATION)] if deslib_runs() else [])
    with joblib.parallel_backend("threading"):
        bench(cases, data, args.rows)


if __name__ == "__main__":
    main()
