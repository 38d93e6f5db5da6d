import math

import numpy as np
import pytest

import _orvex as ox


@pytest.fixture
def csv(tmp_path):
    """Writes `content` (str or bytes) to a file and returns its path."""
    counter = iter(range(10 ** 6))

    def write(content):
        path = tmp_path / f"f{next(counter)}.csv"
        path.write_bytes(content.encode() if isinstance(content, str) else content)
        return str(path)

    return write


def regress(path, target="y", **kw):
    return ox.CsvLoader(path, target, **kw).load_regress()


def classif(path, target="y", **kw):
    return ox.CsvLoader(path, target, **kw).load_classif()


def same(a, b):
    return np.array_equal(np.asarray(a, dtype=float), np.asarray(b, dtype=float), equal_nan=True)


# ------------------------------------------------------------ main roads

def test_regression_and_classification_results(csv):
    path = csv("a,y,b\n1,0.5,2\n3,1.5,4\n")
    x, y, names = regress(path)
    assert x.dtype == np.float64 and x.shape == (2, 2) and x.flags.c_contiguous
    assert same(x, [[1, 2], [3, 4]]) and same(y, [0.5, 1.5]) and names == ["a", "b"]
    path = csv("a,y\n1,2\n3,0\n")
    x, y, names = classif(path)
    assert y.dtype == np.int64 and y.tolist() == [2, 0]


def test_numbers_match_numpy_parsing(csv):
    rng = np.random.default_rng(0)
    data = rng.normal(size=(200, 4)) * 10.0 ** rng.integers(-300, 300, (200, 4))
    lines = ["a,b,c,y"] + [",".join(repr(float(v)) for v in row) for row in data]
    x, y, _ = regress(csv("\n".join(lines)))
    assert np.array_equal(x, data[:, :3]) and np.array_equal(y, data[:, 3])


# ------------------------------------------------------------ the reader

@pytest.mark.parametrize("content", [
    'a,y\n"1",2\n3,4\n',                        # quoted number
    '\xef\xbb\xbfa,y\n1,2\n3,4\n',              # byte-order mark (written as latin-1 below)
    "a,y\r\n1,2\r\n3,4\r\n",                    # CRLF
    "a,y\r1,2\r3,4",                            # CR only, no final line break
    "\n\na,y\n\n1,2\r\n\r\n\n3,4\n\n\n",        # empty lines anywhere
])
def test_record_layouts(csv, content):
    path = csv(content.encode("latin-1"))
    x, y, names = regress(path)
    assert names == ["a"] and same(x, [[1], [3]]) and same(y, [2, 4])


def test_wide_file_of_blank_lines(csv):
    # Two million line breaks but one record: room for the rows is not taken
    # per line break (that would be 320 GB here).
    cols = 20_000
    header = ",".join(f"c{j}" for j in range(cols)) + ",y\n"
    x, y, names = regress(csv(header + "\n" * 2_000_000 + "1," * cols + "5\n\n"))
    assert x.shape == (1, cols) and same(y, [5]) and len(names) == cols


def test_quoting(csv):
    path = csv('name,y,n\n"a,b",1,""\n"say ""hi""\nthere",2,"7"\nplain"quote,3,8\n')
    x, y, names = regress(path, categorical=["name"])
    assert names == ["name", "n"]
    # codes in byte order of the texts: a,b < plain"quote < say "hi"\nthere
    assert same(x, [[0, math.nan], [2, 7], [1, 8]])


def test_fields_are_not_trimmed_in_the_header(csv):
    path = csv(" y,Y,y,y\n1,2,3,4\n")
    x, y, names = regress(path)
    assert names == [" y", "Y", "y"] and same(y, [3])  # the first exact match is the target


@pytest.mark.parametrize("content, fragment", [
    ("a,y\n1,2,3\n", "line 2: expected 2 fields as in the header, found 3"),
    ("a,y\n1,2\n3\n", "line 3: expected 2 fields as in the header, found 1"),
    ("a,y\n1,2\n   \n", "found 1"),  # blanks make a record, not an empty line
    (b"a,y\n1,2\n\xff,3\n", "line 3: field 0 is not valid UTF-8"),
    (b"a,\xc3(\n1,2\n", "line 1: field 1 is not valid UTF-8"),
    (b'a,y\n"\xed\xa0\x80",1\n', "not valid UTF-8"),  # an encoded surrogate
    ('a,y\n1,"2\n', "line 2: quoted field is not closed"),
])
def test_malformed_records(csv, content, fragment):
    with pytest.raises(RuntimeError) as e:
        regress(csv(content))
    assert str(e.value).startswith("CSV error: ") and fragment in str(e.value)


def test_max_rows(csv):
    path = csv("a,y\n1,2\n3,4\n5,6,7\n\xff")
    x, y, _ = regress(path, max_rows=2)  # the malformed record after them is never looked at
    assert same(y, [2, 4])
    with pytest.raises(RuntimeError, match="expected 2 fields"):
        regress(path, max_rows=3)
    with pytest.raises(RuntimeError, match="^empty dataset$"):
        regress(path, target="nope", max_rows=0)  # the target is never looked up


@pytest.mark.parametrize("content", ["", "\n\n", "a,y\n", "a,y\n\n\n"])
def test_empty_dataset(csv, content):
    with pytest.raises(RuntimeError, match="^empty dataset$"):
        classif(csv(content))


def test_missing_file():
    with pytest.raises(RuntimeError, match=r"^CSV error: .*No such file or directory \(os error 2\)"):
        regress("/nonexistent/dir/file.csv")
    with pytest.raises(RuntimeError, match="^CSV error: .*NUL"):
        regress("bad\0path.csv")


# ------------------------------------------------------------ targets

@pytest.mark.parametrize("cell", ["NA", " nan ", "N/A", "?", "NULL", "", '""', "\u00a0null\u3000"])
@pytest.mark.parametrize("load", [regress, classif])
def test_missing_target(csv, load, cell):
    path = csv(f"a,y\n1,2\n2,{cell}\n")
    with pytest.raises(RuntimeError) as e:
        load(path)
    shown = cell.strip('"')
    assert str(e.value) == (f"CSV error: target value '{shown}' at data row 1 is missing -- drop the row or fill the "
                            "target before loading (features may be missing, the target may not)")


@pytest.mark.parametrize("targets, labels", [
    (["1", "0", "2"], [1, 0, 2]),
    (["007", "+7", " 0 "], [7, 7, 0]),
    (["0", "2"], [0, 2]),                  # no remapping: class 1 stays empty
    (["b", "a", "c"], [1, 0, 2]),
    (["x", "10", "9"], [2, 0, 1]),         # text, in byte order
    (["1.0", "1"], [1, 0]),                # a first target 1.0 makes every target text
    (["-1", "1"], [0, 1]),
    (["B", "a", "\u00e9"], [0, 1, 2]),
])
def test_class_labels(csv, targets, labels):
    path = csv("a,y\n" + "".join(f"{i},{t}\n" for i, t in enumerate(targets)))
    assert classif(path)[1].tolist() == labels


@pytest.mark.parametrize("targets, message", [
    (["1", "1.0"], "CSV error: cannot parse target '1.0' as integer"),
    (["1", "-1"], "CSV error: cannot parse target '-1' as integer"),
    (["1", "18446744073709551616"], "CSV error: cannot parse target '18446744073709551616' as integer"),
    # labels of 2^63 and more would wrap into negative int64 labels, and any
    # label far beyond the rows would make the task hold a class per value
    (["1", "9223372036854775808"], "CSV error: target '9223372036854775808' at data row 1 is too large"),
    (["18446744073709551615"], "CSV error: target '18446744073709551615' at data row 0 is too large"),
    (["1048576"], "CSV error: target '1048576' at data row 0 is too large"),
])
def test_bad_class_labels(csv, targets, message):
    path = csv("a,y\n" + "".join(f"{i},{t}\n" for i, t in enumerate(targets)))
    with pytest.raises(RuntimeError) as e:
        classif(path)
    assert str(e.value).startswith(message)


def test_largest_accepted_class_label(csv):
    assert classif(csv("a,y\n1,1048575\n"))[1].tolist() == [1048575]


def test_text_targets_beyond_the_class_limit(csv):
    # As many distinct texts as there are class labels 0 .. 1048575, then a
    # repeated one and one more: the refusal names the one that is too many.
    limit = 1_048_576
    path = csv("a,y\n" + "".join(f"0,t{i}\n" for i in range(limit)) + "0,t0\n0, extra \n")
    with pytest.raises(RuntimeError) as e:
        classif(path)
    assert str(e.value) == (f"CSV error: target 'extra' at data row {limit + 1} is one class too many (at most {limit} "
                            "distinct texts; every distinct text becomes a class) -- merge or drop rare classes before "
                            "loading")


def test_regression_targets(csv):
    x, y, _ = regress(csv("a,y\n1,1e3\n2, 2 \n3,-0.5\n4,\u20032\u3000\n"))
    assert same(y, [1000, 2, -0.5, 2])
    with pytest.raises(RuntimeError) as e:
        regress(csv("a,y\n1,2\n2, inf\n"))
    assert str(e.value) == "CSV error: target value ' inf' at data row 1 is not finite"
    with pytest.raises(RuntimeError) as e:
        regress(csv("a,y\n1,2\n2, word\n"))
    assert str(e.value) == "CSV error: cannot parse target ' word' as number"


def test_target_column_errors(csv):
    with pytest.raises(RuntimeError, match="^feature 'y' not found$"):
        regress(csv("a, y\n1,2\n"))
    with pytest.raises(ValueError, match="^invalid parameter: features must have at least 1 column$"):
        regress(csv("y\n1\n2\n"))


# ------------------------------------------------------------ features

@pytest.mark.parametrize("cell, value", [
    ("1e5", 1e5), ("1.", 1.0), (".5", 0.5), ("-0", -0.0), ("+3.2E-4", 3.2e-4), ("Infinity", math.inf),
    ("-inf", -math.inf), (" 7 ", 7.0), ("1e400", math.inf), ("-1e-400", -0.0), ("00012", 12.0),
    ("NA", math.nan), ("n/a", math.nan), ("", math.nan), ('""', math.nan),
])
def test_numeric_cells(csv, cell, value):
    x, _, _ = regress(csv(f"a,b,y\n{cell},1,0\n2,2,0\n"))
    assert same(x[0, 0], value) and math.copysign(1, x[0, 0]) == math.copysign(1, value)
    assert same(x[1], [2, 2])


@pytest.mark.parametrize("cell", ['"1,5"', "0x1A", "1_000", ".", "1e", "-", "n.a.", "none", "1 2", "nan(1)"])
def test_non_numbers_make_a_text_column(csv, cell):
    x, _, _ = classif(csv(f"a,y\n{cell},0\n2,1\n"))
    assert not np.isnan(x).any() and sorted(x[:, 0]) == [0, 1]


def test_text_columns_are_encoded_whole(csv):
    # one non-number late in the column encodes all of its cells
    path = csv("a,b,c,y\n3, 1 ,x,0\nx,,y,1\n4,2.5,,0\n")
    x, _, names = classif(path)
    assert same(x, [[0, 1, 0], [2, math.nan, 1], [1, 2.5, math.nan]])
    x, _, _ = classif(path, categorical=["b", "y"])  # naming the target changes nothing
    assert same(x[:, 1], [0, math.nan, 1])


def test_categorical_names_encode_numbers_as_text(csv):
    x, _, _ = regress(csv("a,y\n10,1\n9,2\n1,3\n1.0,4\n"), categorical=["a"])
    assert same(x[:, 0], [2, 3, 0, 1])  # "1" < "1.0" < "10" < "9"
    with pytest.raises(RuntimeError, match="^feature 'zz' not found$"):
        regress(csv("a,y\n1,2\n"), categorical=["a", "zz"])


def test_column_of_missing_cells(csv):
    x, _, _ = regress(csv("a,b,y\nx,NA,1\ny,,2\n"), categorical=["b"])
    assert same(x[:, 1], [math.nan, math.nan])


def test_delimiters(csv):
    for delim in ["\t", ";", "|", "."]:
        path = csv(f"a{delim}y\n1{delim}2\n3{delim}4\n")
        x, y, _ = regress(path, delimiter=delim)
        assert same(x, [[1], [3]]) and same(y, [2, 4]), delim


def test_repeated_loads_read_the_file_anew(csv, tmp_path):
    path = csv("a,y\n1,2\n")
    loader = ox.CsvLoader(path, "y")
    assert same(loader.load_regress()[1], [2])
    with open(path, "w") as f:
        f.write("a,y\n1,5\n")
    assert same(loader.load_regress()[1], [5])


# ------------------------------------------------------------ the class

@pytest.mark.parametrize("kwargs, exc, text", [
    (dict(delimiter="ab"), ValueError, "^delimiter must be a single ASCII character$"),
    (dict(delimiter=""), ValueError, "^delimiter must be a single ASCII character$"),
    (dict(delimiter="\u00e9"), ValueError, "^delimiter must be a single ASCII character$"),
    (dict(delimiter=None), TypeError, "delimiter"),
    (dict(categorical="a"), TypeError, "categorical"),
    (dict(categorical=[1]), TypeError, "categorical"),
    (dict(max_rows=-1), OverflowError, None),
    (dict(max_rows=2 ** 64), OverflowError, None),
    (dict(path=1), TypeError, "path"),
    (dict(target=None), TypeError, "target"),
    (dict(nope=1), TypeError, "nope"),
])
def test_constructor_errors(kwargs, exc, text):
    args = dict(path="x.csv", target="y")
    args.update(kwargs)
    with pytest.raises(exc, match=text):
        ox.CsvLoader(**args)


def test_constructor_accepts_and_defers():
    ox.CsvLoader("does-not-exist.csv", "y", "\t", None, None)  # nothing is read yet
    ox.CsvLoader(path="a", target="b", delimiter=";", max_rows=0, categorical=("a", "b"))


def test_class_surface():
    assert ox.CsvLoader.__text_signature__ == "(path, target, delimiter=..., max_rows=None, categorical=None)"
    assert ox.CsvLoader.load_classif.__doc__ == (
        "Load as a classification task. Returns `(x, y, feature_names)` where\n`y` is integer class labels.")
    assert ox.CsvLoader.load_regress.__doc__ == (
        "Load as a regression task. Returns `(x, y, feature_names)` where `y`\nis continuous values.")
    assert ox.CsvLoader.load_regress.__text_signature__ == "($self)"
    assert not [a for a in dir(ox.CsvLoader("p", "y")) if not a.startswith("__")
                and a not in ("load_classif", "load_regress")]


def test_large_file_reads_like_a_pipe(csv, tmp_path):
    # A regular file is read block by block, a pipe whole: records that
    # straddle block boundaries (quoted line breaks, CR LF pairs, multi-byte
    # characters, a text column that turns up late) must read the same.
    import os
    import threading

    rng = np.random.default_rng(7)
    n = 300_000
    nums = rng.normal(size=n).tolist()
    choices = ['"a\nb"', '"q""uote"', "\u00e9t\u00e9", "plain", "", '"x,y"']
    txts = [choices[k] for k in rng.integers(0, len(choices), n)]
    parts = ["num,txt,late,y\r\n"]
    for i in range(n):
        late = "z" if i == n - 1000 else str(i % 13)
        parts.append(f"{nums[i]!r},{txts[i]},{late},{i % 3}\r\n" + ("\r\n" if i % 997 == 0 else ""))
    content = "".join(parts).encode()
    assert len(content) > (8 << 20) + 100  # spans more than one block
    path = csv(content)
    x1, y1, n1 = classif(path)

    fifo = str(tmp_path / "pipe")
    os.mkfifo(fifo)
    writer = threading.Thread(target=lambda: open(fifo, "wb").write(content))
    writer.start()
    x2, y2, n2 = classif(fifo)
    writer.join()
    assert n1 == n2 == ["num", "txt", "late"]
    assert np.array_equal(x1, x2, equal_nan=True) and np.array_equal(y1, y2)
    assert x1.shape == (n, 3) and np.nanmax(x1[:, 2]) == 13  # "0".."12" and "z"
