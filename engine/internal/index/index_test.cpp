/*
 * Checks the file index by building small indexes in both path styles, editing them and comparing
 * ids, paths, flags, counters and dump pages with worked-out values. Edits go in as paths or as a
 * parent id plus items, and a later lookup turns a path back into the record id that the locked
 * accessors take. Ids follow the order of insertion, and many expectations rest on this: the first
 * root is record 0 and the next new entry record 1. Records are read under the index's own lock,
 * taken in a helper or in the test body. The larger tests compare two routes to one result, such
 * as one pass against several, or a scan against a walk.
 */
#include "index/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <thread>

namespace trawld::index {
namespace {

constexpr PathStyle kWin = PathStyle::Windows;
constexpr PathStyle kPosix = PathStyle::Posix;
// The fields are size, modification time in nanoseconds and mode, so the directory is dated 1 s
// and the file 2 s after the epoch.
const FileInfo kDir{0, 1'000'000'000, kModeDir | 0755};
const FileInfo kFile{42, 2'000'000'000, 0644};

// Takes the read lock itself, for tests that do not hold it. A test already inside a lock scope
// calls pathLocked directly.
std::string pathOf(const Index& ix, int32_t id) {
  base::ReaderLock lock(ix.mu());
  return ix.pathLocked(id);
}

// Returns the record by value, so its fields can be read after the lock is released, while the
// index goes on changing.
Record recOf(const Index& ix, int32_t id) {
  base::ReaderLock lock(ix.mu());
  return ix.recLocked(id);
}

TEST(IndexTest, DeepPathsAndAnchorsInBothStyles) {
  struct Case {
    PathStyle style;
    std::string root;
    std::string sep;
  };
  // Two roots end in their separator and two do not, which covers both ways of joining a root and
  // its first child.
  for (const Case& c : {Case{kWin, "C:\\", "\\"}, Case{kWin, "D:\\data", "\\"}, Case{kPosix, "/", "/"},
                        Case{kPosix, "/srv/data", "/"}}) {
    SCOPED_TRACE(c.root);
    Index ix(c.style);
    const int32_t root = ix.AddRoot(c.root);
    std::string path = c.root;
    int32_t parent = root;
    for (int depth = 1; depth <= 40; ++depth) {
      if (path.back() != c.sep[0]) path += c.sep;
      path += "d" + std::to_string(depth);
      // The parent goes in by id, and the lookup on the next line supplies the id for the level
      // below. A failed lookup stops the test, since -1 would be no parent for the next round.
      ix.AddBatchAt(parent, {{path, kDir, 0}});
      parent = ix.Lookup(path).first;
      ASSERT_GE(parent, 0) << path;
    }
    EXPECT_EQ(pathOf(ix, parent), path);
    // One record is added per level, so ids run on without gaps: level 40 is root + 40 and its
    // parent root + 39.
    EXPECT_EQ(recOf(ix, parent).Parent, parent - 1);
    // One separator after a root that ends in one, one otherwise.
    const std::string first = pathOf(ix, root + 1);
    EXPECT_EQ(first, c.root + (c.root.back() == c.sep[0] ? "" : c.sep) + "d1");
    EXPECT_EQ(ix.Roots(), std::vector<std::string>{c.root});
  }
}

TEST(IndexTest, MatchNameOfAnchors) {
  Index win(kWin);
  const int32_t c = win.AddRoot("C:\\");
  const int32_t d = win.AddRoot("D:\\data");
  Index posix(kPosix);
  const int32_t slash = posix.AddRoot("/");
  const int32_t etc = posix.AddRoot("/etc");
  base::ReaderLock l1(win.mu());
  base::ReaderLock l2(posix.mu());
  EXPECT_EQ(win.matchNameLocked(c).first, "\\");
  EXPECT_EQ(win.matchNameLocked(c).second, "C:\\");
  EXPECT_EQ(win.matchNameLocked(d).first, "data");
  EXPECT_EQ(posix.matchNameLocked(slash).first, "/");
  EXPECT_EQ(posix.matchNameLocked(etc).first, "etc");
  // "/etc" was added as a root while "/" exists: it is its own anchor.
  EXPECT_EQ(posix.pathLocked(etc), "/etc");
}

TEST(IndexTest, AnchorsForMissingParentsAreNotReparented) {
  Index ix(kWin);
  const auto [file, created] = ix.AddPath("C:\\a\\b.txt", kFile);
  EXPECT_TRUE(created);
  // Parent -1 marks an anchor: C:\a is not in the index, so the file has no record to hang from
  // and keeps its whole path as its name.
  EXPECT_EQ(recOf(ix, file).Parent, -1);
  {
    base::ReaderLock lock(ix.mu());
    EXPECT_EQ(ix.nameLocked(file), "C:\\a\\b.txt");
    EXPECT_EQ(ix.extOfID(ix.recLocked(file).Ext), "txt");
  }
  ix.AddPath("C:\\a", kDir);
  // Adding the directory later leaves the older anchor as it was. A file added from now on does
  // find C:\a and becomes its child, so both kinds can exist below one directory.
  EXPECT_EQ(recOf(ix, file).Parent, -1);
  const auto [child, childCreated] = ix.AddPath("C:\\a\\c.txt", kFile);
  EXPECT_TRUE(childCreated);
  EXPECT_EQ(recOf(ix, child).Parent, ix.Lookup("C:\\a").first);
  // An anchor's extension comes from its last element only.
  const auto [odd, oddCreated] = ix.AddPath("C:\\x.y\\file", kFile);
  // Extension id 0 means none. Taking the text after the last dot of the whole path would wrongly
  // have found one in the directory x.y.
  EXPECT_EQ(recOf(ix, odd).Ext, 0);
}

TEST(IndexTest, GenerationAdvancesOnlyOnChange) {
  Index ix(kPosix);
  const int32_t root = ix.AddRoot("/r");
  EXPECT_EQ(ix.Generation(), 1u);
  EXPECT_EQ(ix.AddRoot("/r"), root);  // existing root: nothing changes
  EXPECT_EQ(ix.Generation(), 1u);

  // The expected numbers below are a running count, so a step inserted in the middle shifts those
  // after it.
  const auto [id, created] = ix.AddPathFRN("/r/f", kFile, 0);
  EXPECT_TRUE(created);
  EXPECT_EQ(ix.Generation(), 2u);
  const auto [again, createdAgain] = ix.AddPathFRN("/r/f", kFile, 0);
  EXPECT_EQ(again, id);
  EXPECT_FALSE(createdAgain);
  EXPECT_EQ(ix.Generation(), 2u);

  ix.AddPathFRN("/r/f", kFile, 77);  // a first FRN is a change
  EXPECT_EQ(ix.Generation(), 3u);
  ix.AddPathFRN("/r/f", kFile, 0);  // FRN 0 keeps the known one
  EXPECT_EQ(ix.Generation(), 3u);
  EXPECT_EQ(recOf(ix, id).FRN, 77u);
  ix.AddPathFRN("/r/f", kFile, 78);
  EXPECT_EQ(ix.Generation(), 4u);
  EXPECT_EQ(recOf(ix, id).FRN, 78u);

  // The mode has no write bits, which sets the read-only flag. Size and time equal those already
  // stored, so the flag alone accounts for the new generation.
  ix.AddPath("/r/f", {42, 2'000'000'000, 0444});  // now read-only
  EXPECT_EQ(recOf(ix, id).Flags, FlagReadOnly);
  EXPECT_EQ(ix.Generation(), 5u);

  // A file made a root: its record stays where it is.
  EXPECT_EQ(ix.AddRoot("/r/f"), id);
  // Becoming a root counts as a change even though no record was added.
  EXPECT_EQ(ix.Generation(), 6u);
  EXPECT_EQ(ix.Roots(), (std::vector<std::string>{"/r", "/r/f"}));

  ix.AddBatch({{"/r/g", kFile, 0}, {"/r/h", kFile, 0}, {"/r/g", kFile, 0}});
  // Two new records make two steps, from 6 to 8. The second /r/g repeats what is already stored
  // and adds none.
  EXPECT_EQ(ix.Generation(), 8u);
  EXPECT_TRUE(ix.RemovePath("/r/g"));
  // The path is gone after the first removal, so the second reports false and the generation stops
  // at 9.
  EXPECT_FALSE(ix.RemovePath("/r/g"));
  EXPECT_EQ(ix.Generation(), 9u);
  EXPECT_EQ(ix.RemoveSubtree("/nothing"), 0);
  EXPECT_EQ(ix.Generation(), 9u);
}

TEST(IndexTest, CaseRulesPerStyle) {
  // Two Linux files whose names differ only in case are two records.
  Index posix(kPosix);
  posix.AddRoot("/d");
  posix.AddPath("/d/README", kFile);
  posix.AddPath("/d/readme", kFile);
  // The root and the two files.
  EXPECT_EQ(posix.Len(), 3);
  EXPECT_NE(posix.Lookup("/d/README").first, posix.Lookup("/d/readme").first);
  EXPECT_FALSE(posix.Lookup("/D/readme").second);
  // The trailing slash is cleaned away before the comparison, but case still counts in this style.
  EXPECT_TRUE(posix.HasRoot("/d/"));
  EXPECT_FALSE(posix.HasRoot("/D"));

  Index win(kWin);
  win.AddRoot("C:\\Users\\Me");
  win.AddPath("C:\\Users\\Me\\File.txt", kFile);
  win.AddPath("c:\\users\\me\\FILE.TXT", kFile);
  // The root and one file: the second spelling updated the first record instead of adding another.
  EXPECT_EQ(win.Len(), 2);
  // Forward slashes are accepted as separators in a Windows path as well.
  EXPECT_TRUE(win.Lookup("c:/users/me/file.TXT").second);
  EXPECT_TRUE(win.HasRoot("c:\\USERS\\me"));
  // A child added under a differently spelled parent takes the stored spelling.
  const auto [id, created] = win.AddPath("c:\\users\\me\\new.txt", kFile);
  EXPECT_TRUE(created);
  EXPECT_EQ(pathOf(win, id), "C:\\Users\\Me\\new.txt");
  EXPECT_TRUE(win.Lookup("C:\\USERS\\ME\\NEW.TXT").second);
}

TEST(IndexTest, AddBatchAtFallsBackForBadParents) {
  Index ix(kPosix);
  const int32_t root = ix.AddRoot("/r");
  const auto [file, created] = ix.AddPath("/r/file", kFile);
  std::vector<int32_t> ids;
  // The second and third paths need cleaning: /r/b/ becomes /r/b, and /r//a becomes /r/a, which is
  // already there. The id list gets one entry per item in item order, so the first and third ids
  // are the same.
  ix.AddBatchAt(root, {{"/r/a", kFile, 0}, {"/r/b/", kDir, 0}, {"/r//a", kFile, 5}}, &ids);
  EXPECT_EQ(recOf(ix, ix.Lookup("/r/a").first).FRN, 5u);  // updated, not duplicated
  EXPECT_EQ(recOf(ix, ix.Lookup("/r/b").first).Parent, root);
  EXPECT_EQ(ids, (std::vector<int32_t>{ix.Lookup("/r/a").first, ix.Lookup("/r/b").first, ix.Lookup("/r/a").first}));
  // A file, an out-of-range id and a deleted directory are no parents.
  ix.AddBatchAt(file, {{"/r/c", kFile, 0}});
  ix.AddBatchAt(9999, {{"/r/d", kFile, 0}}, &ids);
  // The list passed in again holds one id, not four: a call replaces its earlier contents.
  EXPECT_EQ(ids, std::vector<int32_t>{ix.Lookup("/r/d").first});
  EXPECT_EQ(recOf(ix, ix.Lookup("/r/c").first).Parent, root);
  EXPECT_EQ(recOf(ix, ix.Lookup("/r/d").first).Parent, root);
  const int32_t b = ix.Lookup("/r/b").first;
  ASSERT_TRUE(ix.RemovePath("/r/b"));
  ix.AddBatchAt(b, {{"/r/b/x", kFile, 0}});
  // The directory was removed, so its old id is refused and the path finds no live parent either.
  // The item becomes an anchor.
  EXPECT_EQ(recOf(ix, ix.Lookup("/r/b/x").first).Parent, -1);
  // Live records are /r, file, a, c, d and the anchor /r/b/x. The removed /r/b is not counted.
  EXPECT_EQ(ix.Len(), 6);

  // Items sharing a directory whose paths are not clean take the long way,
  // and still land under their parent.
  Index win(kWin);
  const int32_t r = win.AddRoot("C:\\r");
  win.AddBatchAt(r, {{"C:\\r\\a", kDir, 0}, {"C:\\r\\c\\", kFile, 0}, {"C:/r/d", kFile, 0}, {"C:\\r\\e", kFile, 0}});
  EXPECT_EQ(win.Len(), 5);
  EXPECT_EQ(recOf(win, win.Lookup("C:\\R\\D").first).Parent, r);
  EXPECT_EQ(recOf(win, win.Lookup("c:\\r\\e").first).Parent, r);
  EXPECT_EQ(recOf(win, win.Lookup("c:\\r\\c").first).Parent, r);
}

// A listing handed over by name lands exactly as the same items given by
// full path: new children, updates, anchors met again, names that differ
// only in case, names that need cleaning, and parents that are no parents.
TEST(IndexTest, AddChildrenAgreesWithAddBatchAt) {
  struct Case {
    PathStyle style;
    std::string root;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {kPosix, "/", {"a", "b.txt", "Überall", "a", "x\\y"}},
      {kPosix, "/srv/data", {"a", "b.txt", "日本語.md", "c", "B.TXT"}},
      {kWin, "C:\\", {"a", "b.txt", "A", "B.TXT", "x/y", "d."}},
      {kWin, "D:\\data", {"a", "Ünïcode.pdf", "a", "e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    Index byName(c.style), byPath(c.style);
    const std::string sep = c.style == kWin ? "\\" : "/";
    const std::string prefix = c.root.back() == sep[0] ? c.root : c.root + sep;
    for (Index* ix : {&byName, &byPath}) {
      ix->AddRoot(c.root);
      // An anchor under the root before its parent directory is known, and
      // a directory that is then removed.
      ix->AddPath(prefix + "a" + sep + "deep" + sep + "f", kFile);
      ix->AddPath(prefix + "gone", kDir);
      ix->RemovePath(prefix + "gone");
    }
    // Gives both indexes the same listing, one by name and one by full path. Sizes grow with the
    // position and modes alternate between directory and file, so a repeated name carries
    // different data: in the first case "a" comes with size 100 and then 103, and an update that
    // was lost or applied out of order would show.
    const auto add = [&](const std::string& dir, const std::vector<std::string>& names, int64_t size) {
      ChildBatch batch;
      std::vector<AddItem> items;
      const std::string pre = dir.back() == sep[0] ? dir : dir + sep;
      for (size_t i = 0; i < names.size(); ++i) {
        const FileInfo info{size + static_cast<int64_t>(i), 7, i % 2 == 0 ? kDir.Mode : kFile.Mode};
        batch.Add(names[i], info);
        items.push_back(AddItem{pre + names[i], info, 0});
      }
      const int32_t parentByName = byName.Lookup(dir).first;
      const int32_t parentByPath = byPath.Lookup(dir).first;
      // The comparison at the end goes id by id, so the two indexes must agree on ids before the
      // next batch goes in.
      ASSERT_EQ(parentByName, parentByPath);
      byName.AddChildren(parentByName, dir, batch);
      byPath.AddBatchAt(parentByPath, items);
    };
    add(c.root, c.names, 100);
    add(c.root, c.names, 200);  // the same listing again updates in place
    // In the first case "a" was last given at index 3 with a file's mode, in the others at an even
    // index with a directory's. The batch thus meets both a file and a directory as its parent.
    add(prefix + "a", {"deep", "z"}, 300);
    // A deleted directory and an out-of-range id are no parents.
    ChildBatch orphans;
    orphans.Add("o", kFile);
    // Adding 1000 puts the id far past the few records there are, so the directory text alone must
    // decide where the entry belongs.
    byName.AddChildren(byName.Lookup(prefix + "a").first + 1000, prefix + "gone", orphans);
    byPath.AddBatchAt(byPath.Lookup(prefix + "a").first + 1000, {{prefix + "gone" + sep + "o", kFile, 0}});

    ASSERT_EQ(byName.Len(), byPath.Len());
    base::ReaderLock l1(byName.mu());
    base::ReaderLock l2(byPath.mu());
    // Len counts live records, this one the deleted rows too. Both must match for the loop to
    // compare the same ids on either side.
    ASSERT_EQ(byName.recordCountLocked(), byPath.recordCountLocked());
    for (int32_t id = 0; id < byName.recordCountLocked(); ++id) {
      // Copies: the packed rows' 8-byte fields may sit unaligned.
      const Record a = byName.recLocked(id);
      const Record b = byPath.recLocked(id);
      EXPECT_EQ(byName.pathLocked(id), byPath.pathLocked(id)) << id;
      EXPECT_EQ(a.Parent, b.Parent) << id;
      // The braces make an aligned temporary, because EXPECT_EQ takes its arguments by reference
      // and a packed field is no fit target for one.
      EXPECT_EQ(int64_t{a.Size}, int64_t{b.Size}) << id;
      EXPECT_EQ(a.Flags, b.Flags) << id;
      EXPECT_EQ(a.Ext, b.Ext) << id;
    }
  }
}

// RemovePath deletes a single record and leaves those below it alone. The child still refers to
// the deleted row for its path, which is why the row stays behind and is counted as deleted.
TEST(IndexTest, RemovePathKeepsChildrenFindable) {
  Index ix(kWin);
  ix.AddRoot("C:\\r");
  ix.AddPath("C:\\r\\dir", kDir);
  ix.AddPath("C:\\r\\dir\\x.txt", kFile);
  ASSERT_TRUE(ix.RemovePath("C:\\R\\DIR"));
  EXPECT_FALSE(ix.Lookup("C:\\r\\dir").second);
  EXPECT_FALSE(ix.IsDir("C:\\r\\dir"));
  EXPECT_TRUE(ix.Lookup("C:\\r\\dir\\x.txt").second);
  EXPECT_EQ(ix.Stats().Deleted, 1);
}

TEST(IndexTest, RemoveSubtree) {
  Index ix(kWin);
  ix.AddRoot("C:\\");
  for (const char* p : {"C:\\data", "C:\\data\\x", "C:\\data\\x\\y", "C:\\database", "C:\\other"}) {
    ix.AddPath(p, std::string(p) == "C:\\data\\x\\y" ? kFile : kDir);
  }
  const uint64_t gen = ix.Generation();
  EXPECT_EQ(ix.RemoveSubtree("c:\\DATA"), 0);  // spelled differently: byte comparison
  EXPECT_EQ(ix.Generation(), gen);
  // The directory, x and y. C:\database shares the leading text but has no separator after it, so
  // it is not below C:\data.
  EXPECT_EQ(ix.RemoveSubtree("C:\\data"), 3);
  // One removal is one step, however many records it takes.
  EXPECT_EQ(ix.Generation(), gen + 1);
  EXPECT_TRUE(ix.Lookup("C:\\database").second);
  EXPECT_FALSE(ix.Lookup("C:\\data\\x\\y").second);
  // The root itself, database and other are what is left by now.
  EXPECT_EQ(ix.RemoveSubtree("C:\\"), 3);  // the volume root and everything below
  EXPECT_EQ(ix.Len(), 0);
  EXPECT_TRUE(ix.Roots().empty());

  Index posix(kPosix);
  posix.AddRoot("/");
  posix.AddRoot("/srv");
  posix.AddPath("/srv/a", kFile);
  posix.AddPath("/srvx", kFile);
  // The root /srv and its file go and the root list loses its entry, while /srvx only looks
  // similar.
  EXPECT_EQ(posix.RemoveSubtree("/srv"), 2);
  EXPECT_EQ(posix.Roots(), std::vector<std::string>{"/"});
  EXPECT_TRUE(posix.Lookup("/srvx").second);
}

// Collects the live paths page by page, continuing from the id each page hands back. The result is
// in id order, so comparing two of these lists also compares the order of their records. Entries
// are taken before the done check because the last page may hold some too.
std::vector<std::string> livePaths(const Index& ix) {
  std::vector<std::string> out;
  for (int64_t next = 0;;) {
    const DumpPage page = ix.DumpPageFrom(next, 1000, 0);
    for (const DumpEntry& e : page.entries) out.push_back(e.Path);
    if (page.done) return out;
    next = page.next;
  }
}

TEST(IndexTest, RemoveTree) {
  // A root scanned long ago, then entries added below directories the
  // index never knew: those are anchors under their whole paths.
  auto build = [](Index& ix) {
    ix.AddRoot("/r");
    ix.AddPath("/r/a", kDir);
    ix.AddPath("/r/a/f", kFile);
    ix.AddPath("/r/keep.txt", kFile);
    ix.AddPath("/r/D/x.txt", kFile);
    ix.AddPath("/r/D/sub", kDir);
    ix.AddPath("/r/D/sub/y", kFile);  // a child of the anchor /r/D/sub
    ix.AddPath("/r/Dx/q", kFile);
  };
  // Listed in the order build adds them, which is id order, as livePaths returns them.
  const std::vector<std::string> all = {"/r",         "/r/a",     "/r/a/f",     "/r/keep.txt",
                                        "/r/D/x.txt", "/r/D/sub", "/r/D/sub/y", "/r/Dx/q"};
  auto without = [&](std::vector<std::string> gone) {
    std::vector<std::string> out;
    for (const std::string& p : all) {
      if (std::find(gone.begin(), gone.end(), p) == gone.end()) out.push_back(p);
    }
    return out;
  };
  // One removal and its outcome: an optional edit made after build, the path, whether the change
  // calls it a directory, the number of records removed and the live paths left in id order.
  struct Case {
    std::string name;
    std::function<void(Index&)> before;
    std::string path;
    bool dir;
    int64_t want;
    std::vector<std::string> left;
  } cases[] = {
      {"an unknown directory takes its anchors", nullptr, "/r/D", false, 3,
       without({"/r/D/x.txt", "/r/D/sub", "/r/D/sub/y"})},
      {"also when the change says directory", nullptr, "/r/D/", true, 3,
       without({"/r/D/x.txt", "/r/D/sub", "/r/D/sub/y"})},
      {"a held directory", nullptr, "/r/a", false, 2, without({"/r/a", "/r/a/f"})},
      {"a held file", nullptr, "/r/keep.txt", false, 1, without({"/r/keep.txt"})},
      {"nothing there", nullptr, "/r/none", false, 0, all},
      {"the empty path", nullptr, "", true, 0, all},
      {"a path to clean first", nullptr, "/r/Dx/q/..", false, 1, without({"/r/Dx/q"})},
      {"the root", nullptr, "/r", false, 8, {}},
      // Entries the path table alone does not lead to.
      {"children of a removed directory", [](Index& ix) { ix.RemovePath("/r/a"); }, "/r/a", false, 1,
       without({"/r/a", "/r/a/f"})},
      {"a file with entries below: one record unless the change says directory",
       [](Index& ix) { ix.AddPath("/r/keep.txt/in", kFile); }, "/r/keep.txt", false, 1,
       [&] {
         // The extra file was added after build, so it has the highest id and belongs at the end
         // of the expected list.
         auto v = without({"/r/keep.txt"});
         v.push_back("/r/keep.txt/in");
         return v;
       }()},
      {"a file that was a directory", [](Index& ix) { ix.AddPath("/r/keep.txt/in", kFile); }, "/r/keep.txt", true, 2,
       without({"/r/keep.txt"})},
  };
  for (const Case& c : cases) {
    Index ix(kPosix);
    build(ix);
    if (c.before) c.before(ix);
    // Switched on after the setup, so that the journal holds the entries of the removal alone and
    // their count can equal the records removed.
    ix.SetJournalEnabled(true);
    const uint64_t gen = ix.Generation();
    EXPECT_EQ(ix.RemoveTree(c.path, c.dir), c.want) << c.name;
    EXPECT_EQ(livePaths(ix), c.left) << c.name;
    EXPECT_EQ(ix.Generation(), gen + (c.want > 0 ? 1 : 0)) << c.name;
    EXPECT_EQ(ix.JournalStats().entries, c.want) << c.name;  // one delete per record
    EXPECT_EQ(ix.Roots().empty(), c.path == "/r") << c.name;
  }

  // Windows paths compare as the path table does, ignoring case.
  Index win(kWin);
  win.AddRoot("C:\\r");
  win.AddPath("C:\\r\\Data\\x", kFile);
  win.AddPath("C:\\r\\Data\\y\\z", kFile);
  win.AddPath("C:\\r\\Database\\w", kFile);
  // Both x and y\z are anchors, as Data itself was never added. The Database entry shares just the
  // leading letters and stays.
  EXPECT_EQ(win.RemoveTree("c:\\R\\DATA", false), 2);
  EXPECT_EQ(livePaths(win), (std::vector<std::string>{"C:\\r", "C:\\r\\Database\\w"}));
}

// Removing several trees in one pass leaves what removing them one by one
// as directories leaves: over random trees with anchors, removed records
// and paths spelled in another case, held or not.
TEST(IndexTest, RemoveTreesAtOnceAsOneByOne) {
  std::mt19937 rng(3);
  const char* const parts[] = {"a", "B", "c", "Data", "x.txt"};
  const auto randomPath = [&] {
    std::string p = "C:\\r";
    // One to four elements from five names give few distinct paths, so the 60 additions often
    // repeat or nest, and a removal often hits something.
    for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) p += std::string("\\") + parts[rng() % 5];
    return p;
  };
  for (int round = 0; round < 50; ++round) {
    std::vector<std::string> adds, gone;
    for (int i = 0; i < 60; ++i) adds.push_back(randomPath());
    for (int i = 0; i < 1 + round % 6; ++i) {
      std::string p = randomPath();
      // An upper-case spelling names the same tree in the Windows style, so it must remove the
      // same records.
      if (rng() % 3 == 0) std::transform(p.begin(), p.end(), p.begin(), ::toupper);
      gone.push_back(p);
    }
    const auto build = [&](Index& ix) {
      ix.AddRoot("C:\\r");
      for (size_t i = 0; i < adds.size(); ++i) ix.AddPath(adds[i], i % 4 == 0 ? kFile : kDir);
      // Leaves a deleted record that may still have live children, which a removal has to reach
      // through it.
      ix.RemovePath(adds[0]);
    };
    Index one(kWin), all(kWin);
    build(one);
    build(all);
    int64_t removed = 0;
    // A tree inside one already removed adds nothing to this sum, so the single pass must count a
    // record once even where its trees overlap.
    for (const std::string& p : gone) removed += one.RemoveTree(p, true);
    EXPECT_EQ(all.RemoveTrees(gone), removed) << round;
    EXPECT_EQ(livePaths(all), livePaths(one)) << round;
  }
}

TEST(IndexTest, DumpPages) {
  Index ix(kPosix);
  ix.AddRoot("/r");
  std::vector<AddItem> items;
  for (int i = 0; i < 2500; ++i) {
    // File i is dated one nanosecond short of i + 1 milliseconds, so rounding instead of
    // truncating would show: f1 has 1'999'999 ns and must read as 1.
    items.push_back({"/r/f" + std::to_string(i) + ".Log", {i, int64_t(i) * 1'000'000 + 999'999, 0644}, 0});
  }
  ix.AddBatch(items);
  ix.RemovePath("/r/f0.Log");

  // A negative start is taken as the beginning, and a limit of 0 gives the page size of 1000 seen
  // below.
  DumpPage page = ix.DumpPageFrom(-5, 0, 0);
  EXPECT_EQ(page.entries.size(), 1000u);
  EXPECT_EQ(page.entries[0].Path, "/r");
  EXPECT_TRUE(page.entries[0].Dir);
  EXPECT_EQ(page.entries[1].Path, "/r/f1.Log");  // the deleted record is skipped
  EXPECT_EQ(page.entries[1].Name, "f1.Log");
  EXPECT_EQ(page.entries[1].Ext, "log");
  EXPECT_EQ(page.entries[1].Mtime, 1);  // milliseconds, truncated
  EXPECT_EQ(page.entries[1].Size, 1);
  EXPECT_FALSE(page.done);
  int64_t seen = static_cast<int64_t>(page.entries.size());
  while (!page.done) {
    page = ix.DumpPageFrom(page.next, 1000, 0);
    seen += static_cast<int64_t>(page.entries.size());
  }
  EXPECT_EQ(seen, ix.Len());
  // There are 2501 records with ids 0 to 2500, the deleted one included, so the last page ends one
  // past the highest id.
  EXPECT_EQ(page.next, 2501);

  // Records whose time is below the minimum are skipped: f0 (deleted) and
  // the root (mtime 0) fall out, f1 has 1.999 ms.
  page = ix.DumpPageFrom(0, 3, 2);
  ASSERT_EQ(page.entries.size(), 3u);
  EXPECT_EQ(page.entries[0].Path, "/r/f2.Log");
  // File i is record i + 1. The page holds f2, f3 and f4, which are records 3 to 5, and the next
  // one starts at 6.
  EXPECT_EQ(page.next, 6);  // the id after the last record examined
  // No record reaches this minimum. It is in milliseconds, and scaled to nanoseconds it would not
  // fit in 64 bits.
  EXPECT_TRUE(ix.DumpPageFrom(0, 10, INT64_MAX).entries.empty());
}

TEST(IndexTest, LookupsStatsAndFRNs) {
  Index ix(kPosix);
  EXPECT_FALSE(ix.IsDir("/absent"));
  EXPECT_EQ(ix.Lookup("/absent").first, -1);
  ix.AddRoot("/r");
  ix.AddPathFRN("/r/a", kFile, 11);
  ix.AddPathFRN("/r/b", kDir, 12);
  ix.AddPathFRN("/r/c", kFile, 0);
  EXPECT_TRUE(ix.IsDir("/r/b"));
  EXPECT_FALSE(ix.IsDir("/r/a"));
  const auto frns = ix.FRNPaths();
  // An FRN of 0 means none is known, so /r/c and the root are left out of the map.
  EXPECT_EQ(frns.size(), 2u);
  EXPECT_EQ(frns.at(11), "/r/a");

  const index::Stats s1 = ix.Stats();
  EXPECT_EQ(s1.Entries, 4);
  EXPECT_EQ(s1.Files, 2);
  EXPECT_EQ(s1.Dirs, 2);
  EXPECT_EQ(s1.Roots, 1);
  // The root's name is its whole path, two bytes; the three children store one letter each.
  EXPECT_EQ(s1.NameBytes, 2 + 3);
  EXPECT_EQ(s1.Records, 4);
  EXPECT_EQ(s1.Generation, ix.Generation());
  EXPECT_GT(s1.BuiltAt, 0);
  ix.RemovePath("/r/a");
  const index::Stats s2 = ix.Stats();
  EXPECT_EQ(s2.Files, 1);
  EXPECT_EQ(s2.Deleted, 1);
  // The removed file keeps its row, so four records remain for three live entries.
  EXPECT_EQ(s2.Records, 4);
}

TEST(IndexTest, JSONForms) {
  base::JsonWriter w;
  w.BeginArray();
  WriteJSON(w, index::Stats{3, 2, 1, 1, 10, 4, 1, 1700000000000000000, 9});
  WriteJSON(w, DumpEntry{"/r/a<b>.txt", "a<b>.txt", 5, 1700000000000, "txt", false});
  w.EndArray();
  // The text is compared exactly, so key order counts as well, and the angle brackets must come
  // out as unicode escapes.
  EXPECT_EQ(w.str(),
            R"([{"entries":3,"files":2,"dirs":1,"roots":1,"nameBytes":10,"records":4,"deleted":1,)"
            R"("builtAt":1700000000000000000,"generation":9},)"
            R"({"path":"/r/a\u003cb\u003e.txt","name":"a\u003cb\u003e.txt","size":5,"mtime":1700000000000,)"
            R"("ext":"txt","dir":false}])");
}

TEST(IndexTest, ExtensionIdsInOrderOfFirstUse) {
  Index ix(kPosix);
  ix.AddRoot("/r");
  ix.AddPath("/r/a.txt", kFile);
  ix.AddPath("/r/b.PDF", kFile);
  ix.AddPath("/r/c.TXT", kFile);
  ix.AddPath("/r/d.pdf", kDir);  // directories get none
  base::ReaderLock lock(ix.mu());
  // The root is record 0, so the files start at 1. Extensions are compared in lower case: TXT
  // shares id 1 with txt, and PDF gets 2 as the second text seen.
  EXPECT_EQ(ix.recLocked(1).Ext, 1);
  EXPECT_EQ(ix.recLocked(2).Ext, 2);
  EXPECT_EQ(ix.recLocked(3).Ext, 1);
  EXPECT_EQ(ix.recLocked(4).Ext, 0);
  EXPECT_EQ(ix.extOfID(2), "pdf");
  EXPECT_EQ(ix.extOfID(0), "");
  // Only ids 1 and 2 were handed out. An id beyond them gives an empty text, as 0 does.
  EXPECT_EQ(ix.extOfID(3), "");
}

TEST(IndexTest, ExtensionIdsRunOutWithoutReuse) {
  Index ix(kPosix);
  ix.AddRoot("/r");
  std::vector<AddItem> items;
  // File i is record i + 1 and brings a new extension text, which takes id i + 1 while ids last.
  // Text 65534 gets the last one, 65535, and text 65535 finds none left.
  for (int i = 0; i <= 65535; ++i) items.push_back({"/r/f." + std::to_string(i), kFile, 0});
  ix.AddBatch(items);
  ix.AddPath("/r/g.0", kFile);
  ix.AddPath("/r/g.65534", kFile);
  base::ReaderLock lock(ix.mu());
  const int32_t n = ix.recordCountLocked();
  EXPECT_EQ(ix.recLocked(65535).Ext, 65535);  // the last id there is
  EXPECT_EQ(ix.extOfID(65535), "65534");
  EXPECT_EQ(ix.recLocked(65536).Ext, 0);  // extension 65535 gets none
  // The last two records are the files g, added after the ids ran out.
  EXPECT_EQ(ix.recLocked(n - 2).Ext, 1);  // known texts keep their ids
  EXPECT_EQ(ix.recLocked(n - 1).Ext, 65535);
}

TEST(IndexTest, DerivedKeys) {
  Index ix(kPosix);
  ix.AddRoot("/r");
  const int32_t ascii = ix.AddPath("/r/Readme.TXT", kFile).first;
  const int32_t cafe = ix.AddPath("/r/CAF\xC3\x89.TXT", kFile).first;
  const int32_t lower = ix.AddPath("/r/caf\xC3\xA9.txt", kFile).first;
  const int32_t han = ix.AddPath("/r/\xE4\xB8\xAD\xE5\x9B\xBD.txt", kFile).first;
  const int32_t anchor = ix.AddPath("/elsewhere/\xEF\xBC\xA1\xEF\xBC\xA2", kFile).first;  // full-width AB

  auto check = [&](const Index& x) {
    base::ReaderLock lock(x.mu());
    std::string_view folded, full, initials;
    // An ASCII name gets no folded key even though it has capitals; a false return tells the
    // caller that none is stored.
    EXPECT_FALSE(x.foldedNameLocked(ascii, &folded));
    EXPECT_FALSE(x.pinyinOfLocked(ascii, &full, &initials));
    ASSERT_TRUE(x.foldedNameLocked(cafe, &folded));
    EXPECT_EQ(folded, "caf\xC3\xA9.txt");
    // This name is already in folded form, so a key would only repeat it.
    EXPECT_FALSE(x.foldedNameLocked(lower, &folded));
    ASSERT_TRUE(x.pinyinOfLocked(han, &full, &initials));
    EXPECT_EQ(full, "zhongguo");
    EXPECT_EQ(initials, "zg");
    ASSERT_TRUE(x.foldedNameLocked(anchor, &folded));  // from the anchor's last element
    EXPECT_EQ(folded, "ab");
    // An id outside the table is answered with false too.
    EXPECT_FALSE(x.pinyinOfLocked(-1, &full, &initials));
  };
  check(ix);

  // A bulk load defers the keys and builds them once: same answers.
  {
    base::WriterLock lock(ix.mu());
    ix.buildDerivedLocked();
  }
  check(ix);
}

// Names in id order are read by a scan of the arena for non-ASCII bytes
// rather than record by record: both must find the same keys, over gaps
// that hold non-ASCII bytes of no record, empty names, deleted records,
// anchors whose directories alone are non-ASCII, and stretches split over
// threads.
TEST(IndexTest, DerivedKeysFromTheArenaScanMatchTheRecordWalk) {
  const std::string_view pieces[] = {
      "readme",
      "CAF\xC3\x89",
      "\xE4\xB8\xAD\xE5\x9B\xBD",
      "\xEF\xBC\xA1"
      "b",
      ".TXT",
      "\xD0\x94\xD0\xBE\xD0\xBA",
      "x",
      "\xff",  // an invalid byte
  };
  std::mt19937 rng(11);
  chunkedVector<Record> recs;
  std::string arena;
  constexpr int kRecords = 300'000;  // enough for more than one thread
  for (int i = 0; i < kRecords; ++i) {
    if (rng() % 16 == 0) {  // a gap: a dead name no record points at
      arena += rng() % 2 == 0 ? "\xC3\xA9gap" : "gap";
    }
    Record r;
    // A parent is drawn from the ids before it. Record 0 has none to draw from and must be an
    // anchor, which also avoids a remainder by zero.
    r.Parent = i == 0 ? -1 : static_cast<int32_t>(rng() % static_cast<uint32_t>(i));
    std::string name;
    if (rng() % 50 == 0) {
      r.Parent = -1;  // an anchor: only its last element counts
      name = rng() % 2 == 0 ? "/d\xC3\xA9j\xC3\xA0/plain" : "/d/CAF\xC3\x89";
    } else {
      // Zero to three pieces, so about a quarter of these names are empty and share their offset
      // with what follows.
      for (uint32_t k = rng() % 4; k > 0; --k) {
        name += rng() % 8 == 0 ? pieces[1 + rng() % 7] : pieces[0];
      }
    }
    if (rng() % 40 == 0) r.Flags = FlagDeleted;
    // The offset is taken before the name is appended. Names therefore lie in the arena in id
    // order, which the scan depends on to tell whose bytes it has found.
    r.NameOff = static_cast<uint32_t>(arena.size());
    r.NameLen = static_cast<uint32_t>(name.size());
    arena += name;
    recs.push_back(r);
  }
  pinyinTable pyScan, pyWalk;
  sparseTexts foldedScan, foldedWalk;
  // The flag picks the method: true for the scan of the arena, false for the walk over the
  // records. The input is the same for both.
  buildDerivedInto(kPosix, recs, arena, true, &pyScan, &foldedScan);
  buildDerivedInto(kPosix, recs, arena, false, &pyWalk, &foldedWalk);
  int withKeys = 0;
  for (int32_t id = 0; id < kRecords; ++id) {
    std::string_view a, b, fa, fb, ia, ib;
    const bool hasScan = foldedScan.get(id, &a), hasWalk = foldedWalk.get(id, &b);
    ASSERT_EQ(hasScan, hasWalk) << id;
    ASSERT_EQ(a, b) << id;
    const bool pyA = pyScan.get(id, &fa, &ia), pyB = pyWalk.get(id, &fb, &ib);
    ASSERT_EQ(pyA, pyB) << id;
    ASSERT_EQ(fa, fb) << id;
    ASSERT_EQ(ia, ib) << id;
    withKeys += hasScan || pyA ? 1 : 0;
  }
  // Guards against a comparison of nothing with nothing: more than 15'000 of the 300'000 records
  // must have a key.
  EXPECT_GT(withKeys, kRecords / 20);
}

TEST(IndexTest, DeferredDerivedKeysAreBuiltOnce) {
  Index ix(kPosix);
  {
    base::WriterLock lock(ix.mu());
    ix.setDeferDerivedLocked(true);
    // Calls the locked form directly, because the test already holds the write lock. With deferral
    // on, the record is added without its key, so the first query below finds none.
    ix.addOrUpdateLocked("/x/CAF\xC3\x89", 0, 0, 0644, 0);
    std::string_view folded;
    EXPECT_FALSE(ix.foldedNameLocked(0, &folded));
    ix.setDeferDerivedLocked(false);
    ix.buildDerivedLocked();
    ASSERT_TRUE(ix.foldedNameLocked(0, &folded));
    EXPECT_EQ(folded, "caf\xC3\xA9");
  }
}

// Many readers and one writer at once; run under ThreadSanitizer too.
TEST(IndexTest, ConcurrentReadersAndWriter) {
  Index ix(kPosix);
  const int32_t root = ix.AddRoot("/r");
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      while (!stop.load()) {
        const int i = static_cast<int>(rng() % 2000);
        // Number i determines the directory as well, i % 20, by the same rule the writer uses, so
        // a reader can form the path of a file that may or may not exist yet.
        const auto [id, ok] = ix.Lookup("/r/d" + std::to_string(i % 20) + "/f" + std::to_string(i));
        if (ok) {
          base::ReaderLock lock(ix.mu());
          // A removal can slip in between the lookup and this lock. The id must still give the
          // same path, since a removed record keeps its row and nothing here compacts the index.
          EXPECT_EQ(ix.pathLocked(id), "/r/d" + std::to_string(i % 20) + "/f" + std::to_string(i));
        }
        // The results are dropped; these calls are here to run against the writer.
        ix.Stats();
        ix.DumpPageFrom(i, 10, 0);
        reads.fetch_add(1);
      }
    });
  }
  while (reads.load() < 4) std::this_thread::yield();  // the readers are running
  for (int d = 0; d < 20; ++d) ix.AddBatchAt(root, {{"/r/d" + std::to_string(d), kDir, 0}});
  for (int i = 0; i < 2000; ++i) {
    const std::string dir = "/r/d" + std::to_string(i % 20);
    ix.AddBatchAt(ix.Lookup(dir).first, {{dir + "/f" + std::to_string(i), kFile, 0}});
    // Takes away a file added earlier, in the directory it was added to: at i = 14 this is
    // /r/d7/f7. Readers thus meet deletions as well as additions.
    if (i % 7 == 0) ix.RemovePath("/r/d" + std::to_string((i / 2) % 20) + "/f" + std::to_string(i / 2));
  }
  ix.RemoveSubtree("/r/d3");
  stop.store(true);
  // The readers use the index and the flags by reference, so they must end before those go out of
  // scope.
  for (auto& r : readers) r.join();
  EXPECT_EQ(ix.Stats().Entries, ix.Len());
}

}  // namespace
}  // namespace trawld::index
