// The CsvLoader class: stores its five arguments; each load reads the file
// anew with the interpreter lock released.
#include <optional>
#include <string>
#include <vector>

#include "data/csv_loader.h"
#include "framework/frame.h"
#include "framework/tool_class.h"

namespace orvex::py {
namespace {

// The columns to label-encode, named in the argument's own refusal.
struct ColumnNames {
    std::vector<std::string> names;
};

}  // namespace

template <>
struct ParamCodec<ColumnNames> {
    static ColumnNames from(PyObject* o, const char* arg) {
        return {to_str_list(o, arg, "a sequence of column names (str), such as a list")};
    }
    static PyObject* to(const ColumnNames& v) { return py_list_of_str(v.names); }
};

namespace {

// The arguments as given; the delimiter is checked to be one ASCII character
// and becomes the loader's `char` at each load.
struct CsvArgs {
    std::string path, target, delimiter = ",";
    std::optional<std::uint64_t> max_rows;
    std::optional<ColumnNames> categorical;

    CsvLoader loader() const {
        CsvLoader cfg;
        cfg.path = path;
        cfg.target = target;
        cfg.delimiter = delimiter[0];
        cfg.max_rows = max_rows;
        if (categorical) cfg.categorical = categorical->names;
        return cfg;
    }
};

void refuse_bad_delimiter(const std::string& delimiter) {
    if (delimiter.size() != 1 || static_cast<unsigned char>(delimiter[0]) >= 0x80)
        throw_value_error("delimiter must be a single ASCII character");
}

template <class Task>
PyObject* result_tuple(Task& task, PyObject* y) {
    Ref ry(y);
    const std::size_t rows = task.x.rows(), cols = task.x.cols();
    Ref x(new_f64_array2(std::move(task.x).release(), rows, cols));
    Ref names(py_list_of_str(task.feature_names));
    return Ref::check(PyTuple_Pack(3, x.get(), ry.get(), names.get())).release();
}

PyObject* load_classif(const CsvArgs& args) {
    ClassificationTask task = without_gil([&] { return args.loader().load_classif(); });
    // Labels never exceed the loader's class-label limit, so they fit.
    std::vector<std::int64_t> y(task.y.begin(), task.y.end());
    return result_tuple(task, new_i64_array1(std::move(y)));
}

PyObject* load_regress(const CsvArgs& args) {
    RegressionTask task = without_gil([&] { return args.loader().load_regress(); });
    return result_tuple(task, new_f64_array1(std::move(task.y)));
}

const DeclaredTool kCsvLoader{
    ToolClass<CsvArgs>("CsvLoader")
        .param("path", &CsvArgs::path, required)
        .param("target", &CsvArgs::target, required)
        .param("delimiter", &CsvArgs::delimiter, ",", refuse_bad_delimiter)
        .param("max_rows", &CsvArgs::max_rows, std::nullopt)
        .param("categorical", &CsvArgs::categorical, std::nullopt)
        .signature("(path, target, delimiter=..., max_rows=None, categorical=None)")
        .method("load_classif",
                "Load as a classification task. Returns `(x, y, feature_names)` where\n`y` is integer class labels.",
                load_classif)
        .method("load_regress",
                "Load as a regression task. Returns `(x, y, feature_names)` where `y`\nis continuous values.",
                load_regress)};

}  // namespace
}  // namespace orvex::py
