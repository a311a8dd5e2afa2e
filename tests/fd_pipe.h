// Anonymous pipes as C runtime descriptors, for tests of code that reads
// or writes numbered descriptors (the service's standard input and output).
// On Windows they are binary-mode _pipe descriptors.
#pragma once

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <thread>

namespace trawld::testutil {

// Makes a pipe: fds[0] reads what fds[1] writes.
inline bool MakePipe(int fds[2]) {
#if defined(_WIN32)
  return _pipe(fds, 1 << 16, _O_BINARY) == 0;
#else
  return pipe(fds) == 0;
#endif
}

inline void CloseFD(int fd) {
#if defined(_WIN32)
  _close(fd);
#else
  close(fd);
#endif
}

// Whether `fd` (the reading end of a pipe) has bytes to read, or has
// reached its end, within `timeoutMs`.
inline bool WaitReadable(int fd, int timeoutMs) {
#if defined(_WIN32)
  // Pipes cannot be waited on; look every millisecond.
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr) || avail > 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
#else
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) > 0;
#endif
}

}  // namespace trawld::testutil
