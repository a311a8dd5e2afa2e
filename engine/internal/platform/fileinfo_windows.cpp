#include <algorithm>
#include <cstring>
#include <cwchar>

#include "base/text.h"
#include "platform/fileinfo.h"
#include "platform/path.h"
#include "platform/utf16.h"
#include "platform/win32_windows.h"

namespace trawld::platform {

namespace {

// FILETIME counts 100 ns steps from 1601-01-01; this many lie before 1970.
constexpr int64_t kUnixEpochIn100ns = 116444736000000000;

// Paths from this length on get the \\?\ prefix. CreateDirectoryW stops at
// 248 characters (room for an 8.3 name), the other calls at 260.
constexpr size_t kLongPath = 240;

// Closes a handle when the scope ends.
struct HandleCloser {
  HANDLE h;
  ~HandleCloser() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

bool isDotName(const wchar_t* p, size_t n) { return (n == 1 && p[0] == L'.') || (n == 2 && p[0] == L'.' && p[1] == L'.'); }

EntryType typeOf(DWORD attrs, DWORD tag) {
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isLinkTag(tag)) return EntryType::Symlink;
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryType::Dir : EntryType::File;
}

int64_t sizeOf(DWORD high, DWORD low) { return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low); }

// The reparse tag of the entry `w` names, which must be a reparse point;
// 0 with the error code set when it cannot be read.
DWORD reparseTagOf(const std::wstring& w, DWORD* err) {
  HANDLE h = ::CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    HandleCloser closer{h};
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof(info))) return info.ReparseTag;
  }
  // The directory's listing carries the tag too.
  WIN32_FIND_DATAW fd;
  HANDLE find = ::FindFirstFileExW(w.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    *err = ::GetLastError();
    return 0;
  }
  ::FindClose(find);
  return fd.dwReserved0;
}

}  // namespace

std::wstring toWide(std::string_view s) {
  std::wstring out;
  AppendUTF16(out, s);
  return out;
}

std::string fromWide(const wchar_t* p, size_t n) {
  std::string out;
  AppendUTF8(out, p, n);
  return out;
}

std::string fromWide(const wchar_t* p) { return fromWide(p, std::wcslen(p)); }

std::wstring widePath(std::string_view path) {
  if (path.size() < kLongPath || !IsAbs(PathStyle::Windows, path)) return toWide(path);
  const bool separators = IsSeparator(PathStyle::Windows, path[0]) && IsSeparator(PathStyle::Windows, path[1]);
  // Device paths (\\?\, \\.\) are passed as they are.
  if (separators && path.size() >= 3 && (path[2] == '?' || path[2] == '.')) return toWide(path);
  // The prefix turns off Windows' own clean-up of the path, so clean it here.
  const std::string clean = Clean(PathStyle::Windows, path);
  std::wstring out = separators ? L"\\\\?\\UNC\\" : L"\\\\?\\";
  AppendUTF16(out, separators ? std::string_view(clean).substr(2) : std::string_view(clean));
  return out;
}

base::Error checkPathFor(std::string_view op, std::string_view path) {
  if (base::Error err = CheckPath(path); !err.ok()) return base::Error::Wrap(op, err);
  return base::Error();
}

int64_t unixNanos(FILETIME ft) {
  const auto ticks = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return (ticks - kUnixEpochIn100ns) * 100;
}

int64_t unixNanos(LARGE_INTEGER t) { return (static_cast<int64_t>(t.QuadPart) - kUnixEpochIn100ns) * 100; }

bool isLinkTag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

FileStat fileStatOf(DWORD attrs, DWORD tag, int64_t size, int64_t mtime) {
  FileStat st;
  st.mtime = mtime;
  st.mode = (attrs & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  const bool dir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isLinkTag(tag)) {
    st.mode |= kModeSymlink;
    if (!dir) st.size = size;
    return st;
  }
  if (dir) {
    st.mode |= kModeDir | 0111;
  } else {
    st.size = size;
  }
  return st;
}

std::string ErrnoText(int code) {
  wchar_t* buf = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // English first, as the messages around it are; the user's language when
  // the system has no English text.
  DWORD n = ::FormatMessageW(flags, nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0) {
    n = ::FormatMessageW(flags, nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  if (n == 0) return base::StrCat("winapi error #", std::to_string(static_cast<unsigned long>(code)));
  std::string text = fromWide(buf, n);
  ::LocalFree(buf);
  // One line: line breaks inside become spaces; the closing period and line
  // break go.
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

base::Error PathError(std::string_view op, std::string_view path, int code) {
  return base::Error::System(base::StrCat(op, " ", path, ": ", ErrnoText(code)), code);
}

bool IsNotExist(const base::Error& err) {
  return err.HasCode(ERROR_FILE_NOT_FOUND) || err.HasCode(ERROR_PATH_NOT_FOUND);
}

base::Error MkdirAll(const std::string& path, uint32_t mode) {
  RETURN_IF_ERROR(checkPathFor("mkdir", path));
  if (path.empty()) return base::Error();
  constexpr PathStyle kWin = PathStyle::Windows;
  const DWORD attrs = ::GetFileAttributesW(widePath(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return base::Error();
    return PathError("mkdir", path, ERROR_ALREADY_EXISTS);
  }
  // Create the parent first; a path ending in separators names the same
  // directory. The volume and its root are never created.
  const size_t vol = VolumeNameLen(kWin, path);
  std::string trimmed = path;
  while (trimmed.size() > vol + 1 && IsSeparator(kWin, trimmed.back())) trimmed.pop_back();
  size_t i = trimmed.size();
  while (i > vol && !IsSeparator(kWin, trimmed[i - 1])) --i;
  if (i > vol) {
    std::string parent = trimmed.substr(0, i);
    while (parent.size() > vol + 1 && IsSeparator(kWin, parent.back())) parent.pop_back();
    const bool root = parent.size() == vol + 1 && IsSeparator(kWin, parent.back());
    if (!root) RETURN_IF_ERROR(MkdirAll(parent, mode));
  }
  const std::wstring w = widePath(trimmed);
  if (!::CreateDirectoryW(w.c_str(), nullptr)) {
    const DWORD err = ::GetLastError();
    // Someone else may have made it meanwhile.
    if (err == ERROR_ALREADY_EXISTS) {
      const DWORD now = ::GetFileAttributesW(w.c_str());
      if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY) != 0) return base::Error();
    }
    return PathError("mkdir", trimmed, static_cast<int>(err));
  }
  return base::Error();
}

base::Error RemoveFile(const std::string& path) {
  RETURN_IF_ERROR(checkPathFor("remove", path));
  if (::DeleteFileW(widePath(path).c_str())) return base::Error();
  const DWORD err = ::GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return base::Error();
  return PathError("remove", path, static_cast<int>(err));
}

base::Result<FileStat> Stat(const std::string& path) {
  RETURN_IF_ERROR(checkPathFor("stat", path));
  const std::wstring w = widePath(path);
  // Opening follows links and junctions to what they name.
  HANDLE h = ::CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // A file the system holds open without sharing (the paging file) still
    // shows its attributes; it is no link.
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (err == ERROR_SHARING_VIOLATION && ::GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &d) &&
        (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      return fileStatOf(d.dwFileAttributes, 0, sizeOf(d.nFileSizeHigh, d.nFileSizeLow), unixNanos(d.ftLastWriteTime));
    }
    return PathError("stat", path, static_cast<int>(err));
  }
  HandleCloser closer{h};
  BY_HANDLE_FILE_INFORMATION bi;
  if (!::GetFileInformationByHandle(h, &bi)) return PathError("stat", path, static_cast<int>(::GetLastError()));
  // What the open reached is never a link; other reparse points are
  // ordinary entries.
  return fileStatOf(bi.dwFileAttributes, 0, sizeOf(bi.nFileSizeHigh, bi.nFileSizeLow), unixNanos(bi.ftLastWriteTime));
}

base::Result<FileStat> Lstat(const std::string& path) {
  RETURN_IF_ERROR(checkPathFor("lstat", path));
  const std::wstring w = widePath(path);
  // The attributes of the entry itself: GetFileAttributesExW does not
  // follow links.
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!::GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &d)) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_SHARING_VIOLATION) return PathError("lstat", path, static_cast<int>(err));
    // The paging file and its like answer only through their directory.
    WIN32_FIND_DATAW fd;
    HANDLE find = ::FindFirstFileExW(w.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return PathError("lstat", path, static_cast<int>(err));
    ::FindClose(find);
    return fileStatOf(fd.dwFileAttributes, fd.dwReserved0, sizeOf(fd.nFileSizeHigh, fd.nFileSizeLow),
                      unixNanos(fd.ftLastWriteTime));
  }
  DWORD tag = 0;
  if ((d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    DWORD err = 0;
    tag = reparseTagOf(w, &err);
    if (err != 0) return PathError("lstat", path, static_cast<int>(err));
  }
  return fileStatOf(d.dwFileAttributes, tag, sizeOf(d.nFileSizeHigh, d.nFileSizeLow), unixNanos(d.ftLastWriteTime));
}

base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  DirListing listing;
  RETURN_IF_ERROR(listing.Read(path));
  std::vector<DirEntry> entries;
  entries.reserve(listing.size());
  for (size_t i = 0; i < listing.size(); ++i) entries.push_back(DirEntry{std::string(listing.name(i)), listing.type(i)});
  return entries;
}

void DirListing::Close() {
  // The directory's handle never outlives Read: the listing carries every
  // entry's information.
  fd_ = -1;
}

base::Error DirListing::Read(const std::string& path) {
  Close();
  names_.clear();
  ents_.clear();
  stats_.clear();
  path_ = path;
  RETURN_IF_ERROR(checkPathFor("open", path));
  HANDLE h = ::CreateFileW(widePath(path).c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return PathError("open", path, static_cast<int>(::GetLastError()));
  HandleCloser closer{h};
  auto fail = [this](base::Error err) {
    names_.clear();
    ents_.clear();
    stats_.clear();
    return err;
  };
  // Each call fills the buffer with as many entries as fit, each with its
  // attributes, size, time and (for a reparse point) tag.
  if (buf_.size() < 64 * 1024) buf_.resize(64 * 1024);
  for (bool first = true;; first = false) {
    if (!::GetFileInformationByHandleEx(h, FileIdBothDirectoryInfo, buf_.data(), static_cast<DWORD>(buf_.size()))) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_NO_MORE_FILES) break;
      // A file opens as well as a directory does; only listing it fails.
      BY_HANDLE_FILE_INFORMATION bi;
      if (first && ::GetFileInformationByHandle(h, &bi) && (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return fail(PathError("open", path, ERROR_DIRECTORY));
      }
      return fail(PathError(first ? "open" : "readdirent", path, static_cast<int>(err)));
    }
    for (size_t pos = 0;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf_.data() + pos);
      const size_t units = e->FileNameLength / sizeof(wchar_t);
      if (!isDotName(e->FileName, units)) {
        const DWORD attrs = e->FileAttributes;
        // With the reparse-point attribute, EaSize holds the reparse tag.
        const DWORD tag = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? e->EaSize : 0;
        const size_t off = names_.size();
        AppendUTF8(names_, e->FileName, units);
        ents_.push_back(Ent{static_cast<uint32_t>(off), static_cast<uint32_t>(names_.size() - off), typeOf(attrs, tag),
                            static_cast<uint32_t>(stats_.size())});
        stats_.push_back(fileStatOf(attrs, tag, static_cast<int64_t>(e->EndOfFile.QuadPart), unixNanos(e->LastWriteTime)));
      }
      if (e->NextEntryOffset == 0) break;
      pos += e->NextEntryOffset;
    }
  }
  const char* base = names_.data();
  std::sort(ents_.begin(), ents_.end(), [base](const Ent& a, const Ent& b) {
    return std::string_view(base + a.off, a.len) < std::string_view(base + b.off, b.len);
  });
  return base::Error();
}

base::Result<FileStat> DirListing::Lstat(size_t i) const { return stats_[ents_[i].info]; }

}  // namespace trawld::platform
