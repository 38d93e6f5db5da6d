"""Plain-Python versions of the linear learners' training loops, written
from their definitions with every sum in its fixed order, so that a model
file of ours can be compared with them to the last bit; and the driver that
trains the core learners with configurations Python cannot set."""

import json
import math
import pathlib

import pytest

from generator_reference import Stream

HERE = pathlib.Path(__file__).resolve().parent


def total(values):
    out = 0.0
    for v in values:
        out += v
    return out


def coordinate_descent(x, y, s, alpha, l1_ratio, tol=1e-6, max_iter=1000):
    """(coefficients with the intercept last, sweeps run)."""
    n, p = len(x), len(x[0])
    a = [list(map(float, row)) + [1.0] for row in x]
    m = p + 1
    e = total(s) if s is not None else float(n)
    l1, l2 = alpha * l1_ratio, (1 - l1_ratio) * alpha
    beta = [0.0] * m
    if max_iter == 0:
        return beta, 0
    sweep = 0
    while True:
        sweep += 1
        delta = 0.0
        for k in range(m):
            old, rho, z = beta[k], 0.0, 0.0
            for i in range(n):
                f = 0.0
                for c in range(m):
                    f += a[i][c] * beta[c]
                xi = a[i][k]
                r = old * xi + (y[i] - f)
                if s is None:
                    rho += r * xi
                    z += xi * xi
                else:
                    t = xi * s[i]
                    rho += t * r
                    z += t * xi
            if z < 1e-12:
                continue
            rp = rho / e
            if k < m - 1:
                v = rp - l1 if rp > l1 else rp + l1 if rp < -l1 else 0.0
                beta[k] = v / (z / e + l2)
            else:
                beta[k] = rp / (z / e)
            change = abs(beta[k] - old)
            if change > delta:
                delta = change
        if delta < tol or sweep >= max_iter:
            return beta, sweep


def standardize(x, s=None):
    """(means, deviations, standardised rows)."""
    n, p = len(x), len(x[0])
    tot = total(s) if s is not None else float(n)
    means, stds = [], []
    for j in range(p):
        acc = 0.0
        for i in range(n):
            acc += s[i] * x[i][j] if s is not None else x[i][j]
        mean = acc / tot
        acc = 0.0
        for i in range(n):
            d = x[i][j] - mean
            acc += s[i] * (d * d) if s is not None else d * d
        var = acc / tot
        means.append(mean)
        stds.append(math.sqrt(var) if var > 0 else 1.0)
    u = [[(row[j] - means[j]) / stds[j] for j in range(p)] for row in x]
    return means, stds, u


def score(w, u_row):
    z = w[-1]
    for wj, uj in zip(w, u_row):
        z += wj * uj
    return z


def logistic_model(u, t, s, learning_rate=0.1, max_iter=1000, tol=1e-6):
    """(weights with the bias last, iterations run)."""
    p = len(u[0])
    norm = total(s) if s is not None else float(len(u))
    w = [0.0] * (p + 1)
    ran = 0
    for _ in range(max_iter):
        ran += 1
        g = [0.0] * (p + 1)
        for i, row in enumerate(u):
            prob = 1.0 / (1.0 + math.exp(-score(w, row)))
            r = (s[i] if s is not None else 1.0) * (prob - t[i])
            for j in range(p):
                g[j] += r * row[j]
            g[p] += r
        largest = 0.0
        for k in range(p + 1):
            g[k] = g[k] / norm
            w[k] = w[k] - learning_rate * g[k]
            if abs(g[k]) > largest:
                largest = abs(g[k])
        if largest < tol:
            break
    return w, ran


def svm_model(u, y, max_iter, seed, c, learning_rate):
    n, p = len(u), len(u[0])
    w = [0.0] * (p + 1)
    rng, order = Stream(seed), list(range(n))
    if max_iter == 0 or n == 0:
        return w
    lam = 1.0 / (c * n)
    for e in range(max_iter):
        if n >= 2:
            rng.shuffle(order)
        eta = learning_rate / (e * 0.01 + 1.0)
        h = 1.0 - lam * eta
        for i in order:
            z = score(w, u[i])
            if z * y[i] < 1:
                step = y[i] * eta
                for j in range(p):
                    w[j] = w[j] * h + u[i][j] * step
                w[p] = w[p] + step
            else:
                for j in range(p):
                    w[j] = w[j] * h
    return w


def one_vs_rest(labels, n_classes, positive, negative):
    """The target lists of the models a task trains, in order."""
    classes = [1] if n_classes == 2 else range(n_classes)
    return [[positive if label == k else negative for label in labels] for k in classes]


def data(rec, key="weights"):
    return rec[key]["data"]


def fitted(cls, x, y, w=None, **params):
    """A Python learner object of class `cls` fitted on x, y and weights w."""
    m = cls(**params)
    m.fit(x, y, sample_weight=w)
    return m


@pytest.fixture(scope="session")
def train(core_program, tmp_path_factory):
    """train(id, x, y, w=None, classif=False, **config) -> the saved record,
    or the error text of a failed training."""
    run = core_program(HERE / "linear_driver.cpp")
    folder = tmp_path_factory.mktemp("linear")

    def train(ident, x, y, w=None, classif=False, **config):
        lines = [f"{len(x)} {len(x[0])} {int(classif)} {int(w is not None)}"]
        for i, row in enumerate(x):
            values = [*row, y[i]] + ([w[i]] if w is not None else [])
            lines.append(" ".join(repr(float(v)) for v in values))
        src, out = folder / "data.txt", folder / "model.json"
        src.write_text("\n".join(lines))
        said = run(ident, src, out, *(f"{k}={v!r}" for k, v in config.items()))
        return json.loads(out.read_text())["model"] if said == ["ok"] else said[0]
    return train
