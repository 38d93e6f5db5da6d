// Python class of the Mondrian forest. Every fit grows a new forest (at least
// one tree) from the object's parameters; nothing of an earlier fit goes on.
#include <limits>

#include "learner/mondrian/mondrian.h"
#include "framework/learner_class.h"

namespace orvex::py {
namespace {

using Config = MondrianForest::Config;

// Raises only n_trees, and only on a copy. n_trees=0 trains a one-tree forest while the object
// still reports 0. Every other field passes through unchanged.
std::unique_ptr<Learner> forest_of(const Config& c) {
    Config raised = c;
    if (raised.n_trees == 0) raised.n_trees = 1;
    return std::make_unique<MondrianForest>(raised);
}

// Given to class_doc below as the class documentation. The figures it quotes are text only and are
// not computed in this file.
const char* const kSizes =
    "Model files keep every node's box (two lists of one value per feature),\n"
    "and with the default unbounded lifetime every distinct training row gets\n"
    "a leaf in every tree, so a saved forest grows with n_trees x rows x\n"
    "features. Files over 100 MB are refused by `save` (they could not be\n"
    "loaded): with 10 trees and 10 features, forests of up to about 9,700\n"
    "training rows can be saved (about 5,500 with 20 features); fewer trees or\n"
    "features, or a finite lifetime, allow more.";

// The default lifetime of +infinity is the unbounded lifetime the class text refers to.
// make_learner routes every construction through forest_of, so the n_trees floor applies at each
// fit.
const DeclaredClass kMondrianForest{LearnerClass<MondrianForest>("MondrianForest")
                                        .param("n_trees", &Config::n_trees, 10)
                                        .param("lifetime", &Config::lifetime,
                                               std::numeric_limits<double>::infinity())
                                        .param("seed", &Config::seed, 42)
                                        .make_learner(forest_of)
                                        .elided_signature()
                                        .class_doc(kSizes)
                                        .explained()};

}  // namespace
}  // namespace orvex::py
