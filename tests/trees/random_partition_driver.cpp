// Drives the Mondrian and oblique tree builders through the core: which nodes
// draw from the generator and how much, the batch Mondrian tree that Python
// does not reach (its registry configuration, its kept generator, a deep
// tree through a model file), the registry's oblique configurations, and the
// deep cascade forest's growth rule and refusals.
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "learner/deep_forest/deep_forest.h"
#include "learner/mondrian/mondrian.h"
#include "learner/oblique/oblique.h"
#include "learner/registry.h"
#include "model_file.h"

using namespace orvex;

namespace {

// How many 64-bit outputs separate `used` from a fresh generator of `seed`
// (up to 64), or -1 when no count matches.
int draws_used(Rng used, std::uint64_t seed) {
    // used is a copy, so drawing from it leaves the caller's generator where it was; next is the
    // output that generator would produce next.
    const std::uint64_t next = used.next_u64();
    Rng fresh(seed);
    // Each pass copies a fresh generator already advanced by k outputs and compares its next
    // output; after two draws, for example, the used generator's next output is the fresh one's
    // third, giving k = 2. k runs from 0 through 64.
    for (int k = 0; k <= 64; ++k) {
        Rng probe = fresh;
        if (probe.next_u64() == next) return k;
        fresh.next_u64();
    }
    return -1;
}

// Builds an n-by-1 matrix, one row per value.
Matrix column(const std::vector<double>& v) {
    Matrix x(v.size(), 1);
    for (std::size_t i = 0; i < v.size(); ++i) x(i, 0) = v[i];
    return x;
}

// Walks the tree with an explicit stack rather than recursion, since the batch tree below is a
// chain over 500 nodes deep; the root is depth 0 and only non-leaf nodes push their two children.
std::size_t depth_of(const MondrianNodes& t) {
    std::size_t best = 0;
    std::vector<std::pair<std::size_t, std::size_t>> stack{{t.root, 0}};
    while (!stack.empty()) {
        auto [i, d] = stack.back();
        stack.pop_back();
        best = std::max(best, d);
        if (!t.nodes[i].leaf) {
            stack.push_back({t.nodes[i].left, d + 1});
            stack.push_back({t.nodes[i].right, d + 1});
        }
    }
    return best;
}

// Every case reseeds rng to 7 before its call, because draws_used counts against a fresh generator
// of that seed.
void mondrian_draws() {
    const std::vector<std::uint64_t> labels{0, 1, 0, 1};
    const double inf = std::numeric_limits<double>::infinity();
    // Four equal values leave no spread within the column, unlike the two-row column {0, 1} used
    // below.
    const Matrix same = column({2.0, 2.0, 2.0, 2.0});
    const std::vector<std::size_t> one{0}, all{0, 1, 2, 3};
    Rng rng(7);
    MondrianNodes t = mondrian::sample_block(one, same, std::span<const std::uint64_t>(labels), std::nullopt, 0.0,
                                             inf, 2, rng);
    std::printf("mondrian one row: %zu node, %d draws\n", t.nodes.size(), draws_used(rng, 7));
    rng = Rng(7);
    t = mondrian::sample_block(all, same, std::span<const std::uint64_t>(labels), std::nullopt, 0.0, inf, 2, rng);
    std::printf("mondrian identical rows: %zu node, %d draws\n", t.nodes.size(), draws_used(rng, 7));
    const Matrix two = column({0.0, 1.0});
    const std::vector<std::size_t> both{0, 1};
    rng = Rng(7);
    t = mondrian::sample_block(both, two, std::span<const std::uint64_t>(labels), std::nullopt, 0.0, inf, 2, rng);
    std::printf("mondrian two rows: %zu nodes, %d draws\n", t.nodes.size(), draws_used(rng, 7));
    rng = Rng(7);
    // The same two rows again, with the argument the printout calls lifetime set to 0 instead of
    // infinity.
    t = mondrian::sample_block(both, two, std::span<const std::uint64_t>(labels), std::nullopt, 0.0, 0.0, 2, rng);
    std::printf("mondrian lifetime 0: %zu node, %d draws\n", t.nodes.size(), draws_used(rng, 7));

    // Online: a row at a stored point only counts in its leaf.
    MondrianNodes online;
    // The online tree starts empty and rng is seeded 9 to match the draws_used(rng, 9) checks
    // after each extend.
    rng = Rng(9);
    const double a[] = {0.0}, b[] = {1.0};
    mondrian::extend(online, a, 0, 0, true, 2, rng, inf);
    std::printf("online first row: %zu node, %d draws\n", online.nodes.size(), draws_used(rng, 9));
    mondrian::extend(online, b, 1, 0, true, 2, rng, inf);
    std::printf("online second row: %zu nodes, %d draws\n", online.nodes.size(), draws_used(rng, 9));
    // This copy is taken before the repeated row, so equal counts from before and after mean
    // extend drew nothing; the printed number is the label-1 count in the leaf that holds b.
    const Rng before = rng;
    mondrian::extend(online, b, 1, 0, true, 2, rng, inf);
    std::printf("online repeated row: %zu nodes, %s, counts %llu\n", online.nodes.size(),
                draws_used(rng, 9) == draws_used(before, 9) ? "no draw" : "drew",
                static_cast<unsigned long long>(online.leaf_counts(online.leaf_for(b))[1]));
}

void oblique_draws() {
    // Every entry is 1.0, so all three columns are constant.
    Matrix x(6, 3);
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j < 3; ++j) x(i, j) = 1.0;
    // pure has a single label; mixed alternates 0 and 1, so only the second build faces a mixed
    // node.
    const std::vector<std::uint64_t> pure(6, 1), mixed{0, 1, 0, 1, 0, 1};
    ObliqueTreeBuilder b;
    b.feature_importances.assign(3, 0.0);
    b.n_projections = 3;
    b.features_per_projection = 2;
    b.n_features = 3;
    Rng rng(5);
    ObliqueNodes t = b.build_classifier(x, pure, {0, 1, 2, 3, 4, 5}, 2, 0, rng);
    std::printf("oblique pure node: %zu node, %d draws\n", t.nodes.size(), draws_used(rng, 5));
    rng = Rng(5);
    t = b.build_classifier(x, mixed, {0, 1, 2, 3, 4, 5}, 2, 0, rng);
    // Constant columns give no candidate: every projection is drawn (two
    // index draws, then two 32-bit sign draws), then the node is a leaf.
    Rng expect(5);
    // Replays on a second seed-5 generator one round per projection, three for n_projections 3;
    // the partial shuffle of two indices matches features_per_projection 2.
    for (int p = 0; p < 3; ++p) {
        std::vector<std::size_t> order{0, 1, 2};
        expect.shuffle_front(order, 2);
        expect.next_u32();
        expect.next_u32();
    }
    // Equal next outputs mean the builder consumed exactly the replayed draws, no more and no
    // fewer.
    std::printf("oblique constant node: %zu node, %s\n", t.nodes.size(),
                rng.next_u64() == expect.next_u64() ? "three projections drawn" : "other draws");
}

void registry() {
    const auto tree = learner_from_id("mondrian_tree");
    const auto& tc = dynamic_cast<const MondrianTree&>(*tree).config;
    // Only whether lifetime is infinite is printed, not its value; the oblique line likewise
    // prints just whether max_depth and features_per_projection are set.
    std::printf("mondrian_tree: lifetime %s, seed %llu\n", std::isinf(tc.lifetime) ? "inf" : "finite",
                static_cast<unsigned long long>(tc.seed));
    const auto forest = learner_from_id("mondrian_forest");
    const auto& fc = dynamic_cast<const MondrianForest&>(*forest).config;
    std::printf("mondrian_forest: trees %zu, lifetime %s, seed %llu\n", fc.n_trees,
                std::isinf(fc.lifetime) ? "inf" : "finite", static_cast<unsigned long long>(fc.seed));
    const auto ot = learner_from_id("oblique_tree");
    const auto& oc = dynamic_cast<const ObliqueTree&>(*ot).config;
    std::printf("oblique_tree: depth %s, projection %s, split %zu, leaf %zu, projections %zu, seed %llu\n",
                oc.max_depth ? "set" : "none", oc.features_per_projection ? "set" : "auto", oc.min_samples_split,
                oc.min_samples_leaf, oc.n_projections, static_cast<unsigned long long>(oc.seed));
    const auto of = learner_from_id("oblique_forest");
    std::printf("oblique_forest: trees %zu\n", dynamic_cast<const ObliqueForest&>(*of).config.n_estimators);
}

void batch_tree(const char* path) {
    // Points spaced by powers of two: almost every uniform split cuts off the
    // largest point alone, so the batch tree is a long chain.
    std::vector<double> v(1000);
    std::vector<std::uint64_t> y(1000);
    for (std::size_t i = 0; i < v.size(); ++i) {
        // ldexp(1, i) is 2^i, so values run 1, 2, 4 up to 2^999, still finite in double; labels
        // alternate 0 and 1.
        v[i] = std::ldexp(1.0, static_cast<int>(i));
        y[i] = i % 2;
    }
    ClassificationTask task = ClassificationTask::make("deep", column(v), y);
    MondrianTree learner;
    // The same learner trains twice on the same task; comparing the two roots shows whether a
    // second fit repeats the first tree.
    const auto first = learner.train_classif(task);
    const auto second = learner.train_classif(task);
    const auto& a = dynamic_cast<const TrainedMondrianTree&>(*first);
    const auto& b = dynamic_cast<const TrainedMondrianTree&>(*second);
    std::printf("mondrian_tree trained twice: %s\n", *a.root == *b.root ? "same tree" : "another tree");
    // Round trip through a JSON model file; the predictions are then compared exactly, labels and
    // flat probabilities alike.
    save_json(*first, path);
    const auto loaded = into_trained_model(load_json(path));
    const auto p1 = std::get<ClassificationPrediction>(first->predict(task.x));
    const auto p2 = std::get<ClassificationPrediction>(loaded->predict(task.x));
    // A depth over 500 from 1000 rows confirms the chain shape described at the top of this
    // function.
    std::printf("mondrian_tree deep record: depth over 500 %s, reloaded %s\n", depth_of(*a.root) > 500 ? "yes" : "no",
                p1.labels == p2.labels && p1.probabilities->data == p2.probabilities->data ? "predicts alike"
                                                                                            : "differs");
    // A trained tree with n_features 1 and no root; only an OrvexException is caught, and nothing
    // is printed if predict returns normally.
    TrainedMondrianTree empty;
    empty.n_features = 1;
    try {
        empty.predict(task.x);
    } catch (const OrvexException& e) {
        std::printf("mondrian_tree without a root: %s\n", e.what());
    }
}

void cascade() {
    // Feeds the accuracies one at a time, stops after the first add that returns false, prints
    // each answer as 1 or 0, then how many layers kept() reports.
    const auto grow = [](std::initializer_list<double> accuracies, std::uint64_t rounds, const char* shown) {
        CascadeGrowth g(rounds);
        std::string grows;
        for (double a : accuracies) {
            const bool more = g.add(a);
            grows += more ? " 1" : " 0";
            if (!more) break;
        }
        std::printf("cascade growth %s (rounds %llu): grows%s, keeps %zu\n", shown,
                    static_cast<unsigned long long>(rounds), grows.c_str(), g.kept());
    };
    grow({0.80, 0.85, 0.85, 0.84}, 2, "0.8 0.85 0.85 0.84");
    // A gain of only 1e-6 followed by a fall back to 0.5.
    grow({0.5, 0.5 + 1e-6, 0.5}, 2, "0.5 0.5+1e-6 0.5");
    // The same drop from 0.5 to 0.4, tried with rounds 0 and then 1.
    grow({0.5, 0.4}, 0, "0.5 0.4");
    grow({0.5, 0.4}, 1, "0.5 0.4");
    // A 2-by-2 matrix of 0.5, so every row's two class probabilities tie.
    Matrix tied(2, 2, {0.5, 0.5, 0.5, 0.5});
    const std::uint64_t labels[] = {1, 0};
    std::printf("cascade accuracy of tied probabilities: %g\n", accuracy_from_probs(tied, labels));

    Matrix x(12, 2);
    std::vector<std::uint64_t> y(12);
    // Column 0 is the row index, column 1 is (i * 7) % 5, and y marks rows 0, 3, 6 and 9, so four
    // of the twelve rows carry label 1.
    for (std::size_t i = 0; i < 12; ++i) {
        x(i, 0) = static_cast<double>(i);
        x(i, 1) = static_cast<double>((i * 7) % 5);
        y[i] = i % 3 == 0;
    }
    const ClassificationTask task = ClassificationTask::make("cascade", x, y);
    // Each case copies the base config and changes a single field, so any refusal traces to that
    // field alone.
    const auto refusal = [&](const char* what, DeepForest::Config c) {
        try {
            DeepForest(c).train_classif(task);
            std::printf("%s: accepted\n", what);
        } catch (const OrvexException& e) {
            std::printf("%s: %s\n", what, e.what());
        }
    };
    // Base config: three estimators per forest and at most one layer, kept small so the accepted
    // fit below runs quickly.
    DeepForest::Config c;
    c.n_estimators_per_forest = 3;
    c.max_layers = 1;
    DeepForest::Config none = c;
    none.n_forests_per_type = 0;
    refusal("cascade without forests", none);
    none = c;
    none.max_layers = 0;
    refusal("cascade without layers", none);
    none = c;
    none.cv_folds = 1;
    refusal("cascade with one fold", none);
    const auto model = DeepForest(c).train_classif(task);
    const auto& cascade = dynamic_cast<const TrainedDeepForest&>(*model);
    // Reads layers[0], so this line needs the fit to have produced at least one layer.
    std::printf("cascade layers: %zu of %zu forests\n", cascade.layers.size(), cascade.layers[0].forests.size());
}

}  // namespace

int main(int argc, char** argv) {
    mondrian_draws();
    oblique_draws();
    registry();
    // The model file path comes from the first argument, or defaults to a file in the working
    // directory.
    batch_tree(argc > 1 ? argv[1] : "random_partition_driver.json");
    cascade();
    return 0;
}
