"""Known answers for the seeded generator.

An independent pure-Python ChaCha/PCG32 reference, itself pinned to the
published ChaCha20 block test vector, checks the C++ generator's key
expansion, block function, output order and every derived draw.
"""
import pathlib

import pytest

from generator_reference import chacha_block, pcg32_key, u64_stream

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def driver(core_program):
    return core_program(ROOT / "tests/core/rng_driver.cpp")


# Published ChaCha20 block function test vector: key 00..1f, block count 1,
# nonce 00000009 0000004a 00000000 (words 13-15).
RFC_KEY = [int.from_bytes(bytes(range(i, i + 4)), "little") for i in range(0, 32, 4)]
RFC_COUNTER = 1 | (0x09000000 << 32)
RFC_STREAM = 0x4A000000
RFC_OUT = [0xE4E7F110, 0x15593BD1, 0x1FDD0F50, 0xC47120A3, 0xC7F4D1C7, 0x0368C033,
           0x9AAA2204, 0x4E6CD4C3, 0x466482D2, 0x09AA9F07, 0x05D7C214, 0xA2028BD9,
           0xD19C12B5, 0xB94E16DE, 0xE883D0CB, 0x4E3C50A2]


def test_reference_matches_published_vector():
    assert chacha_block(RFC_KEY, RFC_COUNTER, RFC_STREAM, 20) == RFC_OUT


@pytest.mark.parametrize("rounds", [20, 12])
def test_block_function(driver, rounds):
    words = driver("block", *[f"{w:08x}" for w in RFC_KEY], f"{RFC_COUNTER:x}", f"{RFC_STREAM:x}", rounds)
    assert [int(w, 16) for w in words] == chacha_block(RFC_KEY, RFC_COUNTER, RFC_STREAM, rounds)


@pytest.mark.parametrize("seed", [0, 42, 2**64 - 1])
def test_key_expansion(driver, seed):
    assert [int(w, 16) for w in driver("key", seed)] == pcg32_key(seed)


@pytest.mark.parametrize("seed", [0, 42, 12345])
def test_first_outputs_span_blocks(driver, seed):
    # 20 outputs cross two block boundaries (8 per block).
    assert [int(v) for v in driver("u64", seed, 20)] == u64_stream(seed, 20)


def test_derived_draws(driver):
    lines = {ln.split()[0]: ln.split()[1:] for ln in driver("derived")}
    u = u64_stream(7, 64)
    assert float(lines["f64"][0]) == (u[0] >> 11) * 2.0**-53
    assert float(lines["unit52"][0]) == (u[0] >> 12) * 2.0**-52
    assert int(lines["below"][0]) == (u[0] * 1000) >> 64
    assert float(lines["uniform"][0]) == -2.0 + 5.0 * ((u[0] >> 11) * 2.0**-53)

    v = list(range(10))
    k = 0
    for i in range(10, 1, -1):
        j = (u[k] * i) >> 64; k += 1
        v[i - 1], v[j] = v[j], v[i - 1]
    assert lines["shuffle"] == [*map(str, v), "next", str(u[k])]

    v = list(range(10))
    for i in range(3):
        j = i + ((u[i] * (10 - i)) >> 64)
        v[i], v[j] = v[j], v[i]
    assert lines["front"] == [*map(str, v), "next", str(u[3])]

    # Small and large populations take different storage but the same draws.
    for n in (10, 1000000):
        pool = {}
        picks = []
        for i in range(4):
            j = i + ((u[i] * (n - i)) >> 64)
            vi, vj = pool.get(i, i), pool.get(j, j)
            picks.append(vj)
            pool[j], pool[i] = vi, vj
        assert lines[f"sample{n}"] == [*map(str, picks), "next", str(u[4])]
