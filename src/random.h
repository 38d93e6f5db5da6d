// The seeded generator every randomised procedure draws from.
//
// ChaCha with 12 rounds, keyed by expanding a 64-bit seed with PCG32 (eight
// 32-bit outputs, little-endian, form the 256-bit key), a 64-bit block counter
// in state words 12-13 and a zero 64-bit stream id in words 14-15. Output
// words are consumed in block order; `next_u64` joins two consecutive words,
// the first as the low half.
//
// Every derived draw below consumes a fixed number of `next_u64` calls so that
// callers can count draws (`next_u32` takes a single output word, half of
// what `next_u64` takes; a `next_u64` after it joins the next two words):
//   next_u64           1
//   next_f64           1   (u >> 11) * 2^-53, in [0, 1), 53-bit grid
//   next_f64_unit52    1   the 52 high bits as the mantissa of a value in
//                          [1, 2), minus 1: in [0, 1), 52-bit grid
//   uniform(lo, hi)    1   lo + (hi - lo) * next_f64, kept below hi
//   below(n)           1   floor(u * n / 2^64) (widening multiply, no
//                          rejection); n must be > 0
//   shuffle(v)         v.size() - 1 (none for 0 or 1 elements): Fisher-Yates
//                      from the last position down, swapping i with below(i + 1)
//   shuffle_front(v,k) min(k, n): for i = 0..k-1 swap i with i + below(n - i);
//                      the first k entries are a uniform k-subset in draw order
//   sample_indices(n,k) k: the first k entries of shuffle_front over 0..n-1
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace orvex {

class Rng {
public:
    static constexpr std::uint64_t kDefaultSeed = 42;

    explicit Rng(std::uint64_t seed = kDefaultSeed);
    static Rng from_key(const std::array<std::uint32_t, 8>& key);

    // The key PCG32 expands `seed` into.
    static std::array<std::uint32_t, 8> expand_seed(std::uint64_t seed);
    // One ChaCha block (16 output words) for the given key, counter, stream id
    // and number of rounds (an even number).
    static void block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream,
                      int rounds, std::uint32_t out[16]);

    std::uint64_t next_u64();
    // The next 32-bit output word.
    std::uint32_t next_u32();
    double next_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }
    double next_f64_unit52();
    double uniform(double lo, double hi);
    std::uint64_t below(std::uint64_t n) {
        return static_cast<std::uint64_t>((static_cast<unsigned __int128>(next_u64()) * n) >> 64);
    }

    template <class T>
    void shuffle(std::vector<T>& v) {
        for (std::size_t i = v.size(); i > 1; --i) {
            std::size_t j = static_cast<std::size_t>(below(i));
            std::swap(v[i - 1], v[j]);
        }
    }
    template <class T>
    void shuffle_front(std::vector<T>& v, std::size_t k) {
        const std::size_t n = v.size();
        if (k > n) k = n;
        for (std::size_t i = 0; i < k; ++i) {
            std::size_t j = i + static_cast<std::size_t>(below(n - i));
            std::swap(v[i], v[j]);
        }
    }
    // k distinct indices from [0, n) in the order drawn (k <= n).
    std::vector<std::size_t> sample_indices(std::size_t n, std::size_t k);

private:
    void refill();
    std::array<std::uint32_t, 8> key_{};
    std::uint64_t counter_ = 0;
    std::uint32_t buf_[16]{};
    unsigned pos_ = 16;
};

}  // namespace orvex
