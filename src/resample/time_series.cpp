#include "resample/time_series.h"

#include <string>

#include "error.h"
#include "memory.h"

namespace orvex {

namespace {

// Decimal digits of a value that may exceed 64 bits.
std::string u128_to_string(unsigned __int128 v) {
    std::string s;
    do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return s;
}

}  // namespace

std::vector<Fold> TimeSeriesSplit::splits(std::uint64_t n) const {
    if (horizon == 0) raise_invalid("TimeSeriesCV horizon must be at least 1");
    if (step == 0) raise_invalid("TimeSeriesCV step must be at least 1");
    if (min_train_size == 0) raise_invalid("TimeSeriesCV min_train_size must be at least 1");
    if (max_window && *max_window == 0) raise_invalid("TimeSeriesCV sliding window must be at least 1 sample");
    // The three sizes can together pass 2^64; summed wide they cannot wrap,
    // and such a sum always exceeds n.
    const unsigned __int128 needed =
        static_cast<unsigned __int128>(min_train_size) + gap + static_cast<unsigned __int128>(horizon);
    if (needed > n)
        raise_invalid(format("TimeSeriesCV needs at least min_train_size + gap + horizon = {} samples for one split, "
                             "got {}",
                             u128_to_string(needed), n));

    // From here min_train_size + gap + horizon <= n, and the last split's
    // training end plus gap and horizon stays <= n: nothing below wraps.
    const std::uint64_t count = (n - static_cast<std::uint64_t>(needed)) / step + 1;
    std::vector<Fold> folds;
    reserve_or_throw(folds, count, "folds");
    for (std::uint64_t s = 0; s < count; ++s) {
        const std::uint64_t train_end = min_train_size + s * step;
        const std::uint64_t train_start = max_window && train_end >= *max_window ? train_end - *max_window : 0;
        const std::uint64_t test_start = train_end + gap;
        folds.push_back(Fold{row_range(train_start, train_end), row_range(test_start, test_start + horizon)});
    }
    return folds;
}

}  // namespace orvex
