// An exclusive advisory lock on a file: how one process tells the others
// that it owns something, such as a state directory. The lock lasts as long
// as the FileLock object, and never longer than the process, however that
// ends; the file itself stays. Advisory: it keeps out only those that ask
// for it. Thread-safe functions; a FileLock is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace trawld::platform {

// The error of LockFile when another holder has the lock.
inline const base::ErrorKind kErrLocked{"locked by another process"};

class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { Release(); }
  FileLock(FileLock&& other) noexcept
      : handle_(std::exchange(other.handle_, kNoHandle)), path_(std::move(other.path_)) {}
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      Release();
      handle_ = std::exchange(other.handle_, kNoHandle);
      path_ = std::move(other.path_);
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool Held() const { return handle_ != kNoHandle; }
  const std::string& path() const { return path_; }

  // Replaces the lock file's content with `text`, for example to name the
  // holder. Other processes can read the content while the lock is held.
  base::Error SetContent(std::string_view text);
  // Releases the lock; nothing when none is held.
  void Release();

 private:
  // A descriptor on Linux, a HANDLE on Windows.
  using Handle = intptr_t;
  static constexpr Handle kNoHandle = -1;

  FileLock(Handle handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  friend base::Result<FileLock> LockFile(const std::string& path);

  Handle handle_ = kNoHandle;
  std::string path_;
};

// Opens `path`, creating it (permission 0644) when missing, and takes its
// lock without waiting: while another holder has it, fails at once with
// kErrLocked ("lock /x/index.lock: locked by another process"). Anything
// but a regular file at `path` is refused with kErrNotRegular, as
// OpenRegular does, without waiting on it.
base::Result<FileLock> LockFile(const std::string& path);

}  // namespace trawld::platform
