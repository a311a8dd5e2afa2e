#include "platform/system.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/memory.h"
#include "platform/signals.h"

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

// Sets environment variables for one scope and restores them afterwards.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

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

TEST(SystemTest, MachineFacts) {
  EXPECT_GE(NumCPU(), 1);
  EXPECT_EQ(ProcessID(), static_cast<int64_t>(getpid()));
  EXPECT_STREQ(TargetOS(), "linux");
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
}

}  // namespace
}  // namespace trawld::platform
