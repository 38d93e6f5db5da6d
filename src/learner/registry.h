// The learner registry: identifier -> a fresh learner with that learner's
// fixed default configuration, and each learner's declared capabilities.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "learner/learner.h"

namespace orvex {

inline constexpr std::size_t kLearnerCount = 27;

// In ascending byte order; this one table feeds every listing and lookup.
extern const std::array<const char*, kLearnerCount> kLearnerIds;

// Throws InvalidParameter for an identifier that is not in the list (or
// whose family is not part of this build).
std::unique_ptr<Learner> learner_from_id(std::string_view id);
// Index in kLearnerIds, or -1.
int learner_index(std::string_view id);
// The declared flags of a listed learner.
const LearnerProperties& declared_properties(std::size_t index);
// "adaboost, adaptive_random_forest, ..., xgboost"
std::string learner_ids_joined();

}  // namespace orvex
