"""Core behaviour reachable only from C++: number format, softmax, the block
exponential, error forms, task builders, the parallel loop, stopping a call
and the model-file writer's layout under its size limit."""
import pathlib

import pytest

HERE = pathlib.Path(__file__).resolve().parent


@pytest.fixture(scope="module")
def out(core_program):
    lines = core_program(HERE / "core_driver.cpp")()
    table = {}
    for line in lines:
        key, _, value = line.partition("\t")
        table.setdefault(key, []).append(value)
    return table


def test_number_format(out):
    assert out["num"] == ["2", "-3", "0.5", "100000000000000000000", "0.0000001", "-0", "0.1",
                          "0.3333333333333333", "123456.789", "0." + "0" * 323 + "5",
                          "17976931348623157" + "0" * 292, "NaN", "inf", "-inf"]


@pytest.mark.parametrize("key, expected", [
    ("softmax00", "0.5 0.5"),
    ("softmax1000", "1 0"),
    ("softmax_empty", ""),
    ("softmax_nan", "NaN NaN"),
    ("softmax_inf", "NaN NaN"),
    ("softmax_neginf", "0 1"),
    ("softmax_allneginf", "NaN NaN"),
])
def test_softmax(out, key, expected):
    assert out[key] == [expected]


def test_exp_block_gives_the_bits_of_std_exp(core_program):
    # The vector form must round every argument exactly as the C library
    # does, or the models trained with it would move.
    assert core_program(HERE / "exp_block_driver.cpp")() == ["ok 4000000"]


def test_error_display_and_debug_forms(out):
    assert out["debug_dim"] == ["dimension mismatch: expected 3, got 4 | DimensionMismatch { expected: 3, got: 4 }"]
    assert out["debug_empty"] == ["empty dataset | EmptyDataset"]
    assert out["debug_invalid"] == ['invalid parameter: say "hi"\\\x01 | InvalidParameter("say \\"hi\\"\\\\\\u{1}")']
    assert out["debug_other"] == ['plain | Other("plain")']
    assert out["debug_io"][0].startswith("I/O error: No such file or directory (os error 2) | Io(")


def test_task_builders(out):
    assert out["new_empty"] == ["empty dataset | EmptyDataset"]
    assert out["new_mismatch"][0].startswith("dimension mismatch: expected 5, got 4")
    assert out["new_nocols"][0].startswith("invalid parameter: features must have at least 1 column")
    assert out["classes"] == ["4 class_0 class_3"]
    assert out["class_names_short"] == [
        "with_class_names: 3 class name(s) provided, but the target's highest label is 3 so at least 4 name(s) "
        "are required"]
    assert out["class_names_long"] == ["5"]
    assert out["names_len"][0].startswith("dimension mismatch: expected 1, got 2")
    assert out["categorical"] == ["1 3"]
    assert out["cat_range"][0].startswith("invalid parameter: categorical feature index 2 out of range (2 features)")
    assert [line.split(" | ")[0] for line in out["cat_bad"]] == [
        "invalid parameter: categorical feature 0 has non-integer or negative code 1.5 at row 1",
        "invalid parameter: categorical feature 0 has non-integer or negative code -1 at row 1",
        "invalid parameter: categorical feature 0 has non-integer or negative code inf at row 0",
        # Whole codes too large to count are no fraction or sign.
        f"invalid parameter: categorical feature 0 has code 1{'0' * 300} at row 1, too large: codes must be below "
        "2^64",
        "invalid parameter: categorical feature 0 has code 18446744073709552000 at row 1, too large: codes must be "
        "below 2^64",
    ]
    assert out["all_nan"] == ["1"] and out["neg_zero"] == ["1"]


def test_a_borrowed_matrix_reads_in_place_and_never_writes(out):
    assert out["borrow_read"] == ["6 1 1"]
    assert out["borrow_write"] == out["borrow_write_row"] == ["Matrix: writing to borrowed values"]
    # Copies own their values: writing one leaves the lender alone.
    assert out["borrow_copy"] == ["1 9 0 1"]
    assert out["borrow_move"] == ["1 1 2"]
    assert out["borrow_release"] == ["6 1 0"]
    assert out["own_move"] == ["1 0"]


def test_weight_preconditions_abort(out):
    assert out["weights_len"] == [
        "with_weights: 2 weight(s) provided for 3 sample(s) — one weight per sample is required"]
    assert out["weights_nan"] == ["with_weights: weight at index 1 is NaN — all sample weights must be finite"]
    assert out["weights_neg"] == ["with_weights: weight at index 1 is -0.5 — sample weights must be >= 0"]
    assert out["weights_zero"] == ["with_weights: all 2 weights are zero — at least one sample must have positive weight"]
    assert out["weights_total"] == ["with_weights: the 2 weights sum to inf — the total weight must be finite"]


def test_parallel_loop_rethrows_lowest_index(out):
    assert out["parallel"] == ["failed at 13"]
    assert out["parallel_done"] == [str(1000 - len([i for i in range(1000) if i % 97 == 13]))]


def test_loops_from_several_threads_and_nested_loops_run_every_index(out):
    assert out["pool_callers"] == ["\t".join([str(300 * sum(range(512)))] * 4)]


def test_a_stop_ends_loops_early_and_wins_over_their_failures(out):
    assert out["cancel_parallel"] == ["the call was cancelled 1 early"]
    assert out["cancel_serial"] == ["the call was cancelled 1"]
    assert out["cancel_outside"] == ["1000"]


INDENTED = '{|  "a b": "say \\"x: y\\" \\\\ z",|  "list": [|    1,|    {}|  ]|}'
COMPACT = '{"a b":"say \\"x: y\\" \\\\ z","list":[1,{}]}'


def too_large(limit):
    text = f"cannot save a model file of more than {limit} bytes: files over {limit} bytes cannot be loaded"
    return f'JSON error: {text} | Json("{text}")'


@pytest.mark.parametrize("key, expected", [
    ("writer_63", [INDENTED, "ok"]),   # the indented text fits exactly
    ("writer_62", [COMPACT, "ok"]),    # it passes the limit at its end
    ("writer_41", [COMPACT, "ok"]),    # it passes it after the string
    ("writer_40", [too_large(40)]),    # compact passes it too
    ("nested_10000", ["20000"]),
    ("nested_deeper", [too_large(50000)]),
])
def test_the_writer_indents_within_its_limit_and_writes_compact_beyond(out, key, expected):
    assert len(INDENTED) == 63 and len(COMPACT) == 41
    assert out[key] == expected
