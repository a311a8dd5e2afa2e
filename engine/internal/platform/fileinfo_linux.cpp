#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "platform/fileinfo.h"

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

base::Result<FileStat> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  return fromStat(st);
}

base::Result<FileStat> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return PathError("lstat", path, errno);
  return fromStat(st);
}

base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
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

}  // namespace trawld::platform
