// The losses that boosters optimise, behind one interface: starting scores,
// per-row gradients and hessians for all rows at once, and the transform from
// raw scores to a prediction. A boosting loop holds an `Objective` made by
// `make_objective` and never asks which loss it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "prediction.h"

namespace orvex {

enum class ObjectiveKind : std::uint8_t {
    SquaredError,    // (F - y)^2 / 2 on the identity scale
    Huber,           // quadratic within `huber_delta` of the target, linear beyond
    Poisson,         // log-scale counts: predictions are exp(min(F, 30))
    Pinball,         // the loss of one quantile `quantile`
    BinaryLogistic,  // log-odds of class 1
    Softmax,         // one score per class, `n_classes` of them
};

// Where the 1e-15 floors of the two logistic objectives sit. The exact-tree
// boosters and the histogram boosters place them differently, and a fit
// follows one convention throughout.
enum class FloorConvention : std::uint8_t {
    // Log-odds start ln(max(p, f) / max(1 - p, f)): a one-class fit keeps a
    // finite score that a model file can hold. Hessians max(p (1 - p), f).
    // Class shares divided by the plain weight total.
    ExactTree,
    // Log-odds start ln(p / max(1 - p, f)) (p = 0 gives -inf). Binary
    // hessians p max(1 - p, f), class hessians max(p (1 - p), f). Class
    // shares divided by max(weight total, f).
    Histogram,
    // As Histogram, but the log-odds start is clamped on both sides,
    // ln(max(p, f) / max(1 - p, f)), so a fit whose class-1 share is 0
    // starts from a finite score.
    HistogramFiniteStart,
};

struct ObjectiveSpec {
    ObjectiveKind kind = ObjectiveKind::SquaredError;
    FloorConvention floors = FloorConvention::ExactTree;
    double huber_delta = 1.0;     // Huber: >= 0
    double quantile = 0.5;        // Pinball: in (0, 1)
    std::uint64_t n_classes = 0;  // Softmax: >= 1
};

// The targets of a fit, one per row: values for the regression objectives,
// class labels for the two classification objectives (class 1 is the
// positive one of `BinaryLogistic`; `Softmax` labels lie below n_classes).
struct Targets {
    std::span<const double> values;
    std::span<const std::uint64_t> labels;

    static Targets of_values(std::span<const double> v) { return {v, {}}; }
    static Targets of_labels(std::span<const std::uint64_t> l) { return {{}, l}; }
};

// Which derivative `gradients` writes. `Gradient` is dLoss/dF (F - y for
// squared error). `Descent` is -dLoss/dF, the pseudo-residual a tree is
// fitted to, written in its own form (y - F, not -(F - y)), so that zeros and
// NaNs keep the signs their formula gives.
enum class Direction : std::uint8_t { Gradient, Descent };

class Objective {
public:
    virtual ~Objective() = default;

    virtual ObjectiveKind kind() const = 0;
    // Scores per row: n_classes for Softmax, else 1.
    virtual std::size_t n_scores() const = 0;
    // True when every hessian is 1: a tree fitted to the descent direction
    // then already holds each leaf's Newton step and needs no refit.
    virtual bool unit_hessian() const = 0;

    // The starting score of every row (n_scores() values). With non-empty
    // `weights` summing above 0 the start is weighted; otherwise (no weights,
    // or a total of 0 or less) it is taken over the rows unweighted, except
    // that Softmax in the histogram convention always divides the class
    // weights by max(total, 1e-15).
    virtual std::vector<double> initial_scores(const Targets& y, std::span<const double> weights) const = 0;

    // One round's derivatives for all n rows at once. `scores` is n x
    // n_scores() row-major; `g` and `h` hold n_scores() blocks of n (block k
    // belongs to score k; all scores of a row are read before any block is
    // written, so Softmax derives every class from the same probabilities).
    // `h` may be empty when no hessian is wanted. With non-empty `weights`
    // both are multiplied by the row's weight.
    virtual void gradients(std::span<const double> scores, const Targets& y, std::span<const double> weights,
                           Direction dir, std::span<double> g, std::span<double> h) const = 0;

    // The prediction from n x n_scores() raw scores: values (through exp for
    // Poisson, a NaN score staying NaN), or labels with their probability
    // rows. Consumes `scores`.
    virtual Prediction to_prediction(std::vector<double> scores) const = 0;

    // The loss early stopping watches, over n x n_scores() raw scores: the
    // per-row losses summed in row order, weighted when `weights` is not
    // empty, divided by max(sum of weights, 1e-12), else by the row count.
    // Per row: (F - y)^2; Huber r^2 / 2 within delta of the target, else
    // delta (r - delta / 2); Poisson exp(min(F, 30)) - y F; pinball
    // q (y - F) above the score, (1 - q) (F - y) otherwise; the log loss of
    // the probability clamped to [1e-15, 1 - 1e-15] (two classes) or of
    // max(softmax share of the label, 1e-15).
    virtual double mean_loss(std::span<const double> scores, const Targets& y,
                             std::span<const double> weights) const = 0;
};

// The objective a spec names; refuses a Huber delta that is negative or NaN,
// a quantile outside (0, 1) and a Softmax without classes.
std::unique_ptr<Objective> make_objective(const ObjectiveSpec& spec);

// The lower empirical quantile: the k-th smallest value, k = ceil(q * n)
// clamped to 1..n. Refuses NaN values (they have no place in the order).
double empirical_quantile(std::vector<double> values, double q);

}  // namespace orvex
