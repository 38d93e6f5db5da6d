// Prints what the streaming trees compute on small hand-made inputs, one
// "key<TAB>values" line per result: the split search of a leaf, the change
// detector's signals, Poisson counts, and what the registry's learners do
// when one learner object trains twice.
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "learner/registry.h"
#include "model_file.h"
#include "learner/streaming/adaptive_rf.h"
#include "learner/streaming/hoeffding.h"
#include "random.h"
#include "task/task.h"

using namespace orvex;

namespace {

void show(const std::string& key, const std::vector<double>& v) {
    std::printf("%s\t", key.c_str());
    for (std::size_t i = 0; i < v.size(); ++i) std::printf(i ? " %s" : "%s", fmt_num(v[i]).c_str());
    std::printf("\n");
}

// A leaf at depth 0 with the given counts and one watched feature 0.
HLeaf leaf_with(std::vector<std::uint64_t> counts, std::vector<ClassStat> stats) {
    HLeaf leaf;
    leaf.counts = std::move(counts);
    for (std::uint64_t c : leaf.counts) leaf.n_seen += c;
    FeatureStats fs;
    fs.class_stats = std::move(stats);
    fs.min_val = -1;
    fs.max_val = 3;
    leaf.put_stats(0, fs);
    return leaf;
}

void split_search(const std::string& key, const HLeaf& leaf, std::size_t n_classes) {
    const std::optional<SplitChoice> c = find_best_split(leaf, n_classes);
    if (!c) {
        std::printf("%s\tnone\n", key.c_str());
        return;
    }
    show(key, {static_cast<double>(c->feature), c->gain, c->second_gain});
}

// The 1-based position of every value at which the detector signals, and
// its window length right after.
void signals(const std::string& key, double delta, const std::vector<double>& values) {
    Adwin a(delta);
    std::vector<double> out;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (a.add(values[i])) {
            out.push_back(static_cast<double>(i + 1));
            out.push_back(static_cast<double>(a.size()));
        }
    show(key, out);
}

std::vector<double> steps(std::size_t zeros, std::size_t ones) {
    std::vector<double> v(zeros, 0.0);
    v.insert(v.end(), ones, 1.0);
    return v;
}

ClassificationTask small_task() {
    const std::size_t n = 300, d = 9;
    Matrix x(n, d);
    std::vector<std::uint64_t> y(n);
    Rng rng(3);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < d; ++j) x(i, j) = rng.next_f64();
        y[i] = x(i, 0) + x(i, 1) > 1.0 ? 1 : 0;
    }
    return ClassificationTask::make("t", std::move(x), std::move(y));
}

// The feature subsets of a trained forest, member after member.
std::vector<double> subsets(const TrainedModel& m) {
    std::vector<double> out;
    for (const HoeffdingTree& t : dynamic_cast<const TrainedAdaptiveRandomForest&>(m).trees)
        for (std::uint64_t f : *t.feature_subset) out.push_back(static_cast<double>(f));
    return out;
}

// Samples seen by all leaves of a tree.
double seen(const HTree& t) {
    double total = 0;
    for (std::size_t i = 0; i < t.nodes.size(); ++i)
        if (!t.nodes[i].split) total += static_cast<double>(t.leaf_of(i).n_seen);
    return total;
}

}  // namespace

int main() {
    // The worked split: class means 0 and 2, variances 1, 100 samples each.
    const HLeaf worked = leaf_with({100, 100}, {{0.0, 100.0, 100}, {200.0, 500.0, 100}});
    split_search("worked.split", worked, 2);
    show("worked.threshold", {worked.stats[0].best_threshold()});
    show("worked.bound", {hoeffding_bound(1e-7, 2, 200)});
    show("worked.erf", {erf_approx(0.0), erf_approx(1 / 1.4142135623730951), erf_approx(-1 / 1.4142135623730951)});
    // A pure leaf, one class, a constant feature: no gain anywhere.
    split_search("pure", leaf_with({0, 200}, {{0, 0, 0}, {200.0, 500.0, 200}}), 2);
    show("one_class.bound", {hoeffding_bound(1e-7, 1, 200)});
    split_search("constant", leaf_with({100, 100}, {{100.0, 100.0, 100}, {100.0, 100.0, 100}}), 2);
    // Two features with the same statistics: the lower index wins, and the
    // runner-up's gain equals the winner's.
    HLeaf twins = worked;
    twins.put_stats(3, twins.stats[0]);
    split_search("twins", twins, 2);
    // Without observations the threshold is the middle of the range.
    FeatureStats empty;
    empty.min_val = -1;
    empty.max_val = 4;
    show("empty.threshold", {empty.best_threshold()});

    signals("adwin.warning", 0.01, steps(100, 20));
    signals("adwin.drift", 0.001, steps(100, 20));
    signals("adwin.first_ten", 0.01, {1, 0, 1, 0, 1, 0, 1, 0, 1});
    signals("adwin.constant", 0.01, std::vector<double>(300, 0.5));

    {
        Rng rng(42);
        std::vector<double> k;
        for (int i = 0; i < 8; ++i) k.push_back(poisson_count(std::exp(-6.0), rng));
        show("poisson.6", k);
        k.clear();
        for (int i = 0; i < 3; ++i) k.push_back(poisson_count(1.0, rng));
        show("poisson.0", k);
        // A threshold of 0 ends a count only when the product underflows.
        show("poisson.inf", {static_cast<double>(poisson_count(0.0, rng))});
    }

    // The registry's forest keeps its generator: training one learner twice
    // continues the stream; a new learner starts it again.
    const ClassificationTask task = small_task();
    std::unique_ptr<Learner> forest = learner_from_id("adaptive_random_forest");
    show("registry.first", subsets(*forest->train_classif(task)));
    show("registry.second", subsets(*forest->train_classif(task)));
    show("registry.fresh", subsets(*learner_from_id("adaptive_random_forest")->train_classif(task)));
    {
        AdaptiveRandomForest seeded = AdaptiveRandomForest().with_seed(42);
        show("registry.with_seed", subsets(*seeded.train_classif(task)));
    }
    // The registry's tree has no depth limit; training it twice starts over.
    std::unique_ptr<Learner> tree = learner_from_id("hoeffding_tree");
    const auto& ht = dynamic_cast<const HoeffdingTree&>(*tree);
    show("registry.tree", {ht.delta, static_cast<double>(ht.grace_period), ht.max_depth ? 1.0 : 0.0});
    const auto one = tree->train_classif(task);
    const auto two = tree->train_classif(task);
    const auto& a = dynamic_cast<const TrainedHoeffdingTree&>(*one);
    const auto& b = dynamic_cast<const TrainedHoeffdingTree&>(*two);
    show("registry.tree_twice", {seen(a.root), static_cast<double>(a.root.nodes.size()), seen(b.root),
                                 static_cast<double>(b.root.nodes.size())});
    // Trained models of both learners written and read back predict alike.
    {
        AdaptiveRandomForest::Config c;
        c.grace_period = 20;
        std::unique_ptr<TrainedModel> models[] = {AdaptiveRandomForest(c).train_classif(task),
                                                  HoeffdingTree(HoeffdingTree::Config{1e-7, 20, 5}).train_classif(task)};
        std::vector<double> same;
        for (const auto& m : models) {
            const std::string path = "streaming_driver_model.json";
            save_json(*m, path);
            const std::unique_ptr<TrainedModel> back = into_trained_model(load_json(path));
            std::remove(path.c_str());
            const Prediction pa = m->predict(task.x), pb = back->predict(task.x);
            const auto& a = std::get<ClassificationPrediction>(pa);
            const auto& b = std::get<ClassificationPrediction>(pb);
            same.push_back(a.labels == b.labels && a.probabilities->data == b.probabilities->data ? 1 : 0);
        }
        show("round_trip", same);
    }
    return 0;
}
