// Special files for tests of readers and writers that must neither block
// nor read without end: what may sit at a file's name instead of a regular
// file, and a guard that turns a hang into a failure.
#pragma once

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>

#include "temp_dir.h"

namespace trawld::testutil {

enum class SpecialKind {
  Fifo,         // an open for reading waits for a writer, and the other way round
  DevZeroLink,  // a symbolic link to /dev/zero: endless content
  Directory,
};

inline constexpr SpecialKind kSpecialKinds[] = {SpecialKind::Fifo, SpecialKind::DevZeroLink, SpecialKind::Directory};

inline const char* SpecialName(SpecialKind kind) {
  switch (kind) {
    case SpecialKind::Fifo: return "fifo";
    case SpecialKind::DevZeroLink: return "link to /dev/zero";
    case SpecialKind::Directory: return "directory";
  }
  return "?";
}

// How test output names a kind.
inline void PrintTo(SpecialKind kind, std::ostream* os) { *os << SpecialName(kind); }

// The kind as a test name part, for tests with one instance per kind.
inline const char* SpecialTestName(SpecialKind kind) {
  switch (kind) {
    case SpecialKind::Fifo: return "Fifo";
    case SpecialKind::DevZeroLink: return "DevZeroLink";
    case SpecialKind::Directory: return "Directory";
  }
  return "Unknown";
}

// Why this system cannot make a special file of `kind`; nullptr when it
// can. Tests skip the kinds it cannot make, saying why.
inline const char* WhyNoSpecial([[maybe_unused]] SpecialKind kind) {
#if defined(_WIN32)
  switch (kind) {
    case SpecialKind::Fifo: return "Windows has no FIFOs in the file system";
    case SpecialKind::DevZeroLink: return "Windows has no /dev/zero to link to";
    case SpecialKind::Directory: return nullptr;
  }
#endif
  return nullptr;
}

// Replaces whatever is at `path` with a special file of `kind`; false when
// that fails or this system cannot make one (see WhyNoSpecial).
inline bool MakeSpecial(const std::string& path, SpecialKind kind) {
  std::error_code ec;
  std::filesystem::remove_all(U8Path(path), ec);
  switch (kind) {
#if defined(_WIN32)
    case SpecialKind::Fifo:
    case SpecialKind::DevZeroLink: return false;
    case SpecialKind::Directory: return std::filesystem::create_directory(U8Path(path), ec);
#else
    case SpecialKind::Fifo: return mkfifo(path.c_str(), 0644) == 0;
    case SpecialKind::DevZeroLink: return symlink("/dev/zero", path.c_str()) == 0;
    case SpecialKind::Directory: return mkdir(path.c_str(), 0755) == 0;
#endif
  }
  return false;
}

// Opens both ends of the FIFO at `path` for a moment: an open of either end
// that waits for its partner goes on, and a read after it sees the end of
// the file. A write after it fails (EPIPE) rather than raising SIGPIPE.
// Nothing to do where there are no FIFOs.
inline void ReleaseFifo([[maybe_unused]] const std::string& path) {
#if !defined(_WIN32)
  std::signal(SIGPIPE, SIG_IGN);
  const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  close(fd);
#else
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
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
