#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/text.h"
#include "platform/fileinfo.h"
#include "platform/open_linux.h"
#include "platform/path.h"

namespace trawld::platform {

namespace {

FileStat fromStat(const struct stat& st) {
  FileStat info;
  info.mode = static_cast<uint32_t>(st.st_mode) & kModePerm;
  if (S_ISDIR(st.st_mode)) {
    info.mode |= kModeDir;
  } else {
    info.size = static_cast<int64_t>(st.st_size);
    if (S_ISLNK(st.st_mode)) info.mode |= kModeSymlink;
  }
  info.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return info;
}

EntryType typeOf(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return EntryType::File;
    case DT_DIR: return EntryType::Dir;
    case DT_LNK: return EntryType::Symlink;
    case DT_UNKNOWN: return EntryType::Unknown;
    default: return EntryType::Other;
  }
}

// Opens the directory at `path`, which may be longer than the system takes
// in one call (PATH_MAX): such a path is opened in pieces of whole
// components, each relative to the directory the last one opened (O_PATH,
// which, as resolving a path does, needs only search permission on the way).
int openDirectory(const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  constexpr size_t kMax = PATH_MAX - 1;
  if (path.size() <= kMax) return ::open(path.c_str(), kFlags);
  int fd = AT_FDCWD;
  size_t at = 0;
  for (;;) {
    size_t end = path.size();
    if (end - at > kMax) {
      end = path.rfind('/', at + kMax);
      if (end == std::string::npos || end <= at) {
        if (fd != AT_FDCWD) ::close(fd);
        errno = ENAMETOOLONG;
        return -1;
      }
    }
    const bool last = end == path.size();
    const std::string piece = path.substr(at, end - at);
    const int next = ::openat(fd, piece.c_str(), last ? kFlags : O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int err = errno;
    if (fd != AT_FDCWD) ::close(fd);
    if (next < 0) {
      errno = err;
      return -1;
    }
    if (last) return next;
    fd = next;
    at = end;
    while (at < path.size() && path[at] == '/') ++at;
    if (at == path.size()) {  // a path that ends in separators
      const int dir = ::openat(fd, ".", kFlags);
      const int e = errno;
      ::close(fd);
      errno = e;
      return dir;
    }
  }
}

}  // namespace

std::string ErrnoText(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof(buf));
  std::string out(text);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

base::Error PathError(std::string_view op, std::string_view path, int code) {
  return base::Error::System(base::StrCat(op, " ", path, ": ", ErrnoText(code)), code);
}

bool IsNotExist(const base::Error& err) { return err.HasCode(ENOENT); }

base::Error checkPathFor(std::string_view op, std::string_view path) {
  if (base::Error err = CheckPath(path); !err.ok()) return base::Error::Wrap(op, err);
  return base::Error();
}

base::Error MkdirAll(const std::string& path, uint32_t mode) {
  if (base::Error err = checkPathFor("mkdir", path); !err.ok()) return err;
  if (path.empty()) return base::Error();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Error();
    return PathError("mkdir", path, ENOTDIR);
  }
  // Create the parent first; a path ending in separators names the same
  // directory.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0) RETURN_IF_ERROR(MkdirAll(trimmed.substr(0, slash), mode));
  if (::mkdir(trimmed.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Error();
    return PathError("mkdir", trimmed, err);
  }
  return base::Error();
}

base::Error RemoveFile(const std::string& path) {
  if (base::Error err = checkPathFor("remove", path); !err.ok()) return err;
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return base::Error();
  return PathError("remove", path, errno);
}

base::Result<FileStat> Stat(const std::string& path) {
  if (base::Error err = checkPathFor("stat", path); !err.ok()) return err;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  return fromStat(st);
}

base::Result<FileStat> Lstat(const std::string& path) {
  if (base::Error err = checkPathFor("lstat", path); !err.ok()) return err;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return PathError("lstat", path, errno);
  return fromStat(st);
}

base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  if (base::Error err = checkPathFor("open", path); !err.ok()) return err;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return PathError("open", path, errno);
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const struct dirent* de = ::readdir(dir);
    if (de == nullptr) break;
    const char* name = de->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    entries.push_back(DirEntry{name, typeOf(de->d_type)});
  }
  const int readErr = errno;
  ::closedir(dir);
  if (readErr != 0) return PathError("readdirent", path, readErr);
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

void DirListing::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Error DirListing::Read(const std::string& path) {
  Close();
  names_.clear();
  ents_.clear();
  path_ = path;
  if (base::Error err = checkPathFor("open", path); !err.ok()) return err;
  fd_ = openDirectory(path);
  if (fd_ < 0) return PathError("open", path, errno);
  // getdents64 straight into our buffer: no DIR allocation per directory
  // and one system call per 64 KiB of entries.
  if (buf_.empty()) buf_.resize(64 * 1024);
  for (;;) {
    const ssize_t n = ::getdents64(fd_, buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      Close();
      names_.clear();
      ents_.clear();
      return PathError("readdirent", path, err);
    }
    if (n == 0) break;
    for (ssize_t pos = 0; pos < n;) {
      const auto* de = reinterpret_cast<const struct dirent64*>(buf_.data() + pos);
      pos += de->d_reclen;
      const char* nm = de->d_name;
      if (nm[0] == '.' && (nm[1] == '\0' || (nm[1] == '.' && nm[2] == '\0'))) continue;
      const size_t len = std::strlen(nm);
      ents_.push_back(Ent{static_cast<uint32_t>(names_.size()), static_cast<uint32_t>(len), typeOf(de->d_type), 0});
      names_.append(nm, len);
    }
  }
  const char* base = names_.data();
  std::sort(ents_.begin(), ents_.end(), [base](const Ent& a, const Ent& b) {
    return std::string_view(base + a.off, a.len) < std::string_view(base + b.off, b.len);
  });
  return base::Error();
}

base::Result<FileStat> DirListing::Lstat(size_t i) const {
  // Names hold no NUL byte, so a copy on the stack terminates it.
  const std::string_view nm = name(i);
  char small[256];
  std::string big;
  const char* cname;
  if (nm.size() < sizeof(small)) {
    std::memcpy(small, nm.data(), nm.size());
    small[nm.size()] = '\0';
    cname = small;
  } else {
    big.assign(nm);
    cname = big.c_str();
  }
  struct stat st;
  if (fd_ < 0 || ::fstatat(fd_, cname, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = fd_ < 0 ? EBADF : errno;
    std::string full = path_;
    if (full.empty() || full.back() != '/') full.push_back('/');
    full.append(nm);
    return PathError("lstat", full, err);
  }
  return fromStat(st);
}

}  // namespace trawld::platform
