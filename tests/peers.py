"""Comparisons with the peer libraries that compute the same quantity.

A test computes ours and the peer's result and calls
`compare(entry, ours, theirs)`; the entry names one row of `TOLERANCES`,
which says how close the two must be and why that close. Every bound lives
in this one table, so a tolerance is never widened in passing and the same
comparison is held to the same bound wherever it is made. Tests import the
peer with `pytest.importorskip`, so they skip cleanly where it is missing.
"""
from dataclasses import dataclass
from typing import Optional

import numpy as np
import pytest


@dataclass(frozen=True)
class Close:
    """Arrays agreeing element by element: |ours - theirs| <= atol + rtol * |theirs|."""
    rtol: float
    atol: float
    reason: str

    def check(self, ours, theirs, entry):
        np.testing.assert_allclose(ours, theirs, rtol=self.rtol, atol=self.atol, err_msg=f"{entry}: {self.reason}")


@dataclass(frozen=True)
class Approx:
    """Scores or lists of them equal by pytest's rule: |ours - theirs| <= max(rel * |theirs|, abs), each
    bound left at pytest's default where not given (an abs alone drops the relative bound)."""
    rel: Optional[float]
    abs: Optional[float]
    reason: str

    def check(self, ours, theirs, entry):
        bounds = {k: v for k, v in (("rel", self.rel), ("abs", self.abs)) if v is not None}
        assert ours == pytest.approx(theirs, **bounds), f"{entry}: {self.reason}"


@dataclass(frozen=True)
class Margin:
    """Scores: |ours - theirs| below `margin`, or with `below_only` ours above theirs - margin (any amount
    above theirs passes); the bound itself passes when `inclusive`."""
    margin: float
    reason: str
    below_only: bool = False
    inclusive: bool = False

    def check(self, ours, theirs, entry):
        # Each side computed as a plain comparison writes it, so the bound does not move by a rounding.
        low, high = (theirs - self.margin, ours) if self.below_only else (abs(ours - theirs), self.margin)
        ok = low <= high if self.inclusive else low < high
        assert ok, f"{entry}: ours {ours}, theirs {theirs}, margin {self.margin} ({self.reason})"


@dataclass(frozen=True)
class NotAbove:
    """An error where lower is better: ours <= factor * theirs."""
    factor: float
    reason: str

    def check(self, ours, theirs, entry):
        assert ours <= self.factor * theirs, \
            f"{entry}: ours {ours}, theirs {theirs}, allowed factor {self.factor} ({self.reason})"


@dataclass(frozen=True)
class Agree:
    """Labels: the share of equal entries is above `share`."""
    share: float
    reason: str

    def check(self, ours, theirs, entry):
        agreed = np.mean(np.asarray(ours) == np.asarray(theirs))
        assert agreed > self.share, f"{entry}: {agreed} of the labels agree, need above {self.share} ({self.reason})"


def floor(margin, reason, inclusive=True):
    """A score where higher is better: ours at least theirs - margin (above it unless `inclusive`)."""
    return Margin(margin, reason, below_only=True, inclusive=inclusive)


_SAMPLED = "both draw their own random numbers, so only the quality of the models can agree"
_BOOSTED = "the same kind of trees; bin edges and tie rules differ"
_EXACT_BOOSTED = "the same boosting of exact trees; settings and tie rules differ"

TOLERANCES = {
    # The same computation: only rounding and stopping rules may differ.
    "tree regression": Close(1e-12, 0.0, "the same splits; leaf means may round differently"),
    "least squares": Close(1e-9, 1e-12, "normal equations against the peer's solver"),
    "coordinate descent": Close(1e-7, 1e-5, "ours stops once a sweep moves no coefficient by 1e-6"),
    "logistic regression": Close(1e-7, 1e-5, "ours stops once no gradient component reaches 1e-6"),
    "elm output weights": Close(1e-8, 1e-10, "the same ridge on the hidden outputs, solved another way"),
    "exact bagging": Close(0.0, 1e-9, "exact-fit members give the same line on any bootstrap sample"),
    "target transform": Close(1e-6, 0.0, "the same least squares on the transformed target; transforms round apart"),
    "kriging": Close(0.0, 1e-9, "the same kriging system solved by another elimination"),
    "causal effects": Close(1e-7, 0.05, "linear outcome models are the same least squares; the propensity "
                                        "models differ only in regularisation"),
    "causal average effect": Margin(0.02, "the mean of the effects held to 'causal effects'", inclusive=True),
    "scaler": Close(1e-12, 1e-12, "the same means and deviations, summed in another order"),
    "nb means": Close(1e-13, 0.0, "the same class means, summed in another order"),
    "nb variances": Close(1e-12, 0.0, "the same population variances, summed in another order"),
    "nb priors": Close(1e-15, 0.0, "the same class shares"),
    "nb probabilities": Close(1e-9, 1e-12, "the same densities through another normalisation"),
    "knn probabilities": Close(0.0, 1e-15, "the same neighbours' votes divided by k"),
    "knn regression": Close(1e-12, 0.0, "the same neighbours' mean, summed in another order"),
    "kmeans centroids": Approx(None, 1e-9, "Lloyd's iterations from the same seeds to the same stop"),
    "silhouette": Approx(1e-12, 1e-14, "the same distances, summed in another order"),
    "score": Approx(None, 1e-12, "the same formula on counts or ranks"),
    "score relative": Approx(1e-12, None, "the same formula on values of any scale"),
    "r2 score": Approx(1e-10, None, "one minus a ratio of sums, which loses digits as the ratio nears 1"),
    "mutual information": Approx(None, 1e-12, "the same bins and logarithms"),
    "variance filter": Approx(1e-12, None, "the same population variances"),
    "correlation filter": Approx(1e-10, 1e-14, "the same correlation by another formula"),
    "anova filter": Approx(1e-10, None, "the same F statistic by another formula"),
    "sign test p": Approx(1e-9, 1e-300, "binomial tail sums in logarithms against the peer's exact tail"),
    "wilcoxon exact p": Approx(1e-9, None, "the exact distribution of the rank sum, summed another way"),
    "wilcoxon normal p": Approx(None, 3e-7, "our normal distribution function is a polynomial approximation "
                                           "(error < 1e-7)"),
    # The same kind of model: held-out quality side by side.
    "booster accuracy": floor(0.03, _BOOSTED),
    "booster rmse": NotAbove(1.08, _BOOSTED),
    "gradient boosting accuracy": floor(0.04, _EXACT_BOOSTED),
    "gradient boosting rmse": NotAbove(1.05, _EXACT_BOOSTED),
    "forest accuracy": floor(0.04, _SAMPLED),
    "forest rmse": NotAbove(1.05, _SAMPLED),
    "ebm accuracy": floor(0.06, "additive shape functions against a full booster or a bagged additive model"),
    "ebm rmse": NotAbove(1.05, "additive shape functions against a full booster"),
    "oblique accuracy": floor(0.05, "random projections against axis-aligned forests"),
    "oblique rmse": NotAbove(1.1, "random projections against axis-aligned forests"),
    "deep forest accuracy": floor(0.05, "a small cascade against one forest"),
    "mondrian accuracy": floor(0.08, "Mondrian splits ignore the labels, the peer's forest does not"),
    "mondrian rmse": NotAbove(1.2, "Mondrian splits ignore the targets, the peer's forest does not"),
    "quantile forest mae": NotAbove(1.1, "a quantile forest's median against a regression forest's mean"),
    "quantile boosting pinball": NotAbove(1.2, "the same quantile loss boosted on the same data by trees grown "
                                               "differently"),
    "hoeffding tree accuracy": Margin(0.03, "the same tree algorithm up to the split point (ours: the pooled "
                                            "mean; the peer: the best of several points)"),
    "adaptive forest accuracy": floor(0.1, "our members watch one fixed feature subset for life, the peer's "
                                           "draw one per leaf", inclusive=False),
    "svm labels": Agree(0.97, "stochastic sub-gradient descent against another solver of the same hinge loss"),
    "adaboost accuracy": Margin(0.06, "the same SAMME over stumps; stump thresholds and ties differ"),
    "stacking accuracy": Margin(0.06, f"out-of-fold meta features; {_SAMPLED}"),
    "dynamic ensemble accuracy": Margin(0.06, "the same selection rule over pools trained apart"),
    "bagging score": Margin(0.03, _SAMPLED),
    "calibrated brier": Margin(0.02, "calibration on own folds against the peer's cross-validated calibrators"),
    "thresholded f1": Margin(0.05, "thresholds tuned on own held-out rows"),
    "cost-sensitive cost": Margin(0.06, "the same decision rule over a comparable base", inclusive=True),
    "target transform r2": Margin(0.08, _SAMPLED),
}


def compare(entry, ours, theirs):
    """Checks our result against the peer's by the named entry of TOLERANCES."""
    TOLERANCES[entry].check(ours, theirs, entry)
