// Reading and writing whole files by name, such as those of the state
// directory. Whatever else may sit at such a name (a pipe whose open waits
// for a writer, a device that never ends, a directory) is refused at once
// instead of blocking the caller or filling its memory. Errors read like
// "open /x/meta.json: not a regular file" and carry the system error code
// where there is one, so a missing file stays recognisable (IsNotExist).
// All functions are thread-safe; a File is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace trawld::platform {

// The error of OpenRegular (and so of ReadFile) for anything that is not a
// regular file.
inline const base::ErrorKind kErrNotRegular{"not a regular file"};

// The error of ReadFile for a file larger than its limit.
inline const base::ErrorKind kErrFileTooLarge{"file too large"};

class MappedFile;

// An open file, closed when the object goes away. Move-only.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool IsOpen() const { return handle_ != kNoHandle; }
  // The name it was opened by, for messages.
  const std::string& path() const { return path_; }

  // Reads up to `n` bytes into `p`; 0 at the end of the file.
  base::Result<size_t> Read(char* p, size_t n);
  // Writes all `n` bytes of `p`.
  base::Error Write(const char* p, size_t n);
  // Writes all `n` bytes of `p` at byte `offset` of the file, over what is
  // there (for a field filled in once the rest is written).
  base::Error WriteAt(const char* p, size_t n, int64_t offset);
  // The size of the open file in bytes.
  base::Result<int64_t> Size() const;
  // Waits until what was written has reached the disk (fsync,
  // FlushFileBuffers), so that a rename after it never shows an empty or
  // torn file under the new name after a power cut.
  base::Error Sync();
  // Closes the file. A failure the system reports only now (data that did
  // not reach the disk) is returned; the file is closed either way.
  base::Error Close();

 private:
  // A descriptor on Linux, a HANDLE on Windows.
  using Handle = intptr_t;
  static constexpr Handle kNoHandle = -1;

  File(Handle handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  friend base::Result<File> OpenRegular(const std::string& path);
  friend base::Result<File> CreateReplacing(const std::string& path);
  friend base::Result<MappedFile> MapReadOnly(const std::string& path);

  Handle handle_ = kNoHandle;
  std::string path_;
};

// A whole regular file mapped read-only, unmapped when the object goes
// away. Move-only. The bytes stay as they were however the file's name is
// reused (this program replaces files by renaming, never rewrites them in
// place). Pages are read in as they are touched.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view bytes() const { return {data_, size_}; }

 private:
  MappedFile(const char* data, size_t size) : data_(data), size_(size) {}
  friend base::Result<MappedFile> MapReadOnly(const std::string& path);
  void unmap();

  const char* data_ = nullptr;
  size_t size_ = 0;
};

// Maps the regular file at `path` (opened as OpenRegular does). An empty
// file cannot be mapped: "map /x: empty file".
base::Result<MappedFile> MapReadOnly(const std::string& path);

// Opens an existing regular file for reading, following symbolic links.
// Anything else fails with kErrNotRegular without waiting and without
// reading from it. A missing file fails with an error for which IsNotExist
// holds.
base::Result<File> OpenRegular(const std::string& path);

// Creates `path` as a new, empty regular file (permission 0644) and opens
// it for writing. Whatever held the name before (a leftover of an earlier
// attempt, a symbolic link, a pipe) is removed first, so that nothing there
// can make the call wait or send the data elsewhere; a directory there is
// an error. Meant for temporary names that only this program writes.
base::Result<File> CreateReplacing(const std::string& path);

// Moves `from` over `to` in one step: readers of `to` see the old file or
// the new one. Errors read "rename from to: reason".
base::Error Rename(const std::string& from, const std::string& to);

// Makes the entries of directory `dir` durable (a rename or a new name in
// it survives a power cut). Where the file system keeps its directories
// durable by itself (NTFS's log, file systems that cannot sync them) there
// is nothing to do and no error.
base::Error SyncDir(const std::string& dir);

// The whole content of a regular file (see OpenRegular); with `maxBytes` of
// 0 or more, a larger file fails with kErrFileTooLarge ("read /x: file too
// large") before it is read.
base::Result<std::string> ReadFile(const std::string& path, int64_t maxBytes = -1);

// Writes `data` to path + ".tmp" (see CreateReplacing), flushes it to the
// disk and moves it over `path`, then makes the move durable, so readers see
// the old file or the new one, never a part, even after a power cut. On
// failure the ".tmp" file is removed and `path` is untouched.
base::Error WriteFileAtomic(const std::string& path, std::string_view data);

}  // namespace trawld::platform
