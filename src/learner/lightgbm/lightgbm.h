// Leaf-wise gradient boosting on histograms with gradient-based one-side
// sampling: the learner "lightgbm", its tree growth, trained model and
// record.
//
// Every round derives gradients and hessians of all rows from the objective
// layer, draws a row sample, keeps the rows of largest absolute gradient and
// a random share of the rest (whose weights are scaled up to stand for the
// rows left out), draws a feature sample and grows one tree per output
// best-first: the open leaf whose best split gains most is split next, until
// the leaf budget is used. Trees are stored in the flat form of the
// depth-wise booster and walked the same way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_record.h"
#include "kernels/radix_sort.h"
#include "learner/hist/boosting.h"
#include "learner/hist/split.h"
#include "learner/learner.h"
#include "param_domain.h"
#include "random.h"

namespace orvex {

class HistBins;

// The trees of a leaf-wise model; their model-file nodes name the missing
// direction "nan_left".
struct LGBTrees : std::vector<XGBTree> {};
void write_value(json::Writer& w, const LGBTrees& t);
void read_value(json::Value v, LGBTrees& t);

struct LGBMode : json::TaskMode {
    static LGBMode regression() { return {{Kind::Regression, 0}}; }
    static LGBMode binary() { return {{Kind::BinaryClassif, 0}}; }
    static LGBMode multi(std::uint64_t k) { return {{Kind::MultiClassif, k}}; }
};
void write_value(json::Writer& w, const LGBMode& m);
void read_value(json::Value v, LGBMode& m);

// The objective-layer loss of a leaf-wise model: squared error, the
// log-odds loss of two classes, or softmax.
ObjectiveSpec objective_spec(const LGBMode& mode);

struct TrainedLightGBM final : TrainedModel {
    LGBTrees trees;               // MultiClassif: round-major, tree t belongs to class t mod K
    std::vector<double> initial;  // one score, or one per class (MultiClassif)
    double learning_rate = 0;
    LGBMode mode;
    std::vector<std::string> feature_names;
    std::vector<double> feature_importances;  // summed split gains of every tree built, unnormalised

    // Rows are scored in parallel; a row's score adds its trees in order.
    Prediction predict(const Matrix& x) const override;
    std::optional<FeatureImportances> feature_importance() const override;

    // Why the record cannot be used for prediction, or none when sound.
    std::optional<std::string> inconsistency() const;

    static constexpr std::string_view model_type = "LightGBM";
    static const json::Fields<TrainedLightGBM>& fields();
};

// Grows one tree best-first from per-row gradients and hessians. Every open
// leaf keeps the histograms of its rows, so its split search reads bins, not
// rows; of two new children only the one with fewer rows is accumulated from
// rows, its sibling's histograms are the parent's minus its own. The
// histogram blocks and buffers live as long as the builder.
//
// The tree is defined by that order (always the open leaf of largest gain
// next), but the work of a split (the partition of the leaf's rows, the
// children's histograms and searches) depends on nothing but the leaf, so
// with several threads the next best open leaves are split beside the chosen
// one, in the same parallel passes: each of them is taken in its turn later
// (an open leaf with a candidate is passed over only for a better one) unless
// the leaf budget runs out first, and then its prepared split is dropped.
class LeafWiseBuilder {
public:
    struct Params {
        double lambda = 0.0;
        double min_child_weight = 1.0;
        std::size_t num_leaves = 31;  // 0 counts as 1
        std::optional<std::size_t> max_depth;
    };
    LeafWiseBuilder(const HistBins& bins, const Params& p);

    // Grows one tree over `rows` (reordered in place: every leaf owns a
    // contiguous range afterwards) and candidate features `features`
    // (ascending). Row r contributes grad[r] * weights[r] and
    // hess[r] * weights[r]. Adds each split's gain to importances[feature].
    XGBTree grow(std::span<const double> grad, std::span<const double> hess, std::span<const double> weights,
                 std::vector<std::size_t>& rows, std::span<const std::size_t> features,
                 std::span<double> importances);

    // The leaves of the tree just grown: rows[start..end) reach `weight`.
    const std::vector<LeafRange>& leaves() const { return leaves_; }

private:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    struct Slot {
        std::size_t start = 0, end = 0, depth = 0;
        double g = 0, h = 0;      // sums over the slot's rows, in row order
        std::size_t hist = kNone;  // histogram block of an open leaf
        // The best candidate of an eligible open leaf: its histograms never
        // change while it is open, so it is searched once, when they are
        // made. A split slot keeps the candidate it was split by.
        std::optional<BestSplit> best;
        bool is_split = false;
        // Its rows and pairs lie in the scratch lists (partitions move both
        // sides to the other list of the pair).
        bool alt = false;
        std::size_t left = 0, right = 0;
    };
    // The split of an open leaf done ahead of its turn: its left row count
    // and, when both sides have rows, its children with their sums,
    // histograms and candidates.
    struct Prepared {
        bool ready = false;
        std::size_t n_left = 0;
        Slot left, right;
    };
    // One accumulation: `small`'s histograms from its rows into `block`,
    // and when `parent` is given, the parent's block turned into `large`'s
    // by subtraction.
    struct Job {
        Slot* small = nullptr;
        double* block = nullptr;
        double* parent = nullptr;
        Slot* large = nullptr;
    };
    // Rows [b, e) of the rows of leaf batch_[leaf] in one partition task.
    struct PartTask {
        std::size_t leaf, b, e;
    };

    // Depth and row count allow a split (the hessian sum is checked once
    // known).
    bool may_split(const Slot& s) const;
    // The slot's sums over its rows, in row order.
    void sum_rows(Slot& s) const;
    // Runs the jobs in one parallel pass: sums both children's rows and
    // finds the best candidate of each that may be split.
    void accumulate(std::span<const Job> jobs);
    std::optional<BestSplit> search_one(const double* sums, std::size_t k) const;
    static std::optional<BestSplit> pick(std::span<std::optional<BestSplit>> found);
    // The slot's rows and their pairs, in whichever list of the pair they lie.
    const std::size_t* rows_of(const Slot& s) const { return (s.alt ? scratch_.data() : rows_->data()) + s.start; }
    const double* pairs_of(const Slot& s) const {
        return (s.alt ? scratch_pairs_.data() : pairs_.data()) + 2 * s.start;
    }
    // Stable partition of the rows of every leaf of batch_ by its candidate
    // into the other list of the pair; the left counts into n_left_.
    void partition();
    // Splits every leaf of batch_ (open, with a candidate) into prepared_.
    void prepare();
    std::size_t take_block();
    XGBTree convert();

    const HistBins& bins_;
    SplitParams params_;
    std::size_t num_leaves_;
    std::optional<std::size_t> max_depth_;
    // Per tree.
    const double* gh_ = nullptr;
    std::vector<std::size_t>* rows_ = nullptr;
    std::span<const std::size_t> features_;
    std::vector<Slot> arena_;
    std::vector<Prepared> prepared_;  // by arena slot
    std::vector<LeafRange> leaves_;
    // Reused.
    // (grad * weight, hess * weight) of rows[i] at [2i], [2i + 1]: partitions
    // move them with their rows.
    std::vector<double> pairs_, scratch_pairs_;
    std::vector<std::pair<std::size_t, std::size_t>> home_;  // row ranges copied back from scratch_
    std::vector<std::size_t> offsets_, n_bins_, scratch_, block_left_, batch_, n_left_, order_;
    std::vector<PartTask> part_tasks_;
    std::vector<std::array<bool, 256>> goes_left_;  // by code, per leaf of batch_
    std::vector<Job> jobs_;
    std::size_t block_size_ = 0;
    std::vector<std::vector<double>> blocks_;
    std::vector<std::size_t> free_blocks_;
    std::vector<std::optional<BestSplit>> found_, found_large_;
};

class LightGBM final : public Learner {
public:
    using Record = TrainedLightGBM;
    struct Config {
        std::size_t n_estimators = 100;
        double learning_rate = 0.1;
        std::size_t num_leaves = 31;
        std::optional<std::size_t> max_depth;
        double lambda = 0.0;
        double min_child_weight = 1.0;
        double top_rate = 1.0;
        double other_rate = 0.0;
        std::size_t max_bins = 255;
        double row_sample_rate = 1.0;
        double col_sample_rate = 1.0;
        std::uint64_t seed = 42;
        std::size_t early_stopping_rounds = 0;  // 0: off
        std::optional<EvalSet> eval_set;

        static constexpr ParamDomain<Config> kDomains[] = {
            {"learning_rate", &Config::learning_rate, Domain::Positive},
            {"lambda", &Config::lambda, Domain::AtLeastZero},
            {"min_child_weight", &Config::min_child_weight, Domain::AtLeastZero},
            {"top_rate", &Config::top_rate, Domain::Unit},
            {"other_rate", &Config::other_rate, Domain::Unit},
            {"row_sample_rate", &Config::row_sample_rate, Domain::Unit},
            {"col_sample_rate", &Config::col_sample_rate, Domain::Unit},
        };
    };

    LightGBM() = default;
    explicit LightGBM(Config c) : config(std::move(c)) {}

    Config config;

    LightGBM& with_eval_set_regress(Matrix x, std::vector<double> y);
    LightGBM& with_eval_set_classif(Matrix x, std::vector<std::uint64_t> labels);

    std::string id() const override { return "lightgbm"; }
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task) override;
    std::unique_ptr<TrainedModel> train_classif_owned(ClassificationTask&& task) override;
    std::unique_ptr<TrainedModel> train_regress_owned(RegressionTask&& task) override;
    LearnerProperties properties() const override;

    // 0..n-1 when rate >= 1 or NaN (nothing drawn); otherwise the first
    // max(ceil(rate * n), 1) of one shuffle, ascending.
    static std::vector<std::size_t> sample_rows(double rate, Rng& rng, std::size_t n);
    static std::vector<std::size_t> sample_cols(double rate, Rng& rng, std::size_t p);
    // The same into `out`, reusing its storage.
    static void sample_rows(double rate, Rng& rng, std::size_t n, std::vector<std::size_t>& out);
    static void sample_cols(double rate, Rng& rng, std::size_t p, std::vector<std::size_t>& out);

    // One-side sampling of `rows` by their gradients: the top_rate share of
    // largest |gradient| (stable; NaN last) with weight 1, then
    // ceil(other_rate * m) of the shuffled rest, weighted by
    // rest / sampled. Weights hold one entry per training row (0 for rows
    // not kept). Identity (nothing drawn) when top_rate >= 1 and
    // other_rate <= 0.
    struct GossSample {
        std::vector<std::size_t> rows;
        std::vector<double> weights;
    };
    static GossSample goss_sample(double top_rate, double other_rate, std::span<const double> grad,
                                  std::span<const std::size_t> rows, Rng& rng);
    // The working lists of one-side sampling, kept across the rounds of a
    // fit so that a round allocates nothing.
    struct GossScratch {
        std::vector<ValueRow> keyed, tmp;
        std::vector<std::size_t> sorted, rest;
    };
    // The same into `out`, reusing its storage and `scratch`.
    static void goss_sample(double top_rate, double other_rate, std::span<const double> grad,
                            std::span<const std::size_t> rows, Rng& rng, GossSample& out, GossScratch& scratch);
};

}  // namespace orvex
