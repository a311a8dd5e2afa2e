// SignalContext: a cancellable run context for one command, cancelled by the
// first interrupt (SIGINT) or termination (SIGTERM) signal. While it lives,
// those signals no longer end the process; signals after the first are
// absorbed.
//
// Create at most one at a time, from the main thread. ctx() may be shared
// with any thread; Cancel() is safe from any thread and idempotent.
#pragma once

#include <memory>
#include <thread>

#include "base/context.h"

namespace trawld::platform {

class SignalContext {
 public:
  SignalContext();
  ~SignalContext();  // calls Cancel()
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::ContextPtr& ctx() const { return ctx_; }
  // Cancels the context and stops waiting for signals. Signals stay
  // absorbed until the process ends.
  void Cancel();

 private:
  base::ContextPtr ctx_;
  int stopFd_ = -1;  // written to end the waiting thread
  std::thread waiter_;
};

}  // namespace trawld::platform
