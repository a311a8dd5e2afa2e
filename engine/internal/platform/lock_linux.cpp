#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "platform/fileinfo.h"
#include "platform/lock.h"
#include "platform/open_linux.h"

namespace trawld::platform {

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
  ASSIGN_OR_RETURN(const int fd, openRegularFD(path, O_RDWR | O_CREAT, 0644));
  FileLock lock(fd, path);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return base::Error::Wrap(base::StrCat("lock ", path), base::Error::Of(kErrLocked));
    return PathError("lock", path, errno);
  }
  return lock;
}

}  // namespace trawld::platform
