// Python classes of the streaming trees: HoeffdingTree and
// AdaptiveRandomForest, both exposed batch-only (every fit feeds the rows
// once, in order, to a fresh learner).
#include <algorithm>

#include "learner/streaming/adaptive_rf.h"
#include "learner/streaming/hoeffding.h"
#include "framework/learner_class.h"

namespace orvex::py {
namespace {

// Passed to class_doc below as the Python docstring of HoeffdingTree. Its claims about
// grace_period rely on the default of 200 given to param in the declaration that follows.
const char* const kHoeffdingDoc =
    "Streaming (incremental) decision tree, exposed here batch-only (fit/predict, not partial_fit/predict_one). "
    "`grace_period` (default 200) is the minimum samples a leaf must see before a split is even considered -- a "
    "streaming-oriented default. Fitting a single small batch (n well under grace_period) means the tree may never "
    "split at all, silently degrading to a majority-class predictor. For batch datasets with n in the hundreds or "
    "low thousands, pass a much smaller grace_period (e.g. max(10, n // 10)), or prefer RandomForest/ExtraTrees for "
    "non-streaming use cases.";

// Docstring of AdaptiveRandomForest, attached through class_doc. The grace_period default it
// states must match the 200 in the forest's param list.
const char* const kForestDoc =
    "Streaming ensemble of Hoeffding trees with ADWIN concept-drift detection, exposed here batch-only "
    "(fit/predict). `grace_period` (default 200, same streaming-oriented default as HoeffdingTree) is the minimum "
    "samples a leaf must see before splitting -- on a small batch dataset (n in the hundreds), trees may never "
    "split, degrading to near-chance accuracy silently. For batch use with n well under a few thousand, pass a much "
    "smaller grace_period (e.g. max(10, n // 10)), or prefer RandomForest/ExtraTrees.";

using TreeConfig = HoeffdingTree::Config;
// HoeffdingTree declares no make_learner, so it is built directly from its Config. max_depth
// defaults to 10, and not_none refuses None for it. grace_period keeps the streaming default of
// 200 that the docstring warns about.
const DeclaredClass kHoeffdingTree{LearnerClass<HoeffdingTree>("HoeffdingTree")
                                       .param("grace_period", &TreeConfig::grace_period, 200)
                                       .param("max_depth", &TreeConfig::max_depth, 10, not_none)
                                       .classifier_records()
                                       .elided_signature()
                                       .class_doc(kHoeffdingDoc)
                                       .explained()};

using ForestConfig = AdaptiveRandomForest::Config;

// Every fit starts from a generator freshly seeded from `seed`, with at
// least one member.
std::unique_ptr<Learner> make_forest(const ForestConfig& c) {
    // The caller's config is copied so that clamping n_trees never changes the declared values.
    ForestConfig k = c;
    // A requested n_trees of 0 becomes 1, and larger counts pass through unchanged. The explicit
    // template argument puts both operands in one type for std::max.
    k.n_trees = std::max<std::uint64_t>(c.n_trees, 1);
    // The seed is read from the caller's config and applied through with_seed on a forest built
    // from the clamped copy. Each call makes a new forest, so no generator state carries from one
    // fit to the next.
    return std::make_unique<AdaptiveRandomForest>(AdaptiveRandomForest(k).with_seed(c.seed));
}

// make_learner routes every construction through make_forest, so the clamp on n_trees and the
// reseeding apply to every fit. The seed defaults to 42 and lambda_ to 6.0.
const DeclaredClass kAdaptiveRandomForest{LearnerClass<AdaptiveRandomForest>("AdaptiveRandomForest")
                                              .param("n_trees", &ForestConfig::n_trees, 10)
                                              .param("lambda_", &ForestConfig::lambda, 6.0)
                                              .param("delta_warning", &ForestConfig::delta_warning, 0.01)
                                              .param("delta_drift", &ForestConfig::delta_drift, 0.001)
                                              .param("split_confidence", &ForestConfig::split_confidence, 1e-7)
                                              .param("grace_period", &ForestConfig::grace_period, 200)
                                              .param("max_depth", &ForestConfig::max_depth, 10, not_none)
                                              .param("seed", &ForestConfig::seed, 42)
                                              .make_learner(make_forest)
                                              .classifier_records()
                                              .elided_signature()
                                              .class_doc(kForestDoc)
                                              .explained()};

}  // namespace
}  // namespace orvex::py
