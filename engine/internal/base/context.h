// Cancellation contexts: a tree of cancellable scopes that long-running work
// watches. Cancelling a context cancels all its descendants; a child's
// cancellation never reaches its parent. A cancelled context's error is
// "context canceled" (kCanceled).
//
// Contexts are shared through ContextPtr and are safe to use from any number
// of threads. Callbacks registered with OnCancel run on the cancelling thread
// without any context lock held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace trawld::base {

inline const ErrorKind kCanceled{"context canceled"};

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that is never cancelled (unless Cancel is called on it).
  static ContextPtr Background();
  // A new child of `parent` (already cancelled if the parent is).
  static ContextPtr WithCancel(const ContextPtr& parent);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Cancels this context and its descendants. Idempotent.
  void Cancel();
  // Whether Cancel was called on this context or an ancestor.
  bool Canceled() const;
  // kCanceled once cancelled, else the empty error.
  Error Err() const;
  // Blocks until cancelled or until `timeoutNanos` passed (a negative
  // timeout waits without limit). Returns whether the context is cancelled.
  bool Wait(int64_t timeoutNanos = -1) const;

  // Runs `fn` once when the context is cancelled (at once if it already is).
  // Returns an id for RemoveCallback.
  uint64_t OnCancel(std::function<void()> fn);
  // Unregisters a callback. When a cancellation is already running the
  // callbacks (on another thread), waits until they are done, so that
  // after this returns the callback neither runs nor will run, and what it
  // uses may be freed.
  void RemoveCallback(uint64_t id);

 private:
  Context() = default;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Guarded by mu_.
  bool canceled_ = false;
  // Mirrors canceled_ so that Canceled, which hot loops call per item, is
  // one load instead of a lock.
  std::atomic<bool> canceledFlag_{false};
  std::vector<std::weak_ptr<Context>> children_;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
  uint64_t nextID_ = 1;
  bool runningCallbacks_ = false;  // Cancel is running the taken callbacks
  std::thread::id runner_;         // the thread doing so

};

}  // namespace trawld::base
