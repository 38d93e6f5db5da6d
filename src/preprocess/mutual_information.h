// Information measures over 10-bin equal-width discretisations (natural
// logarithms, nats), and the filters built on them: information gain, mutual
// information and the four greedy forward-selection filters (mRMR, JMI, JMIM,
// CMIM). The greedy filters fold each newly chosen column into one running
// value per candidate, so a call costs O(p^2 n).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "preprocess/filters.h"

namespace orvex {

inline constexpr std::size_t kInfoBins = 10;

// A list of bin indices, each below kInfoBins. Only `equal_width_bins` makes
// one, so the measures can index their fixed count tables without checks.
class Bins {
public:
    Bins() = default;
    std::size_t size() const { return bins_.size(); }
    std::uint8_t operator[](std::size_t i) const { return bins_[i]; }
    std::span<const std::uint8_t> view() const { return bins_; }

private:
    friend Bins equal_width_bins(std::span<const double> values);
    friend std::vector<Bins> bin_columns(const Matrix& x);
    std::vector<std::uint8_t> bins_;
};

// Cuts [lo, hi] (NaN ignored) into ten half-open tenths, the largest value in
// the last; NaN values, and every value of a constant or infinite-valued
// list, fall into bin 0.
Bins equal_width_bins(std::span<const double> values);
// `equal_width_bins` of every column of `x`, in column order.
std::vector<Bins> bin_columns(const Matrix& x);

// I(a; b) over the first min(|a|, |b|) positions, divided by |a|; never
// negative (a NaN sum gives 0).
double mi_from_bins(const Bins& a, const Bins& b);
// H(a, b) over the first min(|a|, |b|) positions, divided by |a|.
double joint_entropy(const Bins& a, const Bins& b);
// I(x; y | z) = H(x,z) + H(y,z) - H(x,y,z) - H(z), clamped at 0 (NaN -> 0).
// Precondition: y and z are at least as long as x.
double conditional_mi(const Bins& x, const Bins& y, const Bins& z);

// Entropy of the classes minus their entropy given the binned column (the
// target must hold class labels).
class InformationGainFilter final : public Filter {
public:
    std::vector<double> score(const Matrix& x, const std::vector<double>& y) const override;
};

// Mutual information of the binned column and the binned target.
class MutualInfoFilter final : public Filter {
public:
    std::vector<double> score(const Matrix& x, const std::vector<double>& y) const override;
};

// Forward selection of every column, one at a time: each step takes the
// remaining column the rule values highest (the lowest index on ties), and
// the t-th chosen column (from 0) scores p - t.
enum class GreedyRule : std::uint8_t {
    Mrmr,  // I(f;Y) - mean over chosen s of I(f;s)
    Jmi,   // sum over chosen s of I(f;Y|s) + I(s;Y)
    Jmim,  // min over chosen s of I(f;Y|s) + I(s;Y)
    Cmim,  // min over chosen s of I(f;Y|s)
};
std::vector<double> greedy_select(const Matrix& x, const std::vector<double>& y, GreedyRule rule);

template <GreedyRule R>
class GreedyFilter final : public Filter {
public:
    std::vector<double> score(const Matrix& x, const std::vector<double>& y) const override {
        return greedy_select(x, y, R);
    }
};
using MrmrFilter = GreedyFilter<GreedyRule::Mrmr>;
using JmiFilter = GreedyFilter<GreedyRule::Jmi>;
using JmimFilter = GreedyFilter<GreedyRule::Jmim>;
using CmimFilter = GreedyFilter<GreedyRule::Cmim>;

}  // namespace orvex
