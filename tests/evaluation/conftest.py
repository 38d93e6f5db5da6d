"""The reference model of the seeded generator's draws, so that folds and
bootstrap replicates are checked draw for draw rather than against our own
output."""
import pytest

from generator_reference import Stream


@pytest.fixture(scope="session")
def ref_rng():
    return Stream
