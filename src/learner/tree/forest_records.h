// Trained records of the random forest and the extra-trees forest: the same
// fields, two record kinds. Each record is itself a trained model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_fwd.h"
#include "learner/built_once.h"
#include "learner/learner.h"
#include "learner/tree/cart.h"
#include "learner/tree/node.h"

namespace orvex {

// The fields of a trained forest of CART trees. `TrainedRandomForest` and
// `TrainedExtraTrees` are distinct record kinds built on it.
struct ForestRecord : TrainedModel {
    std::vector<Tree> trees;                  // in tree-index order
    std::vector<std::string> feature_names;   // one per training column
    std::vector<double> feature_importances;  // per column, summed over trees; not normalised
    std::optional<std::uint64_t> n_classes;   // classifier only
    bool is_classifier = false;

    std::optional<FeatureImportances> feature_importance() const override;

protected:
    // Refuses a record read from a file that prediction could not use.
    void check_forest(std::string_view kind) const;
    // Soft vote (mean of the leaves' class shares, the highest class index
    // winning ties) or mean leaf value, rows optionally spread over threads.
    Prediction predict_forest(const Matrix& x, bool parallel_rows) const;

private:
    // The compact copies of the trees, in tree order, made from the fields
    // by the first prediction.
    BuiltOnce<std::vector<CompactTree>> walks_;
};

struct TrainedRandomForest final : ForestRecord {
    // Rows are predicted in parallel.
    Prediction predict(const Matrix& x) const override { return predict_forest(x, true); }

    // Model-file form (json_record.h); reading also checks that the record
    // can be used for prediction.
    static constexpr std::string_view model_type = "RandomForest";
    static const json::Fields<ForestRecord>& fields();
    void check_loaded() const { check_forest(model_type); }
};

struct TrainedExtraTrees final : ForestRecord {
    // Rows are predicted on the calling thread.
    Prediction predict(const Matrix& x) const override { return predict_forest(x, false); }

    // Model-file form (json_record.h); reading also checks that the record
    // can be used for prediction.
    static constexpr std::string_view model_type = "ExtraTrees";
    static const json::Fields<ForestRecord>& fields();
    void check_loaded() const { check_forest(model_type); }
};

}  // namespace orvex
