// The stable radix sort of (value, row) pairs that the tree builders (sorted
// columns) and one-side sampling (rows by gradient size) share, and the same
// sort of plain values (the distinct values of a column when it is binned).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace orvex {

struct ValueRow {
    double v;
    std::uint32_t row;
};

// Stable LSD radix sort of (value, row) pairs by ascending value (no NaN;
// -0.0 sorts before +0.0) in 11-bit digits, digits equal for every entry
// skipped; `tmp` holds n entries of scratch. Long lists are sorted by blocks
// in parallel, in the same one stable order whatever the thread count.
void radix_sort_values(ValueRow* a, std::size_t n, ValueRow* tmp);
// The same over values alone.
void radix_sort_doubles(double* a, std::size_t n, double* tmp);
// The same over row indices by their keys (keys[row], e.g. double_key of the
// row's value): a third of the memory of (value, row) pairs for one column.
void radix_sort_rows(std::uint32_t* rows, std::size_t n, const std::uint64_t* keys, std::uint32_t* tmp);

// Order-preserving unsigned key of a double that is not NaN, and back.
inline std::uint64_t double_key(double v) {
    const std::uint64_t b = std::bit_cast<std::uint64_t>(v);
    return (b >> 63) ? ~b : (b | 0x8000000000000000ULL);
}
inline double double_of_key(std::uint64_t k) {
    return std::bit_cast<double>((k >> 63) ? (k & 0x7FFFFFFFFFFFFFFFULL) : ~k);
}

}  // namespace orvex
