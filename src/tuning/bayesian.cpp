#include "tuning/bayesian.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>
#include <variant>

#include "error.h"
#include "tuning/search.h"

namespace orvex::tuning {
namespace {

constexpr double kSqrtTwoPi = 2.5066282746310002;
constexpr double kDensityFloor = 1e-300;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

const ParamValue& value_of(const ParamMap& params, const std::string& name) {
    const auto it = params.find(name);
    if (it == params.end()) precondition_failed("trial has no value for tuned parameter '" + name + "'");
    return it->second;
}

// The numeric view of a value the search itself made for a range parameter:
// a text there is a broken invariant, not bad input.
double numeric(const ParamValue& v, const char* what) {
    if (v.is_str()) precondition_failed(what);
    return v.as_f64();
}

// Weight 1 per entry plus 1 per trial of the set for the first entry equal
// to its value; `total` is their sum in entry order.
std::vector<double> choice_weights(const std::vector<ParamValue>& entries, std::span<const TrialResult> history,
                                   std::span<const std::size_t> set, const std::string& name, double& total) {
    ORVEX_REQUIRE(!entries.empty(), "a Choice without values (the space was not validated)");
    std::vector<double> w(entries.size(), 1.0);
    for (const std::size_t t : set) {
        const ParamValue& v = value_of(history[t].first, name);
        const auto hit = std::find(entries.begin(), entries.end(), v);
        if (hit != entries.end()) w[static_cast<std::size_t>(hit - entries.begin())] += 1.0;
    }
    total = 0.0;
    for (const double x : w) total += x;
    return w;
}

std::vector<std::string> name_list(const ParamSpace& space) {
    const std::vector<std::string_view> sorted = sorted_names(space);
    return std::vector<std::string>(sorted.begin(), sorted.end());
}

std::size_t first_equal(const std::vector<ParamValue>& entries, const ParamValue& v) {
    const auto hit = std::find(entries.begin(), entries.end(), v);
    return hit == entries.end() ? 0 : static_cast<std::size_t>(hit - entries.begin());
}

// One parameter's Parzen estimator over one set of trials: the kernel
// centres (natural logarithms for a LogUniform parameter) and bandwidth of a
// range, the weights of a Choice. Built once per set and proposal, then
// evaluated for every candidate.
struct ParamDensity {
    const ParamDistribution* dist = nullptr;
    std::vector<double> centres;
    double bw = 1.0;
    std::vector<double> weights;
    double total = 0.0;

    double log_term(const ParamValue& x) const {
        if (const auto* c = std::get_if<Choice>(dist)) {
            const std::size_t j = first_equal(c->values, x);
            return std::log(weights[j] / total);
        }
        const bool log_scale = std::holds_alternative<LogUniform>(*dist);
        double xp = numeric(x, log_scale ? "LogUniform-distributed parameter must be numeric"
                                         : "Uniform-distributed parameter must be numeric");
        if (log_scale) xp = std::log(xp);
        double sum = 0.0;
        for (const double v : centres) {
            const double z = (xp - v) / bw;
            sum += std::exp(-0.5 * z * z) / kSqrtTwoPi;
        }
        const double p = sum / (bw * static_cast<double>(centres.size()));
        return std::log(p > kDensityFloor ? p : kDensityFloor);  // NaN counts as below the floor
    }
};

// Raised to `low` when below it, then lowered to `high` when above it.
double raise_then_lower(double v, double low, double high) {
    if (v < low) v = low;
    if (v > high) v = high;
    return v;
}

// The larger of a bandwidth and its floor, where NaN yields to the other.
double floored(double bw, double floor) {
    if (std::isnan(bw)) return floor;
    if (std::isnan(floor)) return bw;
    return std::max(bw, floor);
}

ParamDensity density_of(const ParamDistribution& dist, std::span<const TrialResult> history,
                        std::span<const std::size_t> set, const std::string& name) {
    ParamDensity d;
    d.dist = &dist;
    if (const auto* c = std::get_if<Choice>(&dist)) {
        d.weights = choice_weights(c->values, history, set, name, d.total);
    } else if (const auto* u = std::get_if<Uniform>(&dist)) {
        d.centres = numeric_values(history, set, name);
        d.bw = floored(tpe_bandwidth(d.centres), 0.01 * (u->high - u->low));
    } else {
        const auto& l = std::get<LogUniform>(dist);
        d.centres = numeric_values(history, set, name);
        for (double& v : d.centres) v = std::log(v);
        d.bw = floored(tpe_bandwidth(d.centres), 0.01 * (std::log(l.high) - std::log(l.low)));
    }
    return d;
}

std::vector<ParamDensity> densities_of(const ParamSpace& space, std::span<const TrialResult> history,
                                       std::span<const std::size_t> set, const std::vector<std::string>& names) {
    std::vector<ParamDensity> out;
    out.reserve(names.size());
    for (const std::string& name : names) out.push_back(density_of(space.at(name), history, set, name));
    return out;
}

double sum_log_density(const std::vector<ParamDensity>& densities, std::span<const std::size_t> set,
                       const ParamMap& candidate, const std::vector<std::string>& names) {
    if (set.empty()) return kNegInf;
    double total = 0.0;
    for (std::size_t p = 0; p < names.size(); ++p) total += densities[p].log_term(value_of(candidate, names[p]));
    return total;
}

// How a candidate's value of one parameter is generated from the good set:
// the bandwidth of the good values (no floor here) for a range, the good
// set's weights for a Choice.
struct ParamProposal {
    const ParamDistribution* dist = nullptr;
    double bw = 1.0;
    std::vector<double> weights;
    double total = 0.0;

    ParamValue draw(const ParamMap& reference, const std::string& name, Rng& rng) const {
        const double u = unit_draw(rng);
        if (const auto* c = std::get_if<Choice>(dist)) {
            double t = u * total;
            for (std::size_t j = 0; j < weights.size(); ++j) {
                t -= weights[j];
                if (t <= 0.0) return c->values[j];
            }
            return c->values[0];  // rounding left t above 0 after the last entry
        }
        const double offset = -bw + u * 2.0 * bw;
        if (const auto* r = std::get_if<Uniform>(dist)) {
            const double centre = numeric(value_of(reference, name), "Uniform-distributed parameter must be numeric");
            return ParamValue::Float(raise_then_lower(centre + offset, r->low, r->high));
        }
        const auto& l = std::get<LogUniform>(*dist);
        const double centre =
            std::log(numeric(value_of(reference, name), "LogUniform-distributed parameter must be numeric"));
        return ParamValue::Float(raise_then_lower(std::exp(centre + offset), l.low, l.high));
    }
};

}  // namespace

double tpe_bandwidth(std::span<const double> values) {
    const std::size_t m = values.size();
    if (m < 2) return 1.0;
    const double n = static_cast<double>(m);
    double sum = 0.0;
    for (const double v : values) sum += v;
    const double mean = sum / n;
    double squares = 0.0;
    for (const double v : values) squares += (v - mean) * (v - mean);
    const double s = std::sqrt(squares / n);
    return std::pow(n, -0.2) * (s > 1e-10 ? s : 1e-10);  // NaN counts as below 1e-10
}

std::vector<double> numeric_values(std::span<const TrialResult> history, std::span<const std::size_t> set,
                                   const std::string& name) {
    std::vector<double> out;
    out.reserve(set.size());
    for (const std::size_t t : set)
        out.push_back(
            numeric(value_of(history[t].first, name), "Uniform/LogUniform-distributed parameter must be numeric"));
    return out;
}

double BayesianOptimizer::log_density(std::span<const TrialResult> history, std::span<const std::size_t> set,
                                      const ParamMap& candidate, const std::vector<std::string>& names) const {
    if (set.empty()) return kNegInf;
    return sum_log_density(densities_of(space, history, set, names), set, candidate, names);
}

ParamMap BayesianOptimizer::sample_tpe(std::span<const TrialResult> history, bool maximize, Rng& rng) const {
    ORVEX_REQUIRE(!history.empty(), "sample_tpe needs at least one trial");
    const std::size_t n = history.size();

    // Best first, equal scores in trial order. A NaN score is neither better
    // nor worse than any other; it is ranked last so that the comparison
    // stays a strict weak order.
    std::vector<std::size_t> ranking(n);
    std::iota(ranking.begin(), ranking.end(), std::size_t{0});
    std::stable_sort(ranking.begin(), ranking.end(), [&](std::size_t a, std::size_t b) {
        const double sa = history[a].second, sb = history[b].second;
        if (std::isnan(sb)) return !std::isnan(sa);
        if (std::isnan(sa)) return false;
        return maximize ? sa > sb : sa < sb;
    });
    // A gamma above 1 could ask for more good trials than there are.
    const double wanted = std::ceil(static_cast<double>(n) * gamma);
    const std::size_t n_good =
        wanted >= static_cast<double>(n) ? n : wanted > 1.0 ? static_cast<std::size_t>(wanted) : 1;
    const std::span<const std::size_t> good(ranking.data(), n_good);
    const std::span<const std::size_t> bad(ranking.data() + n_good, n - n_good);

    const std::vector<std::string> names = name_list(space);
    const std::vector<ParamDensity> good_density = densities_of(space, history, good, names);
    const std::vector<ParamDensity> bad_density = densities_of(space, history, bad, names);
    std::vector<ParamProposal> proposals(names.size());
    for (std::size_t p = 0; p < names.size(); ++p) {
        const ParamDistribution& dist = space.at(names[p]);
        ParamProposal& g = proposals[p];
        g.dist = &dist;
        if (const auto* c = std::get_if<Choice>(&dist)) {
            g.weights = choice_weights(c->values, history, good, names[p], g.total);
        } else {
            std::vector<double> v = numeric_values(history, good, names[p]);
            if (std::holds_alternative<LogUniform>(dist))
                for (double& x : v) x = std::log(x);
            g.bw = tpe_bandwidth(v);
        }
    }

    ParamMap best = sample_param_space(space, rng);
    double best_score = kNegInf;
    for (std::uint64_t c = 0; c < n_candidates; ++c) {
        const ParamMap& reference = history[good[static_cast<std::size_t>(rng.below(n_good))]].first;
        ParamMap candidate;
        for (std::size_t p = 0; p < names.size(); ++p)
            candidate.emplace(names[p], proposals[p].draw(reference, names[p], rng));
        const double score = sum_log_density(good_density, good, candidate, names) -
                             sum_log_density(bad_density, bad, candidate, names);
        // NaN and minus infinity never win; equal scores keep the earlier.
        if (score > best_score) {
            best_score = score;
            best = std::move(candidate);
        }
    }
    return best;
}

namespace {

template <class Task>
TuneResult run_search(const BayesianOptimizer& opt, const Task& task, const Resample& resample,
                      const Measure& measure) {
    validate_param_space(opt.space);
    const bool maximize = measure.maximize();
    Rng rng(opt.seed);
    const std::uint64_t random_phase = std::max<std::uint64_t>(opt.n_initial, 4);
    std::vector<TrialResult> history;
    for (std::uint64_t i = 0; i < opt.n_iter; ++i) {
        ParamMap params =
            i < random_phase ? sample_param_space(opt.space, rng) : opt.sample_tpe(history, maximize, rng);
        const double score = evaluate_trial(opt.factory, params, task, resample, measure);
        history.emplace_back(std::move(params), score);
    }
    return TuneResult::select_best(std::move(history), std::string(measure.id()), maximize);
}

}  // namespace

TuneResult BayesianOptimizer::tune_classif(const ClassificationTask& task, const Resample& resample,
                                           const Measure& measure) const {
    return run_search(*this, task, resample, measure);
}

TuneResult BayesianOptimizer::tune_regress(const RegressionTask& task, const Resample& resample,
                                           const Measure& measure) const {
    return run_search(*this, task, resample, measure);
}

}  // namespace orvex::tuning
