#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/signals.h"

namespace trawld::platform {

namespace {

// The handler may only do async-signal-safe work: it writes one byte to a
// non-blocking pipe that the waiting thread polls. The pipe is made once and
// kept for the life of the process, so late signals always have somewhere
// harmless to go.
int gSignalPipe[2] = {-1, -1};
std::once_flag gInstallOnce;

void onSignal(int) {
  const int saved = errno;
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

void installHandlers() {
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof(buf)) > 0) {
  }
}

}  // namespace

struct SignalContext::Waiter {
  int stopFd = -1;  // written to end the waiting thread
  std::thread thread;
};

SignalContext::SignalContext()
    : ctx_(base::Context::WithCancel(base::Context::Background())), waiter_(std::make_unique<Waiter>()) {
  std::call_once(gInstallOnce, installHandlers);
  const int stopFd = waiter_->stopFd = ::eventfd(0, EFD_CLOEXEC);
  const int sigFd = gSignalPipe[0];
  if (sigFd < 0 || stopFd < 0) return;  // no signal delivery; the context still cancels by hand
  drain(sigFd);  // a signal before we existed belongs to nobody
  waiter_->thread = std::thread([this, sigFd, stopFd] {
    struct pollfd fds[2] = {{sigFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        drain(sigFd);
        ctx_->Cancel();
        return;
      }
    }
  });
}

SignalContext::~SignalContext() {
  Cancel();
  if (waiter_->stopFd >= 0) ::close(waiter_->stopFd);
}

void SignalContext::Cancel() {
  ctx_->Cancel();
  if (waiter_->thread.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(waiter_->stopFd, &one, sizeof(one));
    waiter_->thread.join();
  }
}

}  // namespace trawld::platform
