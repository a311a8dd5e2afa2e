// SignalContext: a cancellable run context for one command, cancelled by the
// first interrupt (SIGINT) or termination (SIGTERM) signal, or on Windows by
// the first console control event (Ctrl-C, Ctrl-Break, the console window
// closing, logoff, shutdown). While it lives, those no longer end the
// process at once; signals after the first are absorbed. (Windows ends a
// process anyway a few seconds after a close, logoff or shutdown event.)
//
// Create at most one at a time, from the main thread. ctx() may be shared
// with any thread; Cancel() is safe from any thread and idempotent.
#pragma once

#include <memory>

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
  // How signals reach the context: a thread waiting on the handler's pipe
  // (Linux); nothing on Windows, whose control handler runs on a thread of
  // its own and cancels the context itself.
  struct Waiter;

  base::ContextPtr ctx_;
  std::unique_ptr<Waiter> waiter_;
};

}  // namespace trawld::platform
