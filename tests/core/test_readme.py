"""README.md names every class and function of the module in its table."""
import re
from pathlib import Path

import _orvex

README = Path(__file__).resolve().parents[2] / "README.md"


def test_the_table_names_every_item_of_the_module_once():
    section = README.read_text().split("\n## Classes and functions\n", 1)[1].split("\n## ", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("| `")]
    named = [name for row in rows for name in re.findall(r"`([^`]+)`", row.split("|")[1])]
    assert len(named) == len(set(named)), "a name appears twice"
    assert sorted(named) == sorted(_orvex.__all__)
