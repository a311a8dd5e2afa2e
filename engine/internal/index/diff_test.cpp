#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "index/index.h"

namespace trawld::index {
namespace {

const FileInfo kDir{0, 1'000'000'000, kModeDir | 0755};
const FileInfo kFile{42, 2'000'000'000, 0644};

// Every live path of an index.
std::set<std::string> paths(const Index& ix) {
  std::set<std::string> out;
  for (int64_t next = 0;;) {
    const DumpPage page = ix.DumpPageFrom(next, 1000, 0);
    for (const DumpEntry& e : page.entries) out.insert(e.Path);
    if (page.done) return out;
    next = page.next;
  }
}

// /r with directories d0..d<dirs-1>, each holding `files` files.
void fill(Index& ix, int dirs, int files, const std::string& root = "/r") {
  ix.AddRoot(root);
  ix.AddPath(root, kDir);
  for (int d = 0; d < dirs; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    ix.AddPath(dir, kDir);
    for (int f = 0; f < files; ++f) ix.AddPath(dir + "/file-with-a-longish-name-" + std::to_string(f), kFile);
  }
}

TEST(CompactTest, NothingDeletedChangesNothing) {
  Index ix(PathStyle::Posix);
  fill(ix, 2, 3);
  const uint64_t gen = ix.Generation();
  ix.Compact();
  EXPECT_EQ(ix.Generation(), gen);
}

TEST(CompactTest, OrphansBecomeAnchorsWithTheirFullPaths) {
  for (PathStyle style : {PathStyle::Posix, PathStyle::Windows}) {
    const std::string root = style == PathStyle::Posix ? "/r" : "C:\\r";
    const char sep = style == PathStyle::Posix ? '/' : '\\';
    Index ix(style);
    ix.AddRoot(root);
    ix.AddPath(root, kDir);
    const std::string dir = root + sep + "dir";
    ix.AddPath(dir, kDir);
    ix.AddPath(dir + sep + "a.txt", kFile);
    ix.AddPath(dir + sep + "sub", kDir);
    ix.AddPath(dir + sep + "sub" + sep + "b.txt", kFile);
    ASSERT_TRUE(ix.RemovePath(dir));  // only the directory's own record
    const std::set<std::string> before = paths(ix);
    const uint64_t gen = ix.Generation();
    ix.Compact();
    EXPECT_GT(ix.Generation(), gen);
    EXPECT_EQ(paths(ix), before);
    EXPECT_EQ(ix.Stats().Deleted, 0);
    const auto [id, found] = ix.Lookup(dir + sep + "a.txt");
    ASSERT_TRUE(found);
    base::ReaderLock lock(ix.mu());
    EXPECT_EQ(ix.recLocked(id).Parent, -1);
    EXPECT_EQ(ix.nameLocked(id), dir + sep + "a.txt");
    EXPECT_EQ(ix.pathLocked(ix.Lookup(dir + sep + "sub" + sep + "b.txt").first), dir + sep + "sub" + sep + "b.txt");
  }
}

TEST(CompactTest, ArenaIsRebuiltOnlyWhenManyNamesAreDead) {
  // Ten directories of ten files; deleting files (never directories) leaves
  // no orphan, so only the share of dead name bytes decides.
  struct Case {
    int deleteDirs;  // whose files are all deleted
    bool newArena;
  } cases[] = {{1, false}, {3, true}};
  for (const Case& c : cases) {
    Index ix(PathStyle::Posix);
    fill(ix, 10, 10);
    for (int d = 0; d < c.deleteDirs; ++d) {
      for (int f = 0; f < 10; ++f) {
        ASSERT_TRUE(ix.RemovePath("/r/d" + std::to_string(d) + "/file-with-a-longish-name-" + std::to_string(f)));
      }
    }
    const std::set<std::string> before = paths(ix);
    const int64_t arena = ix.Stats().NameBytes;
    ix.Compact();
    EXPECT_EQ(paths(ix), before);
    EXPECT_EQ(ix.Stats().NameBytes < arena, c.newArena) << c.deleteDirs;
    EXPECT_EQ(ix.Stats().Records, static_cast<int64_t>(before.size()));
    // The compacted index still edits and finds paths, by name too.
    ix.AddPath("/r/d9/new", kFile);
    {
      base::ReaderLock lock(ix.mu());
      ASSERT_EQ(ix.nameStartsLocked().size(), static_cast<size_t>(ix.recordCountLocked()));
      ASSERT_EQ(ix.nameHeadsLocked().size(), static_cast<size_t>(ix.recordCountLocked()));
      ASSERT_GE(ix.suffixFreeLocked().size() * 64, static_cast<size_t>(ix.recordCountLocked()));
      for (int32_t id = 0; id < ix.recordCountLocked(); ++id) {
        EXPECT_EQ(ix.nameStartsLocked()[static_cast<size_t>(id)], ix.recLocked(id).NameOff) << id;
        EXPECT_EQ(ix.extIdsLocked()[static_cast<size_t>(id)], extColumnOf(ix.recLocked(id))) << id;
        EXPECT_EQ(ix.nameHeadsLocked()[static_cast<size_t>(id)], nameHeadOf(ix.recLocked(id), ix.arenaLocked())) << id;
        EXPECT_EQ(bitsTest(ix.suffixFreeLocked(), id), suffixFreeOf(ix.recLocked(id), ix.arenaLocked())) << id;
      }
    }
    const auto found = ix.Search(*ParseQuery("name-7"));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->Total, 10 - c.deleteDirs);
    EXPECT_TRUE(ix.Lookup("/r/d9/new").second);
    EXPECT_TRUE(ix.Lookup("/r/d9/file-with-a-longish-name-3").second);
  }
}

// Compactions build their tables while edits go on, and replay those edits
// onto them: additions, updates, removals of files and of whole trees must
// all come out as a model of the same edits says.
TEST(CompactTest, EditsDuringCompactionAreReplayed) {
  Index ix(PathStyle::Posix);
  fill(ix, 30, 400);  // big enough that a compaction overlaps many edits
  std::set<std::string> model = paths(ix);
  std::mutex modelMu;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::mt19937 rng(3);
    for (int i = 0; !done.load() && i < 20000; ++i) {
      const std::string dir = "/r/d" + std::to_string(rng() % 30);
      const std::string file = dir + "/file-with-a-longish-name-" + std::to_string(rng() % 450);
      std::lock_guard<std::mutex> lock(modelMu);
      switch (rng() % 8) {
        case 0:  // a whole directory goes, then comes back empty
          ix.RemoveTree(dir, true);
          for (auto it = model.lower_bound(dir); it != model.end() && it->starts_with(dir);) {
            it = (*it == dir || it->starts_with(dir + "/")) ? model.erase(it) : std::next(it);
          }
          ix.AddPath(dir, kDir);
          model.insert(dir);
          break;
        case 1:
        case 2:
        case 3:
          if (ix.RemovePath(file)) model.erase(file);
          break;
        default:
          if (model.count(dir) != 0) {
            ix.AddPath(file, FileInfo{static_cast<int64_t>(i), 2'000'000'000, 0644});
            model.insert(file);
          }
      }
    }
  });
  for (int i = 0; i < 30; ++i) ix.Compact();
  done = true;
  writer.join();
  ix.Compact();
  EXPECT_EQ(ix.Stats().Deleted, 0);
  EXPECT_EQ(paths(ix), model);
  EXPECT_EQ(static_cast<int64_t>(model.size()), ix.Stats().Entries);
  for (const std::string& p : model) EXPECT_TRUE(ix.Lookup(p).second) << p;
}

TEST(CompactTest, EditsDuringCompactionAreNeverLost) {
  // A writer keeps editing while compactions run; whichever path each
  // compaction takes, every edit must be there afterwards.
  Index ix(PathStyle::Posix);
  fill(ix, 20, 50);
  for (int f = 0; f < 50; ++f) ix.RemovePath("/r/d0/file-with-a-longish-name-" + std::to_string(f));
  std::atomic<bool> done{false};
  std::atomic<int> added{0};
  std::thread writer([&] {
    while (!done.load() && added.load() < 20000) {
      ix.AddPath("/r/d1/extra" + std::to_string(added.load()), kFile);
      ++added;
    }
  });
  for (int i = 0; i < 20; ++i) {
    ix.Compact();
    ix.RemovePath("/r/d2/file-with-a-longish-name-" + std::to_string(i));
  }
  done = true;
  writer.join();
  ix.Compact();
  EXPECT_EQ(ix.Stats().Deleted, 0);
  const std::set<std::string> got = paths(ix);
  for (int i = 0; i < added.load(); ++i) EXPECT_TRUE(got.count("/r/d1/extra" + std::to_string(i))) << i;
  EXPECT_FALSE(got.count("/r/d2/file-with-a-longish-name-0"));
  EXPECT_TRUE(got.count("/r/d2/file-with-a-longish-name-20"));
  EXPECT_EQ(static_cast<int64_t>(got.size()), ix.Stats().Entries);
}

TEST(DiffSubtreeTest, MergesAFreshScan) {
  Index live(PathStyle::Posix);
  fill(live, 3, 3);
  live.SetJournalEnabled(true);

  {
    // Identical: nothing to do, generation unchanged.
    Index fresh(PathStyle::Posix);
    fill(fresh, 3, 3);
    const uint64_t gen = live.Generation();
    EXPECT_EQ(live.DiffSubtree("/r", &fresh), (std::pair<int64_t, int64_t>{0, 0}));
    EXPECT_EQ(live.Generation(), gen);
  }
  {
    // One file gone, one new, one changed in size.
    Index fresh(PathStyle::Posix);
    fill(fresh, 3, 3);
    fresh.RemovePath("/r/d1/file-with-a-longish-name-2");
    fresh.AddPath("/r/d2/new", kFile);
    fresh.AddPath("/r/d0/file-with-a-longish-name-0", FileInfo{7, 3'000'000'000, 0644});
    const uint64_t gen = live.Generation();
    const int64_t journaled = live.JournalStats().entries;
    EXPECT_EQ(live.DiffSubtree("/r", &fresh), (std::pair<int64_t, int64_t>{1, 1}));
    EXPECT_GT(live.Generation(), gen);
    EXPECT_EQ(paths(live), paths(fresh));
    EXPECT_EQ(live.JournalStats().entries, journaled + 3);  // delete, add, update
    auto res = live.Search(RegexQuery("^file-with-a-longish-name-0$"));
    ASSERT_TRUE(res);
    int64_t sizes = 0;
    for (const Hit& h : res->Hits) sizes += h.Size;
    EXPECT_EQ(sizes, 7 + 42 + 42);
  }
  {
    // Other roots are untouched; a root the live index lacks is added whole.
    fill(live, 1, 1, "/other");
    Index fresh(PathStyle::Posix);
    fill(fresh, 2, 2, "/third");
    live.AddRoot("/third");  // registers the root's own record
    EXPECT_EQ(live.DiffSubtree("/third", &fresh), (std::pair<int64_t, int64_t>{6, 0}));
    EXPECT_EQ(paths(live).count("/third/d1/file-with-a-longish-name-1"), 1u);
    EXPECT_TRUE(live.Lookup("/other/d0/file-with-a-longish-name-0").second);
  }
  EXPECT_EQ(live.DiffSubtree("/r", nullptr), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST(DiffSubtreeTest, AnchorsAndLetterCase) {
  // After a compaction turned /r/dir's children into anchors, the subtree
  // of /r still holds them.
  Index live(PathStyle::Windows);
  live.AddRoot("C:\\R");
  live.AddPath("C:\\R", kDir);
  live.AddPath("C:\\R\\dir", kDir);
  live.AddPath("C:\\R\\dir\\a.txt", kFile);
  live.AddPath("C:\\R\\dir\\b.txt", kFile);
  live.RemovePath("C:\\R\\dir");
  live.Compact();
  Index fresh(PathStyle::Windows);
  fresh.AddRoot("C:\\R");
  fresh.AddPath("C:\\R", kDir);
  fresh.AddPath("C:\\R\\dir", kDir);
  fresh.AddPath("C:\\R\\dir\\a.txt", kFile);
  // Spelled in other letters, the root still finds its subtree.
  EXPECT_EQ(live.DiffSubtree("c:\\r", &fresh), (std::pair<int64_t, int64_t>{1, 1}));
  EXPECT_FALSE(live.Lookup("C:\\R\\dir\\b.txt").second);
  EXPECT_TRUE(live.Lookup("C:\\R\\dir").second);
}

}  // namespace
}  // namespace trawld::index
