// The module-level score functions (accuracy_score, ..., logloss_score) and
// the metric-name lookup.
#include "measures.h"

#include <cstring>
#include <vector>

#include "framework/frame.h"
#include "framework/module_function.h"

namespace orvex::py {

// The caller owns the returned measure, which is never null. An unknown name ends in the
// ValueError instead of a null result.
std::unique_ptr<Measure> resolve_measure(const std::string& name) {
    std::unique_ptr<Measure> m = measure_by_name(name);
    if (!m) throw_value_error("Unknown metric: " + name);
    return m;
}

namespace {

// `other` names the second argument in the message. For example, 3 true labels and 2 predictions
// give "y_true has 3 elements but y_pred has 2".
void check_same_len(std::size_t n_true, const char* other, std::size_t n_other) {
    if (n_true != n_other)
        throw_value_error(format("length mismatch: y_true has {} elements but {} has {}", n_true, other, n_other));
}

// `y_proba` as probability rows. A C-contiguous float64 matrix is read in
// place; anything else is copied once into one flat buffer.
class ProbaInput {
public:
    // An empty input reads as zero dense rows until one of the read methods fills rows_.
    ProbaInput() = default;
    // Copying is disabled because the destructor releases view_ when held_ is set, so a copy would
    // release the same view twice. rows_ also points into this object's own storage.
    ProbaInput(const ProbaInput&) = delete;
    ProbaInput& operator=(const ProbaInput&) = delete;
    // The view is released only when read_matrix_in_place kept it.
    ~ProbaInput() {
        if (held_) PyBuffer_Release(&view_);
    }

    // A sequence of sequences of numbers. With `arg` set a failure raises
    // that argument's TypeError; without, it returns false with no error set.
    bool read_rows(PyObject* o, const char* arg) {
        // The in-place buffer path is tried first. Rows are copied only when it declines.
        if (read_matrix_in_place(o)) return true;
        // A str counts as a sequence in Python, so it is refused here explicitly. n becomes -1 for
        // non-sequences and also when PySequence_Size fails.
        const Py_ssize_t n = !PyUnicode_Check(o) && PySequence_Check(o) ? PySequence_Size(o) : -1;
        if (n < 0) {
            // Clears any error PySequence_Size may have set, so the quiet path really returns with
            // no error pending.
            PyErr_Clear();
            if (!arg) return false;
            throw_type_error(format("argument '{}': expected a sequence of probability rows", arg));
        }
        try {
            // offsets_ starts at 0, so row i spans offsets_[i] up to offsets_[i+1]. For example,
            // rows [0.8, 0.2] and [0.1, 0.5, 0.4] give offsets 0, 2, 5.
            offsets_.assign(1, 0);
            // Reserves one offset per row plus the leading zero.
            offsets_.reserve(static_cast<std::size_t>(n) + 1);
            for (Py_ssize_t i = 0; i < n; ++i) {
                // Ref::check turns a failed item fetch into PyErrSet, which the catch below
                // handles.
                Ref item = Ref::check(PySequence_GetItem(o, i));
                std::vector<double> row = to_f64_list(item.get(), arg);
                data_.insert(data_.end(), row.begin(), row.end());
                offsets_.push_back(data_.size());
            }
            // The ragged view is built only after the loop because insert may reallocate data_.
            // Its pointers stay valid as long as neither vector changes afterwards.
            rows_ = ProbaRows::ragged(data_.data(), offsets_.data(), static_cast<std::size_t>(n));
            return true;
        } catch (const PyErrSet&) {
            // With an argument name, the specific error is kept for the caller. Without one, the
            // error is cleared and the partial rows are dropped, so read_rows_or_positive can try
            // the one-dimensional reading on clean buffers.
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
        // The quiet call (null argument name) lets a failed two-dimensional reading fall through
        // to the one-dimensional one.
        if (read_rows(o, nullptr)) return;
        try {
            std::vector<double> p = to_f64_list(o, nullptr);
            // For example, p = [0.2, 0.9] gives data_ [0.8, 0.2, 0.1, 0.9], which is two rows of
            // width 2.
            data_.resize(2 * p.size());
            for (std::size_t i = 0; i < p.size(); ++i) {
                data_[2 * i] = 1.0 - p[i];
                data_[2 * i + 1] = p[i];
            }
            rows_ = ProbaRows::dense(data_.data(), p.size(), 2);
        } catch (const PyErrSet&) {
            // Whatever error the one-dimensional parse raised is replaced by a ValueError that
            // describes both accepted shapes.
            PyErr_Clear();
            throw_value_error(
                "y_proba must be one-dimensional (a list of positive-class probabilities, e.g. [0.2, 0.9]) or "
                "two-dimensional (a list of per-class probability rows, e.g. [[0.8, 0.2], [0.1, 0.9]])");
        }
    }

    // The rows point into this object or into the held buffer, so they are valid only while this
    // ProbaInput lives.
    const ProbaRows& rows() const { return rows_; }

private:
    bool read_matrix_in_place(PyObject* o) {
        // str, bytes and bytearray are kept out of the buffer path. Any other object without the
        // buffer protocol goes to the sequence path.
        if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PyObject_CheckBuffer(o)) return false;
        // PyBUF_RECORDS_RO asks for a read-only view with its format and strides, which the layout
        // check below needs.
        if (PyObject_GetBuffer(o, &view_, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            return false;
        }
        held_ = true;
        // A null format means unsigned bytes in the buffer protocol, so such a view fails the "d"
        // test.
        std::string f = view_.format ? view_.format : "B";
        // Strips a leading byte-order character ('@', '=' or '<'), so those spellings compare
        // equal to plain "d".
        if (!f.empty() && (f[0] == '@' || f[0] == '=' || f[0] == '<')) f.erase(0, 1);
        // The rows must be contiguous float64. For example, a 3 by 4 matrix needs strides of 32
        // and 8.
        const bool c_contiguous_f64 = view_.ndim == 2 && f == "d" && view_.itemsize == 8 && view_.strides[1] == 8 &&
                                      view_.strides[0] == 8 * view_.shape[1];
        if (!c_contiguous_f64) {
            // The view is released here and held_ is cleared, so the destructor does not release
            // it a second time.
            PyBuffer_Release(&view_);
            held_ = false;
            return false;
        }
        // The rows read the exporter's memory directly; the held view keeps that memory alive
        // until destruction.
        rows_ = ProbaRows::dense(static_cast<const double*>(view_.buf), static_cast<std::size_t>(view_.shape[0]),
                                 static_cast<std::size_t>(view_.shape[1]));
        return true;
    }

    Py_buffer view_{};
    // This is set only while view_ is a live view that the destructor must release.
    bool held_ = false;
    // This holds the values copied on the sequence path and the expanded [1 - p, p] rows.
    std::vector<double> data_;
    std::vector<std::size_t> offsets_;
    ProbaRows rows_ = ProbaRows::dense(nullptr, 0, 0);
};

// Applied to every probability score except log loss, whose per-row check on the true label
// already rules out empty rows.
void check_no_empty_row(const ProbaRows& rows) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows.row(i).empty()) throw_value_error("y_proba contains an empty row");
}

// A score of predicted labels against true labels.
template <double (*Score)(measure::Labels, measure::Labels)>
PyObject* label_score(PyObject* y_true, PyObject* y_pred) {
    // True labels are read as unsigned integers. Predictions are read as floats and converted to
    // labels below, so a value such as 2.0 is accepted.
    const std::vector<std::uint64_t> truth = to_u64_list(y_true, "y_true");
    const std::vector<double> pred = to_f64_list(y_pred, "y_pred");
    check_same_len(truth.size(), "y_pred", pred.size());
    std::vector<std::uint64_t> labels;
    // to_class_labels returns the index of the first value that fails, or pred.size() when every
    // value converts. For example, [0, 1, 2.5] gives 2, and the message shows 2.5.
    const std::size_t bad = measure::to_class_labels(pred, labels);
    if (bad < pred.size())
        throw_value_error(format("y_pred must contain non-negative integer class labels, got {}", pred[bad]));
    // The predicted labels go first and the true labels second.
    return PyFloat_FromDouble(Score(labels, truth));
}

// A score of probability rows against true labels. The logarithmic loss
// (`logloss`) needs rows that cover each true label and takes no
// positive-class list. (Function addresses are not compile-time constants
// in every build, so it is told, not found by comparing them.)
template <double (*Score)(measure::Labels, const ProbaRows&), bool logloss = false>
PyObject* proba_score(PyObject* y_true, PyObject* y_proba) {
    const std::vector<std::uint64_t> truth = to_u64_list(y_true, "y_true");
    // This lives in the function's frame, so `rows` stays valid until Score has returned.
    ProbaInput proba;
    if constexpr (logloss)
        proba.read_rows(y_proba, "y_proba");
    else
        proba.read_rows_or_positive(y_proba);
    const ProbaRows& rows = proba.rows();
    check_same_len(truth.size(), "y_proba", rows.size());
    if constexpr (logloss) {
        // Each true label must index into its own row. For example, label 2 against a row of width
        // 2 is refused.
        for (std::size_t i = 0; i < truth.size(); ++i)
            if (truth[i] >= rows.row(i).size())
                throw_value_error(format("y_true[{}] = {} but y_proba rows only cover {} classes", i, truth[i],
                                         rows.row(i).size()));
    } else {
        check_no_empty_row(rows);
    }
    // For AUC, every row needs an entry for each class up to the largest true label. An empty
    // y_true skips this check, because max_element would have no element to dereference.
    if (Score == measure::auc_roc && !truth.empty()) {
        // The curve of class j reads entry j of every row, for each class up
        // to the largest true label.
        const std::uint64_t largest = *std::max_element(truth.begin(), truth.end());
        // For example, labels up to 2 with a row of width 2 fail here, before the measure reads
        // past the row.
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows.row(i).size() <= largest)
                throw_value_error(format("y_true has labels up to {} but y_proba row {} only covers {} classes",
                                         largest, i, rows.row(i).size()));
    }
    return PyFloat_FromDouble(Score(truth, rows));
}

// A score of predicted values against true values.
template <double (*Score)(measure::Values, measure::Values)>
PyObject* value_score(PyObject* y_true, PyObject* y_pred) {
    const std::vector<double> truth = to_f64_list(y_true, "y_true");
    const std::vector<double> pred = to_f64_list(y_pred, "y_pred");
    check_same_len(truth.size(), "y_pred", pred.size());
    // The measure takes predictions first and actual values second. That order matters for r2 and
    // mape, where the actual values set the baseline or the divisor.
    return PyFloat_FromDouble(Score(pred, truth));
}

// Each entry pairs a Python name with one of the templates above. The two braced groups name the
// two arguments in call order, and the names match the make_* functions listed in registration.h.
const DeclaredFunction kScoreFns[] = {
    {"accuracy_score", "", label_score<measure::accuracy>, {"y_true"}, {"y_pred"}},
    {"rmse_score", "", value_score<measure::rmse>, {"y_true"}, {"y_pred"}},
    {"r2_score", "", value_score<measure::rsquared>, {"y_true"}, {"y_pred"}},
    {"mae_score", "", value_score<measure::mae>, {"y_true"}, {"y_pred"}},
    {"f1_score", "", label_score<measure::f1>, {"y_true"}, {"y_pred"}},
    {"precision_score", "", label_score<measure::precision>, {"y_true"}, {"y_pred"}},
    {"recall_score", "", label_score<measure::recall>, {"y_true"}, {"y_pred"}},
    {"auc_roc_score",
     "Area under the ROC curve (for more than two classes, one class against the\n"
     "rest, averaged over the classes present in `y_true`). `y_proba` is either\n"
     "two-dimensional (per-class probabilities per sample) or one-dimensional\n"
     "(the probability of the positive class per sample).",
     proba_score<measure::auc_roc>, {"y_true"}, {"y_proba"}},
    {"balanced_accuracy_score", "", label_score<measure::balanced_accuracy>, {"y_true"}, {"y_pred"}},
    {"cohens_kappa_score", "", label_score<measure::cohens_kappa>, {"y_true"}, {"y_pred"}},
    {"mcc_score", "", label_score<measure::mcc>, {"y_true"}, {"y_pred"}},
    {"brier_score",
     "Brier score (lower is better): the mean over samples of the squared distance\n"
     "between the probability row and the one-hot true label. `y_proba` is\n"
     "two-dimensional (per-class probability rows) or, for two classes,\n"
     "one-dimensional (the probability of the positive class per sample).",
     proba_score<measure::brier>, {"y_true"}, {"y_proba"}},
    {"mape_score",
     "Mean absolute percentage error (lower is better), as a fraction. Actual\n"
     "values equal to zero are skipped: they add nothing to the sum but still\n"
     "count in the mean.",
     value_score<measure::mape>, {"y_true"}, {"y_pred"}},
    {"logloss_score",
     "Logarithmic loss (lower is better) of per-class probability rows against\n"
     "the true labels. Probabilities are clamped to [1e-15, 1-1e-15] before the\n"
     "logarithm.",
     proba_score<measure::logloss, true>, {"y_true"}, {"y_proba"}},
};

}  // namespace

}  // namespace orvex::py
