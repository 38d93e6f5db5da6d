/*
 * Rng expands a 64-bit seed into a ChaCha key through expand_seed, then serves output words from a
 * 16-word buffer that is refilled one block at a time as the block counter advances. next_u32 and
 * next_u64 share the read position pos_, which starts at 16, so the first draw of either kind
 * triggers a refill. The other draws are built on next_u64. sample_indices either shuffles a full
 * index array or records only the swapped entries in a map.
 */
#include "random.h"

#include <cmath>
#include <cstring>
#include <numeric>
#include <unordered_map>

namespace orvex {

// Only 16, 12, 8 and 7 are passed as r, so neither shift is by a full 32 bits.
static inline std::uint32_t rotl(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

#define QR(a, b, c, d)         \
    a += b; d ^= a; d = rotl(d, 16); \
    c += d; b ^= c; b = rotl(b, 12); \
    a += b; d ^= a; d = rotl(d, 8);  \
    c += d; b ^= c; b = rotl(b, 7);

void Rng::block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream, int rounds,
                std::uint32_t out[16]) {
    std::uint32_t s[16] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u,
                           key[0], key[1], key[2], key[3], key[4], key[5], key[6], key[7],
                           static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
                           static_cast<std::uint32_t>(stream), static_cast<std::uint32_t>(stream >> 32)};
    std::uint32_t x[16];
    std::memcpy(x, s, sizeof x);
    // Each pass does a column round and then a diagonal round, so `rounds` counts single rounds
    // and 12 means six passes.
    for (int r = 0; r < rounds; r += 2) {
        QR(x[0], x[4], x[8], x[12]) QR(x[1], x[5], x[9], x[13])
        QR(x[2], x[6], x[10], x[14]) QR(x[3], x[7], x[11], x[15])
        QR(x[0], x[5], x[10], x[15]) QR(x[1], x[6], x[11], x[12])
        QR(x[2], x[7], x[8], x[13]) QR(x[3], x[4], x[9], x[14])
    }
    for (int i = 0; i < 16; ++i) out[i] = x[i] + s[i];
}
#undef QR

std::array<std::uint32_t, 8> Rng::expand_seed(std::uint64_t state) {
    constexpr std::uint64_t kMul = 6364136223846793005ull;
    constexpr std::uint64_t kInc = 11634580027462260723ull;
    std::array<std::uint32_t, 8> key{};
    for (auto& word : key) {
        state = state * kMul + kInc;
        std::uint32_t xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
        unsigned rot = static_cast<unsigned>(state >> 59);
        // The mask keeps the left shift below 32 when rot is 0, in which case the word is
        // xorshifted unchanged.
        word = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
    }
    return key;
}

Rng::Rng(std::uint64_t seed) : key_(expand_seed(seed)) {}

Rng Rng::from_key(const std::array<std::uint32_t, 8>& key) {
    // The seed 0 only initialises the object; its expanded key is replaced immediately, so the
    // output depends on `key` alone.
    Rng r(0);
    r.key_ = key;
    return r;
}

void Rng::refill() {
    // counter_ is post-incremented, so the first block uses counter 0 and each refill uses the
    // next one.
    block(key_, counter_++, 0, 12, buf_);
    pos_ = 0;
}

std::uint64_t Rng::next_u64() {
    if (pos_ >= 16) refill();
    if (pos_ == 15) {
        // After an odd number of 32-bit draws the low half is the block's
        // last word and the high half the next block's first.
        const std::uint64_t lo = buf_[15];
        refill();
        pos_ = 1;
        return lo | (static_cast<std::uint64_t>(buf_[0]) << 32);
    }
    std::uint64_t lo = buf_[pos_], hi = buf_[pos_ + 1];
    pos_ += 2;
    return lo | (hi << 32);
}

std::uint32_t Rng::next_u32() {
    if (pos_ >= 16) refill();
    return buf_[pos_++];
}

double Rng::next_f64_unit52() {
    // Example: 52 bits are kept and placed under the exponent of 1.0, giving a value in [1, 2).
    // All-zero bits give 0, and all-one bits give 1 - 2^-52.
    std::uint64_t bits = (next_u64() >> 12) | 0x3FF0000000000000ull;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d - 1.0;
}

double Rng::uniform(double lo, double hi) {
    double z = lo + (hi - lo) * next_f64();
    // Rounding can land exactly on hi; keep the interval half-open.
    if (!(z < hi)) z = std::nextafter(hi, lo);
    return z;
}

std::vector<std::size_t> Rng::sample_indices(std::size_t n, std::size_t k) {
    if (k > n) k = n;
    std::vector<std::size_t> out(k);
    // When k is at least a quarter of n, a dense n-entry array is cheap. Otherwise the map holds
    // at most 2k entries.
    if (k * 4 >= n) {
        std::vector<std::size_t> v(n);
        std::iota(v.begin(), v.end(), std::size_t{0});
        shuffle_front(v, k);
        std::copy(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), out.begin());
        return out;
    }
    // Same draws as above on a virtual 0..n-1 array, storing only the swaps.
    std::unordered_map<std::size_t, std::size_t> moved;
    moved.reserve(2 * k);
    auto at = [&](std::size_t i) {
        auto it = moved.find(i);
        return it == moved.end() ? i : it->second;
    };
    // Example: n = 10, k = 2. If the first draw is j = 7, then out[0] = 7 and the map becomes {7:
    // 0, 0: 7}. If the next j is also 7, at(7) returns 0, so out[1] = 0.
    for (std::size_t i = 0; i < k; ++i) {
        std::size_t j = i + static_cast<std::size_t>(below(n - i));
        // Both reads happen before either write, so when j equals i the two writes store the same
        // value.
        std::size_t vi = at(i), vj = at(j);
        out[i] = vj;
        moved[j] = vi;
        moved[i] = vj;
    }
    return out;
}

}  // namespace orvex
