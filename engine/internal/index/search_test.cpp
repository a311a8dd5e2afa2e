#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "index/index.h"
#include "index/match.h"

namespace trawld::index {
namespace {

constexpr PathStyle kPosix = PathStyle::Posix;
const FileInfo kDir{0, 1'000'000'000, kModeDir | 0755};

Query parsed(const std::string& text) {
  auto q = ParseQuery(text);
  EXPECT_TRUE(q.has_value()) << text << ": " << q.error().message();
  return q.has_value() ? *q : Query{};
}

std::vector<std::string> paths(const Result& r) {
  std::vector<std::string> out;
  for (const Hit& h : r.Hits) out.push_back(h.Path);
  return out;
}

// The paths of every record that a matcher of `q` accepts when it tests
// each record in full, sorted: the oracle for the search's shortcuts.
std::vector<std::string> matchedByEveryRecord(const Index& ix, const Query& q) {
  auto m = matcher::New(q);
  EXPECT_TRUE(m);
  std::vector<std::string> want;
  if (!m) return want;
  base::ReaderLock lock(ix.mu());
  for (int32_t id = 0; id < ix.recordCountLocked(); ++id) {
    if (!ix.recLocked(id).Deleted() && (*m)->matches(ix, id)) want.push_back(ix.pathLocked(id));
  }
  std::sort(want.begin(), want.end());
  return want;
}

// Whether a search for `q` tests only a list of candidate records, as the
// search prepares it.
bool listsCandidates(const Index& ix, const Query& q) {
  auto m = matcher::New(q);
  EXPECT_TRUE(m) << q.Text;
  if (!m) return false;
  base::ReaderLock lock(ix.mu());
  (*m)->prepareExts(ix);
  (*m)->prepareArenaHits(ix, 1);
  (*m)->prepareExtList(ix, 2);
  return (*m)->takeCandidates().has_value();
}
bool listsCandidates(const Index& ix, const char* text) { return listsCandidates(ix, parsed(text)); }

// An index of n files "/r/f<i>.txt" with size i % 7.
std::unique_ptr<Index> flat(int n) {
  auto ix = Index::New(kPosix);
  ix->AddRoot("/r");
  std::vector<AddItem> items;
  for (int i = 0; i < n; ++i) items.push_back({"/r/f" + std::to_string(i) + ".txt", {i % 7, 2'000'000'000, 0644}, 0});
  ix->AddBatchAt(0, items);
  return ix;
}

TEST(SearchTest, PagingAndClamping) {
  auto ix = flat(6000);
  struct Case {
    int64_t offset, limit;
    int64_t wantOffset, wantReturned;
    bool truncated;
  };
  const Case cases[] = {
      {0, 0, 0, 100, true},        // limit 0 means 100
      {0, -5, 0, 100, true},       // so does a negative one
      {0, 10000, 0, 5000, true},   // at most 5000
      {-3, 10, 0, 10, true},       // negative offsets become 0
      {5990, 100, 5990, 10, false},
      {6000, 10, 6000, 0, false},  // at or beyond the total: empty
      {9999, 10, 9999, 0, false},
      // Former bugs: offset + page wrapped past the 64-bit limit.
      {INT64_MAX - 1000, 5000, INT64_MAX - 1000, 0, false},
      {INT64_MAX, 0, INT64_MAX, 0, false},
  };
  for (const Case& c : cases) {
    Query q = parsed("ext:txt");
    q.Offset = c.offset;
    q.Limit = c.limit;
    auto r = ix->Search(q);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Total, 6000);
    EXPECT_EQ(r->Offset, c.wantOffset);
    EXPECT_EQ(r->Returned, c.wantReturned);
    EXPECT_EQ(static_cast<int64_t>(r->Hits.size()), c.wantReturned);
    EXPECT_EQ(r->Truncated, c.truncated) << c.offset << "/" << c.limit;
    EXPECT_FALSE(r->Indexing);
  }

  auto small = flat(250);
  Query q = parsed("f");
  q.Offset = 200;
  q.Limit = 100;
  auto r = small->Search(q);
  EXPECT_EQ(r->Returned, 50);
  EXPECT_FALSE(r->Truncated);
  q.Offset = 100;
  r = small->Search(q);
  EXPECT_EQ(r->Returned, 100);
  EXPECT_TRUE(r->Truncated);
}

TEST(SearchTest, OrderingRules) {
  auto ix = Index::New(kPosix);
  ix->AddRoot("/r");
  // ids 1..: sizes with ties; names differing only in case.
  ix->AddPath("/r/b.TXT", {5, 3, 0644});
  ix->AddPath("/r/A.txt", {9, 1, 0644});
  ix->AddPath("/r/a.txt", {5, 2, 0644});
  ix->AddPath("/r/c.md", {9, 2, 0644});

  auto run = [&](const std::string& sort, bool desc, bool caseSens) {
    Query q = parsed("file:");
    q.SetSort(sort, desc);
    q.Case = caseSens;
    return paths(*ix->Search(q));
  };
  // Size descending: largest first, equal sizes in ascending id order.
  EXPECT_EQ(run("size", true, false), (std::vector<std::string>{"/r/A.txt", "/r/c.md", "/r/b.TXT", "/r/a.txt"}));
  EXPECT_EQ(run("size", false, false), (std::vector<std::string>{"/r/b.TXT", "/r/a.txt", "/r/A.txt", "/r/c.md"}));
  // Names equal but for case keep id order; with case, upper case first.
  EXPECT_EQ(run("name", false, false), (std::vector<std::string>{"/r/A.txt", "/r/a.txt", "/r/b.TXT", "/r/c.md"}));
  EXPECT_EQ(run("name", true, false), (std::vector<std::string>{"/r/c.md", "/r/b.TXT", "/r/A.txt", "/r/a.txt"}));
  EXPECT_EQ(run("name", false, true), (std::vector<std::string>{"/r/A.txt", "/r/a.txt", "/r/b.TXT", "/r/c.md"}));
  EXPECT_EQ(run("mtime", true, false), (std::vector<std::string>{"/r/b.TXT", "/r/a.txt", "/r/c.md", "/r/A.txt"}));
  EXPECT_EQ(run("ext", false, false), (std::vector<std::string>{"/r/c.md", "/r/b.TXT", "/r/A.txt", "/r/a.txt"}));
  // An unknown key is name order; SetSort ignores it.
  EXPECT_EQ(run("Size", false, false), run("name", false, false));
}

TEST(SearchTest, PathOrderIsComponentWise) {
  auto ix = Index::New(kPosix);
  ix->AddRoot("/r");
  for (const char* d : {"/r/a b", "/r/a", "/r/a/z", "/r/a-", "/r/a/b"}) ix->AddPath(d, kDir);
  ix->AddPath("/r/a/b/file", {1, 1, 0644});
  Query q = parsed("");
  q.SetSort("path", false);
  EXPECT_EQ(paths(*ix->Search(q)), (std::vector<std::string>{"/r", "/r/a", "/r/a/b", "/r/a/b/file", "/r/a/z",
                                                              "/r/a b", "/r/a-"}));
  q.SetSort("path", true);
  EXPECT_EQ(paths(*ix->Search(q)).front(), "/r/a-");
}

TEST(SearchTest, TextOnlyQueriesAreParsedWithTheCallersPaging) {
  auto ix = flat(50);
  ix->AddPath("/r/notes.md", {3, 2'000'000'000, 0644});
  Query q;
  q.Text = "  ext:md  ";
  q.Limit = 1;
  q.SetSort("size", true);
  auto r = ix->Search(q);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Total, 1);
  EXPECT_EQ(paths(*r), std::vector<std::string>{"/r/notes.md"});

  q.Text = "size:abc";
  EXPECT_EQ(ix->Search(q).error().message(), "invalid size \"abc\"");
  EXPECT_EQ(ix->Search(RegexQuery("(")).error().message(), "error parsing regexp: missing closing ): `(?i)(`");
}

TEST(SearchTest, UnknownWantedExtensionEndsAtOnce) {
  auto ix = flat(10);
  auto r = ix->Search(parsed("ext:zzz"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Total, 0);
  EXPECT_TRUE(r->Hits.empty());
  EXPECT_FALSE(r->Truncated);
  base::JsonWriter w;
  WriteJSON(w, *r);
  EXPECT_TRUE(w.str().starts_with(R"({"total":0,"returned":0,"offset":0,"truncated":false,"tookNs":)")) << w.str();
  EXPECT_TRUE(w.str().ends_with(R"(,"hits":[]})")) << w.str();
}

TEST(SearchTest, ResultJSON) {
  Result r;
  r.Total = 3;
  r.Returned = 1;
  r.Truncated = true;
  r.Indexing = true;
  r.TookNanos = 12;
  r.Hits.push_back({"/r/a&b", "a&b", 1, 2, "", true});
  base::JsonWriter w;
  WriteJSON(w, r);
  EXPECT_EQ(w.str(),
            R"({"total":3,"returned":1,"offset":0,"truncated":true,"indexing":true,"tookNs":12,)"
            R"("hits":[{"path":"/r/a\u0026b","name":"a\u0026b","size":1,"mtime":2,"ext":"","dir":true}]})");
}

// A random tree with many ties in every sort key, some deletions.
std::unique_ptr<Index> randomIndex(int n, unsigned seed) {
  auto ix = Index::New(kPosix);
  std::mt19937 rng(seed);
  std::vector<std::string> dirs = {"/t"};
  ix->AddRoot("/t");
  const char* const stems[] = {"a", "A", "ab", "Ab", "b", "ba", "report", "Report", "x y", "\xC3\xA9t\xC3\xA9"};
  const char* const exts[] = {"", ".txt", ".TXT", ".pdf", ".md"};
  for (int i = 0; i < n; ++i) {
    const std::string& dir = dirs[rng() % dirs.size()];
    const bool isDir = rng() % 10 == 0;
    std::string name = std::string(stems[rng() % 10]) + (rng() % 3 == 0 ? std::to_string(rng() % 50) : "");
    if (!isDir) name += exts[rng() % 5];
    const std::string path = dir + "/" + name;
    const FileInfo info{isDir ? 0 : static_cast<int64_t>(rng() % 20), static_cast<int64_t>(rng() % 30) * 1'000'000'000,
                        isDir ? kModeDir | 0755 : 0644};
    ix->AddPath(path, info);
    if (isDir) dirs.push_back(path);
    if (rng() % 40 == 0) ix->RemovePath(path);
  }
  return ix;
}

const char* const kQueries[] = {"",        "a",       "*b*",      "ext:txt",  "size:>5 !a", "re",
                                "b file:", "folder:", "path:a b", "path:t/a", "report4",    "*ort1*"};
const char* const kSorts[] = {"name", "path", "size", "mtime", "ext"};

// The same page whether the bounded heap or the full collection runs.
TEST(SearchTest, TopKAgreesWithFullCollection) {
  auto ix = randomIndex(30000, 7);  // below the parallel threshold
  for (const char* text : kQueries) {
    for (const char* sort : kSorts) {
      for (const bool desc : {false, true}) {
        for (const bool caseSens : {false, true}) {
          Query q = parsed(text);
          q.SetSort(sort, desc);
          q.Case = caseSens;
          // Offset 3000 + 5000 exceeds a quarter of the records: full collection.
          q.Offset = 3000;
          q.Limit = 5000;
          const Result full = *ix->SearchWithThreads(q, 1);
          // Offset 0 + 5000: the bounded heap.
          q.Offset = 0;
          const Result top = *ix->SearchWithThreads(q, 1);
          SCOPED_TRACE(std::string(text) + " " + sort + (desc ? " desc" : "") + (caseSens ? " case" : ""));
          ASSERT_EQ(full.Total, top.Total);
          const auto a = paths(full), b = paths(top);
          const size_t overlap = std::min<size_t>(2000, b.size() > 3000 ? b.size() - 3000 : 0);
          for (size_t i = 0; i < overlap; ++i) ASSERT_EQ(a[i], b[3000 + i]) << i;
        }
      }
    }
  }
}

// A short page of a listed search, whose matches' first bytes differ, is
// the start of the whole order: the first-byte gate over a list skips only
// what cannot enter the page.
TEST(SearchTest, TopKOfAListAgreesWithFullCollection) {
  auto ix = randomIndex(30000, 7);
  // "ext:md" lists its records from the extension column, some of them
  // deleted, and counts and orders them by the column and the heads alone;
  // with another filter, the listed records are tested.
  for (const char* text : {"17", "2", "ext:md", "ext:md size:>5", "file: ext:md"}) {
    ASSERT_TRUE(listsCandidates(*ix, text)) << text;
    for (const bool desc : {false, true}) {
      for (const bool caseSens : {false, true}) {
        Query q = parsed(text);
        q.SetSort("name", desc);
        q.Case = caseSens;
        q.Limit = 30000;  // more than a quarter of the records: full collection
        const Result full = *ix->SearchWithThreads(q, 1);
        q.Limit = 20;
        const Result top = *ix->SearchWithThreads(q, 1);
        SCOPED_TRACE(std::string(text) + (desc ? " desc" : "") + (caseSens ? " case" : ""));
        ASSERT_GT(full.Total, 100);
        ASSERT_EQ(full.Total, top.Total);
        const auto a = paths(full), b = paths(top);
        ASSERT_EQ(b.size(), 20u);
        EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + 20), b);
      }
    }
  }
}

// Entries deeper than the ancestor-chain buffer are ordered component by
// component like all others. Ordered as whole paths, where a name holding
// a byte below "/" sorts differently, they made the order inconsistent and
// the bounded heap kept other entries than the full collection.
TEST(SearchTest, TopKByPathAgreesBeyondTheChainLimit) {
  auto ix = Index::New(kPosix);
  ix->AddRoot("/r");
  const FileInfo file{1, 2'000'000'000, 0644};
  std::string dir = "/r";
  for (int depth = 0; depth < 75; ++depth) {
    for (const char* sibling : {"d b", "d-", "e"}) ix->AddPath(dir + "/" + sibling, file);
    dir += "/d";
    ix->AddPath(dir, kDir);
  }
  for (const bool desc : {false, true}) {
    for (const int64_t limit : {1, 7, 40}) {
      Query q = parsed("");
      q.SetSort("path", desc);
      q.Limit = limit;
      const Result top = *ix->SearchWithThreads(q, 1);
      q.Limit = 5000;  // more than a quarter of the records: full collection
      const Result full = *ix->SearchWithThreads(q, 1);
      std::vector<std::string> want = paths(full);
      want.resize(static_cast<size_t>(limit));
      EXPECT_EQ(paths(top), want) << (desc ? "desc " : "asc ") << limit;
    }
  }
}

// A path that changes kind in place has an extension only as a file.
TEST(SearchTest, ExtensionFollowsAChangeOfKind) {
  auto ix = Index::New(kPosix);
  ix->AddRoot("/r");
  const FileInfo file{1, 2'000'000'000, 0644};
  ix->AddPath("/r/was_dir.json", kDir);
  ix->AddPath("/r/was_file.json", file);
  for (int i = 0; i < 40; ++i) ix->AddPath("/r/f" + std::to_string(i) + ".json", file);
  ix->AddPath("/r/plain", file);
  ix->AddPath("/r/was_dir.json", file);
  ix->AddPath("/r/was_file.json", kDir);
  ix->AddPath("/r/plain", kDir);
  {
    base::ReaderLock lock(ix->mu());
    for (int32_t id = 0; id < ix->recordCountLocked(); ++id) {
      EXPECT_EQ(bitsTest(ix->suffixFreeLocked(), id), suffixFreeOf(ix->recLocked(id), ix->arenaLocked())) << id;
    }
  }
  for (const char* text : {"ext:json was", "ext:json"}) {
    Query q = parsed(text);
    q.Limit = 100;
    const std::vector<std::string> got = paths(*ix->Search(q));
    EXPECT_NE(std::find(got.begin(), got.end(), "/r/was_dir.json"), got.end()) << text;
    EXPECT_EQ(std::find(got.begin(), got.end(), "/r/was_file.json"), got.end()) << text;
  }
  Query q = parsed("was");
  q.SetSort("ext", false);
  // Directories (no extension) sort first.
  EXPECT_EQ(paths(*ix->Search(q)), (std::vector<std::string>{"/r/was_file.json", "/r/was_dir.json"}));
}

// The same page on one thread and on many.
TEST(SearchTest, ThreadsAgree) {
  auto ix = randomIndex(120000, 11);
  for (const char* text : kQueries) {
    for (const char* sort : kSorts) {
      for (const auto& [offset, limit] : {std::pair<int64_t, int64_t>{0, 50}, {40000, 300}}) {
        Query q = parsed(text);
        q.SetSort(sort, std::string(sort) == "size");
        q.Offset = offset;
        q.Limit = limit;
        const Result one = *ix->SearchWithThreads(q, 1);
        for (const int threads : {3, 16}) {
          const Result many = *ix->SearchWithThreads(q, threads);
          SCOPED_TRACE(std::string(text) + " " + sort + " threads " + std::to_string(threads));
          ASSERT_EQ(one.Total, many.Total);
          ASSERT_EQ(paths(one), paths(many));
        }
      }
    }
  }
}

// A search with a rare literal tests only the records that can hold it
// (found from the name arena, the folded names and the pinyin keys); one
// with a common literal tests every record. Either way the matches must be
// exactly those of testing every record in full, on an index with folded
// and Han names, anchors, deletions and a compaction behind it.
TEST(SearchTest, CandidateListsMissNoMatch) {
  auto ix = Index::New(kPosix);
  ix->AddRoot("/t");
  std::mt19937 rng(11);
  const char* const stems[] = {"report", "Report", "log", "r\xC3\xA9sum\xC3\xA9", "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82",
                               "\xE6\x8A\xA5\xE5\x91\x8A", "\xE6\x97\xA5\xE5\xBF\x97", "zeta_q", "ZETA", "data"};
  const char* const exts[] = {"", ".txt", ".pdf"};
  std::vector<std::string> dirs = {"/t"};
  for (int i = 0; i < 20000; ++i) {
    const std::string& dir = dirs[rng() % dirs.size()];
    const bool isDir = rng() % 12 == 0;
    std::string name = stems[rng() % 10];
    if (rng() % 2 == 0) name += "_" + std::to_string(rng() % 400);
    if (!isDir) name += exts[rng() % 3];
    const std::string path = dir + "/" + name;
    ix->AddPath(path, isDir ? kDir : FileInfo{1, 2'000'000'000, 0644});
    if (isDir) dirs.push_back(path);
  }
  // Deleted directories leave anchors behind; a compaction renumbers, and
  // later additions append after it.
  for (int i = 0; i < 40; ++i) ix->RemovePath(dirs[1 + rng() % (dirs.size() - 1)]);
  ix->Compact();
  for (int i = 0; i < 500; ++i) ix->AddPath("/t/late_" + std::to_string(i) + (i % 50 == 0 ? "_zeta_q" : ""), kDir);
  // A rare extension, some of it removed again.
  for (int i = 0; i < 100; ++i) ix->AddPath("/t/notes_" + std::to_string(i) + ".md", FileInfo{1, 2'000'000'000, 0644});
  for (int i = 0; i < 100; i += 7) ix->RemovePath("/t/notes_" + std::to_string(i) + ".md");
  // Names that end in a common extension's suffix without carrying that
  // extension: the suffix alone, a directory, a folded name (full-width
  // letters), and one with the extension in capitals that does.
  ix->AddPath("/t/.txt", FileInfo{1, 2'000'000'000, 0644});
  ix->AddPath("/t/box.txt", kDir);
  ix->AddPath("/t/wide.\xEF\xBD\x94\xEF\xBD\x98\xEF\xBD\x94", FileInfo{1, 2'000'000'000, 0644});
  ix->AddPath("/t/UPPER.TXT", FileInfo{1, 2'000'000'000, 0644});

  const char* const queries[] = {
      "zeta_q",                    // rare in names, and in none of the folded or Han ones
      "zeta",                      // common, in two cases
      "t",                         // in most names, more than a page
      "report_17",                 // rare
      "resume_3",                  // through folded names only
      "\xD0\xBE\xD1\x82\xD1\x87",  // non-ASCII: no arena literal
      "baogao_2",                  // through pinyin keys only
      "bg",                        // pinyin initials, letters in order
      "rizhi",                     // pinyin of a whole name
      "ext:pdf log_3",             // with a filter
      "case:yes Report_1",
      "ww:yes data",
      "late_4",    // among the records added after the compaction
      "*_17.pdf",  // wildcards
      "R\xC3\xA9su*",
      "*eta_q*",
      "case:yes ZETA*",
      "*.txt",  // a common extension: judged by the extension column
      "case:yes *.txt",
      "case:yes *.TXT",
      "file:*.txt",
      "*.md",  // a rare one: listed from the arena
      "nothing_here",
      "ext:md",  // a rare extension lists its records
      "ext:md notes_2",
      "ext:md;pdf",  // too many to list
      "ext:md !ext:pdf",
  };
  auto check = [&](Query q) {
    q.Limit = 100000;
    auto res = ix->Search(q);
    ASSERT_TRUE(res) << q.Text;
    std::vector<std::string> got = paths(*res);
    std::sort(got.begin(), got.end());
    const std::vector<std::string> want = matchedByEveryRecord(*ix, q);
    EXPECT_EQ(res->Total, static_cast<int64_t>(want.size())) << q.Text;
    if (res->Truncated) {
      // More matches than a page holds: the page must still be matches.
      EXPECT_TRUE(std::includes(want.begin(), want.end(), got.begin(), got.end())) << q.Text;
    } else {
      EXPECT_EQ(got, want) << q.Text;
    }
  };
  for (const char* text : queries) check(parsed(text));
  // Regular expressions take their prefilter's literal to the arena too;
  // they match the stored name (an anchor's last element) only.
  const char* const regexes[] = {
      "^report_1\\d",  // a prefix
      "zeta_q$",       // a suffix, also in directories added late
      "^ZETA",         // ignoring case unless asked
      "^Report_",
      "\\.txt$",  // common
      "^UPPER\\.TXT$",
      "r\xC3\xA9sum",  // non-ASCII: no arena literal
      "^resume",       // folded names do not carry a regular expression
      "^baogao",       // nor do pinyin keys
      "a|z",           // no literal
  };
  for (const char* text : regexes) {
    for (const bool caseSens : {false, true}) {
      Query q = RegexQuery(text);
      q.Case = caseSens;
      check(q);
    }
  }

  // Both ways ran above: a rare literal or extension yields a list of
  // records to test, a common one none.
  for (const auto& [text, listed] :
       {std::pair{"report_17", true}, std::pair{"zeta", false}, std::pair{"t", false}, std::pair{"ext:md", true},
        std::pair{"ext:md;pdf", false}, std::pair{"ext:md t", true}}) {
    EXPECT_EQ(listsCandidates(*ix, text), listed) << text;
  }
  EXPECT_TRUE(listsCandidates(*ix, RegexQuery("^report_1\\d")));
  EXPECT_FALSE(listsCandidates(*ix, RegexQuery("a|z")));
}

}  // namespace
}  // namespace trawld::index

namespace trawld::index {
namespace {

// Searches first find where a literal occurs in the name arena; records
// whose stored name lacks it are skipped unless another text (a folded
// name, pinyin keys) can carry it. Each shape here must still be found,
// and text that merely runs across two names must not be.
TEST(SearchTest, ArenaPrefilterKeepsEveryWayOfMatching) {
  auto ix = Index::New(kPosix);
  ix->AddRoot("/r");
  ix->AddPath("/r", kDir);
  const FileInfo f{1, 2'000'000'000, 0644};
  for (const char* name : {"abcrep", "ortx", "Report.txt", "\xEF\xBC\xB2\xEF\xBC\xA5\xEF\xBC\xB0\xEF\xBC\xAF\xEF\xBC\xB2\xEF\xBC\xB4.doc",
                           "\xE6\x8A\xA5\xE5\x91\x8A.txt", "x-REPORT-y"}) {
    ix->AddPath(std::string("/r/") + name, f);
  }
  // An anchor: its stored name is a whole path.
  ix->AddPath("/r/dir", kDir);
  ix->AddPath("/r/dir/report-in-anchor", f);
  ix->RemovePath("/r/dir");
  ix->Compact();

  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"report", {"/r/dir/report-in-anchor", "/r/Report.txt", "/r/x-REPORT-y",
                  "/r/\xEF\xBC\xB2\xEF\xBC\xA5\xEF\xBC\xB0\xEF\xBC\xAF\xEF\xBC\xB2\xEF\xBC\xB4.doc"}},
      {"case:yes Report", {"/r/Report.txt"}},
      {"baogao", {"/r/\xE6\x8A\xA5\xE5\x91\x8A.txt"}},
      {"repor ww:yes", {}},
      {"dir", {}},  // only in the anchor's directory part, which names do not match
      {"crepo", {}},
  };
  for (const Case& c : cases) {
    auto res = ix->Search(parsed(c.query));
    ASSERT_TRUE(res) << c.query;
    std::vector<std::string> got = paths(*res);
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.query;
  }
}

// "*.log" with a common extension: records are judged by their extension,
// and listed when those with it, with none or with a folded name are few.
// Names that end so without carrying the extension must still be found.
TEST(SearchTest, SuffixWildcardOfACommonExtension) {
  auto ix = Index::New(kPosix);
  ix->AddRoot("/s");
  const FileInfo file{1, 2'000'000'000, 0644};
  for (int i = 0; i < 3000; ++i) ix->AddPath("/s/f_" + std::to_string(i) + ".dat", file);
  for (int i = 0; i < 200; ++i) ix->AddPath("/s/g_" + std::to_string(i) + ".log", file);
  for (int i = 0; i < 20; ++i) ix->AddPath("/s/d_" + std::to_string(i), kDir);
  ix->AddPath("/s/.log", file);                                       // the suffix alone: no extension
  ix->AddPath("/s/box.log", kDir);                                    // directories have none
  ix->AddPath("/s/wide.\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x87", file);  // full-width "log", folded
  ix->AddPath("/s/UP.LOG", file);
  ix->AddPath("/s/\u00DCber.Log", file);  // a folded name with the extension
  ix->AddPath("/s/LOGS", file);           // no extension, as long as the suffix
  ix->AddPath("/s/.LOG", file);
  ix->AddPath("/s/\xEF\xBC\x8Elog", file);  // a full-width full stop: no extension, folded to ".log"
  ix->AddPath("/s/gone", kDir);
  ix->AddPath("/s/gone/kept.log", file);
  ix->RemovePath("/s/gone");         // leaves an anchor behind
  ix->AddPath("/elsewhere/.log", file);  // a file anchor: its name is a whole path

  for (const char* text :
       {"*.log", "*.LOG", "case:yes *.log", "case:yes *.LOG", "*.log g_1", "folder:*.log", "!*.log", "*.dat"}) {
    Query q = parsed(text);
    q.Limit = 100000;
    auto res = ix->Search(q);
    ASSERT_TRUE(res) << text;
    std::vector<std::string> got = paths(*res);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, matchedByEveryRecord(*ix, q)) << text;
  }
  for (const auto& [text, listed] :
       {std::pair{"*.log", true}, std::pair{"case:yes *.log", true}, std::pair{"*.dat", false}}) {
    EXPECT_EQ(listsCandidates(*ix, text), listed) << text;
  }
}

}  // namespace
}  // namespace trawld::index
