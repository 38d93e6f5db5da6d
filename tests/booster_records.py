"""Helpers shared by the tests of the tree families and the boosters: model
records on disk (from model_records) and the walks over their trees (with
explicit stacks, like the library's own), the split for the comparisons with
scikit-learn, and the texts several classes share."""

import numpy as np
import pytest
from model_records import saved, write_model  # noqa: F401 (re-exported to the tree tests)

NOT_FITTED = "Model not fitted. Call fit() first."
ZERO_DEPTH = (
    "max_depth=0 would build a constant (root-only) tree; use max_depth=None for unlimited depth or a "
    "positive integer"
)
# The starting score of a two-class booster on one-class data: the log-odds
# of a share floored at 1e-15.
LN_1E15 = 34.538776394910684


def nodes(tree):
    """Every node of a tree in pre-order."""
    out, stack = [], [tree]
    while stack:
        n = stack.pop()
        out.append(n)
        if "Split" in n:
            stack.append(n["Split"]["right"])
            stack.append(n["Split"]["left"])
    return out


def leaf_values(tree):
    return [n["Leaf"]["Value"] for n in nodes(tree) if "Leaf" in n]


def sigmoid(s):
    return 1.0 / (1.0 + np.exp(-s))


def sklearn_split(x, y):
    """The train/test split of the comparisons with scikit-learn."""
    model_selection = pytest.importorskip("sklearn.model_selection")
    return model_selection.train_test_split(x, y, test_size=0.3, random_state=0)


def rmse(pred, y):
    return float(np.sqrt(np.mean((pred - y) ** 2)))
