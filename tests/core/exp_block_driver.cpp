// exp_block against std::exp, bit for bit, over arguments of every kind:
// random ones in the ranges training meets and across all magnitudes, random
// bit patterns (NaN, infinities and subnormals among them), and the edges of
// the library's fast range, in runs whose lengths are no multiple of the
// vector width, in place and not.
//
//   exp_block_driver [values]
//
// Prints "ok N" when every result matches, else the first mismatches and
// "failed".
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "kernels/exp_block.h"

using namespace orvex;

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

int main(int argc, char** argv) {
    const long total = argc > 1 ? std::atol(argv[1]) : 4'000'000;
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> x = {0.0,     -0.0,    0x1p-54,  -0x1p-54, 0x1.fffffffffffffp-55, 0x1p-1074,
                             512.0,   -512.0,  0x1.fffffffffffffp8, -0x1.fffffffffffffp8, 709.78, 709.79,
                             -745.13, -745.14, -708.4,   1e300,    -1e300, inf, -inf,
                             std::numeric_limits<double>::quiet_NaN()};
    std::uint64_t s = 0x243f6a8885a308d3u;
    while (static_cast<long>(x.size()) < total) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        const double unit = static_cast<double>(s >> 11) * 0x1p-53;
        double v;
        switch (s & 3) {
            case 0: v = (unit - 0.5) * 80; break;
            case 1: v = (unit - 0.5) * 1600; break;
            case 2: {
                const std::uint64_t b = s * 0x9e3779b97f4a7c15u;
                std::memcpy(&v, &b, sizeof v);
                break;
            }
            default: v = std::ldexp(1.0 + unit, static_cast<int>((s >> 4) % 72) - 62) * ((s >> 2) & 1 ? -1 : 1);
        }
        x.push_back(v);
    }
    std::vector<double> out(x.size()), in_place = x;
    long bad = 0;
    // Runs of 1, 2, ... 13 values, then the rest at once.
    std::size_t at = 0;
    for (std::size_t len = 1; len <= 13 && at + len <= x.size(); at += len, ++len)
        exp_block(x.data() + at, len, out.data() + at);
    exp_block(x.data() + at, x.size() - at, out.data() + at);
    exp_block(in_place.data(), in_place.size(), in_place.data());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double want = std::exp(x[i]);
        if (!same_bits(out[i], want) || !same_bits(in_place[i], want)) {
            if (bad++ < 5) std::printf("exp(%a): %a and %a, expected %a\n", x[i], out[i], in_place[i], want);
        }
    }
    if (bad) {
        std::printf("failed: %ld of %zu differ\n", bad, x.size());
        return 1;
    }
    std::printf("ok %zu\n", x.size());
    return 0;
}
