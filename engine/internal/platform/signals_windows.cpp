#include "platform/signals_windows.h"

#include <mutex>

#include "platform/signals.h"
#include "platform/win32_windows.h"

namespace trawld::platform {

namespace {

// The context the next event cancels. The handler runs on a thread the
// system starts for each event, so it may take a lock and cancel directly.
std::mutex gMu;
base::ContextPtr gLive;  // guarded by gMu
std::once_flag gInstallOnce;

BOOL WINAPI onConsoleEvent(DWORD event) {
  if (!handleConsoleEvent(event)) return FALSE;
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process as soon as this returns. Hold it so the
    // cancelled command can finish (store what it has) until main returns
    // or the system's grace period runs out.
    ::Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

bool handleConsoleEvent(unsigned long event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return false;
  }
  base::ContextPtr live;
  {
    std::lock_guard<std::mutex> lock(gMu);
    live = std::move(gLive);  // the first event takes it; later ones find none
  }
  if (live) live->Cancel();
  return true;
}

struct SignalContext::Waiter {};

SignalContext::SignalContext() : ctx_(base::Context::WithCancel(base::Context::Background())) {
  std::call_once(gInstallOnce, [] { ::SetConsoleCtrlHandler(onConsoleEvent, TRUE); });
  // An event before we existed belongs to nobody.
  std::lock_guard<std::mutex> lock(gMu);
  gLive = ctx_;
}

SignalContext::~SignalContext() { Cancel(); }

void SignalContext::Cancel() {
  ctx_->Cancel();
  std::lock_guard<std::mutex> lock(gMu);
  if (gLive == ctx_) gLive.reset();
}

}  // namespace trawld::platform
