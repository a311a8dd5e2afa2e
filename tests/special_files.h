// Special files for tests of readers and writers that must neither block
// nor read without end: what may sit at a file's name instead of a regular
// file, and a guard that turns a hang into a failure.
//
// On Windows only a directory can sit at a file's name in their place: pipes
// and devices have names of their own (\\.\pipe\x, NUL), which the
// Windows tests of the platform module open directly.
#pragma once

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <thread>

namespace trawld::testutil {

enum class SpecialKind {
  Fifo,         // an open for reading waits for a writer, and the other way round
  DevZeroLink,  // a symbolic link to /dev/zero: endless content
  Directory,
};

#ifdef _WIN32
inline constexpr SpecialKind kSpecialKinds[] = {SpecialKind::Directory};
#else
inline constexpr SpecialKind kSpecialKinds[] = {SpecialKind::Fifo, SpecialKind::DevZeroLink, SpecialKind::Directory};
#endif

inline const char* SpecialName(SpecialKind kind) {
  switch (kind) {
    case SpecialKind::Fifo: return "fifo";
    case SpecialKind::DevZeroLink: return "link to /dev/zero";
    case SpecialKind::Directory: return "directory";
  }
  return "?";
}

// Replaces whatever is at `path` with a special file of `kind`.
// Replaces whatever is at `path` with a special file of `kind`; false for
// a kind the system cannot put there (see kSpecialKinds).
inline bool MakeSpecial(const std::string& path, SpecialKind kind) {
  std::error_code ec;
#ifdef _WIN32
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));
  std::filesystem::remove_all(p, ec);
  return kind == SpecialKind::Directory && std::filesystem::create_directory(p, ec);
#else
  std::filesystem::remove_all(path, ec);
  switch (kind) {
    case SpecialKind::Fifo: return mkfifo(path.c_str(), 0644) == 0;
    case SpecialKind::DevZeroLink: return symlink("/dev/zero", path.c_str()) == 0;
    case SpecialKind::Directory: return mkdir(path.c_str(), 0755) == 0;
  }
  return false;
#endif
}

// Opens both ends of the FIFO at `path` for a moment: an open of either end
// that waits for its partner goes on, and a read after it sees the end of
// the file. A write after it fails (EPIPE) rather than raising SIGPIPE.
// Nothing to do on Windows, which has no FIFOs at file names.
inline void ReleaseFifo([[maybe_unused]] const std::string& path) {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
  const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  close(fd);
#endif
}

// Runs `fn` on a thread of its own and waits up to `timeout` for it. When
// it has not returned by then, `release` runs (it must unblock `fn`, for
// example with ReleaseFifo) before the thread is joined, and the answer is
// false.
inline bool FinishesWithin(std::chrono::milliseconds timeout, const std::function<void()>& fn,
                           const std::function<void()>& release) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread worker([&] {
    fn();
    done.set_value();
  });
  const bool inTime = finished.wait_for(timeout) == std::future_status::ready;
  if (!inTime) {
    while (finished.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) release();
  }
  worker.join();
  return inTime;
}

}  // namespace trawld::testutil
