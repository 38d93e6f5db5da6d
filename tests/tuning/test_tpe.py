"""The Parzen estimator of the Bayesian optimiser, on histories made by hand:
every proposal is checked draw by draw against the pure-Python model in
tpe_reference (ranking, good-set size, generation bandwidths, clamping,
choice weights, candidate count and the order of the generator's draws)."""

import math
import pathlib
import re

import pytest

import tpe_reference as ref
from generator_reference import Stream

DRIVER = pathlib.Path(__file__).with_name("tpe_driver.cpp")


@pytest.fixture(scope="module")
def tpe(core_program):
    return core_program(DRIVER)


def encode_value(v):
    kind, x = v
    if kind == "f":
        return "f" + repr(float(x))
    if kind == "b":
        return "b1" if x else "b0"
    return kind + str(x)


def encode_space(space):
    parts = []
    for name, d in space.items():
        if d[0] == "choice":
            parts.append(f"{name}=c:" + "|".join(encode_value(v) for v in d[1]))
        else:
            parts.append(f"{name}={'u' if d[0] == 'uniform' else 'l'}:{d[1]!r}:{d[2]!r}")
    return ",".join(parts) or "-"


def encode_params(params):
    return ",".join(f"{n}={encode_value(v)}" for n, v in params.items())


def encode_history(history):
    return [f"{score!r}@{encode_params(params)}" for params, score in history]


def decode_value(text):
    m = re.fullmatch(r"(Int|Bool|Str)\((.*)\)", text)
    if not m:
        return ("f", float(text))
    kind, payload = m.groups()
    if kind == "Int":
        return ("i", int(payload))
    if kind == "Bool":
        return ("b", payload == "true")
    return ("s", payload[1:-1])


def parsed(lines):
    out = {}
    for line in lines:
        key, _, value = line.partition("\t")
        out[key] = value
    return out


def decode_config(text):
    return dict((item.split("=", 1)[0], decode_value(item.split("=", 1)[1])) for item in text.split(" ") if item)


def f(x):
    return ("f", x)


def trials(scores, **columns):
    """A history: trial i gets scores[i] and, per column, its i-th value."""
    return [({name: values[i] for name, values in columns.items()}, s) for i, s in enumerate(scores)]


MIXED = {
    "lr": ("loguniform", 0.001, 1.0),
    "depth": ("uniform", 2.0, 10.0),
    "booster": ("choice", [("s", "gbtree"), ("s", "dart"), ("i", 3), ("b", True), ("f", 1.0)]),
}
MIXED_HISTORY = trials(
    [0.9, 0.4, 0.7, 0.4, 0.8, 0.1, 0.65, 0.3, 0.5],
    lr=[f(0.01), f(0.2), f(0.003), f(0.5), f(0.05), f(0.9), f(0.002), f(0.12), f(0.3)],
    depth=[f(3.0), f(9.5), f(2.0), f(7.25), f(4.0), f(10.0), f(5.5), f(8.0), f(6.0)],
    booster=[("s", "dart"), ("i", 3), ("b", True), ("i", 3), ("s", "gbtree"), ("f", 1.0), ("i", 3), ("s", "x"),
             ("s", "dart")])
UNIT = {"a": ("uniform", 0.0, 1.0)}
NAN = float("nan")

# (id, space, history, maximize, n_candidates, gamma, seed)
PROPOSALS = [
    # Four trials: one good trial, so the generation bandwidth is 1.0 and
    # most candidates fall outside [0, 1] and are clamped.
    ("four trials clamp", UNIT, trials([0.3, 0.1, 0.2, 0.4], a=[f(0.2), f(0.95), f(0.5), f(0.05)]), False, 24, 0.25, 7),
    ("mixed minimise", MIXED, MIXED_HISTORY, False, 24, 0.25, 42),
    ("mixed maximise", MIXED, MIXED_HISTORY, True, 24, 0.25, 42),
    ("mixed other seed", MIXED, MIXED_HISTORY, False, 24, 0.25, 123456789),
    ("ties keep trial order", UNIT, trials([0.5] * 6, a=[f(0.1 * i) for i in range(6)]), False, 24, 0.25, 3),
    ("nan scores rank last", UNIT, trials([NAN, 0.2, NAN, 0.1, 0.3], a=[f(0.9), f(0.3), f(0.8), f(0.35), f(0.6)]),
     True, 24, 0.25, 5),
    ("single choice", {"k": ("choice", [("i", 5)]), **UNIT},
     trials([1, 2, 3, 4, 5], k=[("i", 5)] * 5, a=[f(0.1), f(0.2), f(0.3), f(0.4), f(0.5)]), False, 24, 0.25, 9),
    ("empty space", {}, trials([0.1, 0.2, 0.3, 0.4]), False, 24, 0.25, 11),
    ("no candidates", MIXED, MIXED_HISTORY, False, 0, 0.25, 42),
    ("one candidate", MIXED, MIXED_HISTORY, False, 1, 0.25, 42),
    ("gamma zero", MIXED, MIXED_HISTORY, False, 24, 0.0, 42),
    ("gamma one", UNIT, trials([0.3, 0.1, 0.2, 0.4], a=[f(0.2), f(0.95), f(0.5), f(0.05)]), False, 24, 1.0, 7),
]


def run_proposal(tpe, space, history, maximize, n_candidates, gamma, seed):
    got = parsed(tpe("propose", seed, int(maximize), n_candidates, gamma, encode_space(space),
                           *encode_history(history)))
    rng = Stream(seed)
    want = ref.propose(space, history, maximize, rng, n_candidates=n_candidates, gamma=gamma)
    return got, want, rng


@pytest.mark.parametrize("space, history, maximize, n_candidates, gamma, seed",
                         [p[1:] for p in PROPOSALS], ids=[p[0] for p in PROPOSALS])
def test_proposal_matches_the_model(tpe, space, history, maximize, n_candidates, gamma, seed):
    got, want, rng = run_proposal(tpe, space, history, maximize, n_candidates, gamma, seed)
    assert decode_config(got["proposal"]) == want
    # The same number of draws: the fallback, then per candidate one index
    # and one draw per parameter.
    assert int(got["next"]) == rng.next()


def test_equal_good_values_keep_candidates_at_the_reference(tpe):
    # Eight trials, two good ones, both at 0.5: the generation bandwidth is
    # the 1e-10 floor times 2^(-1/5), so every candidate stays at 0.5 within
    # that, while the density bandwidth keeps its 1% floor.
    history = trials([0.1, 0.1, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0], a=[f(0.5), f(0.5)] + [f(0.1 * i) for i in range(6)])
    got, want, _ = run_proposal(tpe, UNIT, history, False, 24, 0.25, 1)
    proposal = decode_config(got["proposal"])
    assert proposal == want
    assert abs(proposal["a"][1] - 0.5) <= 1e-10 * 2 ** -0.2


def test_text_under_a_range_is_an_internal_error(tpe):
    history = trials([0.1, 0.2, 0.3, 0.4], a=[("s", "x"), f(0.2), f(0.3), f(0.4)])
    got = parsed(tpe("propose", 1, 0, 24, 0.25, encode_space(UNIT), *encode_history(history)))
    assert got["proposal"] == "abort Uniform/LogUniform-distributed parameter must be numeric"
    logs = {"a": ("loguniform", 0.1, 1.0)}
    got = parsed(tpe("propose", 1, 0, 24, 0.25, encode_space(logs), *encode_history(history)))
    assert got["proposal"] == "abort Uniform/LogUniform-distributed parameter must be numeric"


# (id, space, members, candidate, history)
DENSITIES = [
    ("empty set", UNIT, [], {"a": f(0.5)}, trials([0.1], a=[f(0.5)])),
    ("empty space", {}, [0, 1], {}, trials([0.1, 0.2])),
    ("one value", UNIT, [0], {"a": f(0.7)}, trials([0.1], a=[f(0.5)])),
    ("equal values use the floor", UNIT, [0, 1], {"a": f(0.51)}, trials([0.1, 0.2], a=[f(0.5), f(0.5)])),
    ("far below the floor", UNIT, [0, 1, 2], {"a": f(1.0)}, trials([0.1, 0.2, 0.3], a=[f(0.0), f(0.0), f(0.0)])),
    ("mixed", MIXED, [1, 3, 5, 7], {"lr": f(0.05), "depth": f(6.0), "booster": ("i", 3)}, MIXED_HISTORY),
    ("choice not listed", MIXED, [0, 2, 4], {"lr": f(0.5), "depth": f(2.0), "booster": ("s", "other")},
     MIXED_HISTORY),
]


@pytest.mark.parametrize("space, members, candidate, history", [d[1:] for d in DENSITIES],
                         ids=[d[0] for d in DENSITIES])
def test_log_density_matches_the_model(tpe, space, members, candidate, history):
    got = parsed(tpe("density", encode_space(space), ",".join(map(str, members)) or "-",
                           encode_params(candidate), *encode_history(history)))
    want = ref.log_density(space, history, members, candidate)
    assert float(got["density"]) == want


@pytest.mark.parametrize("values, want", [
    ([], 1.0),
    ([3.0], 1.0),
    ([2.0, 2.0], 1e-10 * 2 ** -0.2),
    ([0.0, 2.0], 2 ** -0.2),
    ([1.0, 2.0, 4.0, 8.0], ref.bandwidth([1.0, 2.0, 4.0, 8.0])),
    ([1.0, float("nan")], 1e-10 * 2 ** -0.2),
])
def test_bandwidth(tpe, values, want):
    got = float(parsed(tpe("bandwidth", *map(repr, values)))["bandwidth"])
    assert got == want or math.isclose(got, want, rel_tol=1e-15)
