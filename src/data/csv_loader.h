// Loads a delimited text file with a header row as a classification or
// regression task (task id "csv").
//
// One column, named by `target`, is the target; all others are features in
// file order. A feature column stays numeric when every non-missing cell is a
// number; otherwise (or when named in `categorical`) its trimmed texts are
// label-encoded and the column becomes categorical. Missing cells (see
// `is_missing`) are NaN; a missing target fails the load.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/csv_text.h"
#include "task/task.h"

namespace orvex {

// Integer class labels go into the task as they stand, and the task keeps one
// class per label up to the largest, so the loader refuses labels above this
// rather than let one stray value demand a class table of that size.
inline constexpr std::uint64_t kMaxCsvClassLabel = kMaxClassLabel;

struct CsvLoader {
    std::string path;
    std::optional<std::string> target;
    char delimiter = ',';
    std::optional<std::uint64_t> max_rows;  // most data rows to read
    std::vector<std::string> categorical;   // columns always label-encoded

    ClassificationTask load_classif() const;
    RegressionTask load_regress() const;
};

}  // namespace orvex
