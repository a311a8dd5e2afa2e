// Modification times of files in Unix terms, for tests on every system:
// utimensat and lstat on Linux, SetFileTime and GetFileAttributesExW on
// Windows (std::filesystem keeps only whole seconds there).
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <cstdint>
#include <string>

namespace trawld::testutil {

#if defined(_WIN32)
namespace detail {
// 100-nanosecond ticks from 1601-01-01 to 1970-01-01.
inline constexpr int64_t kUnixEpochTicks = 116444736000000000;

inline std::wstring widePath(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}
}  // namespace detail
#endif

// Sets the modification (and access) time of the file or directory at
// `path` (UTF-8) to `unixSeconds`.
inline bool SetMtime(const std::string& path, int64_t unixSeconds) {
#if defined(_WIN32)
  const HANDLE h = CreateFileW(detail::widePath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const uint64_t ticks = static_cast<uint64_t>(unixSeconds * 10'000'000 + detail::kUnixEpochTicks);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  const bool ok = SetFileTime(h, nullptr, &ft, &ft) != 0;
  CloseHandle(h);
  return ok;
#else
  struct timespec times[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
  return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
#endif
}

// The modification time of the entry at `path` itself (a link is not
// followed) in nanoseconds since the Unix epoch; -1 when it cannot be read.
inline int64_t MtimeNanos(const std::string& path) {
#if defined(_WIN32)
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(detail::widePath(path).c_str(), GetFileExInfoStandard, &data)) return -1;
  const uint64_t ticks =
      (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  return (static_cast<int64_t>(ticks) - detail::kUnixEpochTicks) * 100;
#else
  struct stat sb;
  if (::lstat(path.c_str(), &sb) != 0) return -1;
  return static_cast<int64_t>(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec;
#endif
}

}  // namespace trawld::testutil
