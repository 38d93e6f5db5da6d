#include "parallel.h"

#include <omp.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

namespace orvex::detail {

namespace {

thread_local bool t_in_body = false;

// One parallel loop: its indices, handed out one at a time, and the error of
// its lowest failing index.
struct Job {
    std::size_t n = 0;
    void (*invoke)(void*, std::size_t) = nullptr;
    void* ctx = nullptr;
    CancelScope* scope = nullptr;
    std::atomic<std::size_t> next{0};
    std::mutex error_mutex;
    std::exception_ptr error;
    std::size_t error_index = std::numeric_limits<std::size_t>::max();
};

// Takes indices until none is left (so a stopped loop ends at once rather
// than visiting every remaining index).
void work(Job& job) {
    const CancelScope::Adopt adopt(job.scope);
    t_in_body = true;
    for (std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed); i < job.n;
         i = job.next.fetch_add(1, std::memory_order_relaxed)) {
        if (job.scope && job.scope->cancelled()) break;
        try {
            cancel_point();
            job.invoke(job.ctx, i);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(job.error_mutex);
            if (i < job.error_index) {
                job.error_index = i;
                job.error = std::current_exception();
            }
        }
    }
    t_in_body = false;
}

void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// How long a worker keeps looking for the next loop before it sleeps, and
// how long a caller looks for the workers' last indices to end. A fit runs
// its loops microseconds apart, so a short look saves most wake-ups; it is
// kept short so that idle workers do not take a busy machine's cores.
constexpr std::chrono::microseconds kWorkerSpin{100};
constexpr std::chrono::microseconds kCallerSpin{50};

// The workers and the one loop open to them. A loop is open while `gate_`
// holds its (odd) number; a worker enters by counting itself in `inside_`
// and then checking that the same loop is still open, so once the caller
// has closed the gate and seen `inside_` at zero, no worker reads the loop.
class Pool {
public:
    // Returns false when another caller's loop holds the pool.
    bool run(Job& job, std::size_t threads) {
        if (busy_.exchange(true, std::memory_order_acquire)) return false;
        const std::size_t helpers = threads - 1;
        {
            const std::lock_guard<std::mutex> lock(spawn_mutex_);
            while (workers_ < helpers) {
                std::thread(&Pool::serve, this).detach();
                ++workers_;
            }
        }
        job_ = &job;
        open_.store(static_cast<std::ptrdiff_t>(helpers), std::memory_order_relaxed);
        const std::uint64_t gate = gate_.load(std::memory_order_relaxed) + 1;  // odd: open
        gate_.store(gate, std::memory_order_release);
        gate_.notify_all();
        work(job);
        // Closing and then reading inside_, against a worker's counting in and
        // then reading the gate: both in one total order (seq_cst), so at
        // least one of the two sees the other.
        gate_.store(gate + 1, std::memory_order_seq_cst);  // even: closed
        wait_for_workers();
        busy_.store(false, std::memory_order_release);
        return true;
    }

private:
    void wait_for_workers() {
        const auto until = std::chrono::steady_clock::now() + kCallerSpin;
        for (unsigned k = 0;; ++k) {
            const std::ptrdiff_t v = inside_.load(std::memory_order_seq_cst);
            if (v == 0) return;
            if ((k & 63) == 63 && std::chrono::steady_clock::now() > until) {
                inside_.wait(v, std::memory_order_acquire);
                continue;
            }
            pause();
        }
    }

    void serve() {
        std::uint64_t seen = gate_.load(std::memory_order_acquire);
        for (;;) {
            // Look for a loop not yet entered, then sleep until the gate moves.
            std::uint64_t gate = gate_.load(std::memory_order_acquire);
            const auto until = std::chrono::steady_clock::now() + kWorkerSpin;
            for (unsigned k = 0; gate == seen || !(gate & 1); ++k) {
                if ((k & 63) == 63 && std::chrono::steady_clock::now() > until) {
                    gate_.wait(gate, std::memory_order_acquire);
                } else {
                    pause();
                }
                gate = gate_.load(std::memory_order_acquire);
            }
            seen = gate;
            inside_.fetch_add(1, std::memory_order_seq_cst);
            if (gate_.load(std::memory_order_seq_cst) == gate &&
                open_.fetch_sub(1, std::memory_order_acq_rel) > 0)
                work(*job_);
            if (inside_.fetch_sub(1, std::memory_order_acq_rel) == 1) inside_.notify_one();
        }
    }

    std::atomic<bool> busy_{false};
    std::atomic<std::uint64_t> gate_{0};
    std::atomic<std::ptrdiff_t> inside_{0}, open_{0};
    Job* job_ = nullptr;
    std::mutex spawn_mutex_;
    std::size_t workers_ = 0;
};

std::atomic<Pool*> g_pool{nullptr};
std::once_flag g_pool_once;

Pool& pool() {
    std::call_once(g_pool_once, [] {
        g_pool.store(new Pool, std::memory_order_release);
        // A child process starts without the workers (and maybe with a loop
        // of a thread that is gone marked running): it gets a fresh pool.
        // The old one is left as it is, like the pool itself at exit.
        pthread_atfork(nullptr, nullptr, [] { g_pool.store(new Pool, std::memory_order_release); });
    });
    return *g_pool.load(std::memory_order_acquire);
}

}  // namespace

bool in_parallel_body() { return t_in_body; }

std::size_t max_threads() { return static_cast<std::size_t>(std::max(omp_get_max_threads(), 1)); }

void run_parallel(std::size_t n, std::size_t threads, void (*invoke)(void*, std::size_t), void* ctx) {
    Job job;
    job.n = n;
    job.invoke = invoke;
    job.ctx = ctx;
    job.scope = CancelScope::current();
    // On one thread, or when another caller's loop holds the pool, the loop
    // runs here.
    if (threads <= 1 || !pool().run(job, threads)) work(job);
    if (job.scope && job.scope->cancelled()) throw Cancelled{};
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace orvex::detail
