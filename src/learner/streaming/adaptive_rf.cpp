/*
 * Trains a streaming classification forest one row at a time and combines its trees by vote at
 * prediction. Each member is a Hoeffding tree over a random subset of about sqrt(d) columns that
 * learns each row a Poisson-drawn number of times. Two Adwin change detectors per member watch its
 * 0/1 error on each row, measured before the row is learnt. A warning cut starts a background
 * tree; a drift cut replaces the member with that background tree (or a fresh one) and restarts
 * both detectors. Detectors of one sensitivity share a single precomputed table of cut bounds.
 */
#include "learner/streaming/adaptive_rf.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "cancel.h"
#include "json_record.h"
#include "kernels/rules.h"
#include "memory.h"
#include "learner/tree/node.h"
#include "task/task.h"

namespace orvex {

namespace {

// Each side of a cut holds at least this many values.
constexpr std::size_t kMinSide = 5;
// Windows shorter than this are not tested.
constexpr std::size_t kMinTested = 2 * kMinSide;
// The window length of every detector of the forest.
constexpr std::size_t kWindow = 200;

}  // namespace

// For each window length n from kMinTested to max_window and each cut j leaving kMinSide values on
// both sides, stores sqrt(ln(4n/delta) / (2m)) with m = 1/(1/n0 + 1/n1); row n starts at
// n*(max_window+1). Example: n=10, j=5 gives m=2.5 and a bound of sqrt(ln(40/delta)/5).
Adwin::Bounds::Bounds(double delta, std::size_t max_window)
    : delta_(delta), max_window_(max_window), table_(checked_product(max_window + 1, max_window + 1), 0.0),
      inverse_(max_window + 1, 0.0), reversed_inverse_(max_window + 1, 0.0) {
    // reversed_inverse_ holds the reciprocals mirrored, so offsetting it by max_window - n makes
    // entry j read 1/(n - j).
    for (std::size_t k = 1; k <= max_window; ++k) {
        inverse_[k] = 1.0 / static_cast<double>(k);
        reversed_inverse_[max_window - k] = inverse_[k];
    }
    for (std::size_t n = kMinTested; n <= max_window; ++n) {
        const double c = std::log(4.0 / (delta / static_cast<double>(n)));
        double* out = table_.data() + n * (max_window + 1);
        for (std::size_t j = kMinSide; j + kMinSide <= n; ++j) {
            const double n0 = static_cast<double>(j), n1 = static_cast<double>(n - j);
            const double m = 1.0 / (1.0 / n0 + 1.0 / n1);
            out[j] = std::sqrt((1.0 / (2.0 * m)) * c);
        }
    }
}

Adwin::Adwin(double delta, std::size_t max_window) : Adwin(std::make_shared<const Bounds>(delta, max_window)) {}

// With a buffer of 2*max_window + 1 slots and at most max_window live values, add() needs to copy
// the window back to the front at most once every max_window + 1 values; cum_ has one extra slot
// for the sum before the first position.
Adwin::Adwin(std::shared_ptr<const Bounds> bounds)
    : bounds_(std::move(bounds)), buf_(2 * bounds_->max_window() + 1), cum_(buf_.size() + 1),
      prefix_(bounds_->max_window() + 1) {}

namespace {

// Only exact 0.0 and 1.0 count; sums of such values stay exact integers in a double.
bool binary(double v) { return v == 0.0 || v == 1.0; }

}  // namespace

// Restarts the running sums at start_ with 0, so cum_[start_ + j] is again the sum of the j oldest
// values.
void Adwin::rebuild_sums() {
    cum_[start_] = 0;
    for (std::size_t i = start_; i < start_ + size_; ++i) cum_[i + 1] = cum_[i] + buf_[i];
}

// Counting the dropped non-binary values keeps nonbinary_ equal to the number of such values still
// in the window.
void Adwin::drop_oldest(std::size_t k) {
    for (std::size_t i = start_; i < start_ + k; ++i)
        if (!binary(buf_[i])) --nonbinary_;
    start_ += k;
    size_ -= k;
    // Running sums over values that have all been 0 or 1 are exact again.
    if (nonbinary_ == 0 && !sums_exact_) {
        rebuild_sums();
        sums_exact_ = true;
    }
}

// Tries the cuts j from kMinSide upward and, at the first one whose two means differ by more than
// the table bound, drops the j oldest values; returns whether it cut.
bool Adwin::cut_once() {
    const std::size_t n = size_;
    // S_j, the sum of the j oldest values, is sums[j] - base. While every
    // value is 0 or 1 the running sums over the buffer are exact integers,
    // equal to the window's own prefix sums; otherwise the prefix sums are
    // taken oldest first.
    const double* sums;
    double base;
    if (nonbinary_ == 0) {
        sums = cum_.data() + start_;
        base = sums[0];
    } else {
        const double* w = buf_.data() + start_;
        prefix_[0] = 0;
        for (std::size_t i = 0; i < n; ++i) prefix_[i + 1] = prefix_[i] + w[i];
        sums = prefix_.data();
        base = 0;
    }
    const double total = sums[n] - base;
    // All zeros or all ones: equal means at every cut.
    if (nonbinary_ == 0 && (total == 0 || total == static_cast<double>(n))) return false;
    const double* bound = bounds_->row(n);
    // inv[j] = 1/j and rev[j] = 1/(n - j).
    const double* inv = bounds_->inverse();
    const double* rev = bounds_->reversed_inverse() + (bounds_->max_window() - n);
    // The means by multiplication differ from those by division by a few
    // units in the last place: where they are far enough below the bound,
    // the exact test cannot cut either. Blocks of cut points are screened
    // that way without branches; only a block with a point near or above its
    // bound is tested exactly, in order.
    constexpr std::size_t kBlock = 16;
    auto near = [&](std::size_t j) {
        const double head = sums[j] - base, tail = total - head;
        const double a = head * inv[j], b = tail * rev[j];
        // The 1e-12 slack scaled by the means' sizes makes the screen err toward near, so a block
        // is skipped only when every cut is clearly below its bound; a NaN difference also counts
        // as near.
        return !(std::fabs(a - b) + 1e-12 * (std::fabs(a) + std::fabs(b)) < bound[j]);
    };
    // The newest kMinSide values always stay on the newer side; e.g. n=12 gives end 8 and tests
    // j=5, 6, 7.
    const std::size_t end = n - kMinSide + 1;
    for (std::size_t first = kMinSide; first < end; first += kBlock) {
        const std::size_t last = std::min(first + kBlock, end);
        bool any = false;
        // The block is screened with |= to its end rather than stopping early, so this loop has no
        // data-dependent branch.
        for (std::size_t j = first; j < last; ++j) any |= near(j);
        if (!any) continue;
        for (std::size_t j = first; j < last; ++j) {
            if (!near(j)) continue;
            const double head = sums[j] - base, tail = total - head;
            const double n0 = static_cast<double>(j), n1 = static_cast<double>(n - j);
            // The exact test divides by the side counts; the reciprocal products above serve only
            // for screening.
            if (std::fabs(head / n0 - tail / n1) > bound[j]) {
                // The newer n - j values remain; add() then tests the shortened window again.
                drop_oldest(j);
                return true;
            }
        }
    }
    return false;
}

bool Adwin::add(double value) {
    // When writing would pass the buffer's end, the window moves to the front; running sums are
    // rebuilt only while they are exact, since otherwise cut_once computes its own prefix sums.
    if (start_ + size_ == buf_.size()) {
        std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(start_), buf_.end(), buf_.begin());
        start_ = 0;
        if (sums_exact_) rebuild_sums();
    }
    const std::size_t at = start_ + size_;
    buf_[at] = value;
    // cum_ keeps growing even after non-binary values; it is trusted only while nonbinary_ is
    // zero.
    cum_[at + 1] = cum_[at] + value;
    ++size_;
    if (!binary(value)) {
        ++nonbinary_;
        sums_exact_ = false;
    }
    // Keeps the window at most max_window long by dropping the oldest value first.
    if (size_ > bounds_->max_window()) drop_oldest(1);
    bool changed = false;
    while (size_ >= kMinTested && cut_once()) changed = true;
    return changed;
}

// Multiplies uniform draws until the product is at or below threshold and returns the draws minus
// one; with threshold exp(-lambda) and draws on [0, 1) the count is Poisson with mean lambda, and
// lambda 0 gives a threshold of 1 and a count of 0.
std::uint32_t poisson_count(double threshold, Rng& rng) {
    double p = 1.0;
    std::uint32_t draws = 0;
    do {
        p *= rng.next_f64();
        ++draws;
    } while (!(threshold >= p));
    return draws - 1;
}

namespace {

// A member's live tree, the tree grown since its last warning, and its two detectors.
struct Member {
    HoeffdingTree tree;
    std::optional<HoeffdingTree> background;
    Adwin warning, drift;
};

// A member tree that has learned nothing yet.
HoeffdingTree fresh_tree(const AdaptiveRandomForest::Config& c, const std::vector<std::uint64_t>& features) {
    HoeffdingTree t;
    t.delta = c.split_confidence;
    t.grace_period = c.grace_period;
    t.max_depth = c.max_depth;
    t.feature_subset = features;
    return t;
}

}  // namespace

// Reseeding also resets the random stream, so calling this before training fixes the column
// subsets and Poisson counts.
AdaptiveRandomForest&& AdaptiveRandomForest::with_seed(std::uint64_t seed) && {
    config.seed = seed;
    rng_ = Rng(seed);
    return std::move(*this);
}

std::unique_ptr<TrainedModel> AdaptiveRandomForest::train_classif(const ClassificationTask& task) {
    const Config& c = config;
    refuse_weights(task, "AdaptiveRandomForest");
    check_domains(c);
    // Members are allocated at the first row.
    check_tree_storage<Member>("n_trees", c.n_trees);
    // A NaN mean would never end a Poisson count, a negative one never lets
    // a member learn.
    if (!(c.lambda >= 0)) raise_invalid(format("lambda must be a number at least 0, got {}", c.lambda));
    check_open_unit("delta_warning", c.delta_warning);
    check_open_unit("delta_drift", c.delta_drift);
    check_open_unit("split_confidence", c.split_confidence);
    check_grace_period(c.grace_period);
    check_no_nan(task.x);

    const std::size_t n = task.x.rows(), d = task.x.cols(), n_classes = task.n_classes();
    // Computed once for all rows; lambda 6 gives about 0.00248.
    const double threshold = std::exp(-c.lambda);
    // Each table is built once per training call and shared by every member's detector of that
    // kind and by all restarts.
    const auto warning_bounds = std::make_shared<const Adwin::Bounds>(c.delta_warning, kWindow);
    const auto drift_bounds = std::make_shared<const Adwin::Bounds>(c.delta_drift, kWindow);
    std::vector<Member> members;
    std::vector<std::vector<std::uint64_t>> features;
    for (std::size_t r = 0; r < n; ++r) {
        cancel_point();
        const std::span<const double> x(task.x.row(r), d);
        const std::uint64_t y = task.y[r];
        // Members are made at the first row, so training on zero rows yields a model with no
        // trees.
        if (members.empty()) {
            // ceil(sqrt(d)) features per member, at least 1 and at most d.
            const std::size_t s =
                d == 0 ? 0 : std::clamp<std::size_t>(saturating_u64(std::ceil(std::sqrt(static_cast<double>(d)))), 1, d);
            reserve_or_throw(members, c.n_trees, "forest members");
            reserve_or_throw(features, c.n_trees, "member feature lists");
            for (std::uint64_t m = 0; m < c.n_trees; ++m) {
                // Many members take long to set up before the first row is learnt.
                cancel_point();
                std::vector<std::uint64_t> idx(d);
                std::iota(idx.begin(), idx.end(), std::uint64_t{0});
                // Shuffling then truncating to s picks s distinct columns; with one column no draw
                // is made, so the stream does not advance. E.g. d=10 gives s=4.
                if (d > 1) rng_.shuffle(idx);
                idx.resize(s);
                features.push_back(idx);
                members.push_back(Member{fresh_tree(c, idx), std::nullopt, Adwin(warning_bounds), Adwin(drift_bounds)});
            }
        }
        for (std::size_t m = 0; m < members.size(); ++m) {
            Member& mb = members[m];
            double error = 0.0;
            // A tree without a root counts every row as correct, so its detectors see only zeros
            // until it grows one.
            if (mb.tree.root) {
                const HTree& t = *mb.tree.root;
                error = leaf_label(t.leaf_of(t.leaf_node(x.data()))) != y ? 1.0 : 0.0;
            }
            const bool warned = mb.warning.add(error);
            const bool drifted = mb.drift.add(error);
            // One count per member per row; the background tree learns the row the same number of
            // times as the live tree.
            const std::uint32_t k = poisson_count(threshold, rng_);
            for (std::uint32_t i = 0; i < k; ++i) mb.tree.learn_one(x, y, n_classes);
            if (mb.background)
                for (std::uint32_t i = 0; i < k; ++i) mb.background->learn_one(x, y, n_classes);
            // A warning starts a background tree only if none is running, over the member's
            // original column subset.
            if (warned && !mb.background) mb.background = fresh_tree(c, features[m]);
            // Without an earlier warning a fresh tree takes over; the detectors restart empty so
            // the old errors cannot trigger another cut at once.
            if (drifted) {
                mb.tree = mb.background ? std::move(*mb.background) : fresh_tree(c, features[m]);
                mb.background.reset();
                mb.warning = Adwin(warning_bounds);
                mb.drift = Adwin(drift_bounds);
            }
        }
    }
    auto out = std::make_unique<TrainedAdaptiveRandomForest>();
    out->trees.reserve(members.size());
    // Background trees are dropped; only each member's live tree is kept.
    for (Member& mb : members) out->trees.push_back(std::move(mb.tree));
    out->n_features = d;
    out->n_classes = n_classes;
    return out;
}


// Each tree with a root votes for its leaf's label, and labels at or beyond the class count are
// ignored. Probabilities are vote shares; ties go to the highest index because >= moves best
// forward. Votes {2, 2, 1} give {0.4, 0.4, 0.2} and label 1. With no votes a row gets label 0 and
// uniform probabilities over max(n_classes, 1) columns.
Prediction TrainedAdaptiveRandomForest::predict(const Matrix& x) const {
    if (x.cols() != n_features) raise(OrvexError::dimension_mismatch(n_features, x.cols()));
    const std::size_t n = x.rows(), h = std::max<std::size_t>(n_classes, 1);
    ClassificationPrediction out;
    out.labels.resize(n);
    ProbabilityMatrix proba(n, h);
    std::vector<std::uint64_t> votes(h);
    for (std::size_t i = 0; i < n; ++i) {
        std::fill(votes.begin(), votes.end(), 0);
        std::uint64_t total = 0;
        for (const HoeffdingTree& t : trees) {
            if (!t.root) continue;
            const std::uint64_t label = leaf_label(t.root->leaf_of(t.root->leaf_node(x.row(i))));
            if (label < h) {
                ++votes[label];
                ++total;
            }
        }
        double* p = proba.row(i).data();
        if (total == 0) {
            out.labels[i] = 0;
            std::fill(p, p + h, 1.0 / static_cast<double>(h));
            continue;
        }
        std::size_t best = 0;
        for (std::size_t k = 0; k < h; ++k) {
            p[k] = static_cast<double>(votes[k]) / static_cast<double>(total);
            if (votes[k] >= votes[best]) best = k;
        }
        out.labels[i] = best;
    }
    out.probabilities = std::move(proba);
    return out;
}

// Refuses a loaded record with too many classes, a tree whose configuration could not have been
// trained, more classes in a tree than in the model, a watched column beyond n_features, or a
// malformed tree structure.
void TrainedAdaptiveRandomForest::check_loaded() const {
    if (n_classes > kMaxClassLabel + 1)
        json::invalid_model(
            format("AdaptiveRandomForest: {} classes; a model has at most {}", n_classes, kMaxClassLabel + 1));
    for (std::size_t i = 0; i < trees.size(); ++i) {
        const HoeffdingTree& t = trees[i];
        const std::string what = format("AdaptiveRandomForest tree {}", i);
        // Written as a negated range test so a NaN delta is also refused.
        if (t.grace_period == 0 || !(t.delta > 0 && t.delta < 1))
            json::invalid_model(format("{}: grace_period {} and delta {} are no tree configuration", what,
                                       t.grace_period, t.delta));
        if (t.n_classes > n_classes)
            json::invalid_model(format("{}: {} classes, but the model has {}", what, t.n_classes, n_classes));
        if (t.feature_subset)
            for (std::uint64_t f : *t.feature_subset)
                if (f >= n_features)
                    json::invalid_model(
                        format("{}: watches feature {}, but the model has {} feature(s)", what, f, n_features));
        if (t.root) validate_htree(*t.root, what, n_features, t.n_classes);
    }
}

const json::Fields<TrainedAdaptiveRandomForest>& TrainedAdaptiveRandomForest::fields() {
    static const auto f = json::record<TrainedAdaptiveRandomForest>(
        "struct TrainedAdaptiveRandomForest", json::field("trees", &TrainedAdaptiveRandomForest::trees),
        json::field("n_features", &TrainedAdaptiveRandomForest::n_features),
        json::field("n_classes", &TrainedAdaptiveRandomForest::n_classes));
    return f;
}

}  // namespace orvex
