// Allocations whose size comes from the input.
//
// A request the machine cannot meet (a million classes times a hundred
// thousand rows, 2^40 rows to split) fails with `AllocationError`, which says
// how many bytes were asked for and what for; the Python module raises it as
// MemoryError with that text. It derives from std::bad_alloc, so code that
// handles running out of memory handles it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

class AllocationError : public std::bad_alloc {
public:
    // `count` items of `item_size` bytes each, described by `items` (a
    // plural noun, e.g. "row indices").
    AllocationError(std::uint64_t count, std::size_t item_size, std::string_view items);
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Room for `n` items of `v`; AllocationError when it cannot be had.
template <class T>
void reserve_or_throw(std::vector<T>& v, std::uint64_t n, std::string_view items) {
    if (n > v.max_size()) throw AllocationError(n, sizeof(T), items);
    try {
        v.reserve(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
        throw AllocationError(n, sizeof(T), items);
    } catch (const std::length_error&) {
        throw AllocationError(n, sizeof(T), items);
    }
}

// `v` resized to `n` items (new ones value-initialised, or set to `value`);
// AllocationError when the memory cannot be had.
template <class T>
void resize_or_throw(std::vector<T>& v, std::uint64_t n, std::string_view items) {
    reserve_or_throw(v, n, items);
    v.resize(static_cast<std::size_t>(n));
}
template <class T>
void resize_or_throw(std::vector<T>& v, std::uint64_t n, std::string_view items, const T& value) {
    reserve_or_throw(v, n, items);
    v.resize(static_cast<std::size_t>(n), value);
}

// A vector of `n` value-initialised items; AllocationError when it cannot
// be had.
template <class T>
std::vector<T> allocate(std::uint64_t n, std::string_view items) {
    std::vector<T> v;
    resize_or_throw(v, n, items);
    return v;
}

}  // namespace orvex
