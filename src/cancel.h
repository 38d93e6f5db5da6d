// Stopping a long call on request (an interrupt from the user).
//
// Long-running loops call `cancel_point()` between units of work (a boosting
// round or one tree of it, a tree of a forest, a solver iteration, a repeat of
// an explanation, a fold of a benchmark, a replicate of a bootstrap); every
// iteration of `parallel_for` is such a point too. The check is cheap and may
// run on any thread. Outside a `CancelScope` it does nothing, so the core used
// on its own never stops.
//
// Whoever runs a call installs a `CancelScope` on its thread with a poll that
// answers "should this call stop?" (the Python module asks whether an
// interrupt is pending). Only the thread that installed the scope polls, at
// most every `kPollInterval`; worker threads of `parallel_for` share the
// scope and see its outcome. Once the poll says stop, every later
// `cancel_point()` of the call throws `Cancelled`; `parallel_for` lets its
// region finish (each remaining iteration stops at its first point) and then
// throws `Cancelled` in preference to any other failure of the loop.
//
// A call that stops this way leaves nothing behind: learners build their
// model aside and hand it over only at the end, so the caller's objects stay
// as they were. Points draw no random numbers and change no state, so a call
// that is not stopped gives the same results as without them.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

namespace orvex {

// Thrown by cancel_point() once the call was asked to stop. Not an
// OrvexException: no catch of the core's own failures swallows it.
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override { return "the call was cancelled"; }
};

// The state of one call that may be stopped.
class CancelScope {
public:
    // Returns true when the call should stop; called on the installing
    // thread only, from inside cancel_point().
    using Poll = bool (*)(void* context);
    static constexpr std::chrono::milliseconds kPollInterval{50};

    CancelScope(Poll poll, void* context);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

    bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }
    // The scope in force on this thread (null outside any).
    static CancelScope* current();

    // Makes `scope` the one in force on this thread while alive (worker
    // threads of parallel_for adopt the caller's).
    class Adopt {
    public:
        explicit Adopt(CancelScope* scope);
        ~Adopt();
        Adopt(const Adopt&) = delete;
        Adopt& operator=(const Adopt&) = delete;

    private:
        CancelScope* previous_;
    };

private:
    friend void cancel_point();
    void check();

    Poll poll_;
    void* context_;
    std::thread::id owner_;
    std::chrono::steady_clock::time_point next_poll_;
    std::atomic<bool> cancelled_{false};
    CancelScope* previous_;
};

// Throws Cancelled when the call in progress was asked to stop.
inline void cancel_point() {
    if (CancelScope* s = CancelScope::current()) s->check();
}

}  // namespace orvex
