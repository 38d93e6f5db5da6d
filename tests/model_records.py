"""Model files in tests of any family: saving a model and reading its record
back, writing a hand-made record, and the array form of vectors and
matrices."""

import json


def saved(model, path):
    """Saves `model` and returns its record (the "model" member, key order kept)."""
    model.save(str(path))
    with open(path) as f:
        return json.load(f)["model"]


def write_model(path, record):
    """Writes `record` inside a model-file envelope; returns the path."""
    with open(path, "w") as f:
        json.dump({"format_version": 1, "orvex_version": "3.2.0", "model": record}, f)
    return str(path)


def array(values, dim=None):
    """The array form of a vector or a matrix (a list of rows)."""
    if dim is None:
        if values and isinstance(values[0], list):
            dim = [len(values), len(values[0])]
            values = [v for row in values for v in row]
        else:
            dim = [len(values)]
    return {"v": 1, "dim": dim, "data": values}
