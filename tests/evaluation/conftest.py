"""A pure-Python model of the seeded generator's draws (built on the
independent ChaCha/PCG32 reference of the generator tests), so that folds and
bootstrap replicates are checked draw for draw rather than against our own
output."""
import importlib.util
import pathlib

import pytest

HERE = pathlib.Path(__file__).resolve().parent


def _load_generator_reference():
    spec = importlib.util.spec_from_file_location("generator_reference", HERE.parent / "core" / "test_random.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_ref = _load_generator_reference()


class RefRng:
    """Draws in the order of the C++ generator: `below` takes one output,
    `shuffle` one per position from the last down to 1."""

    def __init__(self, seed):
        self.key, self.counter, self.buf = _ref.pcg32_key(seed), 0, []

    def next_u64(self):
        if not self.buf:
            w = _ref.chacha_block(self.key, self.counter, 0, 12)
            self.counter += 1
            self.buf = [w[i] | (w[i + 1] << 32) for i in range(14, -1, -2)]
        return self.buf.pop()

    def below(self, n):
        return (self.next_u64() * n) >> 64

    def shuffle(self, v):
        for i in range(len(v), 1, -1):
            j = self.below(i)
            v[i - 1], v[j] = v[j], v[i - 1]
        return v


@pytest.fixture(scope="session")
def ref_rng():
    return RefRng
