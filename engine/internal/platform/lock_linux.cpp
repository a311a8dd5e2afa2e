#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "platform/file.h"
#include "platform/fileinfo.h"
#include "platform/path.h"
#include "platform/lock.h"

namespace trawld::platform {

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = std::exchange(other.handle_, kNoHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

base::Error FileLock::SetContent(std::string_view text) {
  const int fd = static_cast<int>(handle_);
  if (::ftruncate(fd, 0) != 0) return PathError("truncate", path_, errno);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path_, errno);
    }
    done += static_cast<size_t>(n);
  }
  return base::Error();
}

void FileLock::Release() {
  // Closing the only descriptor of the open file drops its flock.
  if (Held()) ::close(static_cast<int>(std::exchange(handle_, kNoHandle)));
}

base::Result<FileLock> LockFile(const std::string& path) {
  if (base::Error err = CheckPath(path); !err.ok()) return base::Error::Wrap("open", err);
  // O_NONBLOCK: a pipe at the name must not make the open wait.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return PathError("open", path, errno);
  FileLock lock(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Error::Wrap(base::StrCat("open ", path), base::Error::Of(kErrNotRegular));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return PathError("fcntl", path, errno);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return base::Error::Wrap(base::StrCat("lock ", path), base::Error::Of(kErrLocked));
    return PathError("lock", path, errno);
  }
  return lock;
}

}  // namespace trawld::platform
