// The stable radix sort of (value, row) pairs that the tree builders (sorted
// columns) and one-side sampling (rows by gradient size) share, and the same
// sort of plain values (the distinct values of a column when it is binned).
#pragma once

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

}  // namespace orvex
