#include "server/refresh.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/gotime.h"

namespace trawld::server {
namespace {

using V = std::vector<std::string>;
constexpr int64_t kMin = 60 * base::kSecond;

watch::Health health(std::vector<std::pair<std::string, bool>> cov, bool degraded = false) {
  watch::Health h;
  h.Roots = static_cast<int64_t>(cov.size());
  for (auto& [p, w] : cov) {
    h.Coverage.push_back(watch::RootCoverage{p, w, w ? "" : "no inotify watch for this root", false});
    h.Watching += w ? 1 : 0;
  }
  h.Degraded = degraded || h.Watching < h.Roots;
  return h;
}

TEST(RefreshPlanTest, TheNineCases) {
  const V roots = {"/a", "/b"};
  struct Case {
    std::string name;
    V roots;
    watch::Health h;
    bool incremental;
    V indexRoots;
    planMode mode;
    std::string reason;
    V rescan, reuse;
  } cases[] = {
      {"no roots", {}, health({}), true, {}, planMode::None, "no roots configured", {}, {}},
      {"incremental off", roots, health({{"/a", true}, {"/b", true}}), false, roots, planMode::Full,
       "incremental refresh disabled", {}, {}},
      {"roots changed", roots, health({{"/a", true}, {"/b", true}}), true, {"/a"}, planMode::Full,
       "configured roots changed", {}, {}},
      {"nothing watched", roots, health({{"/a", false}, {"/b", false}}), true, {"/b", "/a"}, planMode::Full,
       "watcher did not report per-root coverage", {}, {}},
      {"coverage of another size", roots, health({{"/a", true}}), true, roots, planMode::Full,
       "watcher did not report per-root coverage", {}, {}},
      {"coverage lacks a root", roots, health({{"/a", true}, {"/c", true}}), true, roots, planMode::Full,
       "watcher coverage does not include /b", {}, {}},
      {"a root in other letters is another root", {"/a", "/B"}, health({{"/a", true}, {"/b", true}}), true,
       {"/a", "/B"}, planMode::Full, "watcher coverage does not include /B", {}, {}},
      {"some unwatched", roots, health({{"/a/", true}, {"/b", false}}), true, roots, planMode::Incremental,
       "rescanning unwatched roots only", {"/b"}, {"/a"}},
      {"all watched, degraded", roots, health({{"/a", true}, {"/b", true}}, true), true, roots, planMode::Full,
       "watcher is degraded but every root is still watched", {}, {}},
      {"all watched", roots, health({{"/a", true}, {"/b/.", true}}), true, roots, planMode::None,
       "all roots have a live watcher", {}, {}},
  };
  for (const Case& c : cases) {
    const refreshPlan p = planRefresh(c.roots, c.h, c.incremental, c.indexRoots);
    EXPECT_EQ(p.mode, c.mode) << c.name;
    EXPECT_EQ(p.reason, c.reason) << c.name;
    EXPECT_EQ(p.rescan, c.rescan) << c.name;
    EXPECT_EQ(p.reuse, c.reuse) << c.name;
  }
  // "every root unwatched": coverage complete, but Watching would be 0, so
  // that case is reached only through a health whose count disagrees.
  watch::Health odd = health({{"/a", false}, {"/b", false}});
  odd.Watching = 1;
  EXPECT_EQ(planRefresh(roots, odd, true, roots).reason, "no healthy watched root to preserve");

  EXPECT_TRUE(sameRootSet({"/a", "/a", "/b"}, {"/b", "/a/", "/a"}));
  EXPECT_FALSE(sameRootSet({"/a", "/a", "/b"}, {"/b", "/b", "/a"}));
  EXPECT_EQ(unwatchedRoots(health({{"/a", true}, {"/b", false}})), V{"/b"});
  EXPECT_TRUE(coverageServesUnwatched(watch::Health{}));
}

TEST(RefreshCadenceTest, DelaysBackOffAndStayJittered) {
  const cadence c{60 * kMin, 10 * kMin, true};
  EXPECT_EQ(c.unwatched(), 10 * kMin);
  EXPECT_EQ((cadence{60 * kMin, 0, true}.unwatched()), 60 * kMin);
  EXPECT_EQ((cadence{60 * kMin, 90 * kMin, true}.unwatched()), 60 * kMin);
  EXPECT_EQ((cadence{60 * kMin, 10 * kMin, false}.unwatched()), 0);
  EXPECT_EQ((cadence{0, 10 * kMin, true}.unwatched()), 0);

  // Served unwatched roots: 10 min after a change, 20 min otherwise.
  EXPECT_EQ(c.nextDelay(true, 0, 0, 1.0), 10 * kMin);
  EXPECT_EQ(c.nextDelay(true, 1, 0, 1.0), 20 * kMin);
  EXPECT_EQ(c.nextDelay(true, 3, 0, 1.0), 20 * kMin);
  // The base cadence: 60, 120, 240, 480, 480 min.
  const int64_t want[] = {60, 120, 240, 480, 480};
  for (int64_t idle = 0; idle <= 3; ++idle) EXPECT_EQ(c.nextDelay(false, idle, 0, 1.0), want[idle] * kMin);
  // A slow round pushes the next one out to twice its duration.
  EXPECT_EQ(c.nextDelay(false, 0, 40 * kMin, 1.0), 80 * kMin);
  EXPECT_EQ(c.nextDelay(false, 0, 20 * kMin, 1.0), 60 * kMin);
  // Jitter scales the delay; without a cadence 60 s is used.
  EXPECT_EQ(c.nextDelay(false, 0, 0, 0.88), static_cast<int64_t>(60.0 * kMin * 0.88));
  EXPECT_EQ((cadence{0, 0, true}.nextDelay(false, 0, 0, 1.0)), kMin);
  // Former bug: a cadence of centuries wrapped when doubled.
  const int64_t huge = std::numeric_limits<int64_t>::max() / 2;
  EXPECT_EQ((cadence{huge, 0, true}.nextDelay(false, 3, huge, 1.12)), int64_t{1} << 62);

  const watch::Health partial = health({{"/a", true}, {"/b", false}});
  const watch::Health full = health({{"/a", true}, {"/b", true}});
  EXPECT_EQ(c.fallback(partial), 10 * kMin);
  EXPECT_EQ(c.fallback(full), 60 * kMin);
  EXPECT_EQ(c.initial(full), 10 * kMin);
  EXPECT_EQ(c.pressureRetry(partial), 60 * base::kSecond);  // 2.5 min, capped
  EXPECT_EQ((cadence{2 * base::kSecond, 0, true}.pressureRetry(full)), base::kSecond);
}

TEST(PressureTest, ReasonsAndThresholds) {
  bool found;
  EXPECT_DOUBLE_EQ(pressureAvg60("some avg10=1.00 avg60=2.50 avg300=0.80 total=1\nfull avg10=0 avg60=9", &found), 2.5);
  EXPECT_TRUE(found);
  pressureAvg60("some avg10=1 avg60=abc\n", &found);
  EXPECT_FALSE(found);
  pressureAvg60("full avg60=5\n", &found);
  EXPECT_FALSE(found);
  EXPECT_DOUBLE_EQ(pressureAvg60("some avg10=1\nsome avg60=7.5\n", &found), 7.5);
  EXPECT_TRUE(found);

  struct Case {
    pressureInput in;
    V want;
  } cases[] = {
      {{6.4, true, 8, "", ""}, {}},
      {{7.2, true, 8, "", ""}, {"load 7.20 over 6.40 (0.8 x 8 cpus)"}},
      {{7.2, true, 0, "", ""}, {}},
      {{7.2, false, 8, "", ""}, {}},
      {{0, true, 8, "some avg60=30.00\n", ""}, {"io pressure avg60 30.0% >= 30%"}},
      {{0, true, 8, "some avg60=29.99\n", ""}, {}},
      {{0, true, 8, "", "some avg60=59.99\n"}, {}},
      {{9, true, 8, "some avg60=31\n", "some avg60=60\n"},
       {"load 9.00 over 6.40 (0.8 x 8 cpus)", "io pressure avg60 31.0% >= 30%", "cpu pressure avg60 60.0% >= 60%"}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(pressureReasons(c.in), c.want);

  // What the Windows probe reads.
  const auto windows = [](double busy, bool saver) {
    pressureInput in;
    in.cpuBusyOK = true;
    in.cpuBusy = busy;
    in.batterySaver = saver;
    return in;
  };
  EXPECT_EQ(pressureReasons(windows(79.9, false)), V{});
  EXPECT_EQ(pressureReasons(windows(80, false)), V{"cpu busy 80.0% >= 80%"});
  EXPECT_EQ(pressureReasons(windows(12, true)), V{"battery saver is on"});
  EXPECT_EQ(pressureReasons(windows(97.26, true)), (V{"cpu busy 97.3% >= 80%", "battery saver is on"}));
  const pressureInput live = samplePressure();
  EXPECT_GT(live.cpuCores, 0);
#if defined(_WIN32)
  // The processor's busy share is sampled there.
  EXPECT_TRUE(live.cpuBusyOK);
  EXPECT_GE(live.cpuBusy, 0);
  EXPECT_LE(live.cpuBusy, 100);
#endif
}

}  // namespace
}  // namespace trawld::server
