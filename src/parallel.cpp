#include "parallel.h"

#include <omp.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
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
    // Under the pool's mutex: workers that may still join, and workers
    // inside the loop.
    std::size_t open = 0;
    std::size_t inside = 0;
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

class Pool {
public:
    void run(Job& job, std::size_t threads) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (busy_) {
            // Another caller's loop holds the pool: this one runs here.
            lock.unlock();
            work(job);
            return;
        }
        busy_ = true;
        const std::size_t helpers = threads - 1;
        while (workers_ < helpers) {
            std::thread(&Pool::serve, this).detach();
            ++workers_;
        }
        job.open = helpers;
        job_ = &job;
        ++epoch_;
        lock.unlock();
        if (helpers == workers_)
            wake_.notify_all();
        else
            for (std::size_t k = 0; k < helpers; ++k) wake_.notify_one();
        work(job);
        lock.lock();
        // Workers that wake from now on find no loop; the ones inside finish
        // the indices they took.
        job_ = nullptr;
        left_.wait(lock, [&] { return job.inside == 0; });
        busy_ = false;
    }

private:
    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        std::uint64_t seen = 0;
        for (;;) {
            wake_.wait(lock, [&] { return job_ && epoch_ != seen && job_->open > 0; });
            seen = epoch_;
            Job& job = *job_;
            --job.open;
            ++job.inside;
            lock.unlock();
            work(job);
            lock.lock();
            if (--job.inside == 0) left_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, left_;
    Job* job_ = nullptr;
    std::uint64_t epoch_ = 0;
    std::size_t workers_ = 0;
    bool busy_ = false;
};

std::atomic<Pool*> g_pool{nullptr};
std::once_flag g_pool_once;

Pool& pool() {
    std::call_once(g_pool_once, [] {
        g_pool.store(new Pool, std::memory_order_release);
        // A child process starts without the workers (and maybe with the
        // pool's mutex held by a thread that is gone): it gets a fresh pool.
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
    if (threads <= 1)
        work(job);
    else
        pool().run(job, threads);
    if (job.scope && job.scope->cancelled()) throw Cancelled{};
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace orvex::detail
