"""Hyperparameter searches against their peers on the same generated data, in
one process.

    PYTHONPATH=build/<dir> python3 benchmarks/bench_tuning.py [--rows 2000] [--features 10] [--seeds 10]
        [--search-rows 20000]

Bayesian optimisation (TPE): our BayesianOptimizer against optuna's
TPESampler on the same objective and budget. The objective is the mean
3-fold cross-validated RMSE of one learner configuration on the same folds
(our CrossValidation's, seed 42); optuna's trials fit the same learner class
of this module with the same settings on those folds, so both sides pay the
same for a trial and differ only in what they propose and in what proposing
costs. Both run 30 trials, the first 5 random (n_initial=5 against
n_startup_trials=5), 24 candidates per proposal on both sides, over 10 seeds.
Two objectives: XGBoost (50 rounds; learning rate log-uniform in [0.01, 0.5],
depth in [2, 8] truncated, subsample and column sample in [0.5, 1]) where a
trial's training dominates, and ridge (alpha log-uniform in [1e-4, 1e3]) where
the search's own cost per trial shows. Prints, per objective, the best score
reached (mean and worst over the seeds) and the time per trial, with
our/peer ratios.

Grid and random search: AutoTuner (tuner="grid" / "random") against
scikit-learn's GridSearchCV / RandomizedSearchCV (n_jobs=-1, RMSE scoring,
refit on all rows) with the same learner kind, the same space and the same
5 folds (our CrossValidation's, seed 42) on --search-rows generated rows:
decision-tree depth over a grid of six values and drawn uniformly from
[2, 16), a forest over a 2 x 3 grid of tree counts and depths, and the
neighbour count of k-nearest neighbours drawn from [1, 30) (our drawn floats
are truncated, which gives the integers scipy's randint(a, b) gives). Each
side uses its own learner implementation. Prints the wall time of the whole
search with its refit, the time per trial and the best cross-validated RMSE,
with our/peer ratios. The peer's worker processes are started once before
the rows, so their start-up is not counted.
"""

import argparse
import os
import statistics
import time

import numpy as np

import _orvex


def tpe_objectives():
    """(label, learner type, our param_space, optuna's suggestion of one
    configuration, our Python learner for a configuration)."""

    def xgb_suggest(trial):
        return {"learning_rate": trial.suggest_float("learning_rate", 0.01, 0.5, log=True),
                "max_depth": trial.suggest_float("max_depth", 2, 8),
                "subsample": trial.suggest_float("subsample", 0.5, 1.0),
                "colsample_bytree": trial.suggest_float("colsample_bytree", 0.5, 1.0)}

    def xgb_learner(p):
        # The factory's conversion: a float depth is truncated toward zero.
        return _orvex.XGBoost(n_estimators=50, learning_rate=p["learning_rate"], max_depth=int(p["max_depth"]),
                              subsample=p["subsample"], colsample_bytree=p["colsample_bytree"])

    xgb_space = {"n_estimators": [50], "learning_rate": {"type": "loguniform", "low": 0.01, "high": 0.5},
                 "max_depth": (2, 8), "subsample": (0.5, 1.0), "colsample_bytree": (0.5, 1.0)}

    def ridge_suggest(trial):
        return {"alpha": trial.suggest_float("alpha", 1e-4, 1e3, log=True)}

    ridge_space = {"alpha": {"type": "loguniform", "low": 1e-4, "high": 1e3}}
    return [("XGBoost, 50 rounds", "xgboost", xgb_space, xgb_suggest, xgb_learner),
            ("ridge", "ridge", ridge_space, ridge_suggest, lambda p: _orvex.Ridge(alpha=p["alpha"]))]


def cv_rmse(make, x, y, folds):
    scores = []
    for train, test in folds:
        m = make()
        m.fit(x[train], y[train])
        scores.append(float(np.sqrt(np.mean((m.predict(x[test]) - y[test]) ** 2))))
    return sum(scores) / len(scores)


def tpe_rows(x, y, seeds, n_trials=30, n_initial=5, n_folds=3):
    try:
        import optuna
    except ImportError:
        print("TPE: optuna is not installed (make bench installs it); rows skipped")
        return
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    folds = [(np.asarray(tr), np.asarray(te)) for tr, te in _orvex.CrossValidation(n_folds, 42).splits(len(y))]
    print(f"TPE, {n_trials} trials ({n_initial} random), {n_folds}-fold CV RMSE, {len(seeds)} seeds: "
          "best score mean / worst, time per trial; ours vs optuna")
    for label, learner, space, suggest, make in tpe_objectives():
        ours_best, peer_best, ours_time, peer_time = [], [], 0.0, 0.0
        for seed in seeds:
            opt = _orvex.BayesianOptimizer(n_iter=n_trials, n_initial=n_initial, seed=seed)
            start = time.perf_counter()
            r = opt.optimize(learner, space, x, y, metric="rmse", n_folds=n_folds, cv_seed=42)
            ours_time += time.perf_counter() - start
            ours_best.append(r["best_score"])

            sampler = optuna.samplers.TPESampler(n_startup_trials=n_initial, n_ei_candidates=24, seed=seed)
            study = optuna.create_study(direction="minimize", sampler=sampler)
            start = time.perf_counter()
            study.optimize(lambda t: cv_rmse(lambda: make(suggest(t)), x, y, folds), n_trials=n_trials)
            peer_time += time.perf_counter() - start
            peer_best.append(study.best_value)
        n = len(seeds) * n_trials
        om, pm = statistics.mean(ours_best), statistics.mean(peer_best)
        ot, pt = ours_time / n * 1e3, peer_time / n * 1e3
        print(f"  {label:<20} best {om:9.4f} / {max(ours_best):9.4f} vs {pm:9.4f} / {max(peer_best):9.4f} "
              f"(x{om / pm:5.3f})   per trial {ot:8.2f} ms vs {pt:8.2f} ms (x{ot / pt:5.2f})")


def search_cases():
    """(label, our learner name, tuner, our param_space, trial count, the
    peer's estimator, the peer's space)."""
    from scipy.stats import randint
    from sklearn import ensemble, neighbors, tree

    depths = [2, 4, 6, 8, 10, 12]
    forest = {"n_estimators": [25, 50], "max_depth": [4, 8, 12]}
    return [
        ("grid, tree depth", "dt", "grid", {"max_depth": depths}, len(depths), tree.DecisionTreeRegressor(),
         {"max_depth": depths}),
        ("grid, forest 2 x 3", "rf", "grid", forest, 6, ensemble.RandomForestRegressor(), forest),
        ("random, tree depth", "dt", "random", {"max_depth": (2, 16)}, 20, tree.DecisionTreeRegressor(),
         {"max_depth": randint(2, 16)}),
        ("random, knn k", "knn", "random", {"k": (1, 30)}, 20, neighbors.KNeighborsRegressor(),
         {"n_neighbors": randint(1, 30)}),
    ]


def search_rows(x, y, n_folds=5, seed=42):
    from sklearn.model_selection import GridSearchCV, RandomizedSearchCV
    from sklearn.tree import DecisionTreeRegressor

    folds = [(np.asarray(tr), np.asarray(te)) for tr, te in _orvex.CrossValidation(n_folds, seed).splits(len(y))]
    GridSearchCV(DecisionTreeRegressor(), {"max_depth": [2]}, cv=2, n_jobs=-1).fit(x[:100], y[:100])
    print(f"grid / random search, {len(y)} rows, {n_folds}-fold CV RMSE, refit included: wall time, time per "
          "trial, best score; ours vs scikit-learn")
    for label, learner, tuner, space, n_trials, estimator, peer_space in search_cases():
        ours = _orvex.AutoTuner(learner, space, tuner=tuner, n_iter=n_trials, cv=n_folds, seed=seed)
        start = time.perf_counter()
        ours.fit(x, y)
        ot = time.perf_counter() - start
        scoring = "neg_root_mean_squared_error"
        if tuner == "grid":
            peer = GridSearchCV(estimator, peer_space, cv=folds, scoring=scoring, n_jobs=-1)
        else:
            peer = RandomizedSearchCV(estimator, peer_space, n_iter=n_trials, cv=folds, random_state=seed,
                                      scoring=scoring, n_jobs=-1)
        start = time.perf_counter()
        peer.fit(x, y)
        pt = time.perf_counter() - start
        ob, pb = ours.best_score_, -peer.best_score_
        print(f"  {label:<20} {ot:7.2f}s vs {pt:7.2f}s (x{ot / pt:5.2f})   per trial {ot / n_trials * 1e3:8.1f} ms "
              f"vs {pt / n_trials * 1e3:8.1f} ms   best {ob:9.4f} vs {pb:9.4f} (x{ob / pb:5.3f})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=2000)
    ap.add_argument("--features", type=int, default=10)
    ap.add_argument("--seeds", type=int, default=10)
    ap.add_argument("--search-rows", type=int, default=20_000)
    args = ap.parse_args()
    from sklearn.datasets import make_regression

    x, y = make_regression(n_samples=args.rows, n_features=args.features, n_informative=args.features // 2,
                           noise=10.0, random_state=1)
    x = np.ascontiguousarray(x)
    print(f"{args.rows} x {args.features} rows, {os.cpu_count()} cores, "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, load {os.getloadavg()[0]:.1f}")
    tpe_rows(x, y, list(range(args.seeds)))
    x, y = make_regression(n_samples=args.search_rows, n_features=args.features, n_informative=args.features // 2,
                           noise=10.0, random_state=2)
    search_rows(np.ascontiguousarray(x), y)


if __name__ == "__main__":
    main()
