#include "base/context.h"

#include <chrono>

namespace trawld::base {

ContextPtr Context::Background() { return ContextPtr(new Context()); }

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  ContextPtr child(new Context());
  if (!parent) return child;
  {
    std::lock_guard<std::mutex> lock(parent->mu_);
    if (!parent->canceled_) {
      // Drop links to children that are gone, so long-lived parents with
      // many short-lived children stay small.
      std::erase_if(parent->children_, [](const std::weak_ptr<Context>& w) { return w.expired(); });
      parent->children_.push_back(child);
      return child;
    }
  }
  child->Cancel();
  return child;
}

Context::~Context() = default;

void Context::Cancel() {
  std::vector<std::weak_ptr<Context>> children;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (canceled_) return;
    canceled_ = true;
    canceledFlag_.store(true, std::memory_order_release);
    children.swap(children_);
    callbacks.swap(callbacks_);
    runningCallbacks_ = true;
    runner_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  {
    std::lock_guard<std::mutex> lock(mu_);
    runningCallbacks_ = false;
  }
  cv_.notify_all();
  for (auto& w : children) {
    if (ContextPtr c = w.lock()) c->Cancel();
  }
}

bool Context::Canceled() const { return canceledFlag_.load(std::memory_order_acquire); }

Error Context::Err() const { return Canceled() ? Error::Of(kCanceled) : Error(); }

bool Context::Wait(int64_t timeoutNanos) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Beyond a century the clock arithmetic of a timed wait could overflow;
  // such a wait ends only by cancellation anyway.
  constexpr int64_t kForever = int64_t{100} * 365 * 24 * 3600 * 1'000'000'000;
  if (timeoutNanos < 0 || timeoutNanos > kForever) {
    cv_.wait(lock, [&] { return canceled_; });
    return true;
  }
  return cv_.wait_for(lock, std::chrono::nanoseconds(timeoutNanos), [&] { return canceled_; });
}

uint64_t Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!canceled_) {
      const uint64_t id = nextID_++;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveCallback(uint64_t id) {
  std::unique_lock<std::mutex> lock(mu_);
  std::erase_if(callbacks_, [id](const auto& entry) { return entry.first == id; });
  // A callback taken by a running Cancel may still be about to run; wait
  // for it, unless this is that Cancel's own thread (called from within a
  // callback).
  if (runningCallbacks_ && runner_ != std::this_thread::get_id()) {
    cv_.wait(lock, [&] { return !runningCallbacks_; });
  }
}

}  // namespace trawld::base
