#include "learner/lightgbm/tree.h"

#include <algorithm>
#include <limits>

#include "kernels/rules.h"
#include "learner/hist/bins.h"
#include "parallel.h"

namespace orvex {

namespace {

// Below this many (row, feature) cells and bins a split's histograms and
// searches run on the calling thread.
constexpr std::size_t kParallelCells = 1 << 15;
// Rows from which the per-row pass of a tree runs in parallel.
constexpr std::size_t kRowGrain = 1 << 15;
// Rows per block of a partition; leaves with fewer rows than
// kParallelPartition are partitioned in one block on the calling thread.
constexpr std::size_t kPartitionBlock = 1 << 13;
constexpr std::size_t kParallelPartition = 1 << 16;
// The least denominator of a leaf weight.
constexpr double kMinLeafDenominator = 1e-12;

}  // namespace

LeafWiseBuilder::LeafWiseBuilder(const HistBins& bins, const Params& p)
    : bins_(bins), num_leaves_(std::max<std::size_t>(p.num_leaves, 1)), max_depth_(p.max_depth) {
    params_.lambda = p.lambda;
    params_.alpha = 0.0;
    params_.gamma = 0.0;
    params_.min_child_weight = p.min_child_weight;
    params_.floored = true;
}

bool LeafWiseBuilder::may_split(const Slot& s) const {
    return (!max_depth_ || s.depth < *max_depth_) && s.end - s.start > 1;
}

void LeafWiseBuilder::sum_rows(Slot& s) const {
    const double* gh = pairs_of(s);
    double g = 0, h = 0;
    for (std::size_t i = 0, m = s.end - s.start; i < m; ++i) {
        g += gh[2 * i];
        h += gh[2 * i + 1];
    }
    s.g = g;
    s.h = h;
}

void LeafWiseBuilder::accumulate(std::span<const Job> jobs) {
    const std::size_t nf = features_.size(), per = nf + 2;
    found_.assign(checked_product(jobs.size(), nf), std::nullopt);
    found_large_.assign(found_.size(), std::nullopt);
    // Per job, tasks 0 and 1 sum the children's rows in their order (the
    // one sequential part, beside the others); task k + 2 does all of
    // feature k's work for the split: the smaller child's bins from its
    // rows, the larger child's by subtraction, and both children's searches.
    const auto body = [&](std::size_t t) {
        const Job& job = jobs[t / per];
        Slot& small = *job.small;
        const std::size_t u = t % per;
        if (u < 2) {
            if (u == 0 && job.large) sum_rows(*job.large);
            if (u == 1) sum_rows(small);
            return;
        }
        const std::size_t k = u - 2, at = (t / per) * nf + k;
        const std::size_t len = 2 * (n_bins_[k] + 1);
        double* out = job.block + offsets_[k];
        std::fill(out, out + len, 0.0);
        add_ordered_pairs(bins_.codes(features_[k]).data(), {rows_of(small), small.end - small.start},
                          pairs_of(small), n_bins_[k], out);
        if (may_split(small)) found_[at] = search_one(out, k);
        if (!job.parent) return;
        double* pb = job.parent + offsets_[k];
        for (std::size_t i = 0; i < len; ++i) pb[i] -= out[i];
        if (may_split(*job.large)) found_large_[at] = search_one(pb, k);
    };
    std::size_t cells = 0;
    for (const Job& job : jobs) cells += (job.small->end - job.small->start) * nf + block_size_;
    const std::size_t n = jobs.size() * per;
    parallel_for(n, body, cells >= kParallelCells ? 2 : n + 1);
    // A leaf whose weighted hessian is below the minimum offers nothing.
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        Slot& small = *jobs[j].small;
        const std::span<std::optional<BestSplit>> fs(found_.data() + j * nf, nf), fl(found_large_.data() + j * nf, nf);
        small.best = may_split(small) && !(small.h < params_.min_child_weight) ? pick(fs) : std::nullopt;
        if (Slot* large = jobs[j].large)
            large->best = may_split(*large) && !(large->h < params_.min_child_weight) ? pick(fl) : std::nullopt;
    }
}

std::optional<BestSplit> LeafWiseBuilder::search_one(const double* sums, std::size_t k) const {
    return best_split_of({sums, n_bins_[k]}, features_[k], bins_, {}, params_, MonotoneWeights::Raw);
}

// On equal gains the later feature wins.
std::optional<BestSplit> LeafWiseBuilder::pick(std::span<std::optional<BestSplit>> found) {
    std::optional<BestSplit> best;
    for (auto& c : found)
        if (c && (!best || !(best->gain > c->gain))) best = std::move(c);
    return best;
}

void LeafWiseBuilder::partition() {
    const std::size_t nb = batch_.size();
    goes_left_.resize(nb);
    part_tasks_.clear();
    std::size_t total = 0;
    for (std::size_t l = 0; l < nb; ++l) {
        const Slot& s = arena_[batch_[l]];
        const BestSplit& c = *s.best;
        std::array<bool, 256>& left = goes_left_[l];
        left.fill(false);
        if (c.left_cats) {
            for (std::uint16_t v : *c.left_cats) left[v] = true;
        } else {
            for (std::size_t v = 0; v <= c.bin && v < HistBins::kMissing; ++v) left[v] = true;
        }
        left[HistBins::kMissing] = c.nan_goes_left;
        // Blocks of a large leaf's rows count their left rows, then write
        // both sides to their places in the other list; a small leaf is one
        // block. Both sides keep the rows' order.
        const std::size_t m = s.end - s.start;
        const std::size_t block = m < kParallelPartition ? std::max<std::size_t>(m, 1) : kPartitionBlock;
        for (std::size_t b = 0; b < m || b == 0; b += block) part_tasks_.push_back({l, b, std::min(m, b + block)});
        total += m;
    }
    const std::size_t nt = part_tasks_.size();
    const std::size_t min_parallel = total >= kParallelPartition ? 2 : nt + 1;
    n_left_.assign(nb, 0);
    block_left_.assign(nt, 0);
    // Rows [task.b, task.e) of its leaf to the other list of the pair: the
    // left ones from place li on, the right ones from ri on. Each row's pair
    // moves with it, so a leaf's pairs stay one contiguous run in its row
    // order; the children live in the other list, so nothing is copied back.
    const auto write = [&](const PartTask& task, std::size_t li, std::size_t ri) {
        const Slot& s = arena_[batch_[task.leaf]];
        const std::uint8_t* codes = bins_.codes(s.best->feature).data();
        const bool* left = goes_left_[task.leaf].data();
        const std::size_t* rows = rows_of(s);
        const double* gh = pairs_of(s);
        std::size_t* to_rows = (s.alt ? rows_->data() : scratch_.data()) + s.start;
        double* to_pairs = (s.alt ? pairs_.data() : scratch_pairs_.data()) + 2 * s.start;
        for (std::size_t i = task.b; i < task.e; ++i) {
            const std::size_t r = rows[i];
            const bool l = left[codes[r]];
            const std::size_t to = l ? li : ri;
            to_rows[to] = r;
            to_pairs[2 * to] = gh[2 * i];
            to_pairs[2 * to + 1] = gh[2 * i + 1];
            li += l;
            ri += !l;
        }
    };
    const auto whole = [&](const PartTask& task) {
        const Slot& s = arena_[batch_[task.leaf]];
        return task.b == 0 && task.e == s.end - s.start;
    };
    // First every block counts its left rows; a leaf of one block then
    // writes its sides at once. The other leaves' blocks write after all
    // counts are in.
    bool blocked = false;
    parallel_for(
        nt,
        [&](std::size_t t) {
            const PartTask& task = part_tasks_[t];
            const Slot& s = arena_[batch_[task.leaf]];
            const std::uint8_t* codes = bins_.codes(s.best->feature).data();
            const bool* left = goes_left_[task.leaf].data();
            const std::size_t* rows = rows_of(s);
            std::size_t count = 0;
            for (std::size_t i = task.b; i < task.e; ++i) count += left[codes[rows[i]]];
            block_left_[t] = count;
            if (whole(task)) write(task, 0, count);
        },
        min_parallel);
    // Each block's first left place: the left rows of the blocks before it
    // in its leaf; its first right place follows all the leaf's left rows.
    for (std::size_t t = 0; t < nt; ++t) {
        const std::size_t before = n_left_[part_tasks_[t].leaf];
        n_left_[part_tasks_[t].leaf] += block_left_[t];
        block_left_[t] = before;
        blocked = blocked || !whole(part_tasks_[t]);
    }
    if (!blocked) return;
    parallel_for(
        nt,
        [&](std::size_t t) {
            const PartTask& task = part_tasks_[t];
            if (whole(task)) return;
            write(task, block_left_[t], n_left_[task.leaf] + (task.b - block_left_[t]));
        },
        min_parallel);
}

void LeafWiseBuilder::prepare() {
    partition();
    jobs_.clear();
    for (std::size_t l = 0; l < batch_.size(); ++l) {
        const std::size_t slot = batch_[l];
        const Slot& parent = arena_[slot];
        Prepared& pr = prepared_[slot];
        pr.ready = true;
        pr.n_left = n_left_[l];
        const std::size_t nl = pr.n_left, nr = parent.end - parent.start - nl;
        if (nl == 0 || nr == 0) continue;
        Slot& left = pr.left;
        Slot& right = pr.right;
        left = Slot{};
        right = Slot{};
        left.start = parent.start;
        left.end = parent.start + nl;
        right.start = left.end;
        right.end = parent.end;
        left.depth = right.depth = parent.depth + 1;
        left.alt = right.alt = !parent.alt;
        // On equal counts the left child is accumulated from its rows; the
        // parent's block becomes the other child's.
        Slot& small = nl <= nr ? left : right;
        Slot& large = nl <= nr ? right : left;
        small.hist = take_block();
        large.hist = parent.hist;
        jobs_.push_back({&small, nullptr, nullptr, &large});
    }
    // (Blocks are taken first: taking one may move the list of blocks.)
    for (Job& job : jobs_) {
        job.block = blocks_[job.small->hist].data();
        job.parent = blocks_[job.large->hist].data();
    }
    accumulate(jobs_);
}

std::size_t LeafWiseBuilder::take_block() {
    if (free_blocks_.empty()) {
        blocks_.emplace_back(block_size_);
        return blocks_.size() - 1;
    }
    const std::size_t b = free_blocks_.back();
    free_blocks_.pop_back();
    blocks_[b].resize(block_size_);
    return b;
}

XGBTree LeafWiseBuilder::grow(std::span<const double> grad, std::span<const double> hess,
                              std::span<const double> weights, std::vector<std::size_t>& rows,
                              std::span<const std::size_t> features, std::span<double> importances) {
    rows_ = &rows;
    features_ = features;
    arena_.clear();
    leaves_.clear();
    // Each row's weighted pair, side by side in the order of the row list.
    pairs_.resize(2 * rows.size());
    scratch_.resize(rows.size());
    scratch_pairs_.resize(2 * rows.size());
    parallel_chunks(rows.size(), kRowGrain, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            const std::size_t r = rows[i];
            pairs_[2 * i] = grad[r] * weights[r];
            pairs_[2 * i + 1] = hess[r] * weights[r];
        }
    });
    offsets_.resize(features.size());
    n_bins_.resize(features.size());
    block_size_ = 0;
    for (std::size_t k = 0; k < features.size(); ++k) {
        offsets_[k] = block_size_;
        n_bins_[k] = bins_.n_bins(features[k]);
        block_size_ += 2 * (n_bins_[k] + 1);
    }
    free_blocks_.clear();
    for (std::size_t b = 0; b < blocks_.size(); ++b) free_blocks_.push_back(b);

    Slot root;
    root.end = rows.size();
    root.hist = take_block();
    arena_.push_back(root);
    jobs_.assign(1, {&arena_[0], blocks_[arena_[0].hist].data(), nullptr, nullptr});
    accumulate(jobs_);
    prepared_.assign(1, Prepared{});
    // How many open leaves are split in one pass: enough tasks for the
    // threads (one per feature and two per split), one leaf on one thread.
    const std::size_t per_pass =
        pool_size() <= 1 ? 1 : std::max<std::size_t>(1, (2 * pool_size() + features.size() + 1) / (features.size() + 2));
    std::vector<std::size_t> active{0};
    std::size_t count = 1;
    while (count < num_leaves_ && !active.empty()) {
        // Ineligible leaves carry no candidate; among equal gains the
        // earlier open leaf wins.
        std::size_t chosen = kNone, chosen_pos = 0;
        for (std::size_t pos = 0; pos < active.size(); ++pos) {
            const Slot& s = arena_[active[pos]];
            if (s.best && (chosen == kNone || s.best->gain > arena_[chosen].best->gain)) {
                chosen = active[pos];
                chosen_pos = pos;
            }
        }
        if (chosen == kNone) break;
        if (!prepared_[chosen].ready) {
            // The chosen leaf, and beside it the next best open leaves not
            // yet split, no more than the splits the budget has left.
            batch_.assign(1, chosen);
            if (per_pass > 1) {
                order_.clear();
                for (std::size_t slot : active)
                    if (slot != chosen && arena_[slot].best && !prepared_[slot].ready) order_.push_back(slot);
                const std::size_t extra = std::min({per_pass - 1, num_leaves_ - count - 1, order_.size()});
                std::partial_sort(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(extra), order_.end(),
                                  [&](std::size_t a, std::size_t b) {
                                      return greater_nan_last(arena_[a].best->gain, arena_[b].best->gain);
                                  });
                batch_.insert(batch_.end(), order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(extra));
            }
            prepare();
        }
        const Prepared& pr = prepared_[chosen];
        const Slot parent = arena_[chosen];
        const BestSplit& c = *parent.best;
        const std::size_t nl = pr.n_left, nr = parent.end - parent.start - nl;
        active.erase(active.begin() + static_cast<std::ptrdiff_t>(chosen_pos));
        if (nl == 0 || nr == 0) {
            // Nothing to split: the leaf is closed as it is.
            free_blocks_.push_back(parent.hist);
            arena_[chosen].hist = kNone;
            continue;
        }
        importances[c.feature] += c.gain;
        const std::size_t n = arena_.size();
        Slot& p = arena_[chosen];
        p.is_split = true;
        p.hist = kNone;
        p.left = n;
        p.right = n + 1;
        arena_.push_back(pr.left);
        arena_.push_back(pr.right);
        prepared_.resize(arena_.size());
        active.push_back(n);
        active.push_back(n + 1);
        ++count;
    }
    return convert();
}

// The arena in pre-order, left subtree first; leaves get their Newton
// weights and record their row ranges.
XGBTree LeafWiseBuilder::convert() {
    XGBTree tree;
    struct Item {
        std::size_t slot;
        std::uint32_t parent;
        bool left_side;
    };
    constexpr std::uint32_t kNoParent = std::numeric_limits<std::uint32_t>::max();
    std::vector<Item> stack{{0, kNoParent, false}};
    home_.clear();
    while (!stack.empty()) {
        const Item it = stack.back();
        stack.pop_back();
        const Slot& s = arena_[it.slot];
        std::uint32_t node;
        bool mirrored = false;
        if (!s.is_split) {
            XGBTree::Node leaf;
            leaf.kind = XGBTree::Kind::Leaf;
            leaf.value = s.end == s.start ? 0.0 : -s.g / std::max(params_.lambda + s.h, kMinLeafDenominator);
            tree.nodes.push_back(leaf);
            node = static_cast<std::uint32_t>(tree.nodes.size() - 1);
            leaves_.push_back({s.start, s.end, leaf.value});
            // A leaf whose rows lie in the scratch list brings them home.
            if (s.alt)
                for (std::size_t b = s.start; b < s.end; b += kPartitionBlock)
                    home_.emplace_back(b, std::min(s.end, b + kPartitionBlock));
        } else {
            std::tie(node, mirrored) = append_split_node(tree, *s.best, bins_);
        }
        if (it.parent != kNoParent) {
            XGBTree::Node& pn = tree.nodes[it.parent];
            (it.left_side ? pn.left : pn.right) = node;
        }
        if (s.is_split) {
            // The right subtree is converted after the whole left one; a
            // mirrored node stores the right rows as its left child.
            const std::size_t first = mirrored ? s.right : s.left, second = mirrored ? s.left : s.right;
            stack.push_back({second, node, false});
            stack.push_back({first, node, true});
        }
    }
    parallel_for(
        home_.size(),
        [&](std::size_t t) {
            const auto [b, e] = home_[t];
            std::copy(scratch_.data() + b, scratch_.data() + e, rows_->data() + b);
        },
        rows_->size() >= kParallelPartition ? 2 : home_.size() + 1);
    return tree;
}

}  // namespace orvex
