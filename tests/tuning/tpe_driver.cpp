// Runs the Parzen estimator's pieces on a space and history given on the
// command line and prints what they give, one "key<TAB>value" line each, for
// the Python tests to check against their own model of the estimator.
//
//   tpe_driver propose SEED MAXIMIZE N_CANDIDATES GAMMA SPACE TRIAL...
//       the proposal ("proposal<TAB>name=value ..."), then the generator's
//       next output ("next<TAB>u64"), which pins how many draws were taken
//   tpe_driver density SPACE SET CANDIDATE TRIAL...
//       the log density of CANDIDATE under the trials at SET
//   tpe_driver bandwidth V...
//
// SPACE: "name=u:LOW:HIGH" (Uniform), "name=l:LOW:HIGH" (LogUniform) or
// "name=c:V|V|..." (Choice), joined by ","; "-" is the empty space.
// TRIAL: "SCORE@name=V,name=V" (SCORE "nan" allowed). CANDIDATE: the
// "name=V,..." part alone. SET: positions joined by "," ("-": empty).
// V: "f<float>", "i<int>", "b0"/"b1" or "s<text>".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "random.h"
#include "tuning/bayesian.h"
#include "../driver_lines.h"

using namespace orvex;
using namespace orvex::tuning;
using namespace orvex::test;

namespace {

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    if (s.empty() || s == "-") return out;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = s.find(sep, start);
        out.emplace_back(s.substr(start, at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

double number(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

ParamValue value(const std::string& s) {
    const std::string rest = s.substr(1);
    switch (s.at(0)) {
        case 'f': return ParamValue::Float(number(rest));
        case 'i': return ParamValue::Int(std::strtoll(rest.c_str(), nullptr, 10));
        case 'b': return ParamValue::Bool(rest == "1");
        default: return ParamValue::Str(rest);
    }
}

ParamSpace space_of(const std::string& s) {
    ParamSpace space;
    for (const std::string& entry : split(s, ',')) {
        const std::size_t eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        const std::vector<std::string> parts = split(entry.substr(eq + 1), ':');
        if (parts[0] == "u") {
            space.emplace(name, Uniform{number(parts[1]), number(parts[2])});
        } else if (parts[0] == "l") {
            space.emplace(name, LogUniform{number(parts[1]), number(parts[2])});
        } else {
            Choice c;
            for (const std::string& v : split(parts[1], '|')) c.values.push_back(value(v));
            space.emplace(name, std::move(c));
        }
    }
    return space;
}

ParamMap params_of(const std::string& s) {
    ParamMap m;
    for (const std::string& entry : split(s, ',')) {
        const std::size_t eq = entry.find('=');
        m.emplace(entry.substr(0, eq), value(entry.substr(eq + 1)));
    }
    return m;
}

std::vector<TrialResult> history_of(char** first, char** last) {
    std::vector<TrialResult> h;
    for (char** a = first; a != last; ++a) {
        const std::string trial = *a;
        const std::size_t at = trial.find('@');
        h.emplace_back(params_of(trial.substr(at + 1)), number(trial.substr(0, at)));
    }
    return h;
}

// A configuration as "name=value" in name order, floats in shortest form.
std::string show(const ParamMap& m) {
    std::string s;
    for (const std::string_view name : sorted_names(m)) {
        const ParamValue& v = m.at(std::string(name));
        add(s, std::string(name) + "=" + (v.kind() == ParamValue::Kind::Float ? fmt_num(v.float_value()) : v.debug()));
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode == "bandwidth") {
        std::vector<double> v;
        for (int i = 2; i < argc; ++i) v.push_back(number(argv[i]));
        std::printf("bandwidth\t%s\n", fmt_num(tpe_bandwidth(v)).c_str());
    } else if (mode == "propose" && argc >= 7) {
        BayesianOptimizer opt;
        opt.seed = std::strtoull(argv[2], nullptr, 10);
        opt.n_candidates = std::strtoull(argv[4], nullptr, 10);
        opt.gamma = number(argv[5]);
        opt.space = space_of(argv[6]);
        const std::vector<TrialResult> history = history_of(argv + 7, argv + argc);
        report("proposal", [&] {
            Rng rng(opt.seed);
            const ParamMap p = opt.sample_tpe(history, std::string(argv[3]) == "1", rng);
            std::printf("proposal\t%s\n", show(p).c_str());
            std::printf("next\t%llu\n", static_cast<unsigned long long>(rng.next_u64()));
        });
    } else if (mode == "density" && argc >= 5) {
        BayesianOptimizer opt;
        opt.space = space_of(argv[2]);
        std::vector<std::size_t> set;
        for (const std::string& p : split(argv[3], ',')) set.push_back(std::strtoull(p.c_str(), nullptr, 10));
        const ParamMap candidate = params_of(argv[4]);
        const std::vector<TrialResult> history = history_of(argv + 5, argv + argc);
        std::vector<std::string> names;
        for (const std::string_view n : sorted_names(opt.space)) names.emplace_back(n);
        report("density", [&] {
            std::printf("density\t%s\n", fmt_num(opt.log_density(history, set, candidate, names)).c_str());
        });
    } else {
        return 2;
    }
    return 0;
}
