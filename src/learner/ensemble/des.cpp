/*
 * Builds a dynamic selection ensemble. Training shuffles the rows, holds the first d out as the
 * DSEL, trains every base in order on the rest and records each base's labels on the DSEL.
 * Prediction finds each query row's nearest DSEL rows by Euclidean distance. Only the bases whose
 * recorded labels match the true labels on all of those rows vote, or every base when none do.
 * Each base that votes on any row runs once over the whole input, and the vote counts become
 * labels and shares.
 */
#include "learner/ensemble/des.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <variant>

#include "cancel.h"
#include "error.h"
#include "kernels/rules.h"
#include "resample/resample.h"
#include "task/subset.h"

namespace orvex {

namespace {

constexpr const char* kName = "DynamicEnsemble";

// The labels of a base's prediction of `rows` rows; only classification
// predictions are taken.
const std::vector<std::uint64_t>& base_labels(const Prediction& p, std::size_t rows) {
    const auto* c = std::get_if<ClassificationPrediction>(&p);
    if (!c) raise_invalid("DynamicEnsemble base model returned a non-classification prediction");
    require_base_rows(c->labels.size(), rows, kName);
    return c->labels;
}

}  // namespace

std::unique_ptr<TrainedModel> DynamicEnsemble::train_classif(const ClassificationTask& task) {
    check_domains(config);
    refuse_weights(task, kName);
    const std::size_t n = task.n_rows();
    if (n < 2)
        raise_invalid("DynamicEnsemble requires at least 2 samples to split into a training set and a held-out DSEL");
    const std::vector<std::uint64_t> order = shuffled_rows(n, config.seed);
    // For example, n = 10 with dsel_fraction 0.3 holds out 3 rows and trains on 7. With n = 2 any
    // fraction gives d = 1, since the clamp keeps at least one row on each side.
    std::uint64_t d = saturating_u64(std::round(static_cast<double>(n) * config.dsel_fraction));
    d = d == 0 ? 1 : std::min<std::uint64_t>(d, n - 1);
    const std::span<const std::uint64_t> dsel(order.data(), d);
    const std::span<const std::uint64_t> train(order.data() + d, n - d);

    std::vector<std::unique_ptr<TrainedModel>> models;
    models.reserve(bases_.size());
    {
        // The bases train one after another on the same subset, which is freed at the end of this
        // block. A cancel check runs before each base.
        const ClassificationTask train_task = row_subset(task, train);
        for (const LearnerFactory& factory : bases_) {
            cancel_point();
            std::unique_ptr<Learner> learner = factory();
            models.push_back(learner->train_classif(train_task));
        }
    }
    Matrix dsel_x = select_rows(task.x, dsel);
    std::vector<std::vector<std::uint64_t>> dsel_predictions;
    dsel_predictions.reserve(models.size());
    // The DSEL labels are computed once here, so prediction judges competence without rerunning
    // any base on the DSEL.
    for (const auto& m : models) dsel_predictions.push_back(base_labels(m->predict(dsel_x), d));
    // k is capped at the DSEL size here, and predict caps it again by the stored DSEL row count.
    const std::size_t k = std::min<std::uint64_t>(config.k_neighbors, d);
    return std::make_unique<TrainedDES>(std::move(models), select_entries(task.y, dsel), std::move(dsel_predictions),
                                        std::move(dsel_x), task.n_classes(), k);
}

Prediction TrainedDES::predict(const Matrix& x) const {
    const std::size_t cols = dsel_x_.cols();
    // Distances are taken over the DSEL's columns, so an input of another width is refused before
    // any work.
    if (x.cols() != cols) raise(OrvexError::dimension_mismatch(cols, x.cols()));
    const std::size_t n = x.rows(), d = dsel_x_.rows(), n_bases = bases_.size(), k = n_classes_;
    const std::size_t kn = std::min(k_, d);

    // Which bases vote on which row: competent on every neighbour, or all of
    // them when none is.
    std::vector<std::uint8_t> votes_on(checked_product(n, n_bases), 0);
    std::vector<double> dist(d);
    std::vector<std::size_t> idx(d);
    for (std::size_t i = 0; i < n; ++i) {
        // The cancel check runs once every 256 rows (i = 0, 256, 512, ...).
        if ((i & 255) == 0) cancel_point();
        const double* q = x.row(i);
        for (std::size_t r = 0; r < d; ++r) {
            const double* p = dsel_x_.row(r);
            double s = 0;
            for (std::size_t c = 0; c < cols; ++c) s += (q[c] - p[c]) * (q[c] - p[c]);
            // A NaN feature on either side makes that distance NaN, and the ordering below puts it
            // after every number.
            dist[r] = std::sqrt(s);
        }
        // The kn nearest, equal distances in DSEL order and NaN last: a total
        // order, so the neighbours are those of a stable sort by distance.
        std::iota(idx.begin(), idx.end(), std::size_t{0});
        std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(kn), idx.end(),
                          [&](std::size_t a, std::size_t b) {
                              if (less_nan_last(dist[a], dist[b])) return true;
                              if (less_nan_last(dist[b], dist[a])) return false;
                              return a < b;
                          });
        std::uint8_t* row_votes = votes_on.data() + i * n_bases;
        bool any = false;
        for (std::size_t b = 0; b < n_bases; ++b) {
            bool competent = true;
            // The check stops at a base's first wrong neighbour. With kn = 0 no neighbour is
            // checked and every base counts as competent.
            for (std::size_t j = 0; j < kn && competent; ++j)
                competent = dsel_predictions_[b][idx[j]] == dsel_y_[idx[j]];
            row_votes[b] = competent;
            any = any || competent;
        }
        if (!any) std::fill(row_votes, row_votes + n_bases, std::uint8_t{1});
    }

    // Every base that votes anywhere predicts all rows once; a base's label
    // of a row does not depend on the other rows it is asked about.
    std::vector<double> counts(checked_product(n, k), 0.0);
    for (std::size_t b = 0; b < n_bases; ++b) {
        bool used = false;
        for (std::size_t i = 0; i < n && !used; ++i) used = votes_on[i * n_bases + b] != 0;
        if (!used) continue;
        const Prediction p = bases_[b]->predict(x);
        const std::vector<std::uint64_t>& labels = base_labels(p, n);
        // Labels at or above K add no vote.
        for (std::size_t i = 0; i < n; ++i)
            if (votes_on[i * n_bases + b] && labels[i] < k) counts[i * k + labels[i]] += 1.0;
    }

    ClassificationPrediction out;
    out.labels.resize(n);
    ProbabilityMatrix proba(n, k);
    for (std::size_t i = 0; i < n; ++i) {
        const double* c = counts.data() + i * k;
        double total = 0;
        for (std::size_t j = 0; j < k; ++j) total += c[j];
        double* row = proba.row(i).data();
        // Example with K = 3: two competent bases saying 0 and 2 give counts 1, 0, 1, shares 0.5,
        // 0, 0.5 and label 2. A row whose votes all fell outside the classes gets 1/K for each
        // class.
        for (std::size_t j = 0; j < k; ++j) row[j] = total > 0 ? c[j] / total : 1.0 / static_cast<double>(k);
        out.labels[i] = k == 0 ? 0 : argmax_ties_last(c, k);
    }
    out.probabilities = std::move(proba);
    return out;
}

}  // namespace orvex
