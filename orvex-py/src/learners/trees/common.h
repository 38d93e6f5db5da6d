// What the Python classes of the tree learners share.
#pragma once

#include <cstddef>
#include <optional>

#include "framework/frame.h"

namespace orvex::py {

// The fit check of the classes whose max_depth may be None (unlimited): a
// depth of 0 would only ever give a root leaf.
template <class Config>
void refuse_zero_depth(const Config& c) {
    if (c.max_depth == std::optional<std::size_t>{0})
        throw_value_error("max_depth=0 would build a constant (root-only) tree; use max_depth=None for unlimited "
                          "depth or a positive integer");
}

}  // namespace orvex::py
