// Prints what the tuning vocabulary gives for fixed inputs (the debug form of
// values, the numeric and text views, the space check, the draws of one
// configuration, the grid expansion and the choice of the best result), one
// "key<TAB>value" line each, for the Python tests to check.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "error.h"
#include "random.h"
#include "tuning/params.h"
#include "../driver_lines.h"

using namespace orvex;
using namespace orvex::tuning;
using namespace orvex::test;

namespace {

// Quiet NaN and infinity feed the non-finite cases below.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Each result is one line of key, tab, value and newline; the keys are fixed text, so the tests
// can split at the first tab.
void line(const std::string& key, const std::string& value) { std::printf("%s\t%s\n", key.c_str(), value.c_str()); }

// A configuration as "name=debug" pairs in name order.
std::string show(const ParamMap& m) {
    std::string s;
    // sorted_names gives name order, so the text doesn't depend on how the map was filled.
    for (std::string_view name : sorted_names(m)) add(s, std::string(name) + "=" + m.at(std::string(name)).debug());
    return s;
}

// The numeric draws of a configuration in name order, in shortest form.
std::string draws(const ParamMap& m) {
    std::string s;
    for (std::string_view name : sorted_names(m)) {
        const ParamValue& v = m.at(std::string(name));
        // Floats print through fmt_num in shortest form rather than debug; other kinds keep their
        // debug form.
        add(s, std::string(name) + "=" + (v.kind() == ParamValue::Kind::Float ? fmt_num(v.float_value()) : v.debug()));
    }
    return s;
}

void debug_forms() {
    // Floats sit on both sides of 1e-4 and 1e16, beside signed zero, a tiny magnitude and the
    // non-finite values; the NUL in the escapes case is appended as a char because a std::string
    // built from a literal stops at its first NUL.
    const std::vector<std::pair<std::string, ParamValue>> cases = {
        {"half", ParamValue::Float(0.5)},
        {"one", ParamValue::Float(1.0)},
        {"minus zero", ParamValue::Float(-0.0)},
        {"small", ParamValue::Float(1e-5)},
        {"edge small", ParamValue::Float(1e-4)},
        {"big", ParamValue::Float(1e16)},
        {"below big", ParamValue::Float(9999999999999998.0)},
        {"big fraction", ParamValue::Float(-1.5e16)},
        {"tiny", ParamValue::Float(2.5e-300)},
        {"nan", ParamValue::Float(kNaN)},
        {"inf", ParamValue::Float(kInf)},
        {"minus inf", ParamValue::Float(-kInf)},
        {"int", ParamValue::Int(-3)},
        {"int min", ParamValue::Int(std::numeric_limits<std::int64_t>::min())},
        {"true", ParamValue::Bool(true)},
        {"false", ParamValue::Bool(false)},
        {"text", ParamValue::Str("huber")},
        {"escapes", ParamValue::Str(std::string("q\"b\\t\tr\rn\nz") + '\0' + "'s")},
        {"control", ParamValue::Str("\x01\x1b\x7f\xc2\x85")},
        {"unicode", ParamValue::Str("\xc3\xa9\xe2\x82\xac")},
        {"broken utf8", ParamValue::Str("a\xff")},
    };
    for (const auto& [key, v] : cases) line("debug " + key, v.debug());
}

void views() {
    // Float and int as_str run under report with the same key, so the test sees either the text or
    // what report writes; the Str call next is made bare.
    report("as_str float", [] { line("as_str float", ParamValue::Float(0.5).as_str()); });
    report("as_str int", [] { line("as_str int", ParamValue::Int(3).as_str()); });
    line("as_str text", ParamValue::Str("a b").as_str());
    line("as_f64 true", fmt_num(ParamValue::Bool(true).as_f64()));
    line("as_f64 false", fmt_num(ParamValue::Bool(false).as_f64()));
    line("as_f64 int", fmt_num(ParamValue::Int(-2).as_f64()));
    // INT64_MAX is 2^63 - 1, which a double can't hold; the nearest double is 2^63,
    // 9223372036854775808, so this line shows how as_f64 rounds it.
    line("as_f64 big int", fmt_num(ParamValue::Int(std::numeric_limits<std::int64_t>::max()).as_f64()));
    line("as_f64 float", fmt_num(ParamValue::Float(2.5).as_f64()));
    report("as_f64 text", [] { line("as_f64 text", fmt_num(ParamValue::Str("say \"hi\"").as_f64())); });
    // Float 1.0 against Int 1 shows whether == compares kind as well as number.
    line("equal float int", ParamValue::Float(1.0) == ParamValue::Int(1) ? "1" : "0");
    // Plain double comparison gives NaN != NaN and 0.0 == -0.0; these two lines show whether
    // ParamValue's == follows it.
    line("equal nan", ParamValue::Float(kNaN) == ParamValue::Float(kNaN) ? "1" : "0");
    line("equal zeros", ParamValue::Float(0.0) == ParamValue::Float(-0.0) ? "1" : "0");
    line("equal text", ParamValue::Str("a") == ParamValue::Str("a") ? "1" : "0");
}

void checks() {
    // Bounds probed: equal, reversed and non-finite Uniform, zero, negative and equal LogUniform,
    // and a Choice with no value or one.
    const std::vector<std::pair<std::string, ParamSpace>> cases = {
        {"empty", {}},
        {"uniform equal", {{"lr", Uniform{0.1, 0.1}}}},
        {"uniform reversed", {{"lr", Uniform{1, 0.5}}}},
        {"uniform nan", {{"lr", Uniform{kNaN, 1}}}},
        {"uniform inf", {{"lr", Uniform{0, kInf}}}},
        {"log zero", {{"c", LogUniform{0, 1}}}},
        {"log negative", {{"c", LogUniform{-1, 1}}}},
        {"log small", {{"c", LogUniform{0.0001, 0.0001}}}},
        {"choice empty", {{"k", Choice{}}}},
        {"choice", {{"k", Choice{{ParamValue::Int(1)}}}}},
        {"first in name order", {{"b", Choice{}}, {"a", Uniform{2, 1}}}},
    };
    // The last case has two bad entries with b inserted first; its key says the one first in name
    // order is reported.
    for (const auto& [key, space] : cases) {
        // 'ok' prints only if validate_param_space returns.
        report("check " + key, [&] {
            validate_param_space(space);
            line("check " + key, "ok");
        });
    }
}

void sampling() {
    {
        // Inserted in two orders and with different bucket counts: the draw
        // for a comes first either way.
        ParamSpace one, two;
        one.emplace("b", Uniform{0, 1});
        one.emplace("a", Uniform{0, 10});
        two.reserve(64);
        two.emplace("a", Uniform{0, 10});
        two.emplace("b", Uniform{0, 1});
        Rng r1(11), r2(11);
        line("sample b a", draws(sample_param_space(one, r1)));
        line("sample a b", draws(sample_param_space(two, r2)));
    }
    {
        // Low equals high, so each draw is 0.1; the next unit value after two samples shows how
        // many draws a zero-width Uniform takes.
        ParamSpace s{{"lr", Uniform{0.1, 0.1}}};
        Rng r(5);
        std::string out = draws(sample_param_space(s, r));
        add(out, draws(sample_param_space(s, r)));
        add(out, fmt_num(r.next_f64_unit52()));
        line("sample fixed then next", out);
    }
    {
        // Four samples share one generator, each going on where the last stopped; the Choice mixes
        // Int, Str and Bool values.
        ParamSpace s{{"c", LogUniform{0.001, 10}}, {"k", Choice{{ParamValue::Int(1), ParamValue::Str("x"),
                                                                 ParamValue::Bool(false)}}},
                     {"u", Uniform{-2, 3}}};
        Rng r(3);
        std::string out;
        for (int i = 0; i < 4; ++i) add(out, draws(sample_param_space(s, r)));
        line("sample mixed", out);
    }
    {
        Rng r(9);
        const ParamMap m = sample_param_space(ParamSpace{}, r);
        // The size and the next draw from seed 9 show what an empty space yields and whether
        // sampling it took any draws.
        line("sample empty", std::to_string(m.size()) + " " + fmt_num(r.next_f64_unit52()));
    }
}

void grids() {
    // b is given before a, with three and two values, so six maps come out; their order shows
    // which name changes fastest.
    const ParamGrid ab{{"b", {ParamValue::Str("x"), ParamValue::Str("y"), ParamValue::Str("z")}},
                       {"a", {ParamValue::Int(1), ParamValue::Int(2)}}};
    std::string out;
    for (const ParamMap& m : cartesian_product(ab)) out += (out.empty() ? "" : "; ") + show(m);
    line("grid ab", out);
    const std::vector<ParamMap> empty = cartesian_product(ParamGrid{});
    // at(0) throws std::out_of_range if the product is empty, so this line needs at least one map
    // to print.
    line("grid empty", std::to_string(empty.size()) + " " + std::to_string(empty.at(0).size()));
    const ParamGrid single{{"k", {ParamValue::Int(3)}}, {"w", {ParamValue::Bool(true), ParamValue::Bool(false)}}};
    out.clear();
    for (const ParamMap& m : cartesian_product(single)) out += (out.empty() ? "" : "; ") + show(m);
    line("grid single", out);
    // Counts 3, 4 and 5 multiply to 60; every value is Int(0), so the count also shows whether
    // equal values are merged.
    const ParamGrid counts{{"a", std::vector<ParamValue>(3, ParamValue::Int(0))},
                           {"b", std::vector<ParamValue>(4, ParamValue::Int(0))},
                           {"c", std::vector<ParamValue>(5, ParamValue::Int(0))}};
    line("grid count", std::to_string(cartesian_product(counts).size()));
    // b has no values, so a full product has no rows; the line prints what cartesian_product
    // returns.
    const ParamGrid hole{{"a", {ParamValue::Int(1)}}, {"b", {}}};
    line("grid no values", std::to_string(cartesian_product(hole).size()));
}

void selection() {
    // Scores test which index wins a tie, NaN at each position, all NaN and the infinities, each
    // under maximize and under minimize.
    const std::vector<std::pair<std::string, std::vector<double>>> cases = {
        {"ties", {0.7, 0.9, 0.9}},   {"low ties", {0.3, 0.1, 0.1}}, {"nan first", {kNaN, 0.5, 0.2}},
        {"nan middle", {0.5, kNaN, 0.2}}, {"nan last", {0.5, kNaN}}, {"all nan", {kNaN, kNaN, kNaN}},
        {"nan around", {kNaN, 0.3, kNaN}}, {"inf", {-kInf, kNaN, kInf}}, {"one", {kNaN}},
    };
    for (const auto& [key, scores] : cases) {
        for (bool maximize : {true, false}) {
            std::vector<TrialResult> all;
            for (std::size_t i = 0; i < scores.size(); ++i)
                all.emplace_back(ParamMap{{"i", ParamValue::Int(static_cast<std::int64_t>(i))}}, scores[i]);
            // Each trial's params hold only its position, so show(best_params) names the chosen
            // index; every printed field is read from the returned TuneResult.
            const TuneResult r = TuneResult::select_best(std::move(all), "m.id", maximize);
            line(std::string(maximize ? "max " : "min ") + key,
                 show(r.best_params) + " " + fmt_num(r.best_score) + " " + std::to_string(r.all_results.size()) +
                     " " + r.measure + " " + (r.maximize ? "1" : "0"));
        }
    }
    // Nothing prints from inside, so this line is whatever report writes for an empty list.
    report("select empty", [] { TuneResult::select_best({}, "m.id", true); });
}

}  // namespace

int main() {
    debug_forms();
    views();
    checks();
    sampling();
    grids();
    selection();
    line("done", "1");
    return 0;
}
