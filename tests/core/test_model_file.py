"""Model files: the envelope, the record reading rules, the tree form, and the
guarantees of save and load (atomic replace, bounded reads, every saved model
loads, clear refusals)."""

import json
import os
import re
import stat
import threading

import numpy as np
import pytest

import _orvex
from interpreter import run_python

DT = _orvex.DecisionTree

POSITION = re.compile(r" at line \d+ column \d+$")

MODEL_TYPES = (
    "`DecisionTree`, `RandomForest`, `GradientBoosting`, `KnnClassifier`, `KnnRegressor`, "
    "`LinearRegression`, `LogisticRegression`, `XGBoost`, `LightGBM`, `CatBoost`, `ExtraTrees`, "
    "`AdaBoost`, `LinearSVM`, `GaussianNB`, `RegularizedRegression`, `MondrianTree`, "
    "`MondrianForest`, `ExtremeLearningMachine`, `AdaptiveRandomForest`, `HoeffdingTree`, "
    "`ObliqueTree`, `ObliqueForest`, `EBM`, `QuantileGB`, `QuantileForest`"
)

NO_VERSION = (
    "JSON error: this file has no `format_version` field, so it predates the versioned model-file "
    "envelope introduced in orvex-ml 2.0 -- its raw pre-2.0 format is not supported by this version; "
    "re-train and re-save the model with the current orvex-ml release"
)

# A regression tree that is a single leaf 2.5 over one feature x0, laid out
# exactly as the writer lays it out.
GOLDEN_LEAF = """{
  "format_version": 1,
  "orvex_version": "3.2.0",
  "model": {
    "model_type": "DecisionTree",
    "root": {
      "Leaf": {
        "Value": 2.5
      }
    },
    "feature_names": [
      "x0"
    ],
    "feature_importances": [
      0.0
    ],
    "is_classifier": false
  }
}"""

# A classification split on column 2 at 2.45 with two class leaves.
GOLDEN_SPLIT = """{
  "format_version": 1,
  "orvex_version": "3.2.0",
  "model": {
    "model_type": "DecisionTree",
    "root": {
      "Split": {
        "feature": 2,
        "threshold": 2.45,
        "left": {
          "Leaf": {
            "Class": [
              0,
              [
                1.0,
                0.0
              ]
            ]
          }
        },
        "right": {
          "Leaf": {
            "Class": [
              1,
              [
                0.25,
                0.75
              ]
            ]
          }
        }
      }
    },
    "feature_names": [
      "x0",
      "x1",
      "x2"
    ],
    "feature_importances": [
      0.0,
      0.0,
      1.5
    ],
    "is_classifier": true
  }
}"""


def leaf(v):
    return {"Leaf": {"Value": v}}


def cleaf(k, probs):
    return {"Leaf": {"Class": [k, probs]}}


def split(feature, threshold, left, right):
    return {"Split": {"feature": feature, "threshold": threshold, "left": left, "right": right}}


def record(root=None, names=("x0",), imps=(1.0,), is_classifier=False, **extra):
    r = {"model_type": "DecisionTree", "root": root if root is not None else leaf(1.0),
         "feature_names": list(names), "feature_importances": list(imps), "is_classifier": is_classifier}
    r.update(extra)
    return r


def envelope(model):
    return {"format_version": 1, "orvex_version": "3.2.0", "model": model}


def write(tmp_path, content, name="m.json"):
    p = tmp_path / name
    if isinstance(content, bytes):
        p.write_bytes(content)
    else:
        p.write_text(content if isinstance(content, str) else json.dumps(content), encoding="utf-8")
    return str(p)


def load_error(tmp_path, content, is_classif=False):
    with pytest.raises(RuntimeError) as e:
        DT.load(write(tmp_path, content), is_classif=is_classif)
    return str(e.value)


@pytest.fixture
def classif_data():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(80, 3))
    y = [int(a + 0.5 * b > 0) + int(c > 1) for a, b, c in x]
    return x, y


# ---------------------------------------------------------------------------
# Round trips and the exact layout


@pytest.mark.parametrize("kind", ["classif", "regress"])
def test_fitted_model_round_trips_byte_identically(tmp_path, classif_data, kind):
    x, y = classif_data
    m = DT(max_depth=None)
    if kind == "classif":
        m.fit(x, y)
    else:
        m.fit(x, x[:, 0] * 3.0 + np.sin(x[:, 1]))
    p1 = tmp_path / "a.json"
    m.save(str(p1))
    text = p1.read_bytes()
    assert text.endswith(b"}") and not text.endswith(b"\n")

    loaded = DT.load(str(p1), is_classif=kind == "classif")
    np.testing.assert_array_equal(loaded.predict(x), m.predict(x))

    p2 = tmp_path / "b.json"
    loaded.save(str(p2))
    assert p2.read_bytes() == text
    m.save(str(p2))
    assert p2.read_bytes() == text


def test_fitted_leaf_matches_the_golden_layout(tmp_path):
    m = DT()
    m.fit(np.array([[0.0], [1.0]]), np.array([2.5, 2.5]))
    p = tmp_path / "m.json"
    m.save(str(p))
    assert p.read_text() == GOLDEN_LEAF


@pytest.mark.parametrize("text", [GOLDEN_LEAF, GOLDEN_SPLIT])
def test_golden_files_load_and_resave_identically(tmp_path, text):
    path = write(tmp_path, text)
    is_classif = "Class" in text
    m = DT.load(path, is_classif=is_classif)
    out = tmp_path / "out.json"
    m.save(str(out))
    assert out.read_text() == text


def test_split_routing_of_a_loaded_tree(tmp_path):
    m = DT.load(write(tmp_path, GOLDEN_SPLIT), is_classif=True)
    x = np.array([[0, 0, 2.45], [0, 0, 2.4500000001], [0, 0, np.nan]])
    np.testing.assert_array_equal(m.predict(x), [0.0, 1.0, 1.0])


FLOATS = [
    (1.0, "1.0"), (100.0, "100.0"), (1e15, "1000000000000000.0"), (1e16, "1e+16"), (123.456, "123.456"),
    (0.1, "0.1"), (1e-5, "0.00001"), (1e-6, "1e-6"), (1.5e-7, "1.5e-7"), (5e-324, "5e-324"),
    (1.7976931348623157e308, "1.7976931348623157e+308"), (-0.0, "-0.0"), (0.0, "0.0"), (-2.5e-7, "-2.5e-7"),
    (0.30000000000000004, "0.30000000000000004"), (123456789012345.6, "123456789012345.6"),
]


def test_float_form_and_exact_read_back(tmp_path):
    # One leaf per value, chained along the right spine.
    values = [v for v, _ in FLOATS]
    root = leaf(values[-1])
    for i in reversed(range(len(values) - 1)):
        root = split(0, float(i), leaf(values[i]), root)
    path = write(tmp_path, envelope(record(root=root)))
    m = DT.load(path)
    out = tmp_path / "out.json"
    m.save(str(out))
    text = out.read_text()
    for v, form in FLOATS:
        assert re.search(r'"Value": ' + re.escape(form) + r"\n", text), form
    x = np.arange(len(values), dtype=float).reshape(-1, 1)
    got = m.predict(x)
    assert [float(g).hex() for g in got] == [float(v).hex() for v in values]


def test_strings_are_escaped(tmp_path):
    names = ['q"b\\s', "tab\tnl\ncr\rbs\bff\f", "\x01\x1f\x7f", "é€😀"]
    path = write(tmp_path, envelope(record(names=names, imps=[1.0] * 4)))
    m = DT.load(path)
    out = tmp_path / "out.json"
    m.save(str(out))
    text = out.read_text(encoding="utf-8")
    assert r'"q\"b\\s"' in text
    assert r'"tab\tnl\ncr\rbs\bff\f"' in text
    assert '"\\u0001\\u001f\x7f"' in text
    assert '"é€😀"' in text


# ---------------------------------------------------------------------------
# The reader's checks, in order, with their texts


@pytest.mark.parametrize("content", ["", "   \n\t ", "{", '{"a": 1} x', "[1,]", "nul"])
def test_malformed_text_is_a_positioned_json_error(tmp_path, content):
    msg = load_error(tmp_path, content)
    assert msg.startswith("JSON error: ") and POSITION.search(msg), msg


LITERAL = "JSON error: syntax error while parsing value - invalid literal; last read: "


ONE_LINE = json.dumps(envelope(record()))  # ends in '"is_classifier": false}}'
AFTER = len(ONE_LINE)


@pytest.mark.parametrize("tail, expected", [
    (" x", f"'\"is_classifier\": false}}}} x'; expected end of input at line 1 column {AFTER + 2}"),
    # a NUL byte does not end the text: what follows it is not looked past
    ("\0garbage", f"'<U+0000>'; expected end of input at line 1 column {AFTER + 1}"),
    ("\n\0", "'<U+0000>'; expected end of input at line 2 column 1"),
])
def test_only_white_space_may_follow_the_value(tmp_path, tail, expected):
    assert load_error(tmp_path, (ONE_LINE + tail).encode()) == LITERAL + expected


@pytest.mark.parametrize("head, shown", [("\ufeff", "<U+FEFF>"), ("x", "x")])
def test_only_white_space_may_precede_the_value(tmp_path, head, shown):
    assert load_error(tmp_path, (head + ONE_LINE).encode()) == LITERAL + f"'{shown}' at line 1 column 1"


@pytest.mark.parametrize("content, shown", [
    (b'{"format_version": 1, "model": \xc3\xa9}', "'\"model\": \u00e9' at line 1 column 32"),
    (b"\xf0\x9f\x98\x80", "'\U0001f600' at line 1 column 1"),
])
def test_excerpt_of_a_syntax_error_keeps_whole_characters(tmp_path, content, shown):
    assert load_error(tmp_path, content) == LITERAL + shown


@pytest.mark.parametrize("content", ["{}", "[]", "5", '"x"', '{"model": {}}'])
def test_missing_format_version(tmp_path, content):
    assert load_error(tmp_path, content) == NO_VERSION


@pytest.mark.parametrize(
    "version, writer, shown",
    [
        (2, "9.9.9", "2"),
        (0, "9.9.9", "0"),
        (1.0, "9.9.9", "non-integer"),
        (-1, "9.9.9", "non-integer"),
        ("1", "9.9.9", "non-integer"),
        (None, "9.9.9", "non-integer"),
        ([1], "9.9.9", "non-integer"),
        (2, None, "2"),
        (2, "9.9\0.9", "2"),
    ],
)
def test_format_version_mismatch(tmp_path, version, writer, shown):
    doc = {"format_version": version, "model": record()}
    if writer is not None:
        doc["orvex_version"] = writer
    who = writer if writer is not None else "unknown"
    assert load_error(tmp_path, doc) == (
        f"JSON error: model file has serialization format version {shown}, this build of orvex-ml (3.2.0) "
        f"expects version 1 (file was written by orvex-ml {who})"
    )


def test_non_string_writer_version_is_unknown(tmp_path):
    doc = {"format_version": 3, "orvex_version": 3, "model": record()}
    assert load_error(tmp_path, doc).endswith("(file was written by orvex-ml unknown)")


@pytest.mark.parametrize("writer", [None, "anything", 7, {"a": [1]}])
def test_writer_version_is_not_checked_and_extra_keys_are_skipped(tmp_path, writer):
    doc = {"format_version": 1, "model": record(), "comment": {"nested": [1, 2]}}
    if writer is not None:
        doc["orvex_version"] = writer
    DT.load(write(tmp_path, doc))


def raw_envelope(model_text):
    return '{"format_version": 1, "orvex_version": "3.2.0", ' + model_text + "}"


REC = json.dumps(record())
REC_FIELDS = REC[1:-1].replace('"model_type": "DecisionTree", ', "")

ENVELOPE_ERRORS = [
    ('"other": 1', "missing field `model`"),
    ('"model": ' + REC + ', "model": ' + REC, "duplicate field `model`"),
    ('"model": {' + REC_FIELDS + "}", "missing field `model_type`"),
    ('"model": {"model_type": "DecisionTree", "model_type": "DecisionTree", ' + REC_FIELDS + "}",
     "duplicate field `model_type`"),
    ('"model": {"model_type": "decisiontree", ' + REC_FIELDS + "}",
     "unknown variant `decisiontree`, expected one of " + MODEL_TYPES),
    ('"model": {"model_type": "Ridge", ' + REC_FIELDS + "}",
     "unknown variant `Ridge`, expected one of " + MODEL_TYPES),
    ('"model": {"model_type": 3, ' + REC_FIELDS + "}", "invalid type: integer `3`, expected variant identifier"),
    ('"model": 5', "invalid type: integer `5`, expected internally tagged enum SerializableModel"),
    ('"model": []', "invalid length 0, expected internally tagged enum SerializableModel"),
    # the whole name reaches Python, NUL included
    ('"model": {"model_type": "Deci\\u0000sionTree", ' + REC_FIELDS + "}",
     "unknown variant `Deci\0sionTree`, expected one of " + MODEL_TYPES),
]


@pytest.mark.parametrize("model_text, expected", ENVELOPE_ERRORS)
def test_envelope_and_union_errors(tmp_path, model_text, expected):
    msg = load_error(tmp_path, raw_envelope(model_text))
    assert POSITION.sub("", msg) == "JSON error: " + expected
    assert POSITION.search(msg)


@pytest.mark.parametrize("position", ["first", "middle", "last"])
def test_model_type_may_stand_anywhere(tmp_path, position):
    fields = list(record().items())[1:]
    tag = ("model_type", "DecisionTree")
    order = {"first": [tag] + fields, "middle": fields[:2] + [tag] + fields[2:], "last": fields + [tag]}
    model = dict(order[position])
    DT.load(write(tmp_path, envelope(model)))


def rec_without(*keys, **extra):
    r = record(**extra)
    for k in keys:
        del r[k]
    return r


RECORD_ERRORS = [
    (rec_without("is_classifier"), "missing field `is_classifier`"),
    (rec_without("root", "is_classifier"), "missing field `root`"),
    (rec_without("feature_importances"), "missing field `feature_importances`"),
    (record(is_classifier=1), "invalid type: integer `1`, expected a boolean"),
    (record(names=[1]), "invalid type: integer `1`, expected a string"),
    (dict(record(), feature_names="x0"), 'invalid type: string "x0", expected a sequence'),
    (record(imps=[None]), "invalid type: null, expected f64"),
    # nodes
    (record(root=leaf(None)), "invalid type: null, expected f64"),
    (record(root={"Leaf": {"Class": [0]}}, is_classifier=True),
     "invalid length 1, expected tuple variant LeafValue::Class with 2 elements"),
    (record(root={"Leaf": {"Class": [0, [], 1]}}, is_classifier=True),
     "invalid length 3, expected 2 elements in sequence"),
    (record(root={"Leaf": {"Class": {"0": 1}}}, is_classifier=True), "invalid type: map, expected tuple variant"),
    (record(root={"Leaf": {"Value": 1.0}, "Split": {}}), "invalid value: map, expected map with a single key"),
    (record(root={}), "invalid value: map, expected map with a single key"),
    (record(root="Leaf"), "invalid type: unit variant, expected newtype variant"),
    (record(root="Split"), "invalid type: unit variant, expected struct variant"),
    (record(root=[1]), "invalid type: sequence, expected string or map"),
    (record(root={"split": {}}), "unknown variant `split`, expected `Leaf` or `Split`"),
    (record(root={"Leaf": {"value": 1}}), "unknown variant `value`, expected `Class` or `Value`"),
    (record(root={"Split": {"feature": 0, "threshold": 1.0, "left": leaf(1.0)}}), "missing field `right`"),
    (record(root={"Split": {"feature": 0, "right": leaf(1.0)}}), "missing field `threshold`"),
    (record(root=split(-1, 1.0, leaf(1.0), leaf(2.0))), "invalid value: integer `-1`, expected u64"),
    (record(root=split(1.5, 1.0, leaf(1.0), leaf(2.0))), "invalid type: floating point `1.5`, expected u64"),
    (record(root=split(None, 1.0, leaf(1.0), leaf(2.0))), "invalid type: null, expected u64"),
    (record(root={"Split": [0, 1.0, leaf(1.0)]}),
     "invalid length 3, expected struct variant Node::Split with 4 elements"),
    (record(root={"Split": [0, 1.0, leaf(1.0), leaf(2.0), 5]}), "invalid length 5, expected 4 elements in sequence"),
    # an error deep in the left subtree comes before the parent's missing key
    (record(root={"Split": {"feature": 0, "threshold": 1.0, "left": split(0, 0.5, leaf(1.0), leaf(None))}}),
     "invalid type: null, expected f64"),
]


@pytest.mark.parametrize("model, expected", RECORD_ERRORS)
def test_record_and_node_errors(tmp_path, model, expected):
    msg = load_error(tmp_path, envelope(model))
    assert POSITION.sub("", msg) == "JSON error: " + expected
    assert POSITION.search(msg), msg


@pytest.mark.parametrize(
    "model_text, expected",
    [
        ('{"model_type": "DecisionTree", "is_classifier": false, ' + REC_FIELDS + "}", "is_classifier"),
        (REC.replace('"root": {"Leaf"', '"root": {"Split": {"feature": 0, "feature": 0, "threshold": 1.0, '
                     '"left": {"Leaf": {"Value": 1.0}}, "right": {"Leaf"') + "}}", "feature"),
    ],
)
def test_duplicate_keys_are_refused(tmp_path, model_text, expected):
    msg = load_error(tmp_path, raw_envelope('"model": ' + model_text))
    assert POSITION.sub("", msg) == f"JSON error: duplicate field `{expected}`"


@pytest.mark.parametrize(
    "root, x, expected",
    [
        (leaf(3), [[0.0]], [3.0]),  # an integer leaf value reads as a float
        (split(0, 1, leaf(-1.0), leaf(1.0)), [[1.0], [1.5]], [-1.0, 1.0]),  # integer threshold
        ({"Split": {"gain": [1, {"a": None}], "right": leaf(1.0), "threshold": 0.0, "left": leaf(-1.0),
                    "feature": 0}}, [[0.0], [0.5]], [-1.0, 1.0]),  # unknown key skipped, any order
        ({"Split": [0, 0.0, leaf(-1.0), leaf(1.0)]}, [[0.0], [0.5]], [-1.0, 1.0]),  # payload as an array
    ],
)
def test_accepted_node_forms(tmp_path, root, x, expected):
    m = DT.load(write(tmp_path, envelope(record(root=root))))
    np.testing.assert_array_equal(m.predict(np.array(x)), expected)


def test_right_before_left_reads_the_same_tree(tmp_path):
    inner = {"Split": {"right": leaf(3.0), "left": leaf(2.0), "feature": 1, "threshold": 5.0}}
    root = {"Split": {"right": inner, "feature": 0, "threshold": 0.0, "left": leaf(1.0)}}
    m = DT.load(write(tmp_path, envelope(record(root=root, names=["a", "b"], imps=[1.0, 1.0]))))
    x = np.array([[-1.0, 0.0], [1.0, 5.0], [1.0, 6.0]])
    np.testing.assert_array_equal(m.predict(x), [1.0, 2.0, 3.0])
    canonical = DT.load(write(tmp_path, envelope(record(root=split(0, 0.0, leaf(1.0), split(1, 5.0, leaf(2.0),
                        leaf(3.0))), names=["a", "b"], imps=[1.0, 1.0])), "c.json"))
    a, b = tmp_path / "a.json", tmp_path / "b.json"
    m.save(str(a))
    canonical.save(str(b))
    assert a.read_bytes() == b.read_bytes()


def test_record_as_array_of_fields(tmp_path):
    fields = list(record().values())[1:]
    m = DT.load(write(tmp_path, envelope(["DecisionTree"] + fields)))
    assert m.predict(np.array([[0.0]]))[0] == 1.0
    short = load_error(tmp_path, envelope(["DecisionTree"] + fields[:3]))
    assert POSITION.sub("", short) == "JSON error: invalid length 3, expected struct TrainedDecisionTree with 4 elements"
    long = load_error(tmp_path, envelope(["DecisionTree"] + fields + [0]))
    assert POSITION.sub("", long) == "JSON error: invalid length 5, expected 4 elements in sequence"
    assert POSITION.sub("", load_error(tmp_path, envelope([7]))) == (
        "JSON error: invalid type: integer `7`, expected variant identifier")


def test_error_position_points_at_the_line(tmp_path):
    text = GOLDEN_LEAF.replace('"Value": 2.5', '"Value": null')
    msg = load_error(tmp_path, text)
    assert msg.startswith("JSON error: invalid type: null, expected f64 at line 8 column ")


# ---------------------------------------------------------------------------
# Files: I/O errors, size limit, bounded reads


def test_io_errors(tmp_path):
    with pytest.raises(RuntimeError, match=r"^I/O error: No such file or directory \(os error 2\)$"):
        DT.load(str(tmp_path / "missing.json"))
    with pytest.raises(RuntimeError, match=r"^I/O error: Is a directory \(os error 21\)$"):
        DT.load(str(tmp_path))
    with pytest.raises(RuntimeError, match="^I/O error: stream did not contain valid UTF-8$"):
        DT.load(write(tmp_path, b'{"format_version": 1, "x": "\xff"}'))
    with pytest.raises(RuntimeError, match="^I/O error: file name contained an unexpected NUL byte$"):
        DT.load(str(tmp_path / "a\0b"))


def test_size_limit(tmp_path):
    limit = 100_000_000
    exact = tmp_path / "exact.json"
    with open(exact, "wb") as f:
        f.write(b"{}")
        f.write(b" " * (limit - 2))
    assert os.path.getsize(exact) == limit
    with pytest.raises(RuntimeError) as e:
        DT.load(str(exact))
    assert str(e.value) == NO_VERSION  # passes the size test, fails on content

    over = tmp_path / "over.json"
    with open(over, "wb") as f:
        f.truncate(limit + 1)  # sparse: refused from its size, never read
    with pytest.raises(RuntimeError, match=r"^JSON error: Model file too large \(>100MB\)$"):
        DT.load(str(over))


def test_unbounded_stream_is_cut_at_the_limit(tmp_path):
    # A pipe reports size 0; the reader must still stop after the limit.
    fifo = tmp_path / "pipe.json"
    os.mkfifo(fifo)
    written = []

    def feed():
        chunk = b" " * (1 << 20)
        try:
            with open(fifo, "wb") as f:
                for _ in range(200):
                    f.write(chunk)
                    written.append(len(chunk))
        except BrokenPipeError:
            pass

    t = threading.Thread(target=feed)
    t.start()
    try:
        with pytest.raises(RuntimeError, match=r"^JSON error: Model file too large \(>100MB\)$"):
            DT.load(str(fifo))
    finally:
        t.join(timeout=60)
    assert sum(written) < 200 * (1 << 20)


# ---------------------------------------------------------------------------
# Save: atomic replace, refusals


def fitted(classif_data):
    x, y = classif_data
    m = DT()
    m.fit(x, y)
    return m


def test_save_replaces_atomically_and_keeps_the_mode(tmp_path, classif_data):
    target = tmp_path / "model.json"
    target.write_text("old")
    os.chmod(target, 0o640)
    fitted(classif_data).save(str(target))
    assert target.read_text().startswith("{\n")
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o640
    assert sorted(os.listdir(tmp_path)) == ["model.json"]


def test_failed_save_keeps_the_previous_file(tmp_path, classif_data):
    target = tmp_path / "model.json"
    fitted(classif_data).save(str(target))
    before = target.read_bytes()
    # A class without weight starts at minus infinity, which a file cannot hold.
    bad = _orvex.LightGBM(n_estimators=1)
    bad.fit(np.array([[0.0], [1.0]]), np.array([0, 1]), sample_weight=[1.0, 0.0])
    with pytest.raises(RuntimeError) as e:
        bad.save(str(target))
    assert str(e.value) == (
        "JSON error: cannot save the non-finite value -inf in `model.initial[0]`: "
        "the file could not be loaded again"
    )
    assert target.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["model.json"]


def test_save_into_a_missing_directory_creates_nothing(tmp_path, classif_data):
    with pytest.raises(RuntimeError, match=r"^I/O error: No such file or directory \(os error 2\)$"):
        fitted(classif_data).save(str(tmp_path / "nodir" / "m.json"))
    assert os.listdir(tmp_path) == []
    with pytest.raises(RuntimeError, match=r"^I/O error: Is a directory \(os error 21\)$"):
        fitted(classif_data).save(str(tmp_path))


def test_save_through_a_symlink_replaces_its_target(tmp_path, classif_data):
    real = tmp_path / "real.json"
    real.write_text("old")
    link = tmp_path / "link.json"
    link.symlink_to(real)
    fitted(classif_data).save(str(link))
    assert link.is_symlink()
    assert real.read_text().startswith("{\n")


def test_save_through_a_dangling_symlink_creates_its_target(tmp_path, classif_data):
    # A relative target is relative to the link's directory, not the
    # working directory; a chain of links is followed to its end.
    (tmp_path / "links").mkdir()
    (tmp_path / "store").mkdir()
    first = tmp_path / "links" / "first.json"
    first.symlink_to("second.json")
    (tmp_path / "links" / "second.json").symlink_to("../store/m.json")
    fitted(classif_data).save(str(first))
    assert first.is_symlink() and (tmp_path / "links" / "second.json").is_symlink()
    assert sorted(os.listdir(tmp_path / "store")) == ["m.json"]  # no temporary file left
    DT.load(str(first), is_classif=True)


def test_save_stops_at_the_size_limit(tmp_path):
    # A hundred Mondrian trees over 1,100 rows of ten features: indented the
    # file would take about 1 GB, and even compact it passes 100 MB. The save
    # must refuse it with memory bounded by the size limit, not by the text.
    out = tmp_path / "big.json"
    script = (
        "import resource, sys, numpy as np, _orvex\n"
        "x = np.random.default_rng(0).normal(size=(1100, 10))\n"
        "m = _orvex.MondrianForest(n_trees=100)\n"
        "m.fit(x, x[:, 0])\n"
        "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
        "try:\n"
        "    m.save(sys.argv[1])\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
        "print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)\n"
    )
    message, grown_mb = run_python(script, out).splitlines()
    assert message == ("JSON error: cannot save a model file of more than 100000000 bytes: files over 100000000 "
                       "bytes cannot be loaded")
    assert int(grown_mb) < 250  # the text stops just past 100 MB
    assert not out.exists() and os.listdir(tmp_path) == []


def compact_spine(depth):
    """A regression tree as a right spine of `depth` splits (split i at i.0
    with the left leaf i.0, the last right leaf -1.0), as the writer writes it
    without white space."""
    node = '{"Split":{"feature":0,"threshold":%d.0,"left":{"Leaf":{"Value":%d.0}},"right":'
    root = "".join(node % (i, i) for i in range(depth)) + '{"Leaf":{"Value":-1.0}}' + "}}" * depth
    return ('{"format_version":1,"orvex_version":"3.2.0","model":{"model_type":"DecisionTree","root":' + root
            + ',"feature_names":["x0"],"feature_importances":[1.0],"is_classifier":false}}')


# Indentation grows with the nesting, so a deep tree is mostly white space:
# a spine of 2127 splits takes 99,920,272 bytes indented, the largest file
# under the limit; from 2128 splits on the file is written compact. 4900
# splits nest 9803 levels, near the deepest the reader takes.
@pytest.mark.parametrize("depth, compact", [(3, False), (2127, False), (2128, True), (4900, True)])
def test_files_are_indented_within_the_size_limit_and_compact_beyond(tmp_path, depth, compact):
    text = compact_spine(depth).encode()
    m = DT.load(write(tmp_path, text))
    out = tmp_path / "out.json"
    m.save(str(out))
    saved = out.read_bytes()
    out.unlink()
    assert len(saved) <= 100_000_000
    if not compact:
        assert saved.startswith(b'{\n  "format_version": 1,\n')
        assert saved.replace(b"\n", b"").replace(b" ", b"") == text
        return
    assert saved == text
    loaded = DT.load(write(tmp_path, saved, "compact.json"))
    x = np.arange(depth + 1, dtype=float).reshape(-1, 1) - 0.5
    expected = np.append(np.arange(depth, dtype=float), -1.0)
    np.testing.assert_array_equal(m.predict(x), expected)
    np.testing.assert_array_equal(loaded.predict(x), expected)
    loaded.save(str(out))
    assert out.read_bytes() == saved


# ---------------------------------------------------------------------------
# Depth: whatever the writer produces loads


def test_deep_fitted_tree_saves_and_loads(tmp_path):
    # Each split peels off the largest target, so the tree is hundreds deep.
    n = 400
    x = np.arange(n, dtype=float).reshape(-1, 1)
    y = 2.0 ** np.arange(n) / 2.0**300
    m = DT(max_depth=None)
    m.fit(x, y)
    p = tmp_path / "deep.json"
    m.save(str(p))
    loaded = DT.load(str(p))
    np.testing.assert_array_equal(loaded.predict(x), m.predict(x))


@pytest.mark.parametrize("depth", [60, 61, 62, 1000])
def test_deep_class_tree_loads(tmp_path, depth):
    # Built as text: a right spine of splits ending in a class-1 leaf.
    left = json.dumps(cleaf(0, [1.0, 0.0]))
    root = "".join(f'{{"Split": {{"feature": 0, "threshold": {i}.0, "left": {left}, "right": ' for i in range(depth))
    root += json.dumps(cleaf(1, [0.0, 1.0])) + "}}" * depth
    rec = json.dumps(record(is_classifier=True)).replace(json.dumps(leaf(1.0)), root)
    m = DT.load(write(tmp_path, '{"format_version": 1, "model": ' + rec + "}"), is_classif=True)
    x = np.array([[depth + 0.5], [0.0]])
    np.testing.assert_array_equal(m.predict(x), [1.0, 0.0])
    p = tmp_path / "again.json"
    m.save(str(p))
    DT.load(str(p), is_classif=True)


def test_pathological_nesting_is_refused(tmp_path):
    msg = load_error(tmp_path, '{"format_version": 1, "model": ' + "[" * 20000 + "]" * 20000 + "}")
    assert POSITION.sub("", msg) == "JSON error: recursion limit exceeded"


# ---------------------------------------------------------------------------
# Load-time validation of the record


@pytest.mark.parametrize(
    "model, is_classif, expected",
    [
        (record(root=split(1, 0.0, leaf(1.0), leaf(2.0))), False,
         "DecisionTree: a split uses feature 1, but the model has 1 feature(s)"),
        (record(root=cleaf(0, [1.0])), False, "DecisionTree: a regression tree holds a class leaf"),
        (record(root=split(0, 0.0, cleaf(0, [1.0, 0.0]), leaf(1.0)), is_classifier=True), True,
         "DecisionTree: a classification tree holds a value leaf"),
        (record(root=leaf(1.0), is_classifier=True), True,
         "DecisionTree: a classifier needs class leaves with probabilities"),
        (record(root=cleaf(0, []), is_classifier=True), True,
         "DecisionTree: a classifier needs class leaves with probabilities"),
        (record(root=cleaf(2, [0.5, 0.5]), is_classifier=True), True,
         "DecisionTree: a class leaf predicts class 2, but the model has 2 class(es)"),
        (record(root=split(0, 0.0, cleaf(0, [1.0, 0.0]), cleaf(0, [1.0, 0.0, 0.0])), is_classifier=True), True,
         "DecisionTree: a class leaf has 3 probabilities for 2 class(es)"),
        (record(imps=[1.0, 2.0]), False, "DecisionTree: 2 feature importance(s) for 1 feature name(s)"),
    ],
)
def test_inconsistent_records_are_refused_at_load(tmp_path, model, is_classif, expected):
    assert load_error(tmp_path, envelope(model), is_classif) == "JSON error: " + expected


# ---------------------------------------------------------------------------
# The boosting task mode


def boosting_doc(mode, n_initial):
    model = {"model_type": "GradientBoosting", "initial": [0.0] * n_initial, "trees": [leaf(1.0)],
             "learning_rate": 0.1, "feature_names": ["x0"], "feature_importances": [1.0], "mode": mode}
    return {"format_version": 1, "model": model}


@pytest.mark.parametrize(
    "mode, written",
    [
        ("Regression", '"mode": "Regression"'),
        ("BinaryClassif", '"mode": "BinaryClassif"'),
        ({"Regression": None}, '"mode": "Regression"'),
        ({"BinaryClassif": {}}, '"mode": "BinaryClassif"'),
        ({"MultiClassif": {"n_classes": 3, "extra": 1}},
         '"mode": {\n      "MultiClassif": {\n        "n_classes": 3\n      }\n    }'),
        ({"MultiClassif": [3]}, '"mode": {\n      "MultiClassif": {\n        "n_classes": 3\n      }\n    }'),
    ],
)
def test_mode_forms_read_and_write(tmp_path, mode, written):
    gb = _orvex.GradientBoosting
    n = 3 if "MultiClassif" in json.dumps(mode) else 1
    m = gb.load(write(tmp_path, boosting_doc(mode, n)), is_classif=mode != "Regression")
    out = tmp_path / "out.json"
    m.save(str(out))
    assert written in out.read_text()


@pytest.mark.parametrize(
    "mode, expected",
    [
        ("MultiClassif", "invalid type: unit variant, expected struct variant"),
        ({"MultiClassif": {}}, "missing field `n_classes`"),
        ({"MultiClassif": {"n_classes": 2.0}}, "invalid type: floating point `2.0`, expected u64"),
        ({"MultiClassif": []}, "invalid length 0, expected struct variant GBMode::MultiClassif with 1 element"),
        ({"MultiClassif": [3, 4]}, "invalid length 2, expected 1 element in sequence"),
        ("regression", "unknown variant `regression`, expected one of `Regression`, `BinaryClassif`, `MultiClassif`"),
        ({"Regression": 1}, "invalid type: integer `1`, expected unit"),
        ({"Regression": 1, "BinaryClassif": 1}, "invalid value: map, expected map with a single key"),
        (5, "invalid type: integer `5`, expected string or map"),
    ],
)
def test_mode_errors(tmp_path, mode, expected):
    with pytest.raises(RuntimeError) as e:
        _orvex.GradientBoosting.load(write(tmp_path, boosting_doc(mode, 3)))
    assert POSITION.sub("", str(e.value)) == "JSON error: " + expected
