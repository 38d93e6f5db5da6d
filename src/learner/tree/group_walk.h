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
// returns the node a row at `node` moves to, the node itself at a leaf;
// `at_leaf(node)` tells whether `node` is a leaf. The walk starts at node 0;
// a group ends after a pass in which every one of its rows started at a leaf.
// Fewer rows than a group walk one by one, `walk_one(row)` giving the leaf a
// lone row reaches: filling a group with copies would make a one-row
// prediction walk kGroup rows, and a lone row's steps overlap nothing, so
// its own walk may jump on each side to start the next node's reads early.
//
// Whether a row moves is read from its node by `at_leaf`, not derived from
// what `step` returned, and a short last group repeats its first row: with
// the compact tree's step (node + 1, or the `next` field read from the node)
// this is the shape in which GCC makes the side a select. Derived from the
// step's result, or with the short group split off, it became a conditional
// jump that mispredicts on about every other step, and the walk ran three to
// five times slower; a select written as arithmetic (a mask) is branch-free
// whatever the shape but a fifth slower. After changing this loop, check that
// CompactTree::leaves_for still compiles to cmov (objdump -d).
template <std::size_t kGroup, class Step, class AtLeaf, class WalkOne>
void walk_in_groups(const double* x, std::size_t stride, std::size_t count, std::uint32_t* leaf, Step&& step,
                    AtLeaf&& at_leaf, WalkOne&& walk_one) {
    if (count < kGroup) {
        for (std::size_t r = 0; r < count; ++r) leaf[r] = walk_one(x + r * stride);
        return;
    }
    for (std::size_t g = 0; g < count; g += kGroup) {
        const std::size_t m = std::min(kGroup, count - g);
        const double* row[kGroup];
        std::uint32_t at[kGroup] = {};
        // A short last group repeats its first row in the spare places.
        for (std::size_t k = 0; k < kGroup; ++k) row[k] = x + (g + (k < m ? k : 0)) * stride;
        for (;;) {
            bool moving = false;
            for (std::size_t k = 0; k < kGroup; ++k) {
                moving |= !at_leaf(at[k]);
                at[k] = step(at[k], row[k]);
            }
            if (!moving) break;
        }
        std::copy(at, at + m, leaf + g);
    }
}

}  // namespace orvex
