"""Hyperparameter searches against their peers on the same generated data, in
one process.

    PYTHONPATH=build/<dir> python3 benchmarks/bench_tuning.py [--rows 2000] [--features 10] [--seeds 10]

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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=2000)
    ap.add_argument("--features", type=int, default=10)
    ap.add_argument("--seeds", type=int, default=10)
    args = ap.parse_args()
    from sklearn.datasets import make_regression

    x, y = make_regression(n_samples=args.rows, n_features=args.features, n_informative=args.features // 2,
                           noise=10.0, random_state=1)
    x = np.ascontiguousarray(x)
    print(f"{args.rows} x {args.features} rows, {os.cpu_count()} cores, "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, load {os.getloadavg()[0]:.1f}")
    tpe_rows(x, y, list(range(args.seeds)))


if __name__ == "__main__":
    main()
