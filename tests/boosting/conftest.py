"""The boosting tests share the tree family's helpers for model records on
disk (tests/trees/booster_records.py)."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "trees"))
