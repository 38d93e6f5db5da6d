/*
 * Grows a Hoeffding tree one sample at a time and checks and uses the grown result. train_classif
 * checks the settings, clears the root and passes each row to learn_one. learn_one fixes the
 * watched features for the row width and calls update_tree. update_tree routes the row, updates
 * the leaf's counts and Gaussian sums, and every grace_period samples asks find_best_split for the
 * best two gains, which it weighs against hoeffding_bound before turning the leaf into a split in
 * place. The trained model predicts through leaf_label and leaf_frequencies, and validate_htree
 * checks a loaded tree before use.
 */
#include "learner/streaming/hoeffding.h"

#include <algorithm>
#include <cmath>

#include "cancel.h"
#include "json_record.h"
#include "kernels/rules.h"
#include "task/task.h"

namespace orvex {

namespace {

// A leaf splits regardless of the runner-up once the bound falls below this.
constexpr double kTieThreshold = 0.01;
// A class whose values spread less than this counts as a point mass.
constexpr double kMinSpread = 1e-9;
// Each side of a candidate split must hold at least this much class mass.
constexpr double kMinSideMass = 1e-6;
// Class masses at or below this add nothing to a side's entropy.
constexpr double kMinEntropyMass = 1e-12;

// -sum over v[j] > floor of (v[j]/total) ln(v[j]/total).
double entropy(const std::vector<double>& v, double total, double floor) {
    // Masses at or below `floor` are skipped, so a zero mass never reaches log; v = {2, 2} with
    // total 4 gives ln 2 ≈ 0.693.
    double h = 0;
    for (double m : v)
        if (m > floor) {
            const double p = m / total;
            h -= p * std::log(p);
        }
    return h;
}

}  // namespace

// Evaluated on |z| with the sign restored at the end, since erf is odd; at z = 0, t = 1, the
// bracket sums to about 0.999999999, and the result is about 1e-9 rather than exactly 0.
double erf_approx(double z) {
    const double a = std::fabs(z);
    const double t = 1.0 / (1.0 + 0.3275911 * a);
    const double y =
        1.0 - t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429)))) *
                  std::exp(-z * z);
    return z >= 0 ? y : -y;
}

// Pools every class's sums: sums 3 and 9 over 2 and 2 observations give a threshold of 12 / 4 = 3.
double FeatureStats::best_threshold() const {
    double sum = 0;
    std::uint64_t count = 0;
    for (const ClassStat& c : class_stats) {
        sum += c.sum;
        count += c.count;
    }
    if (count == 0) return (min_val + max_val) / 2;
    return sum / static_cast<double>(count);
}

const FeatureStats* HLeaf::find_stats(std::uint64_t f) const {
    // Binary search needs stat_features ascending; stats is parallel, so the same position indexes
    // both vectors.
    auto it = std::lower_bound(stat_features.begin(), stat_features.end(), f);
    if (it == stat_features.end() || *it != f) return nullptr;
    return &stats[static_cast<std::size_t>(it - stat_features.begin())];
}

void HLeaf::put_stats(std::uint64_t f, FeatureStats s) {
    // Inserting at the lower_bound position keeps stat_features ascending and stats at matching
    // positions.
    auto it = std::lower_bound(stat_features.begin(), stat_features.end(), f);
    const auto at = it - stat_features.begin();
    if (it != stat_features.end() && *it == f) {
        stats[static_cast<std::size_t>(at)] = std::move(s);
        return;
    }
    stat_features.insert(it, f);
    stats.insert(stats.begin() + at, std::move(s));
}

HTree HTree::single_leaf(std::size_t n_classes, std::uint64_t depth) {
    // Node 0 is an unsplit node whose leaf index 0 names the only leaf.
    HTree t;
    t.nodes.push_back(Node{});
    HLeaf leaf;
    leaf.counts.assign(n_classes, 0);
    leaf.depth = depth;
    t.leaves.push_back(std::move(leaf));
    return t;
}

std::uint64_t leaf_label(const HLeaf& leaf) {
    std::size_t best = 0;
    // `>=` hands ties to the later class: counts {3, 5, 5} give label 2.
    for (std::size_t c = 1; c < leaf.counts.size(); ++c)
        if (leaf.counts[c] >= leaf.counts[best]) best = c;
    return best;
}

void leaf_frequencies(const HLeaf& leaf, double* out) {
    const std::size_t n = leaf.counts.size();
    // n_seen also counts labels beyond `counts`, so frequencies may sum to less than 1: counts {2,
    // 1} with n_seen 4 give 0.5 and 0.25.
    if (leaf.n_seen > 0) {
        const double seen = static_cast<double>(leaf.n_seen);
        for (std::size_t c = 0; c < n; ++c) out[c] = static_cast<double>(leaf.counts[c]) / seen;
    } else {
        for (std::size_t c = 0; c < n; ++c) out[c] = 1.0 / static_cast<double>(n);
    }
}

double hoeffding_bound(double delta, std::size_t n_classes, std::uint64_t n) {
    // ln C is the largest entropy of C classes. With delta 1e-7, C = 2 and n = 200: 16.118 ×
    // 0.4805 / 400 ≈ 0.0194, so the bound is about 0.139; with one class it is 0.
    const double range = std::log(static_cast<double>(n_classes));
    const double k = std::log(1.0 / delta) * (range * range);
    return std::sqrt(k / (2.0 * static_cast<double>(n)));
}

std::optional<SplitChoice> find_best_split(const HLeaf& leaf, std::size_t n_classes) {
    // Parent entropy uses n_seen as its denominator, so samples with labels beyond `counts` lower
    // every probability.
    const double n = static_cast<double>(leaf.n_seen);
    double parent = 0;
    for (std::uint64_t c : leaf.counts)
        if (c > 0) {
            const double p = static_cast<double>(c) / n;
            parent -= p * std::log(p);
        }
    // Reused for every candidate and zeroed at the start of each one.
    std::vector<double> left(n_classes), right(n_classes);
    struct Candidate {
        std::uint64_t feature;
        double gain;
    };
    // Larger gain first, equal gains to the lower feature, NaN gains last:
    // a strict order, so the best two are well defined.
    auto before = [](const Candidate& a, const Candidate& b) {
        if (less_nan_last(-a.gain, -b.gain)) return true;
        if (less_nan_last(-b.gain, -a.gain)) return false;
        return a.feature < b.feature;
    };
    std::optional<Candidate> best, second;
    for (std::size_t s = 0; s < leaf.stats.size(); ++s) {
        const FeatureStats& fs = leaf.stats[s];
        const double t = fs.best_threshold();
        std::fill(left.begin(), left.end(), 0.0);
        std::fill(right.begin(), right.end(), 0.0);
        // A feature's class_stats may be shorter than n_classes if the class count grew after the
        // entry was made; missing classes keep zero mass.
        const std::size_t k = std::min(fs.class_stats.size(), n_classes);
        for (std::size_t j = 0; j < k; ++j) {
            const ClassStat& c = fs.class_stats[j];
            if (c.count == 0) continue;
            const double m = static_cast<double>(c.count);
            const double mean = c.sum / m;
            // Variance from the running sums; rounding can make it slightly negative, which is
            // clamped to zero below.
            const double var = c.sum_sq / m - mean * mean;
            const double sd = std::sqrt(var > 0 ? var : 0.0);  // a NaN variance counts as 0
            double share;
            // A point mass goes wholly to one side: left when its mean is at or below the
            // threshold.
            if (sd <= kMinSpread)
                share = mean > t ? 0.0 : 1.0;  // a NaN comparison puts the mass left
            else
                share = (1.0 + erf_approx((t - mean) / (sd * 1.4142135623730951))) / 2.0;
            left[j] = share * m;
            right[j] = (1.0 - share) * m;
        }
        double p = 0, q = 0;
        for (double v : left) p += v;
        for (double v : right) q += v;
        // Written negated so a NaN mass is also rejected; a split with an empty side is no
        // candidate.
        if (!(p >= kMinSideMass && q >= kMinSideMass)) continue;
        // Child entropies are weighted by p/n and q/n; p + q is the mass of the counted classes,
        // which can fall short of n.
        const double gain =
            parent - (p / n) * entropy(left, p, kMinEntropyMass) - (q / n) * entropy(right, q, kMinEntropyMass);
        const Candidate c{leaf.stat_features[s], gain};
        // Keeps the two best under `before`; a displaced best becomes the second.
        if (!best || before(c, *best)) {
            second = best;
            best = c;
        } else if (!second || before(c, *second)) {
            second = c;
        }
    }
    if (!best) return std::nullopt;
    // With a single candidate the second gain is 0, so the gap equals the best gain.
    return SplitChoice{best->feature, best->gain, second ? second->gain : 0.0};
}

void check_grace_period(std::uint64_t grace_period) {
    if (grace_period == 0)
        raise_invalid("grace_period must be at least 1: a leaf runs its split search every grace_period samples");
}

void check_open_unit(std::string_view name, double value) {
    if (!(value > 0 && value < 1))
        raise_invalid(format("{} must lie strictly between 0 and 1, got {}", name, value));
}

namespace {

// Learns one sample into `tree`: route, count, update the watched features'
// statistics, and split the leaf when its search says so. After a split the
// same sample is learned again by the new leaf it reaches (which then has
// seen one sample and cannot split again).
void update_tree(HTree& tree, std::span<const double> x, std::uint64_t y, std::uint64_t grace_period,
                 std::optional<std::uint64_t> max_depth, double delta, std::size_t n_classes,
                 std::span<const std::uint64_t> watched) {
    // The loop runs again only after a split, so the same sample is learned by the new leaf.
    for (;;) {
        const std::size_t node = tree.leaf_node(x.data());
        HLeaf& leaf = tree.leaves[tree.nodes[node].leaf];
        // A label outside the counts still raises n_seen below.
        if (y < leaf.counts.size()) ++leaf.counts[y];
        ++leaf.n_seen;
        // Watched features and the leaf's statistics are both ascending, so
        // one cursor finds each feature's entry; entries are created at a
        // leaf's first sample.
        std::size_t cursor = 0;
        for (std::uint64_t f : watched) {
            // Fast path: the entry at the cursor already matches; otherwise the leaf is searched
            // and a missing entry inserted in order.
            if (cursor == leaf.stat_features.size() || leaf.stat_features[cursor] != f) {
                cursor = static_cast<std::size_t>(
                    std::lower_bound(leaf.stat_features.begin(), leaf.stat_features.end(), f) -
                    leaf.stat_features.begin());
                if (cursor == leaf.stat_features.size() || leaf.stat_features[cursor] != f) {
                    FeatureStats fresh;
                    fresh.class_stats.assign(n_classes, ClassStat{});
                    leaf.stat_features.insert(leaf.stat_features.begin() + static_cast<std::ptrdiff_t>(cursor), f);
                    leaf.stats.insert(leaf.stats.begin() + static_cast<std::ptrdiff_t>(cursor), std::move(fresh));
                }
            }
            // Watched features ascend, so after this entry the next one is the likeliest match.
            FeatureStats& fs = leaf.stats[cursor++];
            const double v = x[f];
            if (y < fs.class_stats.size()) {
                ClassStat& c = fs.class_stats[y];
                c.sum += v;
                c.sum_sq += v * v;
                ++c.count;
            }
            // The range is widened even when the label has no class statistic.
            if (v < fs.min_val) fs.min_val = v;
            if (v > fs.max_val) fs.max_val = v;
        }
        // grace_period must be nonzero here, as train_classif checks; the search runs only at
        // n_seen = grace_period, 2 × grace_period, and so on.
        if (leaf.n_seen < grace_period || leaf.n_seen % grace_period != 0) return;
        if (max_depth && leaf.depth >= *max_depth) return;
        const std::optional<SplitChoice> choice = find_best_split(leaf, n_classes);
        // `!(gain > 0)` also stops on a NaN gain.
        if (!choice || !(choice->gain > 0)) return;
        const double eps = hoeffding_bound(delta, n_classes, leaf.n_seen);
        // Splits when the gap beats the bound or the bound is under kTieThreshold: at n = 200 with
        // eps ≈ 0.139, gains 0.3 and 0.1 give a gap of 0.2 and a split.
        if (!(choice->gain - choice->second_gain > eps || eps < kTieThreshold)) return;

        // The leaf's slot goes to the left child, a new slot to the right one.
        const double threshold = leaf.find_stats(choice->feature)->best_threshold();
        const std::uint64_t depth = leaf.depth + 1;
        const std::size_t slot = tree.nodes[node].leaf;
        // `leaf` must not be used past here; clearing drops its statistics and the push_back below
        // may move every leaf.
        tree.leaves[slot] = HLeaf{};
        tree.leaves[slot].counts.assign(n_classes, 0);
        tree.leaves[slot].depth = depth;
        HLeaf right;
        right.counts.assign(n_classes, 0);
        right.depth = depth;
        tree.leaves.push_back(std::move(right));
        HTree::Node l, r;
        l.leaf = slot;
        r.leaf = tree.leaves.size() - 1;
        // These push_backs may move the nodes, so the reference to the split node is taken only
        // afterwards.
        tree.nodes.push_back(l);
        tree.nodes.push_back(r);
        HTree::Node& split = tree.nodes[node];
        split.split = true;
        split.feature = choice->feature;
        split.threshold = threshold;
        // The two children are the last two nodes pushed.
        split.left = tree.nodes.size() - 2;
        split.right = tree.nodes.size() - 1;
    }
}

}  // namespace

void HoeffdingTree::learn_one(std::span<const double> x, std::uint64_t y, std::uint64_t caller_classes) {
    // The class count never shrinks; a grown count gives new leaves longer counts.
    n_features = x.size();
    n_classes = std::max(n_classes, caller_classes);
    if (!root) root = HTree::single_leaf(n_classes, 0);
    // watched_ is rebuilt only when the row width changes; a feature_subset is cut to in-range
    // indices, sorted and deduplicated.
    if (watched_for_ != x.size()) {
        watched_.clear();
        if (feature_subset) {
            for (std::uint64_t f : *feature_subset)
                if (f < x.size()) watched_.push_back(f);
            std::sort(watched_.begin(), watched_.end());
            watched_.erase(std::unique(watched_.begin(), watched_.end()), watched_.end());
        } else {
            for (std::size_t f = 0; f < x.size(); ++f) watched_.push_back(f);
        }
        watched_for_ = x.size();
    }
    update_tree(*root, x, y, grace_period, max_depth, delta, n_classes, watched_);
}

std::unique_ptr<TrainedModel> HoeffdingTree::train_classif(const ClassificationTask& task) {
    refuse_weights(task, "HoeffdingTree");
    check_grace_period(grace_period);
    check_open_unit("delta", delta);
    check_no_nan(task.x);
    const std::size_t n = task.x.rows(), m = task.x.cols(), c = task.n_classes();
    // Clearing the root makes each training start from a fresh tree rather than continue the last
    // one.
    root.reset();
    n_classes = c;
    n_features = m;
    for (std::size_t i = 0; i < n; ++i) {
        // A row costs little: stop-requests are looked for once per block.
        if (i % 1024 == 0) cancel_point();
        learn_one({task.x.row(i), m}, task.y[i], c);
    }
    auto out = std::make_unique<TrainedHoeffdingTree>();
    // With no rows there is no root, and the model gets one fresh leaf.
    out->root = root ? std::move(*root) : HTree::single_leaf(c, 0);
    root.reset();
    out->n_features = n_features;
    out->n_classes = c;
    return out;
}

LearnerProperties streaming_properties() {
    LearnerProperties p;
    p.supports_classification = true;
    p.supports_proba = true;
    p.serializable = true;
    return p;
}

Prediction TrainedHoeffdingTree::predict(const Matrix& x) const {
    // The column check is needed because leaf_node indexes the row by split feature without bounds
    // checks.
    if (x.cols() != n_features) raise(OrvexError::dimension_mismatch(n_features, x.cols()));
    const std::size_t n = x.rows();
    ClassificationPrediction out;
    out.labels.resize(n);
    ProbabilityMatrix proba(n, n_classes);
    for (std::size_t i = 0; i < n; ++i) {
        const HLeaf& leaf = root.leaf_of(root.leaf_node(x.row(i)));
        out.labels[i] = leaf_label(leaf);
        leaf_frequencies(leaf, proba.row(i).data());
    }
    out.probabilities = std::move(proba);
    return out;
}

void TrainedHoeffdingTree::check_loaded() const {
    // A loaded model must have between 1 and kMaxClassLabel + 1 classes.
    if (n_classes == 0 || n_classes > kMaxClassLabel + 1)
        json::invalid_model(format("HoeffdingTree: {} classes; a model has 1 to {}", n_classes, kMaxClassLabel + 1));
    validate_htree(root, "HoeffdingTree", n_features, n_classes);
}

void validate_htree(const HTree& t, std::string_view what, std::uint64_t n_features, std::uint64_t n_classes) {
    if (t.nodes.empty()) json::invalid_model(format("{}: the tree has no nodes", what));
    for (const HTree::Node& node : t.nodes) {
        if (node.split) {
            if (node.feature >= n_features)
                json::invalid_model(format("{}: a split uses feature {}, but the model has {} feature(s)", what,
                                           node.feature, n_features));
            continue;
        }
        const HLeaf& leaf = t.leaves[node.leaf];
        if (leaf.counts.size() != n_classes)
            json::invalid_model(
                format("{}: a leaf has {} class count(s) for {} class(es)", what, leaf.counts.size(), n_classes));
        std::uint64_t counted = 0;
        for (std::uint64_t c : leaf.counts) {
            // Compares against what is left of n_seen, so the running sum never overflows: counts
            // {3, 2} with n_seen 4 leave 1 after the first count, and 2 > 1 fails.
            if (c > leaf.n_seen - counted)
                json::invalid_model(format("{}: a leaf counts more samples of its classes than the {} it has seen",
                                           what, leaf.n_seen));
            counted += c;
        }
        for (std::size_t s = 0; s < leaf.stats.size(); ++s) {
            if (leaf.stat_features[s] >= n_features)
                json::invalid_model(format("{}: a leaf holds statistics of feature {}, but the model has {} feature(s)",
                                           what, leaf.stat_features[s], n_features));
            const FeatureStats& fs = leaf.stats[s];
            // Statistics may cover fewer classes than the model, because class counts only grow,
            // but never more.
            if (fs.class_stats.size() > n_classes)
                json::invalid_model(format("{}: statistics of feature {} cover {} classes, but the model has {}", what,
                                           leaf.stat_features[s], fs.class_stats.size(), n_classes));
            for (const ClassStat& c : fs.class_stats)
                if (c.count > leaf.n_seen)
                    json::invalid_model(format("{}: statistics of feature {} count more samples than the {} the leaf "
                                               "has seen",
                                               what, leaf.stat_features[s], leaf.n_seen));
        }
    }
}

}  // namespace orvex
