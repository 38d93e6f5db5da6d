// The module-level score functions (accuracy_score, ..., logloss_score) and
// the metric-name lookup.
#include "measures.h"

#include <cstring>
#include <vector>

#include "frame.h"
#include "registration.h"

namespace orvex::py {

std::unique_ptr<Measure> resolve_measure(const std::string& name) {
    std::unique_ptr<Measure> m = measure_by_name(name);
    if (!m) throw_value_error("Unknown metric: " + name);
    return m;
}

namespace {

void check_same_len(std::size_t n_true, const char* other, std::size_t n_other) {
    if (n_true != n_other)
        throw_value_error(format("length mismatch: y_true has {} elements but {} has {}", n_true, other, n_other));
}

// `y_proba` as probability rows. A C-contiguous float64 matrix is read in
// place; anything else is copied once into one flat buffer.
class ProbaInput {
public:
    ProbaInput() = default;
    ProbaInput(const ProbaInput&) = delete;
    ProbaInput& operator=(const ProbaInput&) = delete;
    ~ProbaInput() {
        if (held_) PyBuffer_Release(&view_);
    }

    // A sequence of sequences of numbers. With `arg` set a failure raises
    // that argument's TypeError; without, it returns false with no error set.
    bool read_rows(PyObject* o, const char* arg) {
        if (read_matrix_in_place(o)) return true;
        const Py_ssize_t n = !PyUnicode_Check(o) && PySequence_Check(o) ? PySequence_Size(o) : -1;
        if (n < 0) {
            PyErr_Clear();
            if (!arg) return false;
            throw_type_error(format("argument '{}': expected a sequence of probability rows", arg));
        }
        try {
            offsets_.assign(1, 0);
            offsets_.reserve(static_cast<std::size_t>(n) + 1);
            for (Py_ssize_t i = 0; i < n; ++i) {
                Ref item = Ref::check(PySequence_GetItem(o, i));
                std::vector<double> row = to_f64_list(item.get(), arg);
                data_.insert(data_.end(), row.begin(), row.end());
                offsets_.push_back(data_.size());
            }
            rows_ = ProbaRows::ragged(data_.data(), offsets_.data(), static_cast<std::size_t>(n));
            return true;
        } catch (const PyErrSet&) {
            if (arg) throw;
            PyErr_Clear();
            data_.clear();
            offsets_.clear();
            return false;
        }
    }

    // Two-dimensional rows, or one-dimensional positive-class probabilities
    // p turned into the rows [1 - p, p].
    void read_rows_or_positive(PyObject* o) {
        if (read_rows(o, nullptr)) return;
        try {
            std::vector<double> p = to_f64_list(o, nullptr);
            data_.resize(2 * p.size());
            for (std::size_t i = 0; i < p.size(); ++i) {
                data_[2 * i] = 1.0 - p[i];
                data_[2 * i + 1] = p[i];
            }
            rows_ = ProbaRows::dense(data_.data(), p.size(), 2);
        } catch (const PyErrSet&) {
            PyErr_Clear();
            throw_value_error(
                "y_proba must be one-dimensional (a list of positive-class probabilities, e.g. [0.2, 0.9]) or "
                "two-dimensional (a list of per-class probability rows, e.g. [[0.8, 0.2], [0.1, 0.9]])");
        }
    }

    const ProbaRows& rows() const { return rows_; }

private:
    bool read_matrix_in_place(PyObject* o) {
        if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PyObject_CheckBuffer(o)) return false;
        if (PyObject_GetBuffer(o, &view_, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            return false;
        }
        held_ = true;
        std::string f = view_.format ? view_.format : "B";
        if (!f.empty() && (f[0] == '@' || f[0] == '=' || f[0] == '<')) f.erase(0, 1);
        const bool c_contiguous_f64 = view_.ndim == 2 && f == "d" && view_.itemsize == 8 && view_.strides[1] == 8 &&
                                      view_.strides[0] == 8 * view_.shape[1];
        if (!c_contiguous_f64) {
            PyBuffer_Release(&view_);
            held_ = false;
            return false;
        }
        rows_ = ProbaRows::dense(static_cast<const double*>(view_.buf), static_cast<std::size_t>(view_.shape[0]),
                                 static_cast<std::size_t>(view_.shape[1]));
        return true;
    }

    Py_buffer view_{};
    bool held_ = false;
    std::vector<double> data_;
    std::vector<std::size_t> offsets_;
    ProbaRows rows_ = ProbaRows::dense(nullptr, 0, 0);
};

void check_no_empty_row(const ProbaRows& rows) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows.row(i).empty()) throw_value_error("y_proba contains an empty row");
}

enum class Kind { Labels, Proba, LogLoss, Values };

struct ScoreFn {
    const char* name;
    const char* doc;
    Kind kind;
    double (*labels)(measure::Labels, measure::Labels) = nullptr;
    double (*proba)(measure::Labels, const ProbaRows&) = nullptr;
    double (*values)(measure::Values, measure::Values) = nullptr;
};

double score_labels(const ScoreFn& fn, PyObject* y_true, PyObject* y_pred) {
    const std::vector<std::uint64_t> truth = to_u64_list(y_true, "y_true");
    const std::vector<double> pred = to_f64_list(y_pred, "y_pred");
    check_same_len(truth.size(), "y_pred", pred.size());
    std::vector<std::uint64_t> labels;
    const std::size_t bad = measure::to_class_labels(pred, labels);
    if (bad < pred.size())
        throw_value_error(format("y_pred must contain non-negative integer class labels, got {}", pred[bad]));
    return fn.labels(labels, truth);
}

double score_proba(const ScoreFn& fn, PyObject* y_true, PyObject* y_proba) {
    const std::vector<std::uint64_t> truth = to_u64_list(y_true, "y_true");
    ProbaInput proba;
    if (fn.kind == Kind::LogLoss) {
        proba.read_rows(y_proba, "y_proba");
    } else {
        proba.read_rows_or_positive(y_proba);
    }
    const ProbaRows& rows = proba.rows();
    check_same_len(truth.size(), "y_proba", rows.size());
    if (fn.kind == Kind::LogLoss) {
        for (std::size_t i = 0; i < truth.size(); ++i)
            if (truth[i] >= rows.row(i).size())
                throw_value_error(format("y_true[{}] = {} but y_proba rows only cover {} classes", i, truth[i],
                                         rows.row(i).size()));
    } else {
        check_no_empty_row(rows);
    }
    if (fn.proba == measure::auc_roc && !truth.empty()) {
        // The curve of class j reads entry j of every row, for each class up
        // to the largest true label.
        const std::uint64_t largest = *std::max_element(truth.begin(), truth.end());
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows.row(i).size() <= largest)
                throw_value_error(format("y_true has labels up to {} but y_proba row {} only covers {} classes",
                                         largest, i, rows.row(i).size()));
    }
    return fn.proba(truth, rows);
}

double score_values(const ScoreFn& fn, PyObject* y_true, PyObject* y_pred) {
    const std::vector<double> truth = to_f64_list(y_true, "y_true");
    const std::vector<double> pred = to_f64_list(y_pred, "y_pred");
    check_same_len(truth.size(), "y_pred", pred.size());
    return fn.values(pred, truth);
}

const ScoreFn kScoreFns[] = {
    {"accuracy_score", "accuracy_score(y_true, y_pred)\n--\n\n", Kind::Labels, measure::accuracy},
    {"rmse_score", "rmse_score(y_true, y_pred)\n--\n\n", Kind::Values, nullptr, nullptr, measure::rmse},
    {"r2_score", "r2_score(y_true, y_pred)\n--\n\n", Kind::Values, nullptr, nullptr, measure::rsquared},
    {"mae_score", "mae_score(y_true, y_pred)\n--\n\n", Kind::Values, nullptr, nullptr, measure::mae},
    {"f1_score", "f1_score(y_true, y_pred)\n--\n\n", Kind::Labels, measure::f1},
    {"precision_score", "precision_score(y_true, y_pred)\n--\n\n", Kind::Labels, measure::precision},
    {"recall_score", "recall_score(y_true, y_pred)\n--\n\n", Kind::Labels, measure::recall},
    {"auc_roc_score",
     "auc_roc_score(y_true, y_proba)\n--\n\n"
     "Area under the ROC curve (for more than two classes, one class against the\n"
     "rest, averaged over the classes present in `y_true`). `y_proba` is either\n"
     "two-dimensional (per-class probabilities per sample) or one-dimensional\n"
     "(the probability of the positive class per sample).",
     Kind::Proba, nullptr, measure::auc_roc},
    {"balanced_accuracy_score", "balanced_accuracy_score(y_true, y_pred)\n--\n\n", Kind::Labels,
     measure::balanced_accuracy},
    {"cohens_kappa_score", "cohens_kappa_score(y_true, y_pred)\n--\n\n", Kind::Labels, measure::cohens_kappa},
    {"mcc_score", "mcc_score(y_true, y_pred)\n--\n\n", Kind::Labels, measure::mcc},
    {"brier_score",
     "brier_score(y_true, y_proba)\n--\n\n"
     "Brier score (lower is better): the mean over samples of the squared distance\n"
     "between the probability row and the one-hot true label. `y_proba` is\n"
     "two-dimensional (per-class probability rows) or, for two classes,\n"
     "one-dimensional (the probability of the positive class per sample).",
     Kind::Proba, nullptr, measure::brier},
    {"mape_score",
     "mape_score(y_true, y_pred)\n--\n\n"
     "Mean absolute percentage error (lower is better), as a fraction. Actual\n"
     "values equal to zero are skipped: they add nothing to the sum but still\n"
     "count in the mean.",
     Kind::Values, nullptr, nullptr, measure::mape},
    {"logloss_score",
     "logloss_score(y_true, y_proba)\n--\n\n"
     "Logarithmic loss (lower is better) of per-class probability rows against\n"
     "the true labels. Probabilities are clamped to [1e-15, 1-1e-15] before the\n"
     "logarithm.",
     Kind::LogLoss, nullptr, measure::logloss},
};
constexpr std::size_t kNumScoreFns = sizeof(kScoreFns) / sizeof(kScoreFns[0]);

template <std::size_t I>
PyObject* score_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const ScoreFn& fn = kScoreFns[I];
        const bool proba = fn.kind == Kind::Proba || fn.kind == Kind::LogLoss;
        PyObject* a[2];
        parse_args(fn.name, {"y_true", proba ? "y_proba" : "y_pred"}, 2, args, kwargs, a);
        double s = 0.0;
        switch (fn.kind) {
        case Kind::Labels: s = score_labels(fn, a[0], a[1]); break;
        case Kind::Proba:
        case Kind::LogLoss: s = score_proba(fn, a[0], a[1]); break;
        case Kind::Values: s = score_values(fn, a[0], a[1]); break;
        }
        return PyFloat_FromDouble(s);
    });
}

using KwFn = PyObject* (*)(PyObject*, PyObject*, PyObject*);

template <std::size_t... I>
std::vector<PyMethodDef> make_defs(std::index_sequence<I...>) {
    return {PyMethodDef{kScoreFns[I].name,
                        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(static_cast<KwFn>(&score_entry<I>))),
                        METH_VARARGS | METH_KEYWORDS, kScoreFns[I].doc}...};
}

PyObject* make_score_function(const char* name, PyObject* module) {
    // Method definitions must outlive the function objects: kept for the
    // process, like the module.
    static std::vector<PyMethodDef> defs = make_defs(std::make_index_sequence<kNumScoreFns>{});
    for (PyMethodDef& d : defs)
        if (std::strcmp(d.ml_name, name) == 0) return make_function(&d, module);
    precondition_failed(std::string("no score function named ") + name);
}

// Each score function claims its slot under its own name.
const bool kScoreItems = [] {
    for (std::size_t i = 0; i < kNumScoreFns; ++i) {
        const char* name = kScoreFns[i].name;
        ModuleItem(name, [name](PyObject* module) { return make_score_function(name, module); });
    }
    return true;
}();

}  // namespace

}  // namespace orvex::py
