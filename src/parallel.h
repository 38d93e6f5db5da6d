// The one parallel loop every family uses.
//
// `parallel_for(n, body)` runs body(i) for i in [0, n) on the OpenMP pool
// (sized by OMP_NUM_THREADS), or serially when n is below `min_parallel`.
// Each body writes only into its own pre-sized slot; callers reduce the slots
// in index order afterwards, so results never depend on the thread count.
// An exception thrown by any body is caught on its thread; after the loop the
// one from the lowest index is rethrown, so failures are as deterministic as
// results. No exception ever leaves the parallel region.
// Every iteration starts with a cancellation point (cancel.h), on the workers
// as on the calling thread; a stopped loop throws Cancelled after the region,
// whatever else failed in it.
//
// Nesting: a loop started inside another loop's parallel region (the trials
// of a search whose learners loop in parallel too, bagging members that are
// forests) runs on the calling thread. The outer loop already has one thread
// per core, so an inner team would only oversubscribe the machine; running
// inline also needs no region of its own, so nothing waits on a team that
// cannot form. Results are the same either way, since bodies never depend on
// the thread that runs them.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <limits>
#include <vector>

#include "cancel.h"

namespace orvex {

// The number of threads a parallel loop may use. Work may be grouped by it
// (more tasks per region when there are more threads), never results.
inline std::size_t pool_size() { return static_cast<std::size_t>(std::max(omp_get_max_threads(), 1)); }

template <class Body>
void parallel_for(std::size_t n, Body&& body, std::size_t min_parallel = 2) {
    if (n == 0) return;
    if (n < min_parallel || omp_in_parallel()) {
        for (std::size_t i = 0; i < n; ++i) {
            cancel_point();
            body(i);
        }
        return;
    }
    CancelScope* const scope = CancelScope::current();
    std::exception_ptr first_error;
    std::size_t first_index = std::numeric_limits<std::size_t>::max();
    // Each thread takes the next index until none is left (the dynamic
    // schedule with chunks of one), so a stopped loop ends at once rather
    // than visiting every remaining index.
    std::atomic<std::size_t> next{0};
    // No more threads than indices: a thread without work would only wait
    // at the region's end (which costs most when the machine is busy).
    const int threads = static_cast<int>(std::min(n, pool_size()));
#pragma omp parallel num_threads(threads)
    {
        const CancelScope::Adopt adopt(scope);
        for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
             i = next.fetch_add(1, std::memory_order_relaxed)) {
            if (scope && scope->cancelled()) break;
            try {
                cancel_point();
                body(i);
            } catch (...) {
#pragma omp critical(orvex_parallel_error)
                {
                    if (i < first_index) {
                        first_index = i;
                        first_error = std::current_exception();
                    }
                }
            }
        }
    }
    if (scope && scope->cancelled()) throw Cancelled{};
    if (first_error) std::rethrow_exception(first_error);
}

// Splits [0, n) into contiguous chunks of at least `grain` items and runs
// body(begin, end) per chunk in parallel (for per-row prediction loops).
template <class Body>
void parallel_chunks(std::size_t n, std::size_t grain, Body&& body) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    const std::size_t chunks = (n + grain - 1) / grain;
    parallel_for(chunks, [&](std::size_t c) {
        const std::size_t b = c * grain;
        const std::size_t e = b + grain < n ? b + grain : n;
        body(b, e);
    });
}

}  // namespace orvex
