// File information and directory listings from the operating system, in
// the program's own terms: the 32-bit mode word (bit 31 directory, bit 27
// symbolic link, low nine bits permissions), sizes in bytes with directories
// reported as 0, modification times in nanoseconds since the Unix epoch.
// Errors carry the system error code and read like "lstat /x: no such file
// or directory". All functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trawld::platform {

inline constexpr uint32_t kModeDir = 1u << 31;
inline constexpr uint32_t kModeSymlink = 1u << 27;
inline constexpr uint32_t kModePerm = 0777;

struct FileStat {
  int64_t size = 0;   // bytes; 0 for a directory
  int64_t mtime = 0;  // nanoseconds since the Unix epoch
  uint32_t mode = 0;  // the mode word

  bool IsDir() const { return (mode & kModeDir) != 0; }
  bool IsSymlink() const { return (mode & kModeSymlink) != 0; }
};

// Information about the entry a path names, following symbolic links.
base::Result<FileStat> Stat(const std::string& path);
// Information about the entry itself; a symbolic link is reported as one.
base::Result<FileStat> Lstat(const std::string& path);

enum class EntryType : uint8_t {
  Unknown,  // the listing did not say; ask Lstat
  File,
  Dir,
  Symlink,
  Other,  // devices, sockets, pipes
};

struct DirEntry {
  std::string name;
  EntryType type;
};

// The entries of a directory without "." and "..", sorted by name in byte
// order, each with the type the listing reports.
base::Result<std::vector<DirEntry>> ReadDir(const std::string& path);

// Creates a directory and its missing ancestors (permission `mode`); an
// existing directory is no error.
base::Error MkdirAll(const std::string& path, uint32_t mode = 0755);

// Writes `data` to path + ".tmp" (permission 0644) and moves it over
// `path`, so readers see the old file or the new one, never a part. On
// failure the ".tmp" file is removed and `path` is untouched.
base::Error WriteFileAtomic(const std::string& path, std::string_view data);

// The error of ReadFile for a file larger than its limit.
inline const base::ErrorKind kErrFileTooLarge{"file too large"};

// The whole content of a file; with `maxBytes` of 0 or more, a larger file
// fails with kErrFileTooLarge before it is read.
base::Result<std::string> ReadFile(const std::string& path, int64_t maxBytes = -1);

// Removes a file; a file that does not exist is no error.
base::Error RemoveFile(const std::string& path);

// Whether the error (or a cause in its chain) says the file does not exist.
bool IsNotExist(const base::Error& err);

// The system's text for an error code, starting in lower case ("no such
// file or directory").
std::string ErrnoText(int code);

// An error "op path: reason" carrying `code`.
base::Error PathError(std::string_view op, std::string_view path, int code);

}  // namespace trawld::platform
