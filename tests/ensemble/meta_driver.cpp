// Prints what calibration and stacking give for inputs that no registry base
// produces from Python: hand-picked calibration scores, and base models whose
// predictions lack probabilities, carry fewer classes than the task or are of
// the other kind. One "key<TAB>value" line each, for the Python tests.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "learner/ensemble/calibration.h"
#include "learner/ensemble/stacking.h"
#include "../driver_lines.h"

using namespace orvex;
using namespace orvex::test;

namespace {

std::string knots(const IsotonicCalibrator& c) {
    std::string s;
    for (std::size_t i = 0; i < c.xs.size(); ++i) add(s, fmt_num(c.xs[i]) + ":" + fmt_num(c.ys[i]));
    return s;
}

void isotonic(const std::string& key, std::vector<double> scores, std::vector<std::uint8_t> labels) {
    std::printf("isotonic %s\t%s\n", key.c_str(), knots(fit_isotonic(scores, labels)).c_str());
}

// A model that returns a fixed prediction, whatever it is asked.
struct Fixed final : TrainedModel {
    Prediction p;
    explicit Fixed(Prediction q) : p(std::move(q)) {}
    Prediction predict(const Matrix&) const override { return p; }
};

// A model whose prediction is its input, flattened row by row: shows the
// features a meta model is given.
struct Echo final : TrainedModel {
    Prediction predict(const Matrix& x) const override { return RegressionPrediction{{x.data().begin(), x.data().end()}, std::nullopt}; }
};

ClassificationPrediction with_proba(std::vector<std::uint64_t> labels, std::size_t cols, std::vector<double> p) {
    ClassificationPrediction c;
    const std::size_t rows = labels.size();
    c.labels = std::move(labels);
    ProbabilityMatrix m(rows, cols);
    m.data = std::move(p);
    c.probabilities = std::move(m);
    return c;
}

void print_prediction(const std::string& key, const Prediction& p) {
    if (const auto* c = std::get_if<ClassificationPrediction>(&p)) {
        std::printf("%s labels\t%s\n", key.c_str(), join(c->labels).c_str());
        std::printf("%s proba\t%s\n", key.c_str(), c->probabilities ? join(c->probabilities->data).c_str() : "none");
    } else {
        std::printf("%s values\t%s\n", key.c_str(), join(std::get<RegressionPrediction>(p).values).c_str());
    }
}

// Calibrated prediction of two rows from `base`, with identity-like
// calibrators (knots (0, 0) and (1, 1)) for `k` classes.
void calibrated(const std::string& key, Prediction base, std::size_t k) {
    report(key, [&] {
        std::vector<Calibrator> cal(k == 2 ? 1 : k, Calibrator{IsotonicCalibrator{{0.0, 1.0}, {0.0, 1.0}}});
        TrainedCalibratedClassifier m(std::move(cal), std::make_unique<Fixed>(std::move(base)), k);
        print_prediction(key, m.predict(Matrix(2, 1)));
    });
}

}  // namespace

int main() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Ties are pooled before violators, so their order does not matter.
    isotonic("tie 1 0", {0.5, 0.5}, {1, 0});
    isotonic("tie 0 1", {0.5, 0.5}, {0, 1});
    isotonic("two knots", {0.75, 0.25}, {1, 0});
    isotonic("violators", {0.1, 0.2, 0.3, 0.4}, {0, 1, 0, 1});
    isotonic("tie then violator", {0.2, 0.2, 0.2, 0.1}, {1, 1, 0, 1});
    isotonic("near tie", {0.5, 0.5 + 1e-17, 0.6}, {0, 1, 1});
    isotonic("no row", {}, {});
    isotonic("no positive", {0.1, 0.9}, {0, 0});
    // A NaN score says nothing about the order; it is left out.
    isotonic("NaN score", {nan, 0.3, nan, 0.7}, {1, 0, 0, 1});
    isotonic("only NaN", {nan}, {1});

    const Calibrator iso{IsotonicCalibrator{{0.25, 0.75}, {0.0, 1.0}}};
    std::printf("apply isotonic\t%s\n", join(std::vector<double>{iso.apply(0.1), iso.apply(0.25), iso.apply(0.5),
                                                                 iso.apply(0.9), iso.apply(nan)})
                                            .c_str());
    const Calibrator single{IsotonicCalibrator{{0.5}, {0.25}}};
    std::printf("apply one knot\t%s\n", join(std::vector<double>{single.apply(0.0), single.apply(1.0)}).c_str());
    const Calibrator out_of_range{IsotonicCalibrator{{0.0, 1.0}, {-0.5, 1.5}}};
    std::printf("apply clamped\t%s\n", join(std::vector<double>{out_of_range.apply(0.0), out_of_range.apply(1.0)}).c_str());

    const PlattCalibrator none = fit_platt(std::vector<double>{}, std::vector<std::uint8_t>{});
    std::printf("platt no row\t%s %s\n", fmt_num(none.a).c_str(), fmt_num(none.b).c_str());
    // Scores that rise with the label: a negative slope, probabilities rising with the score.
    const PlattCalibrator rising = fit_platt(std::vector<double>{0.1, 0.2, 0.3, 0.6, 0.7, 0.8, 0.4, 0.5},
                                             std::vector<std::uint8_t>{0, 0, 0, 1, 1, 1, 1, 0});
    const Calibrator r{rising};
    std::printf("platt rising\t%d %d\n", rising.a < 0, r.apply(0.9) > r.apply(0.1));
    // A class that no row has: every target is 1 / (m + 2).
    const PlattCalibrator absent = fit_platt(std::vector<double>{0.1, 0.2, 0.3}, std::vector<std::uint8_t>{0, 0, 0});
    const Calibrator ab{absent};
    std::printf("platt absent class\t%d\n", ab.apply(0.2) < 0.25 && std::isfinite(absent.a) && std::isfinite(absent.b));

    // Rows shorter than the class count: the missing entries count as 0.
    calibrated("calibrated short rows", with_proba({0, 1}, 2, {0.2, 0.8, 0.6, 0.4}), 3);
    calibrated("calibrated binary short rows", with_proba({0, 0}, 1, {1.0, 1.0}), 2);
    calibrated("calibrated binary", with_proba({0, 0}, 2, {0.5, 0.5, 0.75, 0.25}), 2);
    calibrated("calibrated all zero", with_proba({0, 0}, 3, {0, 0, 0, 0, 0, 0}), 3);
    calibrated("calibrated no proba", ClassificationPrediction{{0, 1}, std::nullopt, std::nullopt}, 2);
    calibrated("calibrated regression", RegressionPrediction{{0.5, 1.5}, std::nullopt}, 2);
    calibrated("calibrated wrong rows", with_proba({0}, 2, {0.5, 0.5}), 2);

    // Stacking's meta features: base-major, K per base; a base without
    // probabilities, or of the other kind, leaves its columns at 0; a base
    // that knows fewer classes fills what it has.
    report("stacking classification", [] {
        std::vector<std::unique_ptr<TrainedModel>> bases;
        bases.push_back(std::make_unique<Fixed>(with_proba({0, 1}, 3, {0.5, 0.25, 0.25, 0.125, 0.75, 0.125})));
        bases.push_back(std::make_unique<Fixed>(ClassificationPrediction{{2, 2}, std::nullopt, std::nullopt}));
        bases.push_back(std::make_unique<Fixed>(RegressionPrediction{{7, 8}, std::nullopt}));
        bases.push_back(std::make_unique<Fixed>(with_proba({0, 1}, 2, {0.5, 0.5, 0.25, 0.75})));
        TrainedStacking m(3, std::move(bases), std::make_unique<Echo>());
        print_prediction("stacking classification", m.predict(Matrix(2, 1)));
    });
    report("stacking regression", [] {
        std::vector<std::unique_ptr<TrainedModel>> bases;
        bases.push_back(std::make_unique<Fixed>(RegressionPrediction{{7, 8}, std::nullopt}));
        bases.push_back(std::make_unique<Fixed>(with_proba({0, 1}, 2, {0.5, 0.5, 0.25, 0.75})));
        TrainedStacking m(std::nullopt, std::move(bases), std::make_unique<Echo>());
        print_prediction("stacking regression", m.predict(Matrix(2, 1)));
    });
    report("stacking wrong rows", [] {
        std::vector<std::unique_ptr<TrainedModel>> bases;
        bases.push_back(std::make_unique<Fixed>(RegressionPrediction{{7}, std::nullopt}));
        TrainedStacking m(std::nullopt, std::move(bases), std::make_unique<Echo>());
        print_prediction("stacking wrong rows", m.predict(Matrix(2, 1)));
    });
    report("stacking without bases", [] {
        Stacking s({}, LearnerFactory("logistic_regression", "Stacking"), Stacking::Config{2, 42});
        s.train_classif(ClassificationTask::make("t", Matrix(4, 1, {0, 1, 2, 3}), {0, 1, 0, 1}));
    });
    std::printf("done\t1\n");
}
