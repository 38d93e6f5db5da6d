// The one parallel loop every family uses.
//
// `parallel_for(n, body)` runs body(i) for i in [0, n) on the library's
// thread pool (as many threads as OpenMP would use: OMP_NUM_THREADS, else the
// cores the process may run on), or serially when n is below `min_parallel`.
// Each body writes only into its own pre-sized slot; callers reduce the slots
// in index order afterwards, so results never depend on the thread count.
// An exception thrown by any body is caught on its thread; after the loop the
// one from the lowest index is rethrown, so failures are as deterministic as
// results. No exception ever leaves a worker thread.
// Every iteration starts with a cancellation point (cancel.h), on the workers
// as on the calling thread; a stopped loop throws Cancelled after the loop,
// whatever else failed in it.
//
// The pool, not an OpenMP team, because a fit runs thousands of short loops:
// the calling thread takes indices itself and waits only for indices other
// threads have taken, never for a thread to arrive, and idle workers sleep
// instead of spinning. A team waits at every loop for all its threads, whose
// spinning between loops takes the cores the remaining work needs; on a busy
// machine that made a boosting fit many times slower at 8 threads than at 1.
//
// Nesting: a loop started inside another loop's body (the trials of a search
// whose learners loop in parallel too, bagging members that are forests)
// runs on the calling thread. The outer loop already has one thread per core,
// so more threads would only oversubscribe the machine. A loop started while
// another caller's loop holds the pool (two Python threads fitting at once)
// also runs on its own thread. Results are the same either way, since bodies
// never depend on the thread that runs them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "cancel.h"

namespace orvex {

namespace detail {

// Whether this thread is running a parallel loop's body.
bool in_parallel_body();
// The pool's thread count (calling thread included), at least 1.
std::size_t max_threads();
// Runs invoke(ctx, i) for every i in [0, n) on up to `threads` threads, the
// calling one among them, with parallel_for's cancellation and errors.
void run_parallel(std::size_t n, std::size_t threads, void (*invoke)(void*, std::size_t), void* ctx);

}  // namespace detail

// The number of threads a parallel loop may use (1 inside a loop's body,
// where loops run inline). Work may be grouped by it (more tasks per loop
// when there are more threads), never results.
inline std::size_t pool_size() { return detail::in_parallel_body() ? 1 : detail::max_threads(); }

template <class Body>
void parallel_for(std::size_t n, Body&& body, std::size_t min_parallel = 2) {
    if (n == 0) return;
    if (n < min_parallel || detail::in_parallel_body()) {
        for (std::size_t i = 0; i < n; ++i) {
            cancel_point();
            body(i);
        }
        return;
    }
    using B = std::remove_reference_t<Body>;
    // No more threads than indices: a thread without work would only cost
    // its wake-up.
    detail::run_parallel(
        n, std::min(n, detail::max_threads()), [](void* ctx, std::size_t i) { (*static_cast<B*>(ctx))(i); },
        const_cast<void*>(static_cast<const void*>(&body)));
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
