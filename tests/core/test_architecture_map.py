"""The map in docs/architecture.md: every Python item has a row, every path in it exists."""
import re
from pathlib import Path

import pytest

import _orvex

ROOT = Path(__file__).resolve().parents[2]
# The map's columns after the Python names, and the folder each column's paths
# are written relative to.
COLUMN_ROOTS = {"core": ROOT / "src", "binding": ROOT / "orvex-py" / "src", "tests": ROOT / "tests"}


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
