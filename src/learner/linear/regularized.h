// Penalised linear regression on [X | 1] with an unpenalised intercept (the
// last coefficient) and unscaled features: ridge in closed form through the
// normal equations, lasso and elastic net by cyclic coordinate descent. All
// three save one record kind that names the learner that trained it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "learner/linear/linear_regression.h"
#include "param_domain.h"

namespace orvex {

struct TrainedRegularizedRegression final : LinearModelRecord {
    std::string learner_id;  // "ridge", "lasso" or "elastic_net"; not read by prediction

    TrainedRegularizedRegression() = default;
    TrainedRegularizedRegression(std::vector<double> coefficients, std::vector<std::string> names, std::string id)
        : LinearModelRecord(std::move(coefficients), std::move(names)), learner_id(std::move(id)) {}

    static constexpr std::string_view model_type = "RegularizedRegression";
    static const json::Fields<TrainedRegularizedRegression>& fields();
};

struct CoordinateDescentSettings {
    double alpha = 1.0;
    double l1_ratio = 1.0;
    double tol = 1e-6;
    std::uint64_t max_iter = 1000;
};

// Minimises (1 / 2e) * sum s_i (y_i - A_i . beta)^2 + l1 * sum |beta_j| +
// l2 / 2 * sum beta_j^2 over A = [X | 1] (e: the weight sum, or n), the
// intercept unpenalised, by cyclic sweeps over the coordinates. Every
// coordinate step recomputes each row's fit from all current coefficients in
// column order, which fixes the rounding and so the sweep at which a sweep's
// largest change first falls below `tol`. Returns the p + 1 coefficients.
std::vector<double> coordinate_descent(const RegressionTask& task, const CoordinateDescentSettings& s);

class Ridge final : public Learner {
public:
    using Record = TrainedRegularizedRegression;
    struct Config {
        double alpha = 1.0;

        static constexpr ParamDomain<Config> kDomains[] = {
            {"alpha", &Config::alpha, Domain::FiniteAtLeastZero},
        };
    };

    Ridge() = default;
    explicit Ridge(Config c) : config(c) {}
    Config config;

    std::string id() const override { return "ridge"; }
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task) override;
    LearnerProperties properties() const override;
};

// Lasso and elastic net: coordinate descent on the task with the learner's
// penalty settings, recorded under the learner's identifier.
class CoordinateDescentLearner : public Learner {
public:
    using Record = TrainedRegularizedRegression;
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task) override;
    LearnerProperties properties() const override;

protected:
    // Refuses hyperparameters outside their ranges, before any work.
    virtual void check_config() const = 0;
    virtual CoordinateDescentSettings settings() const = 0;
};

class Lasso final : public CoordinateDescentLearner {
public:
    struct Config {
        double alpha = 1.0;
        std::uint64_t max_iter = 1000;
        double tol = 1e-6;

        static constexpr ParamDomain<Config> kDomains[] = {
            {"alpha", &Config::alpha, Domain::FiniteAtLeastZero},
            {"tol", &Config::tol, Domain::Number},
        };
    };

    Lasso() = default;
    explicit Lasso(Config c) : config(c) {}
    Config config;

    std::string id() const override { return "lasso"; }

private:
    void check_config() const override { check_domains(config); }
    CoordinateDescentSettings settings() const override { return {config.alpha, 1.0, config.tol, config.max_iter}; }
};

class ElasticNet final : public CoordinateDescentLearner {
public:
    struct Config {
        double alpha = 1.0;
        double l1_ratio = 0.5;
        std::uint64_t max_iter = 1000;
        double tol = 1e-6;

        static constexpr ParamDomain<Config> kDomains[] = {
            {"alpha", &Config::alpha, Domain::FiniteAtLeastZero},
            {"l1_ratio", &Config::l1_ratio, Domain::Unit},
            {"tol", &Config::tol, Domain::Number},
        };
    };

    ElasticNet() = default;
    explicit ElasticNet(Config c) : config(c) {}
    Config config;

    std::string id() const override { return "elastic_net"; }

private:
    void check_config() const override { check_domains(config); }
    CoordinateDescentSettings settings() const override {
        return {config.alpha, config.l1_ratio, config.tol, config.max_iter};
    }
};

}  // namespace orvex
