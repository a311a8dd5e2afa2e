#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/path.h"
#include "platform/system.h"

namespace trawld::platform {

BusySample SampleBusy(int64_t) { return BusySample{}; }

namespace {
// ioprio_set and ioprio_get have no glibc wrappers.
constexpr int kIoprioWhoProcess = 1;  // with a thread id: that thread
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;
int ioprioGet() { return static_cast<int>(::syscall(SYS_ioprio_get, kIoprioWhoProcess, 0)); }
int ioprioSet(int prio) { return static_cast<int>(::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, prio)); }
}  // namespace

BackgroundScope::BackgroundScope() {
  saved_[0] = ::sched_getscheduler(0);
  saved_[1] = ioprioGet();
  const sched_param idle{0};
  const bool cpu = saved_[0] >= 0 && ::sched_setscheduler(0, SCHED_IDLE, &idle) == 0;
  const bool io = saved_[1] >= 0 && ioprioSet(kIoprioClassIdle << kIoprioClassShift) == 0;
  entered_ = cpu || io;
  if (!cpu) saved_[0] = -1;
  if (!io) saved_[1] = -1;
}

BackgroundScope::~BackgroundScope() {
  if (saved_[0] >= 0) {
    const sched_param p{0};
    (void)::sched_setscheduler(0, saved_[0], &p);
  }
  if (saved_[1] >= 0) (void)ioprioSet(saved_[1]);
}

int NumCPU() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

int64_t ProcessID() { return static_cast<int64_t>(::getpid()); }

base::Result<std::string> UserCacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.cache";
  return base::Error::New("neither $XDG_CACHE_HOME nor $HOME are defined");
}

std::string TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && tmp[0] != '\0') return tmp;
  return "/tmp";
}

base::Result<std::string> WorkingDir() {
  std::string buf(256, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    const int err = errno;
    if (err != ERANGE) {
      return base::Error::System("getwd: " + std::generic_category().message(err), err);
    }
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

base::Result<std::string> FullPath(std::string_view path) {
  ASSIGN_OR_RETURN(std::string wd, WorkingDir());
  return Join(PathStyle::Posix, wd, path);
}

std::vector<std::string> InitProcess(int argc, char** argv) {
  // A write to a pipe nobody reads fails with EPIPE instead of ending the
  // process: a host that stops reading must not cost the service its final
  // save.
  std::signal(SIGPIPE, SIG_IGN);
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace trawld::platform
