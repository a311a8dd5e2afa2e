#include "platform/system.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <stdlib.h>
#else
#include <sched.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/memory.h"
#include "platform/signals.h"
#ifdef _WIN32
#include "platform/win32_windows.h"
#endif

namespace trawld::platform {
namespace {

// The sanitizers bring their own allocator, which the C library's heap
// figures do not see.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif
#else
constexpr bool kOwnAllocator = false;
#endif

// Sets or (with nullptr) removes an environment variable. On Windows
// _putenv_s also changes the system's copy, which the Win32 calls read.
void setEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

// Sets environment variables for one scope and restores them afterwards.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    setEnv(name, value);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      setEnv(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

#ifdef _WIN32
TEST(SystemTest, DefaultStateDir) {
  struct Case {
    const char* localAppData;
    const char* tmp;
    std::string want;
  };
  const Case cases[] = {
      {R"(C:\Users\u\AppData\Local)", nullptr, R"(C:\Users\u\AppData\Local\osn-locator)"},
      {R"(\\host\share\cache\)", nullptr, R"(\\host\share\cache\osn-locator)"},
      {"relative", R"(C:\scratch)", R"(C:\scratch\osn-locator)"},
      {nullptr, R"(C:\scratch\)", R"(C:\scratch\osn-locator)"},
      {nullptr, R"(C:\)", R"(C:\osn-locator)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedEnv env;
    env.Set("LOCALAPPDATA", c.localAppData);
    // GetTempPathW reads TMP first, then TEMP.
    if (c.tmp) env.Set("TMP", c.tmp);
    EXPECT_EQ(DefaultStateDir(), c.want);
  }
  ScopedEnv env;
  env.Set("LOCALAPPDATA", nullptr);
  EXPECT_EQ(UserCacheDir().error().message(), "%LocalAppData% is not defined");
  env.Set("LOCALAPPDATA", "relative");
  EXPECT_EQ(UserCacheDir().error().message(), "%LocalAppData% is not an absolute path");
}
#else
TEST(SystemTest, DefaultStateDir) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* tmp;
    std::string want;
  };
  const Case cases[] = {
      {"/xdg", "/home/u", nullptr, "/xdg/osn-locator"},
      {"relative", "/home/u", nullptr, "/home/u/.cache/osn-locator"},
      {nullptr, "/home/u", nullptr, "/home/u/.cache/osn-locator"},
      {nullptr, nullptr, "/scratch", "/scratch/osn-locator"},
      {nullptr, nullptr, nullptr, "/tmp/osn-locator"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.Set("XDG_CACHE_HOME", c.xdg);
    env.Set("HOME", c.home);
    env.Set("TMPDIR", c.tmp);
    EXPECT_EQ(DefaultStateDir(), c.want);
  }
}
#endif

TEST(SystemTest, MachineFacts) {
  EXPECT_GE(NumCPU(), 1);
#ifdef _WIN32
  EXPECT_EQ(ProcessID(), static_cast<int64_t>(::GetCurrentProcessId()));
  EXPECT_STREQ(TargetOS(), "windows");
#else
  EXPECT_EQ(ProcessID(), static_cast<int64_t>(getpid()));
  EXPECT_STREQ(TargetOS(), "linux");
#endif
#if defined(__x86_64__)
  EXPECT_STREQ(TargetArch(), "amd64");
#elif defined(__aarch64__)
  EXPECT_STREQ(TargetArch(), "arm64");
#endif
  const MemoryFigures m = ReadMemoryFigures();
  EXPECT_GT(m.residentBytes, 0);
  EXPECT_GE(m.peakResidentBytes, m.residentBytes);
  if (!kOwnAllocator) {
    EXPECT_GT(m.heapBytes, 0);
  }
  EXPECT_GT(m.privateBytes, 0);
}

TEST(SystemTest, SoftHeapLimitTrimsOnlyWhenReached) {
  if (kOwnAllocator) GTEST_SKIP() << "the heap figures come from the C library's allocator";
  EXPECT_FALSE(TrimIfOverSoftLimit());  // no limit set
  SetSoftHeapLimit(1);                  // any heap is over one byte
  EXPECT_EQ(SoftHeapLimit(), 1);
  EXPECT_TRUE(TrimIfOverSoftLimit());
  SetSoftHeapLimit(int64_t{1} << 50);
  EXPECT_FALSE(TrimIfOverSoftLimit());
}

TEST(SystemTest, SignalCancelsOnceAndLaterSignalsAreAbsorbed) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX signals; WindowsTest.ConsoleEventCancelsOnce covers the console control events";
#else
  {
    SignalContext sc;
    EXPECT_FALSE(sc.ctx()->Canceled());
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    EXPECT_TRUE(sc.ctx()->Wait(10'000'000'000));
    EXPECT_EQ(sc.ctx()->Err().message(), "context canceled");
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);  // absorbed: the test keeps running
  }
  // A new context after the first is not cancelled by the earlier signals.
  SignalContext again;
  EXPECT_FALSE(again.ctx()->Wait(50'000'000));
  again.Cancel();
  EXPECT_TRUE(again.ctx()->Canceled());
#endif
}

// Background work runs at the lowest priority the system has, and the
// thread gets its own back afterwards.
TEST(SystemTest, BackgroundScopeLowersThePriorityForItsLifetime) {
#if defined(_WIN32)
  { BackgroundScope scope; }  // Wine may refuse the mode; nothing else to see there
#else
  const int before = ::sched_getscheduler(0);
  {
    BackgroundScope scope;
    ASSERT_TRUE(scope.entered());
    EXPECT_EQ(::sched_getscheduler(0), SCHED_IDLE);
    // Threads started meanwhile inherit it.
    int inherited = -1;
    std::thread([&] { inherited = ::sched_getscheduler(0); }).join();
    EXPECT_EQ(inherited, SCHED_IDLE);
  }
  // Leaving SCHED_IDLE takes a privilege or a nice limit an ordinary user
  // may lack; where it is allowed, the policy comes back.
  if (::geteuid() == 0) {
    EXPECT_EQ(::sched_getscheduler(0), before);
  }
#endif
}

}  // namespace
}  // namespace trawld::platform
