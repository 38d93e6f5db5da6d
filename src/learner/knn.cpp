#include "learner/knn.h"

#include <algorithm>
#include <cmath>

#include "cancel.h"
#include "json_record.h"
#include "kernels/rules.h"
#include "neighbours/kd_tree.h"
#include "parallel.h"
#include "task/task.h"
#include "vector_clones.h"

namespace orvex {

namespace {

// Training rows per block of the search layout: the distance kernel works on
// this many rows at once, one feature at a time.
constexpr std::size_t kLanes = 8;
// Bytes the neighbour lists of one tile of queries may take.
constexpr std::size_t kTileBytes = std::size_t{4} << 20;
constexpr std::size_t kMaxTile = 32;

using Candidate = Neighbour;

// The training rows in blocks of kLanes, each block stored feature by
// feature, so that one feature of a block's rows is contiguous. Rows past
// the end of the last block are zeros and never offered as neighbours.
class SearchLayout {
public:
    explicit SearchLayout(const Matrix& x)
        : n_(x.rows()), d_(x.cols()), blocks_((n_ + kLanes - 1) / kLanes),
          data_(checked_product(checked_product(blocks_, kLanes), d_), 0.0) {
        for (std::size_t i = 0; i < n_; ++i) {
            const double* row = x.row(i);
            double* block = data_.data() + (i / kLanes) * d_ * kLanes + i % kLanes;
            for (std::size_t j = 0; j < d_; ++j) block[j * kLanes] = row[j];
        }
    }

    std::size_t rows() const { return n_; }
    std::size_t cols() const { return d_; }
    std::size_t blocks() const { return blocks_; }
    const double* block(std::size_t b) const { return data_.data() + b * d_ * kLanes; }

private:
    std::size_t n_, d_, blocks_;
    std::vector<double> data_;
};

// Distances from Q queries to the kLanes rows of one block: each row's
// squares are summed in column order from +0, then the square root is
// taken, out[s * kLanes + r] for query s and row r. V holds some of a
// block's rows for one feature; every lane does exactly the scalar
// operations, so the result is the same whatever the vector width.
template <class V, int Q>
inline __attribute__((always_inline)) void distances_body(const double* block, const double* const* q, std::size_t d,
                                                          double* out) {
    constexpr std::size_t kWidth = sizeof(V) / sizeof(double), kParts = kLanes / kWidth;
    static_assert(kParts * kWidth == kLanes, "a block is a whole number of vectors");
    V acc[Q][kParts] = {};
    for (std::size_t j = 0; j < d; ++j, block += kLanes) {
        V rows[kParts];
        __builtin_memcpy(rows, block, sizeof rows);
        for (int s = 0; s < Q; ++s)
            for (std::size_t p = 0; p < kParts; ++p) {
                const V t = rows[p] - q[s][j];
                acc[s][p] += t * t;
            }
    }
    for (int s = 0; s < Q; ++s)
        for (std::size_t p = 0; p < kParts; ++p)
            for (std::size_t r = 0; r < kWidth; ++r) out[s * kLanes + p * kWidth + r] = std::sqrt(acc[s][p][r]);
}

typedef double Lanes4 __attribute__((vector_size(4 * sizeof(double))));
typedef double Lanes8 __attribute__((vector_size(8 * sizeof(double))));

// Two vectors of four lanes per block (split further where there are fewer)
// or, where the processor has eight lanes, the whole block in one.
template <int Q>
ORVEX_AVX2_CLONES void block_distances_4(const double* block, const double* const* q, std::size_t d, double* out) {
    distances_body<Lanes4, Q>(block, q, d, out);
}
#if ORVEX_X86_CLONES
template <int Q>
__attribute__((target("avx512f"))) void block_distances_8(const double* block, const double* const* q, std::size_t d,
                                                          double* out) {
    distances_body<Lanes8, Q>(block, q, d, out);
}
#endif

template <int Q>
void block_distances(const double* block, const double* const* q, std::size_t d, double* out) {
#if ORVEX_X86_CLONES
    static const bool eight_lanes = __builtin_cpu_supports("avx512f");
    if (eight_lanes) return block_distances_8<Q>(block, q, d, out);
#endif
    block_distances_4<Q>(block, q, d, out);
}

// Queries whose distances to one block the kernel computes together.
constexpr int kQueriesPerPass = 4;

// Queries per tile of the scan: the neighbour lists of one tile take at most
// kTileBytes.
std::size_t scan_tile(std::size_t m) {
    return std::clamp<std::size_t>(kTileBytes / (sizeof(Candidate) * std::max<std::size_t>(m, 1)), 1, kMaxTile);
}

// Training blocks between two cancellation points of the scan.
constexpr std::size_t kBlocksPerPoint = 1024;

// For every row of `queries` in [begin, end), in order, calls visit(row,
// neighbours) with its m nearest training rows (m at most the training
// rows), nearest first. Queries go in tiles so that each block of training
// rows is read once per tile; each query keeps its m best candidates in a
// max-heap (partial selection) and sorts only those at the end. Nothing is
// allocated per query.
template <class Visit>
void search(const SearchLayout& train, const Matrix& queries, std::size_t begin, std::size_t end, std::size_t m,
            Visit&& visit) {
    const std::size_t tile = scan_tile(m);
    std::vector<Candidate> heaps(checked_product(std::min(tile, std::max<std::size_t>(end - begin, 1)), m));
    std::vector<std::size_t> sizes(tile);
    double dist[kQueriesPerPass * kLanes];
    const double* rows[kQueriesPerPass];
    // Offers the rows of block b to query q's heap; rows come in training order.
    auto offer = [&](std::size_t q, std::size_t b, const double* d) {
        const std::size_t first = b * kLanes, last = std::min(first + kLanes, train.rows());
        Candidate* heap = heaps.data() + q * m;
        std::size_t& size = sizes[q];
        for (std::size_t i = first; i < last; ++i) {
            const Candidate c{d[i - first], i};
            if (size < m) {
                heap[size++] = c;
                std::push_heap(heap, heap + size, nearer);
            } else if (nearer(c, heap[0])) {
                std::pop_heap(heap, heap + size, nearer);
                heap[size - 1] = c;
                std::push_heap(heap, heap + size, nearer);
            }
        }
    };
    for (std::size_t q0 = begin; q0 < end; q0 += tile) {
        const std::size_t qn = std::min(tile, end - q0);
        std::fill(sizes.begin(), sizes.end(), 0);
        for (std::size_t b = 0; b < train.blocks() && m > 0; ++b) {
            if (b % kBlocksPerPoint == 0) cancel_point();
            std::size_t q = 0;
            for (; q + kQueriesPerPass <= qn; q += kQueriesPerPass) {
                for (int s = 0; s < kQueriesPerPass; ++s) rows[s] = queries.row(q0 + q + s);
                block_distances<kQueriesPerPass>(train.block(b), rows, train.cols(), dist);
                for (int s = 0; s < kQueriesPerPass; ++s) offer(q + s, b, dist + s * kLanes);
            }
            for (; q < qn; ++q) {
                rows[0] = queries.row(q0 + q);
                block_distances<1>(train.block(b), rows, train.cols(), dist);
                offer(q, b, dist);
            }
        }
        for (std::size_t q = 0; q < qn; ++q) {
            Candidate* heap = heaps.data() + q * m;
            std::sort_heap(heap, heap + sizes[q], nearer);
            visit(q0 + q, std::span<const Candidate>(heap, sizes[q]));
        }
    }
}

// Query rows per task of the parallel loops, for the tree and (in tiles) for
// the scan: enough work per task to pay for its scratch lists.
constexpr std::size_t kTreeRowsPerTask = 256;
constexpr std::size_t kScanTilesPerTask = 4;
// Above this many columns the boxes of the k-d tree prune too little for it
// to beat the blocked scan: on Gaussian data (100,000 rows, 10,000 queries,
// k = 5) the tree took 0.3x the scan's time at 10 columns, 0.7x at 12, 1.1x
// at 14 and 3.6x at 16. Clustered data prunes better, so this errs on the
// scan's side.
constexpr std::size_t kTreeMaxCols = 12;

// Calls visit(row, neighbours) for every row of `queries` with its
// min(m, training rows) nearest training rows, nearest first, as the scan
// orders them (distance, a NaN distance last, then row number). Rows are
// spread over the threads; each row's neighbours depend only on the row.
template <class Visit>
void for_each_neighbours(const NeighbourSearch::Parts& train, const Matrix& queries, std::size_t m, Visit&& visit);

}  // namespace

// A k-d tree finds exactly the scan's rows when the training values are
// finite (any query values), so it serves where it prunes well: few columns.
struct NeighbourSearch::Parts {
    explicit Parts(const Matrix& x) : rows(x.rows()) {
        if (x.cols() <= kTreeMaxCols && all_finite(x))
            tree.emplace(x);
        else
            layout.emplace(x);
    }
    std::size_t rows;
    // Exactly one of the two.
    std::optional<KdTree> tree;
    std::optional<SearchLayout> layout;
};

NeighbourSearch::NeighbourSearch(const Matrix& train) : parts_(std::make_unique<const Parts>(train)) {}
NeighbourSearch::NeighbourSearch(NeighbourSearch&&) noexcept = default;
NeighbourSearch::~NeighbourSearch() = default;

namespace {

template <class Visit>
void for_each_neighbours(const NeighbourSearch::Parts& train, const Matrix& queries, std::size_t m, Visit&& visit) {
    m = std::min(m, train.rows);
    if (queries.rows() == 0 || m == 0) {
        for (std::size_t i = 0; i < queries.rows(); ++i) visit(i, std::span<const Candidate>());
        return;
    }
    const std::size_t nq = queries.rows();
    if (train.layout) {
        parallel_chunks(nq, scan_tile(m) * kScanTilesPerTask, [&](std::size_t begin, std::size_t end) {
            search(*train.layout, queries, begin, end, m, visit);
        });
        return;
    }
    const KdTree& tree = *train.tree;
    // More rows than one task takes are searched grouped by the leaf each
    // search starts from (in row order within a leaf), so that neighbouring
    // queries find the rows they share in cache; each row's result is its
    // own either way. Fewer are searched in order: grouping them costs a
    // pass over every node, more than a few searches gain from it.
    std::vector<std::size_t> order(nq);
    if (nq <= kTreeRowsPerTask) {
        for (std::size_t i = 0; i < nq; ++i) order[i] = i;
    } else {
        std::vector<std::size_t> first(nq);
        parallel_chunks(nq, kTreeRowsPerTask, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) first[i] = tree.first_leaf(queries.row(i));
        });
        std::vector<std::size_t> start(tree.node_count() + 1, 0);
        for (std::size_t i = 0; i < nq; ++i) ++start[first[i] + 1];
        for (std::size_t l = 0; l < tree.node_count(); ++l) start[l + 1] += start[l];
        for (std::size_t i = 0; i < nq; ++i) order[start[first[i]]++] = i;
    }
    parallel_chunks(nq, kTreeRowsPerTask, [&](std::size_t begin, std::size_t end) {
        KdTree::Scratch scratch;
        for (std::size_t p = begin; p < end; ++p) {
            cancel_point();
            visit(order[p], tree.nearest(queries.row(order[p]), m, scratch));
        }
    });
}

void refuse_zero_k(std::uint64_t k) {
    if (k == 0)
        raise_invalid("knn k must be at least 1 (got 0): with no neighbours there is nothing to vote on or average");
}

// Training keeps the data as it is: the checks both task kinds share.
void check_training(const Task& task, std::uint64_t k) {
    refuse_zero_k(k);
    refuse_weights(task, "KNearestNeighbors");
    check_no_nan(task.x);
}

std::optional<std::string> search_inconsistency(const Matrix& features, std::size_t n_targets, std::uint64_t k) {
    if (k == 0) return "k must be at least 1";
    if (features.rows() == 0) return "no training rows";
    if (n_targets != features.rows())
        return format("{} targets for {} training rows", n_targets, features.rows());
    return std::nullopt;
}

}  // namespace

std::vector<std::size_t> k_nearest(const Matrix& train, std::span<const double> query, std::size_t m) {
    ORVEX_REQUIRE(query.size() == train.cols(), "k_nearest: the query needs one value per training column");
    const Matrix q(1, query.size(), std::vector<double>(query.begin(), query.end()));
    std::vector<std::size_t> out;
    search(SearchLayout(train), q, 0, 1, std::min(m, train.rows()), [&](std::size_t, std::span<const Candidate> nb) {
        for (const Candidate& c : nb) out.push_back(c.row);
    });
    return out;
}

std::unique_ptr<TrainedModel> KNearestNeighbors::train_classif(const ClassificationTask& task) {
    check_training(task, config.k);
    auto rec = std::make_unique<TrainedKnnClassifier>();
    rec->features = task.x;
    rec->target = task.y;
    rec->n_classes = task.n_classes();
    rec->k = config.k;
    return rec;
}

std::unique_ptr<TrainedModel> KNearestNeighbors::train_regress(const RegressionTask& task) {
    check_training(task, config.k);
    auto rec = std::make_unique<TrainedKnnRegressor>();
    rec->features = task.x;
    rec->target = task.y;
    rec->k = config.k;
    return rec;
}

LearnerProperties KNearestNeighbors::properties() const {
    // classification, regression, weights, proba, NaN, categorical, importance, serializable
    return {true, true, false, true, false, false, false, true};
}

Prediction TrainedKnnClassifier::predict(const Matrix& x) const {
    if (x.cols() != features.cols()) raise(OrvexError::dimension_mismatch(features.cols(), x.cols()));
    const NeighbourSearch& train = search_.get([&] {
        if (auto why = inconsistency()) raise_invalid("inconsistent KnnClassifier model: " + *why);
        return NeighbourSearch(features);
    });
    const std::size_t n = x.rows(), kc = n_classes;
    ProbabilityMatrix proba(n, kc);
    ClassificationPrediction out;
    out.labels.resize(n);
    for_each_neighbours(train.parts(), x, k, [&](std::size_t i, std::span<const Candidate> nb) {
        // The votes are counted in the row's own probabilities (zeros to
        // start); counts are small integers, exact as doubles.
        double* p = proba.row(i).data();
        for (const Candidate& c : nb) p[target[c.row]] += 1.0;
        out.labels[i] = argmax_not_below(p, kc);
        const double found = static_cast<double>(nb.size());
        for (std::size_t c = 0; c < kc; ++c) p[c] /= found;
    });
    out.probabilities = std::move(proba);
    return out;
}

Prediction TrainedKnnRegressor::predict(const Matrix& x) const {
    if (x.cols() != features.cols()) raise(OrvexError::dimension_mismatch(features.cols(), x.cols()));
    const NeighbourSearch& train = search_.get([&] {
        if (auto why = inconsistency()) raise_invalid("inconsistent KnnRegressor model: " + *why);
        return NeighbourSearch(features);
    });
    RegressionPrediction out;
    out.values.resize(x.rows());
    for_each_neighbours(train.parts(), x, k, [&](std::size_t i, std::span<const Candidate> nb) {
        double sum = 0;
        for (const Candidate& c : nb) sum += target[c.row];
        out.values[i] = sum / static_cast<double>(nb.size());
    });
    return out;
}

std::optional<std::string> TrainedKnnClassifier::inconsistency() const {
    if (auto why = search_inconsistency(features, target.size(), k)) return why;
    if (n_classes == 0) return "a classifier needs at least one class";
    // Prediction sizes a row of votes per class: a bare count in a small file
    // must not ask for more classes than a task can have.
    if (auto why = class_count_fault(n_classes)) return why;
    for (std::size_t i = 0; i < target.size(); ++i)
        if (target[i] >= n_classes) return format("label {} of row {} is not below {} classes", target[i], i, n_classes);
    return std::nullopt;
}

std::optional<std::string> TrainedKnnRegressor::inconsistency() const {
    return search_inconsistency(features, target.size(), k);
}

const json::Fields<TrainedKnnClassifier>& TrainedKnnClassifier::fields() {
    static const auto f = json::record<TrainedKnnClassifier>(
        "struct TrainedKnnClassifier", json::field("features", &TrainedKnnClassifier::features),
        json::field("target", &TrainedKnnClassifier::target), json::field("n_classes", &TrainedKnnClassifier::n_classes),
        json::field("k", &TrainedKnnClassifier::k));
    return f;
}

const json::Fields<TrainedKnnRegressor>& TrainedKnnRegressor::fields() {
    static const auto f = json::record<TrainedKnnRegressor>(
        "struct TrainedKnnRegressor", json::field("features", &TrainedKnnRegressor::features),
        json::field("target", &TrainedKnnRegressor::target), json::field("k", &TrainedKnnRegressor::k));
    return f;
}

}  // namespace orvex
