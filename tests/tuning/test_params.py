"""The tuning vocabulary through a C++ driver: the debug form of parameter
values, their text and numeric views, the check of a space, the draws of one
configuration (names in byte order, one draw per name), the grid expansion and
the choice of the best result, NaN scores included."""
import math
import pathlib

import pytest
from generator_reference import Stream

HERE = pathlib.Path(__file__).resolve().parent


@pytest.fixture(scope="module")
def out(driver_lines):
    return driver_lines(HERE / "params_driver.cpp")


def test_debug_form(out):
    assert {k[6:]: v for k, v in out.items() if k.startswith("debug ")} == {
        "half": "Float(0.5)", "one": "Float(1.0)", "minus zero": "Float(-0.0)",
        # Exponent form from 1e16 up and below 1e-4.
        "small": "Float(1e-5)", "edge small": "Float(0.0001)", "big": "Float(1e16)",
        "below big": "Float(9999999999999998.0)", "big fraction": "Float(-1.5e16)", "tiny": "Float(2.5e-300)",
        "nan": "Float(NaN)", "inf": "Float(inf)", "minus inf": "Float(-inf)",
        "int": "Int(-3)", "int min": "Int(-9223372036854775808)", "true": "Bool(true)", "false": "Bool(false)",
        "text": 'Str("huber")',
        # Quote, backslash, tab, CR, LF and NUL by a backslash; single quotes as they are.
        "escapes": r'''Str("q\"b\\t\tr\rn\nz\0's")''',
        "control": r'Str("\u{1}\u{1b}\u{7f}\u{85}")', "unicode": 'Str("é€")',
        "broken utf8": r'Str("a\u{fffd}")',
    }


VIEWS = [
    ("as_str float", "error invalid parameter: expected a string parameter value, got Float(0.5)"),
    ("as_str int", "error invalid parameter: expected a string parameter value, got Int(3)"),
    ("as_str text", "a b"),
    ("as_f64 true", "1"), ("as_f64 false", "0"), ("as_f64 int", "-2"), ("as_f64 float", "2.5"),
    ("as_f64 big int", "9223372036854776000"),
    # The text between two quote characters, not escaped.
    ("as_f64 text", 'error invalid parameter: expected a numeric parameter value, got string "say "hi""'),
    ("equal float int", "0"), ("equal nan", "0"), ("equal zeros", "1"), ("equal text", "1"),
]


@pytest.mark.parametrize("key,expected", VIEWS)
def test_views(out, key, expected):
    assert out[key] == expected


UNIFORM = "error invalid parameter: param '{}': Uniform bounds must be finite with low <= high, got ({}, {})"
LOG = "error invalid parameter: param '{}': LogUniform bounds must be finite with 0 < low <= high, got ({}, {})"
CHECKS = [
    ("empty", "ok"), ("uniform equal", "ok"), ("log small", "ok"), ("choice", "ok"),
    ("uniform reversed", UNIFORM.format("lr", 1, 0.5)),
    ("uniform nan", UNIFORM.format("lr", "NaN", 1)),
    ("uniform inf", UNIFORM.format("lr", 0, "inf")),
    ("log zero", LOG.format("c", 0, 1)),
    ("log negative", LOG.format("c", -1, 1)),
    ("choice empty", "error invalid parameter: param 'k': Choice requires at least one value"),
    ("first in name order", UNIFORM.format("a", 2, 1)),
]


@pytest.mark.parametrize("key,expected", CHECKS)
def test_space_check(out, key, expected):
    assert out["check " + key] == expected


def parse(line):
    return [tuple(p.split("=", 1)) for p in line.split()]


def test_draws_in_name_order(out):
    s = Stream(11)
    a, b = 10 * s.unit52(), s.unit52()
    expected = [("a", repr(a)), ("b", repr(b))]
    assert [(k, repr(float(v))) for k, v in parse(out["sample b a"])] == expected
    assert out["sample a b"] == out["sample b a"]


def test_equal_bounds_still_draw(out):
    s = Stream(5)
    s.unit52(), s.unit52()
    assert out["sample fixed then next"].split() == ["lr=0.1", "lr=0.1", repr(s.unit52())]
    # An empty space takes no draw.
    assert out["sample empty"].split() == ["0", repr(Stream(9).unit52())]


def test_mixed_draws(out):
    s = Stream(3)
    choices = ["Int(1)", 'Str("x")', "Bool(false)"]
    expected = []
    for _ in range(4):
        u = s.unit52()
        a, b = math.log10(0.001), math.log10(10)
        expected += [("c", repr(10 ** (a + u * (b - a)))), ("k", choices[s.below(3)]), ("u", repr(-2 + s.unit52() * 5))]
    got = [(k, v if k == "k" else repr(float(v))) for k, v in parse(out["sample mixed"])]
    assert got == expected


def test_grid(out):
    assert out["grid ab"].split("; ") == [f'a=Int({a}) b=Str("{b}")' for a in (1, 2) for b in "xyz"]
    assert out["grid empty"] == "1 0"
    assert out["grid single"] == "k=Int(3) w=Bool(true); k=Int(3) w=Bool(false)"
    assert out["grid count"] == "60"
    assert out["grid no values"] == "0"


# (scores, winner when maximising, winner when minimising): equal scores go to
# the last when maximising and the first when minimising; NaN never wins while
# some score is a number.
SELECT = [
    ("ties", 2, 0), ("low ties", 0, 1), ("nan first", 1, 2), ("nan middle", 0, 2), ("nan last", 0, 0),
    ("all nan", 2, 0), ("nan around", 1, 1), ("inf", 2, 0), ("one", 0, 0),
]


@pytest.mark.parametrize("key,high,low", SELECT)
def test_select_best(out, key, high, low):
    for prefix, winner, flag in (("max ", high, "1"), ("min ", low, "0")):
        best, score, count, measure, maximize = out[prefix + key].split()
        assert (best, measure, maximize) == (f"i=Int({winner})", "m.id", flag)
        assert count == {"one": "1", "nan last": "2"}.get(key, "3")
    assert out["select empty"] == ("error invalid parameter: tuning produced no candidates to select from "
                                   "(n_iter=0 or an empty grid?)")
