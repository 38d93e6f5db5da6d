"""Histogram binning, split search and the growth of one depth-wise tree, on
hand-computed inputs printed by a C++ driver (hist_driver.cpp)."""
import math
import pathlib

import pytest

HERE = pathlib.Path(__file__).resolve().parent
INF = math.inf


@pytest.fixture(scope="module")
def out(core_program):
    table = {}
    for line in core_program(HERE / "hist_driver.cpp")():
        key, _, value = line.partition("\t")
        assert key not in table
        table[key] = value
    return table


def nums(text):
    return [float(v) for v in text.split()] if text else []


def test_radix_sort_of_values_matches_a_comparison_sort(out):
    assert out["radix.one_block"] == "sorted zeros" and out["radix.blocks"] == "sorted zeros"


@pytest.mark.parametrize("key, cuts, codes, categories", [
    # A constant column has one bin; an all-NaN column (or no rows) only the
    # missing code 255 and the +inf cut.
    ("constant", [INF], [0, 0, 0], -1),
    ("all_nan", [INF], [255, 255], -1),
    ("no_rows", [INF], [], -1),
    # Every distinct value gets a bin of its own; cuts are the next values.
    ("five", [2, 3, 4, 5, INF], [0, 1, 2, 3, 4], -1),
    # Infinities are ordinary values (+inf may close the list twice).
    ("infinite", [1, INF, INF], [0, 1, 2], -1),
    ("inf_twice", [INF, INF], [0, 1], -1),
    # -0.0 and +0.0 share a bin; as a cut the first in row order is kept.
    ("zeros", [1, 2, INF], [1, 0, 0, 2], -1),
    ("neg_zero_first", [-0.0, 1, INF], [0, 1, 1, 2], -1),
    ("pos_zero_first", [0.0, 1, INF], [0, 1, 1, 2], -1),
    # Categories: n 0 behaves as one; codes truncate, negatives give 0, and
    # values at or above the (clamped to 254) count take the last category.
    ("cat0", [0], [0, 0, 255], 1),
    ("cat10", list(range(10)), [3, 0, 9, 255], 10),
    ("cat1000", list(range(254)), [3, 0, 253, 253], 254),
    # A feature-type list shorter than the columns bins the rest as numeric.
    ("short_types", [4, INF], [0, 1], -1),
])
def test_binning(out, key, cuts, codes, categories):
    got_cuts = nums(out[f"bin.{key}.cuts"])
    assert got_cuts == cuts
    assert [math.copysign(1, c) for c in got_cuts] == [math.copysign(1, c) for c in cuts]
    assert nums(out[f"bin.{key}.codes"]) == codes
    assert nums(out[f"bin.{key}.cat"]) == [categories]


@pytest.mark.parametrize("key, expected", [
    # (number of bins, first three cuts, code of the largest value): 255 to
    # 300 distinct values give 255 bins, the rounding of the stepping adding
    # one; 1000 give 254 bins at positions 3.94, 7.87, 11.81.
    ("distinct255", [255, 1, 2, 3, 254]),
    ("distinct256", [255, 1, 2, 3, 254]),
    ("distinct300", [255, 1, 2, 3, 254]),
    ("distinct1000", [254, 3, 7, 11, 253]),
    # max_bins 0 or 1 give a single bin; above 254 behaves as 254.
    ("max_bins0", [1]),
    ("max_bins1", [1]),
    ("max_bins1000", [254]),
])
def test_bin_budget(out, key, expected):
    assert nums(out[f"bin.{key}"]) == expected


# Trees print as "kind feature threshold nan_left left right [left cats]"
# per node, leaves as "leaf weight", in node order.
@pytest.mark.parametrize("key, expected", [
    # Values 1..5 split with {1, 2} left: exact at the midpoint 2.5, on
    # histograms at the cut point 3 (bin 1).
    ("split.exact", "split 0 2.5 0 1 2 | leaf 1.3333333333333333 | leaf -1"),
    ("split.hist", "split 0 3 0 1 2 | leaf 1.3333333333333333 | leaf -1"),
    # Missing rows join the side their gradients favour; with zero missing
    # hessian only missing-right is tried.
    ("split.missing_exact", "split 0 2.5 1 1 2 | leaf 1.6 | leaf -1.3333333333333333"),
    ("split.missing_hist", "split 0 3 1 1 2 | leaf 1.6 | leaf -1.3333333333333333"),
    ("split.missing_zero_hess", "split 0 3 0 1 2 | leaf 1.3333333333333333 | leaf -0"),
    # Values closer than the machine epsilon are never separated.
    ("split.epsilon", "leaf -0"),
    # Categories 1 and 3 go left; the last category being on the left, the
    # node is stored mirrored (the others listed, sides and missing
    # direction swapped), so that values past the count route as trained.
    ("split.cat_exact", "cat 0 0 1 2 1 0 2 | leaf 1.2 | leaf -1"),
    ("split.cat_hist", "cat 0 0 1 2 1 0 2 | leaf 1.2 | leaf -1"),
    ("split.cat_mirrored", "cat 0 0 0 2 1 0 1 | leaf 1 | leaf -1.6"),
    # Fewer than two categories of positive hessian: no candidate.
    ("split.cat_one", "leaf -0"),
    # Two identical features: direct histogram search keeps the first (the
    # root), pool search after subtraction (the larger child) and exact
    # search the last.
    ("tie.hist", "split 0 10 0 1 2 | leaf -3.0229720689947746 | split 1 30 0 3 4 | leaf 0.9480373752789711 | "
                 "leaf -1.046156085724421"),
    ("tie.exact", "split 1 9.5 0 1 2 | leaf -3.0229720689947746 | split 1 29.5 0 3 4 | leaf 0.9480373752789711 | "
                  "leaf -1.046156085724421"),
    # A sample of max_bins rows grows exactly, one more on histograms.
    ("grow.256", "split 0 99.5 0 1 2 | leaf 0.9900990099009901 | leaf -0.9936305732484076"),
    ("grow.257", "split 0 100 0 1 2 | leaf 0.9900990099009901 | leaf -0.9936708860759493"),
    # Leaves: depth 0 and a single row are leaves; alpha 0.5 zeroes a
    # gradient sum of 0.3 and gives (2 - 0.5) / (3 + 1) for sums -2 and 3.
    ("leaf.depth0", "leaf -0"),
    ("leaf.one_row", "leaf 0.5"),
    ("leaf.alpha_small", "leaf -0"),
    ("leaf.alpha", "leaf 0.375"),
    # Constraint +1 refuses every split of a decreasing fit; an increasing
    # one splits with the children bounded at the midpoint.
    ("mono.blocked", "leaf -0"),
    ("mono.bounded", "split 0 3.5 0 1 2 | leaf -1.5 | leaf 1.5"),
])
def test_split_search_and_growth(out, key, expected):
    assert out[key] == expected


def test_split_details(out):
    # (bin, threshold, gain, nan_goes_left) of the 1..5 split.
    assert nums(out["split.bin"]) == [1, 3, 4.666666666666666, 0]
    assert out["gains.five"] == "4.666666666666666"
    # gamma above every gain, or min_child_weight above half the hessian
    # total, leave no candidate; constraint +1 blocks the 1..5 split, -1
    # keeps it.
    assert [out[k] for k in ("split.gamma", "split.min_child", "split.mono_up")] == ["0", "0", "0"]
    assert out["split.mono_down"] == "1"
    # Weighted sums: bin 2 holds row 2's gradient 1 times weight 2.
    assert nums(out["split.weighted_sums"]) == [2, 2, 0]


def test_sampling(out):
    rows = nums(out["sample.rows"])
    assert len(rows) == 5 and len(set(rows)) == 5 and rows != sorted(rows)
    assert len(nums(out["sample.cols"])) == 1
    assert nums(out["sample.all"]) == [0, 1, 2, 3] and nums(out["sample.all_cols"]) == [0, 1, 2]
    assert out["sample.no_draw"] == "1"
