"""Helpers shared by the booster tests: model records on disk and the walks
over their trees (with explicit stacks, like the library's own)."""

import json

import numpy as np


def saved(model, path):
    """Saves `model` and returns its record (the "model" object)."""
    model.save(str(path))
    with open(path) as f:
        return json.load(f)["model"]


def write_model(path, record):
    """Writes `record` inside a model-file envelope; returns the path."""
    with open(path, "w") as f:
        json.dump({"format_version": 1, "orvex_version": "3.2.0", "model": record}, f)
    return str(path)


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
