// The walk of many rows through a flat tree, shared by the tree walks that
// predict a block of rows at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace orvex {

// The leaves that `count` rows of a row-major matrix (row r at x + r * stride)
// reach, as node indices into `leaf`. Rows walk in groups of kGroup, each row
// a step per pass, so that the steps of different rows overlap in the
// processor and their memory reads too; a hard-to-predict side costs no
// mispredicted jump when `step` chooses it by a select. `step(node, row)`
// returns the node a row at `node` moves to, the node itself at a leaf; the
// walk starts at node 0 and ends when no row of a group moves.
template <std::size_t kGroup, class Step>
void walk_in_groups(const double* x, std::size_t stride, std::size_t count, std::uint32_t* leaf, Step&& step) {
    for (std::size_t g = 0; g < count; g += kGroup) {
        const std::size_t m = std::min(kGroup, count - g);
        const double* row[kGroup];
        std::uint32_t at[kGroup] = {};
        // A short last group repeats its first row in the spare places.
        for (std::size_t k = 0; k < kGroup; ++k) row[k] = x + (g + (k < m ? k : 0)) * stride;
        for (;;) {
            std::uint32_t moving = 0;
            for (std::size_t k = 0; k < kGroup; ++k) {
                const std::uint32_t next = step(at[k], row[k]);
                moving |= next ^ at[k];
                at[k] = next;
            }
            if (moving == 0) break;
        }
        std::copy(at, at + m, leaf + g);
    }
}

}  // namespace orvex
