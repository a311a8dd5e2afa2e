/*
 * Runs Probe against a simulated volume and checks ProbeText against literal output. The fixture
 * builds the same small tree for each of its tests, and the expected figures are counted from it
 * by hand. Failures are injected through the simulator, whose open-handle count shows whether
 * Probe gave its handle back.
 */
#include "usn/probe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ntfs_sim.h"

namespace trawld::usn {
namespace {

class ProbeTest : public testing::Test {
 protected:
  // Makes 22 file records: the root, Users, Me, 12 files, Windows, system.dll, the orphan and 4
  // new files. The journal tests find only the Create calls in the journal.
  ProbeTest() {
    const uint64_t users = sim_->AddPath(R"(C:\Users)", kAttrDirectory);
    const uint64_t me = sim_->Add(users, "Me", kAttrDirectory);
    for (int i = 0; i < 12; ++i) sim_->Add(me, "f" + std::to_string(i));
    sim_->AddPath(R"(C:\Windows\system.dll)");
    sim_->AddOrphan("lost");
    for (int i = 0; i < 4; ++i) sim_->Create(sim_->Root(), "new" + std::to_string(i));
  }
  // Initialised before the constructor's body runs, so the body can use it although it is declared
  // below.
  std::shared_ptr<testutil::NtfsSim> sim_ = std::make_shared<testutil::NtfsSim>();
};

TEST_F(ProbeTest, EnumerationFigures) {
  ProbeResult r;
  // The root is spelled in lower case while the tree has Users\Me, so the 13 entries counted below
  // show that the match disregards case.
  ASSERT_TRUE(Probe(sim_, "c:", R"(C:\users\me)", 3, true, 0, &r).ok());
  EXPECT_EQ(r.Volume, R"(\\.\c:)");
  EXPECT_EQ(r.Root, R"(C:\users\me)");
  EXPECT_EQ(r.Journal.ID, sim_->JournalID());
  EXPECT_EQ(r.Records, 1 + 2 + 12 + 2 + 1 + 4);  // root, Users\Me, files, Windows\system.dll, orphan, new
  EXPECT_EQ(r.TreeNodes, r.Records);
  EXPECT_EQ(r.Unresolved, 1);
  EXPECT_EQ(r.Resolved, r.Records - 1);
  EXPECT_EQ(r.UnderRoot, 13);  // Me itself and its files
  EXPECT_EQ(r.Dirs, 1);
  EXPECT_EQ(r.Files, 12);
  EXPECT_EQ(r.Samples.size(), 3u);
  EXPECT_EQ(r.AnySamples.size(), 5u);
  // The volume's own root resolves first, spelled with the drive letter as the caller gave it.
  EXPECT_EQ(r.AnySamples[0], "c:\\");
  EXPECT_FALSE(r.Truncated);
  EXPECT_EQ(r.JournalRead, 0);
  EXPECT_TRUE(r.JournalList.empty());

  ProbeResult all;
  // An empty root puts all 21 resolvable paths below C:\, more than enough to show the cut at 10.
  ASSERT_TRUE(Probe(sim_, "C:", "", -1, true, 0, &all).ok());
  EXPECT_EQ(all.Root, "C:\\");
  EXPECT_EQ(all.Samples.size(), 10u);  // a negative limit means 10
  ProbeResult none;
  ASSERT_TRUE(Probe(sim_, "C:", "", 0, true, 0, &none).ok());
  EXPECT_TRUE(none.Samples.empty());
  EXPECT_EQ(sim_->OpenHandles(), 0);
}

TEST_F(ProbeTest, JournalListingReadsToTheEnd) {
  ProbeResult r;
  ASSERT_TRUE(Probe(sim_, "C:", "", 10, false, 3, &r).ok());
  // All 8 records of the 4 creations are counted although only 3 are listed.
  EXPECT_EQ(r.JournalRead, 8);  // two records per creation
  ASSERT_EQ(r.JournalList.size(), 3u);
  const uint64_t first = sim_->Find(R"(C:\new0)");
  EXPECT_EQ(r.JournalList[0], "new0  reason=0x100 frn=" + std::to_string(first) + " usn=" +
                                  std::to_string(sim_->FirstUSN()));
  EXPECT_EQ(r.Records, 0);
  EXPECT_GE(r.ElapsedMS, 0);
  base::JsonWriter w(2);
  WriteJSON(w, r);
  EXPECT_NE(w.str().find("\"samples\": null"), std::string::npos) << w.str();
  EXPECT_NE(w.str().find("\"journalSamples\": [\n"), std::string::npos) << w.str();
}

TEST(ProbeTextTest, Lines) {
  ProbeResult r;
  r.Volume = R"(\\.\C:)";
  r.Root = R"(C:\Users)";
  r.Journal = Journal{0x1d9abc, 100, 5000, 90, 0, 0, 0};
  r.Records = 4000000;
  r.Truncated = true;
  r.TreeNodes = 3999990;
  r.Resolved = 3999000;
  r.Unresolved = 1000;
  r.AnySamples = {"C:\\", R"(C:\x)"};
  r.UnderRoot = 12;
  r.Files = 10;
  r.Dirs = 2;
  r.Samples = {R"(C:\Users\a)"};
  r.ElapsedMS = 2000;
  r.RecordsPerS = 2000000;
  r.JournalRead = 7;
  r.JournalList = {"a.txt  reason=0x100 frn=16 usn=100"};
  // The result is fully filled in, yet only the three volume lines appear: the arguments choose
  // the sections, not the data.
  EXPECT_EQ(ProbeText(r, 0, false),
            "volume      \\\\.\\C:\n"
            "journal id  1d9abc\n"
            "journal usn first=100 next=5000 lowest-valid=90\n");
  EXPECT_EQ(ProbeText(r, 1, true),
            "volume      \\\\.\\C:\n"
            "journal id  1d9abc\n"
            "journal usn first=100 next=5000 lowest-valid=90\n"
            "journal     7 record(s) read\n"
            "  a.txt  reason=0x100 frn=16 usn=100\n"
            "enumerated  4000000 records in 2000 ms (2000000/s) [truncated]\n"
            "tree        3999990 nodes, 3999000 paths resolved, 1000 unresolved\n"
            "  any: C:\\\n"
            "  any: C:\\x\n"
            "under root  12 entries (10 files, 2 dirs) below C:\\Users\n"
            "  C:\\Users\\a\n");
}

TEST_F(ProbeTest, ErrorsLeaveTheVolumeClosed) {
  ProbeResult r;
  sim_->FailOpen(platform::kErrorAccessDenied);
  EXPECT_EQ(Probe(sim_, "C:", "", 10, true, 0, &r).message(),
            R"(open \\.\C: (administrator rights are required for USN): access is denied)");
  // Volume is set only after the open and the journal query have succeeded.
  EXPECT_EQ(r.Volume, "");
  sim_->FailOpen(0);
  sim_->FailControl(kFsctlEnumUSNData, platform::kErrorAccessDenied);
  // The listing runs before the enumeration, so its count is already stored when the enumeration
  // fails.
  EXPECT_EQ(Probe(sim_, "C:", "", 10, true, 2, &r).message(), "enumerate MFT: access is denied");
  EXPECT_EQ(r.JournalRead, 8);  // what was found before the error stays
  EXPECT_EQ(sim_->OpenHandles(), 0);
}

}  // namespace
}  // namespace trawld::usn
