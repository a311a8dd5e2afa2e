// The service on a simulated NTFS volume: a USN scan, its journal
// followers, a restart that resumes from usn-state.json, and each reason a
// resume is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "ntfs_sim.h"
#include "server/in_process_test.h"
#include "server/server.h"
#include "temp_dir.h"
#include "usnstate/state.h"

namespace trawld::server {
namespace {

namespace fs = std::filesystem;

class USNServiceTest : public testing::Test {
 protected:
  USNServiceTest() {
#if defined(_WIN32)
    root_ = tmp_.path("root");
    fs::create_directories(fs::u8path(root_));
#else
    // A Windows path names a directory in the working directory here, so
    // that the scan finds its root to be a directory, as on Windows.
    cwd_ = fs::current_path();
    fs::current_path(tmp_.path(""));
    root_ = R"(C:\Users\me)";
    fs::create_directory(root_);
#endif
    sim_ = std::make_shared<testutil::NtfsSim>(root_.substr(0, 2));
    me_ = sim_->AddPath(root_, 0x10);
    sim_->Add(me_, "report.txt");
    const uint64_t docs = sim_->Add(me_, "docs", 0x10);
    sim_->Add(docs, "notes.md");
    opt_.StateDir = tmp_.path("state");
    opt_.Roots = {root_};
    opt_.Watch = true;
    opt_.USN = true;
    opt_.Style = platform::PathStyle::Windows;
    opt_.Volumes = sim_;
    opt_.SaveDebounce = 100 * base::kMillisecond;
    opt_.SaveMaxInterval = base::kSecond;
    opt_.Version = "test";
  }
  ~USNServiceTest() override {
#if !defined(_WIN32)
    fs::current_path(cwd_);
#endif
  }

  // A first start that scans the volume, and a stop that stores the index
  // and the journal position.
  void scanAndStop() {
    InProcess s(opt_);
    ASSERT_TRUE(s.eventually([&] { return s.call("status")["usnActive"] == true && s.searchTotal("report.txt") == 1; }));
  }
  // Sets the state directory aside as it is, for restoreState.
  void keepState() { fs::copy(fs::u8path(opt_.StateDir), fs::u8path(kept_), fs::copy_options::recursive); }
  // Puts back the state directory keepState set aside.
  void restoreState() {
    fs::remove_all(fs::u8path(opt_.StateDir));
    fs::copy(fs::u8path(kept_), fs::u8path(opt_.StateDir), fs::copy_options::recursive);
  }

  testutil::TempDir tmp_{"usnsrv"};
  std::string kept_ = tmp_.path("kept");
  fs::path cwd_;
  std::string root_;
  std::shared_ptr<testutil::NtfsSim> sim_;
  uint64_t me_ = 0;
  Options opt_;
};

TEST_F(USNServiceTest, ScanFollowRestartAndResume) {
  {
    InProcess s(opt_);
    ASSERT_TRUE(s.eventually([&] { return s.call("status")["usnActive"] == true && s.searchTotal("report.txt") == 1; }));
    EXPECT_EQ(s.searchTotal("notes.md"), 1);
    // The scan's follower applies what the journal records.
    sim_->Create(me_, "fresh.txt");
    EXPECT_TRUE(s.eventually([&] { return s.searchTotal("fresh.txt") == 1; }));
    EXPECT_EQ(s.call("status")["watching"], true);
  }
  EXPECT_EQ(sim_->OpenHandles(), 0);
  // Stored with the index: one past the last record ("fresh.txt" records
  // are 80 bytes).
  std::vector<scan::USNState> states = usnstate::Load(opt_.StateDir);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0], (scan::USNState{root_.substr(0, 2), sim_->JournalID(), sim_->NextUSN() - 80 + 1, {root_}}));

  // While the service is away.
  sim_->Create(me_, "offline.txt");
  sim_->Delete(sim_->Find(root_ + R"(\report.txt)"));
  sim_->Rename(sim_->Find(root_ + R"(\fresh.txt)"), sim_->Find(root_ + R"(\docs)"), "renamed.txt");
  {
    InProcess s(opt_);
    ASSERT_TRUE(s.eventually([&] { return s.logged("resumed the USN change journal"); }));
    EXPECT_EQ(s.searchTotal("offline.txt"), 1);
    EXPECT_EQ(s.searchTotal("report.txt"), 0);
    EXPECT_EQ(s.searchTotal("fresh.txt"), 0);
    EXPECT_EQ(s.searchTotal("renamed.txt"), 1);
    const nlohmann::json st = s.call("status");
    EXPECT_EQ(st["usnActive"], true);
    EXPECT_EQ(st["watching"], true);
    EXPECT_EQ(st["catchUp"], "");  // the journal told everything: no rescan
    sim_->Create(me_, "live.txt");
    EXPECT_TRUE(s.eventually([&] { return s.searchTotal("live.txt") == 1; }));
    EXPECT_TRUE(s.warnings().empty());
  }
  EXPECT_EQ(sim_->OpenHandles(), 0);
  EXPECT_EQ(usnstate::Load(opt_.StateDir)[0].NextUSN, sim_->NextUSN() - 80 + 1);  // "live.txt": 80 bytes too
}

// A journal position is stored only with the index that holds the changes
// before it: were the service to die before its next save, the restart
// would replay them rather than skip them.
TEST_F(USNServiceTest, PositionsWaitForTheSaveThatHoldsTheirChanges) {
  opt_.SaveDebounce = 600 * base::kSecond;
  opt_.SaveMaxInterval = 600 * base::kSecond;
  {
    InProcess s(opt_);
    ASSERT_TRUE(s.eventually([&] { return s.call("status")["usnActive"] == true && s.searchTotal("report.txt") == 1; }));
    sim_->Create(me_, "fresh.txt");
    ASSERT_TRUE(s.eventually([&] { return s.searchTotal("fresh.txt") == 1; }));
    EXPECT_TRUE(usnstate::Load(opt_.StateDir).empty());  // nothing saved yet
  }
  const std::vector<scan::USNState> states = usnstate::Load(opt_.StateDir);
  ASSERT_EQ(states.size(), 1u);  // the final save stored both
  EXPECT_EQ(states[0].NextUSN, sim_->NextUSN() - 80 + 1);
}

// A resume applies up to 1,000,000 pending journal records; more are
// better served by the watcher's catch-up rescan.
TEST_F(USNServiceTest, AtMostAMillionPendingChanges) {
  scanAndStop();
  const std::string vol = root_.substr(0, 2);
  const scan::USNState stored = usnstate::Load(opt_.StateDir).at(0);
  keepState();
  const uint64_t report = sim_->Find(root_ + R"(\report.txt)");
  for (int i = 0; i <= 1000000; ++i) sim_->Touch(report, 0x2);  // data extended: 80-byte records
  {
    InProcess s(opt_);
    EXPECT_TRUE(s.eventually([&] { return s.call("status")["catchUp"] != ""; }));
    EXPECT_EQ(s.warnings(),
              std::vector<std::string>{"USN resume refused: more than 1000000 changes are pending on " + vol});
  }
  // From the second record on, exactly 1,000,000 are pending.
  restoreState();
  ASSERT_TRUE(usnstate::Save(opt_.StateDir, vol, stored.JournalID, stored.NextUSN + 80, stored.Roots).ok());
  {
    InProcess s(opt_);
    EXPECT_TRUE(s.eventually([&] { return s.logged("resumed the USN change journal"); }));
    EXPECT_TRUE(s.warnings().empty());
    EXPECT_EQ(s.searchTotal("report.txt"), 1);
  }
  EXPECT_EQ(usnstate::Load(opt_.StateDir).at(0).NextUSN, sim_->NextUSN() - 80 + 1);
}

TEST_F(USNServiceTest, EachRefusalFallsBackToTheWatcher) {
  scanAndStop();
  const std::string vol = root_.substr(0, 2);
  const scan::USNState stored = usnstate::Load(opt_.StateDir).at(0);
  keepState();
  const auto record = [&](int64_t next, std::vector<std::string> roots) {
    ASSERT_TRUE(usnstate::Save(opt_.StateDir, vol, stored.JournalID, next, roots).ok());
  };
  struct Case {
    std::string name;
    std::function<void()> arrange, undo;
    std::string warning;  // empty: resumed
  };
  const int64_t next = sim_->NextUSN();
  const Case cases[] = {
      {"one past the next USN is accepted", [&] { record(next + 1, {root_}); }, [] {}, ""},
      {"roots differ", [&] { record(stored.NextUSN, {root_ + R"(\docs)"}); }, [] {},
       "USN resume refused: the roots recorded for " + vol + " differ"},
      {"two past the next USN", [&] { record(next + 2, {root_}); }, [] {},
       "USN resume refused: the recorded position " + std::to_string(next + 2) + " of " + vol +
           " is outside the journal (" + std::to_string(sim_->FirstUSN()) + " to " + std::to_string(next) + ")"},
      {"below the first USN", [&] { record(sim_->FirstUSN() - 8, {root_}); }, [] {},
       "USN resume refused: the recorded position " + std::to_string(sim_->FirstUSN() - 8) + " of " + vol +
           " is outside the journal (" + std::to_string(sim_->FirstUSN()) + " to " + std::to_string(next) + ")"},
      {"volume cannot be opened", [&] { sim_->FailOpen(platform::kErrorAccessDenied); }, [&] { sim_->FailOpen(0); },
       "USN resume refused: open \\\\.\\" + vol + " (administrator rights are required for USN): access is denied"},
      {"journal replaced", [&] { sim_->Recreate(); }, [] {},
       "USN resume refused: the change journal of " + vol + " was replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restoreState();
    c.arrange();
    {
      InProcess s(opt_);
      ASSERT_NE(s.call("status"), nullptr);
      if (c.warning.empty()) {
        EXPECT_TRUE(s.eventually([&] { return s.logged("resumed the USN change journal"); }));
        EXPECT_TRUE(s.warnings().empty());
      } else {
        // The watcher starts, with the catch-up round a start without a
        // journal needs.
        EXPECT_TRUE(s.eventually([&] { return s.call("status")["catchUp"] != ""; }));
        EXPECT_FALSE(s.logged("resumed the USN change journal"));
        EXPECT_EQ(s.warnings(), std::vector<std::string>{c.warning});
        EXPECT_EQ(s.call("status")["usnActive"], false);
      }
    }
    c.undo();
    EXPECT_EQ(sim_->OpenHandles(), 0);
  }
}

}  // namespace
}  // namespace trawld::server
