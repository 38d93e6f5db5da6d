// Trains a linear learner through the registry, with configuration values
// that the Python classes do not expose, and writes its model file.
//
//   linear_driver ID DATA OUT [field=value ...]
//
// DATA holds whitespace-separated numbers: n p classification(0/1)
// weighted(0/1), then n rows of p features, the target and (when weighted)
// the weight. "nan" and "inf" are read as such. Prints "ok", or the error's
// display text.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "learner/linear/logistic_regression.h"
#include "learner/linear/regularized.h"
#include "learner/linear/svm.h"
#include "learner/registry.h"
#include "model_file.h"

using namespace orvex;

namespace {

// Reads the next whitespace-separated token and parses it with strtod, which is why "nan" and
// "inf" come through; a token strtod cannot parse, or the empty token left when the stream runs
// out, gives 0.
double num(std::ifstream& in) {
    std::string t;
    in >> t;
    return std::strtod(t.c_str(), nullptr);
}

// Both parses happen up front, and the branch uses the one the field needs, so "max_iter=2.5"
// becomes 2 through strtoull. A key not listed for the learner's type, or a learner of none of
// these five types, prints to stderr and ends the process with status 2.
void set(Learner& l, const std::string& key, const std::string& v) {
    const double d = std::strtod(v.c_str(), nullptr);
    const std::uint64_t u = std::strtoull(v.c_str(), nullptr, 10);
    if (auto* r = dynamic_cast<Ridge*>(&l)) {
        // return void(...) assigns the field and leaves the function in one statement, so a
        // matched key never reaches the error at the end.
        if (key == "alpha") return void(r->config.alpha = d);
    } else if (auto* la = dynamic_cast<Lasso*>(&l)) {
        if (key == "alpha") return void(la->config.alpha = d);
        if (key == "max_iter") return void(la->config.max_iter = u);
        if (key == "tol") return void(la->config.tol = d);
    } else if (auto* en = dynamic_cast<ElasticNet*>(&l)) {
        if (key == "alpha") return void(en->config.alpha = d);
        if (key == "l1_ratio") return void(en->config.l1_ratio = d);
        if (key == "max_iter") return void(en->config.max_iter = u);
        if (key == "tol") return void(en->config.tol = d);
    } else if (auto* lr = dynamic_cast<LogisticRegression*>(&l)) {
        if (key == "learning_rate") return void(lr->config.learning_rate = d);
        if (key == "max_iter") return void(lr->config.max_iter = u);
        if (key == "tol") return void(lr->config.tol = d);
    } else if (auto* sv = dynamic_cast<LinearSVM*>(&l)) {
        if (key == "c") return void(sv->config.c = d);
        if (key == "max_iter") return void(sv->config.max_iter = u);
        if (key == "learning_rate") return void(sv->config.learning_rate = d);
        if (key == "seed") return void(sv->config.seed = u);
    }
    std::fprintf(stderr, "unknown field %s\n", key.c_str());
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    // ID, DATA and OUT are required; any arguments after them are field settings.
    if (argc < 4) return 2;
    try {
        std::unique_ptr<Learner> learner = learner_from_id(argv[1]);
        // Fields are applied before DATA is opened, so an unknown field ends the run before any
        // data is read.
        for (int a = 4; a < argc; ++a) {
            const char* eq = std::strchr(argv[a], '=');
            // An argument without '=' gives status 2; the key is the text before the first '=' and
            // the value is everything after it.
            if (!eq) return 2;
            set(*learner, std::string(argv[a], static_cast<std::size_t>(eq - argv[a])), std::string(eq + 1));
        }
        std::ifstream in(argv[2]);
        // The header counts are read as doubles and truncated to size_t, so "3.0" gives 3 rows.
        const auto n = static_cast<std::size_t>(num(in)), p = static_cast<std::size_t>(num(in));
        const bool classif = num(in) != 0, weighted = num(in) != 0;
        Matrix x(n, p);
        // w is sized and zero-filled even when unweighted, so with_weights is the only place
        // weights take effect.
        std::vector<double> y(n), w(n);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < p; ++j) x(i, j) = num(in);
            y[i] = num(in);
            if (weighted) w[i] = num(in);
        }
        std::unique_ptr<TrainedModel> model;
        if (classif) {
            // Labels come from the double targets by conversion to uint64, so a target of 1.0
            // becomes class 1.
            std::vector<std::uint64_t> labels(y.begin(), y.end());
            ClassificationTask made = ClassificationTask::make("driver", std::move(x), std::move(labels));
            // The task is taken by move either way, so x and the labels are not copied again after
            // this point.
            const ClassificationTask task = weighted ? std::move(made).with_weights(w) : std::move(made);
            model = learner->train_classif(task);
        } else {
            RegressionTask made = RegressionTask::make("driver", std::move(x), std::move(y));
            const RegressionTask task = weighted ? std::move(made).with_weights(w) : std::move(made);
            model = learner->train_regress(task);
        }
        // The model's serializable form is written as JSON to OUT, and "ok" is printed only after
        // that write returns.
        save_json(*model->to_serializable(), argv[3]);
        std::puts("ok");
    } catch (const OrvexException& e) {
        std::printf("%s\n", e.what());
    }
    return 0;
}
