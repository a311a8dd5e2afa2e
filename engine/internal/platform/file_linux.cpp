#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "platform/file.h"
#include "platform/fileinfo.h"
#include "platform/open_linux.h"

namespace trawld::platform {

File::~File() {
  if (IsOpen()) ::close(static_cast<int>(handle_));
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (IsOpen()) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, kNoHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

base::Result<size_t> File::Read(char* p, size_t n) {
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(handle_), p, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return PathError("read", path_, errno);
  }
}

base::Error File::Write(const char* p, size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(static_cast<int>(handle_), p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path_, errno);
    }
    p += put;
    n -= static_cast<size_t>(put);
  }
  return base::Error();
}

base::Error File::WriteAt(const char* p, size_t n, int64_t offset) {
  while (n > 0) {
    const ssize_t put = ::pwrite(static_cast<int>(handle_), p, n, static_cast<off_t>(offset));
    if (put < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path_, errno);
    }
    p += put;
    n -= static_cast<size_t>(put);
    offset += put;
  }
  return base::Error();
}

base::Result<int64_t> File::Size() const {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return PathError("stat", path_, errno);
  return static_cast<int64_t>(st.st_size);
}

base::Error File::Sync() {
  for (;;) {
    if (::fsync(static_cast<int>(handle_)) == 0) return base::Error();
    if (errno != EINTR) return PathError("sync", path_, errno);
  }
}

base::Error SyncDir(const std::string& dir) {
  RETURN_IF_ERROR(checkPathFor("sync", dir));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("sync", dir, errno);
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  // EINVAL: a file system that cannot sync a directory (it keeps none of
  // its own, or keeps them durable anyway).
  if (rc != 0 && err != EINVAL) return PathError("sync", dir, err);
  return base::Error();
}

base::Error File::Close() {
  if (!IsOpen()) return base::Error();
  const int fd = static_cast<int>(std::exchange(handle_, kNoHandle));
  if (::close(fd) != 0) return PathError("close", path_, errno);
  return base::Error();
}

base::Result<int> openRegularFD(const std::string& path, int flags, mode_t mode) {
  RETURN_IF_ERROR(checkPathFor("open", path));
  // Without O_NONBLOCK, opening a pipe waits until something opens it for
  // writing.
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  auto fail = [fd](base::Error err) {
    ::close(fd);
    return err;
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(base::Error::Wrap(base::StrCat("open ", path), base::Error::Of(kErrNotRegular)));
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(PathError("fcntl", path, errno));
  return fd;
}

base::Result<File> OpenRegular(const std::string& path) {
  ASSIGN_OR_RETURN(const int fd, openRegularFD(path, O_RDONLY));
  return File(fd, path);
}

base::Result<File> CreateReplacing(const std::string& path) {
  RETURN_IF_ERROR(checkPathFor("open", path));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  // O_EXCL: should something take the name meanwhile, fail rather than open
  // it (O_EXCL also refuses to follow a symbolic link).
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return PathError("open", path, errno);
  return File(fd, path);
}

base::Error Rename(const std::string& from, const std::string& to) {
  RETURN_IF_ERROR(checkPathFor("rename", from));
  RETURN_IF_ERROR(checkPathFor("rename", to));
  if (::rename(from.c_str(), to.c_str()) == 0) return base::Error();
  return PathError("rename", base::StrCat(from, " ", to), errno);
}

void MappedFile::unmap() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

base::Result<MappedFile> MapReadOnly(const std::string& path) {
  ASSIGN_OR_RETURN(File f, OpenRegular(path));
  ASSIGN_OR_RETURN(const int64_t size, f.Size());
  if (size <= 0) return base::Error::New(base::StrCat("map ", path, ": empty file"));
  if (static_cast<uint64_t>(size) > SIZE_MAX) return PathError("map", path, EFBIG);
  void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, static_cast<int>(f.handle_), 0);
  if (p == MAP_FAILED) return PathError("map", path, errno);
  // The mapping keeps the file; the descriptor closes with f.
  return MappedFile(static_cast<const char*>(p), static_cast<size_t>(size));
}

}  // namespace trawld::platform
