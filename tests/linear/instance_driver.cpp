// Prints what Python cannot reach of naive Bayes, nearest neighbours and the
// extreme learning machine: the registry's learners and the neighbour search.
#include <cmath>
#include <cstdio>
#include <limits>

#include "learner/elm.h"
#include "learner/knn.h"
#include "learner/naive_bayes.h"
#include "learner/registry.h"

using namespace orvex;

// Prints the name, a tab, then the indices separated by single spaces and a newline; an empty
// vector prints only the name and the tab.
static void print_indices(const char* name, const std::vector<std::size_t>& v) {
    std::printf("%s\t", name);
    for (std::size_t i = 0; i < v.size(); ++i) std::printf(i ? " %zu" : "%zu", v[i]);
    std::printf("\n");
}

int main() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    // The dynamic_cast to a reference throws std::bad_cast if the registry's "knn" learner is not
    // a KNearestNeighbors, so the printed k is that class's configured value.
    auto knn = learner_from_id("knn");
    std::printf("knn\t%s %llu\n", knn->id().c_str(),
                static_cast<unsigned long long>(dynamic_cast<KNearestNeighbors&>(*knn).config.k));
    auto elm = learner_from_id("elm");
    const auto& c = dynamic_cast<ExtremeLearningMachine&>(*elm).config;
    // The activation is printed as its underlying integer, not as a name.
    std::printf("elm\t%s %llu %s %llu %d\n", elm->id().c_str(), static_cast<unsigned long long>(c.n_hidden),
                fmt_num(c.regularization).c_str(), static_cast<unsigned long long>(c.seed),
                static_cast<int>(c.activation));
    auto nb = learner_from_id("gaussian_nb");
    std::printf("gaussian_nb\t%s\n", nb->id().c_str());

    // Five rows of one column; the values -1, 1 and 1 of rows 1, 2 and 4 are equally far from the
    // query 0, so asking for 3 shows how the search orders ties, while row 0 holds infinity.
    const Matrix train(5, 1, {inf, -1.0, 1.0, 2.0, 1.0});
    print_indices("nearest_ties", k_nearest(train, std::vector<double>{0.0}, 3));
    // Asking for 10 of 5 rows, then 0, then a NaN query, an infinite query and a matrix with no
    // rows probes every edge of the count and the distances.
    print_indices("nearest_all", k_nearest(train, std::vector<double>{0.0}, 10));
    print_indices("nearest_none", k_nearest(train, std::vector<double>{0.0}, 0));
    print_indices("nearest_nan", k_nearest(train, std::vector<double>{nan}, 2));
    print_indices("nearest_inf", k_nearest(train, std::vector<double>{inf}, 5));
    print_indices("nearest_empty", k_nearest(Matrix(0, 1), std::vector<double>{0.0}, 2));
    return 0;
}
