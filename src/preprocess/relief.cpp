#include "preprocess/relief.h"

#include <algorithm>
#include <cmath>

#include "cancel.h"
#include "kernels/rules.h"

namespace orvex {

namespace {

// Accumulated totals below this (or NaN) count as zero.
constexpr double kReliefFloor = 1e-10;

// Keeps the k nearest of the candidates offered (k <= kReliefNeighbours) in
// `nearer` order. Offered in ascending row order, it keeps exactly the first
// k of a stable ascending sort of all of them.
class NearestK {
public:
    explicit NearestK(std::size_t k) : k_(k) {}
    void clear() { size_ = 0; }
    void offer(const Neighbour& c) {
        if (k_ == 0) return;
        if (size_ == k_ && !nearer(c, items_[size_ - 1])) return;
        std::size_t pos = size_ < k_ ? size_++ : size_ - 1;
        while (pos > 0 && nearer(c, items_[pos - 1])) {
            items_[pos] = items_[pos - 1];
            --pos;
        }
        items_[pos] = c;
    }
    std::size_t size() const { return size_; }
    const Neighbour& operator[](std::size_t i) const { return items_[i]; }

private:
    std::size_t k_, size_ = 0;
    Neighbour items_[kReliefNeighbours];
};

}  // namespace

std::vector<double> ReliefFilter::score(const Matrix& x, const std::vector<double>& y) const {
    const std::size_t n = x.rows(), p = x.cols();
    // A single row has no neighbour: nothing is accumulated and every weight
    // is 0, as for no rows at all.
    const std::size_t k = n == 0 ? 0 : std::min(n - 1, kReliefNeighbours);

    std::vector<ValueRange> ranges(p);
    for (std::size_t i = 0; i < n; ++i) {
        const double* r = x.row(i);
        for (std::size_t f = 0; f < p; ++f) ranges[f].add(r[f]);
    }
    std::vector<double> range(p);
    for (std::size_t f = 0; f < p; ++f) range[f] = ranges[f].width();
    ValueRange target_range;
    for (double v : y) target_range.add(v);
    const double range_y = target_range.width();

    std::vector<double> a(p, 0.0), b(p, 0.0);
    double n_dc = 0, w_total = 0;
    NearestK nearest(k);
    for (std::size_t i = 0; k > 0 && i < n; ++i) {
        cancel_point();
        const double* ri = x.row(i);
        nearest.clear();
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i) continue;
            const double* rj = x.row(j);
            double sq = 0;
            for (std::size_t f = 0; f < p; ++f) {
                const double d = (ri[f] - rj[f]) / range[f];
                sq += d * d;
            }
            nearest.offer({std::sqrt(sq), j});
        }
        double sigma = nearest[k - 1].distance;
        if (!(sigma >= kReliefFloor)) sigma = kReliefFloor;
        for (std::size_t m = 0; m < k; ++m) {
            const Neighbour& nb = nearest[m];
            const double w = std::exp(-(nb.distance * nb.distance) / (sigma * sigma));
            const double dy = std::fabs(y[i] - y[nb.row]) / range_y;
            n_dc += dy * w;
            w_total += w;
            const double* rj = x.row(nb.row);
            for (std::size_t f = 0; f < p; ++f) {
                const double df = std::fabs(ri[f] - rj[f]) / range[f];
                a[f] += (dy * df) * w;
                b[f] += (df * (1 - dy)) * w;
            }
        }
    }
    double d_total = w_total - n_dc;
    if (!(d_total >= 0)) d_total = 0;
    std::vector<double> weights(p);
    for (std::size_t f = 0; f < p; ++f) {
        const double t1 = n_dc > kReliefFloor ? a[f] / n_dc : 0.0;
        const double t2 = d_total > kReliefFloor ? b[f] / d_total : 0.0;
        weights[f] = t1 - t2;
    }
    return weights;
}

}  // namespace orvex
