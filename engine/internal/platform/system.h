// Facts about the machine and the user that the program needs: the build
// target's words, the logical processor count, and the cache, temporary and
// default state directories. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trawld::platform {

// The operating system and processor architecture we were built for, in the
// words of the version line: "linux" or "windows"; "amd64" or "arm64".
const char* TargetOS();
const char* TargetArch();

// Logical processors this process may run on (at least 1).
int NumCPU();

// How busy the machine is, in the words Windows has for it: the share of
// processor time spent busy over `intervalNanos` (GetSystemTimes before
// and after; the call waits that long), and whether battery saver is on
// (GetSystemPowerStatus). Linux answers neither (its load average and
// pressure files say more): both ok flags stay false and it returns at once.
struct BusySample {
  bool cpuOK = false;
  double cpuBusyPercent = 0;
  bool powerOK = false;
  bool batterySaver = false;
};
BusySample SampleBusy(int64_t intervalNanos);

// Lowers the calling thread's processor and I/O priority while it lives,
// so that long background work (the catch-up rescan's walk) barely slows
// the machine: Linux puts the thread under SCHED_IDLE and in the idle I/O
// class (threads it starts inherit both); Windows enters
// THREAD_MODE_BACKGROUND_BEGIN (threads it starts do not inherit it).
// Best effort: what the system refuses is left as it was, and what the
// scope changed is restored where the system allows (an unprivileged Linux
// thread cannot leave SCHED_IDLE): meant for threads that end with the
// work and hold no lock others wait for.
class BackgroundScope {
 public:
  BackgroundScope();
  ~BackgroundScope();
  BackgroundScope(const BackgroundScope&) = delete;
  BackgroundScope& operator=(const BackgroundScope&) = delete;
  // Whether the priority was lowered.
  bool entered() const { return entered_; }

 private:
  bool entered_ = false;
  int saved_[2] = {0, 0};  // Linux: the scheduling policy and the I/O priority
};

// This process's id.
int64_t ProcessID();

// The user's cache directory. Linux: $XDG_CACHE_HOME when it is an
// absolute path, else $HOME/.cache. Windows: %LOCALAPPDATA% when it is an
// absolute path. An error when there is none.
base::Result<std::string> UserCacheDir();

// The temporary directory. Linux: $TMPDIR when set, else /tmp. Windows:
// what GetTempPathW names, without its trailing separator.
std::string TempDir();

// The current working directory.
base::Result<std::string> WorkingDir();

// The absolute form of a relative `path`, as the system resolves it. Linux:
// joined to the working directory. Windows: what GetFullPathNameW makes of
// it, so "\x" lies on the working directory's drive and "D:x" in drive D:'s
// own working directory.
base::Result<std::string> FullPath(std::string_view path);

// "osn-locator" in the user's cache directory, or in the temporary
// directory when there is no cache directory.
std::string DefaultStateDir();

// Sets up the process for the command line, once, first thing in main, and
// returns its arguments (argv[0] included) in UTF-8. On Windows the
// arguments are read in UTF-16 rather than from the ANSI code page `argv`
// was made in, standard input, output and error are switched to binary mode
// (a "\n" stays one byte, a 0x1A byte does not end input), the console
// shows output as UTF-8, and std::cout and std::cerr, where they are a
// console, write whole characters to it (WholeCharsBuf, WriteConsoleW). Elsewhere it returns `argv` as it is, and ignores
// SIGPIPE, so a write to a closed pipe fails instead of ending the process.
std::vector<std::string> InitProcess(int argc, char** argv);

}  // namespace trawld::platform
