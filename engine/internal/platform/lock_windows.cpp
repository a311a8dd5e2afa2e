#include "base/text.h"
#include "platform/fileinfo.h"
#include "platform/lock.h"
#include "platform/win32_windows.h"

namespace trawld::platform {

namespace {

HANDLE asHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The lock covers one byte far past any content. Windows locks are
// mandatory for the range they cover, so locking the content itself would
// keep others from reading who holds the lock.
OVERLAPPED lockRange() {
  OVERLAPPED ov{};
  ov.Offset = 0;
  ov.OffsetHigh = 0x40000000;  // byte 2^62
  return ov;
}

}  // namespace

base::Error FileLock::SetContent(std::string_view text) {
  HANDLE h = asHandle(handle_);
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) {
    return PathError("truncate", path_, static_cast<int>(::GetLastError()));
  }
  size_t done = 0;
  while (done < text.size()) {
    DWORD put = 0;
    if (!::WriteFile(h, text.data() + done, static_cast<DWORD>(text.size() - done), &put, nullptr)) {
      return PathError("write", path_, static_cast<int>(::GetLastError()));
    }
    done += put;
  }
  return base::Error();
}

void FileLock::Release() {
  if (!Held()) return;
  HANDLE h = asHandle(std::exchange(handle_, kNoHandle));
  // Unlock before closing: the system frees the locks of a closed handle
  // only when it gets round to it.
  OVERLAPPED ov = lockRange();
  ::UnlockFileEx(h, 0, 1, 0, &ov);
  ::CloseHandle(h);
}

base::Result<FileLock> LockFile(const std::string& path) {
  ASSIGN_OR_RETURN(HANDLE h, openRegularHandle(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS));
  OVERLAPPED ov = lockRange();
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (err == ERROR_LOCK_VIOLATION) return base::Error::Wrap(base::StrCat("lock ", path), base::Error::Of(kErrLocked));
    return PathError("lock", path, static_cast<int>(err));
  }
  return FileLock(reinterpret_cast<intptr_t>(h), path);
}

}  // namespace trawld::platform
