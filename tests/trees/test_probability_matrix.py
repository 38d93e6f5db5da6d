"""Class probabilities reach NumPy as one row-major matrix per call."""
import numpy as np
import pytest

import _orvex


@pytest.mark.parametrize("make, n_classes", [
    (lambda: _orvex.RandomForest(n_estimators=5), 3),
    (lambda: _orvex.GradientBoosting(n_estimators=5), 2),
    (lambda: _orvex.GradientBoosting(n_estimators=5), 3),
    (lambda: _orvex.EBM(n_rounds=5), 2),
])
def test_probabilities_are_one_contiguous_matrix(make, n_classes):
    rng = np.random.default_rng(3)
    x = rng.normal(size=(50, 3))
    y = np.arange(50, dtype=np.int64) % n_classes
    m = make()
    m.fit(x, y)
    p = m.predict_proba(x[:7])
    assert p.dtype == np.float64 and p.shape == (7, n_classes) and p.flags.c_contiguous
    np.testing.assert_allclose(p.sum(axis=1), 1.0, rtol=1e-12)
    # Row i of the matrix is the prediction for row i alone.
    np.testing.assert_array_equal(m.predict_proba(x[3:4])[0], p[3])
