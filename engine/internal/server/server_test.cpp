#include "server/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "server/in_process_test.h"
#include "temp_dir.h"

namespace trawld::server {
namespace {

namespace fs = std::filesystem;

// A probe for an idle machine, so that refresh rounds run whatever the
// machine running the tests is doing.
pressureInput idle() { return pressureInput{}; }

bool logHas(const std::vector<std::string>& log, const std::string& line) {
  for (const std::string& l : log) {
    if (l == line) return true;
  }
  return false;
}

TEST(LiveServiceTest, ALimitedRootIsKeptCurrentByTheRefresh) {
#if defined(_WIN32)
  GTEST_SKIP() << "a root is left partly unwatched by the cap on watched directories, which only inotify has "
                  "(ReadDirectoryChangesW watches whole trees)";
#endif
  // The small root is watched in full; the cap leaves the other one's
  // subdirectory unwatched, so the refresh rescans that root alone.
  testutil::TempDir tmp("srv");
  const std::string small = tmp.path("small"), big = tmp.path("big");
  fs::create_directories(small);
  fs::create_directories(big + "/sub");
  Options opt;
  opt.StateDir = tmp.path("state");
  opt.Roots = {small, big};
  opt.Watch = true;
  opt.WatchMaxDirs = 2;
  opt.RefreshInterval = base::kSecond;
  opt.UnwatchedRefreshInterval = base::kSecond;
  opt.Version = "test";
  InProcess s(opt, idle);
  ASSERT_TRUE(s.eventually([&] { return s.status()["watching"] == true; }));
  std::ofstream(big + "/sub/unwatched.txt") << "u";
  std::ofstream(small + "/watched.txt") << "w";
  EXPECT_TRUE(s.eventually([&] { return s.searchTotal("watched.txt") == 1; }));
  EXPECT_TRUE(s.eventually([&] { return s.searchTotal("unwatched") == 1; }));
  const nlohmann::json st = s.status();
  EXPECT_EQ(st["watchLimited"], true);
  EXPECT_EQ(st["watchUnwatchedRoots"], nlohmann::json::array({big}));
  EXPECT_EQ(st["refreshFallback"], true);
  EXPECT_EQ(st["refreshMode"], "incremental");
  EXPECT_EQ(st["refreshScannedRoots"], nlohmann::json::array({big}));
  EXPECT_EQ(st["refreshSkippedRoots"], nlohmann::json::array({small}));
  EXPECT_EQ(st["unwatchedRefreshMs"], 1000);
  const std::vector<std::string> log = s.log();
  EXPECT_TRUE(logHas(log, "locator: periodic refresh: rescanning 1 of 2 root(s); reusing healthy watched root(s): " +
                              small));
}

TEST(LiveServiceTest, ARootDeletedWhileWatchedIsLeftToTheRefresh) {
#if defined(_WIN32)
  GTEST_SKIP() << "Wine keeps the read of a removed root pending without an error, so the watcher cannot see it go";
#endif
  testutil::TempDir tmp("srv");
  const std::string live = tmp.path("live"), doomed = tmp.path("doomed");
  fs::create_directories(live);
  fs::create_directories(doomed + "/sub");
  std::ofstream(live + "/report.pdf") << "1";
  std::ofstream(doomed + "/sub/report.pdf") << "2";
  Options opt;
  opt.StateDir = tmp.path("state");
  opt.Roots = {live, doomed};
  opt.Watch = true;
  opt.RefreshInterval = base::kSecond;
  opt.Version = "test";
  InProcess s(opt, idle);
  ASSERT_TRUE(s.eventually([&] { return s.status()["watchRoots"] == 2; }));
  fs::remove_all(doomed);
  // A warning goes out, and the refresh rebuilds without the vanished root.
  ASSERT_TRUE(s.eventually([&] { return s.status()["refreshMode"] == "full"; }));
  const nlohmann::json st = s.status();
  EXPECT_EQ(st["roots"], nlohmann::json::array({live}));
  // Later rounds find the index's roots differ from the configured ones.
  EXPECT_TRUE(st["refreshReason"] == "incremental scan failed: no readable root directory" ||
              st["refreshReason"] == "configured roots changed")
      << st["refreshReason"];
  EXPECT_EQ(s.searchTotal("report.pdf"), 1);
  bool warned = false;
  std::string seen;
  for (const nlohmann::json& e : s.events()) {
    if (e["event"] != "warning") continue;
    const std::string m = e["params"]["message"];
    seen += m + "\n";
    warned = warned || m.starts_with("filesystem watching degraded: root " + doomed + " stopped being watched");
  }
  EXPECT_TRUE(warned) << seen;
  // The round planned a rescan of the unwatched root, whose scan failed,
  // and fell back to a full rebuild.
  EXPECT_TRUE(logHas(s.log(), "locator: incremental refresh failed: no readable root directory; falling back to a "
                              "full rebuild"));
}

// A busy machine for the pressure gate.
pressureInput busy() {
  pressureInput in;
  in.load = 100;
  in.loadOK = true;
  in.cpuCores = 1;
  return in;
}

TEST(CatchUpTest, ARestartPicksUpWhatChangedWhileTheServiceWasAway) {
  testutil::TempDir tmp("srv");
  const std::string root = tmp.path("root");
  fs::create_directories(root + "/gone");
  fs::create_directories(root + "/kept");
  std::ofstream(root + "/gone/old-report.txt") << "1";
  std::ofstream(root + "/kept/kept.txt") << "2";
  Options opt;
  opt.StateDir = tmp.path("state");
  opt.Roots = {root};
  opt.Version = "test";
  {
    InProcess s(opt, idle);  // no watching: scan, then save at the end
    ASSERT_TRUE(s.eventually([&] { return s.status()["scanning"] == false; }));
    EXPECT_EQ(s.status()["catchUp"], "");
  }
  // While the service is away: a directory goes, another comes.
  fs::remove_all(root + "/gone");
  fs::create_directories(root + "/new/deeper");
  std::ofstream(root + "/new/deeper/new-report.txt") << "3";

  opt.Watch = true;
  {
    InProcess s(opt, idle);
    ASSERT_TRUE(s.eventually([&] { return s.status()["catchUp"] == "done"; }));
    EXPECT_EQ(s.searchTotal("new-report"), 1);
    EXPECT_EQ(s.searchTotal("old-report"), 0);
    EXPECT_EQ(s.searchTotal("gone"), 0);
    EXPECT_EQ(s.searchTotal("kept.txt"), 1);
    const nlohmann::json st = s.status();
    EXPECT_EQ(st["catchUpAdded"], 3);    // new, new/deeper, new-report.txt
    EXPECT_EQ(st["catchUpRemoved"], 2);  // gone, old-report.txt
    EXPECT_EQ(st["scanning"], false);
    EXPECT_EQ(st["entries"], 6);
    bool logged = false;
    for (const std::string& l : s.log()) logged = logged || l.starts_with("locator: catch-up: rescanned 6 entries");
    EXPECT_TRUE(logged);
  }
  // A busy machine postpones the round; searches answer meanwhile.
  {
    InProcess s(opt, busy);
    ASSERT_TRUE(s.eventually([&] { return s.status()["watching"] == true; }));
    EXPECT_EQ(s.status()["catchUp"], "pending");
    // Searches say the index may be behind while the round waits.
    const nlohmann::json r = s.call("search", R"({"query":"new-report"})");
    EXPECT_EQ(r["total"], 1);
    EXPECT_EQ(r["indexing"], true);
    EXPECT_TRUE(logHas(s.log(), "locator: catch-up postponed: system pressure: load 100.00 over 0.80 (0.8 x 1 cpus)"));
  }
  // A machine that stays busy holds the round off for the bound at most.
  {
    InProcess s(opt, busy, 2 * base::kSecond);
    ASSERT_TRUE(s.eventually([&] { return s.status()["catchUp"] == "done"; }));
    EXPECT_FALSE(s.call("search", R"({"query":"new-report"})").contains("indexing"));
  }
}

// Two roots, one of them partly unwatched (big/sub, beyond the cap on
// watched directories), so that the refresh must cover it every second.
Options partlyWatched(const testutil::TempDir& tmp) {
  fs::create_directories(tmp.path("small"));
  fs::create_directories(tmp.path("big/sub"));
  Options opt;
  opt.StateDir = tmp.path("state");
  opt.Roots = {tmp.path("small"), tmp.path("big")};
  opt.Watch = true;
  opt.WatchMaxDirs = 2;
  opt.RefreshInterval = base::kSecond;
  opt.UnwatchedRefreshInterval = base::kSecond;
  opt.Version = "test";
  return opt;
}

TEST(PressureGateTest, ABusyMachineSkipsRefreshRounds) {
#if defined(_WIN32)
  GTEST_SKIP() << "the refresh is made due by a root the cap on watched directories leaves unwatched, which only "
                  "inotify has (ReadDirectoryChangesW watches whole trees)";
#endif
  testutil::TempDir tmp("srv");
  const Options opt = partlyWatched(tmp);
  InProcess s(opt, busy);
  nlohmann::json st;
  for (int i = 0; i < 100; ++i) {
    s.send(R"({"id":1,"method":"status"})" "\n");
    st = s.response()["result"];
    if (st["refreshSkippedByPressure"].get<int64_t>() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(st["refreshSkippedByPressure"].get<int64_t>(), 2);
  EXPECT_EQ(st["refreshRounds"], 0);
  EXPECT_EQ(st["refreshMode"], "pressure");
  EXPECT_EQ(st["refreshReason"], "system pressure: load 100.00 over 0.80 (0.8 x 1 cpus)");
  EXPECT_EQ(st["refreshFallback"], true);
  // Retries follow a quarter of the cadence, at least a second, no jitter.
  EXPECT_EQ(st["refreshBackoffMs"], 1000);
  s.send(R"({"id":2,"method":"shutdown"})" "\n");
  EXPECT_EQ(s.response()["result"]["ok"], true);
  bool skippedLine = false;
  for (const std::string& l : s.log()) {
    skippedLine = skippedLine || l == "locator: periodic refresh skipped: system pressure: load 100.00 over 0.80 "
                                      "(0.8 x 1 cpus)";
  }
  EXPECT_TRUE(skippedLine);
}

// A machine that stays busy holds a round off for the bound at most.
TEST(PressureGateTest, ABusyMachineHoldsRoundsOffForABoundedTime) {
#if defined(_WIN32)
  GTEST_SKIP() << "the refresh is made due by a root the cap on watched directories leaves unwatched, which only "
                  "inotify has (ReadDirectoryChangesW watches whole trees)";
#endif
  testutil::TempDir tmp("srv");
  const Options opt = partlyWatched(tmp);
  InProcess s(opt, busy, 2 * base::kSecond);
  ASSERT_TRUE(s.eventually([&] { return s.status()["refreshRounds"].get<int64_t>() >= 1; }));
  EXPECT_GE(s.status()["refreshSkippedByPressure"].get<int64_t>(), 1);
  EXPECT_TRUE(logHas(s.log(), "locator: periodic refresh runs despite system pressure after waiting 2s: load 100.00 "
                              "over 0.80 (0.8 x 1 cpus)"));
}

}  // namespace
}  // namespace trawld::server
