// The JSON form of a tree: {"Split": {"feature", "threshold", "left",
// "right"}} or {"Leaf": {"Class": [k, [p...]]}} / {"Leaf": {"Value": v}}, and
// for trees whose leaves keep training targets {"Leaf": {"values": [...]}}.
// Lists of trees and lists of lists of trees come from the toolkit's vector
// support (an array of these node objects).
//
// Both directions keep an explicit stack, so a tree of any depth is written
// and read without recursion.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "json_record.h"
#include "learner/tree/node.h"

namespace orvex {

void write_value(json::Writer& w, const Tree& t);
// The tree read back is in canonical pre-order (a split, its left subtree,
// then its right subtree) whatever the order of keys in the file.
void read_value(json::Value v, Tree& t);

// A tree of target-list leaves (node.h): the reader expects that leaf form (a
// struct with the one field "values", read by the record rules) and names the
// quantile forest's node type in its errors.
void write_value(json::Writer& w, const TargetListTree& t);
void read_value(json::Value v, TargetListTree& t);

// Load-time checks of a tree against the record holding it; failures are Json
// errors naming `what` ("DecisionTree", "RandomForest tree 3", ...):
// - every split's feature is below `n_features`;
// - with `n_classes`, every leaf is a class leaf whose probability list has
//   exactly n_classes entries and whose class index is below n_classes;
// - without it, every leaf is a value leaf.
void validate_tree(const Tree& t, std::string_view what, std::size_t n_features,
                   std::optional<std::size_t> n_classes);

}  // namespace orvex
