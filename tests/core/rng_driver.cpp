// Prints the generator's outputs for the Python known-answer tests.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "random.h"

int main(int argc, char** argv) {
    using orvex::Rng;
    // The block mode takes eight hex key words, a hex counter, a hex stream and a decimal round
    // count from argv[2] to argv[12]. It prints the sixteen 32-bit words of one block.
    if (argc >= 2 && std::strcmp(argv[1], "block") == 0) {
        // block KEYWORDS(8 hex) COUNTER STREAM ROUNDS
        std::array<std::uint32_t, 8> key{};
        // Each key word is parsed as hex and cast to 32 bits.
        for (int i = 0; i < 8; ++i) key[i] = static_cast<std::uint32_t>(std::strtoul(argv[2 + i], nullptr, 16));
        std::uint64_t counter = std::strtoull(argv[10], nullptr, 16);
        std::uint64_t stream = std::strtoull(argv[11], nullptr, 16);
        int rounds = std::atoi(argv[12]);
        std::uint32_t out[16];
        Rng::block(key, counter, stream, rounds, out);
        // %08x prints each word as eight hex digits, padded with zeros.
        for (int i = 0; i < 16; ++i) std::printf("%08x\n", out[i]);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "key") == 0) {
        // The seed is parsed as decimal, and the expanded key words are printed in hex, one per
        // line.
        auto key = Rng::expand_seed(std::strtoull(argv[2], nullptr, 10));
        for (auto w : key) std::printf("%08x\n", w);
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "u64") == 0) {
        // Prints the first n 64-bit outputs of one generator seeded from argv[2], in decimal.
        Rng r(std::strtoull(argv[2], nullptr, 10));
        int n = std::atoi(argv[3]);
        for (int i = 0; i < n; ++i) std::printf("%llu\n", static_cast<unsigned long long>(r.next_u64()));
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "derived") == 0) {
        // One line per helper, all from seed 7, each from a fresh generator.
        { Rng r(7); std::printf("f64 %.17g\n", r.next_f64()); }
        { Rng r(7); std::printf("unit52 %.17g\n", r.next_f64_unit52()); }
        { Rng r(7); std::printf("below %llu\n", static_cast<unsigned long long>(r.below(1000))); }
        { Rng r(7); std::printf("uniform %.17g\n", r.uniform(-2.0, 3.0)); }
        {
            Rng r(7);
            std::vector<int> v{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
            r.shuffle(v);
            std::printf("shuffle");
            for (int x : v) std::printf(" %d", x);
            // The draw printed after the shuffle depends on how many outputs the shuffle used, so
            // it pins that count as well as the order.
            std::printf(" next %llu\n", static_cast<unsigned long long>(r.next_u64()));
        }
        {
            Rng r(7);
            std::vector<int> v{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
            r.shuffle_front(v, 3);
            std::printf("front");
            for (int x : v) std::printf(" %d", x);
            std::printf(" next %llu\n", static_cast<unsigned long long>(r.next_u64()));
        }
        // The same four-index sample is taken from a small population of 10 and a large one of a
        // million, each from a new seed-7 generator.
        for (std::size_t n : {10ul, 1000000ul}) {
            Rng r(7);
            auto s = r.sample_indices(n, 4);
            std::printf("sample%zu", n);
            for (auto x : s) std::printf(" %zu", x);
            std::printf(" next %llu\n", static_cast<unsigned long long>(r.next_u64()));
        }
        return 0;
    }
    // An unknown mode, or one with too few arguments, exits with status 2 and prints nothing.
    return 2;
}
