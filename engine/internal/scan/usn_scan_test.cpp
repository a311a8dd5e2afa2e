/*
 * Runs tryUSNScan against simulated NTFS volumes and compares the index it fills with what the
 * volumes themselves list. The fixture puts two volumes behind one device and collects the states
 * and warnings the scan and its journal followers report, under a mutex because followers run on
 * other threads. A test sets up the volumes, scans, and then either checks the result at once or
 * changes a volume and polls until a follower has caught up. The last test needs no volume: it
 * calls the exclusion filters directly with hand-made items and records.
 */
#include "scan/usn_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "index/index.h"
#include "index_entries.h"
#include "ntfs_sim.h"
#include "scan/excl.h"

namespace trawld::scan {
namespace {

// Several simulated volumes behind one device, each by its drive letter.
class volumes final : public platform::VolumeDevice {
 public:
  std::shared_ptr<testutil::NtfsSim> add(const std::string& drive) {
    auto sim = std::make_shared<testutil::NtfsSim>(drive);
    sims_.push_back(sim);
    return sim;
  }
  // Asks the volumes in turn and packs the index of the one that answers into the low byte of the
  // handle, so Control and Close can find it again without a table. Handle 3 of the second volume
  // becomes 3 * 256 + 1 = 769; 769 & 0xFF gives 1 and 769 >> 8 gives 3. One byte leaves room for
  // 256 volumes.
  base::Result<Handle> Open(const std::string& path) override {
    for (size_t i = 0; i < sims_.size(); ++i) {
      base::Result<Handle> h = sims_[i]->Open(path);
      if (h) return (*h << 8) | i;
      // Not found means the path belongs to another volume, so the search goes on. Another error,
      // such as access denied, comes from the right volume and must reach the scan unchanged.
      if (!h.error().HasCode(testutil::NtfsSim::kErrorFileNotFound)) return h.error();
    }
    return base::Error::System("the system cannot find the file specified", testutil::NtfsSim::kErrorFileNotFound);
  }
  base::Error Control(Handle h, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                      uint32_t* returned) override {
    return sims_[h & 0xFF]->Control(h >> 8, code, in, out, returned);
  }
  void Close(Handle h) override { sims_[h & 0xFF]->Close(h >> 8); }

 private:
  std::vector<std::shared_ptr<testutil::NtfsSim>> sims_;
};

// What the simulated volumes hold below `roots`, less what the patterns
// exclude by name.
std::vector<std::pair<std::string, bool>> expected(const std::vector<std::shared_ptr<testutil::NtfsSim>>& sims,
                                                   const std::vector<std::string>& roots,
                                                   const std::vector<std::string>& excludes) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& sim : sims) {
    for (auto& [p, dir] : sim->Paths()) {
      // The roots themselves are left out, so the list holds what lies below them and can be
      // compared with testutil::IndexEntries.
      bool isRoot = false;
      for (const auto& r : roots) isRoot = isRoot || p == r;
      if (!isRoot && usn::withinAny(p, roots) && !usn::excludedPath(p, excludes)) out.emplace_back(p, dir);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

class USNScanTest : public testing::Test {
 protected:
  // Three things on C: match the exclusions (build, build\out.o and skip.tmp), and C:\elsewhere
  // lies outside the roots the tests scan. The counts in the tests depend on this tree.
  USNScanTest() {
    c_ = dev_->add("C:");
    d_ = dev_->add("D:");
    c_->AddPath(R"(C:\a\one.txt)");
    c_->AddPath(R"(C:\a\sub\two.txt)");
    c_->AddPath(R"(C:\a\build\out.o)");
    c_->AddPath(R"(C:\a\skip.tmp)");
    c_->AddPath(R"(C:\b\three.txt)");
    c_->AddPath(R"(C:\elsewhere\x.txt)");
    d_->AddPath(R"(D:\c\four.txt)");
    opts_.Volumes = dev_;
    opts_.Excludes = {"build", "*.tmp"};
    opts_.OnUSNState = [this](const USNState& s) {
      std::lock_guard<std::mutex> lock(mu_);
      states_.push_back(s);
    };
    opts_.Warn = [this](const base::Error& e) {
      std::lock_guard<std::mutex> lock(mu_);
      warnings_.push_back(e.message());
    };
  }
  // Followers call the lambdas above, which use mu_, states_ and warnings_. They have to be joined
  // here, before those members are destroyed.
  ~USNScanTest() override {
    ctx_->Cancel();
    followers_->Join();
  }

  usnAttempt scan(const std::vector<std::string>& roots) {
    return tryUSNScan(*ctx_, ix_, roots, NewExcluder(opts_.Excludes, true), opts_);
  }
  std::vector<USNState> states() {
    std::lock_guard<std::mutex> lock(mu_);
    return states_;
  }
  // Waits up to 10 s for `done`.
  template <typename F>
  bool eventually(F done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  std::shared_ptr<volumes> dev_ = std::make_shared<volumes>();
  std::shared_ptr<testutil::NtfsSim> c_, d_;
  index::Index ix_{platform::PathStyle::Windows};
  base::ContextPtr ctx_ = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<JournalFollowers> followers_ = std::make_shared<JournalFollowers>();
  Options opts_;
  std::mutex mu_;
  std::vector<USNState> states_;
  std::vector<std::string> warnings_;
};

TEST_F(USNScanTest, VolumesAreEnumeratedOnceEachIntoTheIndex) {
  const std::vector<std::string> roots = {R"(C:\a)", R"(C:\b)", R"(D:\c)"};
  const int64_t cNext = c_->NextUSN();
  usnAttempt a = scan(roots);
  ASSERT_TRUE(a.done) << a.err.message();
  EXPECT_TRUE(a.err.ok());
  EXPECT_EQ(testutil::IndexEntries(ix_), expected({c_, d_}, roots, {"build", "*.tmp"}));
  // C: holds two of the three roots and is still queried once, because roots are grouped by
  // volume.
  EXPECT_EQ(c_->Calls(usn::kFsctlQueryUSNJournal), 1);
  EXPECT_EQ(d_->Calls(usn::kFsctlQueryUSNJournal), 1);
  // Kept are a, one.txt, sub, two.txt, b, three.txt, c and four.txt: 4 files and 4 directories, 8
  // entries. C:\elsewhere is outside the roots and does not count as skipped.
  EXPECT_EQ(a.stats.Roots, 3);
  EXPECT_TRUE(a.stats.USN);
  EXPECT_EQ(a.stats.Workers, 0);
  EXPECT_EQ(a.stats.Errors, 0);
  // The roots' own records come with the enumeration; their registration
  // adds none.
  EXPECT_EQ(a.stats.Entries, 8);
  EXPECT_EQ(a.stats.Files, 4);
  EXPECT_EQ(a.stats.Dirs, 4);
  EXPECT_EQ(a.stats.Skipped, 3);  // build, build\out.o, skip.tmp
  EXPECT_GT(a.stats.Took, 0);
  EXPECT_EQ(ix_.Roots(), roots);
  const std::vector<USNState> want = {{"C:", c_->JournalID(), cNext, {R"(C:\a)", R"(C:\b)"}},
                                      {"D:", d_->JournalID(), d_->NextUSN(), {R"(D:\c)"}}};
  EXPECT_EQ(states(), want);
  // No followers without a group to run them in; the volumes are closed.
  EXPECT_EQ(c_->OpenHandles(), 0);
  EXPECT_EQ(d_->OpenHandles(), 0);
}

TEST_F(USNScanTest, FailuresLeaveNothingOpen) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string err;
  };
  // Each case breaks one step of the scan, in the order the steps run: naming the volume, opening
  // it, querying the journal, enumerating, and judging the number of records. The scan must then
  // report that it is not done, with the exact message and no handle left open.
  const Case cases[] = {
      {"no volume name", [] {}, "USN needs a DOS volume path"},
      {"cannot open", [&] { c_->FailOpen(platform::kErrorAccessDenied); },
       R"(open \\.\C: (administrator rights are required for USN): access is denied)"},
      {"no journal", [&] { c_->FailControl(usn::kFsctlQueryUSNJournal, platform::kErrorJournalNotActive); },
       "query USN journal: the volume change journal is not active"},
      {"enumeration fails", [&] { c_->FailControl(usn::kFsctlEnumUSNData, platform::kErrorAccessDenied); },
       "enumerate MFT: access is denied"},
      {"no records", [&] { c_->FailControl(usn::kFsctlEnumUSNData, platform::kErrorHandleEOF); },
       "USN enumeration produced too many or no records"},
  };
  for (const Case& c : cases) {
    c.arrange();
    const std::vector<std::string> roots =
        std::string(c.name) == "no volume name" ? std::vector<std::string>{R"(C:\a)", R"(\rel)"}
                                                : std::vector<std::string>{R"(C:\a)"};
    usnAttempt a = scan(roots);
    EXPECT_FALSE(a.done) << c.name;
    EXPECT_EQ(a.err.message(), c.err) << c.name;
    EXPECT_EQ(c_->OpenHandles(), 0) << c.name;
    // Clears the injected failures so that the next case meets just its own.
    c_->FailOpen(0);
    c_->FailControl(0, 0, 0);
  }
  // The last three cases get as far as the query; a failed open stops before it.
  EXPECT_EQ(c_->Calls(usn::kFsctlQueryUSNJournal), 3);  // nothing was opened for the root without a volume
}

TEST_F(USNScanTest, FollowersApplyTheJournalUntilCancelled) {
  opts_.Followers = followers_;
  const std::vector<std::string> roots = {R"(C:\a)"};
  ASSERT_TRUE(scan(roots).done);
  EXPECT_EQ(followers_->Started(), 1);
  EXPECT_EQ(c_->OpenHandles(), 1);

  const uint64_t sub = c_->Find(R"(C:\a\sub)");
  c_->Create(sub, "new.txt");
  c_->Create(c_->Find(R"(C:\a\build)"), "ignored.o");
  c_->Rename(c_->Find(R"(C:\a\one.txt)"), sub, "moved.txt");
  // One past the last record, the rename's close (80 bytes: "moved.txt").
  const int64_t next = c_->NextUSN() - 80 + 1;
  // Polls may fall between the three changes, so a second state alone is not enough; its NextUSN
  // must also have passed the rename. The index is read right after, so a follower has to apply
  // its edits before it reports the state.
  ASSERT_TRUE(eventually([&] { return states().size() >= 2 && states().back().NextUSN == next; }));
  EXPECT_EQ(testutil::IndexEntries(ix_), expected({c_}, roots, {"build", "*.tmp"}));
  EXPECT_EQ(states().back(), (USNState{"C:", c_->JournalID(), next, roots}));

  // A journal that fails ends its follower with a warning.
  c_->Deactivate();
  // The warning is checked as soon as the handle count is 0, so a follower must warn before it
  // closes its volume.
  ASSERT_TRUE(eventually([&] { return c_->OpenHandles() == 0; }));
  {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(warnings_, std::vector<std::string>{"read USN journal: the volume change journal is not active"});
  }
  ctx_->Cancel();
  followers_->Join();
}

TEST_F(USNScanTest, CancellingEndsFollowersAndClosesVolumes) {
  opts_.Followers = followers_;
  ASSERT_TRUE(scan({R"(C:\a)", R"(D:\c)"}).done);
  EXPECT_EQ(c_->OpenHandles() + d_->OpenHandles(), 2);
  ctx_->Cancel();
  followers_->Join();
  EXPECT_EQ(c_->OpenHandles() + d_->OpenHandles(), 0);
  // A cancelled scan enumerates nothing more and says it is done.
  usnAttempt a = scan({R"(C:\a)"});
  EXPECT_TRUE(a.done);
  EXPECT_EQ(a.stats.Entries, 0);
}

TEST_F(USNScanTest, ABurstIsAppliedInSlicesPerPoll) {
  opts_.Followers = followers_;
  ASSERT_TRUE(scan({R"(C:\a)"}).done);
  const uint64_t f = c_->Find(R"(C:\a\one.txt)");
  // The records start where the scan's state left off, 80 bytes apart. A poll takes 20,000 of
  // them: the first ends at record 19,999, which starts at 19,999 * 80 = 1,599,920, and the next
  // poll starts one past that. The third poll gets the remaining 10,000.
  for (int i = 0; i < 50000; ++i) c_->Touch(f, usn::kReasonDataExtend);
  const int64_t next = c_->NextUSN();
  ASSERT_TRUE(eventually([&] { return states().size() >= 4; }));
  const std::vector<USNState> s = states();
  ASSERT_EQ(s.size(), 4u);  // the scan's, then one per poll
  // Every record is 80 bytes (60 and the name "one.txt", rounded up to 8);
  // each poll goes on from one past the last record it read.
  EXPECT_EQ(s[1].NextUSN, s[0].NextUSN + 19999 * 80 + 1);
  EXPECT_EQ(s[2].NextUSN, s[0].NextUSN + 39999 * 80 + 1);
  EXPECT_EQ(s[3].NextUSN, next - 80 + 1);
}

TEST(USNFilterTest, ItemsAndRecords) {
  const auto ex = NewExcluder({"*.tmp", "C:/a/deep/**"}, true);
  // The counts start as if all four items had been added: 4 entries, 3 files, 1 directory. The
  // filter moves y.tmp and the directory d.tmp over to Excluded, which leaves 2 files and no
  // directory.
  usn::BuildCounts c{4, 3, 1, 0};
  std::vector<index::AddItem> items = {
      {R"(C:\a\x.txt)", {}, 1}, {R"(C:\a\y.tmp)", {}, 2}, {R"(C:\a\z.txt)", {}, 3},
      {R"(C:\a\d.tmp)", {0, 0, index::kModeDir | 0755}, 4}};
  auto kept = filterUSNItems(items, ex.get(), &c);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].Path, R"(C:\a\z.txt)");
  EXPECT_EQ(c.Entries, 2);
  EXPECT_EQ(c.Files, 2);
  EXPECT_EQ(c.Dirs, 0);
  EXPECT_EQ(c.Excluded, 2);
  // Without an excluder all items pass. That there are still four shows the first call left the
  // caller's vector intact.
  EXPECT_EQ(filterUSNItems(items, nullptr, &c).size(), 4u);

  const usn::ChangePaths paths = {{5, "C:\\"}, {16, R"(C:\a)"}};
  // An NTFS file reference carries a sequence number in its upper 16 bits, while the paths are
  // keyed by the plain record number 5. top.tmp is dropped only if the filter strips those bits
  // before it looks up the parent.
  const uint64_t root = (uint64_t{5} << 48) | 5;
  std::vector<usn::Record> recs = {
      {1, 16, 1, 0, 0, 0x20, "keep.txt"}, {2, 16, 2, 0, 0, 0x20, "drop.tmp"}, {3, 99, 3, 0, 0, 0x20, "who.tmp"},
      {4, 16, 4, 0, 0, 0x20, ""},         {5, root, 5, 0, 0, 0x20, "top.tmp"},
  };
  auto r = filterUSNRecords(recs, paths, ex.get());
  std::vector<std::string> names;
  for (const auto& x : r) names.push_back(x.Name);
  // A record is dropped only when its full path is known to be excluded. who.tmp stays because
  // parent 99 has no path, and the record with an empty name stays too.
  EXPECT_EQ(names, (std::vector<std::string>{"keep.txt", "who.tmp", ""}));
}

}  // namespace
}  // namespace trawld::scan
