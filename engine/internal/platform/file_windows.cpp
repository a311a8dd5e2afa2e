#include <chrono>
#include <cstddef>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "platform/file.h"
#include "platform/fileinfo.h"
#include "platform/win32_windows.h"

namespace trawld::platform {

namespace {

HANDLE asHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// ReadFile and WriteFile move at most a DWORD's worth per call.
constexpr size_t kMaxChunk = size_t{1} << 30;

base::Error notRegular(const std::string& path) {
  return base::Error::Wrap(base::StrCat("open ", path), base::Error::Of(kErrNotRegular));
}

}  // namespace

File::~File() {
  if (IsOpen()) ::CloseHandle(asHandle(handle_));
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (IsOpen()) ::CloseHandle(asHandle(handle_));
    handle_ = std::exchange(other.handle_, kNoHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

base::Result<size_t> File::Read(char* p, size_t n) {
  DWORD got = 0;
  if (!::ReadFile(asHandle(handle_), p, static_cast<DWORD>(n < kMaxChunk ? n : kMaxChunk), &got, nullptr)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return size_t{0};
    return PathError("read", path_, static_cast<int>(err));
  }
  return static_cast<size_t>(got);
}

base::Error File::Write(const char* p, size_t n) {
  while (n > 0) {
    DWORD put = 0;
    if (!::WriteFile(asHandle(handle_), p, static_cast<DWORD>(n < kMaxChunk ? n : kMaxChunk), &put, nullptr)) {
      return PathError("write", path_, static_cast<int>(::GetLastError()));
    }
    p += put;
    n -= put;
  }
  return base::Error();
}

base::Error File::WriteAt(const char* p, size_t n, int64_t offset) {
  while (n > 0) {
    // On a handle opened for synchronous use, the offset in OVERLAPPED says
    // where the write goes, and the call waits for it.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD put = 0;
    if (!::WriteFile(asHandle(handle_), p, static_cast<DWORD>(n < kMaxChunk ? n : kMaxChunk), &put, &at)) {
      return PathError("write", path_, static_cast<int>(::GetLastError()));
    }
    p += put;
    n -= put;
    offset += put;
  }
  return base::Error();
}

base::Result<int64_t> File::Size() const {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(asHandle(handle_), &size)) return PathError("stat", path_, static_cast<int>(::GetLastError()));
  return static_cast<int64_t>(size.QuadPart);
}

base::Error File::Sync() {
  if (!::FlushFileBuffers(asHandle(handle_))) return PathError("sync", path_, static_cast<int>(::GetLastError()));
  return base::Error();
}

// NTFS logs a rename as one step of its own metadata journal: after a power
// cut the name holds the old file or the new, whose data Sync has flushed.
// A directory cannot be flushed as a POSIX one can (that would need write
// access to the directory handle and brings nothing more).
base::Error SyncDir(const std::string&) { return base::Error(); }

base::Error File::Close() {
  if (!IsOpen()) return base::Error();
  if (!::CloseHandle(asHandle(std::exchange(handle_, kNoHandle)))) {
    return PathError("close", path_, static_cast<int>(::GetLastError()));
  }
  return base::Error();
}

base::Result<HANDLE> openRegularHandle(const std::string& path, DWORD access, DWORD disposition) {
  RETURN_IF_ERROR(checkPathFor("open", path));
  // Backup semantics let a directory open too, so that it is refused below
  // by what it is rather than by a misleading "access is denied".
  HANDLE h = ::CreateFileW(widePath(path).c_str(), access, kShareAll, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return PathError("open", path, static_cast<int>(::GetLastError()));
  auto fail = [h](base::Error err) {
    ::CloseHandle(h);
    return err;
  };
  // Devices (NUL, CON, COM1) and pipes are not disk files.
  if (::GetFileType(h) != FILE_TYPE_DISK) return fail(notRegular(path));
  BY_HANDLE_FILE_INFORMATION bi;
  if (!::GetFileInformationByHandle(h, &bi)) return fail(PathError("stat", path, static_cast<int>(::GetLastError())));
  if ((bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return fail(notRegular(path));
  return h;
}

base::Result<File> OpenRegular(const std::string& path) {
  ASSIGN_OR_RETURN(HANDLE h, openRegularHandle(path, GENERIC_READ, OPEN_EXISTING));
  return File(reinterpret_cast<intptr_t>(h), path);
}

base::Result<File> CreateReplacing(const std::string& path) {
  RETURN_IF_ERROR(checkPathFor("open", path));
  const std::wstring w = widePath(path);
  // DeleteFileW removes a file or a link (not what it names) and refuses a
  // directory.
  if (!::DeleteFileW(w.c_str())) {
    const DWORD err = ::GetLastError();
    // A missing directory on the way is left for the open to report.
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
      return PathError("remove", path, static_cast<int>(err));
    }
  }
  // CREATE_NEW: should something take the name meanwhile, fail rather than
  // open it.
  HANDLE h = ::CreateFileW(w.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return PathError("open", path, static_cast<int>(::GetLastError()));
  return File(reinterpret_cast<intptr_t>(h), path);
}

namespace {

// The NT form of a Win32 path (\??\C:\x, \??\UNC\host\share\x), which
// the rename information wants for a target in another directory.
std::wstring ntPath(const std::wstring& path) {
  const DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return std::wstring();
  std::wstring full(n, L'\0');
  const DWORD got = ::GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return std::wstring();
  full.resize(got);
  if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) return L"\\??\\" + full.substr(4);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

// Moves `from` over `to` with POSIX semantics: the name passes to the new
// file at once even while readers hold the old one open (sharing deletion,
// as all ours do); they go on reading it until they close it. Windows 10
// 1709 and later, on NTFS. 0 on success, else the system's error
// (ERROR_INVALID_PARAMETER or its like where this kind of rename is
// missing).
DWORD renamePosix(const std::wstring& from, const std::wstring& to) {
  const std::wstring target = ntPath(to);
  if (target.empty()) return ::GetLastError();
  HANDLE h = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
  const size_t nameBytes = target.size() * sizeof(wchar_t);
  std::vector<char> buf(offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  // Flags share their place with ReplaceIfExists, which older headers
  // declare alone.
  const DWORD flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  std::memcpy(buf.data(), &flags, sizeof(flags));
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(info->FileName, target.c_str(), nameBytes + sizeof(wchar_t));
  const bool ok = ::SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()));
  const DWORD err = ok ? 0 : ::GetLastError();
  ::CloseHandle(h);
  return err;
}

}  // namespace

base::Error Rename(const std::string& from, const std::string& to) {
  RETURN_IF_ERROR(checkPathFor("rename", from));
  RETURN_IF_ERROR(checkPathFor("rename", to));
  const std::wstring wfrom = widePath(from), wto = widePath(to);
  // A reader or a virus scanner that holds the target open without sharing
  // deletion makes the move fail for a moment (and with the classic move,
  // any reader does); it is tried again for about a second before the
  // failure counts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  DWORD pause = 2;
  for (;;) {
    if (renamePosix(wfrom, wto) == 0) return base::Error();
    // Where that kind of rename is missing (older systems, FAT, Wine), or
    // failed, the classic move, whose error is the one reported.
    if (::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return base::Error();
    }
    const DWORD err = ::GetLastError();
    const bool busy = err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED;
    if (!busy || std::chrono::steady_clock::now() >= deadline) {
      return PathError("rename", base::StrCat(from, " ", to), static_cast<int>(err));
    }
    ::Sleep(pause);
    if (pause < 64) pause *= 2;
  }
}

void MappedFile::unmap() {
  if (data_ != nullptr) ::UnmapViewOfFile(data_);
  data_ = nullptr;
  size_ = 0;
}

base::Result<MappedFile> MapReadOnly(const std::string& path) {
  ASSIGN_OR_RETURN(File f, OpenRegular(path));
  ASSIGN_OR_RETURN(const int64_t size, f.Size());
  if (size <= 0) return base::Error::New(base::StrCat("map ", path, ": empty file"));
  HANDLE section = ::CreateFileMappingW(reinterpret_cast<HANDLE>(f.handle_), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (section == nullptr) return PathError("map", path, static_cast<int>(::GetLastError()));
  const void* p = ::MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
  const DWORD err = p == nullptr ? ::GetLastError() : 0;
  // The view keeps the section and the file; both handles close now.
  ::CloseHandle(section);
  if (p == nullptr) return PathError("map", path, static_cast<int>(err));
  return MappedFile(static_cast<const char*>(p), static_cast<size_t>(size));
}

}  // namespace trawld::platform
