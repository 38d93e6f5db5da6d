/*
 * Computes the five families' semivariance curves, bins half squared differences over location
 * pairs into an empirical variogram, and fits a family to it by grid search. max_pairwise_distance
 * and empirical_variogram both walk every pair i < j, with a cancellation point per outer row, so
 * their cost grows with n squared. fit_variogram scores each candidate nugget, partial sill and
 * range with fit_loss. It searches a coarse grid scaled by the largest semivariance and max_dist
 * first, then a finer grid centred on the coarse best. Name lookups all go through display_name's
 * single switch.
 */
#include "learner/kriging/variogram.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "cancel.h"
#include "memory.h"

namespace orvex {

namespace {

constexpr double kScaleFloor = 1e-10;  // smallest semivariance and distance scale of a fit
constexpr double kModelFloor = 1e-12;  // smallest model value a relative error is taken against
constexpr double kSqrt3 = 1.7320508075688772;
constexpr double kSqrt5 = 2.23606797749979;

// Pair-weighted squared error relative to the model's values.
double fit_loss(const EmpiricalVariogram& ev, const VariogramFit& candidate) {
    double loss = 0;
    for (std::size_t k = 0; k < ev.lags.size(); ++k) {
        double v = semivariance(candidate, ev.lags[k]);
        // A zero, negative or NaN model value is raised to the floor, so the division below stays
        // finite and such a candidate scores a very large loss.
        if (!(v >= kModelFloor)) v = kModelFloor;  // NaN too
        const double e = v - ev.semivariances[k];
        // Each bin weighs by its pair count: 10 pairs, model 2, empirical 1 add 10 * 1 / 4 = 2.5.
        loss += ev.counts[k] * (e * e) / (v * v);
    }
    return loss;
}

// The bin of a pair at distance d <= max_dist: floor(d / width), capped at
// the last bin (a pair at exactly max_dist may round past it).
std::uint64_t bin_of(double d, double width, std::uint64_t n_lags) {
    const double q = std::floor(d / width);
    // A NaN quotient also lands in bin 0; a NaN distance passes the max_dist test in
    // empirical_variogram and arrives here.
    if (!(q > 0)) return 0;
    // Comparing in double before the cast keeps a huge quotient from overflowing the integer
    // conversion. With max_dist 10 and 5 lags, the width is 2, and d = 10 gives q = 5, which goes
    // to bin 4.
    if (q >= static_cast<double>(n_lags)) return n_lags - 1;
    return std::min(static_cast<std::uint64_t>(q), n_lags - 1);
}

}  // namespace

std::string_view display_name(VariogramModel m) {
    switch (m) {
        case VariogramModel::Spherical: return "Spherical";
        case VariogramModel::Exponential: return "Exponential";
        case VariogramModel::Gaussian: return "Gaussian";
        case VariogramModel::Matern32: return "Matern32";
        case VariogramModel::Matern52: return "Matern52";
    }
    // Reached only for a value outside the enumerators.
    return "Spherical";
}

std::string lower_name(VariogramModel m) {
    std::string s(display_name(m));
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::optional<VariogramModel> variogram_model_named(std::string_view name) {
    // The match is exact against lower_name, so "Spherical" or " spherical" gives none.
    for (VariogramModel m : {VariogramModel::Spherical, VariogramModel::Exponential, VariogramModel::Gaussian,
                             VariogramModel::Matern32, VariogramModel::Matern52})
        if (lower_name(m) == name) return m;
    return std::nullopt;
}

double semivariance(const VariogramFit& fit, double h) {
    // Coincident points get 0 rather than the nugget, so a location's semivariance with itself is
    // zero.
    if (h <= 0) return 0.0;
    const double c0 = fit.nugget, c = fit.partial_sill(), a = fit.range, w = h / a;
    switch (fit.model) {
        case VariogramModel::Spherical:
            if (h >= a) return fit.sill;
            // At h = a/2, w = 0.5 and the curve is c0 + 0.6875 c; at w = 1 it meets c0 + c.
            return c0 + c * (1.5 * w - 0.5 * (w * w * w));
        // This family only approaches its sill: at h = a it is c0 + 0.632 c.
        case VariogramModel::Exponential: return c0 + c * (1.0 - std::exp(-h / a));
        case VariogramModel::Gaussian: return c0 + c * (1.0 - std::exp(-(w * w)));
        case VariogramModel::Matern32: {
            const double b = h * kSqrt3 / a;
            return c0 + c * (1.0 - (1.0 + b) * std::exp(-b));
        }
        case VariogramModel::Matern52: {
            const double b = h * kSqrt5 / a;
            return c0 + c * (1.0 - (1.0 + b + b * b / 3.0) * std::exp(-b));
        }
    }
    // Reached only for an out-of-range model; fit_loss turns the NaN into its floor.
    return std::numeric_limits<double>::quiet_NaN();
}

double max_pairwise_distance(const std::vector<Location>& coords) {
    double best = 0;
    for (std::size_t i = 0; i < coords.size(); ++i) {
        cancel_point();
        for (std::size_t j = i + 1; j < coords.size(); ++j) {
            const double d = planar_distance(coords[i], coords[j]);
            if (d > best) best = d;  // a NaN distance never wins
        }
    }
    return best;
}

EmpiricalVariogram empirical_variogram(const std::vector<Location>& coords, const std::vector<double>& values,
                                       std::uint64_t n_lags, double max_dist) {
    // The floor keeps a zero max_dist from making the width zero and bin_of divide by it.
    const double width = std::max(max_dist / static_cast<double>(n_lags), kScaleFloor);
    const std::size_t n = coords.size();
    // Every pair adds to its bin in pair order (i outer, j inner), so both
    // accumulations below give the same sums to the last bit.
    auto visit_pairs = [&](auto&& add) {
        for (std::size_t i = 0; i < n; ++i) {
            cancel_point();
            for (std::size_t j = i + 1; j < n; ++j) {
                const double d = planar_distance(coords[i], coords[j]);
                if (d > max_dist) continue;
                const double diff = values[i] - values[j];
                add(bin_of(d, width, n_lags), 0.5 * (diff * diff));
            }
        }
    };
    EmpiricalVariogram out;
    auto emit = [&](std::uint64_t k, double sum, double count) {
        // The lag is the bin's centre: bin 2 of width 2 sits at 5.
        out.lags.push_back((static_cast<double>(k) + 0.5) * width);
        out.semivariances.push_back(sum / count);
        out.counts.push_back(count);
    };
    // Computed in 64 bits so that n * (n - 1) does not overflow for large n.
    const std::uint64_t n_pairs = n < 2 ? 0 : static_cast<std::uint64_t>(n) * (n - 1) / 2;
    // Dense arrays are used only when they cannot outnumber the pairs, which keeps memory bounded
    // by the pair count.
    if (n_lags <= n_pairs) {
        // Dense accumulators: no more of them than there are pairs.
        std::vector<double> sums = allocate<double>(n_lags, "variogram bins");
        std::vector<std::uint64_t> counts = allocate<std::uint64_t>(n_lags, "variogram bins");
        visit_pairs([&](std::uint64_t k, double g) {
            sums[k] += g;
            ++counts[k];
        });
        for (std::uint64_t k = 0; k < n_lags; ++k)
            if (counts[k]) emit(k, sums[k], static_cast<double>(counts[k]));
        return out;
    }
    // More bins than pairs: only the bins that pairs fall in are kept.
    struct Bin {
        double sum = 0;
        std::uint64_t count = 0;
    };
    std::unordered_map<std::uint64_t, Bin> bins;
    visit_pairs([&](std::uint64_t k, double g) {
        Bin& b = bins[k];
        b.sum += g;
        ++b.count;
    });
    std::vector<std::uint64_t> keys;
    keys.reserve(bins.size());
    for (const auto& kv : bins) keys.push_back(kv.first);
    // The keys are sorted so the output comes out in increasing bin order whatever the hash map's
    // iteration order.
    std::sort(keys.begin(), keys.end());
    for (std::uint64_t k : keys) emit(k, bins[k].sum, static_cast<double>(bins[k].count));
    return out;
}

VariogramFit fit_variogram(const EmpiricalVariogram& ev, double max_dist, VariogramModel model) {
    double g_max = 0;
    for (double g : ev.semivariances)
        if (g > g_max) g_max = g;  // NaN ignored
    // The floors keep both scales positive for an all-zero variogram or a zero max_dist.
    const double big_g = std::max(g_max, kScaleFloor);
    const double big_d = std::max(max_dist, kScaleFloor);
    // With no filled bin, the fit is nugget 0 with the floored scales as sill and range.
    if (ev.lags.empty()) return {0.0, big_g, big_d, model};

    // The coarse grid spans a nugget of 0 to big_g, a partial sill of 0 to 1.5 big_g, and a range
    // of big_d / 20 to big_d. For big_g 9 and big_d 20 that is nugget 0, 1, ..., 9 and range 1, 2,
    // ..., 20.
    const double nugget_step = big_g / 9.0, psill_step = 1.5 * big_g / 14.0, range_step = big_d / 20.0;
    double best_loss = std::numeric_limits<double>::infinity();
    // These defaults stand if no candidate's loss is below infinity.
    double b0 = 0, bp = big_g, ba = big_d;
    auto consider = [&](double c0, double p, double a) {
        const double loss = fit_loss(ev, {c0, c0 + p, a, model});
        if (loss < best_loss) {  // strictly: the first of equal losses stays, NaN never wins
            best_loss = loss;
            b0 = c0, bp = p, ba = a;
        }
    };
    for (int i = 0; i <= 9; ++i) {
        cancel_point();
        for (int j = 0; j <= 14; ++j)
            for (int k = 0; k < 20; ++k) consider(i * nugget_step, j * psill_step, (k + 1) * range_step);
    }
    // The refinement grid stays centred on the coarse best.
    const double c0 = b0, cp = bp, ca = ba;
    for (int i = 0; i <= 8; ++i) {
        cancel_point();
        // fi runs from -1 to 1 in steps of 0.25 (i = 4 gives 0), so the fine grid spans one coarse
        // step either side.
        const double fi = 2.0 * i * 0.125 - 1.0;
        for (int j = 0; j <= 8; ++j) {
            const double fj = 2.0 * j * 0.125 - 1.0;
            for (int k = 0; k <= 8; ++k) {
                const double fk = 2.0 * k * 0.125 - 1.0;
                // The nugget and partial sill are clamped at 0 and the range at a tenth of a step,
                // so the range stays positive.
                consider(std::max(c0 + fi * nugget_step, 0.0), std::max(cp + fj * psill_step, 0.0),
                         std::max(ca + fk * range_step, 0.1 * range_step));
            }
        }
    }
    // The sill is returned as the nugget plus the partial sill.
    return {b0, bp + b0, ba, model};
}

}  // namespace orvex
