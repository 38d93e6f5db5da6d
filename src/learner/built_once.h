// What prediction derives from a trained model and keeps: a search tree over
// its training rows, compact copies of its trees, lookup tables. Building
// such a structure on every call would make a one-row prediction pay for the
// whole model, so it is built by the first prediction and read by every
// later one.
//
// A trained model is read-only and may serve predictions on several threads
// at once: the first callers wait for one build, then all read the same
// structure. The structure is not built at fit or load, so that a fit (and a
// model that never predicts, such as a trial of a search) pays nothing for it.
//
// A copy or a move of the model starts without the structure, since it may
// point into the model it was built from. A model whose fields change after
// it has predicted (a fit that predicts with a model it is still growing)
// calls reset() before predicting again.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace orvex {

template <class T>
class BuiltOnce {
public:
    BuiltOnce() = default;
    BuiltOnce(const BuiltOnce&) noexcept {}
    BuiltOnce& operator=(const BuiltOnce&) noexcept {
        reset();
        return *this;
    }
    ~BuiltOnce() = default;

    // The structure, made by build() (returning a T) on the first call. A
    // build that throws leaves nothing behind; the next call builds again.
    template <class Build>
    const T& get(Build&& build) const {
        if (!ready_.load(std::memory_order_acquire)) {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!ready_.load(std::memory_order_relaxed)) {
                value_.emplace(std::forward<Build>(build)());
                ready_.store(true, std::memory_order_release);
            }
        }
        return *value_;
    }

    // Forgets the structure. Not safe while another thread predicts.
    void reset() noexcept {
        ready_.store(false, std::memory_order_relaxed);
        value_.reset();
    }

private:
    mutable std::mutex mutex_;
    mutable std::atomic<bool> ready_{false};
    mutable std::optional<T> value_;
};

}  // namespace orvex
