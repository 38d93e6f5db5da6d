// rfe(x, y, learner_type, n_features, feature_names): converts the
// arguments, runs the core's elimination with the interpreter lock released
// and returns the kept columns as (name, index).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/frame.h"
#include "framework/module_function.h"
#include "preprocess/rfe.h"

namespace orvex::py {
namespace {

PyObject* rfe(Array2 x, PyObject* y, std::string learner_type, std::uint64_t n_features,
              std::optional<std::vector<std::string>> feature_names) {
    const LearnerFactory factory = make_rfe_factory(learner_type);
    Matrix features = x.to_matrix();
    const bool is_classif = is_integer(y);
    std::vector<double> target;
    if (is_classif) {
        const std::vector<std::uint64_t> labels = extract_class_labels(y);
        target.assign(labels.begin(), labels.end());
    } else {
        target = to_f64_list(y, nullptr);
    }
    const auto kept = without_gil(
        [&] { return rfe_select(factory, std::move(features), target, is_classif, n_features, feature_names); });
    return named_pairs_to_list(kept, PyLong_FromUnsignedLongLong);
}

const DeclaredFunction kRfe{"rfe", "", rfe, {"x"}, {"y"}, {"learner_type", std::string("decision_tree")},
                            {"n_features", 5}, {"feature_names", std::nullopt}};

}  // namespace
}  // namespace orvex::py
