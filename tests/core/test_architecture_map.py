"""The map in docs/architecture.md: every Python item has a row, every path in it
exists, every row lists the core code its class is built from; and the
binding's framework includes no item's header."""
import re
from pathlib import Path

import pytest

import _orvex

ROOT = Path(__file__).resolve().parents[2]
# The map's columns after the Python names, and the folder each column's paths
# are written relative to.
COLUMN_ROOTS = {"core": ROOT / "src", "binding": ROOT / "orvex-py" / "src", "tests": ROOT / "tests"}
CORE, BINDING = COLUMN_ROOTS["core"], COLUMN_ROOTS["binding"]
# The shared core that every class is built on and no row lists (the first
# entries of the map's Layers section): a folder ends in "/", a file is named
# without its ending. The registry and its family list build every learner by
# name, so they are not what one class is built from either.
SHARED = ("error", "memory", "cancel", "parallel", "random", "param_domain", "vector_clones", "prediction",
          "json_fwd", "json_record", "model_file", "saved_model", "task/", "kernels/", "learner/learner",
          "learner/built_once", "learner/families", "learner/registry")
# Files a row may list whose includes are not followed: the tuning factory
# builds every tunable learner by name, and the tuner is not built from them.
BY_NAME = ("tuning/factory",)
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def map_rows():
    text = (ROOT / "docs" / "architecture.md").read_text()
    section = text.split("\n## Map\n", 1)[1].split("\n## ", 1)[0]
    lines = [line for line in section.splitlines() if line.startswith("|")]
    header = [cell.strip() for cell in lines[0].strip("|").split("|")]
    assert header == ["Python", *COLUMN_ROOTS]
    rows = []
    for line in lines[2:]:
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        assert len(cells) == len(header), line
        rows.append([re.findall(r"`([^`]+)`", cell) for cell in cells])
    return rows


def test_every_module_item_has_a_row_and_every_row_names_an_item():
    named = [name for row in map_rows() for name in row[0]]
    assert len(named) == len(set(named)), "a name appears in two rows"
    items = [name for name in named if not name.startswith(".")]
    assert sorted(items) == sorted(_orvex.__all__)
    # Rows of members name attributes that the learner classes have.
    for member in (name[1:] for name in named if name.startswith(".")):
        assert hasattr(_orvex.XGBoost, member), member


@pytest.mark.parametrize("column", list(COLUMN_ROOTS))
def test_every_path_in_the_map_exists(column):
    index = 1 + list(COLUMN_ROOTS).index(column)
    missing = [path for row in map_rows() for path in row[index]
               if not (COLUMN_ROOTS[column] / path).exists()]
    assert missing == []


def core_name(path):
    return path.relative_to(CORE).as_posix()


def named(path, names):
    name = core_name(path)
    return any(name.startswith(n) if n.endswith("/") else name.rsplit(".", 1)[0] == n for n in names)


def source_files(folder):
    return {f for f in folder.rglob("*") if f.suffix in (".h", ".cpp")}


def core_files(path):
    """The files a core path of the map stands for: a folder every file in it,
    a file itself and its header or source of the same name."""
    p = CORE / path
    if p.is_dir():
        return source_files(p)
    return {f for f in (p.with_suffix(".h"), p.with_suffix(".cpp")) if f.exists()}


def includes(path):
    """The files `path` includes with quotes, found as the compiler finds them:
    beside it, then under the core's and the binding's include roots."""
    for name in INCLUDE.findall(path.read_text()):
        for folder in (path.parent, CORE, BINDING):
            if (folder / name).is_file():
                yield (folder / name).resolve()
                break


def row_core_files(row):
    return set().union(*(core_files(p) for p in row[1]))


def test_every_core_file_a_row_lists_has_what_it_includes_listed_beside_it():
    # One level: what a file includes is what the classes of the rows that
    # list it are built from. A file that one row lists has its includes in
    # that row; one that several rows share (the histogram boosters' common
    # code, say) has each in at least one of them. Binding files are not
    # followed: one may declare the classes of several rows.
    rows_listing = {}
    for row in map_rows():
        files = row_core_files(row)
        for f in files:
            rows_listing.setdefault(f, []).append(files)
    missing = {}
    for f, rows in rows_listing.items():
        if named(f, SHARED + BY_NAME):
            continue
        absent = sorted(core_name(g) for g in includes(f)
                        if CORE in g.parents and not named(g, SHARED) and not any(g in r for r in rows))
        if absent:
            missing[core_name(f)] = absent
    assert missing == {}


def test_every_core_file_is_in_a_row_or_the_shared_core():
    listed = set().union(*(row_core_files(row) for row in map_rows()))
    assert sorted(core_name(f) for f in source_files(CORE) - listed if not named(f, SHARED)) == []


def test_the_framework_includes_no_item_header():
    # framework/ holds the way of declaring; what one item declares lives
    # beside the item, outside framework/.
    framework = BINDING / "framework"
    found = [f"{f.name}: {g.relative_to(BINDING).as_posix()}" for f in sorted(source_files(framework))
             for g in includes(f) if BINDING in g.parents and framework not in g.parents]
    assert found == []
