#include "cancel.h"

namespace orvex {

namespace {
thread_local CancelScope* t_scope = nullptr;
}  // namespace

CancelScope::CancelScope(Poll poll, void* context)
    : poll_(poll),
      context_(context),
      owner_(std::this_thread::get_id()),
      next_poll_(std::chrono::steady_clock::now() + kPollInterval),
      previous_(t_scope) {
    t_scope = this;
}

CancelScope::~CancelScope() { t_scope = previous_; }

CancelScope* CancelScope::current() { return t_scope; }

CancelScope::Adopt::Adopt(CancelScope* scope) : previous_(t_scope) { t_scope = scope; }

CancelScope::Adopt::~Adopt() { t_scope = previous_; }

void CancelScope::check() {
    if (cancelled()) throw Cancelled{};
    if (std::this_thread::get_id() != owner_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_poll_) return;
    if (poll_(context_)) {
        cancelled_.store(true, std::memory_order_relaxed);
        throw Cancelled{};
    }
    // From the end of the poll: a slow answer does not make the next one due
    // at once.
    next_poll_ = std::chrono::steady_clock::now() + kPollInterval;
}

}  // namespace orvex
