/*
 * Sorts arrays stably in ascending order of a 64-bit key, with a least-significant-digit radix
 * sort in six 11-bit digits (six times 11 is 66, so all 64 bits are covered). The three entry
 * points share one template and differ only in the element type and how its key is taken:
 * double_key of the value, or keys[row] for a row index. Lists longer than one block of 65536
 * entries are counted and scattered by blocks in parallel; shorter ones take one histogram pass
 * over every digit. Passes alternate between `a` and `tmp`, and a result that ends in `tmp` is
 * copied back.
 */
#include "kernels/radix_sort.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#include "parallel.h"

namespace orvex {

namespace {

// The sort key of an entry.
struct KeyOfValue {
    std::uint64_t operator()(const ValueRow& e) const { return double_key(e.v); }
    std::uint64_t operator()(double v) const { return double_key(v); }
};
struct KeyOfRow {
    // Indexed by row number, so every row passed to the sort must lie within this array.
    const std::uint64_t* keys;
    std::uint64_t operator()(std::uint32_t row) const { return keys[row]; }
};

template <class T, class KeyOf = KeyOfValue>
void radix_sort(T* a, std::size_t n, T* tmp, KeyOf key_of = {}) {
    constexpr int kBits = 11, kDigits = (64 + kBits - 1) / kBits;
    constexpr std::size_t kRadix = std::size_t{1} << kBits;
    // Long lists are sorted by blocks of entries in parallel: every pass
    // counts each block's digits, then each block writes its entries behind
    // those of the same digit in earlier blocks, so the order is the one
    // stable order whatever the number of threads.
    constexpr std::size_t kBlock = std::size_t{1} << 16;
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    if (blocks > 1) {
        // Kept block after block, kRadix counters each, and reused by every pass because each
        // block clears its own counters first.
        std::vector<std::uint32_t> count(blocks * kRadix);
        T* src = a;
        T* dst = tmp;
        for (int d = 0; d < kDigits; ++d) {
            const int shift = kBits * d;
            parallel_for(blocks, [&](std::size_t bl) {
                std::uint32_t* c = count.data() + bl * kRadix;
                std::fill(c, c + kRadix, 0u);
                const std::size_t e = std::min(n, (bl + 1) * kBlock);
                for (std::size_t i = bl * kBlock; i < e; ++i) ++c[(key_of(src[i]) >> shift) & (kRadix - 1)];
            });
            std::uint32_t off = 0;
            bool one_digit = false;
            // Turns the counts into exclusive offsets, digit first and block second. With two
            // blocks counting 2 and 1 of digit 0, those blocks start at 0 and 2, and digit 1
            // starts at 3.
            for (std::size_t v = 0; v < kRadix; ++v) {
                const std::uint32_t start = off;
                for (std::size_t bl = 0; bl < blocks; ++bl) off += std::exchange(count[bl * kRadix + v], off);
                // True when one digit holds all n entries: the scatter would leave the order as it
                // is, so the pass is skipped.
                one_digit = one_digit || off - start == n;
            }
            if (one_digit) continue;
            parallel_for(blocks, [&](std::size_t bl) {
                std::uint32_t* c = count.data() + bl * kRadix;
                const std::size_t e = std::min(n, (bl + 1) * kBlock);
                for (std::size_t i = bl * kBlock; i < e; ++i)
                    dst[c[(key_of(src[i]) >> shift) & (kRadix - 1)]++] = src[i];
            });
            // Only a pass that scattered swaps the buffers, so `src` always holds the latest
            // order.
            std::swap(src, dst);
        }
        if (src != a) std::memcpy(a, src, n * sizeof(T));
        return;
    }
    std::vector<std::uint32_t> hist(kDigits * kRadix, 0);
    // Reads each key once and counts all six digits from it.
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = key_of(a[i]);
        for (int d = 0; d < kDigits; ++d) ++hist[d * kRadix + ((k >> (kBits * d)) & (kRadix - 1))];
    }
    T* src = a;
    T* dst = tmp;
    for (int d = 0; d < kDigits; ++d) {
        std::uint32_t* h = hist.data() + d * kRadix;
        if (*std::max_element(h, h + kRadix) == n) continue;
        std::uint32_t off = 0;
        // Exclusive prefix sum in place: counts [3,0,2] become starts [0,3,3].
        for (std::size_t b = 0; b < kRadix; ++b) off += std::exchange(h[b], off);
        const int shift = kBits * d;
        for (std::size_t i = 0; i < n; ++i) dst[h[(key_of(src[i]) >> shift) & (kRadix - 1)]++] = src[i];
        std::swap(src, dst);
    }
    if (src != a) std::memcpy(a, src, n * sizeof(T));
}

}  // namespace

void radix_sort_values(ValueRow* a, std::size_t n, ValueRow* tmp) { radix_sort(a, n, tmp); }

void radix_sort_doubles(double* a, std::size_t n, double* tmp) { radix_sort(a, n, tmp); }

void radix_sort_rows(std::uint32_t* rows, std::size_t n, const std::uint64_t* keys, std::uint32_t* tmp) {
    radix_sort(rows, n, tmp, KeyOfRow{keys});
}

}  // namespace orvex
