"""Causal meta-learners against the same algorithms written over scikit-learn
base models, on the same generated data, in one process.

The data are confounded (treatment more likely where x0 is large) with a
known, heterogeneous effect 1 + x1 + 0.5 x2^2. Every learner uses linear base
models on both sides: our linear_regression and logistic_regression against
scikit-learn's LinearRegression and LogisticRegression (C large, so nearly
unregularised), then once more with gaussian_nb against GaussianNB as the
propensity model. The peer is EconML's meta-learners (SLearner, TLearner,
XLearner, NonParamDML for the R-learner, DRLearner; 5 folds) with these base
models when EconML is installed, else the same algorithms written here over
the scikit-learn models with our 5 folds (seed 42) and clips (`--peer
sklearn` forces that).

    PYTHONPATH=build/<dir> python3 benchmarks/bench_causal.py [--rows 20000] [--peer econml|sklearn]

Prints estimate time, peak resident-memory growth, CATE RMSE against the
true effects and the ATE error, ours against the peer, with the time ratio.
"""

import argparse

import numpy as np

import _orvex
from _common import measured

OLS, LOGIT = "linear_regression", "logistic_regression"


def generated(n, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    t = (rng.random(n) < 1 / (1 + np.exp(-x[:, 0]))).astype(np.int64)
    tau = 1.0 + x[:, 1] + 0.5 * x[:, 2] ** 2
    y = x[:, 0] + 0.5 * x[:, 3] + tau * t + rng.normal(size=n)
    return x, t, y, tau


def sklearn_learners(propensity):
    from sklearn.linear_model import LinearRegression, LogisticRegression
    from sklearn.naive_bayes import GaussianNB

    lin = LinearRegression

    def logit():
        return LogisticRegression(C=1e6, max_iter=1000) if propensity == LOGIT else GaussianNB()

    def folds(n):
        return [(np.array(a), np.array(b)) for a, b in _orvex.CrossValidation(5, 42).splits(n)]

    def s(x, t, y):
        m = lin().fit(np.column_stack([x, t]), y)
        one, zero = np.ones(len(x)), np.zeros(len(x))
        return m.predict(np.column_stack([x, one])) - m.predict(np.column_stack([x, zero]))

    def t_(x, t, y):
        c, tr = t == 0, t == 1
        return lin().fit(x[tr], y[tr]).predict(x) - lin().fit(x[c], y[c]).predict(x)

    def x_(x, t, y):
        c, tr = t == 0, t == 1
        m0, m1 = lin().fit(x[c], y[c]), lin().fit(x[tr], y[tr])
        tau1 = lin().fit(x[tr], y[tr] - m0.predict(x[tr])).predict(x)
        tau0 = lin().fit(x[c], m1.predict(x[c]) - y[c]).predict(x)
        g = np.clip(logit().fit(x, t).predict_proba(x)[:, 1], 1e-3, 1 - 1e-3)
        return (1 - g) * tau1 + g * tau0

    def r(x, t, y):
        m, e = np.zeros(len(x)), np.zeros(len(x))
        for train, test in folds(len(x)):
            m[test] = lin().fit(x[train], y[train]).predict(x[test])
            e[test] = logit().fit(x[train], t[train]).predict_proba(x[test])[:, 1]
        res = t - e
        keep = np.abs(res) >= 0.05
        return lin().fit(x[keep], (y - m)[keep] / res[keep], sample_weight=(res * res)[keep]).predict(x)

    def dr(x, t, y):
        mu0, mu1, e = np.zeros(len(x)), np.zeros(len(x)), np.zeros(len(x))
        for train, test in folds(len(x)):
            a, b = train[t[train] == 0], train[t[train] == 1]
            mu0[test] = lin().fit(x[a], y[a]).predict(x[test])
            mu1[test] = lin().fit(x[b], y[b]).predict(x[test])
            e[test] = logit().fit(x[train], t[train]).predict_proba(x[test])[:, 1]
        ep = np.clip(e, 1e-3, 1 - 1e-3)
        pseudo = (mu1 - mu0) + t * (y - mu1) / ep - (1 - t) * (y - mu0) / (1 - ep)
        return lin().fit(x, pseudo).predict(x)

    return {"SLearner": s, "TLearner": t_, "XLearner": x_, "RLearner": r, "DrLearner": dr}


def econml_learners(propensity):
    from econml import dr as edr, dml, metalearners as ml
    from sklearn.linear_model import LinearRegression, LogisticRegression
    from sklearn.naive_bayes import GaussianNB

    lin = LinearRegression

    def logit():
        return LogisticRegression(C=1e6, max_iter=1000) if propensity == LOGIT else GaussianNB()

    def wrap(make):
        def run(x, t, y):
            est = make()
            est.fit(y, t, X=x)
            return est.effect(x)
        return run

    return {
        "SLearner": wrap(lambda: ml.SLearner(overall_model=lin())),
        "TLearner": wrap(lambda: ml.TLearner(models=lin())),
        "XLearner": wrap(lambda: ml.XLearner(models=lin(), cate_models=lin(), propensity_model=logit())),
        "RLearner": wrap(lambda: dml.NonParamDML(model_y=lin(), model_t=logit(), model_final=lin(),
                                                 discrete_treatment=True, cv=5, random_state=42)),
        "DrLearner": wrap(lambda: edr.DRLearner(model_regression=lin(), model_propensity=logit(),
                                                model_final=lin(), cv=5, random_state=42)),
    }


def ours(propensity):
    return {
        "SLearner": lambda: _orvex.SLearner(OLS),
        "TLearner": lambda: _orvex.TLearner(OLS, OLS),
        "XLearner": lambda: _orvex.XLearner(OLS, OLS, OLS, OLS, propensity),
        "RLearner": lambda: _orvex.RLearner(OLS, propensity, OLS),
        "DrLearner": lambda: _orvex.DrLearner(OLS, OLS, propensity, OLS),
    }


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rows", type=int, default=20_000)
    p.add_argument("--peer", choices=["sklearn", "econml"], default=None)
    args = p.parse_args()
    if args.peer is None:
        try:
            import econml  # noqa: F401
            args.peer = "econml"
        except ImportError:
            args.peer = "sklearn"
    x, t, y, tau = generated(args.rows)
    mb = 1 / 2**20
    print(f"{args.rows} rows x {x.shape[1]} features, peer: {args.peer}; true ATE {tau.mean():.4f}")
    for propensity in (LOGIT, "gaussian_nb"):
        print(f"propensity model: {propensity}")
        peers = econml_learners(propensity) if args.peer == "econml" else sklearn_learners(propensity)
        for name, make in ours(propensity).items():
            if name in ("SLearner", "TLearner") and propensity != LOGIT:
                continue  # no propensity model
            mine, ot, om = measured(lambda: make().estimate(x, t, y)["cate"])
            peer, pt, pm = measured(lambda: np.ravel(peers[name](x, t, y)))
            oe, pe = np.sqrt(np.mean((mine - tau) ** 2)), np.sqrt(np.mean((peer - tau) ** 2))
            print(f"  {name:<10} time {ot:6.3f}s vs {pt:6.3f}s (x{ot / pt:5.2f})   peak {om * mb:4.0f} vs "
                  f"{pm * mb:4.0f} MiB   CATE RMSE {oe:.4f} vs {pe:.4f}   ATE error {mine.mean() - tau.mean():+.4f} "
                  f"vs {peer.mean() - tau.mean():+.4f}")


if __name__ == "__main__":
    main()
