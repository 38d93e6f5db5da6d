"""An independent pure-Python model of the seeded generator (ChaCha12 keyed
by PCG32), pinned to the published ChaCha20 block test vector in
tests/core/test_random.py, so that tests of anything random check draws one
by one rather than against our own output."""

MASK32 = 0xFFFFFFFF
MASK64 = 0xFFFFFFFFFFFFFFFF


def rotl(x, r):
    return ((x << r) | (x >> (32 - r))) & MASK32


def chacha_block(key, counter, stream, rounds):
    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574, *key,
         counter & MASK32, counter >> 32, stream & MASK32, stream >> 32]
    x = list(s)

    def qr(a, b, c, d):
        x[a] = (x[a] + x[b]) & MASK32; x[d] = rotl(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & MASK32; x[b] = rotl(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & MASK32; x[d] = rotl(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & MASK32; x[b] = rotl(x[b] ^ x[c], 7)

    for _ in range(rounds // 2):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)
    return [(a + b) & MASK32 for a, b in zip(x, s)]


def pcg32_key(seed):
    key, state = [], seed
    for _ in range(8):
        state = (state * 6364136223846793005 + 11634580027462260723) & MASK64
        xorshifted = (((state >> 18) ^ state) >> 27) & MASK32
        rot = state >> 59
        key.append(((xorshifted >> rot) | (xorshifted << ((32 - rot) & 31))) & MASK32)
    return key


def u64_stream(seed, n):
    key, out, counter = pcg32_key(seed), [], 0
    while len(out) < n:
        words = chacha_block(key, counter, 0, 12)
        counter += 1
        out += [words[i] | (words[i + 1] << 32) for i in range(0, 16, 2)]
    return out[:n]


class Stream:
    """The generator's 64-bit outputs one after another, with the draws built
    on them in the order of the C++ helpers: `below` takes one output,
    `shuffle` one per position from the last down to 1."""

    def __init__(self, seed):
        self.key, self.counter, self.buf = pcg32_key(seed), 0, []

    def next(self):
        if not self.buf:
            w = chacha_block(self.key, self.counter, 0, 12)
            self.counter += 1
            self.buf = [w[i] | (w[i + 1] << 32) for i in range(14, -1, -2)]
        return self.buf.pop()

    def below(self, n):
        return (self.next() * n) >> 64

    def unit52(self):
        """A real in [0, 1) from the top 52 bits of one output."""
        return (self.next() >> 12) / 2**52

    def f64(self):
        """A real in [0, 1) from the top 53 bits of one output."""
        return (self.next() >> 11) / 2**53

    def shuffle(self, v):
        for i in range(len(v), 1, -1):
            j = self.below(i)
            v[i - 1], v[j] = v[j], v[i - 1]
        return v
