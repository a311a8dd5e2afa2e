#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

#include "base/strconv.h"
#include "platform/console.h"
#include "platform/fileinfo.h"
#include "platform/path.h"
#include "platform/system.h"
#include "platform/win32_windows.h"

// The C runtime's own split of the UTF-16 command line: the arguments wmain
// would get, without wildcard expansion. msvcrt exports it; no header
// declares it.
extern "C" {
struct trawld_startupinfo {
  int newmode;
};
int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expandWildcards,
                           trawld_startupinfo* info);
}

namespace trawld::platform {

namespace {

// An environment variable as the system holds it, in UTF-8; nothing when
// it is unset.
std::optional<std::string> getEnv(const wchar_t* name) {
  std::wstring buf(256, L'\0');
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) return fromWide(buf.data(), n);
    buf.resize(n);  // n counts the terminating NUL when the buffer was short
  }
}

UINT gSavedOutputCP = 0;

void restoreOutputCP() {
  if (gSavedOutputCP != 0) ::SetConsoleOutputCP(gSavedOutputCP);
}

}  // namespace

namespace {
uint64_t ticksOf(const FILETIME& t) { return uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime; }
}  // namespace

BusySample SampleBusy(int64_t intervalNanos) {
  BusySample s;
  FILETIME idle0, kernel0, user0, idle1, kernel1, user1;
  if (::GetSystemTimes(&idle0, &kernel0, &user0)) {
    ::Sleep(static_cast<DWORD>(std::clamp<int64_t>(intervalNanos / 1000000, 1, 60000)));
    if (::GetSystemTimes(&idle1, &kernel1, &user1)) {
      // Kernel time includes the idle time.
      const uint64_t idle = ticksOf(idle1) - ticksOf(idle0);
      const uint64_t total = ticksOf(kernel1) - ticksOf(kernel0) + ticksOf(user1) - ticksOf(user0);
      if (total > 0 && idle <= total) {
        s.cpuOK = true;
        s.cpuBusyPercent = 100.0 * static_cast<double>(total - idle) / static_cast<double>(total);
      }
    }
  }
  SYSTEM_POWER_STATUS ps;
  if (::GetSystemPowerStatus(&ps)) {
    // The fourth byte is SystemStatusFlag (older headers call it
    // Reserved1); bit 0 says battery saver is on.
    static_assert(offsetof(SYSTEM_POWER_STATUS, BatteryLifeTime) == 4);
    s.powerOK = true;
    s.batterySaver = (reinterpret_cast<const BYTE*>(&ps)[3] & 1) != 0;
  }
  return s;
}

BackgroundScope::BackgroundScope() {
  entered_ = ::SetThreadPriority(::GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN) != 0;
}

BackgroundScope::~BackgroundScope() {
  if (entered_) (void)::SetThreadPriority(::GetCurrentThread(), THREAD_MODE_BACKGROUND_END);
}

int NumCPU() {
  // A process held to some processors (start /affinity) counts those;
  // otherwise every active processor in every group counts.
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != system) {
    const int n = std::popcount(static_cast<uint64_t>(process));
    if (n > 0) return n;
  }
  const DWORD all = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (all > 0) return static_cast<int>(all);
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

int64_t ProcessID() { return static_cast<int64_t>(::GetCurrentProcessId()); }

base::Result<std::string> UserCacheDir() {
  const std::optional<std::string> dir = getEnv(L"LOCALAPPDATA");
  if (!dir || dir->empty()) return base::Error::New("%LocalAppData% is not defined");
  if (!IsAbs(PathStyle::Windows, *dir)) return base::Error::New("%LocalAppData% is not an absolute path");
  return *dir;
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::string dir = fromWide(buf, n);
  // Without the trailing separator, except after a drive ("C:\" stays: "C:"
  // alone names the drive's current directory).
  if (dir.size() > 1 && IsSeparator(PathStyle::Windows, dir.back()) && dir[dir.size() - 2] != ':') dir.pop_back();
  return dir;
}

base::Result<std::string> WorkingDir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) {
      const DWORD err = ::GetLastError();
      return base::Error::System("getwd: " + ErrnoText(static_cast<int>(err)), static_cast<int>(err));
    }
    if (n < buf.size()) return fromWide(buf.data(), n);
    buf.resize(n);
  }
}

base::Result<std::string> FullPath(std::string_view path) {
  if (path.empty()) return WorkingDir();  // which GetFullPathNameW refuses to name
  const std::wstring wide = toWide(path);
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) {
      const DWORD err = ::GetLastError();
      return base::Error::System("abs " + base::Quote(path) + ": " + ErrnoText(static_cast<int>(err)),
                                 static_cast<int>(err));
    }
    if (n < buf.size()) return fromWide(buf.data(), n);
    buf.resize(n);
  }
}

std::vector<std::string> InitProcess(int argc, char** argv) {
  std::vector<std::string> args;
  int wargc = 0;
  wchar_t** wargv = nullptr;
  wchar_t** wenv = nullptr;
  trawld_startupinfo info{0};
  if (__wgetmainargs(&wargc, &wargv, &wenv, 0, &info) >= 0 && wargv != nullptr) {
    args.reserve(static_cast<size_t>(wargc));
    for (int i = 0; i < wargc; ++i) args.push_back(fromWide(wargv[i]));
  } else {
    args.assign(argv, argv + argc);
  }
  // The line protocol is bytes: no CRLF for "\n", no end of input at 0x1A.
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  // Names go out in UTF-8; the console gets its own code page back at exit.
  const UINT cp = ::GetConsoleOutputCP();
  if (cp != 0 && cp != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
    gSavedOutputCP = cp;
    std::atexit(restoreOutputCP);
  }
  // A console shows each piece of a character written in parts as U+FFFD:
  // the C++ streams that are consoles hand it whole characters, as UTF-16.
  // The buffers live as long as the process (the streams flush at exit).
  for (const auto& [stream, which] : {std::pair{&std::cout, STD_OUTPUT_HANDLE}, std::pair{&std::cerr, STD_ERROR_HANDLE}}) {
    HANDLE h = ::GetStdHandle(which);
    DWORD mode = 0;
    if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) continue;
    stream->flush();
    stream->rdbuf(new WholeCharsBuf([h](std::string_view text) {
      const std::wstring w = toWide(text);
      for (size_t at = 0; at < w.size();) {
        DWORD put = 0;
        const auto n = static_cast<DWORD>(std::min<size_t>(w.size() - at, 8192));
        if (!::WriteConsoleW(h, w.data() + at, n, &put, nullptr) || put == 0) return;
        at += put;
      }
    }));
  }
  return args;
}

}  // namespace trawld::platform
