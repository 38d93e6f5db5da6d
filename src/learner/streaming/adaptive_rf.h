// The adaptive random forest: online bagging of Hoeffding trees with drift
// detection. Each member learns from a random subset of the features and
// learns each row a Poisson-distributed number of times; two adaptive-window
// detectors watch the member's 0/1 error on each row before it learns the
// row. A warning starts a background tree that learns alongside; a drift
// replaces the member's tree by the background tree (or a fresh one). The
// trained model keeps each member's current tree and predicts by majority
// vote.
//
// Every member is set up at the first row, since each learns from it, and
// holds its two detectors' fixed buffers from then on: about 17 KB per
// member before it has learnt anything, so `n_trees` bounds memory long
// before any tree grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_fwd.h"
#include "learner/learner.h"
#include "learner/streaming/hoeffding.h"
#include "param_domain.h"
#include "random.h"

namespace orvex {

// Adaptive-window change detector over a window of at most `max_window`
// values. `add` appends a value and tests every cut of the window into an
// older and a newer part (each of at least 5 values); where the two means
// differ by more than the bound for `delta`, the older part is dropped and
// the test repeats on what is left. The bounds of every window length are
// computed once per confidence and shared by the detectors of that
// confidence; the running sums stay exact while the values are 0/1 errors.
class Adwin {
public:
    // The bound of every window length and cut point for one delta, shared
    // by the detectors that use it.
    class Bounds {
    public:
        Bounds(double delta, std::size_t max_window);
        double delta() const { return delta_; }
        std::size_t max_window() const { return max_window_; }
        // The bound of cut point j (from kMinSide) of a window of n values.
        const double* row(std::size_t n) const { return table_.data() + n * (max_window_ + 1); }
        // 1/k for k = 1 .. max_window.
        const double* inverse() const { return inverse_.data(); }
        // 1/(max_window - i) for i = 0 .. max_window - 1.
        const double* reversed_inverse() const { return reversed_inverse_.data(); }

    private:
        double delta_;
        std::size_t max_window_;
        std::vector<double> table_;
        std::vector<double> inverse_;
        std::vector<double> reversed_inverse_;
    };

    explicit Adwin(double delta, std::size_t max_window = 200);
    explicit Adwin(std::shared_ptr<const Bounds> bounds);
    // True when a change was detected (and the window cut).
    bool add(double value);
    std::size_t size() const { return size_; }
    double delta() const { return bounds_->delta(); }

private:
    // Cuts the window at the first cut point whose means differ by more
    // than the bound; false when there is none.
    bool cut_once();
    void drop_oldest(std::size_t k);
    void rebuild_sums();

    std::shared_ptr<const Bounds> bounds_;
    // The window is buf_[start_, start_ + size_), oldest first; appending at
    // the end of the buffer compacts it to the front when full.
    std::vector<double> buf_;
    std::size_t start_ = 0, size_ = 0;
    // Running sums over the buffer (cum_[i] = sum of buf_[first .. i)), kept
    // exact while every value is 0 or 1.
    std::vector<double> cum_;
    std::size_t nonbinary_ = 0;  // window values other than 0 and 1
    bool sums_exact_ = true;
    std::vector<double> prefix_;  // the window's prefix sums otherwise
};

// The Poisson count (Knuth's multiplication method) for the threshold
// e^(-lambda): uniform draws are multiplied until the product is at most the
// threshold; the count is the number of draws less one.
std::uint32_t poisson_count(double threshold, Rng& rng);

struct TrainedAdaptiveRandomForest final : TrainedModel {
    std::vector<HoeffdingTree> trees;
    std::uint64_t n_features = 0;
    std::uint64_t n_classes = 0;

    Prediction predict(const Matrix& x) const override;
    void check_loaded() const;

    static constexpr std::string_view model_type = "AdaptiveRandomForest";
    static const json::Fields<TrainedAdaptiveRandomForest>& fields();
};

class AdaptiveRandomForest final : public Learner {
public:
    using Record = TrainedAdaptiveRandomForest;
    struct Config {
        std::uint64_t n_trees = 10;
        double lambda = 6.0;
        double delta_warning = 0.01;
        double delta_drift = 0.001;
        double split_confidence = 1e-7;
        std::uint64_t grace_period = 200;
        std::optional<std::uint64_t> max_depth;  // none: no depth limit
        std::uint64_t seed = 42;

        static constexpr ParamDomain<Config> kDomains[] = {
            // The rates, confidences and grace period keep their own checks and
            // texts.
            {"n_trees", &Config::n_trees, Domain::AtLeastOne},
        };
    };

    AdaptiveRandomForest() = default;
    // The generator is seeded from `c.seed` here and never again by
    // training: a second training of the same learner continues its stream.
    explicit AdaptiveRandomForest(const Config& c) : config(c), rng_(c.seed) {}

    // Sets the seed and reseeds the generator.
    AdaptiveRandomForest&& with_seed(std::uint64_t seed) &&;

    Config config;

    std::string id() const override { return "adaptive_random_forest"; }
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    LearnerProperties properties() const override { return streaming_properties(); }

private:
    Rng rng_{Config{}.seed};
};

}  // namespace orvex
