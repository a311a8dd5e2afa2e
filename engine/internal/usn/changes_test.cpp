/*
 * Checks ApplyChanges, both alone and at the end of the whole chain. The fixture tests hand-write
 * records, seed the FRN-to-path map and the index, apply the batch once and compare the index's
 * entries, and mostly the map too, with what should remain. The last test gets its records from a
 * simulated NTFS volume instead: it enumerates the volume, builds index and map from that, changes
 * the volume, and replays the journal. Map and index have to start out in agreement, because
 * records are placed through the map alone and the index is edited by the resulting paths.
 */
#include "usn/changes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "index_entries.h"
#include "ntfs_sim.h"

namespace trawld::usn {
namespace {

// Record number 5 with sequence number 5 above bit 48. The fixture maps the root under the bare 5,
// so a record with this parent is placed only through ParentPath's fallback for root FRNs.
constexpr uint64_t kRoot = (uint64_t{5} << 48) | 5;

// The default attributes lack the directory bit, so a record counts as a file unless
// kAttrDirectory is passed; for removals that decides between RemovePath and a held-back tree
// removal.
Record change(uint64_t frn, uint64_t parent, int64_t usn, uint32_t reason, std::string name, uint32_t attrs = 0x20) {
  return Record{frn, parent, usn, 0, reason, attrs, std::move(name)};
}

class ApplyChangesTest : public testing::Test {
 protected:
  ApplyChangesTest() { ix_.AddRoot("C:\\"); }
  index::Index ix_{platform::PathStyle::Windows};
  ChangePaths paths_{{5, "C:\\"}};  // as PathsFromRecords maps the root
};

// Follows FRN 17 through its life: C:\docs\a.txt at 300, unmapped at 400, C:\b.txt at 500. The
// create at 300 can be placed only because docs (FRN 16) was mapped at 100.
TEST_F(ApplyChangesTest, CreateRenameDeleteInUSNOrder) {
  std::vector<Record> recs = {
      // Out of order on purpose: applied by USN.
      change(17, 16, 300, kReasonFileCreate, "a.txt"),
      change(16, kRoot, 100, kReasonFileCreate, "docs", kAttrDirectory),
      change(17, 16, 400, kReasonRenameOldName, "a.txt"),
      change(17, kRoot, 500, kReasonRenameNewName, "b.txt"),
      change(18, 16, 600, kReasonFileCreate | kReasonClose, "c.txt"),
      change(18, 16, 700, kReasonDataOverwrite, "c.txt"),
      change(19, 404, 800, kReasonFileCreate, "lost.txt"),  // parent unknown
      change(0, 16, 900, kReasonFileCreate, "no-frn"),
      change(20, 16, 1000, kReasonFileCreate, ""),
  };
  ApplyChanges(recs, paths_, ix_, {}, {});
  // The sort is done in the caller's own vector, so the order is visible here after the call.
  EXPECT_TRUE(std::is_sorted(recs.begin(), recs.end(), [](auto& a, auto& b) { return a.USN < b.USN; }));
  // The bool tells whether the entry is a directory. The root itself is not listed.
  const std::vector<std::pair<std::string, bool>> want = {
      {R"(C:\b.txt)", false}, {R"(C:\docs)", true}, {R"(C:\docs\c.txt)", false}};
  EXPECT_EQ(testutil::IndexEntries(ix_), want);
  EXPECT_EQ(paths_.at(17), R"(C:\b.txt)");
  EXPECT_EQ(paths_.count(19), 0u);
}

TEST_F(ApplyChangesTest, DeletionsUseTheKnownPath) {
  paths_[16] = R"(C:\old)";
  ix_.AddPathFRN(R"(C:\old)", {0, 0, index::kModeDir | 0755}, 16);
  // FRN 17 is deliberately not in the map: the entry has to go because its path lies below C:\old,
  // not through a record of its own.
  ix_.AddPathFRN(R"(C:\old\x)", {}, 17);
  // Size and time start out nonzero so that the reset to 0 by the creation below can be seen.
  ix_.AddPathFRN(R"(C:\keep)", {5, 7, 0644}, 18);
  paths_[18] = R"(C:\keep)";
  std::vector<Record> recs = {
      // The record's own name says otherwise: the map wins.
      change(16, kRoot, 10, kReasonFileDelete | kReasonClose, "elsewhere", kAttrDirectory),
      // A creation for a path that exists updates it: size and time to 0.
      change(18, kRoot, 20, kReasonFileCreate, "keep"),
      // Deletion is tested first.
      change(19, kRoot, 30, kReasonFileCreate | kReasonFileDelete, "both"),
  };
  ApplyChanges(recs, paths_, ix_, {}, {});
  const std::vector<std::pair<std::string, bool>> want = {{R"(C:\keep)", false}};
  EXPECT_EQ(testutil::IndexEntries(ix_), want);
  EXPECT_EQ(paths_.count(16), 0u);
  const auto [id, ok] = ix_.Lookup(R"(C:\keep)");
  ASSERT_TRUE(ok);
  const auto page = ix_.DumpPageFrom(id, 1, 0);
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0].Size, 0);
  EXPECT_EQ(page.entries[0].Mtime, 0);
}

// A directory removed and made again in one batch: the old tree goes
// before the new one comes, whatever is held back to remove at once.
TEST_F(ApplyChangesTest, ATreeRemovedAndMadeAgain) {
  paths_[16] = R"(C:\d)";
  paths_[17] = R"(C:\d\sub)";
  paths_[30] = R"(C:\e)";
  ix_.AddPathFRN(R"(C:\d)", {0, 0, index::kModeDir | 0755}, 16);
  ix_.AddPathFRN(R"(C:\d\sub)", {0, 0, index::kModeDir | 0755}, 17);
  ix_.AddPathFRN(R"(C:\d\sub\old.txt)", {}, 18);
  ix_.AddPathFRN(R"(C:\e)", {0, 0, index::kModeDir | 0755}, 30);
  ix_.AddPathFRN(R"(C:\e\x)", {}, 31);
  // The child's deletion comes first because its record is placed through its parent, FRN 16,
  // which leaves the map with the next record. Both removals are held until record 3 adds the new
  // C:\d; run any later, they would take the new tree with them. No addition follows the last
  // record, so C:\e goes only in the final flush after the loop.
  std::vector<Record> recs = {
      change(17, 16, 1, kReasonFileDelete, "sub", kAttrDirectory),
      change(16, kRoot, 2, kReasonFileDelete, "d", kAttrDirectory),
      change(40, kRoot, 3, kReasonFileCreate, "d", kAttrDirectory),
      change(41, 40, 4, kReasonFileCreate, "sub", kAttrDirectory),
      change(42, 41, 5, kReasonFileCreate, "new.txt"),
      change(30, kRoot, 6, kReasonRenameOldName, "e", kAttrDirectory),
  };
  ApplyChanges(recs, paths_, ix_, {}, {});
  const std::vector<std::pair<std::string, bool>> want = {
      {R"(C:\d)", true}, {R"(C:\d\sub)", true}, {R"(C:\d\sub\new.txt)", false}};
  EXPECT_EQ(testutil::IndexEntries(ix_), want);
}

TEST_F(ApplyChangesTest, RootsAndExclusions) {
  paths_[16] = R"(C:\src)";
  paths_[17] = R"(C:\other)";
  std::vector<Record> recs = {
      change(20, 16, 1, kReasonFileCreate, "main.c"),
      change(21, 17, 2, kReasonFileCreate, "x.txt"),  // outside the roots
      change(22, 16, 3, kReasonFileCreate, "build", kAttrDirectory),  // excluded
  };
  ApplyChanges(recs, paths_, ix_, {"build"}, {R"(C:\src)"});
  const std::vector<std::pair<std::string, bool>> want = {{R"(C:\src\main.c)", false}};
  EXPECT_EQ(testutil::IndexEntries(ix_), want);
  // A creation that is filtered out is not mapped either, so later records naming FRN 22 as their
  // parent would be skipped as having an unknown parent.
  EXPECT_EQ(paths_.count(21), 0u);
  EXPECT_EQ(paths_.count(22), 0u);
}

// Enumerate a simulated volume into an index, change the volume, apply the
// journal: the index holds exactly the volume's tree.
TEST(ChangesEndToEndTest, TheIndexFollowsTheVolume) {
  auto sim = std::make_shared<testutil::NtfsSim>();
  const uint64_t users = sim->AddPath(R"(C:\Users)", kAttrDirectory);
  const uint64_t me = sim->AddPath(R"(C:\Users\me)", kAttrDirectory);
  const uint64_t docs = sim->AddPath(R"(C:\Users\me\docs)", kAttrDirectory);
  sim->AddPath(R"(C:\Users\me\docs\report.txt)");
  const uint64_t old = sim->AddPath(R"(C:\Users\me\old)", kAttrDirectory);
  sim->AddPath(R"(C:\Users\me\old\a\b\c.txt)");
  sim->AddPath(R"(C:\Users\me\.hidden)", kAttrHidden);
  sim->AddPath(R"(C:\Users\me\node_modules\x.js)");
  (void)users;

  base::Result<Volume> v = OpenVolume("C:", sim);
  ASSERT_TRUE(v.has_value());
  // The journal position is taken before the enumeration and the later read starts from its
  // NextUSN, so changes made from here on are replayed.
  const Journal j = *v->Journal();
  std::vector<Record> enumerated;
  ASSERT_TRUE(v->Enumerate(j, [&](const Record& r) {
                 enumerated.push_back(r);
                 return true;
               }).second.ok());
  const std::vector<std::string> roots = {R"(C:\Users\me)"};
  const std::vector<std::string> excludes = {"node_modules"};
  index::Index ix(platform::PathStyle::Windows);
  ix.AddRoot(roots[0]);
  auto [items, counts] = BuildItems(enumerated, sim->RootPath(), roots, excludes);
  ix.AddBatch(items);
  // Unlike the items, the map is built without roots or exclusions. It therefore knows
  // node_modules and the volume root, and the records for y.js and outside.txt are placed first
  // and then turned away by the filters.
  ChangePaths paths = PathsFromRecords(enumerated, sim->RootPath());

  const uint64_t pics = sim->Create(me, "pics", kAttrDirectory);
  const uint64_t photo = sim->Create(pics, "photo.jpg");
  sim->Rename(photo, pics, "holiday.jpg");  // within a directory
  const uint64_t report = sim->Find(R"(C:\Users\me\docs\report.txt)");
  // The old and new names carry different parents but one FRN, so the old path leaves the index
  // before the new one is mapped.
  sim->Rename(report, me, "report-final.txt");  // across directories
  sim->Delete(old);                            // a whole tree
  const uint64_t nm = sim->Find(R"(C:\Users\me\node_modules)");
  sim->Create(nm, "y.js");  // under an excluded directory
  sim->Overwrite(sim->Create(docs, "notes.md"));
  sim->Create(sim->Root(), "outside.txt");  // outside the root

  std::vector<Record> changes;
  ASSERT_TRUE(v->ReadJournal(j, j.NextUSN, [&](const Record& r) {
                 changes.push_back(r);
                 return true;
               }).second.ok());
  ApplyChanges(changes, paths, ix, excludes, roots);

  // The expected list comes from the volume's final state, filtered by the same rules as the
  // index. The comparison is element by element, so order counts as well.
  std::vector<std::pair<std::string, bool>> want;
  for (auto& [p, dir] : sim->Paths()) {
    if (Within(p, roots[0]) && p != roots[0] && !excludedPath(p, excludes)) want.emplace_back(p, dir);
  }
  EXPECT_EQ(testutil::IndexEntries(ix), want);
  EXPECT_EQ(paths.at(photo), R"(C:\Users\me\pics\holiday.jpg)");
}

}  // namespace
}  // namespace trawld::usn
