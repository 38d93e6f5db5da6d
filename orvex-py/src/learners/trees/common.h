// What the Python classes of the tree learners share.
#pragma once

#include <cstdint>
#include <optional>

#include "frame.h"

namespace orvex::py {

// The fit check of the classes whose max_depth may be None (unlimited): a
// depth of 0 would only ever give a root leaf.
inline void refuse_zero_depth(const Params& p) {
    std::optional<std::uint64_t> d = p.opt_u64("max_depth");
    if (d && *d == 0)
        throw_value_error("max_depth=0 would build a constant (root-only) tree; use max_depth=None for unlimited "
                          "depth or a positive integer");
}

}  // namespace orvex::py
