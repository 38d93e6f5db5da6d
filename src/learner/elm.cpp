#include "learner/elm.h"

#include <cmath>
#include <limits>

#include "cancel.h"
#include "kernels/rules.h"
#include "learner/linear/solver.h"
#include "random.h"
#include "vector_clones.h"

namespace orvex {

namespace {

// Deviations below this are treated as a constant column.
constexpr double kMinStd = 1e-12;
// Floor of the softmax divisor, so that a row whose outputs all underflow
// still divides by a positive number.
constexpr double kMinSoftmaxSum = 1e-300;
// About how many multiply-adds run between two cancellation points of the
// loops over rows.
constexpr std::size_t kWorkPerPoint = std::size_t{1} << 22;

constexpr std::string_view kActivationNames[] = {"Sigmoid", "Tanh", "Relu"};

// Calls f with the activation as a function object, so that the loops over
// hidden units are specialised per activation.
template <class F>
decltype(auto) with_activation(Activation a, F&& f) {
    switch (a) {
    case Activation::Tanh:
        return f([](double z) { return std::tanh(z); });
    case Activation::Relu:
        return f([](double z) { return z > 0 ? z : 0.0; });
    case Activation::Sigmoid:
        break;
    }
    return f([](double z) { return 1.0 / (std::exp(-z) + 1.0); });
}

// z (n x h) = x (n x d) w (d x h), every entry summed over the inner index
// in order from +0. Four inner indices are added per pass over a row of z,
// one after another, so the sums come out as a plain loop gives them.
ORVEX_AVX2_CLONES void multiply(const double* x, std::size_t n, std::size_t d,
                                                                const double* w, std::size_t h, double* z) {
    for (std::size_t i = 0; i < n; ++i, x += d, z += h) {
        std::fill(z, z + h, 0.0);
        std::size_t j = 0;
        for (; j + 4 <= d; j += 4) {
            const double x0 = x[j], x1 = x[j + 1], x2 = x[j + 2], x3 = x[j + 3];
            const double *w0 = w + j * h, *w1 = w0 + h, *w2 = w1 + h, *w3 = w2 + h;
            for (std::size_t l = 0; l < h; ++l) z[l] = (((z[l] + x0 * w0[l]) + x1 * w1[l]) + x2 * w2[l]) + x3 * w3[l];
        }
        for (; j < d; ++j) {
            const double xj = x[j];
            const double* wj = w + j * h;
            for (std::size_t l = 0; l < h; ++l) z[l] += xj * wj[l];
        }
    }
}

// a (nh x nh, upper triangle only) += L' H and b (nh x c) += L' T, where row i
// of L is row i of H times w_i (or row i of H itself without weights): sums
// over the rows in order, four rows added per pass over a row of a or b.
// `scratch` holds 4 nh values.
ORVEX_AVX2_CLONES void accumulate_normal_equations(
    const double* h, const double* w, const double* t, std::size_t n, std::size_t nh, std::size_t c, double* a,
    double* b, double* scratch) {
    const double* left[4];
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const double *r0 = h + i * nh, *r1 = r0 + nh, *r2 = r1 + nh, *r3 = r2 + nh;
        const double *t0 = t + i * c, *t1 = t0 + c, *t2 = t1 + c, *t3 = t2 + c;
        for (std::size_t s = 0; s < 4; ++s) {
            left[s] = h + (i + s) * nh;
            if (!w) continue;
            for (std::size_t k = 0; k < nh; ++k) scratch[s * nh + k] = left[s][k] * w[i + s];
            left[s] = scratch + s * nh;
        }
        for (std::size_t k = 0; k < nh; ++k) {
            const double l0 = left[0][k], l1 = left[1][k], l2 = left[2][k], l3 = left[3][k];
            double* ak = a + k * nh;
            for (std::size_t l = k; l < nh; ++l)
                ak[l] = (((ak[l] + l0 * r0[l]) + l1 * r1[l]) + l2 * r2[l]) + l3 * r3[l];
            double* bk = b + k * c;
            for (std::size_t r = 0; r < c; ++r) bk[r] = (((bk[r] + l0 * t0[r]) + l1 * t1[r]) + l2 * t2[r]) + l3 * t3[r];
        }
    }
    for (; i < n; ++i) {
        const double* ri = h + i * nh;
        const double* ti = t + i * c;
        for (std::size_t k = 0; k < nh; ++k) {
            const double lk = w ? ri[k] * w[i] : ri[k];
            double* ak = a + k * nh;
            for (std::size_t l = k; l < nh; ++l) ak[l] += lk * ri[l];
            double* bk = b + k * c;
            for (std::size_t r = 0; r < c; ++r) bk[r] += lk * ti[r];
        }
    }
}

// Adds the biases and applies the activation to `rows` rows of h values in
// place.
template <class Act>
void activate_rows(Act act, const double* bias, double* z, std::size_t rows, std::size_t h) {
    for (std::size_t i = 0; i < rows; ++i, z += h)
        for (std::size_t l = 0; l < h; ++l) z[l] = act(z[l] + bias[l]);
}

// z (rows x h) = activation(x w + b) for `rows` rows of x (d values each).
// Out of line: beside the cancellation point of the loop that calls it, the
// compiler kept this work's values less well (a one-row prediction took 3%
// longer).
__attribute__((noinline)) void hidden_rows(Activation activation, const double* x, std::size_t rows, std::size_t d,
                                           const double* w, std::size_t h, const double* b, double* z) {
    multiply(x, rows, d, w, h, z);
    with_activation(activation, [&](auto act) { activate_rows(act, b, z, rows, h); });
}

// Rows per stretch between two cancellation points when each of `n` rows
// takes `per_row` multiply-adds: all n when they are little work (found
// without a division, which would cost a one-row prediction more than its
// arithmetic), else a multiple of `whole` rows, at least one.
std::size_t rows_per_point(std::size_t n, std::size_t per_row, std::size_t whole) {
    std::size_t total = 0;
    if (!__builtin_mul_overflow(n, per_row, &total) && total <= kWorkPerPoint) return std::max<std::size_t>(n, 1);
    const std::size_t rows = kWorkPerPoint / std::max<std::size_t>(per_row, 1) / whole * whole;
    return std::max(rows, whole);
}

std::vector<double> deviations(const Matrix& x, const std::vector<double>& mean, const std::vector<double>* w,
                               double total) {
    const std::size_t n = x.rows(), d = x.cols();
    std::vector<double> sq(d, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double* row = x.row(i);
        for (std::size_t j = 0; j < d; ++j) {
            const double dev = row[j] - mean[j];
            sq[j] += w ? dev * dev * (*w)[i] : dev * dev;
        }
    }
    for (double& s : sq) {
        s = std::sqrt(s / total);
        if (s < kMinStd) s = 1.0;
    }
    return sq;
}

std::tuple<Matrix, std::vector<double>, std::vector<double>> standardize(const Matrix& x,
                                                                         const std::vector<double>* w) {
    const std::size_t n = x.rows(), d = x.cols();
    double total = 0;
    if (w)
        for (double v : *w) total += v;
    else
        total = static_cast<double>(n);
    std::vector<double> mean(d, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double* row = x.row(i);
        for (std::size_t j = 0; j < d; ++j) mean[j] += w ? row[j] * (*w)[i] : row[j];
    }
    for (double& m : mean) m /= total;
    std::vector<double> sd = deviations(x, mean, w, total);
    Matrix z = standardize_apply(x, mean, sd);
    return {std::move(z), std::move(mean), std::move(sd)};
}

}  // namespace

std::tuple<Matrix, std::vector<double>, std::vector<double>> standardize_fit(const Matrix& x) {
    return standardize(x, nullptr);
}

std::tuple<Matrix, std::vector<double>, std::vector<double>> standardize_fit_weighted(const Matrix& x,
                                                                                      const std::vector<double>& w) {
    ORVEX_REQUIRE(w.size() == x.rows(), "standardize_fit_weighted: one weight per row is required");
    return standardize(x, &w);
}

Matrix standardize_apply(const Matrix& x, const std::vector<double>& mean, const std::vector<double>& std) {
    ORVEX_REQUIRE(mean.size() == x.cols() && std.size() == x.cols(), "standardize_apply: one mean and deviation per column");
    Matrix out = x;
    const std::size_t n = x.rows(), d = x.cols();
    for (std::size_t i = 0; i < n; ++i) {
        double* row = out.row(i);
        for (std::size_t j = 0; j < d; ++j) row[j] = (row[j] - mean[j]) / std[j];
    }
    return out;
}

std::pair<Matrix, std::vector<double>> ExtremeLearningMachine::random_hidden_layer(std::uint64_t n_hidden,
                                                                                  std::uint64_t seed,
                                                                                  std::size_t n_features) {
    Rng rng(seed);
    Matrix w(n_features, n_hidden, std::vector<double>(checked_product(n_features, n_hidden)));
    for (double& v : w.data()) v = rng.uniform(-1.0, 1.0);
    std::vector<double> b(n_hidden);
    for (double& v : b) v = rng.uniform(-1.0, 1.0);
    return {std::move(w), std::move(b)};
}

Matrix ExtremeLearningMachine::hidden_output(Activation activation, const Matrix& x, const Matrix& w,
                                             const double* b) {
    ORVEX_REQUIRE(w.rows() == x.cols(), "hidden_output: W needs one row per feature");
    const std::size_t n = x.rows(), d = x.cols(), h = w.cols();
    Matrix out(n, h, std::vector<double>(checked_product(n, h)));
    // Rows are independent: a stretch at a time gives the same values.
    const std::size_t stretch = rows_per_point(n, checked_product(h, d + 1), 1);
    for (std::size_t i0 = 0; i0 < n; i0 += stretch) {
        if (i0 != 0) cancel_point();
        const std::size_t rows = std::min(stretch, n - i0);
        hidden_rows(activation, x.row(i0), rows, d, w.data().data(), h, b, out.row(i0));
    }
    return out;
}

Matrix ExtremeLearningMachine::solve_output_weights(const Matrix& h, const Matrix& t, const std::vector<double>* weights,
                                                    double regularization) {
    const std::size_t n = h.rows(), nh = h.cols(), c = t.cols();
    ORVEX_REQUIRE(t.rows() == n && (!weights || weights->size() == n), "solve_output_weights: one row of H, T and w each");
    // A = H' diag(w) H and B = H' diag(w) T, summed over the rows in order.
    // A is symmetric: its upper triangle is formed and mirrored.
    std::vector<double> a(checked_product(nh, nh), 0.0), bt(checked_product(nh, c), 0.0), scratch(checked_product(4, nh));
    // The rows go in stretches of whole passes of four, so that every sum
    // takes its terms as one call over all the rows would.
    const std::size_t stretch = rows_per_point(n, checked_product(nh, nh / 2 + 1 + c), 4);
    for (std::size_t i0 = 0; i0 < n; i0 += stretch) {
        if (i0 != 0) cancel_point();
        accumulate_normal_equations(h.row(i0), weights ? weights->data() + i0 : nullptr, t.row(i0),
                                    std::min(stretch, n - i0), nh, c, a.data(), bt.data(), scratch.data());
    }
    for (std::size_t k = 0; k < nh; ++k)
        for (std::size_t l = k + 1; l < nh; ++l) a[l * nh + k] = a[k * nh + l];
    for (std::size_t k = 0; k < nh; ++k) a[k * nh + k] += regularization;
    // One elimination serves every output column; each column comes out as a
    // separate solve of it would give.
    std::optional<std::vector<double>> beta = solve_linear_system(a, bt, nh, c);
    if (!beta) raise(OrvexError::numerical("singular system solving ELM output weights -- try increasing regularization"));
    return Matrix(nh, c, std::move(*beta));
}

std::unique_ptr<TrainedModel> ExtremeLearningMachine::train(const Task& task, Matrix targets, bool is_classifier) const {
    auto [xs, mean, sd] = task.weights ? standardize_fit_weighted(task.x, *task.weights) : standardize_fit(task.x);
    auto [w, b] = random_hidden_layer(config.n_hidden, config.seed, task.n_cols());
    const Matrix h = hidden_output(config.activation, xs, w, b.data());
    Matrix beta = solve_output_weights(h, targets, task.weights ? &*task.weights : nullptr, config.regularization);
    require_finite_fit(mean, "feature scales", task);
    require_finite_fit(sd, "feature scales", task);
    require_finite_fit(beta.data(), "output weights", task);
    auto rec = std::make_unique<TrainedELM>();
    rec->input_weights = std::move(w);
    rec->biases = json::NdArray{{b.size()}, std::move(b)};
    rec->output_weights = std::move(beta);
    rec->activation = config.activation;
    rec->is_classifier = is_classifier;
    rec->n_features = task.n_cols();
    rec->feature_mean = json::NdArray{{mean.size()}, std::move(mean)};
    rec->feature_std = json::NdArray{{sd.size()}, std::move(sd)};
    return rec;
}

namespace {

void check_training(const Task& task, const ExtremeLearningMachine::Config& c) {
    if (c.n_hidden == 0)
        raise_invalid(
            "elm n_hidden must be at least 1 (got 0): with no hidden units there is nothing to regress the outputs on");
    check_domains(c);
    check_no_nan(task.x);
}

}  // namespace

std::unique_ptr<TrainedModel> ExtremeLearningMachine::train_classif(const ClassificationTask& task) {
    check_training(task, config);
    // One-hot targets over every class the task names.
    const std::size_t k = task.n_classes();
    Matrix t(task.n_rows(), k, std::vector<double>(checked_product(task.n_rows(), k), 0.0));
    for (std::size_t i = 0; i < task.n_rows(); ++i) t(i, task.y[i]) = 1.0;
    return train(task, std::move(t), true);
}

std::unique_ptr<TrainedModel> ExtremeLearningMachine::train_regress(const RegressionTask& task) {
    check_training(task, config);
    return train(task, Matrix(task.n_rows(), 1, task.y), false);
}

LearnerProperties ExtremeLearningMachine::properties() const {
    // classification, regression, weights, proba, NaN, categorical, importance, serializable
    return {true, true, true, true, false, false, false, true};
}

Prediction TrainedELM::predict(const Matrix& x) const {
    if (x.cols() != n_features) raise(OrvexError::dimension_mismatch(n_features, x.cols()));
    if (auto why = inconsistency()) raise_invalid("inconsistent ExtremeLearningMachine model: " + *why);
    const Matrix xs = standardize_apply(x, feature_mean.data, feature_std.data);
    const Matrix h = ExtremeLearningMachine::hidden_output(activation, xs, input_weights, biases.data.data());
    const std::size_t n = x.rows(), nh = h.cols(), c = output_weights.cols();
    std::vector<double> o(checked_product(n, c));
    multiply(h.data().data(), n, nh, output_weights.data().data(), c, o.data());
    if (!is_classifier) {
        RegressionPrediction out;
        out.values.resize(n);
        for (std::size_t i = 0; i < n; ++i) out.values[i] = o[i * c];
        return out;
    }
    ClassificationPrediction out;
    out.labels.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        double* p = o.data() + i * c;
        softmax_into(p, c, p, kMinSoftmaxSum);
        out.labels[i] = argmax_not_below(p, c);
    }
    ProbabilityMatrix proba;
    proba.rows = n;
    proba.cols = c;
    proba.data = std::move(o);
    out.probabilities = std::move(proba);
    return out;
}

std::optional<std::string> TrainedELM::inconsistency() const {
    const std::size_t nh = input_weights.cols();
    if (input_weights.rows() != n_features)
        return format("input_weights has {} rows for {} features", input_weights.rows(), n_features);
    if (biases.dim.size() != 1 || biases.data.size() != nh)
        return format("biases must be a vector of {} values, one per hidden unit", nh);
    if (output_weights.rows() != nh || output_weights.cols() == 0)
        return format("output_weights is {} x {}; {} rows and at least one column are required", output_weights.rows(),
                      output_weights.cols(), nh);
    for (const json::NdArray* v : {&feature_mean, &feature_std})
        if (v->dim.size() != 1 || v->data.size() != n_features)
            return format("feature_mean and feature_std must be vectors of {} values", n_features);
    return std::nullopt;
}

void write_value(json::Writer& w, Activation a) { json::write_unit_variant(w, kActivationNames[static_cast<int>(a)]); }

void read_value(json::Value v, Activation& out) {
    const json::VariantRef r = json::read_variant(v, kActivationNames);
    json::expect_unit(r);
    out = static_cast<Activation>(r.index);
}

const json::Fields<TrainedELM>& TrainedELM::fields() {
    static const auto f = json::record<TrainedELM>(
        "struct TrainedELM", json::field("input_weights", &TrainedELM::input_weights),
        json::field("biases", &TrainedELM::biases), json::field("output_weights", &TrainedELM::output_weights),
        json::field("activation", &TrainedELM::activation), json::field("is_classifier", &TrainedELM::is_classifier),
        json::field("n_features", &TrainedELM::n_features), json::field("feature_mean", &TrainedELM::feature_mean),
        json::field("feature_std", &TrainedELM::feature_std));
    return f;
}

}  // namespace orvex
