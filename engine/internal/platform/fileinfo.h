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

// One directory's listing for a walk: the names and listed types of its
// entries, sorted by name in byte order, with the directory kept open so
// that each entry's information is read relative to it rather than by
// resolving its full path again. A listing is reused from one directory to
// the next to keep its buffers. One thread at a time.
class DirListing {
 public:
  DirListing() = default;
  ~DirListing() { Close(); }
  DirListing(const DirListing&) = delete;
  DirListing& operator=(const DirListing&) = delete;

  // Reads the entries of `path` (without "." and ".."), replacing the
  // previous listing. On failure the listing is empty and closed.
  base::Error Read(const std::string& path);
  // Releases the directory; the names stay readable.
  void Close();

  size_t size() const { return ents_.size(); }
  std::string_view name(size_t i) const { return std::string_view(names_).substr(ents_[i].off, ents_[i].len); }
  EntryType type(size_t i) const { return ents_[i].type; }
  // Information about entry `i` itself, not following a symbolic link.
  // Needs the directory still open, unless the system's listing already
  // carried it (Windows, where the directory is closed at the end of Read).
  base::Result<FileStat> Lstat(size_t i) const;

 private:
  struct Ent {
    uint32_t off;
    uint32_t len;
    EntryType type;
    uint32_t info;  // index into stats_ where the listing carries them
  };
  int fd_ = -1;  // the open directory (Linux)
  std::string path_;
  std::string names_;
  std::vector<Ent> ents_;
  std::vector<FileStat> stats_;  // in reading order (Windows)
  std::vector<char> buf_;
};

// Creates a directory and its missing ancestors (permission `mode`); an
// existing directory is no error.
base::Error MkdirAll(const std::string& path, uint32_t mode = 0755);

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
