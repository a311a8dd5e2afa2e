// The matcher, through Search on small indexes.
#include "index/match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/index.h"

namespace trawld::index {
namespace {

// The time is in nanoseconds and lies after 2000, so `dm:>2000` accepts it. The mode has no
// kModeDir bit, which makes the record a file.
const FileInfo kFile{10, 1'700'000'000'000'000'000, 0644};  // November 2023

// The names among `names` (files under /m) that the query matches.
std::vector<std::string> matched(const std::string& text, const std::vector<std::string>& names,
                                 bool regex = false) {
  Index ix(PathStyle::Posix);
  ix.AddRoot("/m");
  // The name "zero-time" is special: its record gets time 0, which stands for no known time.
  for (const std::string& n : names) ix.AddPath("/m/" + n, n == "zero-time" ? FileInfo{10, 0, 0644} : kFile);
  Query q;
  if (regex) {
    q = RegexQuery(text);
  } else {
    auto parsed = ParseQuery(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    // The failure is already recorded, and `*parsed` must not be read without a value.
    if (!parsed.has_value()) return {};
    q = *parsed;
  }
  // The root /m is a record of its own and would turn up for the empty query, so directories are
  // left out.
  q.FilesOnly = true;
  q.Limit = 5000;
  auto r = ix.Search(q);
  EXPECT_TRUE(r.has_value()) << text << ": " << r.error().message();
  std::vector<std::string> out;
  if (r.has_value()) {
    // Names keep the order of the hits, so callers compare the order of the results as well as
    // their content.
    for (const Hit& h : r->Hits) out.push_back(h.Name);
  }
  return out;
}

using Names = std::vector<std::string>;

TEST(MatchTest, Terms) {
  struct Case {
    std::string query;
    Names names;
    Names want;
  };
  // A plain term may match anywhere in a name, while a glob must cover all of it: "rep*" rejects
  // "xrep" and "*.TXT" rejects "txt". Folding keeps accents, so "cafe" is no match for the
  // accented query. The `ww:yes` row expects its hits sorted without regard to case, not in the
  // order they were added.
  const Case cases[] = {
      {"report", {"Annual_REPORT.docx", "other"}, {"Annual_REPORT.docx"}},
      {"report case:", {"Annual_REPORT.docx", "report.txt"}, {"report.txt"}},
      {"*.TXT", {"notes.txt", "NOTES.TXT", "txt"}, {"notes.txt", "NOTES.TXT"}},
      {"*.TXT case:", {"notes.txt", "NOTES.TXT"}, {"NOTES.TXT"}},
      {"a?c", {"abc", "ac", "a\xC3\xA9" "c"}, {"abc"}},
      {"a??c", {"abc", "a\xC3\xA9" "c"}, {"a\xC3\xA9" "c"}},
      {"rep*", {"Report.pdf", "xrep"}, {"Report.pdf"}},
      {"*ort*", {"Report.pdf", "x"}, {"Report.pdf"}},
      {"r*t.p?f", {"Report.pdf", "rt.pdf", "Report.pd"}, {"Report.pdf", "rt.pdf"}},
      {"ww:yes port", {"port.txt", "my-port.txt", "my_port.txt", "report.txt", "PORT"}, {"my-port.txt", "PORT", "port.txt"}},
      {"ww: \xE4\xB8\xAD", {"\xE4\xB8\xAD\xE6\x96\x87.txt"}, {"\xE4\xB8\xAD\xE6\x96\x87.txt"}},
      {"report !old", {"report.txt", "report_old.txt", "OLD report"}, {"report.txt"}},
      {"caf\xC3\xA9", {"CAF\xC3\x89.TXT", "cafe"}, {"CAF\xC3\x89.TXT"}},
      {"\xEF\xBD\x92\xEF\xBD\x85\xEF\xBD\x90", {"Report", "x"}, {"Report"}},  // full-width "rep"
      {"size:0", {"a", "b"}, {"a", "b"}},
      {"dm:>2000", {"a", "zero-time"}, {"a"}},  // records without a time never pass
      {"", {"a", "b"}, {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(matched(c.query, c.names), c.want) << c.query;
}

TEST(MatchTest, Pinyin) {
  const std::string zhongwen = "\xE4\xB8\xAD\xE6\x96\x87.txt";  // 中文.txt: zhong wen
  struct Case {
    std::string query;
    bool want;
  };
  // A query may use initials, full syllables or a mix, and may start at a later character:
  // "zhongw" is one syllable and one initial, and "wen" begins at the second character. Asking for
  // exact case turns pinyin off, even where the rest of the query is a literal Han character.
  const Case cases[] = {
      {"zw", true},
      {"zhong", true},
      {"wen", true},
      {"zhongw", true},
      {"ZW", true},  // query text is lower-cased first
      {"zx", false},
      {"zw case:", false},
      {"zhong case:", false},
      {"\xE4\xB8\xAD" "w", true},      // 中 literally, w through the initials
      {"\xE4\xB8\xAD" "wen", true},
      {"\xE4\xB8\xAD" "q", false},
      {"\xE5\x9B\xBD" "w", false},     // 国 is not in the name
      {"\xE4\xB8\xAD" "w case:", false},
      {"ww: zw", false},               // whole words never use pinyin
  };
  // The index holds a single file, so any hit at all means that this name matched.
  for (const Case& c : cases) EXPECT_EQ(!matched(c.query, {zhongwen}).empty(), c.want) << c.query;
}

TEST(MatchTest, PathFragmentsAndAnchors) {
  Index ix(PathStyle::Windows);
  ix.AddRoot("D:\\Data");
  ix.AddPath("D:\\Data\\SRC\\main.c", kFile);
  // The results are used without a check, so each query given here has to parse and run.
  auto names = [&](const std::string& text) {
    Query q = *ParseQuery(text);
    std::vector<std::string> out;
    const auto r = ix.Search(q);
    for (const Hit& h : r->Hits) out.push_back(h.Name);
    return out;
  };
  // Only the root is found, since a plain term looks at names and not at the directories above
  // main.c.
  EXPECT_EQ(names("data"), std::vector<std::string>{"Data"});  // the anchor's last element
  // The drive belongs to the root's path but not to its name.
  EXPECT_TRUE(names("d:").empty());
  EXPECT_EQ(names("path:src main"), std::vector<std::string>{"main.c"});
  // With `case:` the fragment must have the directory's own spelling, SRC, so neither Src nor src
  // will do.
  EXPECT_TRUE(names("path:Src case: main").empty());
  EXPECT_TRUE(names("path:src case: main").empty());
}

// Path filters learn each directory once and test only names against what
// is left; the answer must be that of testing every whole path.
TEST(MatchTest, PathFiltersAgreeWithWholePaths) {
  // A fixed seed repeats the same paths and queries on every run, so a failure can be reproduced.
  std::mt19937_64 rng(11);
  // Few and short parts make names overlap often. The pairs that differ only in case, or hold
  // non-ASCII letters, make folded and exact rounds give different answers.
  static const char* const kParts[] = {"a", "B", "c", "\xC3\xA9", "\xC3\x89", "-", ".", "ab", "Src"};
  auto randomName = [&] {
    std::string s;
    for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) s += kParts[rng() % 9];
    return s;
  };
  for (const PathStyle style : {PathStyle::Posix, PathStyle::Windows}) {
    const char sep = joinSep(style);
    Index ix(style);
    const std::vector<std::string> roots =
        style == PathStyle::Posix ? std::vector<std::string>{"/r", "/x/Y"} : std::vector<std::string>{"C:\\R", "D:\\"};
    std::vector<std::string> dirs;
    for (const std::string& root : roots) {
      ix.AddRoot(root);
      dirs.push_back(root);
    }
    for (int i = 0; i < 400; ++i) {
      std::string parent = dirs[rng() % dirs.size()];
      // The root "D:\" already ends with a separator, and a second one would give a path with an
      // empty element.
      if (parent.back() != sep) parent.push_back(sep);
      const std::string path = parent + randomName();
      if (rng() % 3 == 0) {
        ix.AddPath(path, FileInfo{0, 1, kModeDir | 0755});
        // Later paths may now be placed under this directory, so the tree grows deeper as the loop
        // runs.
        dirs.push_back(path);
      } else {
        ix.AddPath(path, kFile);
      }
    }
    std::vector<std::string> all;
    // Without terms the query returns every record, directories included. There are at most 402,
    // so the limit cuts nothing off.
    const auto everything = ix.Search(Query{.Limit = 5000});
    ASSERT_TRUE(everything.has_value());
    for (const auto& h : everything->Hits) all.push_back(h.Path);
    int selective = 0;  // rounds that match some paths but not all
    for (int round = 0; round < 200; ++round) {
      Query q;
      q.Case = round % 4 == 0;
      q.Limit = 5000;
      // Fragments cut from real paths, so that they often cross separators
      // and span a directory and a name; the last round has more than 64.
      const int frags = round == 199 ? 65 : 1 + static_cast<int>(rng() % 3);
      for (int f = 0; f < frags; ++f) {
        // The query is filled in directly and not parsed, so its fragments have to be normalized
        // here, and lower-cased unless the round is case-sensitive.
        const std::string from = normalizeText(all[rng() % all.size()], !q.Case);
        // The offset counts bytes and may fall inside a two-byte letter, so fragments needn't be
        // valid UTF-8. It stays below the size, which substr requires, and substr shortens a
        // length that runs past the end.
        const size_t at = rng() % from.size();
        // In the last round each fragment is one byte long, since 65 longer ones would hardly ever
        // occur together in one path.
        q.PathTerms.push_back(from.substr(at, 1 + rng() % (round == 199 ? 1 : 8)));
      }
      // The reference answer: a path qualifies when its whole normalized text contains each
      // fragment, whichever elements the fragment spans.
      std::set<std::string> want;
      for (const std::string& p : all) {
        const std::string norm = normalizeText(p, !q.Case);
        if (std::all_of(q.PathTerms.begin(), q.PathTerms.end(),
                        [&](const std::string& f) { return norm.find(f) != std::string::npos; })) {
          want.insert(p);
        }
      }
      std::set<std::string> got;
      const auto res = ix.Search(q);
      ASSERT_TRUE(res.has_value());
      for (const auto& h : res->Hits) got.insert(h.Path);
      std::string frs;
      for (const auto& f : q.PathTerms) frs += "[" + f + "]";
      EXPECT_EQ(got, want) << frs << " case=" << q.Case;
      selective += !want.empty() && want.size() < all.size();
    }
    // Rounds that match nothing or everything prove little, so more than half of the 200 must
    // separate some paths from others.
    EXPECT_GT(selective, 100);
  }
}

TEST(MatchTest, RegularExpressions) {
  EXPECT_EQ(matched("^report$", {"REPORT", "report.txt"}, true), Names{"REPORT"});
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(matched("report\\d", {"report1", "Report22", "report"}, true), (Names{"report1", "Report22"}));
  EXPECT_EQ(matched("\\.txt$", {"a.TXT", "a.txt.bak"}, true), Names{"a.TXT"});
  // A non-ASCII literal under case folding is left to the engine, which
  // folds all of Unicode.
  EXPECT_EQ(matched("^\xC3\xA4" "b$", {"\xC3\x84" "B", "ab"}, true), Names{"\xC3\x84" "B"});
}

}  // namespace
}  // namespace trawld::index
