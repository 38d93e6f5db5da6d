// Prints what the boosting objectives and the shared kernels compute on small
// hand-made inputs, one "key<TAB>values" line per result.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "error.h"
#include "kernels/rules.h"
#include "learner/objective.h"

using namespace orvex;

namespace {

// Quiet NaN, fed in as a score or an argmax entry to show how each objective and tie rule handles
// a missing value.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Writes the key, a tab, then each value formatted by fmt_num with single spaces between them; an
// empty vector leaves only the key and the tab.
void show(const std::string& key, const std::vector<double>& v) {
    std::printf("%s\t", key.c_str());
    // Only the first value goes without a leading space, so each line splits cleanly on the tab
    // and then on spaces.
    for (std::size_t i = 0; i < v.size(); ++i) std::printf(i ? " %s" : "%s", fmt_num(v[i]).c_str());
    std::printf("\n");
}

// Every objective built here shares huber_delta 1.0 and quantile 0.25, so the Huber and pinball
// lines below depend on those two settings; n_classes stays 0 unless a softmax caller passes a
// count.
std::unique_ptr<Objective> make(ObjectiveKind kind, FloorConvention floors = FloorConvention::ExactTree,
                                std::uint64_t n_classes = 0) {
    ObjectiveSpec spec;
    spec.kind = kind;
    spec.floors = floors;
    spec.huber_delta = 1.0;
    spec.quantile = 0.25;
    spec.n_classes = n_classes;
    return make_objective(spec);
}

// Prints "<key>.g", "<key>.h" (gradient direction) and "<key>.d" (descent).
void derivatives(const std::string& key, const Objective& o, const std::vector<double>& scores, const Targets& y,
                 const std::vector<double>& w = {}) {
    // All three outputs are sized to the score vector, so a softmax call with two rows of three
    // classes passes six scores and gets six entries in each.
    std::vector<double> g(scores.size()), h(scores.size()), d(scores.size());
    o.gradients(scores, y, w, Direction::Gradient, g, h);
    // The descent call passes an empty buffer as the second output, so only d is filled on this
    // pass.
    o.gradients(scores, y, w, Direction::Descent, d, {});
    show(key + ".g", g);
    show(key + ".h", h);
    show(key + ".d", d);
}

// Scores are taken by value and moved in, because to_prediction takes its scores by value.
void prediction(const std::string& key, const Objective& o, std::vector<double> scores) {
    const Prediction p = o.to_prediction(std::move(scores));
    // A regression prediction prints as one line under the bare key, and returning the void show
    // call ends the function there.
    if (const auto* r = std::get_if<RegressionPrediction>(&p)) return show(key, r->values);
    const auto& c = std::get<ClassificationPrediction>(p);
    // Labels are widened to double only so that show can print them.
    show(key + ".labels", std::vector<double>(c.labels.begin(), c.labels.end()));
    // The shape line gives rows, then columns, of the probability matrix; the proba line prints
    // its flat data in storage order.
    show(key + ".shape", {static_cast<double>(c.probabilities->rows), static_cast<double>(c.probabilities->cols)});
    show(key + ".proba", c.probabilities->data);
}

template <class F>
void refusal(const char* key, F&& f) {
    try {
        f();
        std::printf("%s\taccepted\n", key);
    } catch (const OrvexException& e) {
        // A refused case prints the error's display text under its key, so one refusal does not
        // stop the rest of the run.
        std::printf("%s\t%s\n", key, e.error().display().c_str());
    }
}

// Unlike make, this leaves floors at the spec's default, and the caller picks the delta, the
// quantile and the class count.
void spec_refusal(const char* key, ObjectiveKind kind, double delta, double q, std::uint64_t n_classes) {
    ObjectiveSpec s;
    s.kind = kind;
    s.huber_delta = delta;
    s.quantile = q;
    s.n_classes = n_classes;
    refusal(key, [&] { make_objective(s); });
}

}  // namespace

int main() {
    using K = ObjectiveKind;
    using FC = FloorConvention;
    // Targets 1, 2, 3, 6 with weights 1, 1, 1, 3 put three times the weight on the largest target,
    // so weighted and unweighted starts can be told apart.
    const std::vector<double> y = {1, 2, 3, 6};
    const std::vector<double> w = {1, 1, 1, 3};
    // All-zero weights give a weight total of 0, the edge case for every weighted start and loss
    // below.
    const std::vector<double> zero_w = {0, 0, 0, 0};
    const Targets ty = Targets::of_values(y);

    // Starting scores.
    show("start.squared", make(K::SquaredError)->initial_scores(ty, {}));
    show("start.squared_w", make(K::SquaredError)->initial_scores(ty, w));
    show("start.squared_zero_w", make(K::SquaredError)->initial_scores(ty, zero_w));
    show("start.huber_w", make(K::Huber)->initial_scores(ty, w));
    show("start.poisson", make(K::Poisson)->initial_scores(ty, {}));
    const std::vector<double> zeros = {0, 0};
    // Two targets that are both zero, so no row carries a positive count.
    show("start.poisson_zero", make(K::Poisson)->initial_scores(Targets::of_values(zeros), {}));
    show("start.pinball", make(K::Pinball)->initial_scores(ty, {}));
    // Runs under refusal, so a weighted pinball start either prints its error or prints
    // "accepted".
    refusal("start.pinball_w", [&] { make(K::Pinball)->initial_scores(ty, w); });

    // All-ones and all-zero labels are the two single-class extremes; two with weights 3 and 1
    // puts three quarters of the weight on label 1.
    const std::vector<std::uint64_t> all_one = {1, 1, 1}, all_zero = {0, 0}, two = {1, 0};
    const std::vector<double> w31 = {3, 1};
    // Each logistic case runs under both floor conventions, tagged exact and hist, so the two can
    // be compared line by line.
    for (FC fc : {FC::ExactTree, FC::Histogram}) {
        const std::string tag = fc == FC::ExactTree ? "exact" : "hist";
        const auto o = make(K::BinaryLogistic, fc);
        show("start.logistic_ones." + tag, o->initial_scores(Targets::of_labels(all_one), {}));
        show("start.logistic_zeros." + tag, o->initial_scores(Targets::of_labels(all_zero), {}));
        show("start.logistic_w." + tag, o->initial_scores(Targets::of_labels(two), w31));
    }
    // Four classes are declared but the labels use only 0, 1 and 2, so class 3 has no rows.
    const std::vector<std::uint64_t> classes = {0, 0, 1, 2};
    // Four weights of 1e-20 sum to 4e-20: positive but tiny, set beside the all-zero weights.
    const std::vector<double> tiny = {1e-20, 1e-20, 1e-20, 1e-20};
    for (FC fc : {FC::ExactTree, FC::Histogram}) {
        const std::string tag = fc == FC::ExactTree ? "exact" : "hist";
        const auto o = make(K::Softmax, fc, 4);
        show("start.softmax." + tag, o->initial_scores(Targets::of_labels(classes), {}));
        show("start.softmax_tiny_w." + tag, o->initial_scores(Targets::of_labels(classes), tiny));
        show("start.softmax_zero_w." + tag, o->initial_scores(Targets::of_labels(classes), zero_w));
    }

    // Derivatives at given scores.
    const std::vector<double> y2 = {1, 1};
    // Scores 0.5 and 2 against target 1 sit one below and one above it; the weighted call gives
    // the rows weights 2 and 3.
    derivatives("squared", *make(K::SquaredError), {0.5, 2}, Targets::of_values(y2));
    derivatives("squared_w", *make(K::SquaredError), {0.5, 2}, Targets::of_values(y2), {2, 3});
    const std::vector<double> yh = {0.5, 3, -2, 1};
    // At score 0, targets 0.5, 3 and -2 leave residuals of size 0.5, 3 and 2 around the delta of
    // 1.0 set in make; the fourth score is NaN.
    derivatives("huber", *make(K::Huber), {0, 0, 0, kNaN}, Targets::of_values(yh));
    const std::vector<double> yp = {1, 1, 0, 0, 2};
    // exp(40) is about 2.4e17 and exp(-1000) underflows to 0 in double, so both ends of the range
    // and a NaN are covered next to 0 and log 2.
    derivatives("poisson", *make(K::Poisson), {0, std::log(2.0), 40, kNaN, -1000}, Targets::of_values(yp));
    const std::vector<double> yq = {2, 1, 0};
    // With every score at 1, the targets 2, 1 and 0 lie above, at and below the score.
    derivatives("pinball", *make(K::Pinball), {1, 1, 1}, Targets::of_values(yq));
    const std::vector<std::uint64_t> lb = {1, 0, 0};
    // Rows pair label 1 with score 0 and label 0 with scores 40 and -40, the two saturated ends.
    derivatives("logistic.exact", *make(K::BinaryLogistic, FC::ExactTree), {0, 40, -40}, Targets::of_labels(lb));
    derivatives("logistic.hist", *make(K::BinaryLogistic, FC::Histogram), {0, 40, -40}, Targets::of_labels(lb));
    const std::vector<std::uint64_t> lm = {2, 0};
    // Six scores for two rows of three classes, a single one at 1000; the weighted call gives the
    // two rows weights 2 and 1.
    derivatives("softmax", *make(K::Softmax, FC::ExactTree, 3), {0, 0, 0, 1000, 0, 0}, Targets::of_labels(lm));
    derivatives("softmax_w", *make(K::Softmax, FC::ExactTree, 3), {0, 0, 0, 1000, 0, 0}, Targets::of_labels(lm),
                {2, 1});

    // Output transforms.
    prediction("pred.squared", *make(K::SquaredError), {1.5, -2});
    prediction("pred.poisson", *make(K::Poisson), {0, std::log(3.0), 100, kNaN});
    prediction("pred.logistic", *make(K::BinaryLogistic), {0, -1, kNaN});
    // The first three scores are logs of 0.4, 0.4 and 0.2, whose exponentials sum to 1.
    prediction("pred.softmax", *make(K::Softmax, FC::ExactTree, 3),
               {std::log(0.4), std::log(0.4), std::log(0.2), 0, kNaN, 0});

    // Argmax tie rules.
    for (const auto& v : std::vector<std::vector<double>>{{2, 5, 5}, {kNaN, 1}, {1, kNaN}, {3, 1, 2}}) {
        show("argmax_ties_last", {static_cast<double>(argmax_ties_last(v.data(), v.size()))});
        show("argmax_not_below", {static_cast<double>(argmax_not_below(v.data(), v.size()))});
    }

    // Refused specifications: (kind, huber_delta, quantile, n_classes).
    spec_refusal("spec.huber_negative", K::Huber, -1, 0.5, 0);
    spec_refusal("spec.huber_nan", K::Huber, kNaN, 0.5, 0);
    spec_refusal("spec.huber_zero", K::Huber, 0, 0.5, 0);
    spec_refusal("spec.pinball_one", K::Pinball, 1, 1, 0);
    // Only the class count of 0 is unusual here; delta 1 and quantile 0.5 are ordinary values.
    spec_refusal("spec.softmax_no_class", K::Softmax, 1, 0.5, 0);
    // The loss early stopping watches.
    {
        // f equals ty {1, 2, 3, 6} in every row but the third, where 5 exceeds 3 by 2, and that
        // row has weight 1 in w.
        const std::vector<double> f = {1, 2, 5, 6}, two_y = {1, 2}, scores2 = {0.0, 50.0},
                                  scores22 = {0.0, 0.0, 0.0, 50.0};
        show("loss.squared", {make(K::SquaredError)->mean_loss(f, ty, {})});
        show("loss.squared_w", {make(K::SquaredError)->mean_loss(f, ty, w)});
        show("loss.squared_zero_w", {make(K::SquaredError)->mean_loss(f, ty, zero_w)});
        show("loss.huber", {make(K::Huber)->mean_loss(f, ty, {})});
        // Scores 0 and 40 against counts 1 and 2.
        show("loss.poisson", {make(K::Poisson)->mean_loss(std::vector<double>{0.0, 40.0}, Targets::of_values(two_y), {})});
        const std::vector<std::uint64_t> labels = {1, 0};
        show("loss.logistic", {make(K::BinaryLogistic, FC::Histogram)->mean_loss(scores2, Targets::of_labels(labels), {})});
        // scores22 holds four scores, two classes for each of the two labelled rows.
        show("loss.softmax", {make(K::Softmax, FC::Histogram, 2)->mean_loss(scores22, Targets::of_labels(labels), {})});
    }
    return 0;
}
