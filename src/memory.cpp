/*
 * Builds the AllocationError text with the byte count, or with the largest 64-bit value as a bound
 * when count times item size would overflow.
 */
#include "memory.h"

#include <limits>

#include "error.h"

namespace orvex {

AllocationError::AllocationError(std::uint64_t count, std::size_t item_size, std::string_view items) {
    const std::uint64_t size = item_size;
    // Dividing instead of multiplying finds the overflow first; a zero item size never overflows.
    const bool overflows = size != 0 && count > std::numeric_limits<std::uint64_t>::max() / size;
    message_ = overflows ? format("could not allocate more than {} bytes for {} {}",
                                  std::numeric_limits<std::uint64_t>::max(), count, items)
                         : format("could not allocate {} bytes for {} {}", count * size, count, items);
}

}  // namespace orvex
