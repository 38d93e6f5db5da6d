/*
 * Turns an ObjectiveSpec into an Objective that supplies starting scores, per-row gradients and
 * hessians, a mean loss, and the mapping from raw scores to predictions. Losses with one score per
 * row are small structs whose link, gradient, descent, hessian and loss a PointwiseObjective
 * template calls row by row, so the loss choice is made at compile time. SoftmaxObjective keeps k
 * scores per row, reads them row-major (row i, class c at i*k + c) and writes gradients and
 * hessians class-major (c*n + i). Weights, when given, hold one entry per row and are multiplied
 * into gradients and hessians after the unweighted values are filled. make_objective rejects
 * parameters out of range before any objective exists.
 */
#include "learner/objective.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "error.h"
#include "kernels/rules.h"
#include "kernels/exp_block.h"

namespace orvex {

namespace {

// The least weight total a weighted mean loss divides by.
constexpr double kMinLossWeight = 1e-12;

void require_weights_fit(std::span<const double> w, std::size_t n) {
    // An empty span means unweighted; any other length must match the row count.
    ORVEX_REQUIRE(w.empty() || w.size() == n, "objective: one weight per row expected");
}

// Mean of the values, weighted when the weights sum above 0.
double start_mean(std::span<const double> y, std::span<const double> w) {
    // With y [1, 3] and w [1, 3], swy is 10 and sw 4, giving 2.5. Weights summing to 0 or less
    // fall through to the plain mean.
    require_weights_fit(w, y.size());
    if (!w.empty()) {
        double swy = 0, sw = 0;
        for (std::size_t i = 0; i < w.size(); ++i) {
            swy += w[i] * y[i];
            sw += w[i];
        }
        if (sw > 0) return swy / sw;
    }
    double sum = 0;
    for (double v : y) sum += v;
    return sum / static_cast<double>(y.size());
}

// Per-row pieces of a loss with one score per row. `link` maps the raw score
// to what the other three read (the score itself, a probability, a mean).
struct SquaredErrorLoss {
    using Target = double;
    // Reported through unit_hessian(), so callers can rely on a hessian of 1 for every row.
    static constexpr bool kUnitHessian = true;
    double link(double f) const { return f; }
    double gradient(double f, double y) const { return f - y; }
    // descent is the negated gradient, the direction the score should move.
    double descent(double f, double y) const { return y - f; }
    double hessian(double) const { return 1.0; }
    double loss(double f, double y) const { return (f - y) * (f - y); }
};

struct HuberLoss {
    using Target = double;
    static constexpr bool kUnitHessian = true;
    double delta;
    // Clamped to [-delta, delta]; a NaN difference stays NaN.
    double clamp(double r) const { return r < -delta ? -delta : (r > delta ? delta : r); }
    double link(double f) const { return f; }
    double gradient(double f, double y) const { return clamp(f - y); }
    double descent(double f, double y) const { return clamp(y - f); }
    double hessian(double) const { return 1.0; }
    // A residual of exactly delta takes the quadratic branch.
    double loss(double f, double y) const {
        const double r = std::abs(f - y);
        // With delta 1, a residual of 3 gives 1 * (3 - 0.5) = 2.5, and 0.5 gives 0.125.
        return r <= delta ? r * r / 2 : delta * (r - delta / 2);
    }
};

struct PoissonLoss {
    using Target = double;
    static constexpr bool kUnitHessian = false;
    // The score is the log of the mean, so gradient and hessian receive the mean mu from
    // capped_exp rather than the raw score.
    double link(double f) const { return capped_exp(f); }
    double gradient(double mu, double y) const { return mu - y; }
    double descent(double mu, double y) const { return y - mu; }
    // The floor keeps a mean near 0 from giving a hessian of 0.
    double hessian(double mu) const { return std::max(mu, kHessianFloor); }
    // The loss leaves out the term that depends only on y, which does not change the gradient.
    double loss(double f, double y) const { return capped_exp(f) - y * f; }
};

// The pinball loss has no curvature; its hessian is taken as 1. A target on
// its score counts as below it, so the descent pushes the score down.
struct PinballLoss {
    using Target = double;
    static constexpr bool kUnitHessian = true;
    double q;
    double link(double f) const { return f; }
    // With q 0.9, a target above the score gives gradient -0.9 and descent 0.9; a target at or
    // below it gives gradient 0.1 and descent -0.1.
    double gradient(double f, double y) const { return y > f ? -q : 1.0 - q; }
    double descent(double f, double y) const { return y > f ? q : -(1.0 - q); }
    double hessian(double) const { return 1.0; }
    double loss(double f, double y) const { return y > f ? q * (y - f) : (1.0 - q) * (f - y); }
};

struct LogisticLoss {
    using Target = std::uint64_t;
    static constexpr bool kUnitHessian = false;
    FloorConvention floors;
    // Only label 1 is positive; every other label counts as 0.
    static double positive(std::uint64_t label) { return label == 1 ? 1.0 : 0.0; }
    double link(double f) const { return logistic(f); }
    double gradient(double p, std::uint64_t y) const { return p - positive(y); }
    double descent(double p, std::uint64_t y) const { return positive(y) - p; }
    double hessian(double p) const {
        // ExactTree floors the whole p(1 - p). The other convention floors only 1 - p, so p = 1
        // gives kHessianFloor while p = 0 still gives 0.
        return floors == FloorConvention::ExactTree ? std::max(p * (1.0 - p), kHessianFloor)
                                                    : p * std::max(1.0 - p, kHessianFloor);
    }
    double loss(double f, std::uint64_t y) const {
        // The probability is clamped to [kLogFloor, 1 - kLogFloor] so that both logarithms are
        // finite.
        const double q = std::min(std::max(logistic(f), kLogFloor), 1.0 - kLogFloor);
        const double t = positive(y);
        return -(t * std::log(q) + (1.0 - t) * std::log(1.0 - q));
    }
};

// Picks the targets member that matches the loss's Target type: values for double and labels for
// std::uint64_t.
template <class T>
std::span<const T> targets_of(const Targets& y);
template <>
std::span<const double> targets_of<double>(const Targets& y) {
    return y.values;
}
template <>
std::span<const std::uint64_t> targets_of<std::uint64_t>(const Targets& y) {
    return y.labels;
}

void multiply_by_weights(std::span<const double> w, std::span<double> g, std::span<double> h, std::size_t n,
                         std::size_t blocks) {
    if (w.empty()) return;
    for (std::size_t k = 0; k < blocks; ++k) {
        double* gk = g.data() + k * n;
        for (std::size_t i = 0; i < n; ++i) gk[i] *= w[i];
        if (h.empty()) continue;
        double* hk = h.data() + k * n;
        for (std::size_t i = 0; i < n; ++i) hk[i] *= w[i];
    }
}

// sum(w_i l_i) / max(sum(w), 1e-12) with weights, else sum(l_i) / n, both
// sums in row order; `loss(i)` is row i's loss.
template <class RowLoss>
double mean_of_losses(std::size_t n, std::span<const double> w, RowLoss&& loss) {
    require_weights_fit(w, n);
    double sum = 0;
    if (w.empty()) {
        for (std::size_t i = 0; i < n; ++i) sum += loss(i);
        return sum / static_cast<double>(n);
    }
    double total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += w[i] * loss(i);
        total += w[i];
    }
    // The weight total is floored at kMinLossWeight, so weights summing to 0 do not divide by
    // zero.
    return sum / std::max(total, kMinLossWeight);
}

void require_shapes(std::span<const double> scores, std::span<const double> w, std::span<double> g,
                    std::span<double> h, std::size_t n, std::size_t k) {
    // The cell count n * k goes through checked_product rather than a plain multiplication.
    const std::size_t cells = checked_product(n, k);
    // An empty h means the caller wants no hessians.
    ORVEX_REQUIRE(scores.size() == cells && g.size() == cells && (h.empty() || h.size() == cells),
                  "objective: scores, gradients and hessians must hold n_scores() values per row");
    require_weights_fit(w, n);
}

// An objective with one score per row; the loop over rows is compiled once
// per loss, so no call is virtual per row.
template <class Loss>
class PointwiseObjective : public Objective {
public:
    PointwiseObjective(ObjectiveKind kind, Loss loss) : kind_(kind), loss_(loss) {}

    ObjectiveKind kind() const override { return kind_; }
    std::size_t n_scores() const override { return 1; }
    bool unit_hessian() const override { return Loss::kUnitHessian; }

    void gradients(std::span<const double> scores, const Targets& targets, std::span<const double> w,
                   Direction dir, std::span<double> g, std::span<double> h) const override {
        const auto y = targets_of<typename Loss::Target>(targets);
        // The row count comes from the targets, and scores, g, h and w must all agree with it.
        const std::size_t n = y.size();
        require_shapes(scores, w, g, h, n, 1);
        // Each of the four pairs of direction and hessian choices has its own instantiation, so
        // the row loop does not branch on them.
        if (dir == Direction::Descent)
            h.empty() ? fill<true, false>(scores, y, g, h) : fill<true, true>(scores, y, g, h);
        else
            h.empty() ? fill<false, false>(scores, y, g, h) : fill<false, true>(scores, y, g, h);
        multiply_by_weights(w, g, h, n, 1);
    }

    double mean_loss(std::span<const double> scores, const Targets& targets,
                     std::span<const double> w) const override {
        const auto y = targets_of<typename Loss::Target>(targets);
        ORVEX_REQUIRE(scores.size() == y.size(), "objective: one score per row expected");
        return mean_of_losses(y.size(), w, [&](std::size_t i) { return loss_.loss(scores[i], y[i]); });
    }

protected:
    // One branch-free pass per choice of direction and hessian.
    template <bool kDescent, bool kHessian>
    void fill(std::span<const double> scores, std::span<const typename Loss::Target> y, std::span<double> g,
              std::span<double> h) const {
        if constexpr (std::is_same_v<Loss, LogisticLoss>) {
            // The logistic link's exponentials a block of rows at a time
            // (exp_block gives std::exp's bits), the link itself as
            // `logistic` computes it.
            constexpr std::size_t kBlock = 256;
            // One 256-value buffer is reused for every block: 600 rows run as blocks of 256, 256
            // and 88.
            double e[kBlock];
            for (std::size_t b = 0; b < y.size(); b += kBlock) {
                const std::size_t m = std::min(kBlock, y.size() - b);
                for (std::size_t q = 0; q < m; ++q) e[q] = -scores[b + q];
                exp_block(e, m, e);
                // 1 / (1 + exp(-f)) is the logistic link, built from the block's exponentials.
                for (std::size_t q = 0; q < m; ++q) put<kDescent, kHessian>(1.0 / (1.0 + e[q]), y, g, h, b + q);
            }
        } else {
            for (std::size_t i = 0; i < y.size(); ++i) put<kDescent, kHessian>(loss_.link(scores[i]), y, g, h, i);
        }
    }
    // Row i's derivatives from its link value m.
    template <bool kDescent, bool kHessian>
    void put(double m, std::span<const typename Loss::Target> y, std::span<double> g, std::span<double> h,
             std::size_t i) const {
        // The loss receives the link value m rather than the raw score: the mean for Poisson and
        // the probability for the logistic loss.
        g[i] = kDescent ? loss_.descent(m, y[i]) : loss_.gradient(m, y[i]);
        if constexpr (kHessian) h[i] = loss_.hessian(m);
    }

    ObjectiveKind kind_;
    Loss loss_;
};

class RegressionObjective final : public PointwiseObjective<SquaredErrorLoss> {
public:
    RegressionObjective() : PointwiseObjective(ObjectiveKind::SquaredError, {}) {}
    std::vector<double> initial_scores(const Targets& y, std::span<const double> w) const override {
        // The start is the single (weighted) mean of the targets.
        return {start_mean(y.values, w)};
    }
    Prediction to_prediction(std::vector<double> scores) const override { return values_prediction(std::move(scores)); }
    // The scores are passed through unchanged as the predicted values.
    static Prediction values_prediction(std::vector<double> scores) {
        RegressionPrediction out;
        out.values = std::move(scores);
        return out;
    }
};

class HuberObjective final : public PointwiseObjective<HuberLoss> {
public:
    explicit HuberObjective(double delta) : PointwiseObjective(ObjectiveKind::Huber, {delta}) {}
    std::vector<double> initial_scores(const Targets& y, std::span<const double> w) const override {
        return {start_mean(y.values, w)};
    }
    Prediction to_prediction(std::vector<double> scores) const override {
        return RegressionObjective::values_prediction(std::move(scores));
    }
};

class PoissonObjective final : public PointwiseObjective<PoissonLoss> {
public:
    PoissonObjective() : PointwiseObjective(ObjectiveKind::Poisson, {}) {}
    // Scores live on the log scale.
    std::vector<double> initial_scores(const Targets& y, std::span<const double> w) const override {
        // The mean is floored before the log, so a target mean of 0 starts at log(kLogFloor)
        // instead of minus infinity.
        return {std::log(std::max(start_mean(y.values, w), kLogFloor))};
    }
    Prediction to_prediction(std::vector<double> scores) const override {
        // Each score goes back to the mean scale through exp_prediction.
        for (double& s : scores) s = exp_prediction(s);
        return RegressionObjective::values_prediction(std::move(scores));
    }
};

class PinballObjective final : public PointwiseObjective<PinballLoss> {
public:
    explicit PinballObjective(double q) : PointwiseObjective(ObjectiveKind::Pinball, {q}) {}
    // The empirical quantile has no weighted form here.
    std::vector<double> initial_scores(const Targets& y, std::span<const double> w) const override {
        if (!w.empty()) raise_invalid("the pinball objective does not support sample weights");
        // The values are copied into a new vector, because empirical_quantile sorts its argument.
        return {empirical_quantile({y.values.begin(), y.values.end()}, loss_.q)};
    }
    Prediction to_prediction(std::vector<double> scores) const override {
        return RegressionObjective::values_prediction(std::move(scores));
    }
};

class BinaryLogisticObjective final : public PointwiseObjective<LogisticLoss> {
public:
    explicit BinaryLogisticObjective(FloorConvention floors)
        : PointwiseObjective(ObjectiveKind::BinaryLogistic, {floors}) {}

    // The log-odds of the (weighted) share p of class 1.
    std::vector<double> initial_scores(const Targets& y, std::span<const double> w) const override {
        const std::span<const std::uint64_t> labels = y.labels;
        require_weights_fit(w, labels.size());
        double p = 0, positive_weight = 0, all_weight = 0;
        // Runs only when weights are given, since an empty w has no elements.
        for (std::size_t i = 0; i < w.size(); ++i) {
            if (labels[i] == 1) positive_weight += w[i];
            all_weight += w[i];
        }
        // Weights that sum to 0 or less fall back to label counts: labels [1, 0, 1, 1] give p =
        // 0.75 and a start of log(0.75 / 0.25) = log 3.
        if (!w.empty() && all_weight > 0) {
            p = positive_weight / all_weight;
        } else {
            double positives = 0;
            for (std::uint64_t l : labels) positives += LogisticLoss::positive(l);
            p = positives / static_cast<double>(labels.size());
        }
        // Only the numerator differs between conventions: Histogram takes p as it is, and the
        // others floor it at kLogFloor.
        const double num = loss_.floors == FloorConvention::Histogram ? p : std::max(p, kLogFloor);
        return {std::log(num / std::max(1.0 - p, kLogFloor))};
    }

    // Label 1 when p >= 0.5 (a NaN p gives 0); probability rows [1 - p, p].
    Prediction to_prediction(std::vector<double> scores) const override {
        const std::size_t n = scores.size();
        ClassificationPrediction out;
        out.labels.resize(n);
        ProbabilityMatrix probs(n, 2);
        for (std::size_t i = 0; i < n; ++i) {
            const double p = logistic(scores[i]);
            // A NaN p fails the comparison and gives label 0.
            out.labels[i] = p >= 0.5 ? 1 : 0;
            // Probabilities are row-major, with row i at 2i and 2i + 1.
            probs.data[2 * i] = 1.0 - p;
            probs.data[2 * i + 1] = p;
        }
        out.probabilities = std::move(probs);
        return out;
    }
};

class SoftmaxObjective final : public Objective {
public:
    SoftmaxObjective(std::size_t k, FloorConvention floors) : k_(k), floors_(floors) {}

    ObjectiveKind kind() const override { return ObjectiveKind::Softmax; }
    std::size_t n_scores() const override { return k_; }
    bool unit_hessian() const override { return false; }

    // ln(max(share of class k, 1e-15)) per class. Shares are of the weight
    // total: the plain one in the exact-tree convention (row counts when the
    // weights sum to 0 or less), max(total, 1e-15) in the histogram one.
    std::vector<double> initial_scores(const Targets& y, std::span<const double> w) const override {
        const std::span<const std::uint64_t> labels = y.labels;
        const std::size_t n = labels.size();
        require_weights_fit(w, n);
        require_labels(labels);
        double all = 0;
        for (double wi : w) all += wi;
        // ExactTree falls back to counts when the weights sum to 0 or less; the other convention
        // always uses the weights and floors their total instead.
        const bool weighted = !w.empty() && (floors_ != FloorConvention::ExactTree || all > 0);
        std::vector<double> total(k_, 0.0);
        if (weighted) {
            for (std::size_t i = 0; i < n; ++i) total[labels[i]] += w[i];
            if (floors_ != FloorConvention::ExactTree) all = std::max(all, kLogFloor);
        } else {
            for (std::uint64_t l : labels) total[l] += 1.0;
            all = static_cast<double>(n);
        }
        std::vector<double> out(k_);
        // With labels [0, 2, 2], k = 3 and no weights, the totals are [1, 0, 2] over 3, giving
        // ln(1/3), ln(kLogFloor) and ln(2/3).
        for (std::size_t c = 0; c < k_; ++c) out[c] = std::log(std::max(total[c] / all, kLogFloor));
        return out;
    }

    void gradients(std::span<const double> scores, const Targets& y, std::span<const double> w, Direction dir,
                   std::span<double> g, std::span<double> h) const override {
        const std::span<const std::uint64_t> labels = y.labels;
        const std::size_t n = labels.size(), k = k_;
        require_shapes(scores, w, g, h, n, k);
        require_labels(labels);
        std::vector<double> p(k);
        for (std::size_t i = 0; i < n; ++i) {
            // Row i's scores are read row-major, but gradients go to c*n + i so that each class
            // forms one block for multiply_by_weights: with n = 2, class 1 of row 0 lands at index
            // 2.
            softmax_into(scores.data() + i * k, k, p.data());
            for (std::size_t c = 0; c < k; ++c) {
                const double yc = labels[i] == c ? 1.0 : 0.0;
                g[c * n + i] = dir == Direction::Descent ? yc - p[c] : p[c] - yc;
                // The hessian is the diagonal p(1 - p), floored at kHessianFloor.
                if (!h.empty()) h[c * n + i] = std::max(p[c] * (1.0 - p[c]), kHessianFloor);
            }
        }
        multiply_by_weights(w, g, h, n, k);
    }

    double mean_loss(std::span<const double> scores, const Targets& y, std::span<const double> w) const override {
        const std::span<const std::uint64_t> labels = y.labels;
        const std::size_t n = labels.size(), k = k_;
        ORVEX_REQUIRE(scores.size() == checked_product(n, k), "objective: n_scores() scores per row expected");
        require_labels(labels);
        std::vector<double> p(k);
        return mean_of_losses(n, w, [&](std::size_t i) {
            softmax_into(scores.data() + i * k, k, p.data());
            // The true class's probability is floored before the log, so a probability of 0 gives
            // a finite loss.
            return -std::log(std::max(p[labels[i]], kLogFloor));
        });
    }

    // Probabilities are the softmax of each row's scores; the label is the
    // last index among equal largest probabilities.
    Prediction to_prediction(std::vector<double> scores) const override {
        const std::size_t k = k_;
        ORVEX_REQUIRE(scores.size() % k == 0, "objective: scores must hold n_scores() values per row");
        const std::size_t n = scores.size() / k;
        ClassificationPrediction out;
        out.labels.resize(n);
        ProbabilityMatrix probs;
        probs.rows = n;
        probs.cols = k;
        // The score buffer becomes the probability matrix, and softmax then runs in place on each
        // row.
        probs.data = std::move(scores);
        for (std::size_t i = 0; i < n; ++i) {
            double* row = probs.data.data() + i * k;
            softmax_into(row, k, row);
            out.labels[i] = argmax_not_below(row, k);
        }
        out.probabilities = std::move(probs);
        return out;
    }

private:
    void require_labels(std::span<const std::uint64_t> labels) const {
        // Labels are checked before any of them indexes a class total, a gradient block or a
        // probability row.
        for (std::uint64_t l : labels) ORVEX_REQUIRE(l < k_, "objective: a class label beyond the class count");
    }

    std::size_t k_;
    FloorConvention floors_;
};

}  // namespace

std::unique_ptr<Objective> make_objective(const ObjectiveSpec& spec) {
    switch (spec.kind) {
        case ObjectiveKind::SquaredError:
            return std::make_unique<RegressionObjective>();
        case ObjectiveKind::Huber:
            // The negated test also rejects a NaN delta.
            if (!(spec.huber_delta >= 0))
                raise_invalid("huber_delta must be a non-negative number, got " + fmt_num(spec.huber_delta));
            return std::make_unique<HuberObjective>(spec.huber_delta);
        case ObjectiveKind::Poisson:
            return std::make_unique<PoissonObjective>();
        case ObjectiveKind::Pinball:
            // Both ends are excluded, and a NaN quantile fails the test as well.
            if (!(spec.quantile > 0 && spec.quantile < 1))
                raise_invalid("quantile must be in (0, 1), got " + fmt_num(spec.quantile));
            return std::make_unique<PinballObjective>(spec.quantile);
        case ObjectiveKind::BinaryLogistic:
            return std::make_unique<BinaryLogisticObjective>(spec.floors);
        case ObjectiveKind::Softmax:
            if (spec.n_classes == 0) raise_invalid("a softmax objective needs at least one class");
            return std::make_unique<SoftmaxObjective>(static_cast<std::size_t>(spec.n_classes), spec.floors);
    }
    // Reached only for a kind outside the cases above.
    precondition_failed("make_objective: unknown objective kind");
}

double empirical_quantile(std::vector<double> values, double q) {
    const std::size_t n = values.size();
    // An empty set raises an error, and the first NaN found is reported by its index.
    if (n == 0) raise(OrvexError::empty_dataset());
    for (std::size_t i = 0; i < n; ++i)
        if (std::isnan(values[i])) raise_invalid(format("regression target contains NaN at index {}", i));
    // values is the function's own copy, so sorting leaves the caller's data unchanged.
    std::sort(values.begin(), values.end());
    // ceil(q * n) clamped to 1..n (a q outside (0, 1) never reaches here).
    const double want = std::ceil(q * static_cast<double>(n));
    std::size_t k = 1;
    // With n = 10, q = 0.25 gives want 3 and values[2]; q = 0.05 gives ceil(0.5) = 1 and
    // values[0]; q = 0.95 gives 10 and the largest value.
    if (want >= static_cast<double>(n))
        k = n;
    else if (want > 1)
        k = static_cast<std::size_t>(want);
    return values[k - 1];
}

}  // namespace orvex
