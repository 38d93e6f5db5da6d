// Prints what the ordered target statistics, the oblivious tree builder and
// the training checks of ordered boosting compute on inputs given as
// arguments, one "key<TAB>values" line per result.
//
//   encode SEED PRIOR A N P CAT X Y W   (CAT, X, Y, W comma-separated; W "-" for none)
//   tree DEPTH LAMBDA N P X G H
//   check MAX_BINS DEPTH
// Without arguments it runs one small case of each (for ctest).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "error.h"
#include "learner/catboost/catboost.h"
#include "learner/hist/bins.h"
#include "random.h"
#include "task/task.h"

using namespace orvex;

namespace {

// Parses with strtod, so a field it cannot read becomes 0, and "-" or an empty string gives no
// values. "1,2" yields 1 then 2, but a trailing comma adds a final 0 from the empty last field.
std::vector<double> numbers(const std::string& csv) {
    std::vector<double> out;
    if (csv == "-" || csv.empty()) return out;
    std::size_t at = 0;
    while (at <= csv.size()) {
        const std::size_t end = std::min(csv.find(',', at), csv.size());
        out.push_back(std::strtod(csv.substr(at, end - at).c_str(), nullptr));
        at = end + 1;
    }
    return out;
}

// Copies at most n * p values in storage order. Extra values are ignored, and missing ones leave
// those cells as the constructor set them.
Matrix matrix(std::size_t n, std::size_t p, const std::vector<double>& v) {
    Matrix m(n, p);
    for (std::size_t i = 0; i < n * p && i < v.size(); ++i) m.data()[i] = v[i];
    return m;
}

void show(const char* key, std::span<const double> v) {
    std::printf("%s\t", key);
    for (std::size_t i = 0; i < v.size(); ++i) std::printf(i ? " %s" : "%s", fmt_num(v[i]).c_str());
    std::printf("\n");
}

void encode(std::uint64_t seed, double prior, double a, std::size_t n, std::size_t p, const std::string& cat_csv,
            const std::string& x_csv, const std::string& y_csv, const std::string& w_csv) {
    const Matrix x = matrix(n, p, numbers(x_csv));
    std::vector<std::size_t> cat;
    for (double c : numbers(cat_csv)) cat.push_back(static_cast<std::size_t>(c));
    const std::vector<double> y = numbers(y_csv), w = numbers(w_csv);
    Rng rng(seed);
    show("ordered", ordered_target_encode(x, y, cat, prior, a, w, rng).data());
    // Printing the generator's next draw shows how far the ordered encoding advanced it.
    std::printf("next\t%llu\n", static_cast<unsigned long long>(rng.next_u64()));
    const CatEncodingMap map = build_final_encodings(x, y, cat, prior, a, w);
    std::printf("final\t");
    for (const auto& [column, codes] : map.columns) {
        std::vector<std::pair<std::int64_t, double>> sorted(codes.begin(), codes.end());
        // Sorted by code so the printed order does not depend on the map's iteration order.
        std::sort(sorted.begin(), sorted.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
        std::printf("%llu:", static_cast<unsigned long long>(column));
        for (const auto& [code, enc] : sorted) std::printf("%lld=%s,", static_cast<long long>(code), fmt_num(enc).c_str());
        std::printf(" ");
    }
    std::printf("\n");
    show("eval", CatBoost::encode_eval(x, map, prior).data());
}

void tree(std::size_t depth, double lambda, std::size_t n, std::size_t p, const std::string& x_csv,
          const std::string& g_csv, const std::string& h_csv) {
    const Matrix x = matrix(n, p, numbers(x_csv));
    // Bins use a budget of 64 and no feature types, and every row forms the tree's row set.
    const HistBins bins = HistBins::build_typed(x, 64, {});
    std::vector<std::size_t> rows(n);
    for (std::size_t i = 0; i < n; ++i) rows[i] = i;
    const ObliviousTree t = build_oblivious_tree(bins, numbers(g_csv), numbers(h_csv), lambda, rows, depth, p);
    // The split list is unzipped into features and thresholds, and nan_left is widened to doubles
    // so show can print it.
    std::vector<double> features, thresholds, nan_left(t.nan_left.begin(), t.nan_left.end());
    for (const auto& [f, th] : t.splits) {
        features.push_back(static_cast<double>(f));
        thresholds.push_back(th);
    }
    show("features", features);
    show("thresholds", thresholds);
    show("nan_left", nan_left);
    show("gains", t.gains);
    show("leaves", t.leaf_weights);
}

// Trains two estimators on a four-row regression task, so the printed line is either ok or the
// message of the error that this configuration raised.
void check(std::size_t max_bins, std::size_t depth) {
    CatBoost::Config c;
    c.max_bins = max_bins;
    c.depth = depth;
    c.n_estimators = 2;
    try {
        const RegressionTask task = RegressionTask::make("t", matrix(4, 1, {1, 2, 3, 4}), {1, 2, 3, 4});
        CatBoost(c).train_regress(task);
        std::printf("check\tok\n");
    } catch (const OrvexException& e) {
        std::printf("check\t%s\n", e.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    // u and d read argument i as an unsigned value or a double; the dispatch below checks the
    // argument count before either is called.
    auto u = [&](std::size_t i) { return static_cast<std::size_t>(std::strtoull(a[i].c_str(), nullptr, 10)); };
    auto d = [&](std::size_t i) { return std::strtod(a[i].c_str(), nullptr); };
    if (a.empty()) {
        encode(1, 0.5, 1.0, 4, 1, "0", "1,2,1,nan", "1,0,1,1", "-");
        tree(2, 1.0, 4, 2, "0,1,1,0,2,1,3,0", "1,-1,2,-2", "1,1,1,1");
        check(1, 6);
        return 0;
    }
    // Each count includes the command word, so encode needs nine values after it.
    if (a[0] == "encode" && a.size() == 10) {
        encode(u(1), d(2), d(3), u(4), u(5), a[6], a[7], a[8], a[9]);
    } else if (a[0] == "tree" && a.size() == 8) {
        tree(u(1), d(2), u(3), u(4), a[5], a[6], a[7]);
    } else if (a[0] == "check" && a.size() == 3) {
        check(u(1), u(2));
    } else {
        std::fprintf(stderr, "unknown command\n");
        // Exit code 2 sets a bad command line apart from a run that printed its results.
        return 2;
    }
    return 0;
}
