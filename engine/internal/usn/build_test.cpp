#include "usn/build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "index/types.h"

namespace trawld::usn {
namespace {

constexpr uint64_t kRoot = (uint64_t{5} << 48) | 5;

Record node(uint64_t frn, uint64_t parent, std::string name, uint32_t attrs = 0x20) {
  return Record{frn, parent, 0, 0, 0, attrs, std::move(name)};
}

TEST(TreeTest, Paths) {
  std::vector<Record> recs = {
      node(kRoot, kRoot, ".", 0x16),
      node(16, kRoot, "Users", kAttrDirectory),
      node(17, 16, "me", kAttrDirectory),
      node(18, 17, "a.txt"),
      node(19, 99, "orphan.txt"),  // parent missing
      node(20, 21, "loop1", kAttrDirectory),
      node(21, 20, "loop2", kAttrDirectory),
      node(22, 22, "self", kAttrDirectory),  // its own parent
      node(23, 22, "below-self"),
      node(0, kRoot, "no-frn"),
      node(24, kRoot, ""),
      node((uint64_t{7} << 48) | 5, kRoot, "x"),  // a record number of 5 is the root whatever its sequence
      node(25, (uint64_t{9} << 48) | 5, "y"),
      node(18, 16, "moved.txt"),  // a later record of an FRN replaces the earlier one
  };
  Tree t = NewTree(recs);
  EXPECT_EQ(t.Len(), 11u);  // no FRN 0, no empty name, FRN 18 once
  struct Case {
    uint64_t frn;
    std::string want;
    bool ok;
  };
  const Case cases[] = {
      {kRoot, "C:\\", true},
      {16, R"(C:\Users)", true},
      {17, R"(C:\Users\me)", true},
      {18, R"(C:\Users\moved.txt)", true},
      {19, "", false},
      {20, "", false},
      {21, "", false},
      {22, "C:\\", true},  // the chain ends at the node that is its own parent
      {23, R"(C:\below-self)", true},
      {25, R"(C:\y)", true},
      {0, "", false},
      {12345, "", false},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 2; ++round) {  // the second answer comes from the cache
      auto [p, ok] = t.Path(c.frn, "C:\\");
      EXPECT_EQ(p, c.want) << c.frn;
      EXPECT_EQ(ok, c.ok) << c.frn;
    }
  }
}

TEST(TreeTest, NameLimit) {
  std::vector<Record> recs;
  uint64_t parent = kRoot;
  for (uint64_t i = 0; i < 513; ++i) {
    recs.push_back(node(100 + i, parent, "d", kAttrDirectory));
    parent = 100 + i;
  }
  Tree t = NewTree(recs);
  // The directories met on the way are cached; the limit still counts
  // every name of a chain that starts from them.
  EXPECT_TRUE(t.Path(100 + 399, "C:\\").second);
  auto [deep, ok] = t.Path(100 + 511, "C:\\");  // 512 names
  EXPECT_TRUE(ok);
  EXPECT_EQ(deep.size(), 2 + 512 * 2);
  EXPECT_FALSE(t.Path(100 + 512, "C:\\").second);  // 513 names
}

TEST(WithinTest, Cases) {
  struct Case {
    const char* path;
    const char* root;
    bool want;
  };
  const Case cases[] = {
      {R"(C:\Users\ME\a)", R"(C:\users\me)", true},
      {R"(C:\Users\mead)", R"(C:\Users\me)", false},
      {R"(C:\Users\me)", R"(C:\Users\me\)", true},
      {R"(C:\x)", "C:\\", true},
      {"C:", "C:\\", true},
      {R"(D:\x)", "C:\\", false},
      {"C:\\\u00c9T\u00c9\\x", "c:\\\u00e9t\u00e9", true},
      {"C:\\\u00c9T\u00c9", "c:\\\u00e9t\u00e9", true},
      {"C:\\\u00c9T\u00c9s", "c:\\\u00e9t\u00e9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Within(c.path, c.root), c.want) << c.path << " in " << c.root;
  EXPECT_TRUE(withinAny(R"(C:\b\x)", {R"(C:\a)", R"(C:\b)"}));
  EXPECT_FALSE(withinAny(R"(C:\c\x)", {R"(C:\a)", R"(C:\b)"}));
  EXPECT_FALSE(withinAny(R"(C:\c\x)", {}));
}

TEST(PathRulesTest, ExcludedJoinAndMode) {
  struct Excl {
    const char* path;
    std::vector<std::string> patterns;
    bool want;
  };
  const Excl excl[] = {
      {R"(C:\src\build\x.o)", {"build"}, true},
      {R"(C:\src\build)", {" build "}, true},
      {R"(C:\src\Build\x.o)", {"build"}, false},  // case-sensitive
      {R"(C:\src\x.tmp)", {"*.tmp"}, true},
      {R"(C:\src\x.tmp)", {"src/*.tmp", R"(src\*.tmp)", ""}, false},  // patterns with separators play no part
      {R"(C:\a\b)", {"C:"}, false},  // the volume name is no segment
      {R"(\\srv\share\a)", {"share"}, false},
      {R"(\\srv\share\a)", {"a"}, true},
      {"C:/mixed/node_modules/x", {"node_modules"}, true},
  };
  for (const Excl& c : excl) EXPECT_EQ(excludedPath(c.path, c.patterns), c.want) << c.path;

  EXPECT_EQ(joinPath("C:\\", "x"), R"(C:\x)");
  EXPECT_EQ(joinPath(R"(C:\a)", "x"), R"(C:\a\x)");
  EXPECT_EQ(joinPath("C:/a", "x"), "C:/a/x");
  EXPECT_EQ(joinPath("C:/a/", "x"), "C:/a/x");

  const std::pair<uint32_t, uint32_t> modes[] = {
      {0x20, 0644},
      {0x21, 0444},
      {kAttrDirectory, index::kModeDir | 0755},
      {kAttrDirectory | kAttrReadOnly, index::kModeDir | 0555},
      {kAttrReparsePoint | kAttrDirectory, index::kModeSymlink | 0777},
      {kAttrReparsePoint | kAttrReadOnly, index::kModeSymlink | 0555},
  };
  for (const auto& [attrs, want] : modes) EXPECT_EQ(modeFor(attrs), want) << attrs;
}

TEST(BuildItemsTest, ItemsBelowTheRootsAndCounts) {
  const std::vector<Record> recs = {
      node(kRoot, kRoot, ".", 0x16),
      node(16, kRoot, "src", kAttrDirectory),
      node(17, 16, "main.c"),
      node(18, 16, "build", kAttrDirectory),
      node(19, 18, "main.o"),
      node(20, kRoot, "other", kAttrDirectory),
      node(21, 20, "x.txt"),
      node(22, 16, "link", kAttrReparsePoint | kAttrDirectory),
      node(23, 77, "orphan"),
  };
  auto [items, c] = BuildItems(recs, "C:\\", {R"(C:\SRC)"}, {"build"});
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Path, R"(C:\src)");
  EXPECT_EQ(items[0].Info.Mode, index::kModeDir | 0755);
  EXPECT_EQ(items[0].FRN, 16u);
  EXPECT_EQ(items[1].Path, R"(C:\src\link)");
  EXPECT_EQ(items[1].Info.Mode, index::kModeSymlink | 0777);
  EXPECT_EQ(items[2].Path, R"(C:\src\main.c)");
  EXPECT_EQ(items[2].Info.Size, 0);
  EXPECT_EQ(items[2].Info.Mtime, 0);
  EXPECT_EQ(c.Entries, 3);
  EXPECT_EQ(c.Dirs, 2);  // src and the link, by their directory attribute
  EXPECT_EQ(c.Files, 1);
  EXPECT_EQ(c.Excluded, 2);  // build and build\main.o

  // The volume root as a scan root: everything that resolves, but never the
  // root itself.
  auto [all, ca] = BuildItems(recs, "C:\\", {"C:\\"}, {});
  EXPECT_EQ(all.size(), 7u);
  EXPECT_EQ(ca.Entries, 7);
}

TEST(PathsFromRecordsTest, EveryResolvedRecordAndTheRoot) {
  const std::vector<Record> recs = {node(16, kRoot, "a", kAttrDirectory), node(17, 16, "b"), node(18, 99, "lost")};
  const ChangePaths p = PathsFromRecords(recs, "C:\\");
  EXPECT_EQ(p.size(), 3u);
  EXPECT_EQ(p.at(5), "C:\\");
  EXPECT_EQ(p.at(16), R"(C:\a)");
  EXPECT_EQ(p.at(17), R"(C:\a\b)");
  EXPECT_EQ(p.count(18), 0u);
}

// Random record sets with everything a file table can hold and a few it
// should not (orphans, loops, nodes that are their own parent, chains past
// the name limit, FRNs given twice, sparse record numbers): the walk that
// builds items and paths must agree with resolving every node by Path.
std::vector<Record> randomRecords(std::mt19937_64& rng) {
  std::vector<Record> recs{node(kRoot, kRoot, ".", 0x16)};
  std::vector<uint64_t> dirs{kRoot};
  const char* const names[] = {"src", "Build", "build", "a.txt", "\xc3\x89T\xc3\x89", "x.tmp", "Users", "me"};
  const int count = 50 + static_cast<int>(rng() % 300);
  for (int i = 0; i < count; ++i) {
    uint64_t frn = 16 + static_cast<uint64_t>(i);
    if (rng() % 20 == 0) frn |= uint64_t{3} << 48;                  // another sequence number
    if (rng() % 40 == 0) frn = (uint64_t{1} << 40) + rng() % 1000;  // far beyond the count
    uint64_t parent = dirs[rng() % dirs.size()];
    const int shape = static_cast<int>(rng() % 40);
    if (shape == 0) parent = 9999;                                            // missing
    if (shape == 1) parent = frn;                                             // its own parent
    if (shape == 2) parent = 16 + rng() % static_cast<uint64_t>(count + 10);  // anything, loops included
    const bool dir = rng() % 3 == 0;
    recs.push_back(node(frn, parent, names[rng() % 8], dir ? kAttrDirectory : 0x20));
    if (dir) dirs.push_back(frn);
    if (rng() % 30 == 0) {  // an FRN again, elsewhere
      Record again = recs[1 + rng() % (recs.size() - 1)];
      again.ParentFRN = dirs[rng() % dirs.size()];
      recs.push_back(again);
    }
  }
  // A chain past the name limit.
  uint64_t parent = kRoot;
  for (uint64_t i = 0; i < 515; ++i) {
    recs.push_back(node(5000 + i, parent, "d", kAttrDirectory));
    parent = 5000 + i;
  }
  return recs;
}

TEST(TreeWalkTest, AgreesWithPathForEveryNode) {
  std::mt19937_64 rng(11);
  const std::vector<std::vector<std::string>> rootSets = {
      {"C:\\"}, {R"(C:\src)"}, {R"(C:\SRC)", R"(C:\users\ME)"}, {"C:\\\xc3\xa9t\xc3\xa9"}, {R"(C:\nowhere)"}};
  const std::vector<std::vector<std::string>> excludeSets = {{}, {"build"}, {" *.tmp ", "src/x", "me"}};
  for (int round = 0; round < 60; ++round) {
    const std::vector<Record> recs = randomRecords(rng);
    Tree ref = NewTree(recs);
    const auto& roots = rootSets[static_cast<size_t>(round) % rootSets.size()];
    const auto& excludes = excludeSets[static_cast<size_t>(round) % excludeSets.size()];

    using entry = std::tuple<std::string, uint64_t, uint32_t>;
    std::vector<entry> want;
    BuildCounts wc;
    ChangePaths wantPaths{{kRootRecordNumber, "C:\\"}};
    for (size_t i = 0; i < ref.Len(); ++i) {
      const Node n = ref.At(i);
      auto [path, ok] = ref.Path(n.FRN, "C:\\");
      if (!ok) continue;
      wantPaths[n.FRN] = path;
      if (isRootFRN(n.FRN) || path == "C:\\" || !withinAny(path, roots)) continue;
      if (excludedPath(path, excludes)) {
        ++wc.Excluded;
        continue;
      }
      want.emplace_back(path, n.FRN, modeFor(n.Attributes));
      ++wc.Entries;
      ++((n.Attributes & kAttrDirectory) != 0 ? wc.Dirs : wc.Files);
    }
    std::sort(want.begin(), want.end());

    auto [items, c] = BuildItems(recs, "C:\\", roots, excludes);
    std::vector<entry> got;
    for (const auto& it : items) got.emplace_back(it.Path, it.FRN, it.Info.Mode);
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, want) << "round " << round;
    EXPECT_EQ(c.Entries, wc.Entries);
    EXPECT_EQ(c.Files, wc.Files);
    EXPECT_EQ(c.Dirs, wc.Dirs);
    EXPECT_EQ(c.Excluded, wc.Excluded);
    EXPECT_EQ(PathsFromRecords(recs, "C:\\"), wantPaths) << "round " << round;
  }
}

// Entries come a directory at a time, in batches of at most the size
// asked for, after their parent, and under the id the caller gave it.
TEST(TreeWalkTest, BatchesComeUnderTheirParentsIds) {
  std::mt19937_64 rng(12);
  for (int round = 0; round < 20; ++round) {
    const Tree t = NewTree(randomRecords(rng));
    std::vector<std::string> added;  // by id
    (void)t.Walk("C:\\", {"C:\\"}, {}, 3, [&](DirEntries& d) {
      ASSERT_LE(d.Items.size(), 3u);
      ASSERT_EQ(d.Ids.size(), d.Items.size());
      for (size_t i = 0; i < d.Items.size(); ++i) {
        const std::string& p = d.Items[i].Path;
        const std::string dir = p.substr(0, p.rfind('\\'));
        if (d.Parent < 0) {
          EXPECT_EQ(dir, "C:") << p;
        } else {
          EXPECT_EQ(dir, added[static_cast<size_t>(d.Parent)]) << p;
        }
        d.Ids[i] = static_cast<int32_t>(added.size());
        added.push_back(p);
      }
    });
    EXPECT_GT(added.size(), 50u);
  }
}

}  // namespace
}  // namespace trawld::usn
