#include "learner/hist/boosting.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>

#include "kernels/rules.h"
#include "learner/hist/bins.h"
#include "learner/hist/split.h"
#include "learner/tree/gradient_boosting.h"
#include "parallel.h"
#include "task/task.h"

namespace orvex {

namespace {

// Rows per prediction task.
constexpr std::size_t kPredictGrain = 256;
// Rows per task when trees are walked for many rows at once.
constexpr std::size_t kWalkGrain = 512;
// Rows per task in the per-row passes of a round.
constexpr std::size_t kRowGrain = 1 << 15;
// An improvement of the monitored loss must exceed this.
constexpr double kMinImprovement = 1e-10;

constexpr std::string_view kNodeVariants[] = {"Leaf", "Split", "CatSplit"};

// The 16-bit code a categorical value is looked up by: clamped to
// 0..65535, then truncated.
std::uint16_t category16(double v) {
    if (!(v > 0)) return 0;
    if (v >= 65535.0) return 65535;
    return static_cast<std::uint16_t>(v);
}

using WalkNode = TreeWalks::Node;
static_assert(sizeof(WalkNode) == 16);
constexpr std::uint32_t kNanLeftBit = TreeWalks::kNanLeftBit, kSplitBit = TreeWalks::kSplitBit,
                        kFeatureMask = TreeWalks::kFeatureMask;
// Rows walked side by side.
constexpr std::size_t kWalkGroup = 8;

// One step of a walk from node n on the row's values: a leaf stays, a split
// goes to the child the value picks. NaN compares false and then follows the
// missing direction.
inline std::uint32_t walk_step(const WalkNode& n, const double* row) {
    const double v = row[n.meta & kFeatureMask];
    const std::uint32_t left =
        static_cast<std::uint32_t>(v < n.value) | (static_cast<std::uint32_t>(v != v) & (n.meta >> 31));
    return n.left + ((left ^ 1u) & (n.meta >> 30) & 1u);
}

// s[i * k + j] += learning_rate * (the weight row i of `x` reaches in tree
// `t`, walk form `w` when it has one), for rows i in [b, e) (and with
// held[i] == 0 when `held` is not null).
void add_walked(const XGBTree& t, const TreeWalks& w, std::size_t tree, const Matrix& x, std::size_t b,
                std::size_t e, double learning_rate, double* s, std::size_t k, std::size_t j,
                const double* held = nullptr) {
    const std::size_t start = w.start(tree);
    if (start == TreeWalks::kNodeByNode) {
        for (std::size_t i = b; i < e; ++i)
            if (!held || held[i] == 0) s[i * k + j] += learning_rate * t.value(x.row(i));
        return;
    }
    const WalkNode* nodes = w.nodes() + start;
    const std::size_t p = x.cols(), sure = w.sure_steps(tree);
    std::size_t i = b;
    for (; i + kWalkGroup <= e; i += kWalkGroup) {
        const double* rows = x.row(i);
        std::uint32_t at[kWalkGroup] = {};
        const auto step = [&] {
            for (std::size_t g = 0; g < kWalkGroup; ++g) at[g] = walk_step(nodes[at[g]], rows + g * p);
        };
        for (std::size_t d = 0; d < sure; ++d) step();
        // Deeper leaves: on until every row of the group stands at one.
        for (;;) {
            std::uint32_t at_split = 0;
            for (std::size_t g = 0; g < kWalkGroup; ++g) at_split |= nodes[at[g]].meta;
            if (!(at_split & kSplitBit)) break;
            step();
        }
        for (std::size_t g = 0; g < kWalkGroup; ++g)
            if (!held || held[i + g] == 0) s[(i + g) * k + j] += learning_rate * nodes[at[g]].value;
    }
    // The same leaves, one row at a time.
    for (; i < e; ++i)
        if (!held || held[i] == 0) s[i * k + j] += learning_rate * t.value(x.row(i));
}

// s[t mod k] += learning_rate * (the weight `row` reaches in tree t) for the
// trees t in order. A single row has no other walks to overlap with, so the
// walks of kWalkGroup trees run interleaved instead.
void add_row_walked(std::span<const XGBTree> trees, const TreeWalks& w, const double* row, double learning_rate,
                    double* s, std::size_t k) {
    for (std::size_t first = 0; first < trees.size(); first += kWalkGroup) {
        const std::size_t m = std::min(kWalkGroup, trees.size() - first);
        const WalkNode* root[kWalkGroup];
        // A tree without a walk form, or none: its leaf, as a node that stays.
        WalkNode own[kWalkGroup];
        std::uint32_t at[kWalkGroup] = {};
        for (std::size_t g = 0; g < kWalkGroup; ++g) {
            const std::size_t start = g < m ? w.start(first + g) : TreeWalks::kNodeByNode;
            if (start == TreeWalks::kNodeByNode) {
                own[g] = {g < m ? trees[first + g].value(row) : 0.0, 0, 0};
                root[g] = &own[g];
            } else {
                root[g] = w.nodes() + start;
            }
        }
        for (;;) {
            std::uint32_t at_split = 0;
            for (std::size_t g = 0; g < kWalkGroup; ++g) at_split |= root[g][at[g]].meta;
            if (!(at_split & kSplitBit)) break;
            for (std::size_t g = 0; g < kWalkGroup; ++g) at[g] = walk_step(root[g][at[g]], row);
        }
        for (std::size_t g = 0; g < m; ++g) s[(first + g) % k] += learning_rate * root[g][at[g]].value;
    }
}

}  // namespace

TreeWalks::TreeWalks(std::span<const XGBTree> trees) {
    start_.reserve(trees.size());
    steps_.reserve(trees.size());
    // A sound tree takes as many walk nodes as it has nodes, so this is all
    // the room the forms need.
    std::size_t total = 0;
    for (const XGBTree& t : trees) total += t.nodes.size();
    nodes_.reserve(total);
    const auto walkable = [](const XGBTree::Node& nd) {
        return nd.kind == XGBTree::Kind::Leaf || (nd.kind == XGBTree::Kind::Split && nd.feature <= kFeatureMask);
    };
    // Breadth first: queue[q] is the stored node of walk node base + q, at
    // depth level[q].
    std::vector<std::uint32_t> queue, level;
    for (const XGBTree& t : trees) {
        const std::size_t n = t.nodes.size();
        std::size_t shallowest = 0, start = kNodeByNode;
        if (n <= kFeatureMask && std::all_of(t.nodes.begin(), t.nodes.end(), walkable)) {
            // A sound tree reaches each node once; a file whose splits share
            // a child would be copied over and over, so such a tree is
            // refused here (its walk by XGBTree::value gives the same values).
            const std::size_t base = nodes_.size();
            queue.assign(1, 0);
            level.assign(1, 0);
            shallowest = std::numeric_limits<std::size_t>::max();
            start = base;
            for (std::size_t q = 0; q < queue.size(); ++q) {
                const XGBTree::Node& nd = t.nodes[queue[q]];
                WalkNode w{nd.value, 0, static_cast<std::uint32_t>(q)};
                if (nd.kind == XGBTree::Kind::Leaf) {
                    shallowest = std::min<std::size_t>(shallowest, level[q]);
                } else {
                    if (queue.size() + 2 > n) {
                        nodes_.resize(base);
                        start = kNodeByNode;
                        shallowest = 0;
                        break;
                    }
                    w.meta = nd.feature | kSplitBit | (nd.nan_goes_left ? kNanLeftBit : 0);
                    w.left = static_cast<std::uint32_t>(queue.size());
                    queue.push_back(nd.left);
                    queue.push_back(nd.right);
                    level.push_back(level[q] + 1);
                    level.push_back(level[q] + 1);
                }
                nodes_.push_back(w);
            }
        }
        start_.push_back(start);
        steps_.push_back(shallowest);
    }
    // Kept for the model's life: no room left by the trees without a form.
    nodes_.shrink_to_fit();
}

double XGBTree::value(const double* row) const {
    const Node* n = nodes.data();
    std::uint32_t i = 0;
    while (n[i].kind != Kind::Leaf) {
        const Node& nd = n[i];
        const double v = row[nd.feature];
        bool left;
        if (std::isnan(v)) {
            left = nd.nan_goes_left;
        } else if (nd.kind == Kind::Split) {
            left = v < nd.value;
        } else {
            const auto cats = left_cats(nd);
            left = std::binary_search(cats.begin(), cats.end(), category16(v));
        }
        i = left ? nd.left : nd.right;
    }
    return n[i].value;
}

std::optional<std::string> XGBTree::malformed(std::size_t n_features) const {
    if (nodes.empty()) return "a tree has no nodes";
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Node& n = nodes[i];
        if (n.kind == Kind::Leaf) continue;
        if (wide_feature && wide_feature->node == i)
            return format("a split uses feature {}, but the model has {} feature(s)", wide_feature->feature,
                          n_features);
        if (n.feature >= n_features)
            return format("a split uses feature {}, but the model has {} feature(s)", n.feature, n_features);
        // Children after their parent: every walk ends at a leaf.
        if (n.left <= i || n.right <= i || n.left >= nodes.size() || n.right >= nodes.size())
            return "a split has a missing child";
        if (n.kind == Kind::CatSplit) {
            if (std::size_t{n.cat_begin} + n.cat_len > cats.size()) return "a categorical split has no categories";
            const auto c = left_cats(n);
            if (!std::is_sorted(c.begin(), c.end())) return "a categorical split lists its categories out of order";
        }
    }
    return std::nullopt;
}

std::optional<std::string> boosted_inconsistency(const json::TaskMode& mode, std::size_t n_initial,
                                                 std::size_t n_features, std::span<const XGBTree> trees) {
    std::size_t want_initial = 1;
    if (mode.kind == json::TaskMode::Kind::MultiClassif) {
        if (mode.n_classes == 0) return "a multiclass model needs at least one class";
        want_initial = mode.n_classes;
    }
    if (n_initial != want_initial) return format("{} initial score(s) where {} are expected", n_initial, want_initial);
    if (n_features > std::numeric_limits<std::uint32_t>::max()) return "too many features";
    for (std::size_t t = 0; t < trees.size(); ++t)
        if (auto why = trees[t].malformed(n_features)) return format("tree {}: {}", t, *why);
    return std::nullopt;
}

Prediction predict_boosted(const Matrix& x, std::span<const XGBTree> trees, const TreeWalks& walk,
                           std::span<const double> initial, double learning_rate, const ObjectiveSpec& spec) {
    const std::unique_ptr<Objective> objective = make_objective(spec);
    const std::size_t n = x.rows(), k = objective->n_scores();
    const std::size_t rounds = trees.size() / k;
    std::vector<double> s(checked_product(n, k));
    const std::span<const XGBTree> used = trees.first(rounds * k);
    parallel_chunks(n, kPredictGrain, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) std::copy(initial.begin(), initial.end(), &s[i * k]);
        // Whole groups of rows tree by tree, the rest row by row.
        const std::size_t grouped = b + (e - b) / kWalkGroup * kWalkGroup;
        if (grouped > b)
            for (std::size_t t = 0; t < used.size(); ++t)
                add_walked(used[t], walk, t, x, b, grouped, learning_rate, s.data(), k, t % k);
        for (std::size_t i = grouped; i < e; ++i) add_row_walked(used, walk, x.row(i), learning_rate, &s[i * k], k);
    });
    return objective->to_prediction(std::move(s));
}

void write_tree(json::Writer& w, const XGBTree& t, const TreeNodeForm& form) {
    ORVEX_REQUIRE(!t.nodes.empty(), "cannot write an empty tree");
    json::write_binary_nodes(
        w, 0, "right",
        [&](std::size_t i) -> std::optional<std::pair<std::size_t, std::size_t>> {
            const XGBTree::Node& n = t.nodes[i];
            if (n.kind == XGBTree::Kind::Leaf) {
                json::begin_variant(w, "Leaf");
                w.begin_object();
                w.key("weight").number(n.value);
                w.end_object();
                json::end_variant(w);
                return std::nullopt;
            }
            json::begin_variant(w, n.kind == XGBTree::Kind::Split ? "Split" : "CatSplit");
            w.begin_object();
            w.key("feature").integer(std::uint64_t{n.feature});
            if (n.kind == XGBTree::Kind::Split) {
                w.key("threshold").number(n.value);
            } else {
                w.key("left_cats").begin_array();
                for (std::uint16_t c : t.left_cats(n)) w.integer(std::uint64_t{c});
                w.end_array();
            }
            w.key(form.nan_key).boolean(n.nan_goes_left);
            w.key("left");
            return std::pair<std::size_t, std::size_t>{n.left, n.right};
        },
        [&](std::size_t) {
            w.end_object();
            json::end_variant(w);
        });
}

void read_tree(json::Value v, XGBTree& out, const TreeNodeForm& form) {
    XGBTree t;
    auto open = [&](json::Value nv, std::optional<json::StructCursor>& fields) -> std::size_t {
        const json::VariantRef r = json::read_variant(nv, kNodeVariants);
        const json::Value body = json::expect_body(r, nv, "struct variant");
        XGBTree::Node n;
        n.kind = static_cast<XGBTree::Kind>(r.index);
        if (n.kind == XGBTree::Kind::Leaf) {
            json::StructCursor c(body, form.leaf);
            std::size_t f;
            json::Value fv = body;
            while (c.next(f, fv)) n.value = json::read_f64(fv);
        } else {
            fields.emplace(body, n.kind == XGBTree::Kind::Split ? form.split : form.cat_split);
        }
        t.nodes.push_back(n);
        return t.nodes.size() - 1;
    };
    auto field = [&](std::size_t node, std::size_t f, json::Value fv) -> int {
        XGBTree::Node& n = t.nodes[node];
        if (f == 0) {
            const std::uint64_t f = json::read_u64(fv);
            if (f > std::numeric_limits<std::uint32_t>::max()) {
                // No record has that many features; validation refuses it
                // by the value in the file.
                if (!t.wide_feature) t.wide_feature = XGBTree::WideFeature{node, f};
                n.feature = std::numeric_limits<std::uint32_t>::max();
            } else {
                n.feature = static_cast<std::uint32_t>(f);
            }
        } else if (f == 1 && n.kind == XGBTree::Kind::Split) {
            n.value = json::read_f64(fv);
        } else if (f == 1) {
            std::vector<std::uint16_t> cats;
            json::read_value(fv, cats);
            n.cat_begin = static_cast<std::uint32_t>(t.cats.size());
            n.cat_len = static_cast<std::uint32_t>(cats.size());
            t.cats.insert(t.cats.end(), cats.begin(), cats.end());
        } else if (f == 2) {
            n.nan_goes_left = json::read_bool(fv);
        }
        return f >= 3 ? static_cast<int>(f - 3) : -1;
    };
    auto link = [&](std::size_t node, int slot, std::size_t child) {
        (slot == 0 ? t.nodes[node].left : t.nodes[node].right) = static_cast<std::uint32_t>(child);
    };
    json::read_nested_nodes(v, open, field, link);
    out = std::move(t);
}

std::pair<std::uint32_t, bool> append_split_node(XGBTree& tree_, const BestSplit& s, const HistBins& bins_) {
    bool mirrored = false;
    XGBTree::Node n;
    n.feature = static_cast<std::uint32_t>(s.feature);
    n.nan_goes_left = s.nan_goes_left;
    if (!s.left_cats) {
        n.kind = XGBTree::Kind::Split;
        n.value = s.threshold;
    } else {
        n.kind = XGBTree::Kind::CatSplit;
        n.cat_begin = static_cast<std::uint32_t>(tree_.cats.size());
        const std::vector<std::uint16_t>& cats = *s.left_cats;
        const std::uint64_t count = *bins_.n_categories[s.feature];
        if (!cats.empty() && cats.back() == count - 1) {
            // Values at or above the category count trained as the last
            // category, which goes left here; a stored node sends codes that
            // are not listed right. So the node is stored mirrored: the other
            // categories listed, the sides and the missing direction swapped.
            std::size_t j = 0;
            for (std::uint64_t c = 0; c < count; ++c) {
                if (j < cats.size() && cats[j] == c)
                    ++j;
                else
                    tree_.cats.push_back(static_cast<std::uint16_t>(c));
            }
            n.nan_goes_left = !s.nan_goes_left;
            mirrored = true;
        } else {
            tree_.cats.insert(tree_.cats.end(), cats.begin(), cats.end());
        }
        n.cat_len = static_cast<std::uint32_t>(tree_.cats.size() - n.cat_begin);
    }
    tree_.nodes.push_back(n);
    return {static_cast<std::uint32_t>(tree_.nodes.size() - 1), mirrored};
}

BoostScores::BoostScores(std::span<const double> initial, std::size_t n_rows, const EvalSet* set)
    : eval_set(set), best_(std::numeric_limits<double>::infinity()) {
    const std::size_t k = initial.size();
    resize_or_throw(train, checked_product(n_rows, k), "training scores");
    for (std::size_t i = 0; i < n_rows; ++i) std::copy(initial.begin(), initial.end(), &train[i * k]);
    if (!set) return;
    resize_or_throw(eval, checked_product(set->x.rows(), k), "evaluation scores");
    for (std::size_t i = 0; i < set->x.rows(); ++i) std::copy(initial.begin(), initial.end(), &eval[i * k]);
    eval_targets = eval_set->is_classif() ? Targets::of_labels(std::get<std::vector<std::uint64_t>>(eval_set->y))
                                          : Targets::of_values(std::get<std::vector<double>>(eval_set->y));
}

bool BoostScores::stop(const Objective& objective, const Targets& y, std::span<const double> w, std::size_t rounds,
                       std::size_t n_trees, std::size_t& keep) {
    if (rounds == 0) return false;
    const double loss =
        eval_set ? objective.mean_loss(eval, eval_targets, {}) : objective.mean_loss(train, y, w);
    if (loss < best_ - kMinImprovement) {
        best_ = loss;
        best_count_ = n_trees;
        patience_ = 0;
        return false;
    }
    if (++patience_ < rounds) return false;
    keep = best_count_;
    return true;
}

void add_leaf_ranges(std::span<const LeafRange> leaves, std::span<const std::size_t> rows,
                     double learning_rate, std::vector<double>& s, std::size_t k, std::size_t j) {
    parallel_for(
        leaves.size(),
        [&](std::size_t l) {
            const double step = learning_rate * leaves[l].weight;
            for (std::size_t i = leaves[l].start; i < leaves[l].end; ++i) s[rows[i] * k + j] += step;
        },
        rows.size() >= kRowGrain ? 2 : leaves.size() + 1);
}

void check_eval_set(const std::optional<EvalSet>& eval_set, const Task& task, bool classif, std::size_t n_classes) {
    if (!eval_set) return;
    const EvalSet& e = *eval_set;
    const std::size_t p = task.n_cols();
    if (e.is_classif() && !classif)
        raise_invalid("eval_set was set via with_eval_set_classif but the model is training a regression task");
    if (!e.is_classif() && classif)
        raise_invalid("eval_set was set via with_eval_set_regress but the model is training a classification task");
    if (e.x.cols() != p) raise(OrvexError::dimension_mismatch(p, e.x.cols()));
    const std::size_t targets = std::visit([](const auto& y) { return y.size(); }, e.y);
    if (e.x.rows() != targets) raise(OrvexError::dimension_mismatch(e.x.rows(), targets));
    // An empty set has no loss to watch: early stopping would drop every tree.
    if (e.x.rows() == 0) raise_invalid("eval_set has no rows; give at least one evaluation row or leave it out");
    if (classif) {
        const auto& labels = std::get<std::vector<std::uint64_t>>(e.y);
        for (std::size_t i = 0; i < labels.size(); ++i)
            if (labels[i] >= n_classes)
                raise_invalid(format("eval_set label {} at row {} is not one of the {} training classes",
                                     labels[i], i, n_classes));
    }
}

void add_tree(const XGBTree& t, const Matrix& x, double learning_rate, std::vector<double>& s, std::size_t k,
              std::size_t j, std::span<const double> held) {
    const TreeWalks walk(std::span<const XGBTree>(&t, 1));
    parallel_chunks(x.rows(), kWalkGrain, [&](std::size_t b, std::size_t e) {
        add_walked(t, walk, 0, x, b, e, learning_rate, s.data(), k, j, held.empty() ? nullptr : held.data());
    });
}

void release_binned(Matrix& x) {
    const std::span<const double> v = std::as_const(x).data();
    std::atomic<bool> infinite{false};
    parallel_chunks(v.size(), kRowGrain * 8, [&](std::size_t b, std::size_t e) {
        if (std::any_of(v.begin() + static_cast<std::ptrdiff_t>(b), v.begin() + static_cast<std::ptrdiff_t>(e),
                        [](double d) { return std::isinf(d); }))
            infinite.store(true, std::memory_order_relaxed);
    });
    if (!infinite.load()) x = Matrix();
}

// With one score per row every row is independent, so blocks of rows are
// derived in parallel (the values are the same as in one call); the class
// scores of a softmax row are derived together in one call.
void derivatives(const Objective& objective, std::span<const double> scores, const Targets& y,
                 std::span<const double> w, std::span<double> g, std::span<double> h) {
    if (objective.n_scores() != 1) {
        objective.gradients(scores, y, w, Direction::Gradient, g, h);
        return;
    }
    parallel_chunks(scores.size(), kRowGrain, [&](std::size_t b, std::size_t e) {
        const std::size_t len = e - b;
        const Targets part = y.values.empty() ? Targets::of_labels(y.labels.subspan(b, len))
                                              : Targets::of_values(y.values.subspan(b, len));
        objective.gradients(scores.subspan(b, len), part, w.empty() ? w : w.subspan(b, len), Direction::Gradient,
                            g.subspan(b, len), h.subspan(b, len));
    });
}

ObjectiveSpec boosted_objective_spec(const json::TaskMode& mode, ObjectiveKind regression, double huber_delta) {
    ObjectiveSpec spec;
    spec.floors = FloorConvention::Histogram;
    switch (mode.kind) {
        case json::TaskMode::Kind::Regression:
            spec.kind = regression;
            spec.huber_delta = huber_delta;
            break;
        case json::TaskMode::Kind::BinaryClassif:
            spec.kind = ObjectiveKind::BinaryLogistic;
            break;
        case json::TaskMode::Kind::MultiClassif:
            spec.kind = ObjectiveKind::Softmax;
            spec.n_classes = mode.n_classes;
            break;
    }
    return spec;
}

std::vector<std::size_t> sorted_sample(Rng& rng, std::size_t n, double rate) {
    std::vector<std::size_t> out;
    sorted_sample(rng, n, rate, out);
    return out;
}

void sorted_sample(Rng& rng, std::size_t n, double rate, std::vector<std::size_t>& out) {
    out.resize(n);
    std::iota(out.begin(), out.end(), std::size_t{0});
    if (rate < 1.0) {
        // max(ceil(rate * n), 1), saturating; NaN and negatives give 1.
        const double want = std::ceil(rate * static_cast<double>(n));
        std::size_t k = 1;
        if (want >= static_cast<double>(n))
            k = n;
        else if (want > 1)
            k = static_cast<std::size_t>(want);
        rng.shuffle(out);
        out.resize(std::min(k, n));
        std::sort(out.begin(), out.end());
    }
}


}  // namespace orvex
